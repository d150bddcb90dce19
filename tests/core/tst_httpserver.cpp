/*
 * Drives HttpServer end to end over loopback TCP, with RawPeer acting as a client that writes raw
 * bytes and records everything sent back. init() gives each test a fresh server on an OS-chosen
 * port and a QSignalSpy on requestReceived, whose first argument is the peer address and whose
 * second is the parsed Request; cleanup() deletes both. A served request must produce one signal,
 * the bare 200 answer and a close from the server. Other cases cover split and interleaved input,
 * malformed and oversized requests, idle and whole-request timeouts, connection and buffered-byte
 * caps, listen and close, and deleting the server while connections are open.
 */
#include "core/httpserver.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace
{

// The full reply expected from a served request: a status line and an empty header block, with no
// body.
const QByteArray okAnswer = "HTTP/1.1 200 OK\r\n\r\n";

// A raw peer: writes bytes as given and collects what comes back.
class RawPeer
{
public:
    // Connects synchronously, waiting up to 5 s; tests check connected before sending.
    explicit RawPeer(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        connected = socket.waitForConnected(5000);
        // Anything that arrives while the event loop runs is appended to received; waitClosed()
        // collects the rest.
        QObject::connect(&socket, &QTcpSocket::readyRead, [this]() { received += socket.readAll(); });
    }

    // Writes and lets the bytes leave before returning.
    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
        // Waits in 100 ms steps, at most 50 times, for the socket's write buffer to drain.
        for (int i = 0; i < 50 && socket.bytesToWrite() > 0; ++i)
            socket.waitForBytesWritten(100);
    }

    // Until the server closes the connection (bounded).
    bool waitClosed(int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        // The server runs in this same thread, so processEvents is what lets it accept, read,
        // answer and close. waitForReadyRead then gives the peer's own socket a chance to see data
        // or the remote close.
        while (socket.state() != QAbstractSocket::UnconnectedState && clock.elapsed() < timeoutMs) {
            if (socket.bytesAvailable())
                received += socket.readAll();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            socket.waitForReadyRead(20);
        }
        // Bytes that arrived just before the close are still read.
        received += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }

    QTcpSocket socket;
    QByteArray received;
    bool connected = false;
};

// Listening on port 0 lets the OS pick a free port. The probe is destroyed on return, which
// releases the port for the caller.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

} // namespace

class TestHttpServer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void request_data();
    void request();
    void fragmentsReportedOnceAtLastByte();
    void peerAddressIsTheSender();
    void interleavedConnections();
    void listenAgainOnAnotherPort();
    void portInUse();
    void portOutOfRange();
    void close();
    void hostile_data();
    void hostile();
    void idleConnectionClosed();
    void peerVanishesMidRequest();
    void ownerDeletesServerFromSlot();
    void deletedServerDropsOpenConnections();
    void manyConcurrentSlowClients();
    void bufferedBytesAreCapped();
    void requestDeadlineDespiteSteadyBytes();

private:
    // Both are recreated for each test by init() and dropped by cleanup().
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<QSignalSpy> spy;
    HttpServer::Request takeRequest(int index = 0) const
    {
        // Argument 1 of requestReceived is the Request; argument 0 is the sender address, which
        // peerAddressIsTheSender reads.
        return spy->at(index).at(1).value<HttpServer::Request>();
    }
};

void TestHttpServer::init()
{
    server = std::make_unique<HttpServer>();
    spy = std::make_unique<QSignalSpy>(server.get(), &HttpServer::requestReceived);
    // Port 0 asks for any free port; the real port is read back from serverPort().
    server->listen(0);
    QVERIFY(server->isListening());
    QVERIFY(server->serverPort() != 0);
}

void TestHttpServer::cleanup()
{
    // The spy is dropped first, then the server. Deleting the server drops its open connections,
    // and deletedServerDropsOpenConnections calls this mid-test to see that happen. The
    // framework's later call does nothing, since resetting an empty pointer has no effect.
    spy.reset();
    server.reset();
}

void TestHttpServer::request_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("camera reading")
        << QByteArray("POST /reading HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: 17\r\n\r\n{\"plate\":\"AB123\"}")
        << "POST"
        << "/reading" << QByteArray("{\"plate\":\"AB123\"}");
    QTest::newRow("bare line feeds") << QByteArray("POST /hb HTTP/1.1\nHost: x\nContent-Length: 4\n\nping")
                                     << "POST"
                                     << "/hb" << QByteArray("ping");
    QTest::newRow("mixed-case length")
        << QByteArray("PUT /x HTTP/1.1\r\nCONTENT-length:   3  \r\n\r\nabc") << "PUT"
        << "/x" << QByteArray("abc");
    QTest::newRow("query string") << QByteArray("POST /reading?id=5 HTTP/1.1\r\nContent-Length: 2\r\n\r\nok")
                                  << "POST"
                                  << "/reading" << QByteArray("ok");
    // Only /a is reported. The trailing bytes start nothing, because the connection is answered
    // and closed.
    QTest::newRow("bytes after body")
        << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nabPOST /b HTTP/1.1\r\n\r\n") << "POST"
        << "/a" << QByteArray("ab");
}

void TestHttpServer::request()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);

    RawPeer peer(server->serverPort());
    QVERIFY(peer.connected);
    // One request per connection: after the signal, the peer must see exactly the 200 answer and
    // then the close.
    peer.send(bytes);
    QVERIFY(spy->wait(5000));
    QVERIFY(peer.waitClosed());
    QCOMPARE(peer.received, okAnswer);
    QCOMPARE(spy->count(), 1);
    const HttpServer::Request request = takeRequest();
    QCOMPARE(request.method, method);
    QCOMPARE(request.path, path);
    QCOMPARE(request.body, body);
}

void TestHttpServer::fragmentsReportedOnceAtLastByte()
{
    RawPeer peer(server->serverPort());
    QVERIFY(peer.connected);
    // The splits fall inside tokens and between \r and \n, and these pieces carry 9 of the 10 body
    // bytes.
    const QList<QByteArray> pieces = {
        "POS", "T /reading HT", "TP/1.1\r\nContent-Le", "ngth: 10\r", "\n\r\n", "01234", "5678"};
    for (const QByteArray& piece : pieces) {
        peer.send(piece);
        // No partial piece may raise a signal within 50 ms, and nothing is answered yet.
        QVERIFY(!spy->wait(50));
    }
    QVERIFY(peer.received.isEmpty());
    peer.send("9");
    QVERIFY(spy->wait(5000));
    QVERIFY(peer.waitClosed());
    QCOMPARE(spy->count(), 1);
    QCOMPARE(takeRequest().body, QByteArray("0123456789"));
    QCOMPARE(peer.received, okAnswer);
}

void TestHttpServer::peerAddressIsTheSender()
{
    // Each ignoreMessage both silences that exact log line and requires it to appear.
    QTest::ignoreMessage(QtInfoMsg, "[HttpServer] New connection received from : 127.0.0.1");
    QTest::ignoreMessage(QtDebugMsg, "[HttpServer] HTTP request received : method=POST, path=/p");
    RawPeer peer(server->serverPort());
    QVERIFY(peer.connected);
    peer.send("POST /p HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
    QVERIFY(spy->wait(5000));
    const QHostAddress address = spy->at(0).at(0).value<QHostAddress>();
    // A plain IPv4 address, though the server listens on both stacks.
    QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
    QCOMPARE(address, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(address.toString(), QStringLiteral("127.0.0.1"));
}

// Two cameras pushing at once: each connection has its own buffer.
void TestHttpServer::interleavedConnections()
{
    RawPeer a(server->serverPort());
    RawPeer b(server->serverPort());
    QVERIFY(a.connected && b.connected);
    // a's Content-Length header is split across two sends, with b's whole header sent between
    // them.
    a.send("POST /from-a HTTP/1.1\r\nContent-Len");
    b.send("POST /from-b HTTP/1.1\r\nContent-Length: 6\r\n\r\nbb");
    a.send("gth: 5\r\n\r\naa");
    // Neither body is full yet: b has 2 of its 6 bytes and a has 2 of its 5.
    QVERIFY(!spy->wait(50));
    b.send("bbbb");
    // b completes first, so it is signal 0 and a is signal 1.
    QVERIFY(spy->wait(5000));
    a.send("aaa");
    QTRY_COMPARE_WITH_TIMEOUT(spy->count(), 2, 5000);
    QVERIFY(a.waitClosed());
    QVERIFY(b.waitClosed());
    QCOMPARE(a.received, okAnswer);
    QCOMPARE(b.received, okAnswer);

    const HttpServer::Request first = takeRequest(0);
    const HttpServer::Request second = takeRequest(1);
    QCOMPARE(first.path, QStringLiteral("/from-b"));
    QCOMPARE(first.body, QByteArray("bbbbbb"));
    QCOMPARE(second.path, QStringLiteral("/from-a"));
    QCOMPARE(second.body, QByteArray("aaaaa"));
}

void TestHttpServer::listenAgainOnAnotherPort()
{
    const quint16 first = server->serverPort();
    const quint16 second = freePort();
    QVERIFY(second != 0 && second != first);
    // Listening again closes the old listener first, which logs the stop, and then logs the new
    // port.
    QTest::ignoreMessage(QtInfoMsg, "[HttpServer] Stopped listening for HTTP requests");
    QTest::ignoreMessage(
        QtInfoMsg,
        qPrintable(QStringLiteral("[HttpServer] Listening for HTTP requests on : 0.0.0.0:%1").arg(second)));
    server->listen(second);
    QVERIFY(server->isListening());
    QCOMPARE(server->serverPort(), second);

    QTcpSocket old;
    old.connectToHost(QHostAddress::LocalHost, first);
    QVERIFY(!old.waitForConnected(2000));

    RawPeer peer(second);
    QVERIFY(peer.connected);
    peer.send("POST /again HTTP/1.1\r\nContent-Length: 1\r\n\r\n!");
    QVERIFY(spy->wait(5000));
    QCOMPARE(takeRequest().path, QStringLiteral("/again"));
}

void TestHttpServer::portInUse()
{
    QTcpServer blocker;
    QVERIFY(blocker.listen(QHostAddress::Any, 0));
    HttpServer second;
    // The failure is logged as critical and leaves this second server not listening.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[HttpServer\\] ERROR: Failed to listen : .+"));
    second.listen(blocker.serverPort());
    QVERIFY(!second.isListening());
    // The first server is unaffected.
    QVERIFY(server->isListening());
}

void TestHttpServer::portOutOfRange()
{
    // Cut to 16 bits, the port would be a free one.
    const int port = freePort() + 65536;
    HttpServer second;
    // The info line shows the full value above 65535. listen is expected to log it and then reject
    // it as an invalid port, leaving the server not listening.
    QTest::ignoreMessage(
        QtInfoMsg,
        qPrintable(QStringLiteral("[HttpServer] Listening for HTTP requests on : 0.0.0.0:%1").arg(port)));
    QTest::ignoreMessage(
        QtCriticalMsg,
        qPrintable(QStringLiteral("[HttpServer] ERROR: Failed to listen : Invalid port %1").arg(port)));
    second.listen(port);
    QVERIFY(!second.isListening());
}

void TestHttpServer::close()
{
    const quint16 port = server->serverPort();
    // The listener is reached as the server's QTcpServer child, so that acceptance can be
    // observed.
    auto* listener = server->findChild<QTcpServer*>();
    QVERIFY(listener);
    QSignalSpy taken(listener, &QTcpServer::newConnection);
    RawPeer open(port);
    QVERIFY(open.connected);
    // The connection must be accepted before close(); the signal may already have fired.
    QVERIFY(taken.count() == 1 || taken.wait(5000));
    QTest::ignoreMessage(QtInfoMsg, "[HttpServer] Stopped listening for HTTP requests");
    server->close();
    QVERIFY(!server->isListening());
    server->close(); // no second message

    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!refused.waitForConnected(2000));

    // The connection taken before closing is still served.
    open.send("POST /late HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
    QVERIFY(spy->wait(5000));
    QVERIFY(open.waitClosed());
    QCOMPARE(open.received, okAnswer);
}

void TestHttpServer::hostile_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("reported");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("warning"); // regular expression, empty: none expected

    // 70 KiB is larger than the 65536-byte header cap named in the warning below.
    const QByteArray big(70 * 1024, 'x');
    // The body is longer than announced: the first 2 bytes are served and the rest ignored.
    QTest::newRow("length shorter than body")
        << QList<QByteArray>{"POST /s HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef"} << true << true
        << QString();
    // 3 of 50 body bytes arrive and then nothing, so only the 300 ms idle timeout set in hostile()
    // ends the connection.
    QTest::newRow("length longer than body")
        << QList<QByteArray>{"POST /l HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc"} << false << false
        << QStringLiteral("idle for 300 msec, closing");
    QTest::newRow("no length") << QList<QByteArray>{"GET / HTTP/1.1\r\nHost: x\r\n\r\n"} << false << false
                               << QStringLiteral(
                                      "without a positive Content-Length from : .*, closing connection");
    QTest::newRow("length not a number")
        << QList<QByteArray>{"POST / HTTP/1.1\r\nContent-Length: many\r\n\r\nabc"} << false << false
        << QStringLiteral("without a positive Content-Length");
    QTest::newRow("negative length") << QList<QByteArray>{"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}
                                     << false << false << QStringLiteral("without a positive Content-Length");
    // Binary bytes closing an empty header are handled as a request without a length.
    QTest::newRow("garbage") << QList<QByteArray>{QByteArray("\x16\x03\x01\x00\xff\xfe\n\n\x01", 9)} << false
                             << false << QStringLiteral("without a positive Content-Length");
    // These rows have a valid length, but their request line is not method, target and version, so
    // they are refused as malformed.
    QTest::newRow("garbage request line")
        << QList<QByteArray>{"%%% !!!\r\nContent-Length: 1\r\n\r\nx"} << false << false
        << QStringLiteral("Malformed request line from : .*, closing connection");
    QTest::newRow("method alone on its line")
        << QList<QByteArray>{"POST\r\nContent-Length: 3\r\n\r\nabc"} << false << false
        << QStringLiteral("Malformed request line from : .*, closing connection");
    // The same kind of request, split into nine pieces down to single bytes and a lone \n.
    QTest::newRow("split packets") << QList<QByteArray>{"P",    "O",
                                                        "ST /", "split HTTP/1.1\r",
                                                        "\n",   "Content-Length: 3\r\n\r",
                                                        "\n",   "a",
                                                        "bc"}
                                   << true << true << QString();
    QTest::newRow("oversize header") << QList<QByteArray>{"POST / HTTP/1.1\r\nX: " + big} << false << false
                                     << QStringLiteral(
                                            "Request header exceeds 65536 bytes from : .*, closing");
    // The announced length alone triggers refusal; the bytes that follow are not needed.
    QTest::newRow("oversize body announced")
        << QList<QByteArray>{"POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n" + big} << false << false
        << QStringLiteral("Request body of 16777217 bytes exceeds 16777216 bytes");
    // With no pieces at all, the connection is closed after the idle timeout.
    QTest::newRow("silence") << QList<QByteArray>{} << false << false << QStringLiteral("idle for 300 msec");
}

void TestHttpServer::hostile()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, reported);
    QFETCH(bool, answered);
    QFETCH(QString, warning);

    // A short idle timeout keeps the stalled rows fast.
    server->setIdleTimeout(300);
    // The pattern is prefixed with the WARN tag and any text between, so each row only gives the
    // tail of the message.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^\\[HttpServer\\] WARN: .*" + warning));
    {
        // Scoped so that this peer is gone before the follow-up connection opens.
        RawPeer peer(server->serverPort());
        QVERIFY(peer.connected);
        for (const QByteArray& piece : pieces)
            peer.send(piece);
        QVERIFY(peer.waitClosed());
        QCOMPARE(peer.received, answered ? okAnswer : QByteArray());
        QCOMPARE(spy->count(), reported ? 1 : 0);
    }

    // The server goes on serving.
    spy->clear();
    RawPeer next(server->serverPort());
    QVERIFY(next.connected);
    next.send("POST /next HTTP/1.1\r\nContent-Length: 4\r\n\r\nnext");
    QVERIFY(spy->wait(5000));
    QVERIFY(next.waitClosed());
    QCOMPARE(next.received, okAnswer);
    QCOMPARE(takeRequest().body, QByteArray("next"));
}

void TestHttpServer::idleConnectionClosed()
{
    // The setter signals only on a real change, so two calls with 200 give one emission.
    QSignalSpy changed(server.get(), &HttpServer::idleTimeoutChanged);
    QCOMPARE(server->idleTimeout(), HttpServer::DefaultIdleTimeout);
    server->setIdleTimeout(200);
    server->setIdleTimeout(200);
    QCOMPARE(changed.count(), 1);

    // Each byte restarts the clock: a slow but steady peer is served.
    RawPeer slow(server->serverPort());
    QVERIFY(slow.connected);
    const QByteArray request = "POST /slow HTTP/1.1\r\nContent-Length: 2\r\n\r\nok";
    // 44 bytes go out as 6 chunks of up to 8 with 40 ms pauses, about 240 ms in all. That is
    // longer than the 200 ms idle time, so the request is served only because each chunk restarts
    // the idle clock.
    for (int at = 0; at < request.size(); at += 8) {
        slow.send(request.mid(at, 8));
        QTest::qWait(40); // below the idle time: a pause, not a wait for a signal
    }
    QVERIFY(slow.waitClosed());
    QCOMPARE(slow.received, okAnswer);
    QCOMPARE(spy->count(), 1);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("idle for 200 msec, closing$"));
    RawPeer silent(server->serverPort());
    QVERIFY(silent.connected);
    // Half a header and then silence: the connection closes after the idle time with no answer.
    silent.send("POST /half HTTP/1.1\r\n");
    QElapsedTimer clock;
    clock.start();
    QVERIFY(silent.waitClosed(5000));
    // Checks that the close did not come early; the bound leaves 50 ms slack under the 200 ms
    // timeout.
    QVERIFY(clock.elapsed() >= 150);
    QVERIFY(silent.received.isEmpty());
}

void TestHttpServer::peerVanishesMidRequest()
{
    {
        RawPeer peer(server->serverPort());
        QVERIFY(peer.connected);
        peer.send("POST /gone HTTP/1.1\r\nContent-Length: 100\r\n\r\npartial");
        // abort() resets the connection at once, with the body 93 bytes short.
        peer.socket.abort();
    }
    // A new connection is served, and only its request is reported.
    RawPeer next(server->serverPort());
    QVERIFY(next.connected);
    next.send("POST /after HTTP/1.1\r\nContent-Length: 1\r\n\r\nz");
    QVERIFY(spy->wait(5000));
    QCOMPARE(spy->count(), 1);
    QCOMPARE(takeRequest().path, QStringLiteral("/after"));
}

void TestHttpServer::ownerDeletesServerFromSlot()
{
    auto* doomed = new HttpServer;
    doomed->listen(0);
    QPointer<HttpServer> alive(doomed);
    // The lambda uses this as its context and deletes the server from inside its own signal
    // emission; the QPointer turns null once the server is gone.
    connect(doomed, &HttpServer::requestReceived, this, [doomed]() { delete doomed; });
    RawPeer peer(doomed->serverPort());
    QVERIFY(peer.connected);
    peer.send("POST /bye HTTP/1.1\r\nContent-Length: 1\r\n\r\nz");
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 5000);
    // Dropped with the server, unanswered.
    QVERIFY(peer.waitClosed());
    QVERIFY(peer.received.isEmpty());
}

void TestHttpServer::deletedServerDropsOpenConnections()
{
    RawPeer peer(server->serverPort());
    QVERIFY(peer.connected);
    peer.send("POST /half HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    // Only 3 of 10 body bytes are sent, so no signal is expected.
    QVERIFY(!spy->wait(100));
    // Deleting the server mid-request must close the peer without any reply.
    cleanup();
    QVERIFY(peer.waitClosed());
    QVERIFY(peer.received.isEmpty());
}

// Many peers open a connection each and send half a header, then stall:
// only maxConnections are held open (the rest are closed at once), the held
// ones go at the request deadline, and the server then serves again.
void TestHttpServer::manyConcurrentSlowClients()
{
    // The request deadline is 1000 ms and the idle time 10000 ms, so only the deadline can close
    // the held connections.
    server->setMaxConnections(8);
    server->setIdleTimeout(10000);
    server->setRequestTimeout(1000);
    // The over-cap warning is expected once, and the deadline warning once for each of the 8 held
    // connections.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^\\[HttpServer\\] WARN: 8 connections open, closing new ones$"));
    for (int i = 0; i < 8; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not complete within 1000 msec, closing$"));

    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 30; ++i) {
        peers.push_back(std::make_unique<RawPeer>(server->serverPort()));
        QVERIFY(peers.back()->connected);
        // Each peer sends half a header and then nothing more.
        peers.back()->send("POST /slow HTTP/1.1\r\nContent-Le");
        // The cap must hold after every new connection.
        QVERIFY(server->connectionCount() <= 8);
    }
    auto closedCount = [&peers]() {
        int closed = 0;
        for (auto& p : peers) {
            // A 1 ms wait lets each socket notice a close from the server.
            p->socket.waitForReadyRead(1);
            if (p->socket.state() == QAbstractSocket::UnconnectedState)
                ++closed;
        }
        return closed;
    };
    // The ones beyond the cap are closed well before the deadline.
    QElapsedTimer clock;
    clock.start();
    // 30 peers minus 8 held leaves 22 closed at once.
    QTRY_COMPARE_WITH_TIMEOUT(closedCount(), 22, 5000);
    // Those 22 must close within 900 ms, before the 1000 ms deadline.
    QVERIFY2(clock.elapsed() < 900, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(server->connectionCount(), 8);
    // After the deadline all 30 are closed and nothing stays buffered; none was reported or
    // answered.
    QTRY_COMPARE_WITH_TIMEOUT(closedCount(), 30, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server->connectionCount(), 0, 5000);
    QCOMPARE(server->bufferedBytes(), qint64(0));
    QCOMPARE(spy->count(), 0);
    for (auto& p : peers)
        QVERIFY(p->received.isEmpty());

    RawPeer next(server->serverPort());
    QVERIFY(next.connected);
    next.send("POST /next HTTP/1.1\r\nContent-Length: 4\r\n\r\nnext");
    QVERIFY(spy->wait(5000));
    QVERIFY(next.waitClosed());
    QCOMPARE(next.received, okAnswer);
}

// Requests in progress hold at most maxBufferedBytes together: the
// connection that would go beyond is closed, the others are served.
void TestHttpServer::bufferedBytesAreCapped()
{
    server->setMaxBufferedBytes(1100000);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("would hold more than 1100000 bytes, closing connection"));
    const QByteArray part(400000, 'p');
    // head is 46 bytes; each peer sends it plus 400000 of the 600000 body bytes.
    const QByteArray head = "POST /big HTTP/1.1\r\nContent-Length: 600000\r\n\r\n";
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<RawPeer>(server->serverPort()));
        QVERIFY(peers.back()->connected);
        peers.back()->send(head + part);
        // Waits until the server holds each peer's part before the next one connects, so the third
        // peer is the one that goes over: 3 × 400000 = 1200000, above 1100000.
        if (i < 2)
            QTRY_VERIFY_WITH_TIMEOUT(server->bufferedBytes() >= (i + 1) * part.size(), 5000);
    }
    // Two are held (800000 bytes and headers); the third went beyond.
    QVERIFY(peers[2]->waitClosed(5000));
    QVERIFY(server->bufferedBytes() <= 1100000);
    QVERIFY(server->bufferedBytes() >= 800000);
    // Each held peer sends its last 200000 bytes, completing its 600000-byte body.
    for (int i = 0; i < 2; ++i)
        peers[i]->send(QByteArray(200000, 'q'));
    QTRY_COMPARE_WITH_TIMEOUT(spy->count(), 2, 5000);
    for (int i = 0; i < 2; ++i) {
        QVERIFY(peers[i]->waitClosed());
        QCOMPARE(peers[i]->received, okAnswer);
        QCOMPARE(takeRequest(i).body.size(), 600000);
    }
    // Finished requests release their bytes.
    QTRY_COMPARE_WITH_TIMEOUT(server->bufferedBytes(), qint64(0), 5000);
}

// A peer that keeps sending a byte now and then never lets the idle timer
// run out; the request deadline closes it all the same.
void TestHttpServer::requestDeadlineDespiteSteadyBytes()
{
    QCOMPARE(server->requestTimeout(), HttpServer::DefaultRequestTimeout);
    // The idle time of 1000 ms is far above the 50 ms trickle, and the deadline is 500 ms.
    server->setIdleTimeout(1000);
    server->setRequestTimeout(500);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not complete within 500 msec, closing$"));
    RawPeer drip(server->serverPort());
    QVERIFY(drip.connected);
    // This header never ends. About 80 bytes at one per 50 ms would take some 4 s, so the loop
    // ends when the server closes or after 3 s.
    const QByteArray header = "POST /drip HTTP/1.1\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < header.size() && drip.socket.state() == QAbstractSocket::ConnectedState
                    && clock.elapsed() < 3000; ++i) {
        drip.send(header.mid(i, 1));
        QTest::qWait(50); // a steady trickle, well inside the idle time
    }
    QVERIFY(drip.waitClosed(5000));
    // The close must come near the 500 ms deadline, not at the end of the trickle.
    QVERIFY2(clock.elapsed() >= 450 && clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(drip.received.isEmpty());
    QCOMPARE(spy->count(), 0);
}

// Creates a QCoreApplication, whose event loop the sockets and timers need, and runs each private
// slot as a test.
QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"

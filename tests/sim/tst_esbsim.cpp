/*
 * Drives the HTTP simulator of the ESB over plain TCP sockets. exchange() writes one hand-built
 * request and collects everything until the server closes, then splits it into status, head and
 * body. routes checks routing, the base path, methods and malformed input against a data table.
 * The other tests cover the Basic challenge and its request log, faults that count down or delay,
 * the /sim control endpoints, and a silence fault that holds a connection open until the simulator
 * is deleted.
 */
#include "sim/esbsim.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QtTest>

namespace
{

// status stays 0 when the answer has no readable status line.
struct Reply {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// One raw request; the whole answer up to the server's close (bounded). The
// server lives in this thread, so the wait runs the event loop.
Reply exchange(quint16 port, const QByteArray& request, int timeoutMs = 3000)
{
    QTcpSocket socket;
    QByteArray all;
    // Data is appended as it arrives; the readAll after the loop picks up whatever came last.
    QObject::connect(&socket, &QTcpSocket::readyRead, [&socket, &all]() { all += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.write(request);
    QElapsedTimer clock;
    clock.start();
    // Waits in 5 ms steps until the server closes the connection or timeoutMs passes. qWait runs
    // the event loop, so the server can work meanwhile.
    while (socket.state() != QAbstractSocket::UnconnectedState && clock.elapsed() < timeoutMs)
        QTest::qWait(5);
    all += socket.readAll();
    Reply reply;
    const int end = all.indexOf("\r\n\r\n");
    reply.head = all.left(end);
    // With no blank line in the answer there is no body.
    reply.body = end < 0 ? QByteArray() : all.mid(end + 4);
    // Takes the three bytes after "HTTP/1.1 "; for example "HTTP/1.1 404 Not Found" gives 404.
    // Anything that is not a number gives 0.
    reply.status = all.mid(9, 3).toInt();
    return reply;
}

QByteArray request(const QByteArray& method, const QByteArray& target, const QByteArray& body = QByteArray(),
                   const QByteArray& extra = QByteArray())
{
    // extra is inserted before Content-Length and must end in CRLF itself. Content-Length is
    // always the body's size, so an empty body sends 0.
    return method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

class TestEsbSim : public QObject
{
    Q_OBJECT
private slots:
    void routes_data();
    void routes();
    void challenge();
    void faultsCountDown();
    void controlEndpoints();
    void silenceKeepsConnectionOpen();
};

void TestEsbSim::routes_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // exact, or a prefix when it ends with '*'

    // The query string does not change the route.
    QTest::newRow("version") << request("GET", "/esb/app/version?x=1") << 200
                             << QByteArray(R"({"Deployed Version":"1.4.2"})");
    QTest::newRow("version by POST") << request("POST", "/esb/app/version", "{}") << 405 << QByteArray("*");
    QTest::newRow("outside the base") << request("GET", "/app/version") << 404 << QByteArray("*");
    QTest::newRow("unknown path") << request("GET", "/esb/nothing") << 404 << QByteArray("*");
    QTest::newRow("permission default")
        << request("POST", "/esb/integration/internal/cardReader/request", R"({"cardId":"X"})") << 200
        << QByteArray(R"({"code":"OPEN","description":"Passage granted"})");
    QTest::newRow("permission scripted")
        << request("POST", "/esb/integration/internal/cardReader/request", R"({"cardId":"BAD"})") << 200
        << QByteArray(R"({"code":"DENY","description":"Card blacklisted"})");
    QTest::newRow("permission, body not JSON")
        << request("POST", "/esb/integration/internal/cardReader/request", "cardId=X") << 400
        << QByteArray(R"({"error":"Invalid JSON"})");
    QTest::newRow("front plate") << request("POST", "/esb/integration/internal/cardReader/truckAlprFront", "{}")
                                 << 200 << QByteArray(R"({"eventId":"evt-1-*)");
    QTest::newRow("back plate, array body")
        << request("POST", "/esb/integration/internal/cardReader/truckAlprBack", "[]") << 400 << QByteArray("*");
    // The last three rows cover a request line that is empty, a negative length, and a header of
    // 70000 bytes that never ends. These get 400, 400 and 431.
    QTest::newRow("garbage request line") << QByteArray("\r\n\r\n") << 400 << QByteArray("*");
    QTest::newRow("negative length") << QByteArray("GET /esb/app/version HTTP/1.1\r\nContent-Length: -5\r\n\r\n")
                                     << 400 << QByteArray("*");
    QTest::newRow("endless header") << QByteArray("GET / HTTP/1.1\r\n") + QByteArray(70000, 'a') << 431
                                    << QByteArray("*");
}

void TestEsbSim::routes()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    EsbSim sim;
    // With the base path "esb/", service routes are found only under /esb/, and url() ends with
    // it, as compared below.
    sim.setBasePath("esb/");
    sim.setPermission("BAD", "DENY", "Card blacklisted");
    QVERIFY(sim.start());
    QCOMPARE(sim.url().toString(), QStringLiteral("http://127.0.0.1:%1/esb/").arg(sim.serverPort()));

    const Reply reply = exchange(sim.serverPort(), raw);
    QCOMPARE(reply.status, status);
    // Every answer carries Connection: close; exchange() ends on the server's close, so without it
    // each call would run to its timeout.
    QVERIFY(reply.head.contains("Connection: close"));
    if (body.endsWith('*'))
        QVERIFY2(reply.body.startsWith(body.chopped(1)), reply.body.constData());
    else
        QCOMPARE(reply.body, body);
}

void TestEsbSim::challenge()
{
    EsbSim sim;
    // The password holds a colon, so the Basic check below passes only when user and password are
    // split at the first colon of "op:se:cret". url() carries both.
    sim.setCredentials("op", "se:cret");
    QVERIFY(sim.start());
    QCOMPARE(sim.url().userName(), QString("op"));
    QCOMPARE(sim.url().password(), QString("se:cret"));

    const Reply refused = exchange(sim.serverPort(), request("GET", "/app/version"));
    QCOMPARE(refused.status, 401);
    QVERIFY(refused.head.contains("WWW-Authenticate: Basic realm=\"ESB\""));
    const Reply wrong = exchange(sim.serverPort(), request("GET", "/app/version", {},
                                                           "Authorization: Basic " + QByteArray("op:x").toBase64() + "\r\n"));
    QCOMPARE(wrong.status, 401);
    const Reply right = exchange(sim.serverPort(), request("GET", "/app/version", {},
                                                           "Authorization: Basic " + QByteArray("op:se:cret").toBase64() + "\r\n"));
    QCOMPARE(right.status, 200);

    // All three version requests are logged, the refused ones too, each with whether it was
    // authorized.
    const auto log = sim.requests(EsbSim::VersionPath);
    QCOMPARE(log.size(), 3);
    QCOMPARE(log.at(0).authorized, false);
    QCOMPARE(log.at(1).authorized, false);
    QCOMPARE(log.at(2).authorized, true);
}

void TestEsbSim::faultsCountDown()
{
    EsbSim sim;
    QVERIFY(sim.start());
    // Trace: the version path answers 503 twice and then normally. The permission path is delayed
    // 300 ms and is not counted by the version fault. So the calls below give 503, a delayed 200,
    // the busy body, and then 200.
    EsbSim::Fault fault;
    fault.path = EsbSim::VersionPath;
    fault.status = 503;
    fault.body = R"({"error":"busy"})";
    fault.times = 2;
    sim.addFault(fault);
    EsbSim::Fault slow{ EsbSim::Fault::Delay, EsbSim::PermissionPath };
    slow.delayMs = 300;
    sim.addFault(slow);

    QCOMPARE(exchange(sim.serverPort(), request("GET", "/app/version")).status, 503);
    // Another path is not hit by the version fault.
    QElapsedTimer clock;
    clock.start();
    const Reply delayed = exchange(sim.serverPort(), request("POST", EsbSim::PermissionPath.toUtf8(), "{}"));
    QCOMPARE(delayed.status, 200);
    // A lower bound under the 300 ms delay.
    QVERIFY(clock.elapsed() >= 250);
    QCOMPARE(exchange(sim.serverPort(), request("GET", "/app/version")).body, QByteArray(R"({"error":"busy"})"));
    QCOMPARE(exchange(sim.serverPort(), request("GET", "/app/version")).status, 200);
}

void TestEsbSim::controlEndpoints()
{
    EsbSim sim;
    // Credentials are set, but the /sim requests below send no Authorization header and still get
    // through; only service requests carry auth.
    sim.setCredentials("op", "pw"); // control needs none
    QVERIFY(sim.start());
    const quint16 port = sim.serverPort();
    const QByteArray auth = "Authorization: Basic " + QByteArray("op:pw").toBase64() + "\r\n";

    QCOMPARE(exchange(port, request("POST", "/sim/permission", R"({"cardId":"C1","code":"DENY","description":"No"})")).status, 200);
    // A permission with no cardId becomes the answer for any other card: C2 gets WAIT below, C1
    // keeps its own.
    QCOMPARE(exchange(port, request("POST", "/sim/permission", R"({"code":"WAIT","description":"Later"})")).status, 200);
    QCOMPARE(exchange(port, request("POST", "/sim/version", R"({"version":"9.9"})")).status, 200);
    // An unknown fault mode is refused with 400, while a status fault with a JSON body is taken.
    QCOMPARE(exchange(port, request("POST", "/sim/fault", R"({"mode":"bogus"})")).status, 400);
    QCOMPARE(exchange(port, request("POST", "/sim/fault", R"({"mode":"status","path":"/integration/internal/cardReader/truckAlprBack","status":502,"body":{"error":"gw"}})")).status, 200);

    QCOMPARE(exchange(port, request("POST", EsbSim::PermissionPath.toUtf8(), R"({"cardId":"C1"})", auth)).body,
             QByteArray(R"({"code":"DENY","description":"No"})"));
    QCOMPARE(exchange(port, request("POST", EsbSim::PermissionPath.toUtf8(), R"({"cardId":"C2"})", auth)).body,
             QByteArray(R"({"code":"WAIT","description":"Later"})"));
    QCOMPARE(exchange(port, request("GET", "/app/version", {}, auth)).body, QByteArray(R"({"Deployed Version":"9.9"})"));
    const Reply gw = exchange(port, request("POST", EsbSim::AlprBackPath.toUtf8(), "{}", auth));
    QCOMPARE(gw.status, 502);
    QCOMPARE(gw.body, QByteArray(R"({"error":"gw"})"));

    const QJsonArray listed =
        QJsonDocument::fromJson(exchange(port, request("GET", "/sim/requests")).body).object().value("requests").toArray();
    // Four logged: C1, C2, version and the back plate; none of the /sim requests are among them.
    QCOMPARE(listed.size(), 4); // control requests are not in the log
    QCOMPARE(listed.at(0).toObject().value("body").toObject().value("cardId").toString(), QString("C1"));
    QCOMPARE(listed.at(0).toObject().value("authorized").toBool(), true);

    // Reset empties the request log and drops the scripted answers, so C1 is granted again by
    // default.
    QCOMPARE(exchange(port, request("POST", "/sim/reset")).status, 200);
    QCOMPARE(sim.requestCount(), 0);
    QCOMPARE(exchange(port, request("POST", EsbSim::PermissionPath.toUtf8(), R"({"cardId":"C1"})", auth)).body,
             QByteArray(R"({"code":"OPEN","description":"Passage granted"})"));
}

void TestEsbSim::silenceKeepsConnectionOpen()
{
    // On the heap so it can be deleted while a connection it never answers is still open.
    auto* sim = new EsbSim;
    QVERIFY(sim->start());
    // A Silence fault with an empty path; the version request below is counted but gets no answer.
    sim->addFault({ EsbSim::Fault::Silence, QString() });
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, sim->serverPort());
    socket.write(request("GET", "/app/version"));
    QTRY_COMPARE_WITH_TIMEOUT(sim->requestCount(), 1, 3000);
    QTest::qWait(300);
    // 300 ms after the request is counted, no byte has come back and the connection is still up.
    QCOMPARE(socket.bytesAvailable(), 0);
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    // Going away with a silent connection open is clean.
    delete sim;
    // Deleting the simulator closes the silent connection from its side.
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 3000);
}

QTEST_GUILESS_MAIN(TestEsbSim)
#include "tst_esbsim.moc"

// The simulated back office taken down and brought up again over its control
// topics on a private broker, spoken to with the terminal's own HTTPS client.
#include "core/httpclient.h"
#include "sim/cardbosim.h"
#include "sim/cardbosimcontrol.h"
#include "tests/card/lanefixture.h"
#include "tests/support/logcapture.h"
#include "tests/support/tlsfixture.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtTest>

namespace {

// The outcome of one request as post() collects it. settled stays false and status stays -1 when
// neither callback ran before the wait ran out, so a test can tell "no answer in time" apart from
// "answered with an error".
struct Answer
{
    bool settled = false;
    int status = -1;
    QJsonValue body;
};

} // namespace

class TestCardBOSimControl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void downRefusesUpAcceptsOnTheSamePort();
    void downDropsOpenConnections();
    void badControlsAreLoggedAndIgnored_data();
    void badControlsAreLoggedAndIgnored();
    void stateCountsAcceptedTransactions();

private:
    bool control(const QString& topic, const QByteArray& payload)
    {
        // Publishes the control message once at QoS 1, not retained, so no later subscriber
        // replays it. It then calls syncThrough from the raw client to the simulator's client. The
        // tests check m_bo's state right after this returns, so they rely on that wait. The result
        // is true only when both steps succeed.
        return m_raw->publish(payload, topic, 1, false) && syncThrough(*m_raw, *m_simClient);
    }
    // One HTTPS request with the client certificate and the API key; bounded.
    Answer post(const QString& endpoint, const QJsonObject& body)
    {
        HttpClient http;
        http.setTLSCert(m_tls.clientCert());
        http.setTLSKey(m_tls.clientKey());
        http.setTLSRootCA(m_tls.caCert());
        http.setHeader(QStringLiteral("X-API-Key"), QStringLiteral("test-key"));
        // Both callbacks write into the same shared Answer that the wait loop below polls and that
        // is returned by value.
        auto answer = std::make_shared<Answer>();
        http.post(QUrl(m_bo->url().toString() + QStringLiteral("/api/v1/device/") + endpoint), body, 5000)
            .done([answer](int status, QJsonValue value) {
                answer->settled = true;
                answer->status = status;
                answer->body = value;
            })
            .fail([answer](int status, QJsonValue value) {
                answer->settled = true;
                answer->status = status;
                answer->body = value;
            });
        QElapsedTimer clock;
        clock.start();
        // Runs the event loop in 10 ms slices, because the simulated back office answers from this
        // thread. The loop ends when either callback has run or 8000 ms have passed.
        while (!answer->settled && clock.elapsed() < 8000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return *answer;
    }
    // The retained report as a subscriber that comes now sees it.
    QJsonObject reportedState()
    {
        // A client made only for this read, connected after the report was published, so what the
        // broker hands it is the retained copy. On a failed connect or no message within 3000 ms
        // the result is an empty object, which fails the caller's comparison.
        auto late = makeClient(m_broker, QStringLiteral("late"));
        if (!connectClient(*late))
            return {};
        QSignalSpy got(late.get(), &manager::MqttClient::received);
        late->subscribe(QStringLiteral("sim/card-bo/state"), 1);
        if (!got.wait(3000))
            return {};
        // The first argument of the received signal is the payload, parsed as a JSON object.
        return QJsonDocument::fromJson(got.first().at(0).toByteArray()).object();
    }

    // Members are destroyed in reverse order, so the broker and the TLS material outlive every
    // client and the simulator; cleanup() resets the rest explicitly in that same order.
    MosquittoBroker m_broker;
    TlsFixture m_tls;
    std::unique_ptr<manager::MqttClient> m_simClient;
    std::unique_ptr<manager::MqttClient> m_raw;
    std::unique_ptr<CardBOSim> m_bo;
    std::unique_ptr<CardBOSimControl> m_control;
};

void TestCardBOSimControl::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    // The certificates and the broker are made once for the whole case; if either fails, no test
    // function runs.
    QVERIFY2(m_tls.create(), qPrintable(m_tls.errorString()));
    QVERIFY2(m_broker.start(), qPrintable(m_broker.errorString()));
}

void TestCardBOSimControl::init()
{
    // The simulator's client and the raw client are made and started before they connect. The
    // closing syncThrough then makes each test begin only after the raw client can reach the
    // simulator's client through the broker.
    m_simClient = makeClient(m_broker, QStringLiteral("card-bo"));
    m_raw = makeClient(m_broker, QStringLiteral("raw"));
    m_bo.reset(new CardBOSim);
    m_bo->setApiKey(QStringLiteral("test-key"));
    QVERIFY(m_bo->setCertificates(m_tls.serverCert(), m_tls.serverKey(), m_tls.caCert()));
    QVERIFY(m_bo->start());
    m_control.reset(new CardBOSimControl(*m_simClient, *m_bo));
    m_control->start();
    QVERIFY(connectClient(*m_simClient));
    QVERIFY(connectClient(*m_raw));
    QVERIFY(syncThrough(*m_raw, *m_simClient));
}

void TestCardBOSimControl::cleanup()
{
    // No report of this test's back office survives into the next test.
    if (m_raw)
        m_raw->publish(QByteArray(), QStringLiteral("sim/card-bo/state"), 1, true);
    // Lets the clearing publish go through before the clients are destroyed.
    if (m_raw && m_simClient)
        syncThrough(*m_raw, *m_simClient);
    // The control object was built from references to m_simClient and m_bo, so it goes first,
    // before either is reset.
    m_control.reset();
    m_bo.reset();
    m_raw.reset();
    m_simClient.reset();
}

void TestCardBOSimControl::downRefusesUpAcceptsOnTheSamePort()
{
    // Kept to prove that bringing the back office up again reuses this port.
    const quint16 port = m_bo->port();
    QCOMPARE(post(QStringLiteral("heartbeat"), {}).status, 200);

    // Payload "1" takes it down, and "off" at the next step brings it back. The tests also use
    // "true" and an empty payload as true.
    QVERIFY(control(QStringLiteral("sim/card-bo/down"), "1"));
    QVERIFY(!m_bo->isListening());
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    // A failed connect with ConnectionRefusedError, rather than a timeout, shows the port is
    // really closed.
    QVERIFY(!probe.waitForConnected(2000));
    QCOMPARE(probe.error(), QAbstractSocket::ConnectionRefusedError);
    // Even with nothing listening, post() still settles, through its fail callback.
    const Answer refused = post(QStringLiteral("heartbeat"), {});
    QVERIFY(refused.settled);
    QCOMPARE(refused.status, 0); // no HTTP answer at all

    QVERIFY(control(QStringLiteral("sim/card-bo/down"), "off"));
    QVERIFY(m_bo->isListening());
    QCOMPARE(m_bo->port(), port);
    QCOMPARE(post(QStringLiteral("heartbeat"), {}).status, 200);

    // The payload-less pair does the same.
    QVERIFY(control(QStringLiteral("sim/card-bo/stop"), QByteArray()));
    QVERIFY(!m_bo->isListening());
    QVERIFY(control(QStringLiteral("sim/card-bo/start"), QByteArray()));
    QCOMPARE(m_bo->port(), port);
    QCOMPARE(post(QStringLiteral("heartbeat"), {}).status, 200);
}

void TestCardBOSimControl::downDropsOpenConnections()
{
    // A kept-alive connection of a terminal goes away with the back office.
    QSslSocket socket;
    // Peer verification is off on this side only; the client certificate and key are still offered
    // to the server.
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.setLocalCertificate(m_tls.clientCert());
    socket.setPrivateKey(m_tls.clientKey());
    // The server lives in this thread: wait with the event loop running.
    QSignalSpy encrypted(&socket, &QSslSocket::encrypted);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_bo->port());
    QVERIFY(encrypted.wait(5000));
    // Waits until the server counts the connection, so the down below acts on an accepted
    // connection and not on one still being set up.
    QTRY_COMPARE_WITH_TIMEOUT(m_bo->connectionCount(), 1, 2000);
    QSignalSpy closed(&socket, &QAbstractSocket::disconnected);
    QVERIFY(control(QStringLiteral("sim/card-bo/down"), QByteArray())); // empty: true
    // Passes if the disconnected signal came within 3000 ms or the socket is already unconnected.
    QVERIFY(closed.wait(3000) || socket.state() == QAbstractSocket::UnconnectedState);
}

void TestCardBOSimControl::badControlsAreLoggedAndIgnored_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("warning");

    // Each row gives a control the simulator must reject and the exact warning text it logs for
    // it.
    QTest::newRow("not a boolean") << "sim/card-bo/down" << QByteArray("maybe")
                                   << "[Sim:card-bo] WARN: sim/card-bo/down: expected a boolean";
    QTest::newRow("JSON of no boolean") << "sim/card-bo/down" << QByteArray(R"({"value": "x"})")
                                        << "[Sim:card-bo] WARN: sim/card-bo/down: expected a boolean";
    QTest::newRow("unknown topic") << "sim/card-bo/explode" << QByteArray("1")
                                   << "[Sim:card-bo] WARN: sim/card-bo/explode: unknown control topic";
}

void TestCardBOSimControl::badControlsAreLoggedAndIgnored()
{
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(QString, warning);
    LogCapture log;
    QSignalSpy errors(m_control.get(), &CardBOSimControl::controlError);
    QSignalSpy changed(m_control.get(), &CardBOSimControl::stateChanged);
    QVERIFY(control(topic, payload));
    // One controlError and no stateChanged; the back office keeps listening and still answers a
    // heartbeat.
    QCOMPARE(errors.count(), 1);
    QVERIFY2(log.contains(QtWarningMsg, warning), qPrintable(log.all().join('\n')));
    QCOMPARE(changed.count(), 0);
    QVERIFY(m_bo->isListening());
    QCOMPARE(post(QStringLiteral("heartbeat"), {}).status, 200);
}

void TestCardBOSimControl::stateCountsAcceptedTransactions()
{
    const int port = m_bo->port();
    // Before any traffic the retained report is listening, on the current port, with 0 accepted.
    QCOMPARE(reportedState(), (QJsonObject { { "listening", true }, { "port", port }, { "accepted", 0 } }));

    const QJsonObject transaction { { "transactionUid", "u-1" }, { "type", "ISSUANCE" } };
    // Trace: u-1 is new (201), u-1 again is a repeat (200 and not counted), and u-2 is new (201),
    // so accepted becomes 2.
    QCOMPARE(post(QStringLiteral("transaction"), transaction).status, 201);
    QCOMPARE(post(QStringLiteral("transaction"), transaction).status, 200); // a repeat is not counted again
    QCOMPARE(post(QStringLiteral("transaction"), { { "transactionUid", "u-2" } }).status, 201);
    // The sync runs this time from the simulator's client to the raw client, so the report the
    // simulator published is through before the late subscriber reads it.
    QVERIFY(syncThrough(*m_simClient, *m_raw));
    QCOMPARE(reportedState(), (QJsonObject { { "listening", true }, { "port", port }, { "accepted", 2 } }));

    // Down changes only listening in the report; the port and the count are kept.
    QVERIFY(control(QStringLiteral("sim/card-bo/down"), "true"));
    QVERIFY(syncThrough(*m_simClient, *m_raw));
    QCOMPARE(reportedState(), (QJsonObject { { "listening", false }, { "port", port }, { "accepted", 2 } }));
}

QTEST_GUILESS_MAIN(TestCardBOSimControl)
#include "tst_cardbosimcontrol.moc"

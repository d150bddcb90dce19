// The MQTT client against a real private broker: connection, reconnection,
// re-subscription, publish/receive, wills, refusals and error texts.
#include "core/mqttclient.h"

#include "mqtttest.h"
#include "tests/support/logcapture.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using manager::MqttClient;
using manager::MqttTransport;
using mqtttest::connectAndWait;
using mqtttest::makeClient;

class TestMqttClient : public QObject
{
    Q_OBJECT

private:
    // A fresh broker for each test function, created in init and destroyed in cleanup, so no
    // retained message, session or port carries over between tests.
    std::unique_ptr<MosquittoBroker> m_broker;

    // The broker acknowledged `count` SUBSCRIBEs of `id` (a publish from
    // another connection could otherwise overtake them).
    bool waitSubAck(const QString& id, int count = 1) { return mqtttest::waitSubAck(*m_broker, id, count); }

    // A connected "subject" subscribed to "t/#", and a connected "peer".
    bool connectSubjectAndPeer(std::unique_ptr<MqttClient>& subject, std::unique_ptr<MqttClient>& peer)
    {
        // The subject subscribes before connecting, so the subscription goes out as part of
        // connecting. Waiting for its SUBACK before the peer exists keeps the peer's publishes
        // from arriving before the route exists.
        subject = makeClient(m_broker->port(), "subject");
        subject->subscribe("t/#");
        if (!connectAndWait(*subject) || !waitSubAck("subject"))
            return false;
        peer = makeClient(m_broker->port(), "peer");
        return connectAndWait(*peer);
    }

private slots:
    // Installed once for the whole run, before any client is made.
    void initTestCase() { qInstallMessageHandler(mqtttest::quietHandler); }

    void init()
    {
        m_broker = std::make_unique<MosquittoBroker>();
        // Verbose logging makes the broker write a line for each packet. waitSubAck, waitForLog
        // and logCount all search those lines.
        m_broker->setVerbose(true);
        QVERIFY2(m_broker->start(), qPrintable(m_broker->errorString()));
    }

    void cleanup() { m_broker.reset(); }

    // A payload holding NUL and 0xff bytes, published on a topic with non-ASCII letters, must
    // arrive byte for byte, and the topic must come back as its UTF-8 encoding.
    void publishReceiveKeepsBytesAndTopic()
    {
        auto subject = makeClient(m_broker->port(), "subject");
        auto peer = makeClient(m_broker->port(), "peer");
        const QString topic = QStringLiteral("zarn/τοπικό/x");
        subject->subscribe(topic, 1);
        QVERIFY(connectAndWait(*subject));
        QVERIFY(connectAndWait(*peer));
        QVERIFY(waitSubAck("subject"));

        QSignalSpy received(subject.get(), &MqttClient::received);
        // The explicit length 7 keeps the embedded NULs. Built from the literal alone, the array
        // would end at the first NUL.
        const QByteArray payload("a\0b\0\xff{}", 7);
        QVERIFY(peer->publish(payload, topic, 1));
        QVERIFY(received.wait(5000));
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toByteArray(), payload);
        QCOMPARE(received.at(0).at(1).toByteArray(), topic.toUtf8());
    }

    // Subscriptions requested while offline, including the repeated t/a, are logged in call order,
    // and only after the connected signal has been handled.
    void subscriptionsBeforeConnectAreMadeInOrder()
    {
        LogCapture log;
        auto subject = makeClient(m_broker->port(), "subject");
        subject->subscribe("t/a");
        subject->subscribe("t/b", 1);
        subject->subscribe("t/a");

        QStringList atConnected;
        QObject::connect(subject.get(), &MqttClient::connected, subject.get(),
                         [&] { atConnected = log.matching("Subscribing to"); });
        QVERIFY(connectAndWait(*subject));
        QVERIFY(atConnected.isEmpty()); // listeners of connected run first
        const QStringList lines = log.matching("Subscribing to");
        QCOMPARE(lines, QStringList({"info [MqttClient] Subscribing to 't/a' with QoS = 0",
                                     "info [MqttClient] Subscribing to 't/b' with QoS = 1",
                                     "info [MqttClient] Subscribing to 't/a' with QoS = 0"}));
        // Exactly one Connected line, so queuing the subscriptions did not cause a second
        // connection.
        QVERIFY(log.count("info [MqttClient] Connected to broker 127.0.0.1") == 1);

        auto peer = makeClient(m_broker->port(), "peer");
        QVERIFY(connectAndWait(*peer));
        // Two acknowledgements must be in before the peer publishes, or a message could overtake
        // its subscription.
        QVERIFY(waitSubAck("subject", 2));
        QSignalSpy received(subject.get(), &MqttClient::received);
        peer->publish("1", "t/a", 1);
        peer->publish("2", "t/b", 1);
        // Both messages come over the peer's one connection at QoS 1, and the test expects them in
        // publish order.
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 5000);
        QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("t/a"));
        QCOMPARE(received.at(1).at(1).toByteArray(), QByteArray("t/b"));
    }

    // The will must be published when the owning client dies without a DISCONNECT. It must reach a
    // live subscriber and, being retained, a client that subscribes later.
    void willIsPublishedWhenClientDies()
    {
        const QString willTopic = QStringLiteral("zarn/ui/status");
        auto subject = makeClient(m_broker->port(), "subject");
        subject->subscribe("peer/ready", 1);
        subject->subscribe(willTopic, 1);
        QVERIFY(connectAndWait(*subject));
        QVERIFY(waitSubAck("subject", 2));

        QProcess child;
        // The program comes from the MQTT_WILL_PEER macro. It gets the broker port, a name, the
        // will topic and the topic on which it sends ready.
        child.start(QStringLiteral(MQTT_WILL_PEER),
                    {QString::number(m_broker->port()), "willpeer", willTopic, "peer/ready"});
        QVERIFY(child.waitForStarted(5000));
        QSignalSpy received(subject.get(), &MqttClient::received);
        // The first message is the child's ready, which shows that its connection, with its will,
        // is in place before it is killed.
        QVERIFY(received.wait(10000));
        QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("ready"));

        child.kill(); // SIGKILL: no DISCONNECT
        QVERIFY(child.waitForFinished(30000));
        // The second message is the will payload on the will topic, which is published only
        // because the connection ended without a DISCONNECT.
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 15000);
        QCOMPARE(received.at(1).at(0).toByteArray(), QByteArray("{\"service\": false}"));
        QCOMPARE(received.at(1).at(1).toByteArray(), willTopic.toUtf8());

        // Retained: a client that subscribes afterwards still gets it.
        auto late = makeClient(m_broker->port(), "late");
        // Subscribing before connecting is enough to get the retained will right after connecting,
        // with no new publish.
        late->subscribe(willTopic, 1);
        QSignalSpy lateReceived(late.get(), &MqttClient::received);
        QVERIFY(connectAndWait(*late));
        QTRY_VERIFY_WITH_TIMEOUT(!lateReceived.isEmpty(), 5000);
        QCOMPARE(lateReceived.at(0).at(0).toByteArray(), QByteArray("{\"service\": false}"));
        QCOMPARE(lateReceived.at(0).at(1).toByteArray(), willTopic.toUtf8());
    }

    // A killed broker must cause exactly one error signal and one transport warning. The client
    // keeps retrying at its 400 ms interval while the broker is down, then reconnects once after
    // restart and resends both subscriptions after emitting connected.
    void brokerRestartReconnectsAndResubscribes()
    {
        LogCapture log;
        // The third argument is the retry interval in ms. At 400 ms, the 1000 ms wait below spans
        // 2.5 intervals, so at least two attempts must be logged.
        auto subject = makeClient(m_broker->port(), "subject", 400);
        subject->subscribe("t/one");
        subject->subscribe("t/two", 1);
        QVERIFY(connectAndWait(*subject));
        QVERIFY(waitSubAck("subject", 2));

        QSignalSpy disconnected(subject.get(), &MqttClient::disconnected);
        QSignalSpy connected(subject.get(), &MqttClient::connected);
        QSignalSpy errors(subject.get(), &MqttClient::error);
        m_broker->kill();
        QVERIFY(disconnected.wait(5000));
        QVERIFY(!subject->isConnected());
        QCOMPARE(errors.count(), 1);
        // The signal carries only a generic text. The detailed cause goes to the warning log line
        // checked next.
        QCOMPARE(errors.at(0).at(0).toString(), QString("Mqtt client error"));
        QVERIFY(log.count("warning [MqttClient] Transport invalid: The underlying transport caused an error. "
                          "For example, the connection might have been interrupted unexpectedly.")
                == 1);
        QVERIFY(log.count("info [MqttClient] Disconnected from broker 127.0.0.1") >= 1);

        // Attempts keep failing while it is away: one per retry interval.
        QTest::qWait(1000);
        QVERIFY(log.count("info [MqttClient] Connecting to host") >= 2);
        QCOMPARE(connected.count(), 0);

        int subscribingAtConnected = -1;
        // Clearing the client log and the broker log before restart keeps lines from the first
        // session out of the counts and SUBACK waits below.
        log.clear();
        QObject::connect(subject.get(), &MqttClient::connected, subject.get(),
                         [&] { subscribingAtConnected = log.count("Subscribing to"); });
        m_broker->clearLog();
        QElapsedTimer sinceRestart;
        QVERIFY(m_broker->restart());
        sinceRestart.start();
        QVERIFY(connected.wait(5000));
        // 0 means the resubscription starts only after the connected listeners ran, the same order
        // as on the first connection.
        QCOMPARE(subscribingAtConnected, 0);
        QCOMPARE(log.matching("Subscribing to"),
                 QStringList({"info [MqttClient] Subscribing to 't/one' with QoS = 0",
                              "info [MqttClient] Subscribing to 't/two' with QoS = 1"}));

        auto peer = makeClient(m_broker->port(), "peer");
        QVERIFY(connectAndWait(*peer));
        // Two new SUBACKs from the restarted broker, whose log was cleared, show that both
        // subscriptions were really made again.
        QVERIFY(waitSubAck("subject", 2));
        QSignalSpy received(subject.get(), &MqttClient::received);
        QVERIFY(peer->publish("again", "t/two", 1));
        QVERIFY(received.wait(5000));
        QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("again"));
        // Exactly one connected despite the repeated attempts while the broker was down.
        QCOMPARE(connected.count(), 1);
        QCOMPARE(disconnected.count() >= 1, true);
    }

    void hostNameIsResolved()
    {
        auto subject = makeClient(m_broker->port(), "subject");
        // A host name instead of an address must be resolved before the connection can come up.
        subject->setHostname("localhost");
        QVERIFY(connectAndWait(*subject));
    }

    void silentBrokerIsDroppedByKeepAlive()
    {
        // Sockets stay open but nothing answers: only the keep-alive of 5 s
        // notices (ping after one period, drop when its answer is overdue, so
        // about 10 s). The periods stretch on a loaded machine, so the bound
        // is generous; the period itself is checked where the broker took it.
        auto subject = makeClient(m_broker->port(), "subject", 300);
        QVERIFY(connectAndWait(*subject));
        // Waits for the broker's line about this client, then checks that the broker recorded
        // keep-alive 5 for it, which the timing below relies on.
        QVERIFY(m_broker->waitForLog(QStringLiteral(" as subject (")));
        const QRegularExpression keepAlive(QStringLiteral(R"(New client connected from \S+ as subject \(p\d+, c\d+, k5\))"));
        QVERIFY2(keepAlive.match(m_broker->log()).hasMatch(), qPrintable(m_broker->log()));

        QSignalSpy disconnected(subject.get(), &MqttClient::disconnected);
        QElapsedTimer clock;
        clock.start();
        // suspend stops the broker process without closing its sockets, so no TCP close tells the
        // client anything.
        QVERIFY2(m_broker->suspend(), qPrintable(m_broker->errorString()));
        const bool dropped = disconnected.wait(60000);
        const qint64 after = clock.elapsed();
        // Read before resuming. If the broker had woken on its own, the drop would prove nothing,
        // so the failure text says which case happened.
        const bool stillStopped = m_broker->isSuspended();
        // Resumed before the checks, so the broker can answer the reconnect expected at the end.
        m_broker->resume();
        QVERIFY2(dropped && stillStopped,
                 qPrintable(QStringLiteral("%1 ms, broker %2; broker: ")
                                .arg(after)
                                .arg(stillStopped ? QStringLiteral("stopped") : QStringLiteral("woken"))
                            + m_broker->log().right(2000)));
        // At least 4000 ms, roughly one keep-alive period less some slack. A drop sooner than that
        // would not be the keep-alive's doing.
        QVERIFY2(after >= 4000, qPrintable(QString::number(after)));
        QSignalSpy connected(subject.get(), &MqttClient::connected);
        // After resume the same broker answers again, and the client reconnects without being
        // asked.
        QVERIFY(connected.wait(10000));
    }

    // Extra connect calls, made while connecting and while connected, must not start parallel
    // attempts, duplicate subscriptions or duplicate deliveries.
    void repeatedConnectDoesNotDoubleSignals()
    {
        auto subject = makeClient(m_broker->port(), "subject", 300);
        subject->subscribe("t/x", 1);
        QSignalSpy connected(subject.get(), &MqttClient::connected);
        QSignalSpy disconnected(subject.get(), &MqttClient::disconnected);
        QSignalSpy received(subject.get(), &MqttClient::received);
        subject->connect();
        subject->connect();
        subject->connect();
        QVERIFY(connected.wait(5000));
        subject->connect();
        subject->connect();
        QVERIFY(waitSubAck("subject"));
        QTest::qWait(700); // two retry intervals: no stray attempt may show up
        QCOMPARE(connected.count(), 1);
        QCOMPARE(disconnected.count(), 0);

        auto peer = makeClient(m_broker->port(), "peer");
        QVERIFY(connectAndWait(*peer));
        QVERIFY(peer->publish("m", "t/x", 1));
        QVERIFY(received.wait(5000));
        // A short extra wait gives a second copy, from a doubled subscription, time to show up
        // before the count.
        QTest::qWait(200);
        QCOMPARE(received.count(), 1);

        m_broker->kill();
        QVERIFY(disconnected.wait(5000));
        QVERIFY(m_broker->restart());
        // After kill and restart there is exactly one more connected and one disconnected, so the
        // five connect calls left no second reconnect running.
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 5000);
        QCOMPARE(disconnected.count(), 1);
    }

    // A slot on received may publish and even disconnect and connect again while later messages of
    // the old session are still queued. The client must survive this and serve the new session.
    void listenersMayReconnectAndPublishFromSlots()
    {
        auto subject = makeClient(m_broker->port(), "subject", 300);
        subject->subscribe("t/cmd", 1);
        QVERIFY(connectAndWait(*subject));
        QVERIFY(waitSubAck("subject"));
        auto peer = makeClient(m_broker->port(), "peer");
        peer->subscribe("t/echo", 1);
        QVERIFY(connectAndWait(*peer));
        QVERIFY(waitSubAck("peer"));

        // First message: answer, then reconfigure (disconnect + connect) while
        // more messages of the old session may still be queued.
        int handled = 0;
        QObject::connect(subject.get(), &MqttClient::received, subject.get(),
                         [&](const QByteArray& data, const QByteArray&) {
                             ++handled;
                             subject->publish("echo:" + data, "t/echo", 1);
                             if (handled == 1) {
                                 // Only the first message reconfigures. Echoes of messages 1 to 4
                                 // are not checked, since each may be handled before or after the
                                 // reconnect.
                                 subject->disconnect();
                                 subject->connect();
                             }
                         });
        QSignalSpy echoes(peer.get(), &MqttClient::received);
        QSignalSpy connected(subject.get(), &MqttClient::connected);
        for (int i = 0; i < 5; ++i)
            QVERIFY(peer->publish(QByteArray::number(i), "t/cmd", 1));
        QVERIFY(echoes.wait(5000));
        QCOMPARE(echoes.at(0).at(0).toByteArray(), QByteArray("echo:0"));
        QTRY_VERIFY_WITH_TIMEOUT(connected.count() >= 1, 5000);
        // Two acknowledgements of subject in total: one from the first connection and one from the
        // resubscription after the reconnect.
        QVERIFY(waitSubAck("subject", 2));
        QVERIFY(peer->publish("after", "t/cmd", 1));
        // Checked with last(), since echoes of earlier messages may arrive before this one.
        QTRY_VERIFY_WITH_TIMEOUT(!echoes.isEmpty() && echoes.last().at(0).toByteArray() == "echo:after", 5000);
    }

    void disconnectWithUnreadInputIsClean()
    {
        // Messages are still unread in the socket when the subject publishes
        // and disconnects: the broker must get both packets (no reset), and
        // must not publish the will.
        auto subject = makeClient(m_broker->port(), "subject", 60000);
        subject->setWillTopic("w/status");
        subject->setWillMessage("{\"service\": false}");
        subject->subscribe("t/flood", 0);
        QVERIFY(connectAndWait(*subject));
        auto peer = makeClient(m_broker->port(), "peer");
        peer->subscribe("w/status", 1);
        peer->subscribe("t/last", 1);
        QVERIFY(connectAndWait(*peer));
        QVERIFY(waitSubAck("subject"));
        QVERIFY(waitSubAck("peer"));
        QSignalSpy peerReceived(peer.get(), &MqttClient::received);

        // 50 messages of 100 bytes at QoS 0 pile up in the subject's socket while nothing reads
        // it.
        for (int i = 0; i < 50; ++i)
            QVERIFY(peer->publish(QByteArray(100, 'x'), "t/flood", 0));
        // Without running the event loop, so the subject cannot read them.
        QDeadlineTimer deadline(5000);
        // Polls the broker log with sleeps in 10 ms steps, up to 5000 ms, instead of QTest::qWait,
        // which would let the subject read.
        while (m_broker->logCount("Sending PUBLISH to subject") < 50 && !deadline.hasExpired())
            QThread::msleep(10);
        QCOMPARE(m_broker->logCount("Sending PUBLISH to subject"), 50);
        // A further 50 ms so the data has reached the subject's side and not only the broker's
        // log.
        QThread::msleep(50);

        // Both the publish and the disconnect happen with the 50 unread messages still in the
        // socket.
        QVERIFY(subject->publish("bye", "t/last", 1));
        subject->disconnect();
        QVERIFY2(m_broker->waitForLog("Received DISCONNECT from subject"), qPrintable(m_broker->log().right(2000)));
        // The peer gets exactly the bye message, showing the QoS 1 publish ahead of the DISCONNECT
        // was not lost.
        QTRY_COMPARE_WITH_TIMEOUT(peerReceived.count(), 1, 5000);
        QCOMPARE(peerReceived.at(0).at(0).toByteArray(), QByteArray("bye"));
        QTest::qWait(300);
        QCOMPARE(peerReceived.count(), 1); // no will
    }

    void disconnectWithoutConnectStillReconnects()
    {
        LogCapture log;
        // Uses a 300 ms retry interval, so a reconnect can happen well within the 5000 ms waits.
        auto subject = makeClient(m_broker->port(), "subject", 300);
        QVERIFY(connectAndWait(*subject));
        QSignalSpy connected(subject.get(), &MqttClient::connected);
        QSignalSpy disconnected(subject.get(), &MqttClient::disconnected);
        QSignalSpy errors(subject.get(), &MqttClient::error);
        // disconnect is not followed by any connect call. The client still comes back on its own,
        // after the broker has logged the DISCONNECT.
        subject->disconnect();
        QVERIFY(log.count("info [MqttClient] Disconnecting from host") == 1);
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 5000);
        QVERIFY2(m_broker->waitForLog("Received DISCONNECT from subject"), qPrintable(m_broker->log()));
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 5000);
        QCOMPARE(errors.count(), 0); // an asked-for disconnection is no error
    }

    // A listener that accepts TCP but never answers. The connect timer, which runs for one retry
    // interval, must cut the attempt, and the next attempt starts one interval later.
    void silentListenerAttemptIsCutAndRetried()
    {
        LogCapture log;
        // Declared before the server: its sockets, going with it, still
        // report their closing into these.
        QList<QTcpSocket*> sockets;
        QList<qint64> acceptedAt, closedAt, cutAt;
        QElapsedTimer clock;
        clock.start();
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&] {
            // Drains every pending connection, since one newConnection signal may stand for
            // several.
            while (QTcpSocket* s = silent.nextPendingConnection()) {
                sockets << s;
                acceptedAt << clock.elapsed();
                QObject::connect(s, &QTcpSocket::disconnected, s, [&] { closedAt << clock.elapsed(); });
            }
        });

        const unsigned retry = 400;
        auto subject = makeClient(silent.serverPort(), "subject", retry);
        QSignalSpy errors(subject.get(), &MqttClient::error);
        QSignalSpy disconnected(subject.get(), &MqttClient::disconnected);
        // Using silent as the context object ends this connection when the server goes.
        QObject::connect(subject.get(), &MqttClient::error, &silent, [&] { cutAt << clock.elapsed(); });
        // Taken just before connect. This is the zero point for the timing checks below.
        const qint64 attempt = clock.elapsed();
        subject->connect();
        QTRY_VERIFY_WITH_TIMEOUT(sockets.size() >= 2, 10000);
        QVERIFY(!closedAt.isEmpty());
        QVERIFY(!cutAt.isEmpty());
        // Cut by the connect timer, not earlier; retried one interval later.
        // Measured from the client's side: a busy test loop takes in the
        // server's accept and close late, but never before they happened.
        QVERIFY2(cutAt.at(0) - attempt >= qint64(retry) - 50, qPrintable(QString::number(cutAt.at(0) - attempt)));
        QVERIFY2(acceptedAt.at(1) - cutAt.at(0) >= qint64(retry) - 50,
                 qPrintable(QString::number(acceptedAt.at(1) - cutAt.at(0))));
        QVERIFY(!subject->isConnected());
        QVERIFY(disconnected.count() >= 1);
        QVERIFY(errors.count() >= 1);
        QVERIFY(log.count("warning [MqttClient] Transport invalid:") >= 1);
        // The client goes first, then the accepted sockets are deleted, before the server and the
        // lists go out of scope.
        subject.reset();
        qDeleteAll(sockets);
    }

    // Each row gives the fake server's answer to the CONNECT and the one warning line the client
    // must log. %PORT% is replaced by the fake server's port.
    void connackAndTransportErrors_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("text");
        // The first five replies are CONNACK packets whose last byte is the refusal code named in
        // the row. The texts include protocol version 4 and the client id fake-id used below.
        QTest::newRow("1 protocol version")
            << QByteArray("\x20\x02\x00\x01", 4)
            << "Invalid protocol version: 4. Broker does not accept a connection using the specified protocol version.";
        QTest::newRow("2 id rejected")
            << QByteArray("\x20\x02\x00\x02", 4)
            << "Id rejected: fake-id. The client ID is malformed. This might be related to its length.";
        QTest::newRow("3 server unavailable")
            << QByteArray("\x20\x02\x00\x03", 4)
            << "Server unavailable: 127.0.0.1:%PORT%. The network connection has been established, but the "
               "service is unavailable on the broker side.";
        QTest::newRow("4 bad user or password")
            << QByteArray("\x20\x02\x00\x04", 4)
            << "Bad username or password. The data in the username or password is malformed.";
        QTest::newRow("5 not authorized")
            << QByteArray("\x20\x02\x00\x05", 4)
            << "Not authorized: fake-id. The client is not authorized to connect.";
        QTest::newRow("garbage packet")
            << QByteArray("\xf0\x00", 2)
            << "Protocol violation:The client encountered a protocol violation, and therefore closed the connection.";
        // An empty reply makes the fake server abort the socket instead of answering.
        QTest::newRow("closed at once")
            << QByteArray()
            << "Transport invalid: The underlying transport caused an error. For example, the connection might "
               "have been interrupted unexpectedly.";
    }

    void connackAndTransportErrors()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, text);
        LogCapture log;
        QTcpServer fake;
        QVERIFY(fake.listen(QHostAddress::LocalHost, 0));
        text.replace("%PORT%", QString::number(fake.serverPort()));
        QList<QTcpSocket*> sockets;
        QObject::connect(&fake, &QTcpServer::newConnection, &fake, [&] {
            while (QTcpSocket* s = fake.nextPendingConnection()) {
                sockets << s;
                // Any data from the client is read as its CONNECT and answered with this row's
                // reply. reply is captured by value, so the row's bytes stay available for later
                // reads.
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, reply] {
                    s->readAll(); // the CONNECT
                    if (reply.isEmpty()) {
                        s->abort();
                        return;
                    }
                    s->write(reply);
                    s->flush();
                });
            }
        });

        // A 2000 ms retry interval, so no second attempt, and no second warning, comes before the
        // checks made right after the first error.
        auto subject = makeClient(fake.serverPort(), "fake-id", 2000);
        QSignalSpy errors(subject.get(), &MqttClient::error);
        QSignalSpy disconnected(subject.get(), &MqttClient::disconnected);
        QSignalSpy connected(subject.get(), &MqttClient::connected);
        subject->connect();
        QVERIFY(errors.wait(5000));
        QCOMPARE(errors.at(0).at(0).toString(), QString("Mqtt client error"));
        // The refusal text must be the only warning line, with nothing added by the close that
        // follows it.
        QCOMPARE(log.matching("warning [MqttClient]"), QStringList{"warning [MqttClient] " + text});
        // disconnected is emitted once even though connected never was.
        QCOMPARE(disconnected.count(), 1);
        QCOMPARE(connected.count(), 0);
        QVERIFY(!subject->isConnected());
        subject.reset();
        qDeleteAll(sockets);
    }

    void brokerRefusesWrongCredentials_data()
    {
        // A broker with one account. Only the right name and password pair connects. A wrong
        // password, an unknown name, and an empty name and password are each refused with the same
        // Not authorized text.
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right") << "kvet" << "s3cret" << true;
        QTest::newRow("wrong password") << "kvet" << "nope" << false;
        QTest::newRow("unknown user") << "other" << "s3cret" << false;
        QTest::newRow("anonymous") << "" << "" << false;
    }

    void brokerRefusesWrongCredentials()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        LogCapture log;
        MosquittoBroker secured;
        QVERIFY2(secured.setCredentials("kvet", "s3cret"), qPrintable(secured.errorString()));
        QVERIFY2(secured.start(), qPrintable(secured.errorString()));
        auto subject = makeClient(secured.port(), "subject", 2000);
        subject->setUsername(user);
        subject->setPassword(password);
        QSignalSpy errors(subject.get(), &MqttClient::error);
        QSignalSpy connected(subject.get(), &MqttClient::connected);
        subject->connect();
        // In the accepted case there is nothing to refuse, so the test ends after checking that no
        // error came.
        if (accepted) {
            QVERIFY(connected.wait(5000));
            QCOMPARE(errors.count(), 0);
            return;
        }
        QVERIFY(errors.wait(5000));
        QCOMPARE(errors.at(0).at(0).toString(), QString("Mqtt client error"));
        QCOMPARE(log.matching("warning [MqttClient]"),
                 QStringList{"warning [MqttClient] Not authorized: subject. The client is not authorized to connect."});
        QVERIFY(log.matching("s3cret").isEmpty()); // the password is never logged
        QCOMPARE(connected.count(), 0);
    }

    void portOutOfRangeIsRefused()
    {
        // A port above 65535 must give an error and no connection. Attempts go on at the retry
        // interval, but the warning appears only once.
        LogCapture log;
        auto subject = makeClient(m_broker->port(), "subject", 300);
        // Cut to 16 bits, this would be the broker's own port.
        const unsigned port = m_broker->port() + 65536u;
        subject->setPort(port);
        QSignalSpy errors(subject.get(), &MqttClient::error);
        QSignalSpy connected(subject.get(), &MqttClient::connected);
        subject->connect();
        QVERIFY(errors.wait(5000));
        QCOMPARE(connected.count(), 0);
        QCOMPARE(log.matching("warning [MqttClient]").value(0),
                 QString("warning [MqttClient] Invalid port: %1").arg(port));
        // Named once, not at every attempt of a lane that runs for days.
        QTRY_VERIFY_WITH_TIMEOUT(log.count("[MqttClient] Connecting to host") >= 3, 5000);
        QCOMPARE(log.count("Invalid port"), 1);
    }

    void publishRules()
    {
        // Offline, publish returns false with no error signal. Online, QoS 2 retained is accepted.
        // A wildcard topic, an empty topic or QoS 3 returns false with one error each, a QoS 3
        // subscription errors too, and none of these drops the connection.
        auto subject = makeClient(m_broker->port(), "subject");
        QSignalSpy errors(subject.get(), &MqttClient::error);
        QVERIFY(!subject->publish("x", "t/x"));
        QCOMPARE(errors.count(), 0); // offline: silent
        QVERIFY(connectAndWait(*subject));
        QVERIFY(subject->publish("x", "t/x", 2, true));
        QVERIFY(!subject->publish("x", "t/#"));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QString("Publish to t/# failed."));
        QVERIFY(!subject->publish("x", ""));
        QCOMPARE(errors.count(), 2);
        QVERIFY(!subject->publish("x", "t/x", 3));
        QCOMPARE(errors.count(), 3);
        subject->subscribe("t/x", 3);
        QCOMPARE(errors.count(), 4);
        QCOMPARE(errors.at(3).at(0).toString(), QString("Subscription to t/x failed."));
        QVERIFY(subject->isConnected());
    }

    // A publish refused while offline is not kept for later. After connecting, only the live
    // message reaches the watcher.
    void offlinePublishIsNeverSentLater()
    {
        auto subject = makeClient(m_broker->port(), "subject", 300);
        auto watcher = makeClient(m_broker->port(), "watcher");
        watcher->subscribe("t/late", 1);
        QVERIFY(connectAndWait(*watcher));
        QVERIFY(waitSubAck("watcher"));
        QSignalSpy received(watcher.get(), &MqttClient::received);
        QVERIFY(!subject->publish("queued?", "t/late", 1));
        QVERIFY(connectAndWait(*subject));
        QVERIFY(subject->publish("live", "t/late", 1));
        QVERIFY(received.wait(5000));
        // 200 ms more gives a late copy of the offline message time to arrive before the count.
        QTest::qWait(200);
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("live"));
    }

    // A subscription refused at once, here with # not in last place, stays in the client's list
    // and is tried again at each new connection.
    void refusedSubscriptionStaysRemembered()
    {
        LogCapture log;
        auto subject = makeClient(m_broker->port(), "subject", 300);
        QVERIFY(connectAndWait(*subject));
        QSignalSpy errors(subject.get(), &MqttClient::error);
        subject->subscribe("t/#/bad");
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QString("Subscription to t/#/bad failed."));

        // Made again (and refused again) at the next connection.
        QSignalSpy connected(subject.get(), &MqttClient::connected);
        m_broker->kill();
        QVERIFY(m_broker->restart());
        QVERIFY(connected.wait(5000));
        // At least two errors, with the latest one for the same topic: the refusal is repeated
        // rather than the subscription being dropped.
        QCOMPARE(errors.count() >= 2, true);
        QCOMPARE(errors.last().at(0).toString(), QString("Subscription to t/#/bad failed."));
        // Exactly two log lines: the original call and one retry after the restart.
        QCOMPARE(log.count("Subscribing to 't/#/bad' with QoS = 0"), 2);
    }

    void noErrorIsSilent()
    {
        LogCapture log;
        auto subject = makeClient(m_broker->port(), "subject");
        QSignalSpy errors(subject.get(), &MqttClient::error);
        // onError is called by name through the meta-object, so it must stay invokable with this
        // argument type. NoError produces no signal and no log line.
        QVERIFY(QMetaObject::invokeMethod(subject.get(), "onError",
                                          Q_ARG(manager::MqttTransport::ClientError, MqttTransport::NoError)));
        QCOMPARE(errors.count(), 0);
        QVERIFY(log.tagged().isEmpty());
        QVERIFY(QMetaObject::invokeMethod(subject.get(), "onError",
                                          Q_ARG(manager::MqttTransport::ClientError, MqttTransport::ClientError(300))));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(log.tagged(), QStringList{"warning [MqttClient] Unknown error."});
    }

    // The expected list fixes the order and wording of the connect log. The configuration is
    // logged twice, first with only the retry interval and then with the connection settings. The
    // empty username line is included, and encryption is only warned about while the connection
    // proceeds over plain TCP.
    void connectLogsSettingsButNotPassword()
    {
        LogCapture log;
        auto subject = makeClient(m_broker->port(), "subject", 300);
        subject->setUsername("");
        subject->setPassword("hidden-pass");
        subject->setWillTopic("w/t");
        subject->setWillMessage("{\"service\": false}");
        subject->setEncrypted(true);
        QVERIFY(connectAndWait(*subject));
        const QStringList lines = log.tagged();
        const QStringList expected = {
            "info [MqttClient] Connecting to host",
            "debug [MqttClient] Applying client configuration:",
            "debug [MqttClient] Retry interval millis: 300",
            "debug [MqttClient] Applying client configuration:",
            "debug [MqttClient] Hostname: 127.0.0.1",
            QString("debug [MqttClient] Port    : %1").arg(m_broker->port()),
            "debug [MqttClient] Username: ",
            "debug [MqttClient] CleanSession: true",
            "debug [MqttClient] Client Id   : subject",
            "debug [MqttClient] Keepalive   : 5",
            "debug [MqttClient] Will Message: {\"service\": false}",
            "debug [MqttClient] Will QoS    : 2",
            "debug [MqttClient] Will Retain : true",
            "debug [MqttClient] Will Topic  : w/t",
            "warning [MqttClient] Encryption not yet supported",
            "debug [MqttClient] State is Connecting.",
        };
        // Only the leading lines are compared exactly. Later state lines may vary in number, so
        // Connected is just searched for.
        QVERIFY2(lines.size() >= expected.size(), qPrintable(lines.join('\n')));
        QCOMPARE(lines.mid(0, expected.size()), expected);
        QVERIFY(lines.contains("debug [MqttClient] State is Connected."));
        QVERIFY(log.matching("hidden-pass").isEmpty());
        // The keep-alive of 5 s and the will reached the broker.
        QVERIFY(m_broker->waitForLog("as subject (p2, c1, k5)"));
    }

    // Empty, binary, cut-off JSON, 300 KiB and valid JSON payloads must all arrive unchanged and
    // in order, and the connection must stay up.
    void malformedAndLargePayloadsAreSurvived()
    {
        std::unique_ptr<MqttClient> subject;
        std::unique_ptr<MqttClient> peer;
        QVERIFY(connectSubjectAndPeer(subject, peer));
        QSignalSpy received(subject.get(), &MqttClient::received);
        const QByteArray big(300 * 1024, '\xab');
        const QList<QByteArray> payloads = {QByteArray(), QByteArray("\xff\xfe\x00\x01", 4), "{\"broken\":", big,
                                            "[1,2,3]"};
        for (const QByteArray& p : payloads)
            QVERIFY(peer->publish(p, "t/in", 1));
        // 10000 ms allows for the 307200-byte payload at QoS 1.
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), payloads.size(), 10000);
        for (int i = 0; i < payloads.size(); ++i)
            QCOMPARE(received.at(i).at(0).toByteArray(), payloads.at(i));
        QVERIFY(subject->isConnected());
    }

    // A payload on a configuration topic that is no JSON object may carry a
    // secret where no key tells: its debug lines, sent and received, give
    // only its size. An object is logged masked; elsewhere any payload is
    // logged as it is.
    void configPayloadsAreLoggedWithoutSecrets_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("logged");

        // The list payload is 29 bytes, so its debug lines show only the size and not the text.
        QTest::newRow("list on config/set") << "t/config/set" << QByteArray(R"(["mqtt/password","mq-s3cret"])")
                                            << "<29 bytes, not a JSON object>";
        QTest::newRow("broken object on config/set") << "t/config/set" << QByteArray(R"({"mqtt":{"password":"mq-s3cret")")
                                                     << "<31 bytes, not a JSON object>";
        QTest::newRow("text on config") << "t/config" << QByteArray("mq-s3cret") << "<9 bytes, not a JSON object>";
        // A valid object keeps its structure in the log, with the password value masked.
        QTest::newRow("object on config/set") << "t/config/set" << QByteArray(R"({"mqtt":{"password":"mq-s3cret"}})")
                                              << R"({"mqtt":{"password":"********"}})";
        // An empty payload on a configuration topic is logged as an empty string, not as a size.
        QTest::newRow("empty config/get") << "t/config/get" << QByteArray() << "";
        // Outside the configuration topics, a non-object payload is logged as it is.
        QTest::newRow("list elsewhere") << "t/test/request/1" << QByteArray(R"(["a",1])") << R"(["a",1])";
    }

    void configPayloadsAreLoggedWithoutSecrets()
    {
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        QFETCH(QString, logged);
        std::unique_ptr<MqttClient> subject;
        std::unique_ptr<MqttClient> peer;
        QVERIFY(connectSubjectAndPeer(subject, peer));
        QSignalSpy received(subject.get(), &MqttClient::received);

        // Created after connecting, so the captured lines belong to this one message.
        LogCapture log;
        QVERIFY(peer->publish(payload, topic, 1));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
        QCOMPARE(received.at(0).at(0).toByteArray(), payload);
        const QString sent = "[MqttClient] Publishing to topic '" + topic + "' with Qos = 1 and Retain = false:\n";
        // Both directions are checked: the peer's Publishing line and the subject's Received line
        // must show the same masked or size-only form.
        QVERIFY2(log.contains(QtDebugMsg, sent + logged), qPrintable(log.all().join('\n')));
        QVERIFY2(log.contains(QtDebugMsg, "[MqttClient] Received on topic: " + topic + "\n" + logged),
                 qPrintable(log.all().join('\n')));
        // No captured line of any level may contain the secret text from the payload.
        QVERIFY(log.matching("mq-s3cret").isEmpty());
    }

    // A broker that cannot be reached is named with host, port and cause,
    // once however often the attempt is repeated, and an attempt that never
    // came up is not logged as a disconnection.
    void unreachableBrokerLoggedOnceWithCause_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("cause");
        QTest::newRow("nobody listens") << "none" << "connection refused";
        QTest::newRow("not an MQTT server") << "http" << "not an MQTT server (";
        QTest::newRow("listener never answers") << "silent" << "timed out waiting for an MQTT answer";
    }

    void unreachableBrokerLoggedOnceWithCause()
    {
        QFETCH(QString, peer);
        QFETCH(QString, cause);
        LogCapture log;
        // Provides a port where nobody listens, used as is for the none row. The other rows bind a
        // QTcpServer that either answers with an HTTP 400 and closes, or never answers.
        mqtttest::RefusingPort refusing;
        QTcpServer server;
        QList<QTcpSocket*> sockets;
        quint16 port = refusing.port();
        QVERIFY(port != 0);
        if (peer != "none") {
            QVERIFY(server.listen(QHostAddress::LocalHost, 0));
            port = server.serverPort();
            QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
                while (QTcpSocket* s = server.nextPendingConnection()) {
                    sockets << s;
                    if (peer == "http")
                        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
                            s->readAll();
                            s->write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
                            s->disconnectFromHost();
                        });
                }
            });
        }
        // A 250 ms retry interval, so three attempts come well within the 15000 ms wait.
        auto subject = makeClient(port, "subject", 250);
        QSignalSpy disconnected(subject.get(), &MqttClient::disconnected);
        subject->connect();
        QTRY_VERIFY_WITH_TIMEOUT(log.count("info [MqttClient] Connecting to host") >= 3, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(disconnected.count() >= 2, 5000);
        // Only one transport warning after at least three attempts, and it starts with host, port
        // and the row's cause.
        const QStringList lines = log.matching("[MqttTransport]");
        QCOMPARE(lines.size(), 1);
        const QString expected = QStringLiteral("warning [MqttTransport] Cannot connect to 127.0.0.1:%1: ").arg(port) + cause;
        QVERIFY2(lines.at(0).startsWith(expected), qPrintable(lines.at(0)));
        // No attempt ever connected, so none is logged as a disconnection, although disconnected
        // is emitted for the failed attempts.
        QCOMPARE(log.count("Disconnected from broker"), 0);
        subject.reset();
        qDeleteAll(sockets);
    }

    // A deliberate disconnect with a large backlog still going out: the
    // backlog and the message behind it reach the broker, then the
    // DISCONNECT, so no will is published.
    void disconnectSendsTheBacklogFirst()
    {
        auto subject = makeClient(m_broker->port(), "subject", 60000);
        subject->setWillTopic("w/status");
        subject->setWillMessage("{\"service\": false}");
        QVERIFY(connectAndWait(*subject));
        auto peer = makeClient(m_broker->port(), "peer");
        peer->subscribe("w/status", 1);
        peer->subscribe("t/#", 1);
        QVERIFY(connectAndWait(*peer));
        QVERIFY(waitSubAck("peer"));
        QSignalSpy peerReceived(peer.get(), &MqttClient::received);
        QSignalSpy disconnected(subject.get(), &MqttClient::disconnected);

        // 20 MiB at QoS 0 is still being written when disconnect is called. Both it and the QoS 1
        // message must go out before the DISCONNECT.
        const QByteArray big(20 * 1024 * 1024, 'b');
        QVERIFY(subject->publish(big, "t/big", 0));
        QVERIFY(subject->publish("last", "t/last", 1));
        subject->disconnect();
        // disconnected is already emitted when disconnect returns, while the bytes keep going out
        // afterwards.
        QCOMPARE(disconnected.count(), 1);
        QVERIFY(!subject->isConnected());
        // Up to 20000 ms for the broker to take in 20 MiB before the DISCONNECT.
        QVERIFY2(m_broker->waitForLog("Received DISCONNECT from subject", 1, 20000),
                 qPrintable(m_broker->log().right(2000)));
        QTRY_COMPARE_WITH_TIMEOUT(peerReceived.count(), 2, 20000);
        QCOMPARE(peerReceived.at(0).at(1).toByteArray(), QByteArray("t/big"));
        QCOMPARE(peerReceived.at(0).at(0).toByteArray().size(), big.size());
        QCOMPARE(peerReceived.at(1).at(0).toByteArray(), QByteArray("last"));
        QTest::qWait(300);
        QCOMPARE(peerReceived.count(), 2); // no will
    }

    // Once a write has failed and the socket is gone, the client says so at
    // once, not at the next housekeeping tick: a topic wait fails "Not
    // connected".
    void closedSocketIsNoticedAtOnce()
    {
        // A 60000 ms retry interval, so no reconnect can make isConnected true again during the
        // loop.
        auto subject = makeClient(m_broker->port(), "subject", 60000);
        QVERIFY(connectAndWait(*subject));
        m_broker->kill();
        // Without running the event loop, so only a failed write can tell.
        QDeadlineTimer deadline(5000);
        // 64 KiB writes every 5 ms, for up to 5000 ms, until isConnected turns false.
        while (subject->isConnected() && !deadline.hasExpired()) {
            subject->publish(QByteArray(64 * 1024, 'x'), "t/x", 0);
            QThread::msleep(5);
        }
        QVERIFY(!subject->isConnected());
        QString failure;
        // On a disconnected client, waitTopic fails straight away with Not connected. The fail
        // callback has already run when the next line compares the text.
        subject->waitTopic("t/reply", 1000).fail([&](QJsonValue v) { failure = v.toString(); });
        QCOMPARE(failure, QStringLiteral("Not connected"));
    }
};

QTEST_GUILESS_MAIN(TestMqttClient)
#include "tst_mqttclient.moc"

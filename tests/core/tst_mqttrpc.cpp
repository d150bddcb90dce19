// JSON request/response calls and one-shot topic waits against a real
// private broker and a responder on its own connection.
#include "core/mqttclient.h"
#include "mqtttest.h"
#include "tests/support/logcapture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using manager::MqttClient;
using mqtttest::connectAndWait;
using mqtttest::makeClient;

namespace {

// What a deferred result ended with.
struct Outcome {
    // Set by whichever callback runs first; the tests poll it with QTRY rather than waiting on a
    // signal.
    bool settled = false;
    bool resolved = false;
    // Counts every callback run, so a test can prove a deferred settled exactly once even when
    // several messages arrive (onlyFirstMessageCounts expects 1).
    int settles = 0;
    // Holds the resolved JSON, or on failure the reason string such as "Timeout" or "Not
    // connected", which the tests compare directly.
    QJsonValue value;
};
using OutcomePtr = std::shared_ptr<Outcome>;

// Attaches both a done and a fail handler to the deferred and hands back the shared record, so a
// test can assert on the result without knowing in advance which path will run.
OutcomePtr track(Deferred<QJsonValue> d)
{
    // Shared between both lambdas and the caller because the callbacks normally fire after track
    // has returned, from the event loop.
    auto o = std::make_shared<Outcome>();
    d.done([o](QJsonValue v) {
        o->settled = true;
        o->resolved = true;
        ++o->settles;
        o->value = v;
    });
    // The failure path also stores its value, so the error text can be compared exactly like a
    // successful payload.
    d.fail([o](QJsonValue v) {
        o->settled = true;
        o->resolved = false;
        ++o->settles;
        o->value = v;
    });
    return o;
}

// A device service: answers every request on <service>/+/request/+ with
// whatever `answer` makes of it (nothing when it returns a null array).
class Responder : public QObject
{
public:
    using Answer = std::function<QByteArray(const QByteArray& request, const QString& topic)>;

    // Runs on its own client id "responder", so broker log lines and SUBACK waits for it stay
    // apart from those of the subject under test.
    Responder(quint16 port, const QString& service, Answer answer)
        : m_client(makeClient(port, QStringLiteral("responder")))
        , m_answer(std::move(answer))
    {
        // The wildcard also matches response topics, so the responder receives its own replies;
        // the "/request/" check below drops them.
        m_client->subscribe(service + QStringLiteral("/#"), 1);
        QObject::connect(m_client.get(), &MqttClient::received, this,
                         [this](const QByteArray& data, const QByteArray& from) {
                             const QString topic = QString::fromUtf8(from);
                             // The last "/request/" is the one swapped for "/response/"; any topic
                             // without it is ignored and not recorded.
                             const int at = topic.lastIndexOf(QStringLiteral("/request/"));
                             if (at < 0)
                                 return;
                             // Recorded before answering, so requests left unanswered (a null
                             // reply) still show up here in arrival order.
                             requests << qMakePair(topic, data);
                             const QByteArray reply = m_answer(data, topic);
                             // Only a null array means silence; QByteArray("") is empty but not
                             // null and is still published as an empty reply.
                             if (reply.isNull())
                                 return;
                             QString responseTopic = topic;
                             // 9 is the length of "/request/"; for "svc/card/read/request/7", at
                             // is 13 and the result is "svc/card/read/response/7".
                             responseTopic.replace(at, 9, QStringLiteral("/response/"));
                             m_client->publish(reply, responseTopic, 1);
                         });
    }
    MqttClient& client() { return *m_client; }

    // Raw topic and payload of each request, compared byte for byte against the client's compact
    // JSON encoding.
    QList<QPair<QString, QByteArray>> requests;

private:
    std::unique_ptr<MqttClient> m_client;
    Answer m_answer;
};

} // namespace

class TestMqttRpc : public QObject
{
    Q_OBJECT

private:
    // A new broker is made for every test function and data row, so logs and retained messages
    // never carry over between them.
    std::unique_ptr<MosquittoBroker> m_broker;
    std::unique_ptr<MqttClient> m_subject;
    std::unique_ptr<MqttClient> m_peer;

    // Waits until the broker has logged count SUBACKs for that client id, so a publish that
    // follows cannot race ahead of the subscription.
    bool waitSubAck(const QString& id, int count = 1) { return mqtttest::waitSubAck(*m_broker, id, count); }

    // Returns null rather than failing here, so callers must QVERIFY the pointer before using it.
    std::unique_ptr<Responder> startResponder(Responder::Answer answer)
    {
        auto r = std::make_unique<Responder>(m_broker->port(), QStringLiteral("svc"), std::move(answer));
        // Requests sent before the responder's SUBACK would be lost, so both the connection and
        // the subscription are awaited.
        if (!connectAndWait(r->client()) || !waitSubAck("responder"))
            return nullptr;
        return r;
    }

private slots:
    void initTestCase() { qInstallMessageHandler(mqtttest::quietHandler); }

    void init()
    {
        m_broker = std::make_unique<MosquittoBroker>();
        // Verbose logging produces the "Received PUBLISH/UNSUBSCRIBE from ..." lines that many
        // tests search for.
        m_broker->setVerbose(true);
        QVERIFY2(m_broker->start(), qPrintable(m_broker->errorString()));
        m_subject = makeClient(m_broker->port(), "subject");
        QVERIFY(connectAndWait(*m_subject));
        m_peer = makeClient(m_broker->port(), "peer");
        QVERIFY(connectAndWait(*m_peer));
    }

    void cleanup()
    {
        // Clients go before the broker, so they disconnect from a broker that is still running.
        m_subject.reset();
        m_peer.reset();
        m_broker.reset();
    }

    void answeredCall()
    {
        LogCapture log;
        auto responder = startResponder([](const QByteArray&, const QString&) {
            return QByteArrayLiteral("{\"completed\":true,\"data\":{\"uid\":\"04A1\"}}");
        });
        QVERIFY(responder);
        QJsonObject request{{"a", 1}, {"b", "x y"}};
        // The request goes to "<base>/request/<id>" and the answer is awaited on
        // "<base>/response/<id>", as the checks below show.
        auto o = track(m_subject->executeRpc("svc/card/read", "7", request));
        QTRY_VERIFY_WITH_TIMEOUT(o->settled, 5000);
        QVERIFY(o->resolved);
        QCOMPARE(o->value.toObject().value("completed").toBool(), true);
        QCOMPARE(o->value.toObject().value("data").toObject().value("uid").toString(), QString("04A1"));

        QCOMPARE(responder->requests.size(), 1);
        QCOMPARE(responder->requests.at(0).first, QString("svc/card/read/request/7"));
        QCOMPARE(responder->requests.at(0).second, QByteArray("{\"a\":1,\"b\":\"x y\"}"));
        // Subscribed before asking; request at QoS 1 without retain.
        const QString brokerLog = m_broker->log();
        // The response subscription must appear in the log before the request's PUBLISH; otherwise
        // a fast answer could arrive unheard.
        const int sub = brokerLog.indexOf("svc/card/read/response/7 (QoS 1)");
        // The flags d0, q1 and r0 mean the request is neither a duplicate nor retained, and is
        // sent at QoS 1.
        const int pub = brokerLog.indexOf("Received PUBLISH from subject (d0, q1, r0, m");
        QVERIFY(sub >= 0 && pub >= 0 && sub < pub);
        QVERIFY(brokerLog.contains("'svc/card/read/request/7'"));

        QCOMPARE(log.matching("[RPC]"),
                 QStringList({"debug [MqttClient] [RPC] Sending : svc/card/read/request/7",
                              "debug [MqttClient] [RPC] Data    : {\"a\":1,\"b\":\"x y\"}",
                              "debug [MqttClient] [RPC] Received : svc/card/read/response/7",
                              QString("debug [MqttClient] [RPC] Data     : ")
                                  + [&] {
                                        QString s;
                                        // The expected Data line is built from the resolved value
                                        // through the same QDebug formatting, so the check does
                                        // not depend on how the JSON is printed.
                                        QDebug(&s).noquote().nospace() << o->value;
                                        return s;
                                    }()}));
        // The response filter is let go once the answer is in.
        QVERIFY(m_broker->waitForLog("Received UNSUBSCRIBE from subject"));
    }

    // With debug output off (the logger's default level) a call and the
    // messages it moves write no debug line, and the call works as before.
    void callWithDebugOff()
    {
        LogCapture log;
        // Filter rules are global to the process; the guard below resets them even when a failed
        // QVERIFY returns early.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
        struct RestoreRules {
            ~RestoreRules() { QLoggingCategory::setFilterRules(QString()); }
        } restore;
        auto responder = startResponder([](const QByteArray&, const QString&) {
            return QByteArrayLiteral("{\"completed\":true,\"password\":\"x\"}");
        });
        QVERIFY(responder);
        auto o = track(m_subject->executeRpc("svc/card/read", "8", QJsonObject{{"a", 1}}));
        QTRY_VERIFY_WITH_TIMEOUT(o->settled, 5000);
        QVERIFY(o->resolved);
        QCOMPARE(o->value.toObject().value("completed").toBool(), true);
        // A plain publish outside any RPC must stay silent as well while debug output is off.
        QVERIFY(m_subject->publish("{}", "svc/other", 0, false));
        QCOMPARE(log.matching("debug [MqttClient]"), QStringList());

        // On again: the same lines as ever.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        auto again = track(m_subject->executeRpc("svc/card/read", "9", QJsonObject{{"a", 1}}));
        QTRY_VERIFY_WITH_TIMEOUT(again->settled, 5000);
        QVERIFY(again->resolved);
        // Exactly one Sending line: the call made while debug was off left none behind.
        QCOMPARE(log.matching("debug [MqttClient] [RPC] Sending : ").size(), 1);
        QCOMPARE(log.matching("debug [MqttClient] [RPC] Received : svc/card/read/response/9").size(), 1);
        // The generic receive line appears alongside the RPC line once debug is back on.
        QVERIFY(!log.matching("debug [MqttClient] Received on topic: svc/card/read/response/9").isEmpty());
    }

    void replyPayloads_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("resolved");
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("object") << QByteArray("{\"completed\":true}") << true
                                << QJsonValue(QJsonObject{{"completed", true}});
        // An empty payload resolves to an empty object rather than failing.
        QTest::newRow("empty is {}") << QByteArray("") << true << QJsonValue(QJsonObject());
        // The explicit length keeps the NUL and the trailing bytes; the rows show that only the
        // text before the first NUL is parsed.
        QTest::newRow("object then NUL and junk") << QByteArray("{\"a\":1}\0junk", 12) << true
                                                  << QJsonValue(QJsonObject{{"a", 1}});
        QTest::newRow("three letters then NUL") << QByteArray("abc\0{}", 6) << false
                                                << QJsonValue("Invalid response");
        // With the NUL first, nothing comes before it, so this row takes the empty-payload path
        // and resolves to {}.
        QTest::newRow("leading NUL") << QByteArray("\0{\"a\":1}", 8) << true << QJsonValue(QJsonObject());
        QTest::newRow("array") << QByteArray("[1,2]") << false << QJsonValue("Invalid response");
        QTest::newRow("number") << QByteArray("42") << false << QJsonValue("Invalid response");
        QTest::newRow("string") << QByteArray("\"ok\"") << false << QJsonValue("Invalid response");
        QTest::newRow("truncated") << QByteArray("{\"completed\":tr") << false << QJsonValue("Invalid response");
        QTest::newRow("binary") << QByteArray("\xff\xfe\xfd", 3) << false << QJsonValue("Invalid response");
        // Read as text first: a stray byte that is no UTF-8 does not spoil the object.
        QTest::newRow("bad UTF-8 in a string") << QByteArray("{\"uid\":\"04\xff\"}") << true
                                               << QJsonValue(QJsonObject{{"uid", QString::fromUtf8("04\xef\xbf\xbd")}});
    }

    void replyPayloads()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, resolved);
        QFETCH(QJsonValue, value);
        LogCapture log;
        auto responder = startResponder([reply](const QByteArray&, const QString&) {
            // Maps a null reply to "" so that every row is answered; a null reply would make the
            // responder stay silent.
            return reply.isNull() ? QByteArray("") : reply;
        });
        QVERIFY(responder);
        auto o = track(m_subject->executeRpc("svc/m", "1", QJsonObject()));
        QTRY_VERIFY_WITH_TIMEOUT(o->settled, 5000);
        QCOMPARE(o->resolved, resolved);
        QCOMPARE(o->value, value);
        if (!resolved)
            QCOMPARE(log.matching("critical"), QStringList{"critical [MqttClient] [RPC] ERROR : Invalid response"});

        // The client goes on working.
        auto again = track(m_subject->executeRpc("svc/m", "2", QJsonObject()));
        QTRY_VERIFY_WITH_TIMEOUT(again->settled, 5000);
        QVERIFY(m_subject->isConnected());
    }

    void timeoutWithoutAnswer()
    {
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        auto o = track(m_subject->executeRpc("svc/none", "1", QJsonObject{{"x", 1}}, 300));
        QTRY_VERIFY_WITH_TIMEOUT(o->settled, 5000);
        // Allows 10 ms of slack below the 300 ms timeout for timer granularity.
        QVERIFY(clock.elapsed() >= 290);
        QVERIFY(!o->resolved);
        QCOMPARE(o->value, QJsonValue("Timeout"));
        QCOMPARE(log.matching("critical"), QStringList{"critical [MqttClient] [RPC] ERROR : Timeout"});
        // The response subscription is released after a timeout too, not only after an answer.
        QVERIFY(m_broker->waitForLog("Received UNSUBSCRIBE from subject"));
    }

    void notConnected()
    {
        auto offline = makeClient(m_broker->port(), "offline");
        auto o = track(offline->executeRpc("svc/m", "1", QJsonObject()));
        // Both calls fail synchronously inside the call itself, so no QTRY wait is needed.
        QVERIFY(o->settled); // at once
        QCOMPARE(o->value, QJsonValue("Not connected"));
        auto w = track(offline->waitTopic("svc/x"));
        QVERIFY(w->settled);
        QCOMPARE(w->value, QJsonValue("Not connected"));
    }

    void subscriptionFailed()
    {
        // "#" placed before another level and "+" mixed with text both break MQTT filter rules, so
        // each call is rejected at once with the reason below.
        auto w = track(m_subject->waitTopic("svc/#/bad"));
        QVERIFY(w->settled);
        QCOMPARE(w->value, QJsonValue("Subscription failed"));
        auto o = track(m_subject->executeRpc("svc/a+", "1", QJsonObject()));
        QVERIFY(o->settled);
        QCOMPARE(o->value, QJsonValue("Subscription failed"));
    }

    void concurrentCallsDoNotInterfere()
    {
        // Answers the five calls in reverse order, each with its own id.
        std::unique_ptr<Responder> responder;
        QList<QString> held;
        responder = startResponder([&](const QByteArray&, const QString& topic) {
            held << topic;
            // Returns null so the responder records the request but stays silent; the replies are
            // published by hand below.
            return QByteArray(); // answered below
        });
        QVERIFY(responder);
        QList<OutcomePtr> outcomes;
        for (int i = 0; i < 5; ++i)
            outcomes << track(m_subject->executeRpc("svc/card/write", QString::number(i), QJsonObject{{"n", i}}));
        QTRY_COMPARE_WITH_TIMEOUT(held.size(), 5, 5000);
        // Answers run in reverse arrival order to show that each reply is matched by its topic id,
        // not by its order.
        for (int i = held.size() - 1; i >= 0; --i) {
            QString response = held.at(i);
            response.replace("/request/", "/response/");
            // Takes the last topic level, for example "3" from "svc/card/write/response/3".
            const QString id = response.section('/', -1);
            responder->client().publish(QByteArray("{\"id\":\"") + id.toUtf8() + "\"}", response, 1);
        }
        for (int i = 0; i < 5; ++i) {
            QTRY_VERIFY_WITH_TIMEOUT(outcomes.at(i)->settled, 5000);
            QVERIFY(outcomes.at(i)->resolved);
            QCOMPARE(outcomes.at(i)->value.toObject().value("id").toString(), QString::number(i));
        }
    }

    void retainedReplySettlesAtOnce()
    {
        // The retained flag makes the broker hand this message to whoever subscribes later, before
        // any request is sent.
        QVERIFY(m_peer->publish("{\"early\":true}", "svc/m/response/9", 1, true));
        QVERIFY(m_broker->waitForLog("Received PUBLISH from peer"));
        // Nobody answers: only the retained reply can settle it.
        auto o = track(m_subject->executeRpc("svc/m", "9", QJsonObject(), 30000));
        QTRY_VERIFY_WITH_TIMEOUT(o->settled, 10000);
        QVERIFY(o->resolved);
        QCOMPARE(o->value.toObject().value("early").toBool(), true);
    }

    void onlyFirstMessageCounts()
    {
        QSignalSpy received(m_subject.get(), &MqttClient::received);
        auto w = track(m_subject->waitTopic("svc/event", 30000));
        // The SUBACK must come before the two publishes, or the first message could be missed.
        QVERIFY(waitSubAck("subject"));
        QVERIFY(m_peer->publish("{\"n\":1}", "svc/event", 1));
        QVERIFY(m_peer->publish("{\"n\":2}", "svc/event", 1));
        QTRY_VERIFY_WITH_TIMEOUT(w->settled, 5000);
        // Gives the second message time to arrive and prove it does not settle the wait a second
        // time.
        QTest::qWait(200);
        QCOMPARE(w->settles, 1);
        QCOMPARE(w->value.toObject().value("n").toInt(), 1);
        // At least one: the second message may or may not arrive before the filter is released.
        QVERIFY(received.count() >= 1);
    }

    void zeroMeansNoTimeout()
    {
        auto w = track(m_subject->waitTopic("svc/slow", 0));
        QVERIFY(waitSubAck("subject"));
        // With a zero timeout, nothing settles on its own even after half a second.
        QTest::qWait(500);
        QVERIFY(!w->settled);
        QVERIFY(m_peer->publish("{\"late\":1}", "svc/slow", 1));
        QTRY_VERIFY_WITH_TIMEOUT(w->settled, 5000);
        QVERIFY(w->resolved);
    }

    void zeroWaitEndsWhenConnectionIsLost()
    {
        auto w = track(m_subject->waitTopic("svc/slow", 0));
        QSignalSpy disconnected(m_subject.get(), &MqttClient::disconnected);
        m_broker->kill();
        QVERIFY(disconnected.wait(5000));
        // Already settled by the time disconnected is emitted; a lost connection ends an unbounded
        // wait with "Timeout".
        QVERIFY(w->settled);
        QCOMPARE(w->value, QJsonValue("Timeout"));
    }

    void waitDuringBrokerRestartEndsInTimeout()
    {
        auto w = track(m_subject->waitTopic("svc/event", 2500));
        auto rpc = track(m_subject->executeRpc("svc/m", "5", QJsonObject(), 2500));
        QSignalSpy connected(m_subject.get(), &MqttClient::connected);
        m_broker->kill();
        QVERIFY(m_broker->restart());
        QVERIFY(connected.wait(5000));
        // Not renewed: a message after the reconnection does not reach it.
        QTRY_VERIFY_WITH_TIMEOUT(m_peer->isConnected(), 5000);
        m_peer->publish("{\"x\":1}", "svc/event", 1);
        m_peer->publish("{\"x\":1}", "svc/m/response/5", 1);
        // Both end only at their 2500 ms timeouts, because their subscriptions are not renewed
        // after reconnecting.
        QTRY_VERIFY_WITH_TIMEOUT(w->settled && rpc->settled, 5000);
        QCOMPARE(w->value, QJsonValue("Timeout"));
        QCOMPARE(rpc->value, QJsonValue("Timeout"));
        QVERIFY(m_subject->isConnected());
    }

    void waitKeepsRememberedSubscription()
    {
        // A permanent listener of the topic, as the dispenser keeps one.
        m_subject->subscribe("svc/card/removed", 0);
        QVERIFY(waitSubAck("subject"));
        QSignalSpy received(m_subject.get(), &MqttClient::received);
        auto w = track(m_subject->waitTopic("svc/card/removed", 30000));
        QVERIFY(m_peer->publish("{\"card\":1}", "svc/card/removed", 1));
        QTRY_VERIFY_WITH_TIMEOUT(w->settled, 5000);
        QVERIFY(w->resolved);
        // The wait does not add a second delivery of the same message to the received signal.
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);

        QVERIFY(m_peer->publish("{\"card\":2}", "svc/card/removed", 1));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 5000);
        // Ending the wait leaves alone a subscription the client already held, so later messages
        // still arrive.
        QVERIFY(!m_broker->log().contains("Received UNSUBSCRIBE from subject"));

        // A timed-out wait does not cut it either.
        auto t = track(m_subject->waitTopic("svc/card/removed", 100));
        QTRY_VERIFY_WITH_TIMEOUT(t->settled, 5000);
        QCOMPARE(t->value, QJsonValue("Timeout"));
        QVERIFY(m_peer->publish("{\"card\":3}", "svc/card/removed", 1));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, 5000);
        QVERIFY(!m_broker->log().contains("Received UNSUBSCRIBE from subject"));
    }

    void twoWaitsOnOneTopic()
    {
        auto a = track(m_subject->waitTopic("svc/ev", 200));
        auto b = track(m_subject->waitTopic("svc/ev", 30000));
        QVERIFY(waitSubAck("subject"));
        QTRY_VERIFY_WITH_TIMEOUT(a->settled, 5000);
        QCOMPARE(a->value, QJsonValue("Timeout"));
        QTest::qWait(100);
        // After a times out, b still uses the filter, so no UNSUBSCRIBE is sent yet.
        QVERIFY(!m_broker->log().contains("Received UNSUBSCRIBE from subject")); // b still holds it
        QVERIFY(m_peer->publish("{\"b\":true}", "svc/ev", 1));
        QTRY_VERIFY_WITH_TIMEOUT(b->settled, 5000);
        QVERIFY(b->resolved);
        // Once b, the last wait on the topic, settles, the filter is released.
        QVERIFY(m_broker->waitForLog("Received UNSUBSCRIBE from subject"));

        // Both settled by the same message.
        auto c = track(m_subject->waitTopic("svc/ev2", 30000));
        auto d = track(m_subject->waitTopic("svc/ev2", 30000));
        // Each wait subscribes on its own, so two SUBACKs are expected.
        QVERIFY(waitSubAck("subject", 2));
        QVERIFY(m_peer->publish("{\"n\":7}", "svc/ev2", 1));
        QTRY_VERIFY_WITH_TIMEOUT(c->settled && d->settled, 5000);
        QVERIFY(c->resolved && d->resolved);
        QCOMPARE(c->value, d->value);
    }

    void callbackMayStartAnotherCall()
    {
        // Echoes each request, so the second result proves its own payload made the round trip.
        auto responder = startResponder([](const QByteArray& request, const QString&) { return request; });
        QVERIFY(responder);
        OutcomePtr second;
        auto first = m_subject->executeRpc("svc/m", "1", QJsonObject{{"step", 1}});
        // The done callback starts a new RPC from inside the settling of the first.
        first.done([&](QJsonValue) { second = track(m_subject->executeRpc("svc/m", "2", QJsonObject{{"step", 2}})); });
        // Checks the pointer before dereferencing it, since second stays null until the first call
        // resolves.
        QTRY_VERIFY_WITH_TIMEOUT(second && second->settled, 5000);
        QVERIFY(second->resolved);
        QCOMPARE(second->value.toObject().value("step").toInt(), 2);
    }
};

// Runs the tests with a QCoreApplication, which is enough because no GUI is needed.
QTEST_GUILESS_MAIN(TestMqttRpc)
#include "tst_mqttrpc.moc"

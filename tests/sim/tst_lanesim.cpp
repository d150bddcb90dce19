// The simulated lane spoken to with raw topics, as the real services are:
// request/response pairs, retained state, events, control topics and faults.
#include "tests/card/lanefixture.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QProcess>
#include <QtTest>

namespace {

// Invalid JSON or a non-object gives an empty object, which then fails the caller's comparison.
QJsonObject parse(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

// Every message a client receives, in order.
struct Recorder
{
    // (topic, payload) pairs in arrival order; tests clear it to start a new list.
    QList<QPair<QString, QByteArray>> messages;
    QMetaObject::Connection connection;
    explicit Recorder(manager::MqttClient& client)
    {
        // The lambda captures this, so the connection is kept and cut in the destructor. A
        // Recorder on a test's stack would otherwise be written to after the test returned, since
        // the client lives on in the fixture.
        connection = QObject::connect(&client, &manager::MqttClient::received,
                                      [this](const QByteArray& data, const QByteArray& topic) {
                                          messages.append(qMakePair(QString::fromUtf8(topic), data));
                                      });
    }
    ~Recorder() { QObject::disconnect(connection); }
    // An empty prefix matches every topic.
    QStringList topics(const QString& prefix = QString()) const
    {
        QStringList list;
        for (const auto& m : messages)
            if (m.first.startsWith(prefix))
                list << m.first;
        return list;
    }
    // Searches from the end for the newest payload of exactly this topic. Returns a null
    // QByteArray when the topic never came, which sensorReportLateOrNever tells apart with
    // isNull().
    QByteArray last(const QString& topic) const
    {
        for (int i = messages.size() - 1; i >= 0; --i)
            if (messages[i].first == topic)
                return messages[i].second;
        return QByteArray();
    }
};

} // namespace

class TestLaneSim : public QObject
{
    Q_OBJECT

private:
    // A fresh fixture per test, made by start() and dropped in cleanup().
    std::unique_ptr<LaneFixture> f;

    bool start(const LaneSim::Options& options = LaneSim::Options())
    {
        // Builds a new fixture on each call, replacing any earlier one. It sets the reader's
        // search delay to 10 and subscribes to all zarn topics and the world snapshot. The closing
        // sync means those subscriptions are in place before the test goes on.
        f.reset(new LaneFixture);
        if (!f->start(true, options))
            return false;
        f->sim->rfid().setSearchDelay(10);
        f->client->subscribe("zarn/#", 1);
        f->client->subscribe("sim/lane/world", 1);
        return f->sync();
    }
    // Sends a raw request and waits for its answer.
    QJsonObject request(const QString& service, const QString& method, const QByteArray& payload, const QString& id)
    {
        // method starts with a slash. Example: ("dispenser", "/issue", …, "abc") publishes to
        // zarn/dispenser/issue/request/abc and waits on zarn/dispenser/issue/response/abc.
        const QString base = "zarn/" + service + method;
        // The wait on the response topic is set up before the request is published, so an answer
        // that comes back at once is not missed.
        Deferred<QJsonValue> reply = f->client->waitTopic(base + "/response/" + id, 5000);
        QJsonObject answer;
        bool done = false;
        reply.done([&](QJsonValue v) { answer = v.toObject(); done = true; });
        // A failure is wrapped as {"failure": …}, so a comparison against an expected answer shows
        // the failure.
        reply.fail([&](QJsonValue v) { answer = QJsonObject({ { "failure", v } }); done = true; });
        f->client->publish(payload, base + "/request/" + id, 1, false);
        QElapsedTimer t;
        t.start();
        // Runs the event loop until a callback ran or 6000 ms passed; with neither, the result is
        // an empty object.
        while (!done && t.elapsed() < 6000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return answer;
    }
    bool control(const QString& topic, const QByteArray& payload)
    {
        // Control topics live under sim/lane/. The sync means the simulator has had the message
        // before the caller looks at its state.
        return f->publish("sim/lane/" + topic, payload) && f->sync();
    }
    QJsonObject dispenserDevice()
    {
        // Read straight from the simulator object, not over the broker.
        return f->sim->dispenser().status().value("device").toObject();
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    }
    void cleanup()
    {
        f.reset();
    }

    void issueOverRawTopics()
    {
        QVERIFY(start());
        Recorder rec(*f->client);
        const QJsonObject answer = request("dispenser", "/issue", "{}", "abc");
        QCOMPARE(answer, parse(R"({"completed":true})"));
        QVERIFY(f->sync());
        // The answer first, then the sensor report.
        const QStringList topics = rec.topics("zarn/");
        // Index 0 is this client's own request, which it also receives through its zarn/#
        // subscription; the answer is at 1 and the status report at 2.
        QCOMPARE(topics.indexOf("zarn/dispenser/issue/response/abc"), 1);
        QCOMPARE(topics.indexOf("zarn/dispenser/status"), 2);
        const QJsonObject status = parse(rec.last("zarn/dispenser/status"));
        QCOMPARE(status.value("service").toBool(), true);
        QCOMPARE(status.value("device").toObject().value("cardInRfid").toBool(), true);
        // From the default 100 cards, one issued leaves 99 percent.
        QCOMPARE(status.value("device").toObject().value("cartridgePercent").toInt(), 99);
        QCOMPARE(f->sim->dispenser().requests("/issue").at(0).id, QStringLiteral("abc"));
    }

    // Drivers that have left take their cards out of the published lane;
    // the cartridge and the card on the reader stay as they are.
    void clearedHandLeavesTheWorld()
    {
        QVERIFY(start());
        // A move delay of 0 lets each movement finish before its answer is read.
        f->sim->dispenser().setMoveDelay(0);
        QCOMPARE(request("dispenser", "/issue", "{}", "1").value("completed").toBool(), true);
        QCOMPARE(request("dispenser", "/eject", "{}", "2").value("completed").toBool(), true);
        // The ejected card is taken out of the mouth, and it is the one card in the hand after the
        // next issue.
        const SimCardPtr taken = f->sim->takeCard();
        QVERIFY(taken);
        QCOMPARE(request("dispenser", "/issue", "{}", "3").value("completed").toBool(), true);
        QCOMPARE(f->sim->world().hand().size(), 1);
        const int cartridge = f->sim->world().cartridgeCount();
        const SimCardPtr onReader = f->sim->world().rfid();
        QVERIFY(onReader);

        Recorder rec(*f->client);
        // Only the hand is emptied: the taken card is then nowhere, while the cartridge count and
        // the card on the reader stay as they were. A world snapshot is published for the recorder
        // to see.
        f->sim->world().clearHand();
        QVERIFY(f->sync());
        QVERIFY(f->sim->world().hand().isEmpty());
        QCOMPARE(f->sim->world().placeOf(taken->uid), LaneWorld::Nowhere);
        QCOMPARE(f->sim->world().cartridgeCount(), cartridge);
        QCOMPARE(f->sim->world().rfid(), onReader);
        QTRY_VERIFY_WITH_TIMEOUT(!rec.last("sim/lane/world").isEmpty(), 5000);
        const QJsonObject world = parse(rec.last("sim/lane/world"));
        QCOMPARE(world.value("hand").toArray().size(), 0);
        QCOMPARE(world.value("rfid").toObject().value("uid").toString(), onReader->uid);
    }

    void malformedRequestsAreRefused_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("answer");
        // The dispenser reports errors as code and description, and the reader only as "what"; the
        // last row shows an empty reader payload read as {}.
        QTest::newRow("dispenser garbage") << "dispenser" << "/eject" << QByteArray("{{")
                                           << QByteArray(R"({"completed":false,"error":{"code":100,"description":"Invalid request"}})");
        QTest::newRow("dispenser array") << "dispenser" << "/eject" << QByteArray("[]")
                                         << QByteArray(R"({"completed":false,"error":{"code":100,"description":"Invalid request"}})");
        QTest::newRow("dispenser unknown") << "dispenser" << "/fly" << QByteArray("{}")
                                           << QByteArray(R"({"completed":false,"error":{"code":99,"description":"Unknown command: /fly"}})");
        QTest::newRow("reader garbage") << "rfid" << "/card/read" << QByteArray("x")
                                        << QByteArray(R"({"completed":false,"error":{"what":"Invalid request"}})");
        QTest::newRow("reader empty is {}") << "rfid" << "/disable" << QByteArray() << QByteArray(R"({"completed":true})");
    }
    void malformedRequestsAreRefused()
    {
        QFETCH(QString, service);
        QFETCH(QString, method);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, answer);
        QVERIFY(start());
        QCOMPARE(request(service, method, payload, "7"), parse(answer));
    }

    // Only information and status are retained; answers and events never.
    void onlyStateIsRetained()
    {
        QVERIFY(start());
        f->sim->dispenser().setMoveDelay(0);
        // Each kind of traffic once: an enable, issue, eject, take, issue and dispose, so any
        // answer or event that were retained would show up for the late client.
        QCOMPARE(request("rfid", "/enable", R"({"autoread":true})", "1").value("completed").toBool(), true);
        QCOMPARE(request("dispenser", "/issue", "{}", "2").value("completed").toBool(), true);
        QCOMPARE(request("dispenser", "/eject", "{}", "3").value("completed").toBool(), true);
        QVERIFY(f->sim->takeCard());
        QCOMPARE(request("dispenser", "/issue", "{}", "4").value("completed").toBool(), true);
        QCOMPARE(request("dispenser", "/dispose", "{}", "5").value("completed").toBool(), true);
        QVERIFY(f->sync());

        std::unique_ptr<manager::MqttClient> late = makeClient(f->broker, "late");
        Recorder rec(*late);
        late->subscribe("zarn/#", 1);
        QVERIFY(connectClient(*late));
        // The raw-to-late sync lets the retained messages arrive before the list is read; sorting
        // makes the comparison independent of their order.
        QVERIFY(syncThrough(*f->raw, *late));
        QStringList topics = rec.topics("zarn/");
        topics.sort();
        QCOMPARE(topics, QStringList({ "zarn/dispenser/info", "zarn/dispenser/status", "zarn/rfid/info",
                                       "zarn/rfid/status" }));
    }

    void enableReportsSearchingBeforeAnswerAndCardAfter()
    {
        QVERIFY(start());
        // The card is on the reader before the enable, so it is found at once.
        f->sim->world().putOnRfid(f->sim->makeCard(3));
        Recorder rec(*f->client);
        QCOMPARE(request("rfid", "/enable", R"({"autoread":false})", "9"), parse(R"({"completed":true})"));
        QTRY_VERIFY_WITH_TIMEOUT(rec.topics().contains("zarn/rfid/card/found"), 5000);
        QVERIFY(f->sync());
        QStringList topics = rec.topics("zarn/rfid");
        // Trace: a status while searching, then the answer, the found event and the status with a
        // card.
        topics.removeAll("zarn/rfid/enable/request/9"); // our own request
        QCOMPARE(topics, QStringList({ "zarn/rfid/status", "zarn/rfid/enable/response/9", "zarn/rfid/card/found",
                                       "zarn/rfid/status" }));
        const QJsonObject found = parse(rec.last("zarn/rfid/card/found"));
        // The found event holds exactly the keys type and uid.
        QCOMPARE(found.keys(), QStringList({ "type", "uid" }));
        // State 3 has a card in the field and state 2 is searching, as the labels in
        // enableReportOrders_data also read.
        QCOMPARE(parse(rec.last("zarn/rfid/status")).value("device").toObject().value("state").toInt(), 3);

        // The card leaves: removed, and the reader searches again.
        rec.messages.clear();
        // Moving the card off the reader to the mouth gives removed and then a searching status.
        QVERIFY(f->sim->world().rfidToMouth());
        QVERIFY(f->sync());
        QCOMPARE(rec.topics("zarn/rfid"), QStringList({ "zarn/rfid/card/removed", "zarn/rfid/status" }));
        QCOMPARE(parse(rec.last("zarn/rfid/status")).value("device").toObject().value("state").toInt(), 2);
    }

    // The report orders a reader may use around its enable answer, set over
    // the control topics; a reset brings back the usual one.
    void enableReportOrders_data()
    {
        QTest::addColumn<bool>("reportFirst");
        QTest::addColumn<bool>("statusFirst");
        QTest::addColumn<QStringList>("order");
        // Labels for the four messages whose order is checked; each row gives the order for one
        // pair of flag values.
        const QString searching = "status:2", found = "found", cardFound = "status:3", answer = "answer";
        QTest::newRow("usual") << false << false << QStringList{ searching, answer, found, cardFound };
        QTest::newRow("status first") << false << true << QStringList{ searching, answer, cardFound, found };
        QTest::newRow("report first") << true << false << QStringList{ searching, found, answer, cardFound };
        QTest::newRow("report and status first") << true << true << QStringList{ searching, cardFound, found, answer };
    }

    void enableReportOrders()
    {
        QFETCH(bool, reportFirst);
        QFETCH(bool, statusFirst);
        QFETCH(QStringList, order);
        QVERIFY(start());
        // Both "true"/"false" and "on"/"off" are taken as booleans.
        QVERIFY(control("rfid/reportFirst", reportFirst ? "true" : "false"));
        QVERIFY(control("rfid/statusFirst", statusFirst ? "on" : "off"));
        QCOMPARE(f->sim->rfid().reportFirst(), reportFirst);
        QCOMPARE(f->sim->rfid().statusFirst(), statusFirst);
        f->sim->world().putOnRfid(f->sim->makeCard(3));
        Recorder rec(*f->client);
        QCOMPARE(request("rfid", "/enable", R"({"autoread":false})", "4"), parse(R"({"completed":true})"));
        QTRY_VERIFY_WITH_TIMEOUT(rec.topics().contains("zarn/rfid/card/found"), 5000);
        QVERIFY(f->sync());
        QStringList seen;
        // Topics other than the reader status, the found event and this answer, such as the
        // request itself, are left out of the comparison.
        for (const auto& m : rec.messages) {
            if (m.first == "zarn/rfid/status")
                seen << "status:" + QString::number(parse(m.second).value("device").toObject().value("state").toInt());
            else if (m.first == "zarn/rfid/card/found")
                seen << "found";
            else if (m.first == "zarn/rfid/enable/response/4")
                seen << "answer";
        }
        QCOMPARE(seen, order);

        // No card in the field: nothing is reported ahead of the answer.
        QVERIFY(f->sim->world().rfidToMouth());
        QVERIFY(f->sync());
        rec.messages.clear();
        QCOMPARE(request("rfid", "/enable", R"({"autoread":false})", "5"), parse(R"({"completed":true})"));
        QVERIFY(f->sync());
        QVERIFY(!rec.topics().contains("zarn/rfid/card/found"));

        // Reset takes an empty payload and clears both order flags.
        QVERIFY(control("reset", ""));
        QVERIFY(!f->sim->rfid().reportFirst());
        QVERIFY(!f->sim->rfid().statusFirst());
    }

    void cardOperations()
    {
        QVERIFY(start());
        SimCardPtr card = f->sim->makeCard(31, 4);
        f->sim->world().putOnRfid(card);

        // Asks for the last two usage log entries; the second of them has usageCounter 3.
        QJsonObject read = request("rfid", "/card/read", R"({"template":"auto","usageLogs":2,"topupLogs":0})", "1");
        QCOMPARE(read.value("completed").toBool(), true);
        QJsonObject data = read.value("data").toObject();
        QCOMPARE(data.value("uid").toString(), card->uid);
        QCOMPARE(data.value("template").toString(), QStringLiteral("DOVOr1"));
        QJsonArray log = data.value("data").toObject().value("usageLog").toArray();
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.at(1).toObject().value("usageCounter").toInt(), 3); // the last two
        QCOMPARE(data.value("data").toObject().value("info").toObject().value("customsId").toInt(), 31);

        // A template other than the card's is refused, and the error names the card's template.
        QCOMPARE(request("rfid", "/card/read", R"({"template":"OTHER","usageLogs":1})", "2"),
                 parse(R"({"completed":false,"error":{"what":"Template mismatch: DOVOr1"}})"));

        // Written with an empty UID: the card on the reader, its log extended.
        const QByteArray write = R"({"uid":"","type":0,"template":"DOVOr1","data":{"info":{"version":0,"customsId":31,"status":"active"},"usageCounter":5,"usageLog":[{"timestamp":"2024-05-01T10:00:00","type":"exit","usageCounter":4,"deviceId":"D","locationId":"L"}]}})";
        // The card's four earlier entries plus the one written make five, and usageCounter takes
        // the written 5; uid and type in the answer are the card's own.
        QJsonObject written = request("rfid", "/card/write", write, "3");
        QCOMPARE(written.value("completed").toBool(), true);
        QCOMPARE(written.value("data").toObject().value("uid").toString(), card->uid);
        QCOMPARE(written.value("data").toObject().value("type").toInt(), 4);
        QCOMPARE(card->data.value("usageLog").toArray().size(), 5);
        QCOMPARE(card->data.value("usageCounter").toInt(), 5);
        QCOMPARE(card->data.value("usageLog").toArray().last().toObject().value("type").toString(), QStringLiteral("exit"));

        // A UID other than the card's is refused and the error names the real one; a null data
        // field and an unknown template are refused as well.
        QCOMPARE(request("rfid", "/card/write", R"({"uid":"NOT-IT","template":"DOVOr1","data":{}})", "4"),
                 parse(QByteArray(R"({"completed":false,"error":{"what":"Card UID mismatch: )") + card->uid.toUtf8() + "\"}}"));
        QCOMPARE(request("rfid", "/card/write", R"({"uid":"","template":"DOVOr1","data":null})", "5"),
                 parse(R"({"completed":false,"error":{"what":"Invalid card data"}})"));
        QCOMPARE(request("rfid", "/card/create", R"({"template":"TRANSIT"})", "6"),
                 parse(R"({"completed":false,"error":{"what":"Unknown template: TRANSIT"}})"));

        // Create with a known template leaves an empty usage log and sets the card's status to
        // "available".
        QJsonObject created = request("rfid", "/card/create", R"({"template":"DOVOr1"})", "7");
        QCOMPARE(created.value("data").toObject().value("data").toObject().value("usageLog").toArray().size(), 0);
        QCOMPARE(card->data.value("info").toObject().value("status").toString(), QStringLiteral("available"));
    }

    void blankCardCannotBeRead()
    {
        QVERIFY(start());
        // A blank card on the reader cannot be read.
        f->sim->world().putOnRfid(f->sim->world().newBlankCard());
        QCOMPARE(request("rfid", "/card/read", R"({"template":"auto","usageLogs":1})", "1"),
                 parse(R"({"completed":false,"error":{"what":"Card not formatted"}})"));
    }

    // --- control topics -------------------------------------------------------

    void driverOverControlTopics()
    {
        QVERIFY(start());
        Recorder rec(*f->client);
        // An insert with a JSON object makes a new card with those fields and puts it in the
        // mouth.
        QVERIFY(control("card/insert", R"({"customsId":44,"usageCounter":2})"));
        QVERIFY(f->sim->world().mouth());
        QCOMPARE(f->sim->world().mouth()->data.value("info").toObject().value("customsId").toInt(), 44);
        QVERIFY(dispenserDevice().value("cardInMouth").toBool());
        const QString uid = f->sim->world().mouth()->uid;

        // Take with an empty payload moves the card from the mouth to the hand and publishes the
        // removed event.
        QVERIFY(control("card/take", ""));
        QVERIFY(!f->sim->world().mouth());
        QVERIFY(rec.topics().contains("zarn/dispenser/card/removed"));
        QCOMPARE(f->sim->world().placeOf(uid), LaneWorld::Hand);

        // Automatic acceptance: the card the driver holds goes in and is reported.
        QCOMPARE(request("dispenser", "/accept/enable", "{}", "1").value("completed").toBool(), true);
        // What the simulator published behind the answer is in before the
        // list starts again.
        QVERIFY(f->sync());
        rec.messages.clear();
        // An empty insert pushes the held card back in. With acceptance on, it moves on to the
        // reader.
        QVERIFY(control("card/insert", ""));
        QTRY_VERIFY_WITH_TIMEOUT(rec.topics().contains("zarn/dispenser/card/inserted"), 5000);
        QCOMPARE(f->sim->world().placeOf(uid), LaneWorld::Rfid);

        // World snapshot, retained.
        QTRY_VERIFY_WITH_TIMEOUT(!rec.last("sim/lane/world").isEmpty(), 5000);
        // Synced so the snapshot read is the newest, the one after the card reached the reader.
        QVERIFY(f->sync());
        QCOMPARE(parse(rec.last("sim/lane/world")).value("rfid").toObject().value("uid").toString(), uid);
    }

    // A card pushed in while acceptance was off is taken in once it is
    // switched on, as one pushed in afterwards would be.
    void acceptEnableTakesInTheCardInTheMouth()
    {
        QVERIFY(start());
        QVERIFY(control("card/insert", ""));
        QVERIFY(f->sim->world().mouth());
        const QString uid = f->sim->world().mouth()->uid;
        Recorder rec(*f->client);
        QCOMPARE(request("dispenser", "/accept/enable", "{}", "1").value("completed").toBool(), true);
        QTRY_VERIFY_WITH_TIMEOUT(rec.topics().contains("zarn/dispenser/card/inserted"), 5000);
        QCOMPARE(f->sim->world().placeOf(uid), LaneWorld::Rfid);
        QVERIFY(f->sync());
        const QStringList topics = rec.topics("zarn/dispenser/");
        // After the answer to the switch-on, the status with the card on the reader comes first,
        // then the inserted event.
        QCOMPARE(topics.mid(topics.indexOf("zarn/dispenser/accept/enable/response/1") + 1),
                 QStringList({ "zarn/dispenser/status", "zarn/dispenser/card/inserted" }));
        const QJsonObject device = parse(rec.last("zarn/dispenser/status")).value("device").toObject();
        QVERIFY(device.value("cardInRfid").toBool());
        QVERIFY(!device.value("cardInMouth").toBool());

        // Switching it on again with the mouth empty moves nothing.
        rec.messages.clear();
        QCOMPARE(request("dispenser", "/accept/enable", "{}", "2").value("completed").toBool(), true);
        QVERIFY(f->sync());
        QVERIFY(!rec.topics().contains("zarn/dispenser/card/inserted"));
        QCOMPARE(f->sim->world().placeOf(uid), LaneWorld::Rfid);
    }

    // lane-sim killed: the broker publishes each service's will, so the
    // retained statuses no longer say the services are up.
    void killedLaneSimLeavesServicesOffline()
    {
        // This test starts the fixture with false and runs lane-sim as its own process below.
        f.reset(new LaneFixture);
        QVERIFY(f->start(false));
        // The statuses as one client sees them come and go, and as the
        // broker keeps them for a client that comes later.
        std::unique_ptr<manager::MqttClient> look = makeClient(f->broker, "look");
        Recorder rec(*look);
        look->subscribe("zarn/+/status", 1);
        QVERIFY(connectClient(*look));
        // True only when both statuses were seen and both carry service equal to expected; a
        // missing status or missing field gives false.
        auto servicesAre = [](const Recorder& seen, bool expected) {
            const QJsonObject rfid = parse(seen.last("zarn/rfid/status"));
            const QJsonObject dispenser = parse(seen.last("zarn/dispenser/status"));
            return rfid.contains("service") && dispenser.contains("service")
                && rfid.value("service").toBool() == expected && dispenser.value("service").toBool() == expected;
        };
        QProcess program;
        QVERIFY(startLaneSimProgram(program, f->broker));
        QTRY_VERIFY_WITH_TIMEOUT(servicesAre(rec, true), 10000);

        // Killed, not asked to quit, so the false statuses can only come from the broker.
        program.kill();
        QVERIFY(program.waitForFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(servicesAre(rec, false), 10000);
        // A client that connects after the kill gets the retained statuses, and they also say
        // false.
        std::unique_ptr<manager::MqttClient> late = makeClient(f->broker, "late");
        Recorder retained(*late);
        late->subscribe("zarn/+/status", 1);
        QVERIFY(connectClient(*late));
        QVERIFY(syncThrough(*f->raw, *late));
        QVERIFY(servicesAre(retained, false));
    }

    void faultsOverControlTopics()
    {
        QVERIFY(start());
        // jam, door and cartridge take "true", "off", {"value":true}, "0" and a count with
        // capacity alike; a jammed dispenser answers an issue with code 3.
        QVERIFY(control("jam", "true"));
        QCOMPARE(dispenserDevice().value("isJammed").toBool(), true);
        QCOMPARE(request("dispenser", "/issue", "{}", "1").value("error").toObject().value("code").toInt(), 3);
        QVERIFY(control("jam", "off"));
        QVERIFY(control("door", R"({"value":true})"));
        QCOMPARE(dispenserDevice().value("isCartridgeDoorOpen").toBool(), true);
        QVERIFY(control("door", "0"));
        QVERIFY(control("cartridge", "0"));
        QCOMPARE(dispenserDevice().value("cartridge").toString(), QStringLiteral("empty"));
        QVERIFY(control("cartridge", R"({"count":5,"capacity":10})"));
        // Count 5 of capacity 10 gives 50 percent.
        QCOMPARE(dispenserDevice().value("cartridgePercent").toInt(), 50);

        // A refuse fault on /issue with code 14 and text "Occupied". The next issue completes, so
        // this fault hit one command.
        QVERIFY(control("dispenser/fault", R"({"mode":"refuse","method":"/issue","code":14,"text":"Occupied"})"));
        QCOMPARE(request("dispenser", "/issue", "{}", "2"),
                 parse(R"({"completed":false,"error":{"code":14,"description":"Occupied"}})"));
        QCOMPARE(request("dispenser", "/issue", "{}", "3").value("completed").toBool(), true);

        QVERIFY(control("rfid/fault", R"({"mode":"unanswered","times":-1})"));
        QCOMPARE(f->client->isConnected(), true);
        // Sent with a 300 ms timeout; the reader leaves it unanswered, so it fails with "Timeout"
        // until the fault is cleared.
        Deferred<QJsonValue> silent = f->client->executeRpc("zarn/rfid/disable", "4", QJsonObject(), 300);
        QString failure;
        silent.fail([&](QJsonValue v) { failure = v.toString(); });
        QTRY_COMPARE_WITH_TIMEOUT(failure, QStringLiteral("Timeout"), 5000);
        QVERIFY(control("rfid/fault/clear", ""));
        QCOMPARE(request("rfid", "/disable", "{}", "5").value("completed").toBool(), true);

        Recorder rec(*f->client);
        QVERIFY(control("rfid/offline", "1"));
        // While offline, the reader's status holds only service false, with no device part.
        QCOMPARE(parse(rec.last("zarn/rfid/status")), parse(R"({"service":false})"));
        QVERIFY(control("rfid/offline", "false"));
        QCOMPARE(parse(rec.last("zarn/rfid/status")).value("service").toBool(), true);

        // A reader error publishes state 5 with its text and makes an enable fail. "{}" clears it
        // back to state 1 with a null error.
        QVERIFY(control("rfid/error", R"({"state":5,"error":"Antenna"})"));
        QCOMPARE(parse(rec.last("zarn/rfid/status")),
                 parse(R"({"service":true,"device":{"state":5,"error":"Antenna"}})"));
        QCOMPARE(request("rfid", "/enable", "{}", "6"), parse(R"({"completed":false,"error":{"what":"Reader error"}})"));
        QVERIFY(control("rfid/error", "{}"));
        QCOMPARE(parse(rec.last("zarn/rfid/status")),
                 parse(R"({"service":true,"device":{"state":1,"error":null}})"));

        // A new model is published in the dispenser's info.
        QVERIFY(control("dispenser/model", "ELG0909"));
        QCOMPARE(parse(rec.last("zarn/dispenser/info")).value("device").toObject().value("model").toString(),
                 QStringLiteral("ELG0909"));
    }

    void badControlMessagesAreReported_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QByteArray>("payload");
        // Every row is a control that must be refused: an unknown topic, a bad value, a bad fault,
        // or nothing to take.
        QTest::newRow("unknown topic") << "fly" << QByteArray("1");
        QTest::newRow("jam not bool") << "jam" << QByteArray("maybe");
        QTest::newRow("cartridge text") << "cartridge" << QByteArray("lots");
        QTest::newRow("fault mode") << "dispenser/fault" << QByteArray(R"({"mode":"explode"})");
        QTest::newRow("fault garbage") << "rfid/fault" << QByteArray("{{");
        QTest::newRow("insert garbage") << "card/insert" << QByteArray("[1]");
        QTest::newRow("take nothing") << "card/take" << QByteArray();
        QTest::newRow("model object") << "dispenser/model" << QByteArray("{}");
        // 0 would hit every command forever.
        QTest::newRow("fault times 0") << "dispenser/fault" << QByteArray(R"({"mode":"refuse","times":0})");
        QTest::newRow("late fault, negative delay")
            << "rfid/fault" << QByteArray(R"({"mode":"sensorLate","ms":-5})");
    }
    void badControlMessagesAreReported()
    {
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        QVERIFY(start());
        QSignalSpy errors(f->sim.get(), &LaneSim::controlError);
        // Taken before the control, to show a refused control leaves the dispenser's status
        // unchanged and adds no fault to either device.
        const QJsonObject before = f->sim->dispenser().status();
        QVERIFY(control(topic, payload));
        // Waits up to 5000 ms for exactly one controlError, whose first argument is the control
        // topic.
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 5000);
        QCOMPARE(errors.at(0).at(0).toString(), topic);
        QCOMPARE(f->sim->dispenser().status(), before);
        QVERIFY(f->sim->dispenser().faults().isEmpty());
        QVERIFY(f->sim->rfid().faults().isEmpty());
        // Still answering.
        QCOMPARE(request("dispenser", "/accept/enable", "{}", "1").value("completed").toBool(), true);
    }

    void resetRestoresTheLane()
    {
        QVERIFY(start());
        QCOMPARE(request("dispenser", "/accept/enable", "{}", "1").value("completed").toBool(), true);
        QCOMPARE(request("rfid", "/enable", R"({"autoread":true})", "2").value("completed").toBool(), true);
        QVERIFY(control("dispenser/model", "ELG0909"));
        QVERIFY(control("jam", "1"));
        QVERIFY(control("card/insert", ""));
        // Puts the lane in a changed state: acceptance and autoread on, another model, a jam, a
        // card in the mouth and the dispenser offline.
        QVERIFY(control("dispenser/offline", "1"));
        QVERIFY(f->sim->dispenser().autoAccept());
        QVERIFY(f->sim->rfid().autoread());
        QVERIFY(control("reset", ""));
        QVERIFY(!f->sim->world().mouth());
        QVERIFY(!f->sim->world().jammed());
        QVERIFY(!f->sim->dispenser().offline());
        // Reset returns to 100 cards and model ELR19093, with acceptance and autoread off.
        QCOMPARE(f->sim->world().cartridgeCount(), 100);
        QVERIFY(!f->sim->dispenser().autoAccept());
        QVERIFY(!f->sim->rfid().autoread());
        QCOMPARE(f->sim->dispenser().info().value("device").toObject().value("model").toString(),
                 QStringLiteral("ELR19093"));
        // A card pushed in now stays in the mouth: acceptance is off again.
        QVERIFY(control("card/insert", ""));
        // Gives a card time to be taken in; it is still in the mouth afterwards.
        QTest::qWait(300);
        QVERIFY(f->sim->world().mouth());
    }

    // A movement that is answered but whose sensor report comes late, or
    // never, driven over the control topics.
    void sensorReportLateOrNever_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<bool>("reported");
        QTest::newRow("late") << QByteArray(R"({"mode":"sensorLate","method":"/issue","ms":400})") << true;
        QTest::newRow("never") << QByteArray(R"({"mode":"sensorSilent","method":"/issue"})") << false;
    }
    void sensorReportLateOrNever()
    {
        QFETCH(QByteArray, fault);
        QFETCH(bool, reported);
        LaneSim::Options options;
        // A 10 ms move delay.
        options.moveDelayMs = 10;
        QVERIFY(start(options));
        QVERIFY(control("dispenser/fault", fault));
        Recorder rec(*f->client);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(request("dispenser", "/issue", "{}", "1"), parse(R"({"completed":true})"));
        QVERIFY(f->sync());
        QVERIFY(f->sim->world().rfid());
        // The card is already on the reader, yet no dispenser status has come by the time of the
        // answer.
        QVERIFY(rec.last("zarn/dispenser/status").isNull());
        if (reported) {
            QTRY_VERIFY_WITH_TIMEOUT(!rec.last("zarn/dispenser/status").isNull(), 5000);
            // The late report comes no sooner than the 400 ms of the fault, timed from before the
            // request.
            QVERIFY(clock.elapsed() >= 400);
            QVERIFY(parse(rec.last("zarn/dispenser/status")).value("device").toObject().value("cardInRfid").toBool());
        } else {
            QTest::qWait(500);
            // A further 500 ms without any status report.
            QVERIFY(rec.last("zarn/dispenser/status").isNull());
        }
        // One command only: the next movement reports as usual.
        QCOMPARE(request("dispenser", "/eject", "{}", "2"), parse(R"({"completed":true})"));
        QVERIFY(f->sync());
        // The eject reports as usual, with the card in the mouth.
        QVERIFY(parse(rec.last("zarn/dispenser/status")).value("device").toObject().value("cardInMouth").toBool());
    }

    // Each lane starts its UIDs at random, so a restarted simulator does not
    // hand out the UIDs of cards seen before.
    void restartedLaneUsesNewUids()
    {
        QSet<QString> seen;
        // Two worlds, each handing out 20 blank cards from a cartridge set to 20, 20. All 40 UIDs
        // must differ, across the two worlds as well.
        for (int run = 0; run < 2; ++run) {
            LaneWorld world;
            world.setCartridge(20, 20);
            for (int i = 0; i < 20; ++i) {
                const QString uid = world.newBlankCard()->uid;
                QVERIFY2(!seen.contains(uid), qPrintable(uid));
                seen.insert(uid);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestLaneSim)
#include "tst_lanesim.moc"

// The RFID reader manager against the simulated reader service over a
// private broker, plus raw messages for what the simulator never sends.
#include "card/rfid.h"
#include "card/zirod1irid.h"
#include "tests/card/lanefixture.h"
#include "tests/support/logcapture.h"
#include "tests/card/signalorder.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QtTest>

using manager::RFID;

namespace {

// Topic prefix shared by every test here. The manager listens on Base plus suffixes such as
// "/status", "/info" and "/card/found", and the raw replies built by answerRaw are routed under it
// too.
const QString Base = QStringLiteral("zarn/rfid");

// Records how one deferred result ended. settled becomes true when either handler runs, resolved
// tells done from fail, and result keeps the tag or error text that came with it.
struct Outcome
{
    bool settled = false;
    bool resolved = false;
    RFID::Result result;
};

// Attaches to a deferred result and lets the test wait for it.
std::shared_ptr<Outcome> watch(Deferred<RFID::Result> d)
{
    // Held by shared pointer because both handlers capture it by value and may run long after
    // watch returns, while the test polls the same object.
    auto out = std::make_shared<Outcome>();
    // The two handlers differ only in resolved, so a test tells success from refusal by that flag
    // and reads result in both cases.
    d.done([out](RFID::Result r) { out->settled = true; out->resolved = true; out->result = r; });
    d.fail([out](RFID::Result r) { out->settled = true; out->resolved = false; out->result = r; });
    return out;
}

// Spins the event loop until the deferred has settled or ms milliseconds pass, then fails the
// test. It does not check which handler ran; callers test resolved themselves.
#define WAIT_SETTLED(o, ms) QTRY_VERIFY_WITH_TIMEOUT((o)->settled, ms)

// For invalid or non-object JSON, QJsonDocument::object() gives an empty object, so a bad literal
// here compares as {} instead of failing to parse.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

} // namespace

// Each slot builds its own broker fixture and manager through startLane or startBare, then drives
// the manager either through the simulated reader service or by publishing raw messages itself.
class TestRfid : public QObject
{
    Q_OBJECT

private:
    // Owns the broker connection, the raw client and, for startLane, the simulator. The manager is
    // built on its client, so it must outlive rfid.
    std::unique_ptr<LaneFixture> f;
    std::unique_ptr<RFID> rfid;

    // A lane with the simulator, and the manager synced to its retained state.
    bool startLane(const LaneSim::Options& options = LaneSim::Options())
    {
        f.reset(new LaneFixture);
        // The true here, against startBare's false, is what brings the simulated services onto the
        // broker.
        if (!f->start(true, options))
            return false;
        f->sim->rfid().setSearchDelay(20);
        // Built only after the fixture has started, so it subscribes over a connected client. The
        // sync below is what lets retained info and status reach it before the test reads them.
        rfid.reset(new RFID(*f->client, Base));
        // sync is a round trip on the same connection, so anything published before it has been
        // delivered once it returns true.
        return f->sync();
    }
    // A broker with nobody on the reader's topics but the test.
    bool startBare(const QString& base = Base)
    {
        f.reset(new LaneFixture);
        if (!f->start(false))
            return false;
        // All callers keep the default Base; a different base would make the manager ignore every
        // message the tests publish under Base.
        rfid.reset(new RFID(*f->client, base));
        return f->sync();
    }
    // The defaults are a customs id of 55 and 3 log entries. autoreadThroughSimulator passes 77
    // and 2 to check both values on the read card.
    SimCardPtr cardOnReader(int customsId = 55, int entries = 3)
    {
        SimCardPtr card = f->sim->makeCard(customsId, entries);
        // Putting the card in the simulated world only places it in the field; the reader reports
        // it once enabled, as enableFindsCardOnReader shows.
        f->sim->world().putOnRfid(card);
        return card;
    }

private slots:
    void initTestCase()
    {
        // The MQTT traffic at debug level would drown the test output.
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    }
    void init()
    {
        // QSignalSpy keeps signal arguments as QVariant, so these pointer types must be registered
        // before cardFound, cardRemoved and cardAutoread payloads can be recorded and read back
        // with value<>().
        qRegisterMetaType<Tag::Ptr>("Tag::Ptr");
        qRegisterMetaType<Card::Ptr>("Card::Ptr");
    }
    void cleanup()
    {
        // The manager goes first because it holds a reference to f's client.
        rfid.reset();
        f.reset();
    }

    void stateNames_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("name");
        // Rows 0 to 5 are the named states. Both 6 and -1 lie outside them and must map to
        // "Unknown" rather than crash or index out of range.
        QTest::newRow("0") << 0 << "Init";
        QTest::newRow("1") << 1 << "Idle";
        QTest::newRow("2") << 2 << "Searching";
        QTest::newRow("3") << 3 << "CardFound";
        QTest::newRow("4") << 4 << "Updating";
        QTest::newRow("5") << 5 << "Error";
        QTest::newRow("6") << 6 << "Unknown";
        QTest::newRow("-1") << -1 << "Unknown";
    }
    void stateNames()
    {
        QFETCH(int, state);
        QFETCH(QString, name);
        // The cast hands stateToStr values that no enumerator names, which is how the "Unknown"
        // fallback is reached.
        QCOMPARE(RFID::stateToStr(static_cast<RFID::State>(state)), name);
    }

    void infoAndStatusFromSimulator()
    {
        QVERIFY(startLane());
        // These values are the simulator's fixed identity. They are present only because startLane
        // synced after the manager subscribed to the retained info and status.
        QCOMPARE(rfid->uid(), QStringLiteral("SIM-RFID-0001"));
        QCOMPARE(rfid->firmware(), QStringLiteral("1.4.2"));
        QCOMPARE(rfid->manufacturer(), QStringLiteral("Lane Simulator"));
        QCOMPARE(rfid->model(), QStringLiteral("SIM-RF1"));
        QCOMPARE(rfid->software(), QStringLiteral("1.0.0-sim"));
        QCOMPARE(rfid->state(), RFID::Idle);
        QCOMPARE(rfid->error(), QString());
        QVERIFY(rfid->active());
        // The same fields are also read through the meta-object property system, so they must be
        // exposed as Qt properties and not only as getters.
        QCOMPARE(rfid->property("active").toBool(), true);
        QCOMPARE(rfid->property("uid").toString(), QStringLiteral("SIM-RFID-0001"));
    }

    void info_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QStringList>("expected"); // uid, firmware, manufacturer, model, software
        // Each field is taken only when its JSON value is a string. Numbers, a non-object device
        // or service, or an array root give empty text, and a missing service empties firmware,
        // manufacturer and software.
        QTest::newRow("full") << QByteArray(R"({"device":{"uid":"U","firmware":"F","manufacturer":"M","model":"X"},"service":{"version":"V"}})")
                              << QStringList({ "U", "F", "M", "X", "V" });
        QTest::newRow("no service") << QByteArray(R"({"device":{"uid":"U","model":"X"}})")
                                    << QStringList({ "U", "", "", "X", "" });
        QTest::newRow("numbers") << QByteArray(R"({"device":{"uid":5,"firmware":1.2},"service":{"version":3}})")
                                 << QStringList({ "", "", "", "", "" });
        QTest::newRow("device not object") << QByteArray(R"({"device":"x","service":"y"})")
                                           << QStringList({ "", "", "", "", "" });
        QTest::newRow("array") << QByteArray(R"([1,2,3])") << QStringList({ "", "", "", "", "" });
    }
    void info()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QStringList, expected);
        QVERIFY(startBare());
        // Every field starts as "old", so an empty expectation in a row proves the new message
        // cleared that field instead of leaving the earlier value. Each info message replaces all
        // five fields; nothing is merged.
        f->publish(Base + "/info", R"({"device":{"uid":"old","firmware":"old","manufacturer":"old","model":"old"},"service":{"version":"old"}})");
        QVERIFY(f->sync());
        QCOMPARE(rfid->uid(), QStringLiteral("old"));
        f->publish(Base + "/info", payload);
        QVERIFY(f->sync());
        QCOMPARE(QStringList({ rfid->uid(), rfid->firmware(), rfid->manufacturer(), rfid->model(), rfid->software() }),
                 expected);
    }

    void status_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("active");
        // active is true only when service is the boolean true and the state is 1, 2 or 3.
        QTest::newRow("idle") << QByteArray(R"({"service":true,"device":{"state":1,"error":null}})") << 1 << "" << true;
        QTest::newRow("searching") << QByteArray(R"({"service":true,"device":{"state":2}})") << 2 << "" << true;
        QTest::newRow("card found") << QByteArray(R"({"service":true,"device":{"state":3}})") << 3 << "" << true;
        // Updating (4) counts as inactive even though the service is up.
        QTest::newRow("updating") << QByteArray(R"({"service":true,"device":{"state":4}})") << 4 << "" << false;
        QTest::newRow("error text") << QByteArray(R"({"service":true,"device":{"state":5,"error":"Antenna fault"}})")
                                    << 5 << "Antenna fault" << false;
        // An unknown number is stored as it is (7), not mapped to a named state, and it leaves the
        // reader inactive.
        QTest::newRow("unknown state") << QByteArray(R"({"service":true,"device":{"state":7}})") << 7 << "" << false;
        // Any service value other than the boolean true, whether missing, false or the text
        // "true", forces Error (5) with "Service is offline", whatever device says.
        QTest::newRow("no service key") << QByteArray(R"({"device":{"state":2}})") << 5 << "Service is offline" << false;
        QTest::newRow("service false") << QByteArray(R"({"service":false,"device":{"state":2}})") << 5 << "Service is offline" << false;
        QTest::newRow("service as text") << QByteArray(R"({"service":"true","device":{"state":2}})") << 5 << "Service is offline" << false;
        // A missing or non-numeric state falls back to 0 (Init). A non-string error is read as
        // empty text.
        QTest::newRow("state missing") << QByteArray(R"({"service":true,"device":{}})") << 0 << "" << false;
        QTest::newRow("state as text") << QByteArray(R"({"service":true,"device":{"state":"2"}})") << 0 << "" << false;
        QTest::newRow("error not text") << QByteArray(R"({"service":true,"device":{"state":1,"error":42}})") << 1 << "" << true;
        QTest::newRow("device missing") << QByteArray(R"({"service":true})") << 0 << "" << false;
    }
    void status()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, state);
        QFETCH(QString, error);
        QFETCH(bool, active);
        QVERIFY(startBare());
        // From a known other state, so that every row is a change.
        f->publish(Base + "/status", R"({"service":true,"device":{"state":6,"error":"before"}})");
        QVERIFY(f->sync());
        QCOMPARE(int(rfid->state()), 6);
        LogCapture log;
        QSignalSpy stateChanged(rfid.get(), &RFID::stateChanged);
        f->publish(Base + "/status", payload);
        QVERIFY(f->sync());
        QCOMPARE(int(rfid->state()), state);
        QCOMPARE(rfid->error(), error);
        QCOMPARE(rfid->active(), active);
        QCOMPARE(stateChanged.count(), 1);
        // The log line names the new state through stateToStr. The unknown-state row, 7, must
        // therefore log "Unknown".
        QVERIFY(log.contains(QtInfoMsg, "[RFID] State changed : " + RFID::stateToStr(RFID::State(state))));
        // The same status again changes nothing.
        f->publish(Base + "/status", payload);
        QVERIFY(f->sync());
        QCOMPARE(stateChanged.count(), 1);
    }

    void malformedMessagesAreLoggedAndSurvived_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QByteArray>("payload");
        // One row per topic the manager parses, including a reply id (99) that no call issued and
        // a 100000-byte payload that exercises the truncated log text.
        QTest::newRow("status garbage") << "/status" << QByteArray("not json");
        QTest::newRow("status truncated") << "/status" << QByteArray(R"({"service":true,"device":{"state":)");
        QTest::newRow("info binary") << "/info" << QByteArray("\x01\x02\xff", 3);
        QTest::newRow("found empty") << "/card/found" << QByteArray();
        QTest::newRow("removed empty") << "/card/removed" << QByteArray();
        QTest::newRow("autoread garbage") << "/card/autoread" << QByteArray("{{");
        QTest::newRow("reply garbage") << "/card/read/response/99" << QByteArray("nope");
        QTest::newRow("huge garbage") << "/status" << QByteArray(100000, '{');
    }
    void malformedMessagesAreLoggedAndSurvived()
    {
        QFETCH(QString, suffix);
        QFETCH(QByteArray, payload);
        QVERIFY(startBare());
        // Puts the manager in Searching with a held card, so the checks below can prove that a bad
        // message moves neither.
        f->publish(Base + "/status", R"({"service":true,"device":{"state":2}})");
        f->publish(Base + "/card/found", R"({"uid":"KEEP","type":4})");
        QVERIFY(f->sync());
        const Tag::Ptr held = rfid->activeCard();
        QVERIFY(held);

        LogCapture log;
        // Watching all five signals by name lets a single empty list show that none of them fired.
        SignalOrder order;
        order.watch(rfid.get(), &RFID::cardFound, "found");
        order.watch(rfid.get(), &RFID::cardRemoved, "removed");
        order.watch(rfid.get(), &RFID::stateChanged, "state");
        order.watch(rfid.get(), &RFID::cardAutoread, "autoread");
        order.watch(rfid.get(), &RFID::cardAutoreadFailed, "autoreadFailed");
        f->publish(Base + suffix, payload);
        QVERIFY(f->sync());
        // A few hundred bytes of it and its size, not the whole payload.
        const QString quoted = payload.size() <= 300 ? QString::fromUtf8(payload)
                                                     : QString::fromUtf8(payload.left(300))
                                                           + QStringLiteral("... (%1 bytes)").arg(payload.size());
        // Exactly one critical line. An empty payload on found or removed counts as a parse
        // failure here too.
        QCOMPARE(log.count(QtCriticalMsg, "[RFID] Failed to parse JSON message: " + quoted), 1);
        QCOMPARE(order.names(), QStringList());
        QCOMPARE(rfid->activeCard(), held);
        QCOMPARE(rfid->state(), RFID::Searching);

        // Still working afterwards.
        f->publish(Base + "/card/removed", "{}");
        QVERIFY(f->sync());
        QVERIFY(!rfid->activeCard());
    }

    void otherTopicsAreIgnored()
    {
        QVERIFY(startBare());
        // The shared client now also receives dispenser traffic, so the manager has to filter by
        // topic rather than rely on what it subscribed to.
        f->client->subscribe("zarn/dispenser/#", 0);
        QVERIFY(f->sync());
        LogCapture log;
        QSignalSpy stateChanged(rfid.get(), &RFID::stateChanged);
        f->publish("zarn/dispenser/status", "garbage");
        // Both topics are under Base but are not inputs: one adds a level below status, and
        // beep/valid is a topic the manager only publishes to (see beeps).
        f->publish(Base + "/status/extra", R"({"service":true,"device":{"state":2}})");
        f->publish(Base + "/beep/valid", "{}");
        QVERIFY(f->sync());
        // No "[RFID]" line at all, not even a parse error for the non-JSON "garbage".
        QCOMPARE(log.startingWith("[RFID]"), QStringList());
        QCOMPARE(stateChanged.count(), 0);
    }

    void cardFoundThenRemoved()
    {
        QVERIFY(startBare());
        LogCapture log;
        QSignalSpy found(rfid.get(), &RFID::cardFound);
        QSignalSpy removed(rfid.get(), &RFID::cardRemoved);
        QSignalSpy activeChanged(rfid.get(), &RFID::activeCardChanged);
        // Type 4 maps to Tag::MifareClassic1K, as checked below.
        f->publish(Base + "/card/found", R"({"uid":"04C0FFEE","type":4})");
        QVERIFY(f->sync());
        QCOMPARE(found.count(), 1);
        const Tag::Ptr tag = found.at(0).at(0).value<Tag::Ptr>();
        QVERIFY(tag);
        QCOMPARE(tag->uid(), QStringLiteral("04C0FFEE"));
        QCOMPARE(tag->type(), Tag::MifareClassic1K);
        QCOMPARE(rfid->activeCard(), tag);

        f->publish(Base + "/card/removed", "{}");
        QVERIFY(f->sync());
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.at(0).at(0).value<Tag::Ptr>(), tag); // the same object
        QVERIFY(!rfid->activeCard());
        QCOMPARE(activeChanged.count(), 2);
        QCOMPARE(log.count(QtInfoMsg, "[RFID] Active tag changed : old=<none> new=04C0FFEE"), 1);
        QCOMPARE(log.count(QtInfoMsg, "[RFID] Active tag changed : old=04C0FFEE new=<none>"), 1);

        // Removal with nothing held: signal with null, no change.
        f->publish(Base + "/card/removed", "[]");
        QVERIFY(f->sync());
        QCOMPARE(removed.count(), 2);
        QVERIFY(!removed.at(1).at(0).value<Tag::Ptr>());
        QCOMPARE(activeChanged.count(), 2);
    }

    void sameUidNewObjectIsAChange()
    {
        QVERIFY(startBare());
        QSignalSpy activeChanged(rfid.get(), &RFID::activeCardChanged);
        f->publish(Base + "/card/found", R"({"uid":"A","type":4})");
        // Each found report makes a new Tag object, and the change check compares objects, not
        // uids, so the same uid twice gives two changes.
        f->publish(Base + "/card/found", R"({"uid":"A","type":4})");
        QVERIFY(f->sync());
        QCOMPARE(activeChanged.count(), 2);
    }

    void idleStatusClearsHeldCard()
    {
        QVERIFY(startBare());
        f->publish(Base + "/status", R"({"service":true,"device":{"state":3}})");
        f->publish(Base + "/card/found", R"({"uid":"A","type":4})");
        QVERIFY(f->sync());
        QVERIFY(rfid->activeCard());
        LogCapture log;
        // Idle means RF is off, so the manager drops the held card and warns. The state 3 set
        // earlier is what makes this a change.
        f->publish(Base + "/status", R"({"service":true,"device":{"state":1}})");
        QVERIFY(f->sync());
        QCOMPARE(rfid->state(), RFID::Idle);
        QCOMPARE(rfid->error(), QString());
        QVERIFY(!rfid->activeCard());
        QCOMPARE(log.count(QtWarningMsg, "[RFID] WARN: RF disabled. Clearing active card"), 1);
        // Offline keeps the card: only Idle clears it.
        f->publish(Base + "/card/found", R"({"uid":"B","type":4})");
        // service false leads to Error, not Idle, so card B set just before survives.
        f->publish(Base + "/status", R"({"service":false})");
        QVERIFY(f->sync());
        QVERIFY(rfid->activeCard());
        QCOMPARE(rfid->error(), QStringLiteral("Service is offline"));
    }

    void autoreadMessages_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<QString>("text");     // failure text or card uid
        QTest::addColumn<bool>("card");        // a card in cardAutoread
        // Only template "DOVOr1" yields a ZIROd1Irid card. Another template still emits
        // cardAutoread but with a null card, and the active card becomes null.
        QTest::newRow("DOVOr1") << QByteArray(R"({"uid":"A1","type":4,"template":"DOVOr1","data":{"info":{"customsId":9,"status":"active"}}})")
                                << false << "A1" << true;
        QTest::newRow("other template") << QByteArray(R"({"uid":"A2","type":4,"template":"OTHER","data":{}})")
                                        << false << "" << false;
        // An error object fails the autoread with its "what" text. When error is not an object the
        // text is empty.
        QTest::newRow("error") << QByteArray(R"({"error":{"what":"Read failed"}})") << true << "Read failed" << false;
        QTest::newRow("error without what") << QByteArray(R"({"error":"x"})") << true << "" << false;
    }
    void autoreadMessages()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, failed);
        QFETCH(QString, text);
        QFETCH(bool, card);
        QVERIFY(startBare());
        // The held card lets the test show that a failed autoread keeps it, while a successful one
        // replaces it, even with null.
        f->publish(Base + "/card/found", R"({"uid":"HELD","type":4})");
        QVERIFY(f->sync());
        QSignalSpy autoread(rfid.get(), &RFID::cardAutoread);
        QSignalSpy autoreadFailed(rfid.get(), &RFID::cardAutoreadFailed);
        f->publish(Base + "/card/autoread", payload);
        QVERIFY(f->sync());
        if (failed) {
            QCOMPARE(autoreadFailed.count(), 1);
            QCOMPARE(autoreadFailed.at(0).at(0).toString(), text);
            QCOMPARE(autoread.count(), 0);
            QCOMPARE(rfid->activeCard()->uid(), QStringLiteral("HELD"));
            return;
        }
        QCOMPARE(autoread.count(), 1);
        const Card::Ptr c = autoread.at(0).at(0).value<Card::Ptr>();
        QCOMPARE(!c.isNull(), card);
        // The active card is the very object from the signal, seen as a Tag, or null for the other
        // template.
        QCOMPARE(rfid->activeCard(), Tag::Ptr(c));
        if (card) {
            QCOMPARE(c->uid(), text);
            QCOMPARE(c.dynamicCast<ZIROd1Irid>()->customsId(), 9);
        }
    }

    // --- commands against the simulated reader -------------------------------

    void enableAndDisable()
    {
        QVERIFY(startLane());
        auto enabled = watch(rfid->enable(false));
        WAIT_SETTLED(enabled, 5000);
        QVERIFY(enabled->resolved);
        // A plain enable answers with no tag and no error. Searching is reported afterwards by a
        // status message, hence the polling compare below.
        QVERIFY(!enabled->result.tag);
        QCOMPARE(enabled->result.error, QString());
        QTRY_COMPARE_WITH_TIMEOUT(rfid->state(), RFID::Searching, 5000);
        // The simulator records each request both parsed and as raw payload. The raw form is
        // checked further down.
        QCOMPARE(f->sim->rfid().requests("/enable").at(0).request, parse(R"({"autoread":false})"));

        auto disabled = watch(rfid->disable());
        WAIT_SETTLED(disabled, 5000);
        QVERIFY(disabled->resolved);
        QTRY_COMPARE_WITH_TIMEOUT(rfid->state(), RFID::Idle, 5000);
        QCOMPARE(f->sim->rfid().requests("/disable").at(0).request, QJsonObject());
        // Compact JSON on the wire.
        QCOMPARE(f->sim->rfid().requests("/enable").at(0).payload, QByteArray(R"({"autoread":false})"));
    }

    // Enabling with a card in the field: searching is reported before the
    // answer, the card after it.
    void enableFindsCardOnReader()
    {
        QVERIFY(startLane());
        const SimCardPtr card = cardOnReader();
        QSignalSpy found(rfid.get(), &RFID::cardFound);
        // Starts at Init so the check fails if the done handler never ran.
        RFID::State stateAtAnswer = RFID::Init;
        Deferred<RFID::Result> d = rfid->enable(false);
        // The handler runs when the reply arrives and captures the state at that moment.
        d.done([&](RFID::Result) { stateAtAnswer = rfid->state(); });
        // The second clause covers a cardFound that was already recorded before wait was called.
        QVERIFY(found.wait(5000) || found.count() > 0);
        QTRY_COMPARE_WITH_TIMEOUT(rfid->state(), RFID::CardFound, 5000);
        // The reply arrived while the manager still read Searching, and the card report came only
        // after it.
        QCOMPARE(stateAtAnswer, RFID::Searching);
        QCOMPARE(rfid->activeCard()->uid(), card->uid);
        QCOMPARE(int(rfid->activeCard()->type()), card->type);
    }

    void autoreadThroughSimulator()
    {
        QVERIFY(startLane());
        cardOnReader(77, 2);
        QSignalSpy autoread(rfid.get(), &RFID::cardAutoread);
        rfid->enable(true);
        QVERIFY(autoread.wait(5000));
        const auto card = autoread.at(0).at(0).value<Card::Ptr>().dynamicCast<ZIROd1Irid>();
        QVERIFY(card);
        QCOMPARE(card->customsId(), 77);
        // The card holds 2 usage entries, but autoread delivers the last one only.
        QCOMPARE(card->usageLogs().size(), 1); // the last entry only
    }

    void createReadWrite()
    {
        QVERIFY(startLane());
        const SimCardPtr blank = f->sim->world().newBlankCard();
        f->sim->world().putOnRfid(blank);

        // Creating formats the blank card on the reader. The result is a ZIROd1Irid with the
        // blank's uid and status "available", and it becomes the active card.
        auto created = watch(rfid->createCard("DOVOr1"));
        WAIT_SETTLED(created, 5000);
        QVERIFY2(created->resolved, qPrintable(created->result.error));
        auto made = created->result.tag.dynamicCast<ZIROd1Irid>();
        QVERIFY(made);
        QCOMPARE(made->uid(), blank->uid);
        QCOMPARE(made->status(), QStringLiteral("available"));
        QCOMPARE(rfid->activeCard(), created->result.tag);

        // The lane builds the card without a UID; the reader writes the card
        // it holds and answers with its real UID.
        QSharedPointer<ZIROd1Irid> card(new ZIROd1Irid);
        card->setStatus("active");
        card->setCustomsId(1234);
        card->addUsageLog("entry", "SN-1", "LOC-1");
        card->incrUsageCounter(1);
        auto written = watch(rfid->writeCard(card));
        WAIT_SETTLED(written, 5000);
        QVERIFY2(written->resolved, qPrintable(written->result.error));
        auto back = written->result.tag.dynamicCast<ZIROd1Irid>();
        QVERIFY(back);
        QCOMPARE(back->uid(), blank->uid);
        QCOMPARE(back->customsId(), 1234);
        QCOMPARE(back->usageCounter(), 1);
        const SimRequest writeRequest = f->sim->rfid().requests("/card/write").at(0);
        QCOMPARE(writeRequest.request.value("uid").toString(), QString());
        // The -1 default keeps a missing "type" from passing as 0.
        QCOMPARE(writeRequest.request.value("type").toInt(-1), 0);
        QCOMPARE(writeRequest.request.value("template").toString(), QStringLiteral("DOVOr1"));
        // The request carries the card's own data object unchanged; the UID and type stay empty
        // because the reader decides which card is written.
        QCOMPARE(writeRequest.request.value("data").toObject(), card->data());

        // A second write appends its new entries to the stored log.
        back->addUsageLog("exit", "SN-2", "LOC-2");
        back->incrUsageCounter(1);
        auto again = watch(rfid->writeCard(back));
        WAIT_SETTLED(again, 5000);
        QVERIFY(again->resolved);
        // blank->data is the simulator's stored copy of that card. Its log holds the "entry" from
        // the first write plus the "exit" from this one.
        QCOMPARE(blank->data.value("usageLog").toArray().size(), 2);

        // Asks for one usage entry. The request shows topupLogs defaulting to 0.
        auto read = watch(rfid->readCard("auto", 1));
        WAIT_SETTLED(read, 5000);
        QVERIFY(read->resolved);
        QCOMPARE(f->sim->rfid().requests("/card/read").at(0).request,
                 parse(R"({"template":"auto","usageLogs":1,"topupLogs":0})"));
        auto readCard = read->result.tag.dynamicCast<ZIROd1Irid>();
        QVERIFY(readCard);
        // The counter is 2 after one increment per write, but only the newest entry, the exit,
        // comes back.
        QCOMPARE(readCard->usageCounter(), 2);
        QCOMPARE(readCard->usageLogs().size(), 1);
        QCOMPARE(readCard->lastUsage()->type, QStringLiteral("exit"));
        QCOMPARE(rfid->activeCard(), read->result.tag);
    }

    void readOfAnotherTemplateGivesNoCard()
    {
        QVERIFY(startLane());
        SimCardPtr other = f->sim->world().newBlankCard();
        other->templateName = "TRANSIT";
        other->data = parse(R"({"balance":5})");
        f->sim->world().putOnRfid(other);
        // PREVIOUS is reported only by the test, while the simulator holds the TRANSIT card. The
        // read must still clear PREVIOUS when it finds no card of a known template.
        f->publish(Base + "/card/found", R"({"uid":"PREVIOUS","type":4})");
        QVERIFY(f->sync());
        QVERIFY(rfid->activeCard());
        auto read = watch(rfid->readCard("auto", 1));
        WAIT_SETTLED(read, 5000);
        QVERIFY(read->resolved);
        QVERIFY(!read->result.tag);
        QVERIFY(!rfid->activeCard());
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("what");
        // Each row's command reaches the simulator, which holds no card and answers "No card". The
        // card held by the manager comes only from the test's own report.
        QTest::newRow("create without card") << "/card/create" << "No card";
        QTest::newRow("read without card") << "/card/read" << "No card";
        QTest::newRow("write without card") << "/card/write" << "No card";
    }
    void refusals()
    {
        QFETCH(QString, method);
        QFETCH(QString, what);
        QVERIFY(startLane());
        f->publish(Base + "/card/found", R"({"uid":"HELD","type":4})");
        QVERIFY(f->sync());
        const Tag::Ptr held = rfid->activeCard();
        const RFID::State state = rfid->state();
        Deferred<RFID::Result> d;
        if (method == "/card/create")
            d = rfid->createCard("DOVOr1");
        else if (method == "/card/read")
            d = rfid->readCard("DOVOr1", 1);
        else
            d = rfid->writeCard(Card::Ptr(new ZIROd1Irid));
        auto out = watch(d);
        WAIT_SETTLED(out, 5000);
        QVERIFY(!out->resolved);
        QCOMPARE(out->result.error, what);
        QVERIFY(!out->result.tag);
        // A refusal leaves both the held card and the state as they were.
        QCOMPARE(rfid->activeCard(), held);
        QCOMPARE(rfid->state(), state);
    }

    void refusalWithChosenText_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("error");
        // error.what is used whenever present, whatever completed says.
        QTest::newRow("what") << QByteArray(R"({"completed":false,"error":{"what":"Antenna off"}})") << "Antenna off";
        QTest::newRow("completed missing") << QByteArray(R"({"error":{"what":"Busy"}})") << "Busy";
        QTest::newRow("no error object") << QByteArray(R"({"completed":false})") << "";
        // completed must be the boolean true: the text "true" fails, here with empty error text.
        QTest::newRow("completed as text") << QByteArray(R"({"completed":"true","data":{}})") << "";
        // An empty reply fails with empty text, unlike an array or scalar root, which gives
        // "Invalid response".
        QTest::newRow("empty reply") << QByteArray("") << "";
        QTest::newRow("array reply") << QByteArray("[]") << "Invalid response";
        QTest::newRow("scalar reply") << QByteArray("abc") << "Invalid response";
    }
    void refusalWithChosenText()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, error);
        QVERIFY(startBare());
        // Every request under Base gets this same raw reply; the method and request body are
        // ignored.
        f->answerRaw(Base, [reply](const QString&, const QByteArray&) { return reply; });
        auto out = watch(rfid->disable());
        WAIT_SETTLED(out, 5000);
        QVERIFY(!out->resolved);
        QCOMPARE(out->result.error, error);
        QVERIFY(!out->result.tag);
    }

    void refusalFromSimulatorFault()
    {
        QVERIFY(startLane());
        // A Refuse fault on /enable answers that method with a refusal carrying its text.
        SimFault fault;
        fault.mode = SimFault::Refuse;
        fault.method = "/enable";
        fault.text = "Reader busy";
        f->sim->rfid().addFault(fault);
        auto out = watch(rfid->enable(false));
        WAIT_SETTLED(out, 5000);
        QVERIFY(!out->resolved);
        QCOMPARE(out->result.error, QStringLiteral("Reader busy"));
        // After a round trip the state is still Idle: a refused enable never moved the reader to
        // Searching.
        QVERIFY(f->sync());
        QCOMPARE(rfid->state(), RFID::Idle);
        // Only once.
        auto next = watch(rfid->enable(false));
        WAIT_SETTLED(next, 5000);
        QVERIFY(next->resolved);
    }

    // A completed reply without a card clears the active card unless the
    // service reported a card after the command went out; a wait that
    // starts in Searching takes a card reported since the enable at once.
    void completedReplyWithoutCard_data()
    {
        QTest::addColumn<QByteArray>("before");    // published before the command
        QTest::addColumn<QByteArray>("between");   // published with the answer, ahead of it
        QTest::addColumn<QString>("kept");          // active card after the answer, "" for none
        QTest::addColumn<QString>("waited");        // the wait's card, "" when it times out

        const QByteArray found = R"(card/found {"uid":"NEW","type":4})";
        // Rows vary what arrives around the enable's reply. Only a card reported after the command
        // went out, and not removed again, survives the cardless reply, and only such a card is
        // taken by the later wait.
        QTest::newRow("report before the command")
            << QByteArray(R"(card/found {"uid":"HELD","type":4})") << QByteArray()
            << QString() << QString();
        QTest::newRow("found ahead of the answer") << QByteArray() << found
            << QStringLiteral("NEW") << QStringLiteral("NEW");
        QTest::newRow("autoread ahead of the answer") << QByteArray()
            << QByteArray(R"(card/autoread {"uid":"AUTO","type":4,"template":"DOVOr1","data":{}})")
            << QStringLiteral("AUTO") << QStringLiteral("AUTO");
        QTest::newRow("failed autoread ahead of the answer") << QByteArray()
            << QByteArray(R"(card/autoread {"error":{"what":"Card not formatted"}})")
            << QString() << QString();
        QTest::newRow("found, then removed, ahead of the answer") << QByteArray()
            << QByteArray(R"(card/found {"uid":"GONE","type":4}|card/removed {})")
            << QString() << QString();
    }

    void completedReplyWithoutCard()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, between);
        QFETCH(QString, kept);
        QFETCH(QString, waited);

        QVERIFY(startBare());
        // Each item is "suffix payload", split at the first space. For example "card/found
        // {...}|card/removed {}" publishes two messages. The empty QByteArray of a row yields one
        // empty item, which is skipped.
        const auto publishAll = [this](const QByteArray& list) {
            for (const QByteArray& item : list.split('|')) {
                if (item.isEmpty())
                    continue;
                const int blank = item.indexOf(' ');
                f->publish(Base + "/" + QString::fromUtf8(item.left(blank)), item.mid(blank + 1));
            }
        };
        int answered = 0;
        // Only the first request, the enable, publishes between. Because that happens inside the
        // answer, those reports go out ahead of the reply. The second enable gets a bare completed
        // reply.
        f->answerRaw(Base, [&](const QString&, const QByteArray&) {
            if (answered++ == 0)
                publishAll(between);
            return QByteArray(R"({"completed":true})");
        });
        publishAll(before);
        QVERIFY(f->sync());
        auto out = watch(rfid->enable(false));
        WAIT_SETTLED(out, 5000);
        QVERIFY(out->resolved);
        QVERIFY(!out->result.tag);
        QCOMPARE(rfid->activeCard() ? rfid->activeCard()->uid() : QString(), kept);

        // The status still reads Searching as the wait starts.
        publishAll(R"(status {"service":true,"device":{"state":2}})");
        QVERIFY(f->sync());
        QCOMPARE(rfid->state(), RFID::Searching);
        // The wait begins in Searching, so it either takes at once a card reported since the
        // enable or times out after 300 ms.
        auto wait = watch(rfid->waitCardFound(300));
        WAIT_SETTLED(wait, 5000);
        QCOMPARE(wait->resolved, !waited.isEmpty());
        QCOMPARE(wait->result.tag ? wait->result.tag->uid() : QString(), waited);
        if (waited.isEmpty())
            QCOMPARE(wait->result.error, QStringLiteral("Timeout"));

        // The next enable starts afresh: its wait needs a report of its own.
        auto again = watch(rfid->enable(false));
        WAIT_SETTLED(again, 5000);
        auto next = watch(rfid->waitCardFound(300));
        // Not settled at once, even though the state still reads Searching: the card from the
        // earlier enable does not count for this one.
        QVERIFY(!next->settled);
        WAIT_SETTLED(next, 5000);
        QCOMPARE(next->result.error, QStringLiteral("Timeout"));
    }

    void silentServiceTimesOut()
    {
        QVERIFY(startLane());
        // The default is 3000 ms. Lowering it to 300 keeps the test short, and the 250 ms floor
        // below allows for timer slack.
        QCOMPARE(rfid->commandTimeout(), 3000);
        rfid->setCommandTimeout(300);
        SimFault fault;
        // With no method set, the Unanswered fault leaves the disable request without a reply.
        fault.mode = SimFault::Unanswered;
        f->sim->rfid().addFault(fault);
        QElapsedTimer timer;
        timer.start();
        auto out = watch(rfid->disable());
        WAIT_SETTLED(out, 5000);
        QVERIFY(timer.elapsed() >= 250);
        QVERIFY(!out->resolved);
        QCOMPARE(out->result.error, QStringLiteral("Timeout"));
        // The time-out says nothing of when the request reached the service;
        // a round trip behind it on the same connection does.
        QVERIFY(f->sync());
        // Exactly one request arrived: the time-out did not resend it.
        QCOMPARE(f->sim->rfid().requestCount("/disable"), 1);
    }

    void offlineServiceTimesOut()
    {
        QVERIFY(startLane());
        rfid->setCommandTimeout(300);
        // Offline shows up as a status with the service down, which moves the manager to Error.
        // Commands then go unanswered until the 300 ms time-out.
        f->sim->rfid().setOffline(true);
        QTRY_COMPARE_WITH_TIMEOUT(rfid->error(), QStringLiteral("Service is offline"), 5000);
        QCOMPARE(rfid->state(), RFID::Error);
        auto out = watch(rfid->enable(false));
        WAIT_SETTLED(out, 5000);
        QCOMPARE(out->result.error, QStringLiteral("Timeout"));
        f->sim->rfid().setOffline(false);
        // Back online, the status returns to Idle and the error text is cleared.
        QTRY_COMPARE_WITH_TIMEOUT(rfid->state(), RFID::Idle, 5000);
        QCOMPARE(rfid->error(), QString());
    }

    void notConnected()
    {
        // This client never connects, so the command is refused with "Not connected" instead of
        // being published.
        manager::MqttClient client;
        RFID offline(client, Base);
        auto out = watch(offline.disable());
        WAIT_SETTLED(out, 1000);
        QCOMPARE(out->result.error, QStringLiteral("Not connected"));
    }

    void nullCardIsNotWritten()
    {
        QVERIFY(startLane());
        auto out = watch(rfid->writeCard(Card::Ptr()));
        // The null card is rejected synchronously, already settled right after the call without
        // any event loop turn, and nothing reaches the simulator.
        QVERIFY(out->settled);
        QVERIFY(!out->resolved);
        QCOMPARE(out->result.error, QStringLiteral("No card to write"));
        QVERIFY(f->sync());
        QCOMPARE(f->sim->rfid().requestCount(), 0);
    }

    // Call ids count from 1 per manager, in call order. The ids are sorted before comparing
    // because the simulator records requests in arrival order, while the /enable check pins the
    // third call to "3".
    void callIdsCountPerManager()
    {
        QVERIFY(startLane());
        rfid->disable();
        rfid->readCard("auto", 1);
        auto third = watch(rfid->enable(false));
        WAIT_SETTLED(third, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(f->sim->rfid().requestCount(), 3, 5000);
        QStringList ids;
        for (const SimRequest& r : f->sim->rfid().requests())
            ids << r.id;
        ids.sort();
        QCOMPARE(ids, QStringList({ "1", "2", "3" }));
        QCOMPARE(f->sim->rfid().requests("/enable").at(0).id, QStringLiteral("3"));

        // A second manager counts from 1 again.
        RFID other(*f->client, Base);
        other.disable();
        QTRY_COMPARE_WITH_TIMEOUT(f->sim->rfid().requestCount(), 4, 5000);
        QCOMPARE(f->sim->rfid().requests().last().id, QStringLiteral("1"));
    }

    // --- waiting for a card ---------------------------------------------------

    void waitCardFoundWhenDisabled_data()
    {
        QTest::addColumn<QByteArray>("status");
        // waitCardFound rejects at once in every state but Searching and CardFound, including Init
        // before any status has arrived.
        QTest::newRow("init") << QByteArray();
        QTest::newRow("idle") << QByteArray(R"({"service":true,"device":{"state":1}})");
        QTest::newRow("updating") << QByteArray(R"({"service":true,"device":{"state":4}})");
        QTest::newRow("error") << QByteArray(R"({"service":true,"device":{"state":5}})");
        QTest::newRow("offline") << QByteArray(R"({"service":false})");
        QTest::newRow("unknown") << QByteArray(R"({"service":true,"device":{"state":9}})");
    }
    void waitCardFoundWhenDisabled()
    {
        QFETCH(QByteArray, status);
        QVERIFY(startBare());
        if (!status.isEmpty())
            f->publish(Base + "/status", status);
        QVERIFY(f->sync());
        auto out = watch(rfid->waitCardFound(1000));
        QVERIFY(out->settled); // at once
        QVERIFY(!out->resolved);
        QCOMPARE(out->result.error, QStringLiteral("RF is disabled"));
        QVERIFY(!out->result.tag);
    }

    void waitCardFoundWhileSearchingTimesOut()
    {
        QVERIFY(startLane());
        auto enabled = watch(rfid->enable(false));
        WAIT_SETTLED(enabled, 5000);
        QCOMPARE(rfid->state(), RFID::Searching);
        QElapsedTimer timer;
        timer.start();
        // 400 ms, with a 350 ms floor to allow for timer slack. The wait must not settle on the
        // spot while Searching.
        auto out = watch(rfid->waitCardFound(400));
        QVERIFY(!out->settled);
        WAIT_SETTLED(out, 5000);
        QVERIFY(timer.elapsed() >= 350);
        QCOMPARE(out->result.error, QStringLiteral("Timeout"));
    }

    void waitCardFoundWhileSearchingGetsCard()
    {
        QVERIFY(startLane());
        auto enabled = watch(rfid->enable(false));
        WAIT_SETTLED(enabled, 5000);
        auto out = watch(rfid->waitCardFound(3000));
        const SimCardPtr card = f->sim->world().newBlankCard();
        // Type 256 maps to Tag::MifareDesfire.
        card->type = 256;
        f->sim->world().putOnRfid(card);
        WAIT_SETTLED(out, 5000);
        QVERIFY(out->resolved);
        QCOMPARE(out->result.tag->uid(), card->uid);
        QCOMPARE(out->result.tag->type(), Tag::MifareDesfire);
        // Polled, because the wait can resolve before the active card is set from the same report.
        QTRY_VERIFY_WITH_TIMEOUT(rfid->activeCard(), 5000);
        QCOMPARE(rfid->activeCard()->uid(), card->uid);
    }

    void waitCardFoundWithCardFound()
    {
        QVERIFY(startBare());
        f->publish(Base + "/status", R"({"service":true,"device":{"state":3}})");
        QVERIFY(f->sync());
        // Found, but no card known: resolves with none.
        auto none = watch(rfid->waitCardFound(1000));
        QVERIFY(none->settled && none->resolved);
        QVERIFY(!none->result.tag);

        f->publish(Base + "/card/found", R"({"uid":"X","type":4})");
        QVERIFY(f->sync());
        // With a card held, the wait resolves synchronously with that same object.
        auto out = watch(rfid->waitCardFound(1000));
        QVERIFY(out->settled && out->resolved);
        QCOMPARE(out->result.tag, rfid->activeCard());
    }

    // The removed signal carries the card that was on the reader, also when
    // the simulated dispenser takes it away.
    void cardRemovedCarriesOldCard()
    {
        QVERIFY(startLane());
        cardOnReader();
        QSignalSpy found(rfid.get(), &RFID::cardFound);
        rfid->enable(false);
        QVERIFY(found.wait(5000) || found.count());
        const Tag::Ptr held = rfid->activeCard();
        QVERIFY(held);
        QSignalSpy removed(rfid.get(), &RFID::cardRemoved);
        // The simulated dispenser moves the card off the reader, so the service reports a removal
        // and returns to Searching.
        f->sim->world().rfidToMouth();
        QVERIFY(removed.wait(5000));
        QCOMPARE(removed.at(0).at(0).value<Tag::Ptr>(), held);
        QVERIFY(!rfid->activeCard());
        QTRY_COMPARE_WITH_TIMEOUT(rfid->state(), RFID::Searching, 5000);
    }

    void beeps()
    {
        QVERIFY(startLane());
        // A second client subscribes to the beep topics. syncThrough makes sure the subscription
        // is in place before the manager publishes.
        f->raw->subscribe(Base + "/beep/#", 0);
        QVERIFY(syncThrough(*f->client, *f->raw));
        QStringList seen;
        QObject::connect(f->raw.get(), &manager::MqttClient::received, f->raw.get(),
                         [&seen](const QByteArray& data, const QByteArray& topic) {
                             if (topic.contains("/beep/"))
                                 seen << QString::fromUtf8(topic) + "=" + QString::fromUtf8(data);
                         });
        // Both calls return true. Each publishes an empty payload, valid then invalid, in call
        // order.
        QVERIFY(rfid->beepValid());
        QVERIFY(rfid->beepInvalid());
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, 5000);
        QCOMPARE(seen, QStringList({ Base + "/beep/valid=", Base + "/beep/invalid=" }));
    }
};

// A core application without a GUI suffices, and it provides the event loop that the QTRY macros
// and signal waits spin.
QTEST_GUILESS_MAIN(TestRfid)
#include "tst_rfid.moc"

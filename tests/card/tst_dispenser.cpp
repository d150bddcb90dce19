// The dispenser manager against the simulated dispenser service over a
// private broker, plus raw messages for what the simulator never sends.
#include "card/dispenser.h"
#include "tests/card/lanefixture.h"
#include "tests/support/logcapture.h"
#include "tests/card/signalorder.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QtTest>

using manager::Dispenser;

namespace {

// Topic prefix for the dispenser service. Each Dispenser under test is built with it, and every
// raw publish goes to Base plus a suffix such as /status or /card/removed, so the expected log
// topics are built from it too.
const QString Base = QStringLiteral("zarn/dispenser");

// Records how a Deferred settled. settled tells "not yet" apart from failure, and resolved tells
// done apart from fail. result holds the Result from whichever path ran; for example, a refused
// issue leaves settled true, resolved false and result.code 14.
struct Outcome
{
    // Becomes true only inside one of the callbacks that watch attaches. Tests poll it, either
    // through run or through WAIT_SETTLED.
    bool settled = false;
    bool resolved = false;
    Dispenser::Result result;
};

// Attaches done and fail callbacks that write into one heap Outcome. Each lambda captures the
// shared_ptr by value, so the record stays alive for as long as the callbacks are held, even after
// the caller's copy is gone.
std::shared_ptr<Outcome> watch(Deferred<Dispenser::Result> d)
{
    auto out = std::make_shared<Outcome>();
    // Both paths set settled and store the Result. Only resolved shows which path ran, so a
    // failure with code 0 can still be told apart from success.
    d.done([out](Dispenser::Result r) { out->settled = true; out->resolved = true; out->result = r; });
    d.fail([out](Dispenser::Result r) { out->settled = true; out->resolved = false; out->result = r; });
    return out;
}

// Spins the event loop until the outcome settles. If ms pass first, it fails the test and returns
// from the test function, whereas run just gives back an unsettled outcome.
#define WAIT_SETTLED(o, ms) QTRY_VERIFY_WITH_TIMEOUT((o)->settled, ms)

// Gives every property-change and card-event signal of the Dispenser a short name. The order then
// records the emissions in sequence, and these names are the strings the expected lists compare
// against.
void watchAll(SignalOrder& order, Dispenser* d)
{
    order.watch(d, &Dispenser::manufacturerChanged, "manufacturer");
    order.watch(d, &Dispenser::modelChanged, "model");
    order.watch(d, &Dispenser::firmwareChanged, "firmware");
    order.watch(d, &Dispenser::softwareChanged, "software");
    order.watch(d, &Dispenser::activeChanged, "active");
    order.watch(d, &Dispenser::isJammedChanged, "isJammed");
    order.watch(d, &Dispenser::isDoorOpenChanged, "isDoorOpen");
    order.watch(d, &Dispenser::cardInMouthChanged, "cardInMouth");
    order.watch(d, &Dispenser::cardInRfidChanged, "cardInRfid");
    order.watch(d, &Dispenser::cartridgeChanged, "cartridge");
    order.watch(d, &Dispenser::cartridgePercentChanged, "cartridgePercent");
    order.watch(d, &Dispenser::cardInserted, "inserted");
    order.watch(d, &Dispenser::cardRemoved, "removed");
    order.watch(d, &Dispenser::cardDisposed, "disposed");
}

} // namespace

// Each test builds its own fixture and Dispenser through startLane or startBare. cleanup tears
// both down, so no broker state or subscription carries over between tests or data rows.
class TestDispenser : public QObject
{
    Q_OBJECT

private:
    // Holds the client the Dispenser talks through, plus f->raw and, in lane tests, f->sim. The
    // Dispenser is built on *f->client, which is why cleanup resets dispenser before f.
    std::unique_ptr<LaneFixture> f;
    std::unique_ptr<Dispenser> dispenser;

    // Starts the fixture with true, unlike startBare, and the tests that start this way drive the
    // simulated lane through f->sim. It returns the result of f->sync, so checks such as model()
    // right after start already see the simulator's info and status.
    bool startLane(const LaneSim::Options& options = LaneSim::Options())
    {
        f.reset(new LaneFixture);
        if (!f->start(true, options))
            return false;
        dispenser.reset(new Dispenser(*f->client, Base));
        return f->sync();
    }
    // Starts without the simulator. Tests that use it feed the Dispenser only through f->publish
    // and f->answerRaw, so every message it receives is chosen by the test.
    bool startBare()
    {
        f.reset(new LaneFixture);
        if (!f->start(false))
            return false;
        dispenser.reset(new Dispenser(*f->client, Base));
        return f->sync();
    }
    // Runs a command to its end.
    std::shared_ptr<Outcome> run(Deferred<Dispenser::Result> d, int ms = 5000)
    {
        // Callbacks are attached before the loop, so an answer processed during the loop is
        // recorded. The loop pumps events in 10 ms slices and stops at settlement or after ms. It
        // never fails the test itself: callers check settled or the result fields afterwards.
        auto out = watch(d);
        QElapsedTimer t;
        t.start();
        while (!out->settled && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return out;
    }

private slots:
    // Silences debug messages from the default category. Test output then stays readable, and
    // LogCapture checks only need to deal with info and critical lines.
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    }
    // Dispenser first, then the fixture whose client it was built on.
    void cleanup()
    {
        dispenser.reset();
        f.reset();
    }

    // The lane type picks the simulated model and cartridge. A vending lane reports ELR19093 with
    // a full cartridge at 100 percent, and a collecting lane reports ELG0909 with no cartridge at
    // 0.
    void infoFromSimulator_data()
    {
        QTest::addColumn<int>("lane");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("cartridge");
        QTest::addColumn<int>("percent");
        QTest::newRow("vending") << int(LaneSim::Vending) << "ELR19093" << "full" << 100;
        QTest::newRow("collecting") << int(LaneSim::Collecting) << "ELG0909" << "none" << 0;
    }
    // Reads every getter straight after start. Reading model through property() also checks that
    // it is exposed to the meta-object system, not only as a C++ getter.
    void infoFromSimulator()
    {
        QFETCH(int, lane);
        QFETCH(QString, model);
        QFETCH(QString, cartridge);
        QFETCH(int, percent);
        LaneSim::Options options;
        options.lane = LaneSim::LaneType(lane);
        QVERIFY(startLane(options));
        QCOMPARE(dispenser->model(), model);
        QCOMPARE(dispenser->manufacturer(), QStringLiteral("Lane Simulator"));
        QCOMPARE(dispenser->firmware(), QStringLiteral("2.1.0"));
        QCOMPARE(dispenser->software(), QStringLiteral("1.0.0-sim"));
        QVERIFY(dispenser->active());
        QVERIFY(!dispenser->isJammed());
        QVERIFY(!dispenser->isDoorOpen());
        QVERIFY(!dispenser->cardInMouth());
        QVERIFY(!dispenser->cardInRfid());
        QCOMPARE(dispenser->cartridge(), cartridge);
        QCOMPARE(dispenser->cartridgePercent(), percent);
        QCOMPARE(dispenser->property("model").toString(), model);
    }

    // Missing fields, fields of the wrong type and an empty payload all yield empty strings. For
    // example, a model of 1 or a version given as an array reads as "".
    void info_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QStringList>("expected"); // firmware, manufacturer, model, software
        QTest::newRow("full") << QByteArray(R"({"device":{"firmware":"F","manufacturer":"M","model":"ELG0909"},"service":{"version":"V"}})")
                              << QStringList({ "F", "M", "ELG0909", "V" });
        QTest::newRow("partial") << QByteArray(R"({"device":{"model":"X"}})") << QStringList({ "", "", "X", "" });
        QTest::newRow("wrong types") << QByteArray(R"({"device":{"model":1},"service":{"version":[1]}})")
                                     << QStringList({ "", "", "", "" });
        QTest::newRow("empty") << QByteArray() << QStringList({ "", "", "", "" });
    }
    // First publishes info with every field set to "o", so each row shows that a later info
    // replaces all four values. Under the partial row, firmware becomes "" rather than staying
    // "o".
    void info()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QStringList, expected);
        QVERIFY(startBare());
        f->publish(Base + "/info", R"({"device":{"firmware":"o","manufacturer":"o","model":"o"},"service":{"version":"o"}})");
        QVERIFY(f->sync());
        f->publish(Base + "/info", payload);
        QVERIFY(f->sync());
        QCOMPARE(QStringList({ dispenser->firmware(), dispenser->manufacturer(), dispenser->model(), dispenser->software() }),
                 expected);
    }

    // One status: signals in setter order, only for what changed.
    void statusSignalsInOrder()
    {
        // Started bare, so only the published status below reaches the Dispenser.
        QVERIFY(startBare());
        LogCapture log;
        SignalOrder order;
        watchAll(order, dispenser.get());
        // This status differs from the initial state only in active, door, cardInRfid and
        // cartridge, which gives four signals. isJammed, cardInMouth and a percent of 0 equal what
        // the Dispenser already holds, so they emit nothing and no Jammed line is logged.
        const QByteArray status = R"({"service":true,"device":{"active":true,"isJammed":false,"isCartridgeDoorOpen":true,
                                      "cardInMouth":false,"cardInRfid":true,"cartridge":"empty","cartridgePercent":0}})";
        f->publish(Base + "/status", status);
        QVERIFY(f->sync());
        QCOMPARE(order.names(), QStringList({ "active", "isDoorOpen", "cardInRfid", "cartridge" }));
        QCOMPARE(log.count(QtInfoMsg, "[Dispenser] Active changed : true"), 1);
        QCOMPARE(log.count(QtInfoMsg, "[Dispenser] Door state changed : Open"), 1);
        QCOMPARE(log.startingWith("[Dispenser] Jammed changed"), QStringList());
        QCOMPARE(dispenser->cartridge(), QStringLiteral("empty"));

        // Republishing the identical status emits nothing, which shows that every setter compares
        // before it signals.
        order.clear();
        f->publish(Base + "/status", status);
        QVERIFY(f->sync());
        QCOMPARE(order.names(), QStringList());

        // Offline: only active changes; the sensors keep their values.
        log.clear();
        f->publish(Base + "/status", R"({"service":false})");
        QVERIFY(f->sync());
        QCOMPARE(order.names(), QStringList({ "active" }));
        QVERIFY(!dispenser->active());
        QVERIFY(dispenser->isDoorOpen());
        QVERIFY(dispenser->cardInRfid());
        QCOMPARE(log.count(QtInfoMsg, "[Dispenser] Active changed : false"), 1);

        order.clear();
        // This device object omits isCartridgeDoorOpen and cardInRfid, and those read as false, so
        // door and cardInRfid flip back. Active returns after the offline message, giving seven
        // signals in setter order, and the door log says Closed.
        f->publish(Base + "/status", R"({"service":true,"device":{"active":true,"isJammed":true,"cartridge":"ok","cartridgePercent":55,"cardInMouth":true}})");
        QVERIFY(f->sync());
        QCOMPARE(order.names(), QStringList({ "active", "isJammed", "isDoorOpen", "cardInMouth", "cardInRfid",
                                              "cartridge", "cartridgePercent" }));
        QCOMPARE(dispenser->cartridgePercent(), 55);
        QVERIFY(log.contains(QtInfoMsg, "[Dispenser] Jammed changed : true"));
        QVERIFY(log.contains(QtInfoMsg, "[Dispenser] Door state changed : Closed"));
    }

    // Values of the wrong type count as absent. "yes" and 1 give false, a cartridge of 5 gives an
    // empty string and "80" gives 0, while the well-typed cardInRfid is still applied.
    void statusWithWrongTypes()
    {
        QVERIFY(startBare());
        f->publish(Base + "/status", R"({"service":true,"device":{"active":"yes","isJammed":1,"cardInRfid":true,"cartridge":5,"cartridgePercent":"80"}})");
        QVERIFY(f->sync());
        QVERIFY(!dispenser->active());
        QVERIFY(!dispenser->isJammed());
        QVERIFY(dispenser->cardInRfid());
        QCOMPARE(dispenser->cartridge(), QString());
        QCOMPARE(dispenser->cartridgePercent(), 0);
    }

    // Card topics emit their signal for an empty payload, an object, an array, and payloads that
    // contain NUL bytes. Unparsable text on a card topic or on status emits nothing and logs one
    // parse error.
    void cardEvents_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("signal"); // empty: none, logged as unparsable
        QTest::newRow("removed empty") << "/card/removed" << QByteArray() << "removed";
        QTest::newRow("removed object") << "/card/removed" << QByteArray(R"({"uid":"x"})") << "removed";
        QTest::newRow("removed array") << "/card/removed" << QByteArray("[1]") << "removed";
        QTest::newRow("inserted empty") << "/card/inserted" << QByteArray() << "inserted";
        QTest::newRow("disposed object") << "/card/disposed" << QByteArray("{}") << "disposed";
        QTest::newRow("disposed NUL tail") << "/card/disposed" << QByteArray("{}\0garbage", 10) << "disposed";
        QTest::newRow("NUL first") << "/card/inserted" << QByteArray("\0{{", 3) << "inserted";
        QTest::newRow("inserted garbage") << "/card/inserted" << QByteArray("garbage") << "";
        QTest::newRow("status garbage") << "/status" << QByteArray("{\"service\":") << "";
        QTest::newRow("huge garbage") << "/status" << QByteArray(100000, '{') << "";
    }
    // For the huge row, 100000 '{' bytes are logged as the first 300 bytes followed by "...
    // (100000 bytes)". Shorter payloads appear whole.
    void cardEvents()
    {
        QFETCH(QString, suffix);
        QFETCH(QByteArray, payload);
        QFETCH(QString, signal);
        QVERIFY(startBare());
        LogCapture log;
        SignalOrder order;
        watchAll(order, dispenser.get());
        f->publish(Base + suffix, payload);
        QVERIFY(f->sync());
        if (signal.isEmpty()) {
            QCOMPARE(order.names(), QStringList());
            // A few hundred bytes of it and its size, not the whole payload.
            const QString quoted = payload.size() <= 300 ? QString::fromUtf8(payload)
                                                         : QString::fromUtf8(payload.left(300))
                                                               + QStringLiteral("... (%1 bytes)").arg(payload.size());
            // Matches the full critical line exactly once: the message, the topic, the quoted
            // payload and the closing " )", so each bad message logs one error.
            QCOMPARE(log.count(QtCriticalMsg, "[Dispenser] ERROR: Failed to parse JSON message (topic=" + Base + suffix
                                                  + ") :" + quoted + " )"),
                     1);
        } else {
            QCOMPARE(order.names(), QStringList({ signal }));
            QCOMPARE(log.startingWith("[Dispenser] ERROR"), QStringList());
        }
        // Survived: the next event still arrives.
        order.clear();
        // An empty payload on the disposal topic still counts as an event, so this probe works
        // after any row.
        f->publish(Base + "/card/disposed", "");
        QVERIFY(f->sync());
        QCOMPARE(order.names(), QStringList({ "disposed" }));
    }

    // --- commands against the simulated dispenser ----------------------------

    void issueEjectTakeAndRefusals()
    {
        // Walks one card through issue, eject, accept and dispose. Each answer can arrive before
        // the matching status, so sensor values are polled with QTRY rather than read at the
        // answer.
        QVERIFY(startLane());
        auto issued = run(dispenser->issue());
        QVERIFY(issued->resolved);
        QCOMPARE(issued->result.code, 0);
        QCOMPARE(issued->result.description, QString());
        QTRY_VERIFY_WITH_TIMEOUT(dispenser->cardInRfid(), 5000);
        // Issuing takes one card from the cartridge, so the percent drops from 100 to 99 and the
        // state reads "ok".
        QCOMPARE(dispenser->cartridgePercent(), 99);
        QCOMPARE(dispenser->cartridge(), QStringLiteral("ok"));

        // The position is occupied: the service refuses with code 14.
        auto again = run(dispenser->issue());
        QVERIFY(!again->resolved);
        QCOMPARE(again->result.code, 14);
        QCOMPARE(again->result.description, QStringLiteral("Card already in RFID position"));
        // The refused issue took no card, so the count stays at 99.
        QCOMPARE(f->sim->world().cartridgeCount(), 99);

        auto ejected = run(dispenser->eject());
        QVERIFY(ejected->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(dispenser->cardInMouth(), 5000);
        QVERIFY(!dispenser->cardInRfid());

        // Eject with nothing at the RFID position is refused with the simulator's NoCardInRfid
        // code.
        auto nothing = run(dispenser->eject());
        QVERIFY(!nothing->resolved);
        QCOMPARE(nothing->result.code, int(DispenserServiceSim::NoCardInRfid));

        auto accepted = run(dispenser->accept());
        QVERIFY(accepted->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(dispenser->cardInRfid(), 5000);
        QVERIFY(!dispenser->cardInMouth());

        QSignalSpy disposed(dispenser.get(), &Dispenser::cardDisposed);
        auto gone = run(dispenser->dispose());
        QVERIFY(gone->resolved);
        QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!dispenser->cardInRfid(), 5000);
        // The disposed card lands in the storage box.
        QCOMPARE(f->sim->world().storageBox().size(), 1);

        // Accept with an empty mouth is refused with code and text from the simulator.
        auto noMouth = run(dispenser->accept());
        QCOMPARE(noMouth->result.code, int(DispenserServiceSim::NoCardInMouth));
        QCOMPARE(noMouth->result.description, QStringLiteral("No card in mouth"));
    }

    // The answer comes before the sensor report and the disposal event.
    void answerBeforeEvents()
    {
        QVERIFY(startLane());
        QVERIFY(run(dispenser->issue())->resolved);
        QTRY_VERIFY_WITH_TIMEOUT(dispenser->cardInRfid(), 5000);
        SignalOrder order;
        watchAll(order, dispenser.get());
        // The Deferred is kept so done can be attached after the call. atAnswer snapshots the
        // signal names at the moment the answer arrives.
        Deferred<Dispenser::Result> d = dispenser->dispose();
        QStringList atAnswer;
        d.done([&order, &atAnswer](Dispenser::Result) { atAnswer = order.names(); });
        // The disposal event comes first, then the sensor change. An empty atAnswer proves the
        // done callback ran before either signal.
        QTRY_COMPARE_WITH_TIMEOUT(order.names(), QStringList({ "disposed", "cardInRfid" }), 5000);
        QCOMPARE(atAnswer, QStringList());
    }

    // The SensorFirst fault on /eject makes the simulator report the sensor before it answers. A
    // done callback therefore already sees cardInMouth true.
    void sensorReportBeforeAnswer()
    {
        QVERIFY(startLane());
        QVERIFY(run(dispenser->issue())->resolved);
        SimFault fault;
        fault.mode = SimFault::SensorFirst;
        fault.method = "/eject";
        f->sim->dispenser().addFault(fault);
        bool mouthAtAnswer = false;
        Deferred<Dispenser::Result> d = dispenser->eject();
        d.done([&](Dispenser::Result) { mouthAtAnswer = dispenser->cardInMouth(); });
        QVERIFY(run(d)->resolved);
        QVERIFY(mouthAtAnswer);
    }

    // reason names a boolean Dispenser property that shows the fault. The empty and inactive rows
    // have no such flag and are checked through cartridge and active instead.
    void refusals_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("reason"); // dispenser property that shows it
        QTest::newRow("jam") << "jam" << 3 << "Dispenser jammed" << "isJammed";
        QTest::newRow("door") << "door" << 4 << "Cartridge door open" << "isDoorOpen";
        QTest::newRow("empty") << "empty" << 2 << "Cartridge empty" << "";
        QTest::newRow("inactive") << "inactive" << 1 << "Device not active" << "";
    }
    // Sets the fault in the simulator, then syncs so the Dispenser has the resulting status before
    // issue is tried. property(reason.toLatin1()) reads the flag by name.
    void refusals()
    {
        QFETCH(QString, fault);
        QFETCH(int, code);
        QFETCH(QString, description);
        QFETCH(QString, reason);
        QVERIFY(startLane());
        DispenserServiceSim& sim = f->sim->dispenser();
        if (fault == "jam")
            sim.setJammed(true);
        else if (fault == "door")
            sim.setDoorOpen(true);
        else if (fault == "empty")
            sim.setCartridge(0);
        else
            sim.setDeviceActive(false);
        QVERIFY(f->sync());
        if (!reason.isEmpty())
            QVERIFY(dispenser->property(reason.toLatin1()).toBool());
        if (fault == "empty")
            QCOMPARE(dispenser->cartridge(), QStringLiteral("empty"));
        if (fault == "inactive")
            QVERIFY(!dispenser->active());
        auto out = run(dispenser->issue());
        QVERIFY(!out->resolved);
        QCOMPARE(out->result.code, code);
        QCOMPARE(out->result.description, description);
        // A refused issue moves no card into the RFID position.
        QVERIFY(!dispenser->cardInRfid());
    }

    // A Refuse fault answers /accept/enable with the chosen code and text, and autoAccept stays
    // off. The second enableAccept succeeds, so this fault affected only one call.
    void refusalWithChosenCode()
    {
        QVERIFY(startLane());
        SimFault fault;
        fault.mode = SimFault::Refuse;
        fault.method = "/accept/enable";
        fault.code = 42;
        fault.text = "Shutter blocked";
        f->sim->dispenser().addFault(fault);
        auto out = run(dispenser->enableAccept());
        QVERIFY(!out->resolved);
        QCOMPARE(out->result.code, 42);
        QCOMPARE(out->result.description, QStringLiteral("Shutter blocked"));
        QVERIFY(!f->sim->dispenser().autoAccept());
        QVERIFY(run(dispenser->enableAccept())->resolved);
        QVERIFY(f->sim->dispenser().autoAccept());
        QVERIFY(run(dispenser->disableAccept())->resolved);
        QVERIFY(!f->sim->dispenser().autoAccept());
    }

    // completed must be the boolean true to resolve with code 0. Otherwise the command fails with
    // error.code and error.description, or 0 and "" when they are absent; "code zero" and
    // "completed as number" fail too. A JSON array or unparsable text fails with -1 and "Invalid
    // response", yet an empty payload gives 0 and "".
    void replies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("resolved");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");
        QTest::newRow("completed") << QByteArray(R"({"completed":true,"other":1})") << true << 0 << "";
        QTest::newRow("refused") << QByteArray(R"({"completed":false,"error":{"code":5,"description":"Bad"}})") << false << 5 << "Bad";
        QTest::newRow("no code") << QByteArray(R"({"completed":false,"error":{"description":"Bad"}})") << false << 0 << "Bad";
        QTest::newRow("code zero") << QByteArray(R"({"error":{"code":0}})") << false << 0 << "";
        QTest::newRow("empty object") << QByteArray("{}") << false << 0 << "";
        QTest::newRow("empty payload") << QByteArray("") << false << 0 << "";
        QTest::newRow("completed as number") << QByteArray(R"({"completed":1})") << false << 0 << "";
        QTest::newRow("array") << QByteArray("[true]") << false << -1 << "Invalid response";
        QTest::newRow("garbage") << QByteArray("ok!") << false << -1 << "Invalid response";
    }
    // answerRaw makes the fixture answer any request under Base with these bytes. eject only
    // carries the reply through the Dispenser's parsing.
    void replies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, resolved);
        QFETCH(int, code);
        QFETCH(QString, description);
        QVERIFY(startBare());
        f->answerRaw(Base, [reply](const QString&, const QByteArray&) { return reply; });
        auto out = run(dispenser->eject());
        QVERIFY(out->settled);
        QCOMPARE(out->resolved, resolved);
        QCOMPARE(out->result.code, code);
        QCOMPARE(out->result.description, description);
    }

    // One command after another, each awaited, so methods lines up with call order. Every request
    // body is an empty JSON object.
    void everyCommandGoesToItsTopic()
    {
        QVERIFY(startBare());
        QStringList methods;
        QList<QByteArray> requests;
        f->answerRaw(Base, [&](const QString& method, const QByteArray& request) {
            methods << method;
            requests << request;
            return QByteArray(R"({"completed":true})");
        });
        QVERIFY(run(dispenser->accept())->resolved);
        QVERIFY(run(dispenser->issue())->resolved);
        QVERIFY(run(dispenser->dispose())->resolved);
        QVERIFY(run(dispenser->eject())->resolved);
        QVERIFY(run(dispenser->collect())->resolved);
        QVERIFY(run(dispenser->enableAccept())->resolved);
        QVERIFY(run(dispenser->disableAccept())->resolved);
        QCOMPARE(methods, QStringList({ "/accept", "/issue", "/dispose", "/eject", "/collect", "/accept/enable",
                                        "/accept/disable" }));
        for (const QByteArray& r : requests)
            QCOMPARE(r, QByteArray("{}"));
    }

    // The default timeout is 30000 ms. It is cut to 300, and the Unanswered fault keeps /issue
    // from being answered. The lower bound of 250 leaves room for timer slack, and the result is
    // -1 with "Timeout".
    void silentServiceGivesMinusOne()
    {
        QVERIFY(startLane());
        QCOMPARE(dispenser->commandTimeout(), 30000);
        dispenser->setCommandTimeout(300);
        SimFault fault;
        fault.mode = SimFault::Unanswered;
        fault.method = "/issue";
        f->sim->dispenser().addFault(fault);
        QElapsedTimer timer;
        timer.start();
        auto out = run(dispenser->issue());
        QVERIFY(out->settled);
        QVERIFY(timer.elapsed() >= 250);
        QCOMPARE(out->result.code, -1);
        QCOMPARE(out->result.description, QStringLiteral("Timeout"));
        // Nothing moved: the unanswered command was not carried out.
        QVERIFY(f->sync());
        QVERIFY(!dispenser->cardInRfid());
    }

    // An offline service first shows up as active false. A command then fails with the same -1 and
    // "Timeout" as an unanswered one, and coming back online restores active.
    void offlineService()
    {
        QVERIFY(startLane());
        dispenser->setCommandTimeout(300);
        f->sim->dispenser().setOffline(true);
        QTRY_VERIFY_WITH_TIMEOUT(!dispenser->active(), 5000);
        auto out = run(dispenser->issue());
        QCOMPARE(out->result.code, -1);
        QCOMPARE(out->result.description, QStringLiteral("Timeout"));
        f->sim->dispenser().setOffline(false);
        QTRY_VERIFY_WITH_TIMEOUT(dispenser->active(), 5000);
    }

    // A client that never connected makes both a command and waitCollect fail with "Not
    // connected". Each run is capped at 1000 ms.
    void notConnected()
    {
        manager::MqttClient client;
        Dispenser offline(client, Base);
        auto out = run(offline.issue(), 1000);
        QCOMPARE(out->result.code, -1);
        QCOMPARE(out->result.description, QStringLiteral("Not connected"));
        auto wait = run(offline.waitCollect(1), 1000);
        QCOMPARE(wait->result.code, -1);
        QCOMPARE(wait->result.description, QStringLiteral("Not connected"));
    }

    // Both calls are sent without waiting. Request ids are decimal strings counting up from "1" in
    // call order for this Dispenser.
    void callIds()
    {
        QVERIFY(startLane());
        dispenser->enableAccept();
        dispenser->disableAccept();
        QTRY_COMPARE_WITH_TIMEOUT(f->sim->dispenser().requestCount(), 2, 5000);
        QCOMPARE(f->sim->dispenser().requests("/accept/enable").at(0).id, QStringLiteral("1"));
        QCOMPARE(f->sim->dispenser().requests("/accept/disable").at(0).id, QStringLiteral("2"));
    }

    // --- the driver -----------------------------------------------------------

    void waitCollectWhenTaken()
    {
        // waitCollect takes seconds: a value of 1 gives up after about 1000 ms in
        // waitCollectTimesOut, so 10 here leaves the card ample time.
        QVERIFY(startLane());
        QVERIFY(run(dispenser->issue())->resolved);
        QVERIFY(run(dispenser->eject())->resolved);
        QSignalSpy removed(dispenser.get(), &Dispenser::cardRemoved);
        auto out = watch(dispenser->waitCollect(10));
        QVERIFY(f->sync());
        // After a sync the wait is still open, so it settles only on a removal and not on earlier
        // traffic.
        QVERIFY(!out->settled);
        QVERIFY(f->sim->takeCard());
        WAIT_SETTLED(out, 5000);
        QVERIFY(out->resolved);
        QCOMPARE(out->result.code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!dispenser->cardInMouth(), 5000);
        QCOMPARE(f->sim->world().hand().size(), 1);
        // The removal subscription survives the wait.
        f->publish(Base + "/card/removed", "{}");
        QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 2, 5000);
    }

    // waitCollect(1) fails after about a second with -1 and "Timeout". The bound of 900 ms leaves
    // room for timer slack.
    void waitCollectTimesOut()
    {
        QVERIFY(startLane());
        QElapsedTimer timer;
        timer.start();
        auto out = watch(dispenser->waitCollect(1));
        WAIT_SETTLED(out, 5000);
        QVERIFY(timer.elapsed() >= 900);
        QVERIFY(!out->resolved);
        QCOMPARE(out->result.code, -1);
        QCOMPARE(out->result.description, QStringLiteral("Timeout"));
    }

    // Any message on the removal topic means the card was taken.
    void waitCollectTakesAnyPayload_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("object") << QByteArray(R"({"uid":"x"})");
        QTest::newRow("array") << QByteArray("[1,2]");
        QTest::newRow("text") << QByteArray("taken");
        QTest::newRow("number") << QByteArray("1");
    }
    void waitCollectTakesAnyPayload()
    {
        QFETCH(QByteArray, payload);
        QVERIFY(startBare());
        // The sync makes sure the wait is listening before the removal is published, whatever the
        // payload.
        auto out = watch(dispenser->waitCollect(5));
        QVERIFY(f->sync());
        f->publish(Base + "/card/removed", payload);
        WAIT_SETTLED(out, 5000);
        QVERIFY(out->resolved);
        QCOMPARE(out->result.code, 0);
        QCOMPARE(out->result.description, QString());
    }

    // With auto-accept on, an inserted card passes the mouth sensor in and out. The RFID sensor is
    // set before cardInserted fires, so the insertion event comes last.
    void insertWithAutoAccept()
    {
        QVERIFY(startLane());
        QVERIFY(run(dispenser->enableAccept())->resolved);
        SignalOrder order;
        watchAll(order, dispenser.get());
        QVERIFY(f->sim->insertCard(f->sim->makeCard(12)));
        QTRY_COMPARE_WITH_TIMEOUT(order.names().count("inserted"), 1, 5000);
        QCOMPARE(order.names(), QStringList({ "cardInMouth", "cardInMouth", "cardInRfid", "inserted" }));
        QVERIFY(dispenser->cardInRfid());
        QVERIFY(!dispenser->cardInMouth());
    }

    // Without auto-accept, the card stays in the mouth and no insertion event fires, even after a
    // sync.
    void insertWithoutAutoAccept()
    {
        QVERIFY(startLane());
        QSignalSpy inserted(dispenser.get(), &Dispenser::cardInserted);
        QVERIFY(f->sim->insertCard(f->sim->makeCard(12)));
        QTRY_VERIFY_WITH_TIMEOUT(dispenser->cardInMouth(), 5000);
        QVERIFY(f->sync());
        QCOMPARE(inserted.count(), 0);
        QVERIFY(!dispenser->cardInRfid());
        // A second card does not fit in the mouth.
        QVERIFY(!f->sim->insertCard(f->sim->makeCard(12)));
    }

    // The raw client subscribes to the LED topic, and syncThrough waits until that subscription is
    // in place before any LED message is sent.
    void leds()
    {
        QVERIFY(startLane());
        f->raw->subscribe(Base + "/led/set", 0);
        QVERIFY(syncThrough(*f->client, *f->raw));
        QList<QByteArray> seen;
        QObject::connect(f->raw.get(), &manager::MqttClient::received, f->raw.get(),
                         [&seen](const QByteArray& data, const QByteArray& topic) {
                             if (topic.endsWith("/led/set"))
                                 seen << data;
                         });
        QVERIFY(dispenser->setLEDs(1));
        QVERIFY(dispenser->setLEDs(2));
        // 3 | 4 is 7, which sets both low bits, so red and green are both true. The expected
        // object holds only those two keys.
        QVERIFY(dispenser->setLEDs(3 | 4));
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 3, 5000);
        QCOMPARE(QJsonDocument::fromJson(seen[0]).object(), QJsonObject({ { "red", true }, { "green", false } }));
        QCOMPARE(QJsonDocument::fromJson(seen[1]).object(), QJsonObject({ { "red", false }, { "green", true } }));
        QCOMPARE(QJsonDocument::fromJson(seen[2]).object(), QJsonObject({ { "red", true }, { "green", true } }));
        QVERIFY(seen[0].contains('\n')); // indented
    }
};

// Runs the tests under a QCoreApplication with no GUI. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestDispenser)
#include "tst_dispenser.moc"

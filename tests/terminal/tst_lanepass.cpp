// Whole vehicle passes through both lanes against every simulator: broker,
// RFID reader and dispenser services, barrier controller, cameras, service
// bus and card back office. Each case names the session states the pass went
// through (the screens follow them) and the transaction it left.

#include "card/cardissuer.h"
#include "card/dispenser.h"
#include "sim/simcard.h"
#include "terminal/issueengine.h"
#include "tests/support/logcapture.h"
#include "tests/support/settingssandbox.h"
#include "tests/support/terminallane.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <functional>

namespace {

using Drive = std::function<bool(TerminalLane&)>;
using States = QList<Session::State>;

// These constants only let the table rows below name session states without the class prefix. They
// hold the same values as the enumeration.
const Session::State Idle = Session::Idle;
const Session::State DataCollect = Session::DataCollect;
const Session::State WaitUser = Session::WaitUser;
const Session::State Permission = Session::Permission;
const Session::State CardProcess = Session::CardProcess;
const Session::State WaitCollect = Session::WaitCollect;
const Session::State Exit = Session::Exit;
const Session::State PostExit = Session::PostExit;
const Session::State Error = Session::Error;

// Steps of a pass, each true when it went as the lane expects.
Drive vehicle()
{
    // The step's result is whatever lane.remote returns for the loop-present topic, so a command
    // that is not delivered fails the whole pass at this step.
    return [](TerminalLane& lane) { return lane.remote(QStringLiteral("zarn/ui/loop/present")); };
}
Drive leaves()
{
    // This sends the loop-free command. The row where the vehicle leaves before the button uses it
    // to end the pass without a transaction.
    return [](TerminalLane& lane) { return lane.remote(QStringLiteral("zarn/ui/loop/free")); };
}
Drive button()
{
    // This is the same remote command path as vehicle(), on the button topic. The issuing rows
    // send it after WaitUser, and one row sends it before the vehicle is read.
    return [](TerminalLane& lane) { return lane.remote(QStringLiteral("zarn/ui/button")); };
}
// The default wait is 15000 ms. The card-not-taken row passes 20000 because the session reaches
// Error only after the collect wait has run out.
Drive reach(Session::State state, int timeoutMs = 15000)
{
    return [state, timeoutMs](TerminalLane& lane) { return lane.waitState(state, timeoutMs); };
}
// The driver takes the card the lane hands out (or back).
Drive take()
{
    // The poll runs for up to 20000 ms. It accepts Error as well as WaitCollect because failed
    // collecting passes hand the card back while in Error. The step succeeds only if a card is at
    // the mouth and takeCard then returns a non-null card.
    return [](TerminalLane& lane) {
        return lane.waitFor([&lane]() {
                   const Session::State state = lane.session->state();
                   return (state == Session::WaitCollect || state == Session::Error)
                          && !lane.sim->world().mouth().isNull();
               }, 20000)
               && !lane.sim->takeCard().isNull();
    };
}
// The driver inserts a card of that customs office (-1: a blank card).
Drive insert(int customsId)
{
    return [customsId](TerminalLane& lane) {
        // It first waits until the mouth is empty, so a card handed back earlier is not pushed
        // over, and then inserts a fresh card made for customsId. The step fails if insertCard
        // refuses it.
        return lane.waitFor([&lane]() { return lane.sim->world().mouth().isNull(); })
               && lane.sim->insertCard(lane.sim->makeCard(customsId, 1));
    };
}
// This wraps a side effect, such as a refused permission or a jammed dispenser, as a step that
// always succeeds. The side effect then happens at its exact place in the step list.
Drive run(const std::function<void(TerminalLane&)>& action)
{
    return [action](TerminalLane& lane) {
        action(lane);
        return true;
    };
}
// The steps run in order and stop at the first false one, logging its 1-based number. For example,
// if take() fails in { vehicle, reach, button, take, reach }, the warning reads "step 4 did not
// happen" and the last reach never runs.
Drive steps(const QList<Drive>& list)
{
    return [list](TerminalLane& lane) {
        for (int i = 0; i < list.size(); ++i)
            if (!list.at(i)(lane)) {
                qWarning("step %d did not happen", i + 1);
                return false;
            }
        return true;
    };
}

} // namespace

// Registering Drive and States as meta-types lets them be test data columns and be read back with
// QFETCH in pass().
Q_DECLARE_METATYPE(Drive)
Q_DECLARE_METATYPE(States)

class TestLanePass : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before all cases and checks the settings sandbox shared by every case.
    void initTestCase();
    void pass_data();
    void pass();
    // This case runs without cameras, card back office or service bus. It checks that a stopped
    // issuing lane stops retrying card preparation and that it recovers after a restart.
    void stoppedIssuingLanePausesPreparation();
    void lateCardAfterPassIsHandedBack();
    void unreadableCardAfterPassClosesItOnce();

private:
    // The sandbox lives as long as the test object, so every case runs inside the same sandboxed
    // settings.
    SettingsSandbox m_settings;
};

void TestLanePass::initTestCase()
{
    QVERIFY(m_settings.isValid());
}

void TestLanePass::pass_data()
{
    QTest::addColumn<int>("lane");
    QTest::addColumn<bool>("esb");
    QTest::addColumn<Drive>("drive");
    QTest::addColumn<States>("states");
    QTest::addColumn<QString>("transaction"); // type; empty: none
    QTest::addColumn<QString>("error");       // errorDetails begin with it

    // Lane types go into an int column. pass() turns them back with LaneSim::LaneType(lane).
    const int issuing = LaneSim::Vending;
    const int collecting = LaneSim::Collecting;
    // The states of a full successful pass. The list starts at DataCollect because pass() clears
    // the recorded states once the lane is Idle, so the starting Idle never appears.
    const States issued { DataCollect, WaitUser, Permission, CardProcess, WaitCollect, Exit, PostExit, Idle };
    // A successful collecting pass goes through the same states as an issuing one; only the
    // transaction type differs.
    const States scanned = issued;

    // The basic issuing pass: loop, WaitUser, button, card taken, barrier. Every state is reached
    // and one ISSUANCE transaction is sent with no error.
    QTest::newRow("issuing: loop, button, card taken, barrier")
        << issuing << true << steps({ vehicle(), reach(WaitUser), button(), take(), reach(PostExit) }) << issued
        << "ISSUANCE" << "";
    // The button is pressed before the vehicle is on the loop. The expected list has no WaitUser,
    // so the session goes from DataCollect straight to Permission.
    QTest::newRow("issuing: button before the data are in")
        << issuing << true << steps({ button(), take(), reach(PostExit) })
        << States { DataCollect, Permission, CardProcess, WaitCollect, Exit, PostExit, Idle } << "ISSUANCE" << "";
    // With the bus off, the states and the ISSUANCE transaction are the same. pass() then checks
    // that no permission or ALPR request reached the bus simulator.
    QTest::newRow("issuing: service bus stopped")
        << issuing << false << steps({ vehicle(), reach(WaitUser), button(), take(), reach(PostExit) }) << issued
        << "ISSUANCE" << "";
    // The refusal is set before the vehicle arrives. The pass goes from Permission to Error
    // without CardProcess, and the reason must open the report's errorDetails.
    QTest::newRow("issuing: permission refused")
        << issuing << true
        << steps({ run([](TerminalLane& lane) {
                       lane.esb.setDefaultPermission(QStringLiteral("CLOSED"), QStringLiteral("No entry today"));
                   }),
                   vehicle(), reach(WaitUser), button(), reach(Error) })
        << States { DataCollect, WaitUser, Permission, Error, Idle } << "ERROR_REPORT" << "No entry today";
    // Nobody takes the card, so the session only falls to Error after the collect wait. The longer
    // 20000 ms reach covers that.
    QTest::newRow("issuing: card not taken")
        << issuing << true << steps({ vehicle(), reach(WaitUser), button(), reach(Error, 20000) })
        << States { DataCollect, WaitUser, Permission, CardProcess, WaitCollect, Error, Idle } << "ERROR_REPORT"
        << "Card not collected";
    // The jam is set only after WaitUser, once the first card is already prepared. The pass
    // therefore still reaches WaitCollect before failing with "Eject failed".
    QTest::newRow("issuing: dispenser jammed mid-pass")
        << issuing << true
        << steps({ vehicle(), reach(WaitUser), run([](TerminalLane& lane) { lane.sim->dispenser().setJammed(true); }),
                   button(), reach(Error) })
        << States { DataCollect, WaitUser, Permission, CardProcess, WaitCollect, Error, Idle } << "ERROR_REPORT"
        << "Eject failed";
    // No transaction is expected, which the two empty strings mean. pass() then checks that
    // nothing at all is sent.
    QTest::newRow("issuing: vehicle leaves before the button")
        << issuing << true << steps({ vehicle(), reach(WaitUser), leaves(), reach(Idle) })
        << States { DataCollect, WaitUser, Idle } << "" << "";
    // The barrier controller is stopped before the button and started again in Exit. The
    // operator's open command is sent only once the terminal sees the controller active again, and
    // the pass must still end with the full issued sequence.
    QTest::newRow("issuing: barrier disconnected, opened by the operator")
        << issuing << true
        << steps({ vehicle(), reach(WaitUser), run([](TerminalLane& lane) { lane.barrier.stop(); }), button(), take(),
                   reach(Exit), run([](TerminalLane& lane) { lane.barrier.start(); }),
                   [](TerminalLane& lane) {
                       return lane.waitFor([&lane]() { return lane.terminal->barrier()->active(); }, 15000);
                   },
                   run([](TerminalLane& lane) { lane.remote(QStringLiteral("zarn/ui/barrier/open")); }),
                   reach(PostExit, 15000) })
        << issued << "ISSUANCE" << "";
    // The broker is restarted while the session waits for the user. The step below waits until
    // both the client and the raw connection are back before the button is sent.
    QTest::newRow("issuing: broker restarted mid-pass")
        << issuing << true
        << steps({ vehicle(), reach(WaitUser), run([](TerminalLane& lane) { lane.broker.restart(); }),
                   [](TerminalLane& lane) {
                       return lane.waitFor([&lane]() { return lane.client->isConnected() && lane.raw->isConnected(); });
                   },
                   // The client subscribes its topics again after the reconnection.
                   [](TerminalLane& lane) {
                       // One press could be lost before the topics are subscribed again, so the
                       // button is sent on every poll until the session leaves WaitUser.
                       return lane.waitFor([&lane]() {
                           lane.remote(QStringLiteral("zarn/ui/button"));
                           return lane.session->state() != WaitUser;
                       }, 15000);
                   },
                   take(), reach(PostExit) })
        << issued << "ISSUANCE" << "";

    // The basic collecting pass: a card of the lane's own customs office is read, checked, written
    // and taken. One SCAN transaction is expected.
    QTest::newRow("collecting: card inserted, checked, written back, taken")
        << collecting << true
        << steps({ vehicle(), reach(WaitUser), insert(TerminalLane::customsId()), take(), reach(PostExit) }) << scanned
        << "SCAN" << "";
    // The card goes in before the loop reports the vehicle. As with the early button, WaitUser is
    // not among the expected states.
    QTest::newRow("collecting: card inserted before the vehicle is read")
        << collecting << true << steps({ insert(TerminalLane::customsId()), take(), reach(PostExit) })
        << States { DataCollect, Permission, CardProcess, WaitCollect, Exit, PostExit, Idle } << "SCAN" << "";
    QTest::newRow("collecting: service bus stopped")
        << collecting << false
        << steps({ vehicle(), reach(WaitUser), insert(TerminalLane::customsId()), take(), reach(PostExit) }) << scanned
        << "SCAN" << "";
    // Customs id 999 is not the lane's, so the card fails after Permission and CardProcess. The
    // last take() then collects the card handed back in Error.
    QTest::newRow("collecting: wrong customs id, card handed back")
        << collecting << true << steps({ vehicle(), reach(WaitUser), insert(999), reach(Error), take() })
        << States { DataCollect, WaitUser, Permission, CardProcess, Error, Idle } << "ERROR_REPORT"
        << "Invalid card: wrong customsId";
    // A blank card fails straight from WaitUser, with no Permission state. pass() therefore checks
    // no permission or ALPR request counts for this row.
    QTest::newRow("collecting: blank card, handed back")
        << collecting << true << steps({ vehicle(), reach(WaitUser), insert(-1), reach(Error), take() })
        << States { DataCollect, WaitUser, Error, Idle } << "ERROR_REPORT" << "Invalid card";
    // Like the issuing refusal, but on a collecting lane. The inserted card must also be handed
    // back in Error.
    QTest::newRow("collecting: permission refused, card handed back")
        << collecting << true
        << steps({ run([](TerminalLane& lane) {
                       lane.esb.setDefaultPermission(QStringLiteral("CLOSED"), QStringLiteral("Customs hold"));
                   }),
                   vehicle(), reach(WaitUser), insert(TerminalLane::customsId()), reach(Error), take() })
        << States { DataCollect, WaitUser, Permission, Error, Idle } << "ERROR_REPORT" << "Customs hold";
}

// Each row gets its own fixture. The row's drive runs only once the terminal is Ready, the bus is
// online when used, and an issuing lane has its first card prepared.
void TestLanePass::pass()
{
    QFETCH(int, lane);
    QFETCH(bool, esb);
    QFETCH(Drive, drive);
    QFETCH(States, states);
    QFETCH(QString, transaction);
    QFETCH(QString, error);

    TerminalLane::Options options;
    options.lane = LaneSim::LaneType(lane);
    options.esb = esb;
    TerminalLane fixture;
    // On failure the fixture's own error text becomes the test message.
    QVERIFY2(fixture.start(options), qPrintable(fixture.error));
    fixture.terminal->start();
    QVERIFY(fixture.waitState(Idle));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.terminal->state(), Terminal::Ready, 15000);
    if (esb)
        QTRY_COMPARE_WITH_TIMEOUT(fixture.terminal->esb()->state(), Backend::ESB::Online, 15000);
    // This waits for the first card's preparation to finish so the pass does not race it. The cast
    // assumes a vending lane runs an IssueEngine.
    if (options.lane == LaneSim::Vending) // the card of the first pass is ready
        QTRY_VERIFY_WITH_TIMEOUT(!static_cast<IssueEngine*>(fixture.terminal->engine())->preparing(), 15000);
    // Clearing here leaves only the states of this pass in the list. That is why every expected
    // list starts after the initial Idle.
    fixture.states.clear();
    // The uuid is taken while the session is still Idle. The transaction must carry that same
    // uuid, so the session's id for the pass is set before it starts.
    const QString uuid = fixture.session->uuid();

    QVERIFY(drive(fixture));
    // Back in Idle after the pass (2000 ms after a success, 5000 ms and the
    // card hand-back after a failure).
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.states.isEmpty() && fixture.states.last() == Idle, 20000);
    QCOMPARE(fixture.states, states);

    if (transaction.isEmpty()) {
        // The 300 ms pause gives a late transaction time to arrive, so the check for zero is not
        // made too early.
        QTest::qWait(300);
        QCOMPARE(fixture.transactions().size(), 0);
        return;
    }
    // Exactly one transaction per pass. A second send would fail this comparison once the count
    // settles.
    QTRY_COMPARE_WITH_TIMEOUT(fixture.transactions().size(), 1, 10000);
    const QJsonObject sent = fixture.transactions().first();
    QCOMPARE(sent.value("type").toString(), transaction);
    // Both transactionUid and ruzivDbRecordId must equal the session uuid taken before the pass.
    QCOMPARE(sent.value("transactionUid").toString(), uuid);
    QCOMPARE(sent.value("ruzivDbRecordId").toString(), uuid);
    QCOMPARE(sent.value("deviceSerial").toString(), TerminalLane::deviceId());
    if (error.isEmpty()) {
        // On success errorDetails must be absent or null, not merely an empty string. The cardUid
        // must match the last card in the driver's hand.
        QVERIFY(sent.value("errorDetails").isNull());
        QVERIFY(!sent.value("cardUid").toString().isEmpty());
        // The card the driver holds is the one reported.
        QVERIFY(!fixture.sim->world().hand().isEmpty());
        QCOMPARE(sent.value("cardUid").toString(), fixture.sim->world().hand().last()->uid);
    } else {
        // Only the start of errorDetails is compared, so it can carry more detail. The failure
        // message prints the full text.
        QVERIFY2(sent.value("errorDetails").toString().startsWith(error),
                 qPrintable(sent.value("errorDetails").toString()));
    }

    // What the service bus was told.
    if (!esb) {
        // With the bus disabled, not one permission or ALPR request reaches the simulator.
        QCOMPARE(fixture.esb.requestCount(EsbSim::PermissionPath), 0);
        QCOMPARE(fixture.esb.requestCount(EsbSim::AlprFrontPath) + fixture.esb.requestCount(EsbSim::AlprBackPath), 0);
    } else if (states.contains(Permission)) {
        // Only passes that reached Permission ask for it, and exactly once. The ALPR request then
        // depends on the lane: the front one for issuing and the back one for collecting.
        QCOMPARE(fixture.esb.requestCount(EsbSim::PermissionPath), 1);
        if (options.lane == LaneSim::Vending) {
            // The front ALPR request is awaited with QTRY, while the back one is counted at once.
            QTRY_COMPARE_WITH_TIMEOUT(fixture.esb.requestCount(EsbSim::AlprFrontPath), 1, 5000);
            const QJsonObject front = fixture.esb.requests(EsbSim::AlprFrontPath).first().json;
            QCOMPARE(front.value("frontPlateNumber").toString(), QStringLiteral("ABC1234"));
            QCOMPARE(front.value("cardReaderId").toString(), TerminalLane::deviceId());
        } else {
            QCOMPARE(fixture.esb.requestCount(EsbSim::AlprBackPath), 1);
            const QJsonObject back = fixture.esb.requests(EsbSim::AlprBackPath).first().json;
            QCOMPARE(back.value("backPlateNumber").toString(), QStringLiteral("ABC1234"));
            QCOMPARE(back.value("containerISOCode").toString(), QStringLiteral("MSCU1234565"));
            // Both container cameras' images go along.
            QVERIFY(back.value("containerImages").toArray().size() >= 2);
        }
    }
}

// Cameras, card back office and bus are disabled, so only the dispenser and the preparation
// retries matter here.
void TestLanePass::stoppedIssuingLanePausesPreparation()
{
    TerminalLane::Options options;
    options.cameras = false;
    options.cardBo = false;
    options.esb = false;
    TerminalLane lane;
    QVERIFY2(lane.start(options), qPrintable(lane.error));
    // No card can be made ready: the preparation retries every second.
    lane.sim->dispenser().setJammed(true);
    // The capture starts before the terminal does, so it catches the first preparation failures.
    LogCapture log;
    lane.terminal->start();
    QVERIFY(lane.waitState(Idle));
    auto* engine = static_cast<IssueEngine*>(lane.terminal->engine());
    QVERIFY(engine);
    // At least two failures show that preparation is retried, not tried just once.
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("ERROR: Failed to prepare card")) >= 2, 10000);

    // The self-test takes the card issuer: no retry while stopped, and the
    // preparation is not left half-open.
    lane.terminal->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!engine->preparing(), 5000);
    const int failures = log.count(QStringLiteral("ERROR: Failed to prepare card"));
    QTest::qWait(IssueEngine::PrepareRetryMs * 2 + 500);
    QCOMPARE(log.count(QStringLiteral("ERROR: Failed to prepare card")), failures);

    // Started again with a working dispenser, the next pass gets its card.
    lane.sim->dispenser().setJammed(false);
    // Clearing the states lets waitState(Idle) below see the new start rather than the earlier
    // Idle.
    lane.states.clear();
    lane.terminal->start();
    QVERIFY(lane.waitState(Idle));
    // The log line shows a card became ready after the restart. The pass that follows must then
    // carry that card's id in WaitUser.
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("[IssueEngine] Card prepared : ")) >= 1, 10000);
    lane.remote(QStringLiteral("zarn/ui/loop/present"));
    QVERIFY(lane.waitState(WaitUser));
    QVERIFY(!lane.session->cardId().isEmpty());
}

void TestLanePass::lateCardAfterPassIsHandedBack()
{
    // A second, readable card pushed in while the barrier is open: it must
    // not become the card of the finished pass, and the driver gets it back.
    TerminalLane::Options options;
    options.lane = LaneSim::Collecting;
    TerminalLane lane;
    QVERIFY2(lane.start(options), qPrintable(lane.error));
    // The longer barrier dwell keeps the pass from leaving Exit before the late card goes in.
    lane.barrier.setDwellMs(3000);
    lane.terminal->start();
    QVERIFY(lane.waitState(Idle));
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->esb()->state(), Backend::ESB::Online, 15000);
    const QString uuid = lane.session->uuid();
    // The step functions are called directly here, outside steps(), and each result is checked on
    // its own.
    QVERIFY(insert(TerminalLane::customsId())(lane));
    QVERIFY(take()(lane));
    QVERIFY(lane.waitState(Exit));
    // The card the driver took becomes the pass's card, and the session's cardId must already
    // match it in Exit.
    const QString passCard = lane.sim->world().hand().last()->uid;
    QCOMPARE(lane.session->cardId(), passCard);

    // The capture starts after the pass card, so only the late card's warning is looked for.
    LogCapture log;
    SimCardPtr late = lane.sim->makeCard(TerminalLane::customsId(), 2);
    QVERIFY(lane.sim->insertCard(late));
    // The late card must be handed back with this warning. The session's cardId must still be the
    // pass card.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QtWarningMsg, QStringLiteral("[CollectEngine] WARN: Returning card that no pass takes")), 10000);
    QCOMPARE(lane.session->cardId(), passCard);
    QVERIFY(lane.takeCard());
    // The card handed back is the late one, by uid.
    QCOMPARE(lane.sim->world().hand().last()->uid, late->uid);

    // The pass still reaches PostExit and reports once. The report carries the pass card and the
    // uuid from before the pass, not the late card.
    QVERIFY(lane.waitState(PostExit, 15000));
    QTRY_COMPARE_WITH_TIMEOUT(lane.transactions().size(), 1, 10000);
    QCOMPARE(lane.transactions().first().value("cardUid").toString(), passCard);
    QCOMPARE(lane.transactions().first().value("transactionUid").toString(), uuid);
}

void TestLanePass::unreadableCardAfterPassClosesItOnce()
{
    // An unreadable card in PostExit shows the error and is handed back,
    // but the finished pass is not closed or reported again, and the timer
    // of the finished pass does not cut the hand-back or the next pass.
    TerminalLane::Options options;
    options.lane = LaneSim::Collecting;
    TerminalLane lane;
    QVERIFY2(lane.start(options), qPrintable(lane.error));
    lane.terminal->start();
    QVERIFY(lane.waitState(Idle));
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->esb()->state(), Backend::ESB::Online, 15000);
    // The spy starts before the pass, so the count below covers both the pass and the unreadable
    // card that follows.
    QSignalSpy finished(lane.terminal.get(), &Terminal::sessionFinished);
    QVERIFY(insert(TerminalLane::customsId())(lane));
    QVERIFY(take()(lane));
    QVERIFY(lane.waitState(PostExit, 15000));
    // From here the recorded states cover only what the blank card causes after PostExit.
    lane.states.clear();
    QVERIFY(insert(-1)(lane));
    QVERIFY(lane.waitState(Error));
    QCOMPARE(lane.session->error(), QStringLiteral("Invalid card"));
    // The hand-back outlasts the finished pass's 2000 ms.
    QTest::qWait(2500);
    QCOMPARE(lane.session->state(), Error);
    QVERIFY(lane.takeCard());
    QTRY_VERIFY_WITH_TIMEOUT(!lane.states.isEmpty() && lane.states.last() == Idle, 15000);
    // Only Error and Idle are expected, then one sessionFinished and still one SCAN transaction.
    // So the blank card neither closes the pass again nor sends an ERROR_REPORT.
    QCOMPARE(lane.states, (States { Error, Idle }));
    QCOMPARE(finished.count(), 1);
    // A short pause lets a wrong second transaction arrive before the count is checked.
    QTest::qWait(300);
    QCOMPARE(lane.transactions().size(), 1);
    QCOMPARE(lane.transactions().first().value("type").toString(), QStringLiteral("SCAN"));

    // The next pass runs whole.
    lane.states.clear();
    // A following pass must run whole and add a second SCAN transaction.
    QVERIFY(insert(TerminalLane::customsId())(lane));
    QVERIFY(take()(lane));
    QVERIFY(lane.waitState(PostExit, 15000));
    QTRY_COMPARE_WITH_TIMEOUT(lane.transactions().size(), 2, 10000);
    QCOMPARE(lane.transactions().last().value("type").toString(), QStringLiteral("SCAN"));
}

// QTEST_MAIN gives the test an application and event loop. The QTRY waits and lane timers need
// them.
QTEST_MAIN(TestLanePass)
#include "tst_lanepass.moc"

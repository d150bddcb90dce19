// Whole vehicle passes through an issuing lane against every simulator (broker,
// RFID reader and dispenser services, barrier controller, cameras, service bus,
// card back office), as a table: each case names the session states the pass
// went through (the screens follow them) and the transaction it left.

#include "tests/terminal/passsteps.h"

using namespace passtest;

class TestIssuePass : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pass_data();
    void pass();
    void stoppedIssuingLanePausesPreparation();
    void staleCaptureLeavesNextPassAlone();
    void cardReportedDuringEnable_data();
    void cardReportedDuringEnable();
    void collectTimeout_data();
    void collectTimeout();

private:
    SettingsSandbox m_settings;
};

void TestIssuePass::initTestCase()
{
    QVERIFY(m_settings.isValid());
}

void TestIssuePass::pass_data()
{
    QTest::addColumn<int>("lane");
    QTest::addColumn<bool>("esb");
    QTest::addColumn<Drive>("drive");
    QTest::addColumn<States>("states");
    QTest::addColumn<QString>("transaction"); // type; empty: none
    QTest::addColumn<QString>("error");       // errorDetails begin with it

    const int issuing = LaneSim::Vending;
    const States issued { DataCollect, WaitUser, Permission, CardProcess, WaitCollect, Exit, PostExit, Idle };

    QTest::newRow("issuing: loop, button, card taken, barrier")
        << issuing << true << steps({ vehicle(), reach(WaitUser), button(), take(), reach(PostExit) }) << issued
        << "ISSUANCE" << "";
    QTest::newRow("issuing: button before the data are in")
        << issuing << true << steps({ button(), take(), reach(PostExit) })
        << States { DataCollect, Permission, CardProcess, WaitCollect, Exit, PostExit, Idle } << "ISSUANCE" << "";
    QTest::newRow("issuing: service bus stopped")
        << issuing << false << steps({ vehicle(), reach(WaitUser), button(), take(), reach(PostExit) }) << issued
        << "ISSUANCE" << "";
    QTest::newRow("issuing: permission refused")
        << issuing << true
        << steps({ run([](TerminalLane& lane) {
                       lane.esb.setDefaultPermission(QStringLiteral("CLOSED"), QStringLiteral("No entry today"));
                   }),
                   vehicle(), reach(WaitUser), button(), reach(Error) })
        << States { DataCollect, WaitUser, Permission, Error, Idle } << "ERROR_REPORT" << "No entry today";
    QTest::newRow("issuing: card not taken")
        << issuing << true << steps({ vehicle(), reach(WaitUser), button(), reach(Error, 20000) })
        << States { DataCollect, WaitUser, Permission, CardProcess, WaitCollect, Error, Idle } << "ERROR_REPORT"
        << "Card not collected";
    QTest::newRow("issuing: dispenser jammed mid-pass")
        << issuing << true
        << steps({ vehicle(), reach(WaitUser), run([](TerminalLane& lane) { lane.sim->dispenser().setJammed(true); }),
                   button(), reach(Error) })
        << States { DataCollect, WaitUser, Permission, CardProcess, WaitCollect, Error, Idle } << "ERROR_REPORT"
        << "Eject failed";
    QTest::newRow("issuing: vehicle leaves before the button")
        << issuing << true << steps({ vehicle(), reach(WaitUser), leaves(), reach(Idle) })
        << States { DataCollect, WaitUser, Idle } << "" << "";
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
    QTest::newRow("issuing: broker restarted mid-pass")
        << issuing << true
        << steps({ vehicle(), reach(WaitUser), run([](TerminalLane& lane) { lane.broker.restart(); }),
                   [](TerminalLane& lane) {
                       return lane.waitFor([&lane]() { return lane.client->isConnected() && lane.raw->isConnected(); });
                   },
                   // The client subscribes its topics again after the reconnection.
                   [](TerminalLane& lane) {
                       return lane.waitFor([&lane]() {
                           lane.remote(QStringLiteral("zarn/ui/button"));
                           return lane.session->state() != WaitUser;
                       }, 15000);
                   },
                   take(), reach(PostExit) })
        << issued << "ISSUANCE" << "";
}

void TestIssuePass::pass()
{
    QFETCH(int, lane);
    QFETCH(bool, esb);
    QFETCH(Drive, drive);
    QFETCH(States, states);
    QFETCH(QString, transaction);
    QFETCH(QString, error);
    runPass(lane, esb, drive, states, transaction, error);
}

void TestIssuePass::stoppedIssuingLanePausesPreparation()
{
    TerminalLane::Options options;
    options.cameras = false;
    options.cardBo = false;
    options.esb = false;
    TerminalLane lane;
    QVERIFY2(lane.start(options), qPrintable(lane.error));
    // No card can be made ready: the preparation retries every second.
    SimFault refusal;
    refusal.method = QStringLiteral("/issue");
    refusal.code = 2;
    refusal.text = QStringLiteral("Cartridge empty");
    refusal.times = -1;
    QVERIFY(lane.sim->dispenser().addFault(refusal));
    LogCapture log;
    TerminalLane::Mark since = lane.mark();
    lane.terminal->start();
    QVERIFY(lane.waitState(Idle, since));
    auto* engine = static_cast<IssueEngine*>(lane.terminal->engine());
    QVERIFY(engine);
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("ERROR: Failed to prepare card")) >= 2, 10000);

    // The self-test takes the card issuer: no retry while stopped, and the
    // preparation is not left half-open.
    lane.terminal->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!engine->preparing(), 5000);
    const int failures = log.count(QStringLiteral("ERROR: Failed to prepare card"));
    QTest::qWait(IssueEngine::PrepareRetryMs * 2 + 500);
    QCOMPARE(log.count(QStringLiteral("ERROR: Failed to prepare card")), failures);

    // Started again with a working dispenser, the next pass gets its card.
    lane.sim->dispenser().clearFaults();
    since = lane.mark();
    lane.terminal->start();
    QVERIFY(lane.waitState(Idle, since));
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("[IssueEngine] Card prepared : ")) >= 1, 10000);
    lane.remote(QStringLiteral("zarn/ui/loop/present"));
    QVERIFY(lane.waitState(WaitUser, since));
    QVERIFY(!lane.session->cardId().isEmpty());
}


void TestIssuePass::staleCaptureLeavesNextPassAlone()
{
    // A vehicle leaves while its cameras are still reading and the next one
    // arrives: the first capture, finishing late, must neither move the new
    // pass on nor wipe the readings the new pass collected.
    TerminalLane lane;
    QVERIFY2(lane.start(TerminalLane::Options()), qPrintable(lane.error));
    lane.cameras->setPushDelay(600);
    TerminalLane::Mark since = lane.mark();
    lane.terminal->start();
    QVERIFY(lane.waitState(Idle, since));
    QTRY_VERIFY_WITH_TIMEOUT(!static_cast<IssueEngine*>(lane.terminal->engine())->preparing(), 15000);
    LogCapture log;
    QVERIFY(vehicle()(lane));
    QVERIFY(lane.waitState(DataCollect, since));
    QVERIFY(leaves()(lane));
    QVERIFY(lane.waitState(Idle, since));
    QVERIFY(vehicle()(lane));
    QVERIFY(lane.waitState(DataCollect, since));
    const QString second = lane.session->uuid();
    QVERIFY(lane.waitState(WaitUser, since));
    QCOMPARE(lane.session->uuid(), second);
    // Every capture has ended by now, the late one included.
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("[CameraManager] Camera data received")) >= 2, 10000);
    QTest::qWait(300);
    QCOMPARE(lane.session->state(), WaitUser);
    QCOMPARE(lane.session->readings().size(), 4);
    QCOMPARE(log.count(QStringLiteral("--- DATA COLLECTED")), 1);
}

void TestIssuePass::cardReportedDuringEnable_data()
{
    QTest::addColumn<bool>("reportFirst"); // the card is reported before the enable answer
    QTest::addColumn<bool>("statusFirst"); // the CardFound status before the found event
    QTest::addColumn<bool>("refused");     // the service bus refuses the entry

    for (const bool reportFirst : { false, true })
        for (const bool statusFirst : { false, true })
            QTest::addRow("found %s the answer, status %s the found event",
                          reportFirst ? "before" : "after", statusFirst ? "before" : "after")
                << reportFirst << statusFirst << false;
    QTest::newRow("found before the answer, status after it, refused") << true << false << true;
    QTest::newRow("found and status before the answer, refused") << true << true << true;
}

// Whatever order the reader reports the card in around its enable answer,
// the preparation names the card without disposing of it, and the pass
// carries that name in every record.
void TestIssuePass::cardReportedDuringEnable()
{
    QFETCH(bool, reportFirst);
    QFETCH(bool, statusFirst);
    QFETCH(bool, refused);

    TerminalLane lane;
    QVERIFY2(lane.start(TerminalLane::Options()), qPrintable(lane.error));
    lane.sim->rfid().setReportFirst(reportFirst);
    lane.sim->rfid().setStatusFirst(statusFirst);
    if (refused)
        lane.esb.setDefaultPermission(QStringLiteral("CLOSED"), QStringLiteral("No entry today"));
    LogCapture log;
    TerminalLane::Mark since = lane.mark();
    lane.terminal->start();
    QVERIFY(lane.waitState(Idle, since));
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->state(), Terminal::Ready, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("[IssueEngine] Card prepared : ")) == 1
                                 && !static_cast<IssueEngine*>(lane.terminal->engine())->preparing(), 15000);

    // Preparation: the card on the reader is named, nothing thrown away.
    QVERIFY(lane.sim->world().rfid());
    const QString uid = lane.sim->world().rfid()->uid;
    QCOMPARE(log.count(QStringLiteral("[CardIssuer] Card found : ") + uid), 1);
    QCOMPARE(log.count(QStringLiteral("[CardIssuer] Card found : <none>")), 0);
    QCOMPARE(log.count(QStringLiteral("Failed to find card")), 0);
    QCOMPARE(log.count(QStringLiteral("[IssueEngine] Card prepared : ") + uid), 1);
    QCOMPARE(lane.session->cardId(), uid);
    QVERIFY(lane.sim->world().storageBox().isEmpty());
    QCOMPARE(lane.terminal->cardIssuer()->failCount(), 0);

    // The whole pass.
    const QString uuid = lane.session->uuid();
    QVERIFY(vehicle()(lane));
    QVERIFY(lane.waitState(WaitUser, since));
    QVERIFY(button()(lane));
    if (refused) {
        QVERIFY(lane.waitState(Error, since));
    } else {
        QVERIFY(take()(lane));
        QVERIFY(lane.waitState(PostExit, since));
        QCOMPARE(lane.sim->world().hand().last()->uid, uid);
    }
    QVERIFY(lane.waitState(Idle, since, 20000));

    QTRY_COMPARE_WITH_TIMEOUT(lane.esb.requestCount(EsbSim::AlprFrontPath), 1, 5000);
    QCOMPARE(lane.esb.requests(EsbSim::AlprFrontPath).first().json.value("cardId").toString(), uid);
    QCOMPARE(lane.esb.requestCount(EsbSim::PermissionPath), 1);
    QCOMPARE(lane.esb.requests(EsbSim::PermissionPath).first().json.value("cardId").toString(), uid);
    QTRY_COMPARE_WITH_TIMEOUT(lane.transactions().size(), 1, 10000);
    const QJsonObject sent = lane.transactions().first();
    QCOMPARE(sent.value("transactionUid").toString(), uuid);
    QCOMPARE(sent.value("type").toString(), refused ? QStringLiteral("ERROR_REPORT") : QStringLiteral("ISSUANCE"));
    QCOMPARE(sent.value("cardUid").toString(), uid);
    QVERIFY(lane.sim->world().storageBox().isEmpty());
    QCOMPARE(lane.terminal->cardIssuer()->failCount(), 0);
    QCOMPARE(log.count(QStringLiteral("Card found : <none>")), 0);
}

// The time-out of the card in the mouth, as the setting gives it: a
// negative or non-numeric value would wait for good (0 or less is "no
// limit" for the card issuer), so it reads as 60 with a warning; 0 stays an
// operator's choice.
void TestIssuePass::collectTimeout_data()
{
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<bool>("warned");

    QTest::newRow("negative") << QVariant(-5) << 60 << true;
    QTest::newRow("no number") << QVariant(QStringLiteral("abc")) << 60 << true;
    QTest::newRow("fraction") << QVariant(2.5) << 60 << true;
    QTest::newRow("default") << QVariant(60) << 60 << false;
    QTest::newRow("number as text") << QVariant(QStringLiteral("45")) << 45 << false;
    QTest::newRow("no limit") << QVariant(0) << 0 << false;
}

void TestIssuePass::collectTimeout()
{
    QFETCH(QVariant, setting);
    QFETCH(int, seconds);
    QFETCH(bool, warned);

    TerminalLane::Options options;
    options.settings.insert(QStringLiteral("terminal/collectTimeoutSec"), setting);
    TerminalLane lane;
    QVERIFY(startReady(lane, options));

    LogCapture log;
    QVERIFY(steps({ vehicle(), reach(WaitUser), button(), reach(WaitCollect) })(lane));
    const QString waiting = QStringLiteral("[CardIssuer] Waiting for card to be collected (timeout=%1 sec)").arg(seconds);
    QTRY_VERIFY_WITH_TIMEOUT(!log.startingWith(waiting).isEmpty(), 10000);
    const QStringList warnings = log.startingWith(QStringLiteral("[IssueEngine] WARN: Invalid collect time-out : "));
    if (warned)
        QVERIFY2(!warnings.isEmpty() && warnings.first().endsWith(QStringLiteral(", using 60 sec")),
                 qPrintable(warnings.join('\n')));
    else
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));

    // The lane goes on as usual.
    QVERIFY(steps({ take(), reach(PostExit) })(lane));
}

QTEST_GUILESS_MAIN(TestIssuePass)
#include "tst_issuepass.moc"

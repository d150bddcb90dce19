// A collecting lane's card that nobody takes: after a failed pass, found on
// the reader with no pass, or taken at the last moment; with the dispenser's
// and the reader's reports before or after their replies, and silent peers.

#include "terminal/collectengine.h"
#include "terminal/storagebox.h"
#include "tests/terminal/passsteps.h"

#include <memory>

using namespace passtest;

namespace {

// What becomes of the driver's card once nothing more is offered by the pass.
enum Keep {
    Kept,      // collected into the storage box at once, and counted
    KeepFails, // collection tried, settled by its failure
    NotKept    // no collection: left to the idle watch, or nothing inside
};

Drive dispenserFault(SimFault::Mode mode, const QString& method, int delayMs = 0)
{
    return atError([mode, method, delayMs](TerminalLane& lane) {
        lane.sim->dispenser().addFault(SimFault { mode, method, 0, QStringLiteral("Refused"), 1, delayMs });
    });
}

// Index of the first message that begins with `prefix`; -1 when none does.
int firstLine(const LogCapture& log, const QString& prefix)
{
    const QList<QPair<QtMsgType, QString>> messages = log.messages();
    for (int i = 0; i < messages.size(); ++i)
        if (messages.at(i).second.startsWith(prefix))
            return i;
    return -1;
}

} // namespace

class TestUntakenCard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_settings.isValid()); }
    void cardNobodyTakes_data();
    void cardNobodyTakes();

private:
    SettingsSandbox m_settings;
};

void TestUntakenCard::cardNobodyTakes_data()
{
    QTest::addColumn<Drive>("setup"); // before the pass: faults, the driver's habits
    QTest::addColumn<Drive>("drive");
    QTest::addColumn<States>("states");
    QTest::addColumn<QString>("error"); // errorDetails of the report begin with it; empty: no pass
    QTest::addColumn<int>("keep");
    QTest::addColumn<int>("disposals"); // disposals asked of the dispenser
    QTest::addColumn<int>("place");    // where the driver's card lies once the pass is done
    QTest::addColumn<bool>("offered"); // the idle watch offers it again
    QTest::addColumn<int>("lineType");
    QTest::addColumn<QString>("line"); // a further exact log line; empty: none

    const Drive none = run([](TerminalLane&) {});
    const States untaken { DataCollect, Permission, CardProcess, WaitCollect, Error, Idle };
    const States wrongOffice { DataCollect, Permission, CardProcess, Error, Idle };
    const QString wrongId = QStringLiteral("Invalid card: wrong customsId");
    const Drive wrongCard = steps({ insert(999), reach(Error) });
    const QString noKeep;
    const int rfid = LaneWorld::Rfid;
    const int box = LaneWorld::StorageBox;

    QTest::newRow("not taken in WaitCollect nor after the failure: kept")
        << none << steps({ insert(TerminalLane::customsId()), reach(Error) }) << untaken
        << "Card not collected" << int(Kept) << 1 << box << false << 0 << noKeep;
    QTest::newRow("wrong office, not taken: kept")
        << none << wrongCard << wrongOffice << wrongId << int(Kept) << 1 << box << false << 0 << noKeep;
    QTest::newRow("retract reported before its reply: kept")
        << dispenserFault(SimFault::SensorFirst, "/accept") << wrongCard << wrongOffice << wrongId << int(Kept) << 1
        << box << false << 0 << noKeep;
    QTest::newRow("retract reported after its reply: kept")
        << dispenserFault(SimFault::SensorLate, "/accept", 300) << wrongCard << wrongOffice << wrongId << int(Kept) << 1
        << box << false << 0 << noKeep;
    QTest::newRow("disposal reported before its reply: kept")
        << dispenserFault(SimFault::SensorFirst, "/dispose") << wrongCard << wrongOffice << wrongId << int(Kept) << 1
        << box << false << 0 << noKeep;
    QTest::newRow("disposal reported after its reply: kept")
        << dispenserFault(SimFault::SensorLate, "/dispose", 500) << wrongCard << wrongOffice << wrongId
        << int(Kept) << 1 << box << false << 0 << noKeep;
    QTest::newRow("disposal never answered: kept at the next try")
        << steps({ run([](TerminalLane& lane) { lane.terminal->dispenser()->setCommandTimeout(1500); }),
                   dispenserFault(SimFault::Unanswered, "/dispose") })
        << wrongCard << wrongOffice << wrongId << int(KeepFails) << 2 << box << false << int(QtCriticalMsg)
        << "[CollectEngine] ERROR: Failed to keep card : Timeout";
    QTest::newRow("reader switch-off never answered: in the box, nothing left to keep")
        << steps({ run([](TerminalLane& lane) { lane.terminal->rfid()->setCommandTimeout(1500); }),
                   atError([](TerminalLane& lane) {
                       lane.sim->rfid().addFault(SimFault { SimFault::Unanswered, "/disable", 0, QString(), 1 });
                   }) })
        << wrongCard << wrongOffice << wrongId << int(KeepFails) << 1 << box << false << int(QtCriticalMsg)
        << "[CollectEngine] ERROR: Failed to keep card : Timeout";
    QTest::newRow("eject refused: never seen, left to the idle watch")
        << dispenserFault(SimFault::Refuse, "/eject") << wrongCard << wrongOffice << wrongId << int(NotKept) << 0
        << rfid << true << int(QtCriticalMsg) << "[CardIssuer] ERROR: Eject failed: Failed to eject card : Refused";
    QTest::newRow("taken as the retract comes: nothing inside to keep")
        << atError([](TerminalLane& lane) {
               QObject::connect(&lane.sim->dispenser(), &ServiceSim::requestReceived, lane.sim.get(),
                                [&lane](const QString& method) {
                                    if (method == QLatin1String("/accept"))
                                        lane.sim->takeCard();
                                });
           })
        << wrongCard << wrongOffice << wrongId << int(NotKept) << 0 << int(LaneWorld::Hand) << false
        << int(QtInfoMsg) << "[CollectEngine] No card inside : nothing to keep";
    QTest::newRow("card on the reader at start: offered by the idle watch")
        << Drive([](TerminalLane& lane) {
               lane.terminal->stop();
               const SimCardPtr card = lane.sim->makeCard(TerminalLane::customsId());
               const bool put = lane.sim->world().putOnRfid(card);
               lane.sim->dispenser().publishStatus();
               const bool seen = lane.waitFor([&lane]() { return lane.terminal->dispenser()->cardInRfid(); });
               lane.terminal->start();
               return put && seen;
           })
        << none << States() << QString() << int(NotKept) << 0 << rfid << true << 0 << noKeep;
}

void TestUntakenCard::cardNobodyTakes()
{
    // After a failed pass the card is offered once more. A card that went out
    // and came back in is kept at once, beside the pass's close and report;
    // one that was never seen, or that lies on the reader with no pass, is
    // offered by the idle watch; one taken at the last moment is not chased.
    QFETCH(Drive, setup);
    QFETCH(Drive, drive);
    QFETCH(States, states);
    QFETCH(QString, error);
    QFETCH(int, keep);
    QFETCH(int, disposals);
    QFETCH(int, place);
    QFETCH(bool, offered);
    QFETCH(int, lineType);
    QFETCH(QString, line);

    TerminalLane::Options options;
    options.lane = LaneSim::Collecting;
    options.collectTimeoutSec = 1;
    TerminalLane lane;
    QVERIFY(startReady(lane, options));
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->esb()->state(), Backend::ESB::Online, 15000);
    auto* engine = qobject_cast<CollectEngine*>(lane.terminal->engine());
    QVERIFY(engine);
    engine->setStrayCardDelayMs(300);
    engine->setKeepRetry(200, 3);
    const int boxed = lane.terminal->storageBox()->count();
    LogCapture log;
    const QString keeping = QStringLiteral("[CollectEngine] WARN: Keeping card that nobody took : uid=");
    const QString stray = QStringLiteral("[CollectEngine] WARN: Card on the RFID position that no pass took in");

    QVERIFY(setup(lane));
    const TerminalLane::Mark start = lane.mark();
    TerminalLane::Mark since = start;
    QVERIFY(drive(lane, since));
    const SimCardPtr card = error.isEmpty() ? lane.sim->world().rfid() : lane.sim->world().find(lane.session->cardId());
    QVERIFY(card);

    if (!error.isEmpty()) {
        QVERIFY(lane.waitState(Idle, since, 20000));
        QCOMPARE(lane.statesSince(start), states);
        // The error screen keeps its time, and the pass its report.
        const QList<qint64> times = lane.timesSince(start);
        const int last = times.size() - 1;
        const qint64 shown = times.at(last) - times.at(last - 1);
        QVERIFY2(shown >= Engine::FailureIdleDelayMs - 50, qPrintable(QStringLiteral("shown for %1 ms").arg(shown)));
        QTRY_COMPARE_WITH_TIMEOUT(lane.transactions().size(), 1, 10000);
        QCOMPARE(lane.transactions().first().value("type").toString(), QStringLiteral("ERROR_REPORT"));
        QVERIFY2(lane.transactions().first().value("errorDetails").toString().startsWith(error),
                 qPrintable(lane.transactions().first().value("errorDetails").toString()));
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[CollectEngine] ERROR: Card not collected by user.")), 1);
        QVERIFY(lane.barrier.commands().isEmpty());
    }

    if (offered) {
        // Offered once more by the idle watch, and nothing is collected.
        QTRY_COMPARE_WITH_TIMEOUT(lane.sim->world().placeOf(card->uid), LaneWorld::Mouth, 10000);
        QCOMPARE(log.count(QtWarningMsg, stray), 1);
        QVERIFY(engine->handingBack());
        QVERIFY(lane.sim->takeCard());
        QTRY_VERIFY_WITH_TIMEOUT(!engine->handingBack(), 10000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(lane.sim->world().placeOf(card->uid), LaneWorld::Place(place), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!engine->handingBack(), 10000);
        // Not offered again once the lane is idle.
        const int ejects = lane.sim->dispenser().requestCount(QStringLiteral("/eject"));
        QTest::qWait(1000); // past the idle watch's delay
        QCOMPARE(lane.sim->dispenser().requestCount(QStringLiteral("/eject")), ejects);
        QCOMPARE(log.count(stray), 0);
        QCOMPARE(lane.sim->world().placeOf(card->uid), LaneWorld::Place(place));
    }

    QCOMPARE(log.count(QtWarningMsg, keeping + card->uid), keep == NotKept ? 0 : 1);
    QCOMPARE(log.count(QStringLiteral("[CollectEngine] ERROR: Failed to keep card : ")), keep == KeepFails ? 1 : 0);
    QCOMPARE(lane.sim->dispenser().requestCount(QStringLiteral("/dispose")), disposals);
    QCOMPARE(log.count(QStringLiteral("[CollectEngine] ERROR: Giving up keeping card")), 0);
    QCOMPARE(lane.sim->dispenser().requestCount(QStringLiteral("/collect")), 0);
    if (keep != NotKept) {
        // The keep came after the pass was closed and reported.
        const int sending = firstLine(log, QStringLiteral("[Engine] Sending CardBO transaction : "));
        QVERIFY(sending >= 0);
        QVERIFY(sending < firstLine(log, keeping));
    }
    if (place == LaneWorld::StorageBox)
        QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->storageBox()->count(), boxed + 1, 5000);
    else
        QCOMPARE(lane.terminal->storageBox()->count(), boxed);
    QCOMPARE(lane.terminal->cardIssuer()->failCount(), 0);
    if (!line.isEmpty())
        QCOMPARE(log.count(QtMsgType(lineType), line), 1);
}

QTEST_GUILESS_MAIN(TestUntakenCard)
#include "tst_untakencard.moc"

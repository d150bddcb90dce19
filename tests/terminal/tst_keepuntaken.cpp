// A collecting lane's card kept after a failed pass, when the dispenser
// refuses the disposal: tried again while the lane is idle, given up after a
// few tries, and never offered by the idle watch meanwhile.

#include "terminal/collectengine.h"
#include "terminal/storagebox.h"
#include "tests/terminal/passsteps.h"

using namespace passtest;

namespace {

// A collecting lane, Ready, its service bus online, with short pauses
// between the tries of a keep.
bool startCollecting(TerminalLane& lane, CollectEngine** engine, int keepPauseMs, int keepTries)
{
    TerminalLane::Options options;
    options.lane = LaneSim::Collecting;
    options.collectTimeoutSec = 1;
    if (!startReady(lane, options)
        || !lane.waitFor([&lane]() { return lane.terminal->esb()->state() == Backend::ESB::Online; }, 15000))
        return false;
    *engine = qobject_cast<CollectEngine*>(lane.terminal->engine());
    if (!*engine)
        return false;
    (*engine)->setKeepRetry(keepPauseMs, keepTries);
    return true;
}

const QString KeepFailed = QStringLiteral("[CollectEngine] ERROR: Failed to keep card : ");
const QString GivingUp = QStringLiteral("[CollectEngine] ERROR: Giving up keeping card after ");
const QString MouthBlocked =
    QStringLiteral("[CollectEngine] WARN: Card in the mouth cannot be taken in : the RFID position still holds a card");
const QString Stray = QStringLiteral("[CollectEngine] WARN: Card on the RFID position that no pass took in");
const QString HandBack = QStringLiteral("[CollectEngine] WARN: Returning card that no pass takes");

} // namespace

class TestKeepUntaken : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_settings.isValid()); }
    void keepTriedAgain_data();
    void keepTriedAgain();
    void keepGivesUp();
    void strayWatchLeavesPassCard_data();
    void strayWatchLeavesPassCard();

private:
    SettingsSandbox m_settings;
};

// When the next driver comes while the reader still holds the card a failed
// pass keeps.
enum NextDriver {
    AfterKeep,   // inserts once the card is kept
    InMouth,     // pushes the card in while the reader still holds the other
    VehicleWaits // on the loop, card in the mouth; the keep waits for the lane to be idle
};

void TestKeepUntaken::keepTriedAgain_data()
{
    QTest::addColumn<int>("refusals");
    QTest::addColumn<int>("healthy"); // fault mode of the disposal that works; -1: none
    QTest::addColumn<int>("next");

    QTest::newRow("refused once, next driver after the keep") << 1 << -1 << int(AfterKeep);
    QTest::newRow("refused once, disposal reported before its reply")
        << 1 << int(SimFault::SensorFirst) << int(AfterKeep);
    QTest::newRow("refused once, disposal reported after its reply")
        << 1 << int(SimFault::SensorLate) << int(AfterKeep);
    QTest::newRow("refused twice, next card waits in the mouth") << 2 << -1 << int(InMouth);
    QTest::newRow("refused twice, next card waits, disposal reported after its reply")
        << 2 << int(SimFault::SensorLate) << int(InMouth);
    QTest::newRow("refused twice, next vehicle waits on the loop") << 2 << -1 << int(VehicleWaits);
}

void TestKeepUntaken::keepTriedAgain()
{
    // A keep the dispenser refused is tried again while the lane is idle:
    // the card ends in the box and the next driver's card is taken in.
    QFETCH(int, refusals);
    QFETCH(int, healthy);
    QFETCH(int, next);

    TerminalLane lane;
    CollectEngine* engine = nullptr;
    const int pauseMs = 300;
    QVERIFY(startCollecting(lane, &engine, pauseMs, 5));
    const int boxed = lane.terminal->storageBox()->count();
    LogCapture log;
    ServiceSim& dispenser = lane.sim->dispenser();
    const SimCardPtr nextCard = lane.sim->makeCard(TerminalLane::customsId(), 1);

    QVERIFY(atError([refusals, healthy](TerminalLane& lane) {
        ServiceSim& dispenser = lane.sim->dispenser();
        dispenser.addFault(SimFault { SimFault::Refuse, "/dispose", 0, QStringLiteral("Refused"), refusals });
        if (healthy >= 0)
            dispenser.addFault(SimFault { SimFault::Mode(healthy), "/dispose", 0, QString(), 1, 300 });
    })(lane));
    if (next != AfterKeep)
        // The driver comes as the last refused try is under way.
        QObject::connect(&dispenser, &ServiceSim::requestReceived, lane.sim.get(),
                         [&lane, &dispenser, refusals, next, nextCard](const QString& method) {
                             if (method != QLatin1String("/dispose") || dispenser.requestCount(method) != refusals)
                                 return;
                             if (next == VehicleWaits)
                                 lane.remote(QStringLiteral("zarn/ui/loop/present"));
                             lane.sim->insertCard(nextCard);
                         });
    QVERIFY(steps({ insert(999), reach(Error) })(lane));
    const SimCardPtr kept = lane.sim->world().find(lane.session->cardId());
    QVERIFY(kept);

    if (next == VehicleWaits) {
        QTRY_VERIFY_WITH_TIMEOUT(log.count(MouthBlocked + QStringLiteral(" : uid=") + kept->uid) == 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(lane.session->state(), WaitUser, 10000);
        // Not tried while a vehicle waits, however long past the pause.
        QTest::qWait(pauseMs * 6);
        QCOMPARE(dispenser.requestCount(QStringLiteral("/dispose")), refusals);
        QCOMPARE(lane.sim->world().placeOf(kept->uid), LaneWorld::Rfid);
        QCOMPARE(lane.sim->world().placeOf(nextCard->uid), LaneWorld::Mouth);
        QVERIFY(!engine->handingBack());
        QVERIFY(lane.remote(QStringLiteral("zarn/ui/loop/free")));
    }
    QTRY_COMPARE_WITH_TIMEOUT(lane.sim->world().placeOf(kept->uid), LaneWorld::StorageBox, 20000);
    if (next == AfterKeep) {
        QVERIFY(lane.waitFor([&lane]() { return lane.sim->world().mouth().isNull(); }));
        QVERIFY(lane.sim->insertCard(nextCard));
    }
    QTRY_COMPARE_WITH_TIMEOUT(lane.session->cardId(), nextCard->uid, 15000);
    QVERIFY(lane.session->state() != Idle);
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->storageBox()->count(), boxed + 1, 5000);
    QCOMPARE(dispenser.requestCount(QStringLiteral("/dispose")), refusals + 1);
    QCOMPARE(log.count(QtCriticalMsg, KeepFailed + QStringLiteral("Refused")), 1);
    QCOMPARE(log.count(KeepFailed), 1);
    QCOMPARE(log.count(GivingUp), 0);
    QCOMPARE(log.count(QtWarningMsg, MouthBlocked + QStringLiteral(" : uid=") + kept->uid), next == AfterKeep ? 0 : 1);
    // Offered by the failed pass alone, never by the idle watch (the next
    // pass ejects its own card in time).
    QCOMPARE(log.count(Stray), 0);
    QCOMPARE(log.count(HandBack), 0);
}

void TestKeepUntaken::keepGivesUp()
{
    // A dispenser that keeps refusing: the tries stop after their number,
    // with one line for the first failure and one for the end, and the card
    // is no longer counted as a hand-back.
    TerminalLane lane;
    CollectEngine* engine = nullptr;
    const int tries = 3;
    const int pauseMs = 100;
    QVERIFY(startCollecting(lane, &engine, pauseMs, tries));
    LogCapture log;
    ServiceSim& dispenser = lane.sim->dispenser();
    QVERIFY(atError([](TerminalLane& lane) {
        lane.sim->dispenser().addFault(SimFault { SimFault::Refuse, "/dispose", 0, QStringLiteral("Refused"), -1 });
    })(lane));
    QVERIFY(steps({ insert(999), reach(Error) })(lane));
    const SimCardPtr kept = lane.sim->world().find(lane.session->cardId());
    QVERIFY(kept);

    QTRY_COMPARE_WITH_TIMEOUT(
        log.count(QtCriticalMsg, GivingUp + QStringLiteral("%1 tries : uid=%2").arg(tries).arg(kept->uid)), 1, 20000);
    QCOMPARE(lane.session->state(), Idle);
    QVERIFY(!engine->handingBack());
    // Past the longest pause there would have been: no further try.
    QTest::qWait(pauseMs * (1 << tries) * 2);
    QCOMPARE(dispenser.requestCount(QStringLiteral("/dispose")), tries);
    QCOMPARE(log.count(KeepFailed), 1);
    QCOMPARE(log.count(GivingUp), 1);
    QCOMPARE(lane.sim->world().placeOf(kept->uid), LaneWorld::Rfid);
    QVERIFY(!engine->handingBack());
    QCOMPARE(dispenser.requestCount(QStringLiteral("/eject")), 1);
    QCOMPARE(log.count(Stray), 0);

    // The next driver's card cannot be taken in; the log says why.
    QVERIFY(lane.sim->insertCard(lane.sim->makeCard(TerminalLane::customsId(), 1)));
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QtWarningMsg, MouthBlocked + QStringLiteral(" : uid=") + kept->uid), 1, 5000);
}

// Where the pass's card is when the idle watch's timer fires.
enum Moment {
    Held,        // the pass is in Error and holds it
    KeepPending, // back at Idle, the keep's disposal not answered yet
    RetryDue,    // back at Idle, a try refused and the next one waiting
    GivenUp      // back at Idle, the tries over
};

void TestKeepUntaken::strayWatchLeavesPassCard_data()
{
    QTest::addColumn<int>("moment");
    QTest::addColumn<int>("place"); // where the card ends

    QTest::newRow("held by the failed pass") << int(Held) << int(LaneWorld::StorageBox);
    QTest::newRow("keep's disposal pending") << int(KeepPending) << int(LaneWorld::StorageBox);
    QTest::newRow("keep refused, next try waiting") << int(RetryDue) << int(LaneWorld::StorageBox);
    QTest::newRow("keep given up") << int(GivenUp) << int(LaneWorld::Rfid);
}

void TestKeepUntaken::strayWatchLeavesPassCard()
{
    // A card inserted at Idle lands on the reader before the pass takes it
    // in, so the idle watch may start; the pass's card must never be
    // offered by it, whatever becomes of it.
    QFETCH(int, moment);
    QFETCH(int, place);

    TerminalLane lane;
    CollectEngine* engine = nullptr;
    QVERIFY(startCollecting(lane, &engine, moment == RetryDue ? 1500 : 100, moment == GivenUp ? 2 : 5));
    engine->setStrayCardDelayMs(60000);
    LogCapture log;
    ServiceSim& dispenser = lane.sim->dispenser();
    QVERIFY(atError([moment](TerminalLane& lane) {
        ServiceSim& dispenser = lane.sim->dispenser();
        if (moment == KeepPending) {
            lane.terminal->dispenser()->setCommandTimeout(15000);
            dispenser.addFault(SimFault { SimFault::Unanswered, "/dispose", 0, QString(), 1 });
        } else if (moment == RetryDue) {
            dispenser.addFault(SimFault { SimFault::Refuse, "/dispose", 0, QStringLiteral("Refused"), 2 });
        } else if (moment == GivenUp) {
            dispenser.addFault(SimFault { SimFault::Refuse, "/dispose", 0, QStringLiteral("Refused"), -1 });
        }
    })(lane));
    TerminalLane::Mark since = lane.mark();
    QVERIFY(insert(999)(lane));
    QVERIFY(lane.waitState(DataCollect, since));
    QVERIFY(!engine->watchingStrayCard());

    switch (moment) {
    case Held:
        QVERIFY(lane.waitState(Error, since, 20000));
        QCOMPARE(lane.sim->world().placeOf(lane.session->cardId()), LaneWorld::Rfid);
        break;
    case KeepPending:
        QVERIFY(lane.waitFor([&]() { return lane.session->state() == Idle && engine->handingBack(); }, 25000));
        // Sent by the terminal, not yet necessarily taken in by the service.
        QTRY_COMPARE_WITH_TIMEOUT(dispenser.requestCount(QStringLiteral("/dispose")), 1, 5000);
        break;
    case RetryDue:
        QVERIFY(lane.waitFor([&]() {
            return lane.session->state() == Idle && dispenser.requestCount(QStringLiteral("/dispose")) == 2
                   && !engine->handingBack();
        }, 25000));
        break;
    case GivenUp:
        QVERIFY(lane.waitFor([&]() { return log.count(GivingUp) == 1; }, 25000));
        QCOMPARE(lane.session->state(), Idle);
        break;
    }
    const SimCardPtr card = lane.sim->world().find(lane.session->cardId().isEmpty()
                                                       ? lane.sim->world().rfid()->uid
                                                       : lane.session->cardId());
    QVERIFY(card);
    QCOMPARE(lane.sim->world().placeOf(card->uid), LaneWorld::Rfid);
    // The watch, had it run on, fires now; its offer would be synchronous.
    engine->setStrayCardDelayMs(50);
    QTRY_VERIFY_WITH_TIMEOUT(!engine->watchingStrayCard(), 5000);
    QCOMPARE(log.count(Stray), 0);
    QCOMPARE(log.count(HandBack), 0);

    QTRY_COMPARE_WITH_TIMEOUT(lane.sim->world().placeOf(card->uid), LaneWorld::Place(place), 25000);
    QTRY_VERIFY_WITH_TIMEOUT(lane.session->state() == Idle && !engine->handingBack(), 10000);
    QCOMPARE(dispenser.requestCount(QStringLiteral("/eject")), 1);
    QCOMPARE(log.count(Stray), 0);
}

QTEST_GUILESS_MAIN(TestKeepUntaken)
#include "tst_keepuntaken.moc"

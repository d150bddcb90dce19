// Card self-test runs through Diagnostics on a terminal over a simulated
// lane: each mode for one and three cards, faults mid-run, cancel, refusals,
// and the terminal stopped during a run and started a second after it.

#include "card/cardissuer.h"
#include "gui/diagnostics.h"
#include "gui/test.h"
#include "terminal/collectengine.h"
#include "terminal/issueengine.h"
#include "tests/support/logcapture.h"
#include "tests/support/settingssandbox.h"
#include "tests/support/terminallane.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// How the simulated driver acts during a run.
enum Driver {
    Passive = 0,       // does nothing
    Inserts = 1,       // pushes a new card in whenever acceptance is switched on
    Takes = 2,         // takes every card that comes out of the mouth
};

// What a run handed out through its deferred result.
struct Outcome
{
    bool done = false;
    Test test;
    QList<Test> progress;
};

// A terminal on a simulated vending lane (no cameras, service bus or back
// office) with its self-test, and a driver.
struct SelfTestLane
{
    TerminalLane lane;
    std::unique_ptr<Diagnostics> diag;
    manager::CardIssuer* issuer = nullptr;
    // Every terminal state, with the time it was entered.
    QList<QPair<qint64, Terminal::State> > terminalStates;
    QElapsedTimer clock;
    int driver = Passive;
    QList<SimCardPtr> inserted;

    ~SelfTestLane()
    {
        // The self-test goes before the terminal it points at.
        diag.reset();
    }

    bool start(QString* error, LaneSim::LaneType type = LaneSim::Vending)
    {
        TerminalLane::Options options;
        options.lane = type;
        options.cameras = false;
        options.esb = false;
        options.cardBo = false;
        // No barrier: the self-test does not move it.
        options.settings.insert(QStringLiteral("barrier/url"), QString());
        if (!lane.start(options)) {
            *error = lane.error;
            return false;
        }
        clock.start();
        diag.reset(new Diagnostics(*lane.terminal));
        issuer = lane.terminal->cardIssuer();
        QObject::connect(lane.terminal.get(), &Terminal::stateChanged, lane.terminal.get(), [this]() {
            terminalStates.append(qMakePair(clock.elapsed(), lane.terminal->state()));
        });
        QObject::connect(&lane.sim->dispenser(), &ServiceSim::requestReceived, issuer,
                         [this](const QString& method) {
                             if ((driver & Inserts) && method == QLatin1String("/accept/enable"))
                                 QTimer::singleShot(50, issuer, [this]() {
                                     const SimCardPtr card = lane.sim->makeCard(-1);
                                     if (lane.sim->insertCard(card))
                                         inserted.append(card);
                                 });
                         });
        QObject::connect(&lane.sim->world(), &LaneWorld::changed, issuer, [this]() {
            if ((driver & Takes) && lane.sim->world().mouth())
                QTimer::singleShot(50, issuer, [this]() {
                    if (lane.sim->world().mouth())
                        lane.sim->takeCard();
                });
        });
        if (!lane.waitFor([this]() { return issuer->state() == manager::CardIssuer::Ready; }, 10000)) {
            *error = QStringLiteral("card issuer not ready: ") + issuer->reason();
            return false;
        }
        return true;
    }

    // A collecting lane, started and idle; its engine, or null.
    CollectEngine* startCollecting(QString* error)
    {
        if (!start(error, LaneSim::Collecting))
            return nullptr;
        TerminalLane::Mark since = lane.mark();
        lane.terminal->start();
        if (!lane.waitState(Session::Idle, since)) {
            *error = QStringLiteral("lane not idle");
            return nullptr;
        }
        return qobject_cast<CollectEngine*>(lane.terminal->engine());
    }

    std::shared_ptr<Outcome> perform(const QString& mode, int cards, const QString& id = QString())
    {
        auto outcome = std::make_shared<Outcome>();
        diag->performTest(mode, cards, id)
            .progress([outcome](Test t) { outcome->progress.append(t); })
            .done([outcome](Test t) {
                outcome->done = true;
                outcome->test = t;
            });
        return outcome;
    }

    bool await(const std::shared_ptr<Outcome>& outcome, int timeoutMs = 20000)
    {
        return lane.waitFor([outcome]() { return outcome->done; }, timeoutMs);
    }

    // The terminal runs again: it was started after the run.
    bool awaitRestart(int timeoutMs = 5000)
    {
        return lane.waitFor([this]() { return lane.terminal->state() != Terminal::Stopped; }, timeoutMs);
    }

    int requests(const QString& method) { return lane.sim->dispenser().requestCount(method); }
};

#define START(l)                                                                                                      \
    do {                                                                                                              \
        QString why;                                                                                                  \
        QVERIFY2((l).start(&why), qPrintable(why));                                                                   \
    } while (0)

QList<int> cardCounts(const QList<Test>& tests)
{
    QList<int> counts;
    for (const Test& t : tests)
        counts.append(t.currCardIndex());
    return counts;
}

} // namespace

class TestSelfTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_settings.isValid()); }

    void runsEachMode_data();
    void runsEachMode();
    void faultMidRun_data();
    void faultMidRun();
    void cancelMidRun();
    void cancelWithoutRun();
    void refusedWhileRunning();
    void runningStateProperty();
    void sessionStates_data();
    void sessionStates();
    void unknownModeLeavesTerminalRunning();
    void noRestartUnderNextRun();
    void disposalBeforeReplyTakesNoExtraCard();
    void failedReadEndsRunWithoutExtraCard();
    void runForNoCardsHoldsTheLane();
    void waitsForLanesCardPreparation();
    void waitsForCollectingLanesHandBack();
    void waitsForCollectingLanesKeep();
    void runsOnceCollectingLaneGivesUpKeep();

private:
    SettingsSandbox m_settings;
};

void TestSelfTest::runsEachMode_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("cards");
    QTest::addColumn<int>("driver");

    for (int cards : { 1, 3 }) {
        const QByteArray n = QByteArray::number(cards);
        QTest::newRow("dispense " + n) << "dispense" << cards << int(Passive);
        QTest::newRow("acceptDispose " + n) << "acceptDispose" << cards << int(Inserts);
        QTest::newRow("acceptDiscard " + n) << "acceptDiscard" << cards << int(Inserts);
        QTest::newRow("acceptEject " + n + ", driver takes") << "acceptEject" << cards << int(Inserts | Takes);
        QTest::newRow("acceptEject " + n + ", card left in mouth") << "acceptEject" << cards << int(Inserts);
    }
}

void TestSelfTest::runsEachMode()
{
    QFETCH(QString, mode);
    QFETCH(int, cards);
    QFETCH(int, driver);

    LogCapture log;
    SelfTestLane l;
    START(l);
    l.driver = driver;
    QSignalSpy started(l.diag.get(), &Diagnostics::testStarted);
    QSignalSpy progress(l.diag.get(), &Diagnostics::testProgress);
    QSignalSpy finished(l.diag.get(), &Diagnostics::testFinished);
    const int cartridge = l.lane.sim->world().cartridgeCount();

    auto outcome = l.perform(mode, cards, QStringLiteral("req-1"));
    QCOMPARE(started.count(), 1);
    QCOMPARE(l.lane.terminal->state(), Terminal::Stopped);
    QVERIFY(l.diag->testRunning());
    QVERIFY(l.await(outcome));
    const qint64 endedAt = l.clock.elapsed();

    const Test& t = outcome->test;
    QVERIFY2(t.result(), qPrintable(t.error()));
    QVERIFY(t.error().isEmpty());
    QCOMPARE(t.id(), QStringLiteral("req-1"));
    QCOMPARE(t.name(), mode);
    QCOMPARE(t.currCardIndex(), cards);
    QCOMPARE(t.percent(), 100);
    QVERIFY(!l.diag->testRunning());

    QList<int> expectedCounts;
    for (int i = 1; i <= cards; ++i)
        expectedCounts.append(i);
    QCOMPARE(cardCounts(outcome->progress), expectedCounts);
    QCOMPARE(progress.count(), cards);
    if (cards == 3)
        QCOMPARE(progress.at(0).at(0).value<Test>().percent(), 33);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).value<Test>().result(), true);
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Diagnostics] Test started : mode=%1 cards=%2 id=req-1")
                                        .arg(mode)
                                        .arg(cards)));
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Diagnostics] Test success : name=%1 cards=%2/%2 id=req-1")
                                        .arg(mode)
                                        .arg(cards)));
    QCOMPARE(log.count(QStringLiteral("Test defer has already been resolved")), 0);

    // Where the cards went.
    const LaneWorld& world = l.lane.sim->world();
    if (mode == QLatin1String("dispense")) {
        QCOMPARE(world.storageBox().size(), cards);
        QCOMPARE(world.cartridgeCount(), cartridge - cards);
    } else if (mode == QLatin1String("acceptEject")) {
        QCOMPARE(world.storageBox().size(), 0);
        if (driver & Takes) {
            QCOMPARE(l.inserted.size(), cards);
            QTRY_COMPARE_WITH_TIMEOUT(world.hand().size(), cards, 5000);
        } else {
            QCOMPARE(l.inserted.size(), 1);
            QVERIFY(world.mouth());
        }
    } else {
        QCOMPARE(l.inserted.size(), cards);
        QCOMPARE(world.storageBox().size(), cards);
    }

    // The terminal is started again a second after the run.
    QVERIFY(l.awaitRestart());
    QVERIFY(l.terminalStates.size() >= 2);
    QCOMPARE(l.terminalStates.first().second, Terminal::Stopped);
    QVERIFY2(l.terminalStates.at(1).first - endedAt >= 900,
             qPrintable(QString::number(l.terminalStates.at(1).first - endedAt)));
}

void TestSelfTest::faultMidRun_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("driver");

    // A dispensed card is taken back in: a driver who takes it first (a
    // loaded lane answers late) ends the run at the first card.
    QTest::newRow("dispense, jam") << "dispense" << "jam" << int(Passive);
    QTest::newRow("dispense, empty cartridge") << "dispense" << "empty" << int(Passive);
    QTest::newRow("acceptDispose, jam") << "acceptDispose" << "jam" << int(Inserts | Takes);
    QTest::newRow("acceptEject, jam") << "acceptEject" << "jam" << int(Inserts | Takes);
}

// A fault after the first card ends the run at the second one, with the
// card issuer's error.
void TestSelfTest::faultMidRun()
{
    QFETCH(QString, mode);
    QFETCH(QString, fault);
    QFETCH(int, driver);

    LogCapture log;
    SelfTestLane l;
    START(l);
    l.driver = driver;
    // A jammed dispenser takes no card in: the wait for one is bounded.
    l.issuer->setSelfTestInsertTimeout(2);
    QObject::connect(l.diag.get(), &Diagnostics::testProgress, l.diag.get(), [&l, fault](const Test& t) {
        if (t.currCardIndex() != 1)
            return;
        if (fault == QLatin1String("jam"))
            l.lane.sim->dispenser().setJammed(true);
        else
            l.lane.sim->dispenser().setCartridge(0);
    });

    auto outcome = l.perform(mode, 3);
    QVERIFY(l.await(outcome));
    const Test& t = outcome->test;
    QVERIFY(!t.result());
    QCOMPARE(t.currCardIndex(), 1);
    QVERIFY(!t.error().isEmpty());
    QVERIFY(t.error() != QLatin1String("Cancelled"));
    QCOMPARE(cardCounts(outcome->progress), QList<int>({ 1 }));
    QVERIFY(log.contains(QtCriticalMsg, QStringLiteral("[Diagnostics] Test failed : name=%1 cards=1/3 id= error=%2")
                                            .arg(mode, t.error())));
    // The failing step's own text, as the card issuer logged it.
    QVERIFY2(log.count(t.error()) >= 2, qPrintable(t.error()));
    QVERIFY(l.awaitRestart());
}

void TestSelfTest::cancelMidRun()
{
    LogCapture log;
    SelfTestLane l;
    START(l);
    l.driver = Inserts;
    bool cancelled = false;
    QObject::connect(l.diag.get(), &Diagnostics::testProgress, l.diag.get(), [&l, &cancelled](const Test& t) {
        if (t.id() == QLatin1String("first") && t.currCardIndex() == 1)
            cancelled = l.diag->cancelTest();
    });

    auto outcome = l.perform(QStringLiteral("acceptDispose"), 3, QStringLiteral("first"));
    QVERIFY(l.await(outcome));
    QVERIFY(cancelled);
    QVERIFY(!outcome->test.result());
    QCOMPARE(outcome->test.error(), QStringLiteral("Cancelled"));
    QCOMPARE(outcome->test.currCardIndex(), 1);
    QCOMPARE(l.lane.sim->world().storageBox().size(), 1);
    QCOMPARE(l.inserted.size(), 1);
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Diagnostics] Received cancel test request")));
    QVERIFY(!l.diag->cancelTest());
    QVERIFY(l.awaitRestart());
    // The restarted lane prepares its next card; a test waits until that is
    // done (a card operation under way is not the self-test's to share).
    QVERIFY(l.lane.waitFor([&log]() { return log.count(QStringLiteral("[IssueEngine] Card prepared : ")) > 0; }));

    // A cancel during the pause between two cards ends the run there,
    // before another card is taken in.
    auto second = l.perform(QStringLiteral("dispense"), 3);
    QVERIFY(l.lane.waitFor([&second]() { return second->progress.size() == 1 || second->done; }));
    QVERIFY2(second->progress.size() == 1, qPrintable(second->test.error()));
    QVERIFY(l.diag->cancelTest());
    QVERIFY(!l.diag->cancelTest()); // once is enough
    QVERIFY(l.await(second));
    QCOMPARE(second->test.error(), QStringLiteral("Cancelled"));
    QCOMPARE(second->test.currCardIndex(), 1);
    QCOMPARE(l.lane.sim->world().storageBox().size(), 2);
}

void TestSelfTest::cancelWithoutRun()
{
    LogCapture log;
    SelfTestLane l;
    START(l);
    QVERIFY(!l.diag->cancelTest());
    QVERIFY(log.contains(QtCriticalMsg, QStringLiteral("[Diagnostics] ERROR: Cancel test failed: No test in proress")));
}

// A second request while a run is going on is refused at once; the run goes
// on with the terminal stopped and its card issuer connections in place.
void TestSelfTest::refusedWhileRunning()
{
    LogCapture log;
    SelfTestLane l;
    START(l);
    QSignalSpy finished(l.diag.get(), &Diagnostics::testFinished);
    std::shared_ptr<Outcome> refused;
    std::shared_ptr<Outcome> unknown;
    int disposalsAtRefusal = -1;
    QObject::connect(l.diag.get(), &Diagnostics::testProgress, l.diag.get(), [&](const Test& t) {
        if (t.currCardIndex() != 1 || refused)
            return;
        disposalsAtRefusal = log.count(QStringLiteral("[Diagnostics] Card disposed : "));
        refused = l.perform(QStringLiteral("acceptEject"), 1, QStringLiteral("second"));
        unknown = l.perform(QStringLiteral("bogus"), 1, QStringLiteral("third"));
    });

    auto outcome = l.perform(QStringLiteral("dispense"), 3, QStringLiteral("first"));
    QVERIFY(l.await(outcome));
    QVERIFY(refused && refused->done && unknown && unknown->done);
    QVERIFY(!refused->test.result());
    QCOMPARE(refused->test.error(), QStringLiteral("Another test is already in progress"));
    QCOMPARE(refused->test.id(), QStringLiteral("second"));
    QVERIFY(!unknown->test.result());
    QCOMPARE(unknown->test.error(), QStringLiteral("Another test is already in progress"));

    QVERIFY2(outcome->test.result(), qPrintable(outcome->test.error()));
    QCOMPARE(outcome->test.currCardIndex(), 3);
    QCOMPARE(finished.count(), 3);
    QCOMPARE(finished.at(2).at(0).value<Test>().id(), QStringLiteral("first"));
    // The disposals of the later cards still reached the run.
    QVERIFY(log.count(QStringLiteral("[Diagnostics] Card disposed : ")) > disposalsAtRefusal);
    QCOMPARE(l.lane.sim->world().storageBox().size(), 3);
    // The refusals started nothing: the terminal ran again only after the run.
    const qint64 endedAt = l.clock.elapsed();
    QVERIFY(l.awaitRestart());
    QCOMPARE(l.terminalStates.first().second, Terminal::Stopped);
    QVERIFY(l.terminalStates.at(1).first >= endedAt + 900);
}

// The screens bind to the running state: it holds for the whole run, also
// across a refused start, and says which mode runs.
void TestSelfTest::runningStateProperty()
{
    SelfTestLane l;
    START(l);
    Diagnostics* d = l.diag.get();
    QCOMPARE(d->property("testRunning").toBool(), false);
    QCOMPARE(d->property("runningTest").toString(), QString());

    QList<QPair<bool, QString> > seen;
    QObject::connect(d, &Diagnostics::testRunningChanged, d, [&seen, d]() {
        seen.append(qMakePair(d->property("testRunning").toBool(), d->property("runningTest").toString()));
    });
    QSignalSpy refused(d, &Diagnostics::testRefused);
    QSignalSpy finished(d, &Diagnostics::testFinished);

    // Refused with nothing running: announced, the state does not move.
    l.perform(QStringLiteral("bogus"), 1, QStringLiteral("zero"));
    QCOMPARE(refused.count(), 1);
    QCOMPARE(refused.at(0).at(0).value<Test>().error(), QStringLiteral("Unknown test mode : bogus"));
    QVERIFY(seen.isEmpty());

    QPair<bool, QString> duringRefusal;
    QObject::connect(d, &Diagnostics::testProgress, d, [&](const Test& t) {
        if (t.currCardIndex() != 1)
            return;
        l.perform(QStringLiteral("acceptEject"), 1, QStringLiteral("second"));
        duringRefusal = qMakePair(d->testRunning(), d->runningTest());
    });
    l.driver = Inserts;
    auto outcome = l.perform(QStringLiteral("acceptDiscard"), 2, QStringLiteral("first"));
    QCOMPARE(d->runningTest(), QStringLiteral("acceptDiscard"));
    QVERIFY(l.await(outcome));
    QVERIFY2(outcome->test.result(), qPrintable(outcome->test.error()));

    QCOMPARE(refused.count(), 2);
    const Test second = refused.at(1).at(0).value<Test>();
    QCOMPARE(second.id(), QStringLiteral("second"));
    QCOMPARE(second.error(), QStringLiteral("Another test is already in progress"));
    QCOMPARE(duringRefusal, qMakePair(true, QStringLiteral("acceptDiscard")));
    // One change in, one out; the refusals' own ends (testFinished) did not
    // end the run's state.
    QCOMPARE(seen, (QList<QPair<bool, QString> >{ { true, QStringLiteral("acceptDiscard") }, { false, QString() } }));
    QCOMPARE(finished.count(), 3);
    QVERIFY(l.awaitRestart());
}

void TestSelfTest::sessionStates_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("runs");

    QTest::newRow("Idle") << int(Session::Idle) << true;
    QTest::newRow("Stopped") << int(Session::Stopped) << true;
    QTest::newRow("DataCollect") << int(Session::DataCollect) << false;
    QTest::newRow("WaitUser") << int(Session::WaitUser) << false;
    QTest::newRow("CardProcess") << int(Session::CardProcess) << false;
    QTest::newRow("Error") << int(Session::Error) << false;
}

void TestSelfTest::sessionStates()
{
    QFETCH(int, state);
    QFETCH(bool, runs);

    LogCapture log;
    SelfTestLane l;
    START(l);
    l.lane.session->setState(Session::State(state));
    QSignalSpy started(l.diag.get(), &Diagnostics::testStarted);

    auto outcome = l.perform(QStringLiteral("dispense"), 1);
    QVERIFY(log.contains(QtWarningMsg,
                         QStringLiteral("[Diagnostics] Session state is : ") + Session::stateToStr(Session::State(state))));
    if (!runs) {
        QVERIFY(outcome->done);
        QCOMPARE(outcome->test.error(), QStringLiteral("A session is in progress"));
        QCOMPARE(started.count(), 0);
        QVERIFY(l.terminalStates.isEmpty()); // never stopped
        QVERIFY(!l.diag->testRunning());
        return;
    }
    QCOMPARE(started.count(), 1);
    QVERIFY(l.await(outcome));
    QVERIFY2(outcome->test.result(), qPrintable(outcome->test.error()));
}

// A mode that names no test is refused before anything stops.
void TestSelfTest::unknownModeLeavesTerminalRunning()
{
    LogCapture log;
    SelfTestLane l;
    START(l);
    l.lane.terminal->start();
    QVERIFY(l.lane.waitFor([&l]() { return l.lane.terminal->state() != Terminal::Init; }));
    const Terminal::State before = l.lane.terminal->state();
    QVERIFY(before != Terminal::Stopped);
    l.lane.session->setState(Session::Idle);
    QSignalSpy started(l.diag.get(), &Diagnostics::testStarted);
    QSignalSpy finished(l.diag.get(), &Diagnostics::testFinished);

    auto outcome = l.perform(QStringLiteral("Dispense"), 2, QStringLiteral("r9"));
    QVERIFY(outcome->done);
    QVERIFY(!outcome->test.result());
    QCOMPARE(outcome->test.error(), QStringLiteral("Unknown test mode : Dispense"));
    QCOMPARE(started.count(), 0);
    QCOMPARE(finished.count(), 1);
    QVERIFY(!l.diag->testRunning());
    QVERIFY(log.contains(QtCriticalMsg, QStringLiteral("[Diagnostics] Test failed : name=Dispense cards=0/2 id=r9 "
                                                       "error=Unknown test mode : Dispense")));
    // Nothing stopped, nothing is started later.
    QTest::qWait(1300);
    for (const auto& entry : l.terminalStates)
        QVERIFY(entry.second != Terminal::Stopped);
}

// A run that begins within the second after the previous one ended keeps
// the terminal stopped: the earlier run's restart is skipped.
void TestSelfTest::noRestartUnderNextRun()
{
    SelfTestLane l;
    START(l);
    l.driver = Inserts;
    std::shared_ptr<Outcome> second;
    qint64 secondStart = 0;
    QObject::connect(l.diag.get(), &Diagnostics::testFinished, l.diag.get(), [&](const Test& t) {
        if (t.id() != QLatin1String("first"))
            return;
        // The next run, asked for right from the announcement, waits for a
        // card that the driver brings 2 s later.
        l.driver = Passive;
        secondStart = l.clock.elapsed();
        second = l.perform(QStringLiteral("acceptDispose"), 1, QStringLiteral("second"));
        QTimer::singleShot(2000, l.diag.get(), [&l]() { l.lane.sim->insertCard(l.lane.sim->makeCard(-1)); });
    });

    auto first = l.perform(QStringLiteral("acceptDispose"), 1, QStringLiteral("first"));
    QVERIFY(l.await(first));
    QVERIFY(first->test.result());
    QVERIFY(l.lane.waitFor([&]() { return second != nullptr; }));
    QVERIFY(!second->done); // not settled by the end of the first
    QVERIFY(l.diag->testRunning());
    QVERIFY(l.await(second));
    const qint64 secondEnd = l.clock.elapsed();
    QVERIFY2(second->test.result(), qPrintable(second->test.error()));
    QCOMPARE(second->test.id(), QStringLiteral("second"));
    QVERIFY(secondEnd - secondStart >= 1500);

    QVERIFY(l.awaitRestart());
    // Stopped by the first run, started only a second after the second.
    QCOMPARE(l.terminalStates.first().second, Terminal::Stopped);
    QVERIFY2(l.terminalStates.at(1).first >= secondEnd + 900,
             qPrintable(QStringLiteral("%1 %2").arg(l.terminalStates.at(1).first).arg(secondEnd)));
}

// The dispenser reports the disposal before it answers: the run still
// takes one card per cycle.
void TestSelfTest::disposalBeforeReplyTakesNoExtraCard()
{
    LogCapture log;
    SelfTestLane l;
    START(l);
    l.lane.sim->dispenser().addFault(SimFault { SimFault::SensorFirst, QStringLiteral("/dispose"), 0, QString(), -1 });
    int issuesAtRestart = -1;
    QObject::connect(l.lane.terminal.get(), &Terminal::stateChanged, l.diag.get(), [&]() {
        if (issuesAtRestart < 0 && l.lane.terminal->state() != Terminal::Stopped)
            issuesAtRestart = l.requests(QStringLiteral("/issue"));
    });

    auto outcome = l.perform(QStringLiteral("dispense"), 2);
    QVERIFY(l.await(outcome));
    QVERIFY2(outcome->test.result(), qPrintable(outcome->test.error()));
    QCOMPARE(cardCounts(outcome->progress), QList<int>({ 1, 2 }));
    QVERIFY(l.awaitRestart());
    QCOMPARE(issuesAtRestart, 2);
    QCOMPARE(l.lane.sim->world().storageBox().size(), 2);
    QCOMPARE(log.count(QStringLiteral("Test defer has already been resolved")), 0);
}

// A card whose UID cannot be read is disposed of and the run fails; that
// disposal arms no further cycle.
void TestSelfTest::failedReadEndsRunWithoutExtraCard()
{
    LogCapture log;
    SelfTestLane l;
    START(l);
    l.lane.sim->rfid().addFault(SimFault { SimFault::Refuse, QStringLiteral("/enable"), 0, QStringLiteral("reader fault"), 1 });
    int issuesAtRestart = -1;
    QObject::connect(l.lane.terminal.get(), &Terminal::stateChanged, l.diag.get(), [&]() {
        if (issuesAtRestart < 0 && l.lane.terminal->state() != Terminal::Stopped)
            issuesAtRestart = l.requests(QStringLiteral("/issue"));
    });

    auto outcome = l.perform(QStringLiteral("dispense"), 3);
    QVERIFY(l.await(outcome));
    QVERIFY(!outcome->test.result());
    QCOMPARE(outcome->test.currCardIndex(), 0);
    QVERIFY2(outcome->test.error().startsWith(QStringLiteral("RFID enable failed")), qPrintable(outcome->test.error()));
    QTRY_COMPARE_WITH_TIMEOUT(l.lane.sim->world().storageBox().size(), 1, 5000);
    QVERIFY(l.awaitRestart());
    QCOMPARE(issuesAtRestart, 1);
    QCOMPARE(l.lane.sim->world().storageBox().size(), 1);
}

// A run for no cards performs one cycle; until it ends it holds the lane
// like any other run.
void TestSelfTest::runForNoCardsHoldsTheLane()
{
    SelfTestLane l;
    START(l);
    auto outcome = l.perform(QStringLiteral("acceptDispose"), 0, QStringLiteral("zero"));
    QVERIFY(l.diag->testRunning());
    QCOMPARE(l.lane.terminal->state(), Terminal::Stopped);
    QCOMPARE(l.diag->testPercent(), QStringLiteral("0"));

    auto other = l.perform(QStringLiteral("dispense"), 1);
    QVERIFY(other->done);
    QCOMPARE(other->test.error(), QStringLiteral("Another test is already in progress"));
    QCOMPARE(l.requests(QStringLiteral("/issue")), 0);

    // Still stopped after the restart delay of the refusal would have run.
    QTest::qWait(1300);
    QCOMPARE(l.lane.terminal->state(), Terminal::Stopped);
    QVERIFY(!outcome->done);

    QVERIFY(l.lane.sim->insertCard(l.lane.sim->makeCard(-1)));
    QVERIFY(l.await(outcome));
    QVERIFY2(outcome->test.result(), qPrintable(outcome->test.error()));
    QCOMPARE(outcome->test.currCardIndex(), 0);
    QCOMPARE(outcome->test.numberOfCards(), 0);
    QCOMPARE(outcome->test.percent(), 0);
    QCOMPARE(cardCounts(outcome->progress), QList<int>({ 0 }));
    QCOMPARE(l.lane.sim->world().storageBox().size(), 1);
    QVERIFY(l.awaitRestart());
}

// A request that comes while the lane still prepares its card (the session
// is Idle) stops the lane, but its first card waits for that preparation.
void TestSelfTest::waitsForLanesCardPreparation()
{
    LogCapture log;
    SelfTestLane l;
    START(l);
    l.lane.sim->dispenser().setMoveDelay(400);
    l.lane.terminal->start();
    QVERIFY(l.lane.waitFor([&l]() { return l.requests(QStringLiteral("/issue")) == 1; }));
    const auto* engine = qobject_cast<const IssueEngine*>(l.lane.terminal->engine());
    QVERIFY(engine && engine->preparing());
    QCOMPARE(l.lane.session->state(), Session::Idle);

    auto outcome = l.perform(QStringLiteral("dispense"), 1);
    QCOMPARE(l.lane.terminal->state(), Terminal::Stopped);
    QVERIFY(l.await(outcome));
    QVERIFY2(outcome->test.result(), qPrintable(outcome->test.error()));
    // The card the lane prepared is the one the test handed out and took back.
    QCOMPARE(l.requests(QStringLiteral("/issue")), 1);
    QCOMPARE(l.lane.sim->world().storageBox().size(), 1);
    QCOMPARE(log.count(QStringLiteral("[CardIssuer] ERROR")), 0);
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Diagnostics] Waiting for the card preparation under way")));
    QVERIFY(l.awaitRestart());
}

// A collecting lane hands back a card that no pass took in; that hand-back
// outlives the lane's stop, so a run waits for it: the driver's card must
// not be thrown into the box by the test.
void TestSelfTest::waitsForCollectingLanesHandBack()
{
    LogCapture log;
    SelfTestLane l;
    QString why;
    CollectEngine* engine = l.startCollecting(&why);
    QVERIFY2(engine, qPrintable(why));
    engine->setStrayCardDelayMs(100);
    const SimCardPtr drivers = l.lane.sim->makeCard(TerminalLane::customsId());
    QVERIFY(l.lane.sim->world().putOnRfid(drivers));
    l.lane.sim->dispenser().publishStatus();
    QTRY_COMPARE_WITH_TIMEOUT(l.lane.sim->world().placeOf(drivers->uid), LaneWorld::Mouth, 10000);
    QVERIFY(engine->handingBack());

    auto outcome = l.perform(QStringLiteral("acceptDispose"), 1);
    QCOMPARE(l.lane.terminal->state(), Terminal::Stopped);
    QTRY_VERIFY_WITH_TIMEOUT(
        log.contains(QtInfoMsg, QStringLiteral("[Diagnostics] Waiting for the card hand-back under way")), 5000);
    l.lane.sim->dispenser().clearRequests();
    // The driver takes the card well within the collect time-out; the run
    // starts only then and takes a card of its own.
    QTest::qWait(300);
    QCOMPARE(l.lane.sim->dispenser().requestCount(), 0);
    QVERIFY(!outcome->done);
    l.driver = Inserts;
    QVERIFY(l.lane.sim->takeCard());
    QVERIFY(l.await(outcome));
    QVERIFY2(outcome->test.result(), qPrintable(outcome->test.error()));
    QCOMPARE(l.lane.sim->world().placeOf(drivers->uid), LaneWorld::Hand);
    QCOMPARE(l.lane.sim->world().storageBox().size(), 1);
    QVERIFY(l.lane.sim->world().storageBox().first()->uid != drivers->uid);
    QVERIFY(l.awaitRestart());
}

// A failed pass keeps the card nobody took; a reader that does not answer
// its switch-off draws that keep out past the pass, into Idle. A run asked
// for then waits for the keep: the driver's card must not pass for a test
// card of its own.
void TestSelfTest::waitsForCollectingLanesKeep()
{
    LogCapture log;
    SelfTestLane l;
    QString why;
    QVERIFY2(l.start(&why, LaneSim::Collecting), qPrintable(why));
    l.lane.terminal->rfid()->setCommandTimeout(10000);
    TerminalLane::Mark since = l.lane.mark();
    l.lane.terminal->start();
    QVERIFY(l.lane.waitState(Session::Idle, since));
    auto* engine = qobject_cast<CollectEngine*>(l.lane.terminal->engine());
    QVERIFY(engine);
    // Armed once the card was read: the switch-off after the keep's disposal.
    QObject::connect(l.lane.session, &Session::stateChanged, l.issuer, [&l](Session::State, Session::State curr) {
        if (curr == Session::Error)
            l.lane.sim->rfid().addFault(SimFault { SimFault::Unanswered, QStringLiteral("/disable"), 0, QString(), 1 });
    });
    const SimCardPtr drivers = l.lane.sim->makeCard(999);
    QVERIFY(l.lane.sim->insertCard(drivers));
    QVERIFY(l.lane.waitState(Session::Error, since));
    const QString keeping = QStringLiteral("[CollectEngine] WARN: Keeping card that nobody took : uid=");
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QtWarningMsg, keeping + drivers->uid), 15000);
    QVERIFY(l.lane.waitState(Session::Idle, since));
    QVERIFY(engine->handingBack());
    // The lane's own acceptance switch of its return to Idle is done before
    // the driver waits to insert a card.
    const QString enabled = QStringLiteral("[CollectEngine] Enabled card auto-accept");
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QtInfoMsg, enabled), 2, 5000);

    auto outcome = l.perform(QStringLiteral("acceptDispose"), 1);
    QCOMPARE(l.lane.terminal->state(), Terminal::Stopped);
    QTRY_VERIFY_WITH_TIMEOUT(
        log.contains(QtInfoMsg, QStringLiteral("[Diagnostics] Waiting for the card hand-back under way")), 5000);
    QVERIFY(!outcome->done);
    l.driver = Inserts;
    QVERIFY(l.await(outcome, 30000));
    QVERIFY2(outcome->test.result(), qPrintable(outcome->test.error()));
    QVERIFY(!engine->handingBack());
    QVERIFY(log.contains(QtCriticalMsg, QStringLiteral("[CollectEngine] ERROR: Failed to keep card : Timeout")));
    QCOMPARE(log.count(QtInfoMsg, QStringLiteral("[CardIssuer] Card in RFID. Disposing.")), 0);
    // The driver's card was kept by the lane, and the run took one of its own.
    QCOMPARE(l.lane.sim->world().storageBox().size(), 2);
    QCOMPARE(l.lane.sim->world().storageBox().first()->uid, drivers->uid);
    QCOMPARE(l.inserted.size(), 1);
    QCOMPARE(l.lane.sim->world().storageBox().last()->uid, l.inserted.first()->uid);
    QVERIFY(l.awaitRestart());
}

// A dispenser that refuses every disposal the lane asks for: the lane's
// tries to keep the driver's card stop, the card counts as no hand-back, and
// a run asked for then starts at once; its accept-and-dispose puts that card
// in the box.
void TestSelfTest::runsOnceCollectingLaneGivesUpKeep()
{
    LogCapture log;
    SelfTestLane l;
    QString why;
    CollectEngine* engine = l.startCollecting(&why);
    QVERIFY2(engine, qPrintable(why));
    const int tries = 3;
    engine->setKeepRetry(100, tries);
    // Armed once the card was read: every disposal of the lane's keep.
    QObject::connect(l.lane.session, &Session::stateChanged, l.issuer, [&l](Session::State, Session::State curr) {
        if (curr == Session::Error)
            l.lane.sim->dispenser().addFault(
                SimFault { SimFault::Refuse, QStringLiteral("/dispose"), 0, QStringLiteral("Refused"), tries });
    });
    const SimCardPtr drivers = l.lane.sim->makeCard(999);
    TerminalLane::Mark since = l.lane.mark();
    QVERIFY(l.lane.sim->insertCard(drivers));
    QVERIFY(l.lane.waitState(Session::Error, since));
    QTRY_COMPARE_WITH_TIMEOUT(
        log.count(QtCriticalMsg, QStringLiteral("[CollectEngine] ERROR: Giving up keeping card after %1 tries : uid=%2")
                                     .arg(tries)
                                     .arg(drivers->uid)),
        1, 30000);
    QCOMPARE(l.lane.sim->dispenser().requestCount(QStringLiteral("/dispose")), tries);
    QCOMPARE(l.lane.sim->world().placeOf(drivers->uid), LaneWorld::Rfid);
    QVERIFY(!engine->handingBack());

    auto outcome = l.perform(QStringLiteral("acceptDispose"), 1);
    QVERIFY(l.await(outcome, 30000));
    QVERIFY2(outcome->test.result(), qPrintable(outcome->test.error()));
    QCOMPARE(log.count(QStringLiteral("[Diagnostics] Waiting for the card hand-back under way")), 0);
    QCOMPARE(log.count(QtInfoMsg, QStringLiteral("[CardIssuer] Card in RFID. Disposing.")), 1);
    QCOMPARE(l.lane.sim->world().storageBox().size(), 1);
    QCOMPARE(l.lane.sim->world().storageBox().first()->uid, drivers->uid);
    QVERIFY(l.awaitRestart());
    // Back in Idle with the reader empty: nothing is left to keep.
    QVERIFY(l.lane.waitFor([&l]() { return l.lane.session->state() == Session::Idle; }));
    QCOMPARE(l.lane.sim->dispenser().requestCount(QStringLiteral("/dispose")), tries + 1);
}

QTEST_MAIN(TestSelfTest)
#include "tst_selftest.moc"

// Whole vehicle passes through a collecting lane against every simulator, as a
// table (session states and transaction of each case), and cards that come
// after their pass.

#include "tests/terminal/passsteps.h"

using namespace passtest;

class TestCollectPass : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pass_data();
    void pass();
    void lateCardAfterPassIsHandedBack();
    void unreadableCardAfterPassClosesItOnce();

private:
    SettingsSandbox m_settings;
};

void TestCollectPass::initTestCase()
{
    QVERIFY(m_settings.isValid());
}

void TestCollectPass::pass_data()
{
    QTest::addColumn<int>("lane");
    QTest::addColumn<bool>("esb");
    QTest::addColumn<Drive>("drive");
    QTest::addColumn<States>("states");
    QTest::addColumn<QString>("transaction"); // type; empty: none
    QTest::addColumn<QString>("error");       // errorDetails begin with it

    const int collecting = LaneSim::Collecting;
    const States scanned { DataCollect, WaitUser, Permission, CardProcess, WaitCollect, Exit, PostExit, Idle };

    QTest::newRow("collecting: card inserted, checked, written back, taken")
        << collecting << true
        << steps({ vehicle(), reach(WaitUser), insert(TerminalLane::customsId()), take(), reach(PostExit) }) << scanned
        << "SCAN" << "";
    QTest::newRow("collecting: card inserted before the vehicle is read")
        << collecting << true << steps({ insert(TerminalLane::customsId()), take(), reach(PostExit) })
        << States { DataCollect, Permission, CardProcess, WaitCollect, Exit, PostExit, Idle } << "SCAN" << "";
    QTest::newRow("collecting: service bus stopped")
        << collecting << false
        << steps({ vehicle(), reach(WaitUser), insert(TerminalLane::customsId()), take(), reach(PostExit) }) << scanned
        << "SCAN" << "";
    QTest::newRow("collecting: wrong customs id, card handed back")
        << collecting << true << steps({ vehicle(), reach(WaitUser), insert(999), reach(Error), take() })
        << States { DataCollect, WaitUser, Permission, CardProcess, Error, Idle } << "ERROR_REPORT"
        << "Invalid card: wrong customsId";
    QTest::newRow("collecting: blank card, handed back")
        << collecting << true << steps({ vehicle(), reach(WaitUser), insert(-1), reach(Error), take() })
        << States { DataCollect, WaitUser, Error, Idle } << "ERROR_REPORT" << "Invalid card";
    QTest::newRow("collecting: permission refused, card handed back")
        << collecting << true
        << steps({ run([](TerminalLane& lane) {
                       lane.esb.setDefaultPermission(QStringLiteral("CLOSED"), QStringLiteral("Customs hold"));
                   }),
                   vehicle(), reach(WaitUser), insert(TerminalLane::customsId()), reach(Error), take() })
        << States { DataCollect, WaitUser, Permission, Error, Idle } << "ERROR_REPORT" << "Customs hold";
}


void TestCollectPass::pass()
{
    QFETCH(int, lane);
    QFETCH(bool, esb);
    QFETCH(Drive, drive);
    QFETCH(States, states);
    QFETCH(QString, transaction);
    QFETCH(QString, error);
    runPass(lane, esb, drive, states, transaction, error);
}

void TestCollectPass::lateCardAfterPassIsHandedBack()
{
    // A second, readable card pushed in while the barrier is open: it must
    // not become the card of the finished pass, and the driver gets it back.
    TerminalLane::Options options;
    options.lane = LaneSim::Collecting;
    TerminalLane lane;
    QVERIFY2(lane.start(options), qPrintable(lane.error));
    lane.barrier.setDwellMs(3000);
    TerminalLane::Mark since = lane.mark();
    lane.terminal->start();
    QVERIFY(lane.waitState(Idle, since));
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->esb()->state(), Backend::ESB::Online, 15000);
    const QString uuid = lane.session->uuid();
    QVERIFY(insert(TerminalLane::customsId())(lane));
    QVERIFY(take()(lane));
    QVERIFY(lane.waitState(Exit, since));
    const QString passCard = lane.sim->world().hand().last()->uid;
    QCOMPARE(lane.session->cardId(), passCard);

    LogCapture log;
    SimCardPtr late = lane.sim->makeCard(TerminalLane::customsId(), 2);
    QVERIFY(lane.sim->insertCard(late));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QtWarningMsg, QStringLiteral("[CollectEngine] WARN: Returning card that no pass takes")), 10000);
    QCOMPARE(lane.session->cardId(), passCard);
    QVERIFY(lane.takeCard());
    QCOMPARE(lane.sim->world().hand().last()->uid, late->uid);

    QVERIFY(lane.waitState(PostExit, since, 15000));
    QTRY_COMPARE_WITH_TIMEOUT(lane.transactions().size(), 1, 10000);
    QCOMPARE(lane.transactions().first().value("cardUid").toString(), passCard);
    QCOMPARE(lane.transactions().first().value("transactionUid").toString(), uuid);
}

void TestCollectPass::unreadableCardAfterPassClosesItOnce()
{
    // An unreadable card in PostExit shows the error and is handed back,
    // but the finished pass is not closed or reported again, and the timer
    // of the finished pass does not cut the hand-back or the next pass.
    TerminalLane::Options options;
    options.lane = LaneSim::Collecting;
    TerminalLane lane;
    QVERIFY2(lane.start(options), qPrintable(lane.error));
    TerminalLane::Mark since = lane.mark();
    lane.terminal->start();
    QVERIFY(lane.waitState(Idle, since));
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->esb()->state(), Backend::ESB::Online, 15000);
    QSignalSpy finished(lane.terminal.get(), &Terminal::sessionFinished);
    QVERIFY(insert(TerminalLane::customsId())(lane));
    QVERIFY(take()(lane));
    QVERIFY(lane.waitState(PostExit, since, 15000));
    const TerminalLane::Mark late = lane.mark();
    since = late;
    QVERIFY(insert(-1)(lane));
    QVERIFY(lane.waitState(Error, since));
    QCOMPARE(lane.session->error(), QStringLiteral("Invalid card"));
    // The hand-back outlasts the finished pass's 2000 ms.
    QTest::qWait(2500);
    QCOMPARE(lane.session->state(), Error);
    QVERIFY(lane.takeCard());
    QVERIFY(lane.waitState(Idle, since, 15000));
    QCOMPARE(lane.statesSince(late), (States { Error, Idle }));
    QCOMPARE(finished.count(), 1);
    // Only the finished pass reported: a marker sent now comes next.
    const QString marker = lane.markerTransaction();
    QVERIFY(!marker.isEmpty());
    QCOMPARE(lane.transactions().size(), 2);
    QCOMPARE(lane.transactions().first().value("type").toString(), QStringLiteral("SCAN"));
    QCOMPARE(lane.transactions().last().value("transactionUid").toString(), marker);

    // The next pass runs whole.
    since = lane.mark();
    QVERIFY(insert(TerminalLane::customsId())(lane));
    QVERIFY(take()(lane));
    QVERIFY(lane.waitState(PostExit, since, 15000));
    QTRY_COMPARE_WITH_TIMEOUT(lane.transactions().size(), 3, 10000);
    QCOMPARE(lane.transactions().last().value("type").toString(), QStringLiteral("SCAN"));
}


QTEST_GUILESS_MAIN(TestCollectPass)
#include "tst_collectpass.moc"

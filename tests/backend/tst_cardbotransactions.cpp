// Store and forward of card transactions: one in flight, answers classified,
// the retry schedule on the link's clock, a back office that is away, and a
// store that refuses writes.
#include "tests/backend/cardbofixture.h"
#include "tests/support/logcapture.h"

#include <QSignalSpy>
#include <QtTest>

using Backend::CardBO;
using Backend::Transaction;

// Each test builds its own CardBOFixture: simulator, store, link and controllable clock; only the
// TLS material is shared.
class TestCardBOTransactions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void deliveredWhileStopped();
    void answerClassification_data();
    void answerClassification();
    void retrySchedule();
    void dueRowsBackToBack();
    void storedWhileInFlight();
    void backOfficeDownThenUp();
    void disabledAnswerKeepsPending();
    void duplicateUuidDropped();
    void scheduleAfterClockSetBack_data();
    void scheduleAfterClockSetBack();
    void failedInsertKeptAndRetried();
    void failedRowUpdateNotResent();

private:
    TlsFixture m_tls;
};

void TestCardBOTransactions::initTestCase()
{
    QVERIFY2(m_tls.create(), qPrintable(m_tls.errorString()));
}

void TestCardBOTransactions::deliveredWhileStopped()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    // The link has not been started, yet sendTransaction still delivers.
    QCOMPARE(f.bo->state(), CardBO::Stopped);
    LogCapture log;
    const Transaction::Ptr t = CardBOFixture::transaction("t-ok", Transaction::Scan);
    f.bo->sendTransaction(t);
    QVERIFY(f.settle());

    QCOMPARE(f.sim.acceptedTransactions(), QStringList{"t-ok"});
    // The posted body must equal the transaction's own JSON exactly.
    QCOMPARE(f.sim.requests("transaction").value(0).json.toObject(), t->toJson());
    const Transaction::Ptr row = f.row("t-ok");
    QVERIFY(row);
    QCOMPARE(row->sendDetails().status, QString("OK"));
    QCOMPARE(row->sendDetails().attempts, 1);
    QCOMPARE(row->sendDetails().respStatus, 201);
    QVERIFY(row->sendDetails().schedDate.isNull());
    // The send date comes from the fixture's clock rather than wall time, compared to the second.
    QCOMPARE(row->sendDetails().sendDate.toSecsSinceEpoch(), f.clock.now().toSecsSinceEpoch());
    QVERIFY(log.contains(QtInfoMsg, "[Backend::CardBO] Transaction sent successfully : " + t->toString()));
    QVERIFY(log.contains(QtInfoMsg, "[Backend::CardBO] Sending transaction (remaining=0) : " + t->toString()));
    // The delivery restarted the pending timer for a full period.
    QCOMPARE(f.bo->pendingTimer()->remainingTime(), qint64(120000));
}

// Per status: no answer, 401, 403, 408, 429 and 5xx keep the row PENDING for retry; 200 marks it
// OK; 204, 400, 404, 409 and 422 mark it FAILED for good.
void TestCardBOTransactions::answerClassification_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("drop");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no answer") << 0 << true << "PENDING";
    QTest::newRow("401") << 401 << false << "PENDING";
    QTest::newRow("403") << 403 << false << "PENDING";
    QTest::newRow("408 retried") << 408 << false << "PENDING";
    QTest::newRow("429 retried") << 429 << false << "PENDING";
    QTest::newRow("500") << 500 << false << "PENDING";
    QTest::newRow("503") << 503 << false << "PENDING";
    QTest::newRow("599") << 599 << false << "PENDING";
    QTest::newRow("200") << 200 << false << "OK";
    QTest::newRow("204") << 204 << false << "FAILED";
    QTest::newRow("400") << 400 << false << "FAILED";
    QTest::newRow("404") << 404 << false << "FAILED";
    QTest::newRow("409") << 409 << false << "FAILED";
    QTest::newRow("422") << 422 << false << "FAILED";
}

void TestCardBOTransactions::answerClassification()
{
    QFETCH(int, status);
    QFETCH(bool, drop);
    QFETCH(QString, expected);
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    CardBOSim::Reply reply;
    reply.status = status;
    reply.body = R"({"errorCode":"SOMETHING"})";
    reply.drop = drop;
    // -1 keeps the reply for every post rather than a fixed count.
    reply.times = -1;
    f.sim.script("transaction", reply);
    LogCapture log;
    f.bo->sendTransaction(CardBOFixture::transaction("t-1"));
    QVERIFY(f.settle());

    const Transaction::Ptr row = f.row("t-1");
    QVERIFY(row);
    QCOMPARE(row->sendDetails().status, expected);
    QCOMPARE(row->sendDetails().attempts, 1);
    QCOMPARE(row->sendDetails().respStatus, status);
    if (expected == "PENDING") {
        // The first retry is scheduled 60 s after the attempt.
        QCOMPARE(row->sendDetails().sendDate.secsTo(row->sendDetails().schedDate), qint64(60));
        QVERIFY(!log.startingWith("[Backend::CardBO] Scheduling re-transmit at ").isEmpty());
        QVERIFY(f.sim.acceptedTransactions().isEmpty());
    } else {
        QVERIFY(row->sendDetails().schedDate.isNull());
    }
    if (expected == "FAILED") {
        QVERIFY(!log.startingWith("[Backend::CardBO] WARN: Transaction will not be re-transmitted : ").isEmpty());
        // Final: never sent again.
        const int posts = f.sim.requestCount("transaction");
        // Three pending periods of 120 s pass with no new post.
        f.clock.advance(3 * 120000);
        QVERIFY(f.settle());
        QCOMPARE(f.sim.requestCount("transaction"), posts);
    }
    // Every answered non-200 status must log the error body; a 204 passes either way.
    if (status != 200 && status != 0)
        QVERIFY(log.contains(QtCriticalMsg,
                             QStringLiteral("[Backend::CardBO] ERROR: Operation failed : (%1) {\"errorCode\":\"SOMETHING\"}")
                                 .arg(status)) ||
                status == 204);
}

void TestCardBOTransactions::retrySchedule()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.sim.script("transaction", {503, "{}", 0, false, false, -1});
    f.bo->sendTransaction(CardBOFixture::transaction("t-retry"));
    QVERIFY(f.settle());
    QCOMPARE(f.sim.requestCount("transaction"), 1);

    // Due after 60 s, but the step after the attempt found nothing due: the
    // retry waits for the pending timer, 120 s after the attempt.
    f.clock.advance(119000);
    QVERIFY(f.settle());
    QCOMPARE(f.sim.requestCount("transaction"), 1);
    f.clock.advance(1000);
    QVERIFY(f.settle());
    QCOMPARE(f.sim.requestCount("transaction"), 2);

    // Entry n-1 is the gap between the nth attempt and its schedule; for example, after the fifth
    // attempt the row is due 900 s later, and after the eleventh, 21600 s later.
    const QList<qint64> delays{60, 60, 60, 900, 900, 900, 3600, 3600, 3600, 21600, 21600};
    for (int attempt = 2; attempt <= delays.size(); ++attempt) {
        if (attempt > 2) {
            // Allows the wait scheduled before this attempt plus 240 s of slack; for attempt 5
            // that is 900 + 240 = 1140 s.
            QVERIFY(f.advanceUntil([&] { return f.sim.requestCount("transaction") == attempt; },
                                   (delays[attempt - 2] + 240) * 1000, 120000));
        }
        const Transaction::Ptr row = f.row("t-retry");
        QCOMPARE(row->sendDetails().attempts, attempt);
        QCOMPARE(row->sendDetails().status, QString("PENDING"));
        QCOMPARE(row->sendDetails().sendDate.secsTo(row->sendDetails().schedDate), delays[attempt - 1]);
    }
}

// Rows written straight into the store go out in insertion order, each post starting only after
// the previous answer, with the remaining count falling from 2 to 0.
void TestCardBOTransactions::dueRowsBackToBack()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    for (const QString uuid : {"t-a", "t-b", "t-c"})
        QCOMPARE(f.db->transAdd(CardBOFixture::transaction(uuid)), Backend::Database::Stored);
    LogCapture log;
    f.bo->processPendingTransactions();
    QTRY_COMPARE_WITH_TIMEOUT(f.sim.acceptedTransactions().size(), 3, 10000);
    QVERIFY(f.settle());
    QCOMPARE(f.sim.acceptedTransactions(), (QStringList{"t-a", "t-b", "t-c"}));
    const QStringList sending = log.startingWith("[Backend::CardBO] Sending transaction (remaining=");
    QCOMPARE(sending.size(), 3);
    QVERIFY(sending[0].contains("(remaining=2) : t-a"));
    QVERIFY(sending[1].contains("(remaining=1) : t-b"));
    QVERIFY(sending[2].contains("(remaining=0) : t-c"));
}

void TestCardBOTransactions::storedWhileInFlight()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    // The first answer is held back 300 ms, so the second send arrives while the first post is
    // outstanding.
    f.sim.script("transaction", {201, R"({"ok":true})", 300, false, false, 1});
    f.bo->sendTransaction(CardBOFixture::transaction("t-first"));
    QVERIFY(!f.bo->pendingTimer()->isActive());
    f.bo->sendTransaction(CardBOFixture::transaction("t-second"));
    // The second transaction is stored but not posted while the first is in flight.
    QCOMPARE(f.bo->requestsInFlight(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(f.sim.requestCount("transaction"), 1, 10000);
    QVERIFY(f.settle());
    QCOMPARE(f.sim.acceptedTransactions(), (QStringList{"t-first", "t-second"}));
    // Strictly one after the other.
    const QList<CardBOSim::Request> posts = f.sim.requests("transaction");
    // Over 250 ms apart means the second post waited for the first's delayed answer.
    QVERIFY(posts[0].time.msecsTo(posts[1].time) >= 250);
}

// Twenty transactions fail once against a stopped back office and all go out, oldest first, once
// it returns.
void TestCardBOTransactions::backOfficeDownThenUp()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.sim.stop();
    QStringList uuids;
    for (int i = 0; i < 20; ++i) {
        uuids << QStringLiteral("t-down-%1").arg(i, 2, 10, QLatin1Char('0'));
        f.bo->sendTransaction(CardBOFixture::transaction(uuids.last()));
        QVERIFY(f.settle());
    }
    QCOMPARE(f.db->transCount("PENDING"), 20);
    for (const QString& uuid : qAsConst(uuids))
        QCOMPARE(f.row(uuid)->sendDetails().attempts, 1);

    QVERIFY(f.sim.start());
    // After the restart all twenty must be accepted within 240 s of clock time.
    QVERIFY(f.advanceUntil([&] { return f.sim.acceptedTransactions().size() == 20; }, 240000, 10000));
    QVERIFY(f.settle());
    QCOMPARE(f.sim.acceptedTransactions(), uuids); // oldest first
    for (const QString& uuid : qAsConst(uuids))
        QCOMPARE(f.sim.transactionPosts(uuid), 1);
    QCOMPARE(f.sim.repeatedTransactions(), 0);
    QCOMPARE(f.db->transCount("OK"), 20);
    QCOMPARE(f.db->transCount("PENDING"), 0);

    // Nothing more goes out later.
    f.clock.advance(6 * 3600 * 1000LL);
    QVERIFY(f.settle());
    QCOMPARE(f.sim.requestCount("transaction"), 20);
}

// A 503 carrying DEVICE_DISABLED moves the started link to Disabled and keeps the row PENDING.
void TestCardBOTransactions::disabledAnswerKeepsPending()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.bo->start();
    f.sim.script("transaction", {503, R"({"errorCode":"DEVICE_DISABLED"})", 0, false, false, 1});
    f.bo->sendTransaction(CardBOFixture::transaction("t-dis"));
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Disabled);
    QCOMPARE(f.row("t-dis")->sendDetails().status, QString("PENDING"));
}

// A second copy of a stored uuid is dropped with a warning rather than held as unsaved; the stored
// row is still retried.
void TestCardBOTransactions::duplicateUuidDropped()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.sim.script("transaction", {503, "{}", 0, false, false, 1});
    f.bo->sendTransaction(CardBOFixture::transaction("t-dup"));
    QVERIFY(f.settle());
    LogCapture log;
    f.bo->sendTransaction(CardBOFixture::transaction("t-dup"));
    QVERIFY(f.settle());
    QVERIFY(!log.startingWith("[Backend::CardBO] WARN: Transaction already stored, dropping the copy : t-dup").isEmpty());
    QCOMPARE(f.bo->unsavedTransactions(), 0);
    QVERIFY(f.advanceUntil([&] { return !f.sim.acceptedTransactions().isEmpty(); }, 240000, 60000));
    QCOMPARE(f.sim.transactionPosts("t-dup"), 2); // the refused first attempt and the retry
    QCOMPARE(f.row("t-dup")->sendDetails().attempts, 2);
}

// The row's schedule is pushed ahead of the clock: a gap within the delay its attempt count allows
// is waited out, while a larger gap, or a row never tried, is sent at once.
void TestCardBOTransactions::scheduleAfterClockSetBack_data()
{
    QTest::addColumn<int>("attempts");
    QTest::addColumn<qint64>("aheadSec");
    QTest::addColumn<bool>("sent");
    // Five attempts give a 900 s delay, and 800 s lies inside it.
    QTest::newRow("retry within the schedule waits") << 5 << qint64(800) << false;
    // Eleven attempts give 21600 s, and 21500 s lies inside it.
    QTest::newRow("retry at the longest delay waits") << 11 << qint64(21500) << false;
    QTest::newRow("retry a year ahead goes") << 4 << qint64(365LL * 24 * 3600) << true;
    QTest::newRow("never tried, stored ahead, goes") << 0 << qint64(3600) << true;
}

void TestCardBOTransactions::scheduleAfterClockSetBack()
{
    QFETCH(int, attempts);
    QFETCH(qint64, aheadSec);
    QFETCH(bool, sent);
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    QCOMPARE(f.db->transAdd(CardBOFixture::transaction("t-ahead")), Backend::Database::Stored);
    const QString when = f.clock.now().addSecs(aheadSec).toString(Qt::ISODate);
    // The UPDATE has no WHERE clause; it is safe here only because the store holds just this row.
    QVERIFY(f.exec(QStringLiteral("UPDATE Transactions SET sendAttempts = %1, sendSchedDate = '%2'").arg(attempts).arg(when)));
    f.bo->processPendingTransactions();
    QVERIFY(f.settle());
    QCOMPARE(f.sim.requestCount("transaction"), sent ? 1 : 0);
}

// The trigger aborts every insert, so the transaction is kept in memory, not posted, and retried
// at each pending tick until the store accepts it.
void TestCardBOTransactions::failedInsertKeptAndRetried()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    QVERIFY(f.exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON Transactions "
                   "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    LogCapture log;
    const Transaction::Ptr t = CardBOFixture::transaction("t-kept");
    f.bo->sendTransaction(t);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->unsavedTransactions(), 1);
    QVERIFY(!log.startingWith("[Backend::CardBO] ERROR: Could not store transaction, holding it in memory : ").isEmpty());
    QCOMPARE(f.sim.requestCount("transaction"), 0);
    QVERIFY(f.bo->pendingTimer()->isActive());

    // Still refused at the next tick: still kept.
    f.clock.advance(120000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->unsavedTransactions(), 1);

    QVERIFY(f.exec("DROP TRIGGER refuse_insert"));
    f.clock.advance(120000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->unsavedTransactions(), 0);
    QCOMPARE(f.sim.acceptedTransactions(), QStringList{"t-kept"});
    QCOMPARE(f.row("t-kept")->sendDetails().status, QString("OK"));
}

// The back office accepts the post but recording the answer fails; the link keeps the outcome in
// memory and must not post the row again, even though the file still shows it as due.
void TestCardBOTransactions::failedRowUpdateNotResent()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    QCOMPARE(f.db->transAdd(CardBOFixture::transaction("t-held")), Backend::Database::Stored);
    QVERIFY(f.exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON Transactions "
                   "BEGIN SELECT RAISE(ABORT, 'read-only'); END"));
    LogCapture log;
    f.bo->processPendingTransactions();
    QVERIFY(f.settle());
    QCOMPARE(f.sim.acceptedTransactions(), QStringList{"t-held"});
    QCOMPARE(f.bo->unsavedOutcomes(), 1);
    QCOMPARE(f.row("t-held")->sendDetails().status, QString("PENDING")); // the file still says due

    // The row looks due, but the link knows better: not sent again.
    for (int i = 0; i < 3; ++i) {
        f.clock.advance(120000);
        QVERIFY(f.settle());
    }
    // A new send also runs a pending pass, which must still skip t-held.
    f.bo->sendTransaction(CardBOFixture::transaction("t-other"));
    QVERIFY(f.settle());
    QCOMPARE(f.sim.transactionPosts("t-held"), 1);

    QVERIFY(f.exec("DROP TRIGGER refuse_update"));
    // With updates allowed again, the next tick writes the held outcome, with OK and 201, without
    // a new post.
    f.clock.advance(120000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->unsavedOutcomes(), 0);
    QCOMPARE(f.row("t-held")->sendDetails().status, QString("OK"));
    QCOMPARE(f.row("t-held")->sendDetails().respStatus, 201);
    QCOMPARE(f.sim.transactionPosts("t-held"), 1);
    QVERIFY(!log.startingWith("[Backend::CardBO] Recorded delivery held in memory : t-held").isEmpty());
}

QTEST_GUILESS_MAIN(TestCardBOTransactions)
#include "tst_cardbotransactions.moc"

// A terminal killed (SIGKILL) while a transaction is on its way to the back
// office, then started again: every stored transaction reaches the back
// office, and none twice as a new one.
#include "sim/cardbosim.h"
#include "tests/support/tlsfixture.h"

#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

// Each data row runs one terminal child that is killed mid-delivery, then a second child over the
// same database directory; the simulator outlives both children.
class TestCardBOCrash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedDuringDelivery_data();
    void killedDuringDelivery();

private:
    // Builds the child's command line from the simulator's URL and API key and the TLS files; the
    // children name their transactions prefix-0 to prefix-(count-1), as the expected set "kill-0"
    // to "kill-7" and "next-0" shows.
    QStringList childArgs(const QString& dir, const QString& prefix, int count) const;
    // Counts rows of the given sendStatus in the child's terminal.db and returns -1 when the file
    // cannot be opened or queried, so a polling compare keeps waiting instead of matching zero.
    int countRows(const QString& dir, const QString& status) const;

    TlsFixture m_tls;
    // Points at the simulator local to killedDuringDelivery only while that test runs; childArgs
    // dereferences it, so it must be called only in that window.
    CardBOSim* m_sim = nullptr;
};

void TestCardBOCrash::initTestCase()
{
    QVERIFY2(m_tls.create(), qPrintable(m_tls.errorString()));
}

QStringList TestCardBOCrash::childArgs(const QString& dir, const QString& prefix, int count) const
{
    return {dir,
            m_sim->url().toString(),
            m_tls.caCert(),
            m_tls.clientCert(),
            m_tls.clientKey(),
            m_sim->apiKey(),
            prefix,
            QString::number(count)};
}

int TestCardBOCrash::countRows(const QString& dir, const QString& status) const
{
    const QString name = QStringLiteral("crash-count");
    int count = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QDir(dir).filePath(QStringLiteral("terminal.db")));
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE sendStatus = ?"));
            query.addBindValue(status);
            if (query.exec() && query.next())
                count = query.value(0).toInt();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return count;
}

void TestCardBOCrash::killedDuringDelivery_data()
{
    // True means the back office accepted the fourth transaction before the kill, so only the
    // answer was lost; false means it never answered that post.
    QTest::addColumn<bool>("acceptedBeforeKill");
    QTest::newRow("back office took it, answer lost") << true;
    QTest::newRow("not yet answered") << false;
}

void TestCardBOCrash::killedDuringDelivery()
{
    QFETCH(bool, acceptedBeforeKill);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    CardBOSim sim;
    m_sim = &sim;
    QVERIFY(sim.setCertificates(m_tls.serverCert(), m_tls.serverKey(), m_tls.caCert()));
    QVERIFY(sim.start());
    sim.setApiKey(QStringLiteral("key-crash"));
    // The first three posts get a 201 and the fourth is left unanswered, so only three are
    // accepted before the kill, as checked below.
    if (!acceptedBeforeKill) {
        sim.script("transaction", {201, "{}", 0, false, false, 3});
        sim.script("transaction", {0, QByteArray(), 0, true, false, 1}); // never answered
    }

    const int stored = 8;
    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Killed the moment the fourth transaction reaches the back office.
    QObject::connect(&sim, &CardBOSim::requestReceived, this, [&](const CardBOSim::Request& request) {
        if (request.endpoint == "transaction" && sim.requestCount("transaction") == 4 &&
            first.state() != QProcess::NotRunning) {
            first.kill();
            first.waitForFinished(5000);
        }
    });
    first.start(QStringLiteral(KVET_CARDBOCHILD), childArgs(dir.path(), "kill", stored));
    QVERIFY(first.waitForStarted(10000));
    // The polling macro runs the event loop, which lets the simulator take posts and the kill
    // handler fire.
    QTRY_VERIFY_WITH_TIMEOUT(first.state() == QProcess::NotRunning, 30000);
    QCOMPARE(first.exitStatus(), QProcess::CrashExit);
    // "stored 8" proves all eight rows were written before the kill, so the restart must find the
    // rest in the file.
    QVERIFY(first.readAllStandardOutput().contains("stored 8"));
    QCOMPARE(sim.requestCount("transaction"), 4);
    QCOMPARE(sim.acceptedTransactions().size(), acceptedBeforeKill ? 4 : 3);
    // The handler captures locals by reference; disconnecting keeps it from firing during the
    // second run.
    QObject::disconnect(&sim, &CardBOSim::requestReceived, this, nullptr);

    // Started again: the next pass's transaction sets the delivery going.
    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Storing and sending next-0 starts delivery of the rows left behind by the killed child.
    second.start(QStringLiteral(KVET_CARDBOCHILD), childArgs(dir.path(), "next", 1));
    QVERIFY(second.waitForStarted(10000));
    // Waits on both sides: the back office has taken nine, and the file marks nine as OK.
    QTRY_COMPARE_WITH_TIMEOUT(sim.acceptedTransactions().size(), stored + 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(countRows(dir.path(), "OK"), stored + 1, 30000);
    second.kill();
    second.waitForFinished(5000);

    QSet<QString> expected{"next-0"};
    for (int i = 0; i < stored; ++i)
        expected.insert(QStringLiteral("kill-%1").arg(i));
    const QStringList accepted = sim.acceptedTransactions();
    QCOMPARE(QSet<QString>(accepted.begin(), accepted.end()), expected);
    // Equal sets plus equal sizes prove no uuid was accepted twice.
    QCOMPARE(accepted.size(), expected.size());
    // Only the one in flight at the kill went out a second time, and the back
    // office saw it as a repeat when it had taken it already.
    QCOMPARE(sim.transactionPosts("kill-3"), 2);
    for (const QString& uuid : expected)
        if (uuid != "kill-3")
            QCOMPARE(sim.transactionPosts(uuid), 1);
    QCOMPARE(sim.repeatedTransactions(), acceptedBeforeKill ? 1 : 0);
    QCOMPARE(countRows(dir.path(), "PENDING"), 0);
    m_sim = nullptr;
}

QTEST_GUILESS_MAIN(TestCardBOCrash)
#include "tst_cardbocrash.moc"

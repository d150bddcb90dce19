/*
 * Exercises SqlDatabase against a SQLite file in a fresh temporary directory for each test. It
 * covers plain and prepared statements, the debug and critical lines execute logs,
 * case-insensitive table lookup, the stored user version, and how connections are handed out. The
 * tests expect one named connection per thread and per instance. That connection is created on the
 * first database() call in that thread and removed when the thread ends or the instance is
 * destroyed. Worker threads come from runInThread or QThread::create, and each test waits for them
 * with a bound before checking what they captured by reference.
 */
#include "core/sqldatabase.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <functional>

namespace
{

// Runs `work` in a thread of its own and waits (bounded) for it to end.
bool runInThread(const std::function<void()>& work, int timeoutMs = 10000)
{
    QThread* thread = QThread::create(work);
    thread->start();
    const bool ended = thread->wait(timeoutMs);
    // A thread still running after timeoutMs is not deleted, since destroying a running QThread
    // aborts the program; the caller gets false and the test fails instead of crashing.
    if (ended)
        delete thread;
    return ended;
}

} // namespace

class TestSqlDatabase : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void queryAndExecute();
    void executeLogsQueryAndTime();
    void badStatementLogged();
    void tableExistsIgnoresCase();
    void userVersion();
    void oneConnectionPerThreadAndInstance();
    void twoThreadsShareTheFile();
    void threadConnectionGoesWithThread();
    void instanceConnectionGoesWithInstance();
    void unopenableFile();

private:
    // Recreated by init before each test function, so every test opens a new, empty database file;
    // replacing the pointer removes the previous directory.
    std::unique_ptr<QTemporaryDir> dir;
    QString file() const { return dir->filePath(QStringLiteral("terminal.db")); }
};

void TestSqlDatabase::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestSqlDatabase::queryAndExecute()
{
    SqlDatabase db(file());
    QSqlQuery create =
        db.execute(QStringLiteral("CREATE TABLE Blacklist (uid TEXT PRIMARY KEY, added INTEGER)"));
    QVERIFY2(!create.lastError().isValid(), qPrintable(create.lastError().text()));

    // Prepared once and re-bound on each pass; execute on a QSqlQuery returns a bool, while
    // execute on a string returns the finished query.
    QSqlQuery insert = db.query(QStringLiteral("INSERT INTO Blacklist (uid, added) VALUES (:uid, :added)"));
    for (int i = 0; i < 3; ++i) {
        insert.bindValue(QStringLiteral(":uid"), QStringLiteral("04A1B2C3%1").arg(i));
        insert.bindValue(QStringLiteral(":added"), 100 + i);
        QVERIFY(db.execute(insert));
    }

    QSqlQuery select = db.execute(QStringLiteral("SELECT uid, added FROM Blacklist ORDER BY added"));
    QStringList uids;
    while (select.next())
        uids << select.value(0).toString();
    QCOMPARE(uids, QStringList({"04A1B2C30", "04A1B2C31", "04A1B2C32"}));
}

void TestSqlDatabase::executeLogsQueryAndTime()
{
    SqlDatabase db(file());
    db.database(); // the creation line is not what this test is about
    // Expected in the order logged: first the statement text, then the elapsed time, whose digits
    // vary and so are matched by pattern.
    QTest::ignoreMessage(QtDebugMsg, "[SqlDatabase] Executed query : CREATE TABLE t (a INTEGER)");
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression("^\\[SqlDatabase\\] Operation completed in : \\d+ msec\\(s\\)$"));
    QVERIFY(!db.execute(QStringLiteral("CREATE TABLE t (a INTEGER)")).lastError().isValid());
}

void TestSqlDatabase::badStatementLogged()
{
    SqlDatabase db(file());
    db.database();
    QTest::ignoreMessage(QtDebugMsg, "[SqlDatabase] Executed query : SELEKT nothing");
    QTest::ignoreMessage(QtCriticalMsg, "[SqlDatabase] ERROR: Could not execute query : SELEKT nothing");
    // The driver's own error text varies, so it is matched as any critical line with the prefix
    // that does not begin with Could not.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[SqlDatabase\\] ERROR: (?!Could not).+"));
    const QSqlQuery query = db.execute(QStringLiteral("SELEKT nothing"));
    QVERIFY(query.lastError().isValid());

    // The failure is checked at execute, which returns false and leaves the error on the prepared
    // query.
    QSqlQuery prepared = db.query(QStringLiteral("INSERT INTO missing VALUES (1)"));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("Executed query"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("Could not execute query"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[SqlDatabase\\] ERROR: (?!Could not).+"));
    QVERIFY(!db.execute(prepared));
    QVERIFY(prepared.lastError().isValid());
}

void TestSqlDatabase::tableExistsIgnoresCase()
{
    SqlDatabase db(file());
    QVERIFY(!db.tableExists(QStringLiteral("blacklist")));
    db.execute(QStringLiteral("CREATE TABLE Blacklist (uid TEXT)"));
    QVERIFY(db.tableExists(QStringLiteral("blacklist")));
    QVERIFY(db.tableExists(QStringLiteral("BLACKLIST")));
    // A prefix of an existing name does not match, so the lookup compares whole names.
    QVERIFY(!db.tableExists(QStringLiteral("Black")));
    db.execute(QStringLiteral("CREATE VIEW Listed AS SELECT uid FROM Blacklist"));
    QVERIFY(!db.tableExists(QStringLiteral("listed"))); // user tables only
}

void TestSqlDatabase::userVersion()
{
    {
        SqlDatabase db(file());
        QCOMPARE(db.userVersion(), 0);
        QVERIFY(db.setUserVersion(7));
        QCOMPARE(db.userVersion(), 7);
    }
    // A second instance on the same file reads 7, so the value lives in the file rather than in
    // the instance.
    SqlDatabase again(file());
    QCOMPARE(again.userVersion(), 7);
}

void TestSqlDatabase::oneConnectionPerThreadAndInstance()
{
    SqlDatabase db(file());
    SqlDatabase other(file());
    // Logged when a thread first asks an instance for its connection; the message is expected once
    // here.
    QTest::ignoreMessage(QtInfoMsg, "[SqlDatabase] Creating new Database connection for thread ");
    const QString mine = db.database().connectionName();
    QCOMPARE(db.database().connectionName(), mine);
    // Same file and same thread, but a different instance gets its own connection.
    QVERIFY(other.database().connectionName() != mine);
    // The name is expected to be a UUID in braced form.
    QVERIFY(QUuid::fromString(mine).isNull() == false);
    QVERIFY(mine.startsWith(QLatin1Char('{')));

    QString theirs;
    bool threadOpen = false;
    // The same instance used from another thread must yield a different connection that is already
    // open.
    QVERIFY(runInThread([&]() {
        theirs = db.database().connectionName();
        threadOpen = db.database().isOpen();
    }));
    QVERIFY(!theirs.isEmpty());
    QVERIFY(theirs != mine);
    QVERIFY(threadOpen);
}

void TestSqlDatabase::twoThreadsShareTheFile()
{
    SqlDatabase db(file());
    QVERIFY(
        !db.execute(QStringLiteral("CREATE TABLE events (thread TEXT, n INTEGER)")).lastError().isValid());

    // A writer thread, then the main thread reads what it wrote.
    bool written = true;
    QVERIFY(runInThread([&]() {
        QSqlQuery insert = db.query(QStringLiteral("INSERT INTO events VALUES ('worker', :n)"));
        for (int n = 0; n < 20; ++n) {
            insert.bindValue(QStringLiteral(":n"), n);
            // execute runs before the && so every row is still inserted after a failure; written
            // stays false once any insert fails.
            written = db.execute(insert) && written;
        }
    }));
    QVERIFY(written);
    QSqlQuery count = db.execute(QStringLiteral("SELECT COUNT(*) FROM events WHERE thread = 'worker'"));
    QVERIFY(count.next());
    QCOMPARE(count.value(0).toInt(), 20);

    // Two readers at once, each on its own connection.
    int seenA = -1, seenB = -1;
    // Both readers run concurrently, each lambda opening its own connection to the shared file.
    QThread* a = QThread::create([&]() {
        QSqlQuery q = db.execute(QStringLiteral("SELECT SUM(n) FROM events"));
        seenA = q.next() ? q.value(0).toInt() : -2;
    });
    QThread* b = QThread::create([&]() {
        QSqlQuery q = db.execute(QStringLiteral("SELECT MAX(n) FROM events"));
        seenB = q.next() ? q.value(0).toInt() : -2;
    });
    a->start();
    b->start();
    QVERIFY(a->wait(10000));
    QVERIFY(b->wait(10000));
    delete a;
    delete b;
    // The sum of n over 0..19 is 19*20/2 = 190, and the maximum is 19.
    QCOMPARE(seenA, 190);
    QCOMPARE(seenB, 19);
}

void TestSqlDatabase::threadConnectionGoesWithThread()
{
    SqlDatabase db(file());
    QString name;
    QVERIFY(runInThread([&]() { name = db.database().connectionName(); }));
    QVERIFY(!name.isEmpty());
    // Once the thread has ended, its connection name is no longer registered with QSqlDatabase.
    QVERIFY(!QSqlDatabase::contains(name));
}

void TestSqlDatabase::instanceConnectionGoesWithInstance()
{
    QString name;
    {
        SqlDatabase db(file());
        name = db.database().connectionName();
        QVERIFY(QSqlDatabase::contains(name));
    }
    // Leaving the scope destroyed the instance, which is expected to remove its main-thread
    // connection.
    QVERIFY(!QSqlDatabase::contains(name));

    // A thread that outlives the instance drops its connection as it ends.
    QString threadName;
    QSemaphore used, destroyed;
    // Allocated on the heap so it can be deleted while the worker thread still holds a connection
    // from it.
    auto* db = new SqlDatabase(file());
    QThread* thread = QThread::create([&]() {
        threadName = db->database().connectionName();
        used.release();
        // Keeps the thread alive until the instance is deleted; the 10 s bound lets the thread end
        // even if the main thread fails first.
        destroyed.tryAcquire(1, 10000);
    });
    thread->start();
    QVERIFY(used.tryAcquire(1, 10000));
    QVERIFY(QSqlDatabase::contains(threadName));
    delete db;
    destroyed.release();
    QVERIFY(thread->wait(10000));
    delete thread;
    // The worker's connection is expected to go when the thread ends, after its instance is
    // already gone.
    QVERIFY(!QSqlDatabase::contains(threadName));
}

void TestSqlDatabase::unopenableFile()
{
    // The parent directories do not exist and SQLite does not create them, so the open fails.
    SqlDatabase db(dir->filePath(QStringLiteral("no/such/dir/terminal.db")));
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression("^\\[SqlDatabase\\] ERROR: Database open failed : .+"));
    QVERIFY(!db.database().isOpen());
    // With no open connection, userVersion falls back to 0 and tableExists to false.
    QCOMPARE(db.userVersion(), 0);
    QVERIFY(!db.tableExists(QStringLiteral("anything")));

    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("Could not execute query"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[SqlDatabase\\] ERROR: "));
    // execute on the unopened connection still returns a query, which carries an error.
    QVERIFY(db.execute(QStringLiteral("SELECT 1")).lastError().isValid());
}

QTEST_GUILESS_MAIN(TestSqlDatabase)
#include "tst_sqldatabase.moc"

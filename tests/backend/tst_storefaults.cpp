// The local database when its file fails the lane: refused inserts are held
// in memory, logged once in full and counted as pending, and go out once the
// file is mended; a file that is no database at start is kept aside and a
// new one started. Faults are made as root would meet them: an immutable
// file or folder, a folder in the file's place, garbage, a damaged page.

#include "tests/backend/cardbofixture.h"
#include "tests/support/immutablefiles.h"
#include "tests/support/logcapture.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <functional>

using Backend::CardBO;
using Backend::Database;
using Backend::Transaction;

namespace
{

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The text of the record as the link logs it when it first holds it.
QString loggedRecord(const Transaction::Ptr& t)
{
    QJsonObject record = t->toJson();
    record.insert(QStringLiteral("errorDetails"), t->errorDetails());
    return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
}

const QString HeldLine =
    QStringLiteral("critical [Backend::CardBO] ERROR: Could not store transaction, holding it in memory : ");

// The one line a retry round that meets a refusal ends with.
bool stillHeldLine(const QString& line, int records, int outcomes)
{
    return line.startsWith(QStringLiteral("[Backend::CardBO] WARN: Database still refuses writes (")) &&
           line.endsWith(QStringLiteral(") : %1 transaction(s) still held (%2 not stored, %3 deliveries not recorded)")
                             .arg(records + outcomes)
                             .arg(records)
                             .arg(outcomes));
}

// The cache size set on the link's connection: a setting of the connection
// alone, so a value set by the test is gone once the link opens it afresh.
// 0 when there is no single such connection.
int linkCacheSize(int set = 0)
{
    int size = 0;
    int found = 0;
    for (const QString& name : QSqlDatabase::connectionNames()) {
        if (!name.startsWith(QLatin1Char('{')))
            continue;
        QSqlQuery pragma(QSqlDatabase::database(name, false));
        if (set != 0 && !pragma.exec(QStringLiteral("PRAGMA cache_size = %1").arg(set)))
            return 0;
        if (!pragma.exec(QStringLiteral("PRAGMA cache_size")) || !pragma.next())
            return 0;
        size = pragma.value(0).toInt();
        ++found;
    }
    return found == 1 ? size : 0;
}

// Another program holding terminal.db locked (a shell, a backup) until
// release().
class DbLocker
{
public:
    bool lock(const QString& dir, const QString& kind)
    {
        m_process.start(QStringLiteral(KVET_DBLOCKER), {dir, kind});
        if (!m_process.waitForStarted(10000))
            return false;
        QByteArray out;
        QDeadlineTimer deadline(10000);
        while (!out.contains("locked\n") && !deadline.hasExpired() && m_process.state() == QProcess::Running) {
            m_process.waitForReadyRead(100);
            out += m_process.readAllStandardOutput();
        }
        return out.contains("locked\n");
    }

    bool release()
    {
        m_process.closeWriteChannel();
        return m_process.waitForFinished(10000) && m_process.exitStatus() == QProcess::NormalExit &&
               m_process.exitCode() == 0;
    }

    ~DbLocker()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

private:
    QProcess m_process;
};

} // namespace

class TestStoreFaults : public QObject
{
    Q_OBJECT

public:
    using Fault = std::function<bool(CardBOFixture&, ImmutableFiles&)>;

private slots:
    void initTestCase();
    void databaseFaults_data();
    void databaseFaults();
    void heldRecordOutlivesRestartInLog();
    void storedCountsWhileReadsFail();
    void retryRoundStopsAtFirstRefusal_data();
    void retryRoundStopsAtFirstRefusal();
    void heldOutcome_data();
    void heldOutcome();
    void reopenOnlyWhereItMends_data();
    void reopenOnlyWhereItMends();

private:
    // Builds the database and the link again over the same folder (a restart).
    static void restart(CardBOFixture& f)
    {
        f.bo.reset();
        f.db.reset();
        f.db.reset(new Database(*f.config, nullptr));
        f.bo.reset(new CardBO(*f.config, *f.db, f.terminal, nullptr, &f.clock));
    }

    TlsFixture m_tls;
};

Q_DECLARE_METATYPE(TestStoreFaults::Fault)

void TestStoreFaults::initTestCase()
{
    QVERIFY2(m_tls.create(), qPrintable(m_tls.errorString()));
    if (!ImmutableFiles::supported())
        QSKIP("chattr +i does not work here (needs root and a file system that keeps the flag)");
}

void TestStoreFaults::databaseFaults_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<Fault>("mend");
    QTest::addColumn<bool>("held");
    QTest::addColumn<QByteArray>("keptStart");

    const auto dbPath = [](CardBOFixture& f) { return f.dir.filePath(QStringLiteral("terminal.db")); };
    const Fault mendImmutable = [](CardBOFixture&, ImmutableFiles& imm) {
        imm.clear();
        return true;
    };
    const Fault nothing = [](CardBOFixture&, ImmutableFiles&) { return true; };

    QTest::newRow("file made immutable while open")
        << Fault([dbPath](CardBOFixture& f, ImmutableFiles& imm) { return imm.set(dbPath(f)); }) << mendImmutable
        << true << QByteArray();
    // Opened read-only; a mended file needs a new connection to be written.
    QTest::newRow("file immutable at start") << Fault([dbPath](CardBOFixture& f, ImmutableFiles& imm) {
        if (!imm.set(dbPath(f)))
            return false;
        restart(f);
        return true;
    }) << mendImmutable << true << QByteArray();
    // No journal can be made beside the file.
    QTest::newRow("folder immutable while open")
        << Fault([](CardBOFixture& f, ImmutableFiles& imm) { return imm.set(f.dir.path()); }) << mendImmutable
        << true << QByteArray();
    // Once the folder is gone the file comes back empty: the tables must be
    // made again before the insert can pass.
    QTest::newRow("folder in the file's place at start") << Fault([dbPath](CardBOFixture& f, ImmutableFiles&) {
        f.bo.reset();
        f.db.reset();
        if (!QFile::remove(dbPath(f)) || !QDir().mkdir(dbPath(f)))
            return false;
        restart(f);
        return true;
    }) << Fault([dbPath](CardBOFixture& f, ImmutableFiles&) { return QDir().rmdir(dbPath(f)); })
                                                         << true << QByteArray();
    QTest::newRow("garbage at start") << Fault([dbPath](CardBOFixture& f, ImmutableFiles&) {
        f.bo.reset();
        f.db.reset();
        if (!writeFile(dbPath(f), QByteArray(4096, '\x5a')))
            return false;
        restart(f);
        return true;
    }) << nothing << false << QByteArray(16, '\x5a');
    // A good header over a damaged first page: SQLite reads it as malformed.
    QTest::newRow("damaged page at start") << Fault([dbPath](CardBOFixture& f, ImmutableFiles&) {
        f.bo.reset();
        f.db.reset();
        QFile file(dbPath(f));
        if (!file.open(QIODevice::ReadWrite) || !file.seek(100))
            return false;
        if (file.write(QByteArray(200, '\xff')) != 200)
            return false;
        file.close();
        restart(f);
        return true;
    }) << nothing << false << QByteArray("SQLite format 3");
}

void TestStoreFaults::databaseFaults()
{
    QFETCH(Fault, fault);
    QFETCH(Fault, mend);
    QFETCH(bool, held);
    QFETCH(QByteArray, keptStart);

    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    const QString dbPath = f.dir.filePath(QStringLiteral("terminal.db"));
    ImmutableFiles imm;
    LogCapture log;
    QVERIFY(fault(f, imm));
    QSignalSpy heldSpy(f.bo.get(), &CardBO::transactionsHeldChanged);

    const Transaction::Ptr t = CardBOFixture::transaction(QStringLiteral("t-fault"));
    f.bo->sendTransaction(t);
    QVERIFY(f.settle());

    if (!held) {
        // Kept aside as it was, under a name of its own, and named in the log.
        const QStringList aside =
            QDir(f.dir.path()).entryList({QStringLiteral("terminal.db.damaged-*")}, QDir::Files, QDir::Name);
        QCOMPARE(aside.size(), 1);
        const QString kept = f.dir.filePath(aside.first());
        QVERIFY(readFile(kept).startsWith(keptStart));
        QVERIFY(!QFile::exists(dbPath + QStringLiteral("-journal")));
        QCOMPARE(
            log.matching(QStringLiteral("critical [Backend::Database] ERROR: Database file is damaged ("))
                .size(),
            1);
        QVERIFY(log.matching(QStringLiteral("critical [Backend::Database] ERROR: Database file is damaged ("))
                    .first()
                    .contains(QStringLiteral("), kept as ") + kept +
                              QStringLiteral(" ; starting a new database")));
        QCOMPARE(f.bo->unsavedTransactions(), 0);
        QCOMPARE(heldSpy.count(), 0);
        QCOMPARE(f.sim.acceptedTransactions(), QStringList{QStringLiteral("t-fault")});
        QCOMPARE(f.row(QStringLiteral("t-fault"))->sendDetails().status, QString("OK"));

        // The same again: an earlier file kept aside is never written over.
        const QByteArray damaged = readFile(kept);
        QVERIFY(fault(f, imm));
        QCOMPARE(QDir(f.dir.path()).entryList({QStringLiteral("terminal.db.damaged-*")}, QDir::Files).size(),
                 2);
        QCOMPARE(readFile(kept), damaged);
        return;
    }

    // Held, logged once in full at critical level, counted as pending, and
    // announced once.
    QCOMPARE(f.bo->unsavedTransactions(), 1);
    QCOMPARE(heldSpy.count(), 1);
    QCOMPARE(heldSpy.at(0).at(0).toBool(), true);
    QCOMPARE(f.bo->pendingTransactions(), 1);
    QCOMPARE(f.bo->heartbeatBody().value(QStringLiteral("pendingTransactions")).toInt(), 1);
    QStringList lines = log.matching(HeldLine);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(HeldLine + loggedRecord(t) + QStringLiteral(" (")),
             qPrintable(lines.first()));
    // SQLite's own reason, not the query class's stand-in.
    QVERIFY2(!lines.first().contains(QStringLiteral("Parameter count mismatch")), qPrintable(lines.first()));
    QVERIFY(log.matching(QStringLiteral("Parameter count mismatch")).isEmpty());
    QCOMPARE(f.sim.requestCount("transaction"), 0);

    // Still broken at the next tick: still held, not logged again.
    f.clock.advance(CardBO::PendingInterval);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->unsavedTransactions(), 1);
    QCOMPARE(log.matching(HeldLine).size(), 1);
    QCOMPARE(heldSpy.count(), 1);

    // Mended: stored and delivered at the next tick without a restart.
    QVERIFY(mend(f, imm));
    f.clock.advance(CardBO::PendingInterval);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->unsavedTransactions(), 0);
    QCOMPARE(heldSpy.count(), 2);
    QCOMPARE(heldSpy.at(1).at(0).toBool(), false);
    QCOMPARE(f.sim.acceptedTransactions(), QStringList{QStringLiteral("t-fault")});
    const Transaction::Ptr row = f.row(QStringLiteral("t-fault"));
    QVERIFY(row);
    QCOMPARE(row->sendDetails().status, QString("OK"));
    QCOMPARE(f.bo->pendingTransactions(), 0);

    // The link's connection, opened again, has its settings again.
    int checked = 0;
    for (const QString& name : QSqlDatabase::connectionNames()) {
        if (!name.startsWith(QLatin1Char('{')))
            continue;
        QSqlQuery pragma(QSqlDatabase::database(name, false));
        QVERIFY(pragma.exec(QStringLiteral("PRAGMA busy_timeout")) && pragma.next());
        QCOMPARE(pragma.value(0).toInt(), 2000);
        QVERIFY(pragma.exec(QStringLiteral("PRAGMA synchronous")) && pragma.next());
        QCOMPARE(pragma.value(0).toInt(), 2); // FULL
        ++checked;
    }
    QCOMPARE(checked, 1);
}

// A lane stopped while a transaction is held loses it from memory: the
// record must be in the log, whole, to be sent by hand.
void TestStoreFaults::heldRecordOutlivesRestartInLog()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    CardBOSim sim;
    QVERIFY(sim.setCertificates(m_tls.serverCert(), m_tls.serverKey(), m_tls.caCert()));
    QVERIFY(sim.start());
    sim.setApiKey(QStringLiteral("key-held"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("terminal.db")));

    const QStringList args{
        dir.path(),        sim.url().toString(), m_tls.caCert(),         m_tls.clientCert(),
        m_tls.clientKey(), sim.apiKey(),         QStringLiteral("held"), QStringLiteral("1")};
    QProcess child;
    child.start(QStringLiteral(KVET_CARDBOCHILD), args);
    QVERIFY(child.waitForStarted(10000));
    QByteArray out;
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((out += child.readAllStandardOutput(), err += child.readAllStandardError(),
                              out.contains("stored 1") && err.contains("holding it in memory")),
                             30000);
    // Power cut: nothing more is written.
    child.kill();
    QVERIFY(child.waitForFinished(10000));
    err += child.readAllStandardError();

    QString record;
    for (const QByteArray& line : err.split('\n')) {
        const int at = line.indexOf("holding it in memory : ");
        if (at >= 0)
            record = QString::fromUtf8(line.mid(at + int(qstrlen("holding it in memory : "))));
    }
    QVERIFY2(!record.isEmpty(), err.constData());
    const int open = record.indexOf(QLatin1Char('{'));
    const int close = record.lastIndexOf(QLatin1Char('}'));
    QVERIFY(open == 0 && close > open);
    const QJsonObject json = QJsonDocument::fromJson(record.left(close + 1).toUtf8()).object();
    QCOMPARE(json.value(QStringLiteral("transactionUid")).toString(), QStringLiteral("held-0"));
    QCOMPARE(json.value(QStringLiteral("type")).toString(), QStringLiteral("ISSUANCE"));
    QCOMPARE(json.value(QStringLiteral("cardUid")).toString(), QStringLiteral("04000000"));
    QVERIFY(!json.value(QStringLiteral("deviceSerial")).toString().isEmpty());
    QVERIFY(!json.value(QStringLiteral("timestamp")).toString().isEmpty());
    QCOMPARE(sim.requestCount("transaction"), 0);
}

// A failed insert on an immutable file leaves its journal behind, and reads
// fail from then on: the status and the heartbeat still count the rows that
// wait in the file, not 0.
void TestStoreFaults::storedCountsWhileReadsFail()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    const QString dbPath = f.dir.filePath(QStringLiteral("terminal.db"));
    f.sim.script(QStringLiteral("transaction"), {503, "{}", 0, false, false, 1});
    f.sim.script(QStringLiteral("transaction"), {400, "{}", 0, false, false, 1});
    f.bo->sendTransaction(CardBOFixture::transaction(QStringLiteral("t-pending")));
    QVERIFY(f.settle());
    f.bo->sendTransaction(CardBOFixture::transaction(QStringLiteral("t-failed")));
    QVERIFY(f.settle());
    QCOMPARE(f.bo->pendingTransactions(), 1);
    QCOMPARE(f.db->transCount(QStringLiteral("FAILED")), 1);

    ImmutableFiles imm;
    QVERIFY(imm.set(dbPath));
    f.bo->sendTransaction(CardBOFixture::transaction(QStringLiteral("t-held")));
    QVERIFY(f.settle());
    QCOMPARE(f.bo->unsavedTransactions(), 1);
    QVERIFY(QFile::exists(dbPath + QStringLiteral("-journal")));

    LogCapture log;
    QCOMPARE(f.bo->pendingTransactions(), 2);
    QCOMPARE(f.bo->heartbeatBody().value(QStringLiteral("pendingTransactions")), QJsonValue(2));
    QCOMPARE(f.db->transCount(QStringLiteral("FAILED")), 1);
    // The counts above were not read from the file.
    QCOMPARE(log.matching(QStringLiteral("critical [SqlDatabase] ERROR: Could not execute query : SELECT COUNT(*)"))
                 .size(),
             3);

    // Mended: the held pass and the retry both go, and the counts are read
    // afresh.
    imm.clear();
    QVERIFY(f.advanceUntil([&] { return f.sim.acceptedTransactions().size() == 2; }, CardBO::PendingInterval * 2,
                           10000));
    QCOMPARE(f.sim.transactionPosts(QStringLiteral("t-held")), 1);
    QCOMPARE(f.bo->pendingTransactions(), 0);
    QCOMPARE(f.bo->heartbeatBody().value(QStringLiteral("pendingTransactions")), QJsonValue(0));
    QCOMPARE(f.db->transCount(QStringLiteral("OK")), 2);
    QCOMPARE(f.db->transCount(QStringLiteral("FAILED")), 1);
}

// While the file refuses writes a retry round tries one held write and says
// in one line how many wait: the same lines for one held as for many, round
// after round. Once mended, every one is written and delivered once.
void TestStoreFaults::retryRoundStopsAtFirstRefusal_data()
{
    QTest::addColumn<bool>("folder");
    QTest::addColumn<bool>("outcomes");
    QTest::addColumn<int>("count");
    // The failed insert leaves a journal: reads fail as well.
    QTest::newRow("records, file immutable") << false << false << 5;
    // No journal can be made: reads go on, writes fail.
    QTest::newRow("records, folder immutable") << true << false << 5;
    QTest::newRow("delivery outcomes, folder immutable") << true << true << 5;
}

void TestStoreFaults::retryRoundStopsAtFirstRefusal()
{
    QFETCH(bool, folder);
    QFETCH(bool, outcomes);
    QFETCH(int, count);

    QList<int> roundLines;
    for (const int held : {1, count}) {
        CardBOFixture f;
        QVERIFY(f.setUp(m_tls));
        QStringList uuids;
        for (int i = 0; i < held; ++i)
            uuids << QStringLiteral("t-%1").arg(i);
        if (outcomes) {
            for (const QString& uuid : uuids)
                QCOMPARE(f.db->transAdd(CardBOFixture::transaction(uuid)), Database::Stored);
        }
        ImmutableFiles imm;
        QVERIFY(imm.set(folder ? f.dir.path() : f.dir.filePath(QStringLiteral("terminal.db"))));
        QSignalSpy heldSpy(f.bo.get(), &CardBO::transactionsHeldChanged);
        LogCapture first;
        if (outcomes) {
            f.bo->processPendingTransactions();
            QVERIFY(f.settle());
            QCOMPARE(f.sim.acceptedTransactions(), uuids);
        } else {
            for (const QString& uuid : uuids) {
                f.bo->sendTransaction(CardBOFixture::transaction(uuid));
                QVERIFY(f.settle());
            }
            QCOMPARE(first.matching(HeldLine).size(), held); // each in full, once
        }
        QCOMPARE(f.bo->unsavedTransactions(), outcomes ? 0 : held);
        QCOMPARE(f.bo->unsavedOutcomes(), outcomes ? held : 0);
        QCOMPARE(heldSpy.count(), 1);

        for (int round = 0; round < 2; ++round) {
            LogCapture log;
            f.clock.advance(CardBO::PendingInterval);
            QVERIFY(f.settle());
            const QStringList summary = log.startingWith(QStringLiteral("[Backend::CardBO] WARN: Database still"));
            QCOMPARE(summary.size(), 1);
            QVERIFY2(stillHeldLine(summary.first(), outcomes ? 0 : held, outcomes ? held : 0),
                     qPrintable(summary.first()));
            QVERIFY(log.matching(HeldLine).isEmpty());
            roundLines << log.all().size();
        }
        QCOMPARE(f.bo->heldTransactions(), held);
        QCOMPARE(heldSpy.count(), 1);

        imm.clear();
        f.clock.advance(CardBO::PendingInterval);
        QVERIFY(f.settle());
        QCOMPARE(f.bo->heldTransactions(), 0);
        QCOMPARE(heldSpy.count(), 2);
        QCOMPARE(heldSpy.at(1).at(0).toBool(), false);
        QCOMPARE(f.sim.acceptedTransactions(), uuids);
        for (const QString& uuid : uuids) {
            QCOMPARE(f.sim.transactionPosts(uuid), 1);
            QCOMPARE(f.row(uuid)->sendDetails().status, QStringLiteral("OK"));
        }
    }
    QCOMPARE(roundLines.size(), 4);
    QCOMPARE(roundLines.at(1), roundLines.at(0));
    QCOMPARE(roundLines.at(2), roundLines.at(0));
    QCOMPARE(roundLines.at(3), roundLines.at(0));
}

// The back office took the transaction (or answered it) but its outcome
// could not be written: held like an unstored record, it puts the link in
// the held state, is not sent again, and is named with its outcome when the
// program ends. A restart before the file is mended finds the row pending
// and sends it again: delivered twice rather than lost.
void TestStoreFaults::heldOutcome_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("when"); // the file is made immutable
    QTest::addColumn<bool>("newPass"); // a new pass is refused then
    QTest::addColumn<bool>("restartFirst");
    QTest::newRow("accepted, file immutable before the send") << 201 << "OK" << "before the send" << false << false;
    QTest::newRow("accepted, file immutable while in flight") << 201 << "OK" << "in flight" << false << false;
    QTest::newRow("refused, file immutable while in flight") << 400 << "FAILED" << "in flight" << false << false;
    QTest::newRow("no answer, file immutable while in flight") << 503 << "PENDING" << "in flight" << false << false;
    QTest::newRow("accepted, a new pass refused while in flight") << 201 << "OK" << "in flight" << true << false;
    // Opened read-only: written once mended, without a new pass to reopen it.
    QTest::newRow("accepted, file immutable at start") << 201 << "OK" << "at start" << false << false;
    QTest::newRow("accepted, restart before the file is mended") << 201 << "OK" << "in flight" << false << true;
    QTest::newRow("refused, restart before the file is mended") << 400 << "FAILED" << "in flight" << true << true;
}

void TestStoreFaults::heldOutcome()
{
    QFETCH(int, status);
    QFETCH(QString, outcome);
    QFETCH(QString, when);
    QFETCH(bool, newPass);
    QFETCH(bool, restartFirst);

    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    const QString dbPath = f.dir.filePath(QStringLiteral("terminal.db"));
    f.sim.script(QStringLiteral("transaction"), {status, "{}", 0, false, false, -1});
    QCOMPARE(f.db->transAdd(CardBOFixture::transaction(QStringLiteral("t-out"))), Database::Stored);
    ImmutableFiles imm;
    bool faulted = false;
    const auto fault = [&]() {
        faulted = imm.set(dbPath);
        if (when == QLatin1String("at start"))
            restart(f);
        if (newPass)
            f.bo->sendTransaction(CardBOFixture::transaction(QStringLiteral("t-new")));
    };
    if (when == QLatin1String("in flight")) {
        // The reply leaves only once this has run.
        connect(&f.sim, &CardBOSim::requestReceived, &f.sim, [&](const CardBOSim::Request& request) {
            if (request.endpoint == QLatin1String("transaction") && !faulted)
                fault();
        });
    } else {
        fault();
    }
    QSignalSpy heldSpy(f.bo.get(), &CardBO::transactionsHeldChanged);
    f.bo->processPendingTransactions();
    QVERIFY(f.settle());
    QVERIFY(faulted);
    QCOMPARE(f.sim.transactionPosts(QStringLiteral("t-out")), 1);
    QCOMPARE(f.bo->unsavedOutcomes(), 1);
    QCOMPARE(f.bo->unsavedTransactions(), newPass ? 1 : 0);
    QCOMPARE(heldSpy.count(), 1);
    QCOMPARE(heldSpy.at(0).at(0).toBool(), true);

    // Later rounds while the file is still broken send nothing again.
    for (int round = 0; round < 2; ++round) {
        f.bo->processPendingTransactions();
        QVERIFY(f.settle());
    }
    QCOMPARE(f.sim.requestCount(QStringLiteral("transaction")), 1);
    QCOMPARE(f.bo->heldTransactions(), newPass ? 2 : 1);
    QCOMPARE(heldSpy.count(), 1);

    if (restartFirst) {
        LogCapture end;
        f.bo.reset();
        QCOMPARE(end.count(QtCriticalMsg,
                           QStringLiteral("[Backend::CardBO] ERROR: Ending with 1 delivery outcome(s) never "
                                          "recorded, stored as pending : t-out=") +
                               outcome),
                 1);
        QCOMPARE(end.startingWith(QStringLiteral("[Backend::CardBO] ERROR: Ending with 1 transaction(s) never "
                                                 "stored, logged when first held : t-new"))
                     .size(),
                 newPass ? 1 : 0);
        restart(f);
        imm.clear();
        // The file still says pending: the row goes again.
        f.bo->processPendingTransactions();
        QVERIFY(f.settle());
        QCOMPARE(f.sim.transactionPosts(QStringLiteral("t-out")), 2);
        QCOMPARE(f.row(QStringLiteral("t-out"))->sendDetails().status, outcome);
        return;
    }

    imm.clear();
    f.bo->processPendingTransactions();
    QVERIFY(f.settle());
    QCOMPARE(f.bo->heldTransactions(), 0);
    QCOMPARE(heldSpy.count(), 2);
    QCOMPARE(heldSpy.at(1).at(0).toBool(), false);
    const Transaction::Ptr row = f.row(QStringLiteral("t-out"));
    QCOMPARE(row->sendDetails().status, outcome);
    QCOMPARE(row->sendDetails().respStatus, status);
    QCOMPARE(row->sendDetails().attempts, 1);
    QCOMPARE(f.sim.transactionPosts(QStringLiteral("t-out")), 1);
    if (newPass) {
        QCOMPARE(f.sim.transactionPosts(QStringLiteral("t-new")), 1);
        QCOMPARE(f.row(QStringLiteral("t-new"))->sendDetails().status, outcome);
    }
}

// A write refused because another program holds the file locked is held
// and tried again at the next round on the same connection: opening the
// file again would only wait out the lock once more for each try, and
// report the file unreadable. A connection that was opened read-only is
// opened afresh, since only that lets it write once the file is mended.
void TestStoreFaults::reopenOnlyWhereItMends_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("outcome"); // the delivery outcome, not the pass
    QTest::addColumn<bool>("reopened");
    // Nobody else reads or writes.
    QTest::newRow("pass, locked by a backup") << "exclusive" << false << false;
    QTest::newRow("delivery outcome, locked by a backup") << "exclusive" << true << false;
    // Reads pass, writes wait.
    QTest::newRow("pass, locked by a writer") << "reserved" << false << false;
    QTest::newRow("delivery outcome, locked by a writer") << "reserved" << true << false;
    QTest::newRow("pass, opened read-only") << "read-only" << false << true;
    QTest::newRow("delivery outcome, opened read-only") << "read-only" << true << true;
}

void TestStoreFaults::reopenOnlyWhereItMends()
{
    QFETCH(QString, fault);
    QFETCH(bool, outcome);
    QFETCH(bool, reopened);

    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    const QString dbPath = f.dir.filePath(QStringLiteral("terminal.db"));
    if (outcome)
        QCOMPARE(f.db->transAdd(CardBOFixture::transaction(QStringLiteral("t-lock"))), Database::Stored);
    ImmutableFiles imm;
    DbLocker locker;
    bool faulted = false;
    const auto makeFault = [&]() {
        faulted = fault == QLatin1String("read-only") ? imm.set(dbPath) : locker.lock(f.dir.path(), fault);
    };
    if (fault == QLatin1String("read-only")) {
        makeFault();
        restart(f);
    }
    constexpr int Marked = 1234;
    QCOMPARE(linkCacheSize(Marked), Marked);

    LogCapture log;
    const QString write = outcome ? QStringLiteral("Could not execute query : UPDATE Transactions")
                                  : QStringLiteral("Could not execute query : INSERT INTO Transactions");
    if (outcome) {
        if (!faulted) {
            // Locked once the back office has the transaction: its outcome
            // is the write that meets the lock. The reply leaves only once
            // this has run.
            connect(&f.sim, &CardBOSim::requestReceived, &f.sim, [&](const CardBOSim::Request& request) {
                if (request.endpoint == QLatin1String("transaction") && !faulted)
                    makeFault();
            });
        }
        f.bo->processPendingTransactions();
        QVERIFY(f.settle());
        QCOMPARE(f.sim.transactionPosts(QStringLiteral("t-lock")), 1);
        QCOMPARE(f.bo->unsavedOutcomes(), 1);
    } else {
        if (!faulted)
            makeFault();
        f.bo->sendTransaction(CardBOFixture::transaction(QStringLiteral("t-lock")));
        QVERIFY(f.settle());
        QCOMPARE(f.bo->unsavedTransactions(), 1);
    }
    QVERIFY(faulted);
    // A later round while the fault lasts: held still.
    f.clock.advance(CardBO::PendingInterval);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->heldTransactions(), 1);
    QCOMPARE(f.sim.requestCount(QStringLiteral("transaction")), outcome ? 1 : 0);

    // The write failed once, then once more at each round that said so:
    // one statement each, two with a reopen between them.
    const int tries = 1 + log.count(QStringLiteral("WARN: Database still refuses writes ("));
    QVERIFY(tries >= 2);
    const int failed = tries * (reopened ? 2 : 1);
    QCOMPARE(log.count(write), failed);
    QCOMPARE(log.count(QStringLiteral("[Backend::Database] ERROR: Cannot read")), 0);

    if (fault == QLatin1String("read-only"))
        imm.clear();
    else
        QVERIFY(locker.release());
    QCOMPARE(linkCacheSize() == Marked, !reopened);

    // Mended: written at the next round, delivered once.
    f.clock.advance(CardBO::PendingInterval);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->heldTransactions(), 0);
    QCOMPARE(f.sim.transactionPosts(QStringLiteral("t-lock")), 1);
    QCOMPARE(f.row(QStringLiteral("t-lock"))->sendDetails().status, QStringLiteral("OK"));
    // The connection opened read-only refuses once more before it is
    // opened afresh.
    QCOMPARE(log.count(write), failed + (reopened ? 1 : 0));
}

QTEST_MAIN(TestStoreFaults)
#include "tst_storefaults.moc"

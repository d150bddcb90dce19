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

QTEST_MAIN(TestStoreFaults)
#include "tst_storefaults.moc"

/*
 * Exercises Backend::Database against a real SQLite file in a fresh temporary directory for each
 * test. It covers table creation and reopening, and the parameter store, whose API key goes to a
 * QSettings file instead of the database. It also covers the reference lists, the blacklist, and
 * the transaction queue from transAdd through transUpdate, transDueForSend, transNextDue,
 * transCount and transCleanup. init makes the temporary directory current and builds a Config
 * there; cleanup restores the start directory before that directory is deleted. RawConnection
 * gives the test its own SQLite connection for reading rows, altering the schema or holding a
 * lock, and ReadOnlyDir takes away write access. The last tests cover damaged or unwritable files,
 * a held write lock and a writer process killed mid-stream.
 */
#include "backend/database.h"
#include "core/config.h"
#include "core/utils.h"
#include "tests/support/logcapture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

using Backend::Database;
using Backend::Transaction;

namespace
{

// Builds a fully filled record whose uuid doubles as its ruzivDbId. The timestamp is a fixed local
// time so stored text can be compared exactly, as 2026-03-04T10:15:30 further down. Only an
// ErrorReport gets error details; other types get a null string.
Transaction::Ptr makeTransaction(const QString& uuid, Transaction::Type type = Transaction::Issuance)
{
    auto t = Transaction::Ptr::create();
    t->setType(type);
    t->setUuid(uuid);
    t->setRuzivDbId(uuid);
    t->setTimestamp(QDateTime(QDate(2026, 3, 4), QTime(10, 15, 30), Qt::LocalTime));
    t->setDeviceSerial(QStringLiteral("KVET-0042"));
    t->setCardUid(QStringLiteral("04A1B2C3D4"));
    t->setErrorDetails(type == Transaction::ErrorReport ? QStringLiteral("Permission refused") : QString());
    return t;
}

// A connection of the test's own on a file, apart from the database under
// test (no shared cache), for raw looks and for holding locks.
class RawConnection
{
public:
    // Each connection gets a fresh uuid as its name, so it never collides with the Database's
    // connection or with another RawConnection.
    explicit RawConnection(const QString& path)
        : m_name(QUuid::createUuid().toString())
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        // A busy timeout of 0 makes any statement that meets a lock fail at once instead of
        // waiting.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        db.open();
    }
    // Closes before removing by name; database(m_name, false) fetches the connection without
    // reopening it.
    ~RawConnection()
    {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    // Runs the SQL text as given, with no bound values; callers check lastError on the returned
    // query where success matters.
    QSqlQuery exec(const QString& sql)
    {
        QSqlQuery query(QSqlDatabase::database(m_name));
        query.exec(sql);
        return query;
    }
    // Returns every column of the first result row in column order. When the statement fails or
    // yields no row, the list is empty, and later rows are ignored.
    QVariantList row(const QString& sql)
    {
        QSqlQuery query = exec(sql);
        QVariantList values;
        if (query.next()) {
            for (int i = 0; i < query.record().count(); ++i)
                values << query.value(i);
        }
        return values;
    }
    // First column of the first row. With no row this is an invalid QVariant, because QList::value
    // out of range gives a default-constructed value.
    QVariant value(const QString& sql) { return row(sql).value(0); }
    // Lets a test prepare statements with bound values on this same connection.
    QString name() const { return m_name; }

private:
    QString m_name;
};

// Takes write permission away from a directory, also from root (who ignores
// modes) through the immutable attribute when the file system has it.
class ReadOnlyDir
{
public:
    // Clears the owner's write bit first. Only if a probe file can still be created, as for root,
    // is chattr +i tried, and whether it worked is remembered. m_ok is true only when the final
    // probe cannot write.
    explicit ReadOnlyDir(const QString& path) : m_path(path)
    {
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
        if (writable())
            m_immutable = chattr(QStringLiteral("+i"));
        m_ok = !writable();
    }
    // Drops the immutable flag before restoring owner read, write and execute, since an immutable
    // directory's mode and entries cannot be changed.
    ~ReadOnlyDir()
    {
        if (m_immutable)
            chattr(QStringLiteral("-i"));
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    bool ok() const { return m_ok; }

private:
    // Tests real writability by creating and removing a probe file, which also catches a user for
    // whom mode bits do not apply.
    bool writable() const
    {
        QFile probe(QDir(m_path).filePath(QStringLiteral(".probe")));
        if (!probe.open(QIODevice::WriteOnly))
            return false;
        probe.close();
        probe.remove();
        return true;
    }
    // Runs the external chattr tool. It yields false when the tool cannot start, does not finish
    // within 5 seconds, crashes or exits nonzero.
    bool chattr(const QString& flag) const
    {
        QProcess process;
        process.start(QStringLiteral("chattr"), { flag, m_path });
        return process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }

    QString m_path;
    // True only when +i was actually applied, so the destructor removes it only then.
    bool m_immutable = false;
    bool m_ok = false;
};

} // namespace

// One slot per behaviour. init and cleanup run around each slot, so every test starts from an
// empty directory and a cleared API key store.
class TestDatabase : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void createsTablesInOrder();
    void reopensExistingFile();
    void parameters();
    void apiKeyLivesInSettingsStore();
    void apiKeyStoreMode_data();
    void apiKeyStoreMode();
    void referenceLists();
    void blacklist();
    void valuesAreBound();
    void transAddStartsPending();
    void transAddDuplicateKeepsRow();
    void transUpdateWritesDeliveryColumns();
    void transDueOrder();
    void transNextDue();
    void sendIndexAddedToOlderFile();
    void transCount();
    void transCountWhileUnreadable_data();
    void transCountWhileUnreadable();
    void deserializeOddRows();
    void transPendingAndCleanup();
    void brokenFile_data();
    void brokenFile();
    void lockedFileThenRetry();
    void storedSurvivesKill();

private:
    // The file the Database creates in the per-test directory; tests open it raw through this
    // path.
    QString dbPath() const { return dir->filePath(QStringLiteral("terminal.db")); }

    // Lives for the whole run and receives every user-scope QSettings file, the API key store
    // included.
    QTemporaryDir settingsDir;
    // Working directory before any test, restored in cleanup so the temporary directory is not
    // current when it is deleted.
    QString startDir;
    // Recreated for each test; held by pointer so cleanup can delete it after config is gone.
    std::unique_ptr<QTemporaryDir> dir;
    // Built over a gui.conf inside the per-test directory with an empty default map.
    std::unique_ptr<Config> config;
};

void TestDatabase::initTestCase()
{
    QVERIFY(settingsDir.isValid());
    // The API key store of every QSettings in this process goes here, never
    // to the user's own configuration.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    // Both formats are redirected, so whichever one the store uses lands in settingsDir.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    // Saved before init first changes directory.
    startDir = QDir::currentPath();
}

void TestDatabase::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QVERIFY(QDir::setCurrent(dir->path()));
    config = std::make_unique<Config>(dir->filePath(QStringLiteral("gui.conf")), QVariantMap());
    // The store in settingsDir outlives each test, so an apiKey set by one test would otherwise be
    // seen by the next.
    QSettings(QStringLiteral("zarn"), QStringLiteral("kvet-card-bo")).clear();
}

// Order matters: config is released and the working directory restored before the temporary
// directory and its files are removed.
void TestDatabase::cleanup()
{
    config.reset();
    QDir::setCurrent(startDir);
    dir.reset();
}

// A first Database on an empty directory creates the file and logs one line per table, in a fixed
// order, with no critical message. The stored CREATE statements are then compared verbatim, so any
// change to a column name, type, spacing or key in the schema must be mirrored here.
void TestDatabase::createsTablesInOrder()
{
    QVERIFY(!QFile::exists(dbPath()));
    LogCapture log;
    {
        // Scoped so the Database is destroyed, closing its connection, before the file is
        // inspected.
        Database db(*config);
    }
    QVERIFY(QFile::exists(dbPath()));
    QCOMPARE(log.startingWith("[Backend::Database] "),
             QStringList({ "[Backend::Database] Creating table : Customs",
                           "[Backend::Database] Creating table : Locations",
                           "[Backend::Database] Creating table : Parameters",
                           "[Backend::Database] Creating table : Blacklist",
                           "[Backend::Database] Creating table : Transactions" }));
    QVERIFY(log.lines(QtCriticalMsg).isEmpty());

    RawConnection raw(dbPath());
    // Reads the CREATE text SQLite keeps for a table; the name is spliced into the SQL because
    // only fixed table names are passed.
    auto sql = [&raw](const QString& table) {
        return raw.value(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '%1'").arg(table))
            .toString();
    };
    QCOMPARE(sql("Customs"), QString("CREATE TABLE Customs (id      INTEGER,name    TEXT,uuid    TEXT,PRIMARY KEY (id))"));
    QCOMPARE(sql("Locations"), QString("CREATE TABLE Locations (id      INTEGER,name    TEXT,uuid    TEXT,PRIMARY KEY (id))"));
    QCOMPARE(sql("Parameters"), QString("CREATE TABLE Parameters (key     TEXT,value   TEXT,PRIMARY KEY (key))"));
    QCOMPARE(sql("Blacklist"), QString("CREATE TABLE Blacklist (uid     TEXT,PRIMARY KEY (uid))"));
    QCOMPARE(sql("Transactions"),
             QString("CREATE TABLE Transactions (type           TEXT,uuid           TEXT,timestamp      TEXT,"
                     "deviceSerial   TEXT,cardUid        TEXT,ruzivDbId      TEXT,errorDetails   TEXT,"
                     "sendDate       TEXT,sendSchedDate  TEXT,sendStatus     TEXT,sendAttempts   INTEGER,"
                     "respStatus     INTEGER,respData       BLOB,PRIMARY KEY (uuid))"));
}

// Reopening a file that already has its tables logs no creation lines and keeps the stored PENDING
// transaction and the id parameter.
void TestDatabase::reopensExistingFile()
{
    {
        Database db(*config);
        QCOMPARE(db.transAdd(makeTransaction("t-1")), Database::Stored);
        db.setParam("id", "dev-7");
    }
    {
        // A table created elsewhere in other letter case counts as present.
        RawConnection raw(dbPath());
        raw.exec("DROP TABLE Blacklist");
        // The replacement table still has uid as primary key, so blacklist adds and lookups work
        // through it.
        raw.exec("CREATE TABLE BLACKLIST (uid TEXT, PRIMARY KEY (uid))");
    }
    LogCapture log;
    Database db(*config);
    QVERIFY(log.startingWith("[Backend::Database] ").isEmpty());
    QVERIFY(log.lines(QtCriticalMsg).isEmpty());
    QCOMPARE(db.transCount("PENDING"), 1);
    QCOMPARE(db.param("id"), QVariant("dev-7"));
    QVERIFY(db.blacklistAdd("04FF"));
    // Lookups compare uid exactly: 04ff is not found although 04FF is listed.
    QVERIFY(db.isBlacklisted("04ff") == false);
    QVERIFY(db.isBlacklisted("04FF"));
}

// setParam emits paramChanged with key and value only when the value differs from the one held. A
// write replaces the row for its key instead of adding another.
void TestDatabase::parameters()
{
    Database db(*config);
    QSignalSpy changed(&db, &Database::paramChanged);

    QVERIFY(!db.param("id").isValid());
    db.setParam("id", "dev-7");
    QCOMPARE(db.param("id"), QVariant("dev-7"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QString("id"));
    QCOMPARE(changed.at(0).at(1), QVariant("dev-7"));

    db.setParam("id", "dev-7"); // already held: no write, no signal
    QCOMPARE(changed.count(), 1);

    db.setParam("id", "dev-8"); // replaced in place
    db.setParam("blacklistVer", 12);
    QCOMPARE(changed.count(), 3);
    QCOMPARE(db.param("id"), QVariant("dev-8"));
    QCOMPARE(db.param("blacklistVer").toInt(), 12);
    // blacklistVer comes before id although id was set first, and apiKey is listed even though it
    // was never set here.
    QCOMPARE(db.paramKeys(), QStringList({ "blacklistVer", "id", "apiKey" }));

    RawConnection raw(dbPath());
    // Three writes to id leave one row.
    QCOMPARE(raw.value("SELECT COUNT(*) FROM Parameters WHERE key = 'id'").toInt(), 1);
}

// apiKey is read and written through the QSettings store in settingsDir, not the Parameters table.
void TestDatabase::apiKeyLivesInSettingsStore()
{
    Database db(*config);
    QSignalSpy changed(&db, &Database::paramChanged);

    // An unset apiKey reads as a valid empty string, unlike other unset parameters, which read as
    // invalid.
    QCOMPARE(db.param("apiKey"), QVariant(QString()));
    QVERIFY(db.param("apiKey").isValid());

    db.setParam("apiKey", "s3cr3t-key");
    QCOMPARE(changed.count(), 1);
    QCOMPARE(db.param("apiKey"), QVariant("s3cr3t-key"));
    db.setParam("apiKey", "s3cr3t-key");
    QCOMPARE(changed.count(), 1);

    QSettings store(QStringLiteral("zarn"), QStringLiteral("kvet-card-bo"));
    QCOMPARE(store.value("apiKey").toString(), QString("s3cr3t-key"));
    // Confirms the redirect made in initTestCase, so nothing is written to a real user's settings.
    QVERIFY2(store.fileName().startsWith(settingsDir.path()), qPrintable(store.fileName()));

    // The key is never in the database file, nor is another case of it
    // taken for it.
    RawConnection raw(dbPath());
    QCOMPARE(raw.value("SELECT COUNT(*) FROM Parameters").toInt(), 0);
    db.setParam("APIKEY", "other");
    QCOMPARE(db.param("apiKey"), QVariant("s3cr3t-key"));
    QCOMPARE(raw.value("SELECT value FROM Parameters WHERE key = 'APIKEY'"), QVariant("other"));
    QFile file(dbPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Scans the raw file bytes instead of querying, so a copy anywhere in the main database file
    // would be caught.
    QVERIFY(!file.readAll().contains("s3cr3t-key"));
}

// Each row gives the octal mode to create the store with beforehand (or -1 for none) and the mode
// it must have after a write.
void TestDatabase::apiKeyStoreMode_data()
{
    QTest::addColumn<int>("existing"); // -1: no store yet
    QTest::addColumn<int>("expected");

    QTest::newRow("created: the owner's alone") << -1 << 0600;
    QTest::newRow("readable by all, kept") << 0644 << 0644;
    QTest::newRow("readable by the group, kept") << 0640 << 0640;
}

// The store holds the API key: created for its owner alone, while a store
// that exists keeps the mode it has.
void TestDatabase::apiKeyStoreMode()
{
    QFETCH(int, existing);
    QFETCH(int, expected);
    // Same organisation and application as the Database uses, so this path is the real store file
    // under settingsDir.
    const QString path = QSettings(QStringLiteral("zarn"), QStringLiteral("kvet-card-bo")).fileName();
    // Removed first because the store file persists in settingsDir from row to row.
    QFile::remove(path);
    if (existing >= 0) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("[General]\napiKey=old-key\n") > 0);
        file.close();
        // Set with chmod so the exact mode is applied whatever the process umask is.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(existing)), 0);
    }
    Database db(*config);
    db.setParam("apiKey", "s3cr3t-key");
    QCOMPARE(QSettings(QStringLiteral("zarn"), QStringLiteral("kvet-card-bo")).value("apiKey").toString(),
             QString("s3cr3t-key"));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    // For 0640 the group-and-other check compares 040 and the full check 0640; the second also
    // covers owner and special bits.
    QCOMPARE(int(st.st_mode & 077), expected & 077);
    QCOMPARE(int(st.st_mode & 07777), expected);
}

// setCustoms emits customsChanged on every call, even with an empty list. It merges by id: an
// entry with a known id replaces that id's name and uuid, ids not given stay, and an empty list
// removes nothing. After the three calls, 10 is Piraeus Port with c-10b and 11 is still
// Thessaloniki, two entries in all.
void TestDatabase::referenceLists()
{
    Database db(*config);
    QSignalSpy customsChanged(&db, &Database::customsChanged);
    QSignalSpy locationsChanged(&db, &Database::locationsChanged);

    db.setCustoms({ { 10, "Piraeus", "c-10" }, { 11, "Thessaloniki", "c-11" } });
    db.setCustoms({ { 10, "Piraeus Port", "c-10b" } });
    db.setCustoms({});
    QCOMPARE(customsChanged.count(), 3);
    QCOMPARE(locationsChanged.count(), 0);

    const Database::DataRecord piraeus = db.findCustoms(10);
    QCOMPARE(piraeus.id, 10);
    QCOMPARE(piraeus.name, QString("Piraeus Port"));
    QCOMPARE(piraeus.uuid, QString("c-10b"));
    QCOMPARE(db.findCustoms(11).name, QString("Thessaloniki"));
    QCOMPARE(db.customs().size(), 2);

    db.setLocations({ { 5, "Gate 5", "l-5" } });
    QCOMPARE(locationsChanged.count(), 1);
    QCOMPARE(db.findLocation(5).name, QString("Gate 5"));
    // The two lists are apart.
    QCOMPARE(db.findLocation(10).id, 0);
    // An unknown id gives a default record, with id 0 and empty texts.
    const Database::DataRecord none = db.findLocation(99);
    QCOMPARE(none.id, 0);
    QVERIFY(none.name.isEmpty());
    QVERIFY(none.uuid.isEmpty());
    QCOMPARE(db.locations().size(), 1);
}

// The second add of 04A1 breaks the primary key and returns false. ignoreMessage both expects the
// two critical lines it logs and keeps them out of the output. Removing an absent uid still
// reports success.
void TestDatabase::blacklist()
{
    Database db(*config);
    QVERIFY(db.blacklistAdd("04A1"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("Could not execute query"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("UNIQUE constraint failed"));
    QVERIFY(!db.blacklistAdd("04A1"));
    QVERIFY(db.isBlacklisted("04A1"));
    RawConnection raw(dbPath());
    QCOMPARE(raw.value("SELECT COUNT(*) FROM Blacklist").toInt(), 1);

    QVERIFY(db.blacklistRemove("04B2")); // not listed: succeeds, changes nothing
    QCOMPARE(raw.value("SELECT COUNT(*) FROM Blacklist").toInt(), 1);
    QVERIFY(db.blacklistRemove("04A1"));
    QVERIFY(!db.isBlacklisted("04A1"));
}

// Quotes, semicolons and comment markers in keys, values, uids, names and transaction texts must
// come back intact and must leave every table in place. That holds when each value is passed as a
// bound value rather than pasted into statement text.
void TestDatabase::valuesAreBound()
{
    Database db(*config);
    const QString hostile = QStringLiteral("x'); DROP TABLE Transactions; --");
    QVERIFY(db.blacklistAdd(hostile));
    QVERIFY(db.isBlacklisted(hostile));
    db.setParam(hostile, hostile);
    QCOMPARE(db.param(hostile), QVariant(hostile));
    db.setCustoms({ { 1, hostile, "'" } });
    QCOMPARE(db.findCustoms(1).name, hostile);

    auto t = makeTransaction(hostile, Transaction::ErrorReport);
    t->setErrorDetails(QStringLiteral("it's \"broken\"; DELETE FROM Transactions"));
    QCOMPARE(db.transAdd(t), Database::Stored);
    const auto due = db.transDueForSend();
    QCOMPARE(due.size(), 1);
    QCOMPARE(due.first()->uuid(), hostile);
    QCOMPARE(due.first()->errorDetails(), t->errorDetails());
    // transCount matches this text as a status, which no row has.
    QCOMPARE(db.transCount(hostile), 0);
}

// transAdd ignores the record's send bookkeeping and writes a fresh PENDING row scheduled at the
// current time, without changing the record object.
void TestDatabase::transAddStartsPending()
{
    Database db(*config);
    auto t = makeTransaction("t-1", Transaction::ErrorReport);
    // Whatever the record's own bookkeeping says, the row starts fresh.
    t->sendDetails().status = "OK";
    t->sendDetails().attempts = 9;
    t->sendDetails().respStatus = 500;
    t->sendDetails().sendDate = QDateTime::currentDateTime().addDays(-1);
    t->sendDetails().schedDate = QDateTime::currentDateTime().addDays(1);
    t->sendDetails().respData = QJsonObject{ { "x", 1 } };

    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    QCOMPARE(db.transAdd(t), Database::Stored);
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    QCOMPARE(t->sendDetails().status, QString("OK")); // the record itself is not touched
    QCOMPARE(t->sendDetails().attempts, 9);

    RawConnection raw(dbPath());
    const QVariantList row = raw.row("SELECT * FROM Transactions");
    // SELECT * returns the columns in table order: type, uuid, timestamp, deviceSerial, cardUid,
    // ruzivDbId, errorDetails, sendDate, sendSchedDate, sendStatus, sendAttempts, respStatus,
    // respData.
    QCOMPARE(row.size(), 13);
    QCOMPARE(row.at(0), QVariant("ERROR_REPORT"));
    QCOMPARE(row.at(1), QVariant("t-1"));
    QCOMPARE(row.at(2), QVariant("2026-03-04T10:15:30")); // local time, no zone
    QCOMPARE(row.at(3), QVariant("KVET-0042"));
    QCOMPARE(row.at(4), QVariant("04A1B2C3D4"));
    QCOMPARE(row.at(5), QVariant("t-1"));
    QCOMPARE(row.at(6), QVariant("Permission refused"));
    QVERIFY(row.at(7).isNull());
    const QString sched = row.at(8).toString();
    // The schedule is stored without zone, offset or milliseconds and must fall within a second
    // either side of the call.
    QVERIFY2(!sched.endsWith('Z') && !sched.contains('+') && !sched.contains('.'), qPrintable(sched));
    QVERIFY(strToDate(sched) >= before && strToDate(sched) <= after);
    QCOMPARE(row.at(9), QVariant("PENDING"));
    QCOMPARE(row.at(10).toInt(), 0);
    QCOMPARE(row.at(11).toInt(), 0);
    QVERIFY(row.at(12).isNull());

    const auto due = db.transDueForSend();
    QCOMPARE(due.size(), 1);
    const Transaction::Ptr back = due.first();
    QCOMPARE(back->type(), Transaction::ErrorReport);
    QCOMPARE(back->timestamp(), t->timestamp());
    QCOMPARE(back->timestamp().timeSpec(), Qt::LocalTime);
    QCOMPARE(back->sendDetails().status, QString("PENDING"));
    QCOMPARE(back->sendDetails().attempts, 0);
    QCOMPARE(back->sendDetails().respStatus, 0);
    QVERIFY(back->sendDetails().sendDate.isNull());
    QVERIFY(back->sendDetails().respData.isEmpty());
    // The JSON is equal although status, attempts and dates differ between the two records, so
    // only fields that toJson includes are compared.
    QCOMPARE(back->toJson(), t->toJson());
}

// A second add with a known uuid returns Duplicate and leaves the first row, a Scan, in place
// instead of replacing it with the ErrorReport.
void TestDatabase::transAddDuplicateKeepsRow()
{
    Database db(*config);
    QCOMPARE(db.transAdd(makeTransaction("pass-1", Transaction::Scan)), Database::Stored);

    auto again = makeTransaction("pass-1", Transaction::ErrorReport);
    LogCapture log;
    QCOMPARE(db.transAdd(again), Database::Duplicate);
    QVERIFY(log.count("UNIQUE constraint failed") > 0);

    QCOMPARE(db.transCount("PENDING"), 1);
    QCOMPARE(db.transDueForSend().first()->type(), Transaction::Scan);

    // Unset texts are stored as "", so a record without uuid is kept once
    // and found again by its (empty) key.
    auto unset = Transaction::Ptr::create();
    QCOMPARE(db.transAdd(unset), Database::Stored);
    // A second default record has the same empty uuid, so it collides.
    QCOMPARE(db.transAdd(Transaction::Ptr::create()), Database::Duplicate);
    unset->sendDetails().status = "OK";
    QVERIFY(db.transUpdate(unset));
    QCOMPARE(db.transCount("OK"), 1);
    {
        RawConnection raw(dbPath());
        QCOMPARE(raw.row("SELECT uuid, cardUid, errorDetails FROM Transactions WHERE sendStatus = 'OK'"),
                 (QVariantList{ "", "", "" }));
    }

    // A null record is refused without touching the file.
    QCOMPARE(db.transAdd(Transaction::Ptr()), Database::Failed);
    QCOMPARE(db.transCount("PENDING"), 1);
}

// transUpdate writes the delivery columns only, keyed by uuid. The changed card uid and type stay
// as first stored.
void TestDatabase::transUpdateWritesDeliveryColumns()
{
    Database db(*config);
    auto t = makeTransaction("t-1");
    QCOMPARE(db.transAdd(t), Database::Stored);

    // Only the delivery columns change, whatever else the record holds now.
    t->setCardUid("CHANGED");
    t->setType(Transaction::Scan);
    auto& details = t->sendDetails();
    details.status = "FAILED";
    // The 500 ms are dropped when stored, giving 2026-03-04T11:00:01.
    details.sendDate = QDateTime(QDate(2026, 3, 4), QTime(11, 0, 1, 500), Qt::LocalTime);
    // A null schedDate is written as SQL NULL.
    details.schedDate = QDateTime();
    details.attempts = 3;
    details.respStatus = 422;
    details.respData = QJsonObject{ { "error", "Unknown card" }, { "code", 17 } };
    QVERIFY(db.transUpdate(t));

    RawConnection raw(dbPath());
    const QVariantList row = raw.row("SELECT * FROM Transactions");
    QCOMPARE(row.at(0), QVariant("ISSUANCE"));
    QCOMPARE(row.at(4), QVariant("04A1B2C3D4"));
    QCOMPARE(row.at(7), QVariant("2026-03-04T11:00:01"));
    QVERIFY(row.at(8).isNull());
    QCOMPARE(row.at(9), QVariant("FAILED"));
    QCOMPARE(row.at(10).toInt(), 3);
    QCOMPARE(row.at(11).toInt(), 422);
    // respData is stored as compact JSON bytes with keys in sorted order, as QJsonDocument writes
    // a QJsonObject.
    QCOMPARE(row.at(12).toByteArray(), QByteArray(R"({"code":17,"error":"Unknown card"})"));
    QCOMPARE(db.transCount("FAILED"), 1);
    QCOMPARE(db.transCount("PENDING"), 0);

    // Unknown uuid: the statement succeeds and changes nothing.
    QVERIFY(db.transUpdate(makeTransaction("nobody")));
    QCOMPARE(db.transCount("FAILED"), 1);
}

// transDueForSend returns only PENDING rows whose schedule has passed; a null or future schedule
// and other statuses are left out. transPending counts all five PENDING rows regardless of
// schedule.
void TestDatabase::transDueOrder()
{
    Database db(*config);
    const QDateTime now = QDateTime::currentDateTime();
    struct Row {
        QString uuid;
        QString status;
        QDateTime sched;
    };
    const QList<Row> rows = {
        { "oldest", "PENDING", now.addSecs(-3600) },
        { "future", "PENDING", now.addSecs(3600) },
        { "recent", "PENDING", now.addSecs(-5) },
        { "unscheduled", "PENDING", QDateTime() },
        { "middle", "PENDING", now.addSecs(-600) },
        { "delivered", "OK", now.addSecs(-7200) },
        { "refused", "FAILED", now.addSecs(-7200) },
    };
    // Each row is added and then updated, because transAdd itself always starts a row as PENDING
    // scheduled at the current time.
    for (const Row& r : rows) {
        auto t = makeTransaction(r.uuid);
        QCOMPARE(db.transAdd(t), Database::Stored);
        t->sendDetails().status = r.status;
        t->sendDetails().schedDate = r.sched;
        QVERIFY(db.transUpdate(t));
    }

    QStringList order;
    for (const auto& t : db.transDueForSend())
        order << t->uuid();
    // The latest due first; the delivery loop takes the last, due longest.
    QCOMPARE(order, QStringList({ "recent", "middle", "oldest" }));
    QCOMPARE(db.transPending().size(), 5);
}

// Rows are inserted raw so odd schedules and attempt counts can be set directly. transNextDue(now,
// latest, skipped, &due) returns one row and writes into due how many rows qualify, skipped uuids
// excluded. In this data, rows with a null or empty schedule never come out. Tried rows scheduled
// after now but not after latest (future-tried, at-longest) wait. Never-tried rows and the row
// scheduled past latest are handed out, each in order of its own time.
void TestDatabase::transNextDue()
{
    Database db(*config);
    const QDateTime now(QDate(2026, 3, 4), QTime(12, 0, 0), Qt::LocalTime);
    const QDateTime latest = now.addSecs(6 * 3600);
    const auto at = [&](qint64 secs) { return now.addSecs(secs).toString(Qt::ISODate); };
    {
        RawConnection raw(dbPath());
        // uuid, status, scheduled time, attempts; inserted in this order.
        const QList<QVariantList> rows = {
            { "tie-b", "PENDING", at(-600), 2 },
            { "future-tried", "PENDING", at(900), 4 },
            { "oldest", "PENDING", at(-7200), 1 },
            { "ahead-untried", "PENDING", at(3600), 0 },
            { "clock-back", "PENDING", at(365LL * 24 * 3600), 5 },
            { "at-longest", "PENDING", at(6 * 3600), 11 },
            { "unscheduled", "PENDING", QVariant(), 0 },
            { "empty-sched", "PENDING", "", 0 },
            { "delivered", "OK", at(-9000), 1 },
            { "refused", "FAILED", at(-9000), 1 },
            { "held", "PENDING", at(-8000), 1 },
            { "tie-a", "PENDING", at(-600), 1 },
            { "now", "PENDING", at(0), 3 },
            { "null-attempts", "PENDING", at(1800), QVariant() },
        };
        for (const QVariantList& r : rows) {
            QSqlQuery insert(QSqlDatabase::database(raw.name()));
            insert.prepare("INSERT INTO Transactions (type, uuid, sendStatus, sendSchedDate, sendAttempts) "
                           "VALUES ('ISSUANCE', ?, ?, ?, ?)");
            for (const QVariant& v : r)
                insert.addBindValue(v);
            QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
        }
    }

    // Taken one after the other as the delivery loop does, each marked sent.
    QStringList order;
    QList<int> dueCounts;
    // The guard ends the loop if a row keeps coming back; 20 exceeds the 14 rows inserted.
    for (int guard = 0; guard < 20; ++guard) {
        int due = -1;
        // not-stored names no row, so skipping it changes nothing; held is left out of both the
        // result and the count.
        const Transaction::Ptr next = db.transNextDue(now, latest, { "held", "not-stored" }, &due);
        if (!next) {
            // With nothing due, due is still written, as 0.
            QCOMPARE(due, 0);
            break;
        }
        order << next->uuid();
        dueCounts << due;
        next->sendDetails().status = "OK";
        QVERIFY(db.transUpdate(next));
    }
    // Earliest scheduled first, rows due at the same time in storing order;
    // never-tried and set-back rows sort by their own time.
    QCOMPARE(order, QStringList({ "oldest", "tie-b", "tie-a", "now", "null-attempts", "ahead-untried", "clock-back" }));
    // Each count includes the row returned, so it falls by one as each row is marked OK, from 7
    // down to 1.
    QCOMPARE(dueCounts, QList<int>({ 7, 6, 5, 4, 3, 2, 1 }));

    // The skipped row is due as soon as it is no longer skipped.
    int due = -1;
    const Transaction::Ptr held = db.transNextDue(now, latest, {}, &due);
    QVERIFY(held);
    QCOMPARE(held->uuid(), QString("held"));
    QCOMPARE(held->sendDetails().attempts, 1);
    QCOMPARE(held->sendDetails().schedDate, now.addSecs(-8000));
    QCOMPARE(due, 1);
    // due may be null when the caller does not want the count.
    QVERIFY(db.transNextDue(now, latest, {}, nullptr));
}

// The Database keeps an index on Transactions over sendStatus then sendSchedDate. It recreates the
// index, without logging, when it opens a file that lacks one.
void TestDatabase::sendIndexAddedToOlderFile()
{
    const auto indexColumns = [this]() {
        RawConnection raw(dbPath());
        // sql IS NOT NULL skips SQLite's automatic index for the uuid primary key, leaving only an
        // index made by a CREATE INDEX statement.
        const QString name = raw.value("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                       "tbl_name = 'Transactions' AND sql IS NOT NULL").toString();
        QStringList columns;
        QSqlQuery info = raw.exec(QStringLiteral("PRAGMA index_info('%1')").arg(name));
        // Column 2 of index_info is the indexed column's name, one row per column in index order.
        while (info.next())
            columns << info.value(2).toString();
        return columns;
    };
    {
        Database db(*config);
        QCOMPARE(db.transAdd(makeTransaction("t-old")), Database::Stored);
    }
    QCOMPARE(indexColumns(), QStringList({ "sendStatus", "sendSchedDate" }));
    {
        // A file written by an older build: the same table, no index.
        RawConnection raw(dbPath());
        raw.exec("DROP INDEX " + raw.value("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                            "tbl_name = 'Transactions' AND sql IS NOT NULL").toString());
    }
    QVERIFY(indexColumns().isEmpty());
    LogCapture log;
    Database db(*config);
    QVERIFY(log.lines(QtCriticalMsg).isEmpty());
    QVERIFY(log.startingWith("[Backend::Database] ").isEmpty());
    QCOMPARE(indexColumns(), QStringList({ "sendStatus", "sendSchedDate" }));
    QCOMPARE(db.transCount("PENDING"), 1);
    // now is one second ahead, so the row scheduled when it was added counts as due.
    QCOMPARE(db.transNextDue(QDateTime::currentDateTime().addSecs(1), QDateTime::currentDateTime().addSecs(21600),
                             {}, nullptr)->uuid(),
             QString("t-old"));
}

// Counts rows with exactly the given status; the match is case-sensitive, so pending finds none of
// the three PENDING rows.
void TestDatabase::transCount()
{
    Database db(*config);
    QCOMPARE(db.transCount("PENDING"), 0);
    const QStringList statuses = { "PENDING", "OK", "PENDING", "FAILED", "OK", "PENDING" };
    for (int i = 0; i < statuses.size(); ++i) {
        auto t = makeTransaction(QStringLiteral("t-%1").arg(i));
        QCOMPARE(db.transAdd(t), Database::Stored);
        t->sendDetails().status = statuses.at(i);
        QVERIFY(db.transUpdate(t));
    }
    QCOMPARE(db.transCount("PENDING"), 3);
    QCOMPARE(db.transCount("OK"), 2);
    QCOMPARE(db.transCount("FAILED"), 1);
    QCOMPARE(db.transCount("pending"), 0);
}

// While the rows cannot be read they are still in the file: the count last
// read for each status stands, not 0.
void TestDatabase::transCountWhileUnreadable_data()
{
    QTest::addColumn<QStringList>("readBefore");
    QTest::addColumn<int>("pending");
    QTest::addColumn<int>("failed");
    QTest::newRow("nothing read before") << QStringList() << 0 << 0;
    QTest::newRow("both read before") << QStringList{ "PENDING", "FAILED" } << 3 << 1;
    QTest::newRow("only PENDING read before") << QStringList{ "PENDING" } << 3 << 0;
}

void TestDatabase::transCountWhileUnreadable()
{
    QFETCH(QStringList, readBefore);
    QFETCH(int, pending);
    QFETCH(int, failed);
    Database db(*config);
    const QStringList statuses = { "PENDING", "OK", "PENDING", "FAILED", "PENDING" };
    for (int i = 0; i < statuses.size(); ++i) {
        auto t = makeTransaction(QStringLiteral("t-%1").arg(i));
        QCOMPARE(db.transAdd(t), Database::Stored);
        t->sendDetails().status = statuses.at(i);
        QVERIFY(db.transUpdate(t));
    }
    // Each status read here leaves a remembered count: with only PENDING read, the later results
    // are 3 and 0.
    for (const QString& status : readBefore)
        QVERIFY(db.transCount(status) > 0);

    RawConnection other(dbPath());
    // A separate connection renames the table, so every count query of the Database fails with no
    // such table.
    QVERIFY(!other.exec("ALTER TABLE Transactions RENAME TO Aside").lastError().isValid());
    LogCapture log;
    // Two rounds show that a failed read does not replace the remembered count.
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(db.transCount("PENDING"), pending);
        QCOMPARE(db.transCount("FAILED"), failed);
    }
    QVERIFY2(!log.matching("no such table: Transactions").isEmpty(), qPrintable(log.all().join('\n')));

    // Readable again: counted afresh.
    QVERIFY(!other.exec("ALTER TABLE Aside RENAME TO Transactions").lastError().isValid());
    // Moving t-0 from PENDING to FAILED behind the Database's back gives fresh counts of 2 and 2,
    // unlike any remembered pair.
    QVERIFY(!other.exec("UPDATE Transactions SET sendStatus = 'FAILED' WHERE uuid = 't-0'").lastError().isValid());
    QCOMPARE(db.transCount("PENDING"), 2);
    QCOMPARE(db.transCount("FAILED"), 2);
}

// Rows the Database would not write itself must still load. REFUND falls back to Issuance and
// lowercase scan reads as Scan. A garbage or NULL timestamp gives a null QDateTime, and NULL
// counts give 0. respData that is not a JSON object (an array, plain text or an empty value) stays
// empty, and a timestamp ending in Z is read as UTC.
void TestDatabase::deserializeOddRows()
{
    Database db(*config);
    {
        RawConnection raw(dbPath());
        // Schedules in 2000 make all three rows due for transDueForSend.
        raw.exec("INSERT INTO Transactions VALUES ('REFUND', 'odd-1', NULL, NULL, NULL, NULL, NULL, '', "
                 "'2000-01-01T00:00:00', 'PENDING', NULL, NULL, NULL)");
        raw.exec("INSERT INTO Transactions VALUES ('scan', 'odd-2', 'garbage', 'd', 'c', 'r', 'e', NULL, "
                 "'2000-01-01T00:00:01', 'PENDING', 2, 503, X'5B315D')"); // respData "[1]"
        raw.exec("INSERT INTO Transactions VALUES ('SCAN', 'odd-3', '2026-01-01T00:00:00Z', 'd', 'c', 'r', 'e', NULL, "
                 "'2000-01-01T00:00:02', 'PENDING', 1, 200, 'not json')");
    }
    QMap<QString, Transaction::Ptr> byUuid;
    for (const auto& t : db.transDueForSend())
        byUuid.insert(t->uuid(), t);
    QCOMPARE(byUuid.size(), 3);

    const auto odd1 = byUuid.value("odd-1");
    QCOMPARE(odd1->type(), Transaction::Issuance);
    QVERIFY(odd1->timestamp().isNull());
    QVERIFY(odd1->sendDetails().sendDate.isNull());
    QVERIFY(odd1->sendDetails().respData.isEmpty());
    QCOMPARE(odd1->sendDetails().attempts, 0);

    const auto odd2 = byUuid.value("odd-2");
    QCOMPARE(odd2->type(), Transaction::Scan);
    QVERIFY(odd2->timestamp().isNull());
    QCOMPARE(odd2->sendDetails().attempts, 2);
    QCOMPARE(odd2->sendDetails().respStatus, 503);
    QVERIFY(odd2->sendDetails().respData.isEmpty());

    const auto odd3 = byUuid.value("odd-3");
    QCOMPARE(odd3->timestamp().timeSpec(), Qt::UTC);
    QVERIFY(odd3->sendDetails().respData.isEmpty());
}

// transCleanup(cutoff) removes old-ok, the OK row sent before the cutoff. new-ok and unsent-ok,
// which has no send date, stay; the old FAILED row stays too. transPending then returns just the
// one PENDING row.
void TestDatabase::transPendingAndCleanup()
{
    Database db(*config);
    const QDateTime now = QDateTime::currentDateTime();
    const QList<QPair<QString, QDateTime>> sent = {
        { "old-ok", now.addDays(-40) }, { "new-ok", now.addDays(-1) }, { "unsent-ok", QDateTime() } };
    for (const auto& s : sent) {
        auto t = makeTransaction(s.first);
        QCOMPARE(db.transAdd(t), Database::Stored);
        t->sendDetails().status = "OK";
        t->sendDetails().sendDate = s.second;
        QVERIFY(db.transUpdate(t));
    }
    auto failed = makeTransaction("old-failed");
    QCOMPARE(db.transAdd(failed), Database::Stored);
    failed->sendDetails().status = "FAILED";
    failed->sendDetails().sendDate = now.addDays(-40);
    QVERIFY(db.transUpdate(failed));
    QCOMPARE(db.transAdd(makeTransaction("pending")), Database::Stored);

    QVERIFY(db.transCleanup(now.addDays(-30)));
    QCOMPARE(db.transCount("OK"), 2);
    QCOMPARE(db.transCount("FAILED"), 1);
    const auto pending = db.transPending();
    QCOMPARE(pending.size(), 1);
    QCOMPARE(pending.first()->uuid(), QString("pending"));
}

// Four ways to make the file unusable, driven by brokenFile; Q_DECLARE_METATYPE lets the enum be a
// data column.
enum class Broken { NotADatabase, Truncated, ReadOnlyEmptyDir, ReadOnlyDirWithFile };
Q_DECLARE_METATYPE(Broken)

void TestDatabase::brokenFile_data()
{
    QTest::addColumn<Broken>("kind");
    QTest::addColumn<QString>("error");     // the driver's text in the log
    QTest::addColumn<int>("readablePending"); // rows still readable, -1: none
    QTest::addColumn<QString>("openError"); // what the database itself says at start, if anything
    // A file that is no database, or a damaged one, is kept aside as it is
    // and a new one started; what the database cannot open stays in place.
    QTest::newRow("not a database") << Broken::NotADatabase << "file is not a database" << -1
                                    << "critical [Backend::Database] ERROR: Database file is damaged (";
    QTest::newRow("truncated") << Broken::Truncated << "database disk image is malformed" << -1
                               << "critical [Backend::Database] ERROR: Database file is damaged (";
    QTest::newRow("read-only directory, no file") << Broken::ReadOnlyEmptyDir << "unable to open database file" << -1
                                                  << "critical [Backend::Database] ERROR: Cannot open ";
    QTest::newRow("read-only directory with a file")
        << Broken::ReadOnlyDirWithFile << "unable to open database file" << 1 << "";
}

void TestDatabase::brokenFile()
{
    QFETCH(Broken, kind);
    QFETCH(QString, error);
    QFETCH(int, readablePending);
    QFETCH(QString, openError);

    std::unique_ptr<ReadOnlyDir> readOnly;
    QByteArray original;
    switch (kind) {
    case Broken::NotADatabase: {
        QFile file(dbPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Writes 200 lines of plain text, about 9000 bytes, with no SQLite header.
        for (int i = 0; i < 200; ++i)
            file.write("kvet terminal transactions, exported as text\n");
        break;
    }
    case Broken::Truncated: {
        {
            Database db(*config);
            for (int i = 0; i < 300; ++i)
                QCOMPARE(db.transAdd(makeTransaction(QStringLiteral("t-%1").arg(i))), Database::Stored);
        }
        QFile file(dbPath());
        // 300 rows make the file larger than four 4096-byte pages. Cutting it to 2*4096+1000 bytes
        // keeps the start of the file but loses the pages after it.
        QVERIFY(file.size() > 4 * 4096);
        QVERIFY(file.resize(2 * 4096 + 1000));
        break;
    }
    case Broken::ReadOnlyEmptyDir:
        readOnly = std::make_unique<ReadOnlyDir>(dir->path());
        break;
    case Broken::ReadOnlyDirWithFile: {
        {
            Database db(*config);
            QCOMPARE(db.transAdd(makeTransaction("kept")), Database::Stored);
        }
        readOnly = std::make_unique<ReadOnlyDir>(dir->path());
        break;
    }
    }
    // ReadOnlyDir reports failure when neither the mode bits nor the immutable flag stop writes.
    if (readOnly && !readOnly->ok())
        QSKIP("cannot take write permission away from a directory here");
    // original stays empty when there is no file, which selects the check at the end that no file
    // was created.
    if (QFile::exists(dbPath())) {
        QFile file(dbPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        original = file.readAll();
    }

    // The damaged cases end inside the branch below. The others fall through to checks that writes
    // fail and that the file is left as it was.
    const bool damaged = kind == Broken::NotADatabase || kind == Broken::Truncated;
    LogCapture log;
    if (damaged) {
        Database db(*config);
        const QStringList said = log.matching(openError);
        QCOMPARE(said.size(), 1);
        QVERIFY2(said.first().contains(error), qPrintable(said.first()));
        // The set-aside copy is named terminal.db.damaged- plus a suffix. Exactly one must exist,
        // its bytes must equal the original, and the log line must name it.
        const QStringList aside = QDir(dir->path()).entryList({QStringLiteral("terminal.db.damaged-*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        const QString kept = QDir(dir->path()).filePath(aside.first());
        QVERIFY2(said.first().contains(QStringLiteral("kept as ") + kept), qPrintable(said.first()));
        QFile file(kept);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), original);
        // New passes are stored in a new file.
        QCOMPARE(db.transAdd(makeTransaction("new-pass")), Database::Stored);
        QCOMPARE(db.transCount("PENDING"), 1);
        return;
    }
    {
        Database db(*config);
        QSignalSpy changed(&db, &Database::paramChanged);
        QCOMPARE(db.transAdd(makeTransaction("new-pass")), Database::Failed);
        QVERIFY2(db.lastError().contains(error), qPrintable(db.lastError()));
        QVERIFY(!db.transUpdate(makeTransaction("kept")) || kind == Broken::Truncated);
        // The parameter write fails without emitting paramChanged, and the read finds nothing.
        db.setParam("id", "dev-1");
        QCOMPARE(changed.count(), 0);
        QVERIFY(!db.param("id").isValid());
        QCOMPARE(db.findCustoms(1).id, 0);
        // With a read-only directory but an intact file, the kept row can still be read and is
        // due, although writes fail. In the other cases nothing is readable.
        if (readablePending < 0) {
            QCOMPARE(db.transCount("PENDING"), 0);
            QVERIFY(db.transDueForSend().isEmpty());
        } else {
            QCOMPARE(db.transCount("PENDING"), readablePending);
            QCOMPARE(db.transDueForSend().size(), readablePending);
        }
    }
    const QStringList errors = log.lines(QtCriticalMsg);
    QVERIFY(!errors.isEmpty());
    QVERIFY2(!log.matching(error).isEmpty(), qPrintable(errors.join('\n')));
    // Only cases with an openError expect exactly one such line, naming the path and the driver's
    // text; the read-only directory with a file logs none at start.
    if (!openError.isEmpty()) {
        const QStringList said = log.matching(openError);
        QCOMPARE(said.size(), 1);
        QVERIFY2(said.first().contains(dbPath()) && said.first().contains(error), qPrintable(said.first()));
    }

    // What was there is left as it was: nothing overwritten or removed.
    if (!original.isEmpty()) {
        QFile file(dbPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), original);
    } else {
        // The read-only empty directory must still have no database file afterwards.
        QVERIFY(!QFile::exists(dbPath()));
    }
}

// BEGIN IMMEDIATE on a separate connection takes SQLite's reserved lock, so the Database's insert
// cannot get the write lock and fails within a bounded wait. Reads still work.
void TestDatabase::lockedFileThenRetry()
{
    {
        // Creates the file and its tables first, so the other connection can lock an existing
        // database.
        Database db(*config);
    }
    RawConnection other(dbPath());
    QVERIFY(!other.exec("BEGIN IMMEDIATE").lastError().isValid());

    Database db(*config);
    auto t = makeTransaction("pass-1");
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(db.transAdd(t), Database::Failed);
    QVERIFY(clock.elapsed() < 10000); // the wait for the lock is bounded
    QVERIFY2(!log.matching("database is locked").isEmpty(), qPrintable(log.all().join('\n')));
    QCOMPARE(db.transCount("PENDING"), 0); // readers are not held up

    // Once the other connection lets go, the same record is stored.
    QVERIFY(!other.exec("ROLLBACK").lastError().isValid());
    // The same record object, unchanged by the failed add, is stored on retry.
    QCOMPARE(db.transAdd(t), Database::Stored);
    QCOMPARE(db.transCount("PENDING"), 1);
}

// Starts the writer program named by a build-time macro on the test directory with argument 200
// and reads its "stored <uuid>" lines. The program is killed once at least five are seen. Every
// uuid it reported must then be among the PENDING rows, and SQLite's integrity check must pass, so
// a store reported as done has to be on disk by then.
void TestDatabase::storedSurvivesKill()
{
    QProcess writer;
    // The helper's stderr goes straight to the test output, while its stdout is read here line by
    // line.
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(QStringLiteral(KVET_DBWRITER), { dir->path(), QStringLiteral("200") });
    QVERIFY(writer.waitForStarted(10000));

    // Kill it the moment a few inserts have been reported, mid-stream.
    QStringList reported;
    QElapsedTimer clock;
    clock.start();
    while (reported.size() < 5 && clock.elapsed() < 30000) {
        // Waits up to a second for output each pass; the outer loop gives up after 30 seconds in
        // total.
        if (!writer.canReadLine() && !writer.waitForReadyRead(1000))
            continue;
        while (writer.canReadLine()) {
            const QString line = QString::fromUtf8(writer.readLine()).trimmed();
            if (line.startsWith(QLatin1String("stored ")))
                reported << line.mid(7);
        }
    }
    writer.kill();
    QVERIFY(writer.waitForFinished(10000));
    // On Unix, QProcess::kill sends SIGKILL, so the exit is reported as a crash.
    QCOMPARE(writer.exitStatus(), QProcess::CrashExit);
    QVERIFY2(reported.size() >= 5, qPrintable(QString::number(reported.size())));

    Database db(*config);
    QSet<QString> stored;
    for (const auto& t : db.transPending())
        stored.insert(t->uuid());
    for (const QString& uuid : reported)
        QVERIFY2(stored.contains(uuid), qPrintable(uuid));
    RawConnection raw(dbPath());
    QCOMPARE(raw.value("PRAGMA integrity_check").toString(), QString("ok"));
}

// Runs the tests under QCoreApplication, with no GUI application object.
QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"

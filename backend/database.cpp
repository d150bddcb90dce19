#include "backend/database.h"

#include "core/config.h"
#include "core/settingsfile.h"
#include "core/utils.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QSqlDriver>
#include <QSqlError>

#include <algorithm>

namespace Backend {

namespace {

const QString ApiKey = QStringLiteral("apiKey");
const QString Organisation = QStringLiteral("zarn");
const QString ApiKeyStore = QStringLiteral("kvet-card-bo");

// How long a statement waits for a lock that another connection holds before
// it fails; the main thread must not stall for long on a busy file.
constexpr int BusyTimeoutMsec = 2000;

const QString TransactionColumns = QStringLiteral(
    "type, uuid, timestamp, deviceSerial, cardUid, ruzivDbId, errorDetails, sendDate, sendSchedDate, "
    "sendStatus, sendAttempts, respStatus, respData");

// A text as a bound value. A null QString would be bound as SQL NULL, and a
// NULL key slips past the primary key of SQLite (many rows, none found by
// "uuid = ?"); an unset text is stored as "".
QVariant text(const QString& value)
{
    return value.isNull() ? QVariant(QLatin1String("")) : QVariant(value);
}

// Another program (a shell, a backup) holds the file: the lock passes by
// itself, and every further statement waits it out once more.
bool heldByAnother(int sqliteCode)
{
    constexpr int SqliteBusy = 5;
    constexpr int SqliteLocked = 6;
    return sqliteCode == SqliteBusy || sqliteCode == SqliteLocked;
}

} // namespace

const QString Database::FileName = QStringLiteral("terminal.db");

const QStringList Database::RecordSchema = {
    QStringLiteral("id      INTEGER"),
    QStringLiteral("name    TEXT"),
    QStringLiteral("uuid    TEXT"),
    QStringLiteral("PRIMARY KEY (id)"),
};

const QStringList Database::ParametersSchema = {
    QStringLiteral("key     TEXT"),
    QStringLiteral("value   TEXT"),
    QStringLiteral("PRIMARY KEY (key)"),
};

const QStringList Database::BlacklistSchema = {
    QStringLiteral("uid     TEXT"),
    QStringLiteral("PRIMARY KEY (uid)"),
};

const QStringList Database::TransactionsSchema = {
    QStringLiteral("type           TEXT"),
    QStringLiteral("uuid           TEXT"),
    QStringLiteral("timestamp      TEXT"),
    QStringLiteral("deviceSerial   TEXT"),
    QStringLiteral("cardUid        TEXT"),
    QStringLiteral("ruzivDbId      TEXT"),
    QStringLiteral("errorDetails   TEXT"),
    QStringLiteral("sendDate       TEXT"),
    QStringLiteral("sendSchedDate  TEXT"),
    QStringLiteral("sendStatus     TEXT"),
    QStringLiteral("sendAttempts   INTEGER"),
    QStringLiteral("respStatus     INTEGER"),
    QStringLiteral("respData       BLOB"),
    QStringLiteral("PRIMARY KEY (uuid)"),
};

Database::Database(Config& config, QObject* parent) : QObject(parent), config(config), db(FileName)
{
    db.setOpenHandler([this](QSqlDatabase& connection) { applySettings(connection); });
    moveAsideIfDamaged(); // a file moved aside is created anew on the next open
    setUp();
}

// Per-connection settings; run on every open of the connection, the silent
// ones after a failed open included.
void Database::applySettings(QSqlDatabase& connection)
{
    QSqlQuery pragma(connection);
    pragma.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(BusyTimeoutMsec));
    // A statement that returned is on the disk: a transaction reported
    // stored must outlive a crash or power cut right after.
    pragma.exec(QStringLiteral("PRAGMA synchronous = FULL"));
}

// The checks of the first open and of every reopen: the file is usable, and
// every table is there (a file that came back empty gets them again).
void Database::setUp()
{
    // SqlDatabase reports a failed statement, but not why a statement could
    // not even be prepared; say once here why the file is unusable.
    const QString file = QFileInfo(FileName).absoluteFilePath();
    QSqlDatabase connection = db.database();
    if (!connection.isOpen()) {
        reportFileProblem(QStringLiteral("ERROR: Cannot open ") + file + QStringLiteral(" : ") +
                          connection.lastError().text());
        return; // every table check would fail the same way
    } else {
        QSqlQuery probe(connection);
        if (!probe.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master"))) {
            reportFileProblem(QStringLiteral("ERROR: Cannot read ") + file + QStringLiteral(" : ") +
                              probe.lastError().text());
            return; // the table list reads empty: no table is missing for sure
        }
    }
    m_fileProblem.clear();
    ensureTable(QStringLiteral("Customs"), RecordSchema);
    ensureTable(QStringLiteral("Locations"), RecordSchema);
    ensureTable(QStringLiteral("Parameters"), ParametersSchema);
    ensureTable(QStringLiteral("Blacklist"), BlacklistSchema);
    ensureTable(QStringLiteral("Transactions"), TransactionsSchema);
    ensureIndexes();
}

// Said once for as long as the file stays the same way (every reopen after a
// failed insert finds it again).
void Database::reportFileProblem(const QString& text)
{
    if (text == m_fileProblem)
        return;
    m_fileProblem = text;
    qCritical().noquote().nospace() << "[Backend::Database] " << text;
}

// A file that SQLite does not take for a database, or finds damaged, would
// refuse every pass: it is kept aside as it is and a new one is started.
// Permission, read-only, I/O, busy or full errors are passing troubles that
// leave the file in place.
bool Database::moveAsideIfDamaged()
{
    QSqlDatabase connection = db.database();
    QSqlError error = connection.lastError();
    if (connection.isOpen()) {
        QSqlQuery probe(connection);
        if (probe.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")))
            return false;
        error = probe.lastError();
    }
    if (!isDamaged(error))
        return false;

    const QString file = QFileInfo(FileName).absoluteFilePath();
    db.close();
    const QString aside = asideName(file);
    if (!QFile::rename(file, aside)) {
        qCritical().noquote().nospace() << "[Backend::Database] ERROR: Database file " << file << " is damaged ("
                                        << error.text() << ") and cannot be moved aside to " << aside;
        return true;
    }
    const QString journal = file + QStringLiteral("-journal");
    if (QFileInfo::exists(journal) && !QFile::rename(journal, aside + QStringLiteral("-journal")))
        qCritical().noquote().nospace() << "[Backend::Database] ERROR: Cannot move " << journal << " aside";
    qCritical().noquote().nospace() << "[Backend::Database] ERROR: Database file is damaged (" << error.text()
                                    << "), kept as " << aside << " ; starting a new database";
    return true;
}

bool Database::isDamaged(const QSqlError& error)
{
    constexpr int SqliteCorrupt = 11;
    constexpr int SqliteNotADatabase = 26;
    const int code = primaryCode(error);
    return code == SqliteCorrupt || code == SqliteNotADatabase;
}

// SQLite's primary result code of a failure (also of an extended one), 0
// when there is none.
int Database::primaryCode(const QSqlError& error)
{
    if (!error.isValid())
        return 0;
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    return ok ? code : 0;
}

// Never the name of an earlier file (nor of its journal).
QString Database::asideName(const QString& file)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    const QString base = file + QStringLiteral(".damaged-") + stamp;
    QString name = base;
    for (int n = 1; QFileInfo::exists(name) || QFileInfo::exists(name + QStringLiteral("-journal")); ++n)
        name = base + QStringLiteral("-%1").arg(n);
    return name;
}

bool Database::run(QSqlQuery& query) const
{
    // A statement that could not be prepared carries its reason only until
    // it is executed.
    const QSqlError prepared = query.lastError();
    if (db.execute(query))
        return true;
    m_lastError = SqlDatabase::errorText(query, prepared);
    m_lastErrorCode = primaryCode(prepared.isValid() ? prepared : query.lastError());
    return false;
}

// The file may have been mended, replaced or emptied since the connection
// was opened (a file that could not be written at the open stays read-only
// for the connection): a fresh connection, and the tables.
void Database::reconnect()
{
    db.reopen();
    setUp();
}

// A connection opened read-only cannot roll back the journal that a failed
// write left, nor write once the file is mended: only a fresh one can. Any
// other failure is the file's, and the same connection sees it mended. A
// file that another program holds locked (a shell, a backup) above all
// must not be opened again: each open and check waits out the lock once
// more on the main thread.
bool Database::reopenMends() const
{
    constexpr int SqliteReadOnly = 8;
    return m_lastErrorCode == SqliteReadOnly;
}

// Whether a failed write is worth one more try: on a fresh connection where
// that mends it, or once the tables are made where the last check of the
// file could not make them (a file that was missing, or a folder in its
// place, comes back empty).
bool Database::recoverAfterFailedWrite()
{
    if (reopenMends()) {
        reconnect();
        return true;
    }
    if (m_fileProblem.isEmpty() || heldByAnother(m_lastErrorCode))
        return false;
    setUp();
    return m_fileProblem.isEmpty();
}

QString Database::lastError() const
{
    return m_lastError;
}

void Database::ensureTable(const QString& name, const QStringList& schema)
{
    if (db.tableExists(name))
        return;
    qInfo().noquote().nospace() << "[Backend::Database] Creating table : " << name;
    db.execute(QStringLiteral("CREATE TABLE %1 (%2)").arg(name, schema.join(QLatin1Char(','))));
}

void Database::ensureIndexes()
{
    // Delivered rows are kept, so the table only grows: the delivery step
    // and the counts must not scan it. Adding an index leaves the table as
    // older builds and other readers know it.
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS TransactionsSend ON Transactions (sendStatus, sendSchedDate)"));
}

QVariant Database::param(const QString& key) const
{
    if (key == ApiKey) {
        if (!m_heldApiKey.isNull())
            return m_heldApiKey;
        QSettings settings(Organisation, ApiKeyStore);
        return settings.value(ApiKey).toString();
    }
    QSqlQuery query = db.query(QStringLiteral("SELECT value FROM Parameters WHERE key = ?"));
    query.addBindValue(key);
    if (run(query) && query.next())
        return query.value(0);
    return QVariant();
}

void Database::setParam(const QString& key, const QVariant& value)
{
    if (param(key) == value)
        return;
    if (key == ApiKey) {
        storeApiKey(value.toString());
        emit paramChanged(key, value);
        return;
    }
    QSqlQuery query = db.query(QStringLiteral("INSERT OR REPLACE INTO Parameters (key, value) VALUES (?, ?)"));
    query.addBindValue(key);
    query.addBindValue(value);
    if (run(query))
        emit paramChanged(key, value);
}

// A key that the store refuses is kept for this run, so that the link does
// not register again and again; the log never shows the key itself.
void Database::storeApiKey(const QString& key)
{
    const QString path = QSettings(Organisation, ApiKeyStore).fileName();
    bool stored = SettingsFile::save(
        path, QSettings::NativeFormat,
        [&](QSettings& settings) {
            SettingsFile::copyKeys(path, QSettings::NativeFormat, settings);
            settings.setValue(ApiKey, key);
        },
        QStringLiteral("[Backend::Database]"), SettingsFile::Access::OwnerOnly);
    if (stored) {
        QSettings settings(Organisation, ApiKeyStore);
        stored = settings.status() == QSettings::NoError && settings.value(ApiKey).toString() == key;
        if (!stored)
            qCritical().noquote().nospace() << "[Backend::Database] ERROR: The API key reads back wrong from "
                                            << path;
    }
    if (stored) {
        m_heldApiKey = QString();
        return;
    }
    qCritical().noquote().nospace() << "[Backend::Database] ERROR: Could not store the API key in " << path
                                    << ", keeping it in memory until the program ends";
    m_heldApiKey = key.isNull() ? QLatin1String("") : key;
}

QStringList Database::paramKeys() const
{
    QStringList keys;
    QSqlQuery query = db.execute(QStringLiteral("SELECT key FROM Parameters"));
    while (query.next())
        keys << query.value(0).toString();
    keys << ApiKey;
    return keys;
}

Database::DataRecord Database::findRecord(const QString& table, int id) const
{
    QSqlQuery query = db.query(QStringLiteral("SELECT * FROM %1 WHERE id = ?").arg(table));
    query.addBindValue(id);
    if (run(query) && query.next())
        return DataRecord{ query.value(0).toInt(), query.value(1).toString(), query.value(2).toString() };
    return DataRecord();
}

void Database::setRecords(const QString& table, const QList<DataRecord>& list)
{
    for (const DataRecord& record : list) {
        QSqlQuery query =
            db.query(QStringLiteral("INSERT OR REPLACE INTO %1 (id, name, uuid) VALUES (?, ?, ?)").arg(table));
        query.addBindValue(record.id);
        query.addBindValue(record.name);
        query.addBindValue(record.uuid);
        run(query);
    }
}

QList<Database::DataRecord> Database::records(const QString& table) const
{
    QList<DataRecord> list;
    QSqlQuery query = db.execute(QStringLiteral("SELECT * FROM %1").arg(table));
    while (query.next())
        list << DataRecord{ query.value(0).toInt(), query.value(1).toString(), query.value(2).toString() };
    return list;
}

Database::DataRecord Database::findCustoms(int id) const
{
    return findRecord(QStringLiteral("Customs"), id);
}

Database::DataRecord Database::findLocation(int id) const
{
    return findRecord(QStringLiteral("Locations"), id);
}

void Database::setCustoms(const QList<DataRecord>& list)
{
    setRecords(QStringLiteral("Customs"), list);
    emit customsChanged();
}

void Database::setLocations(const QList<DataRecord>& list)
{
    setRecords(QStringLiteral("Locations"), list);
    emit locationsChanged();
}

QList<Database::DataRecord> Database::customs() const
{
    return records(QStringLiteral("Customs"));
}

QList<Database::DataRecord> Database::locations() const
{
    return records(QStringLiteral("Locations"));
}

bool Database::blacklistAdd(const QString& uid)
{
    QSqlQuery query = db.query(QStringLiteral("INSERT INTO Blacklist (uid) VALUES (?)"));
    query.addBindValue(uid);
    return run(query);
}

bool Database::blacklistRemove(const QString& uid)
{
    QSqlQuery query = db.query(QStringLiteral("DELETE FROM Blacklist WHERE uid = ?"));
    query.addBindValue(uid);
    return run(query);
}

bool Database::isBlacklisted(const QString& uid) const
{
    QSqlQuery query = db.query(QStringLiteral("SELECT * FROM Blacklist WHERE uid = ?"));
    query.addBindValue(uid);
    return run(query) && query.next();
}

Database::AddResult Database::insertTransaction(const Transaction::Ptr& t)
{
    if (!t)
        return Failed;
    const QDateTime now = QDateTime::currentDateTime();
    QSqlQuery query = db.query(QStringLiteral("INSERT INTO Transactions (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                                   .arg(TransactionColumns));
    query.addBindValue(text(Transaction::typeToStr(t->type())));
    query.addBindValue(text(t->uuid()));
    query.addBindValue(dateToStr(t->timestamp()));
    query.addBindValue(text(t->deviceSerial()));
    query.addBindValue(text(t->cardUid()));
    query.addBindValue(text(t->ruzivDbId()));
    query.addBindValue(text(t->errorDetails()));
    query.addBindValue(QVariant(QVariant::String)); // sendDate: not sent yet
    query.addBindValue(dateToStr(now));
    query.addBindValue(QStringLiteral("PENDING"));
    query.addBindValue(0);
    query.addBindValue(0);
    query.addBindValue(QVariant(QVariant::ByteArray)); // respData: no answer yet
    if (run(query))
        return Stored;
    // The uuid is the key: a constraint failure means this pass is already
    // stored, which a retry cannot change. Anything else may pass later.
    // A file another program holds locked says nothing of a duplicate, and
    // the look-up would wait out the lock once more.
    const QString why = m_lastError;
    const int code = m_lastErrorCode;
    if (!heldByAnother(code) && uuidStored(t->uuid()))
        return Duplicate;
    m_lastError = why;
    m_lastErrorCode = code;
    return Failed;
}

Database::AddResult Database::transAdd(Transaction::Ptr t)
{
    const AddResult result = insertTransaction(t);
    if (result != Failed || !t)
        return result;
    const QString first = m_lastError;
    if (!recoverAfterFailedWrite())
        return result;
    const AddResult again = insertTransaction(t);
    if (again == Failed && m_lastError.isEmpty())
        m_lastError = first;
    return again;
}

bool Database::uuidStored(const QString& uuid) const
{
    QSqlQuery query = db.query(QStringLiteral("SELECT uuid FROM Transactions WHERE uuid = ?"));
    query.addBindValue(text(uuid));
    return run(query) && query.next();
}

bool Database::transUpdate(Transaction::Ptr t)
{
    if (!t)
        return false;
    if (updateTransaction(t))
        return true;
    return recoverAfterFailedWrite() && updateTransaction(t);
}

bool Database::updateTransaction(const Transaction::Ptr& t)
{
    const Transaction::SendDetails& details = t->sendDetails();
    QSqlQuery query = db.query(QStringLiteral("UPDATE Transactions SET sendDate = ?, sendStatus = ?, sendSchedDate = ?, "
                                              "sendAttempts = ?, respStatus = ?, respData = ? WHERE uuid = ?"));
    query.addBindValue(dateToStr(details.sendDate));
    query.addBindValue(text(details.status));
    query.addBindValue(dateToStr(details.schedDate));
    query.addBindValue(details.attempts);
    query.addBindValue(details.respStatus);
    query.addBindValue(jsonToStr(details.respData));
    query.addBindValue(text(t->uuid()));
    return run(query);
}

int Database::transCount(const QString& status) const
{
    QSqlQuery query = db.query(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE sendStatus = ?"));
    query.addBindValue(status);
    if (run(query) && query.next()) {
        const int count = query.value(0).toInt();
        m_lastCounts.insert(status, count);
        return count;
    }
    // The rows are still in the file: a count of 0 would tell the status
    // and the back office that nothing waits.
    return m_lastCounts.value(status, 0);
}

QList<Transaction::Ptr> Database::transDueForSend() const
{
    QSqlQuery query = db.query(QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING' AND "
                                              "sendSchedDate <= ? ORDER BY sendSchedDate DESC"));
    query.addBindValue(dateToStr(QDateTime::currentDateTime()));
    return transactions(query);
}

QList<Transaction::Ptr> Database::transPending() const
{
    QSqlQuery query = db.query(QStringLiteral("SELECT * FROM Transactions WHERE sendStatus = 'PENDING'"));
    return transactions(query);
}

Transaction::Ptr Database::transNextDue(const QDateTime& now, const QDateTime& latest, const QStringList& skipped,
                                       int* due)
{
    if (due)
        *due = 0;
    // Dates are local times written as ISO text, which sorts in time order;
    // "> ''" leaves out rows without a scheduled time.
    QString where = QStringLiteral("sendStatus = 'PENDING' AND sendSchedDate > '' AND "
                                   "(sendSchedDate <= ? OR sendSchedDate > ? OR IFNULL(sendAttempts, 0) = 0)");
    if (!skipped.isEmpty()) {
        QStringList marks;
        for (int i = 0; i < skipped.size(); ++i)
            marks << QStringLiteral("?");
        where += QStringLiteral(" AND uuid NOT IN (%1)").arg(marks.join(QLatin1Char(',')));
    }
    const auto bind = [&](QSqlQuery& query) {
        query.addBindValue(dateToStr(now));
        query.addBindValue(dateToStr(latest));
        for (const QString& uuid : skipped)
            query.addBindValue(text(uuid));
    };

    const QString sql = QStringLiteral("SELECT * FROM Transactions WHERE %1 ORDER BY sendSchedDate, rowid LIMIT 1").arg(where);
    QSqlQuery next = db.query(sql);
    bind(next);
    bool read = run(next);
    if (!read && reopenMends()) {
        next.finish();
        reconnect();
        next = db.query(sql);
        bind(next);
        read = run(next);
    }
    if (!read || !next.next())
        return Transaction::Ptr();
    const Transaction::Ptr row = deserialize(next);
    if (due) {
        QSqlQuery count = db.query(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE %1").arg(where));
        bind(count);
        *due = run(count) && count.next() ? std::max(1, count.value(0).toInt()) : 1;
    }
    return row;
}

QList<Transaction::Ptr> Database::transactions(QSqlQuery& query) const
{
    QList<Transaction::Ptr> list;
    if (!run(query))
        return list;
    while (query.next())
        list << deserialize(query);
    return list;
}

bool Database::transCleanup(const QDateTime& before)
{
    QSqlQuery query = db.query(QStringLiteral(
        "DELETE FROM Transactions WHERE sendDate IS NOT NULL AND sendDate < ? AND sendStatus = 'OK'"));
    query.addBindValue(dateToStr(before));
    return run(query);
}

Transaction::Ptr Database::deserialize(QSqlQuery& query) const
{
    Transaction::Ptr t = Transaction::Ptr::create();
    t->setType(Transaction::strToType(query.value(0).toString()));
    t->setUuid(query.value(1).toString());
    t->setTimestamp(strToDate(query.value(2).toString()));
    t->setDeviceSerial(query.value(3).toString());
    t->setCardUid(query.value(4).toString());
    t->setRuzivDbId(query.value(5).toString());
    t->setErrorDetails(query.value(6).toString());
    Transaction::SendDetails& details = t->sendDetails();
    details.sendDate = strToDate(query.value(7).toString());
    details.schedDate = strToDate(query.value(8).toString());
    details.status = query.value(9).toString();
    details.attempts = query.value(10).toInt();
    details.respStatus = query.value(11).toInt();
    details.respData = QJsonDocument::fromJson(query.value(12).toByteArray()).object();
    return t;
}

} // namespace Backend

#pragma once

#include "backend/transaction.h"
#include "core/sqldatabase.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

class Config;

namespace Backend {

// The terminal's local store "terminal.db" (in the working directory):
// reference lists, link parameters, the card blacklist and every transaction
// with its delivery state. Fixed statements, every value bound; nothing is
// cached, each call runs on the calling thread's connection and completes
// before it returns. Failed statements are logged by SqlDatabase.
//
// The parameter "apiKey" never reaches the database file: it lives in the
// settings store of organisation "zarn", application "kvet-card-bo".
class Database : public QObject
{
    Q_OBJECT

public:
    // One row of Customs or Locations.
    struct DataRecord
    {
        int id = 0;
        QString name;
        QString uuid;
    };

    // Outcome of transAdd.
    enum AddResult {
        Stored,    // the row is in the file (committed; survives a crash after this)
        Duplicate, // a row with this uuid is already stored; it was left as it was
        Failed     // anything else (file missing, locked, read-only, corrupt...):
                   // nothing stored, the caller should keep the record and retry
    };
    Q_ENUM(AddResult)

    static const QString FileName; // "terminal.db"
    static const QStringList RecordSchema;
    static const QStringList ParametersSchema;
    static const QStringList BlacklistSchema;
    static const QStringList TransactionsSchema;

    // Ensures the tables Customs, Locations, Parameters, Blacklist and
    // Transactions, in that order. A file that cannot be opened or used is
    // logged; the object is still usable and its operations fail as below.
    Database(Config& config, QObject* parent = nullptr);

    // Parameters. param: invalid QVariant when unset or on failure, except
    // "apiKey" which reads "" when unset.
    QVariant param(const QString& key) const;
    // No write and no signal when the value is already held.
    void setParam(const QString& key, const QVariant& value);
    // The keys of the table followed by "apiKey".
    QStringList paramKeys() const;

    // Reference lists; a missing id gives {0, "", ""}. The setters insert or
    // replace each record and always emit their signal; rows not in the list
    // stay.
    DataRecord findCustoms(int id) const;
    DataRecord findLocation(int id) const;
    void setCustoms(const QList<DataRecord>& list);
    void setLocations(const QList<DataRecord>& list);
    QList<DataRecord> customs() const;
    QList<DataRecord> locations() const;

    // Blacklist; true when the statement succeeded (adding a listed uid fails).
    bool blacklistAdd(const QString& uid);
    bool blacklistRemove(const QString& uid);
    bool isBlacklisted(const QString& uid) const;

    // Stores a new row: pending, due now, no attempt made, whatever the
    // record's own sendDetails hold (they are neither read nor changed).
    // Only Stored means the transaction is kept; on Failed nothing is in the
    // file and the record must be kept by the caller and added again later;
    // Duplicate (the same uuid twice) is final and must not be retried.
    AddResult transAdd(Transaction::Ptr t);
    // Writes the delivery columns of the row with the record's uuid; true
    // when the statement succeeded. transAdd and transUpdate try once more
    // after a failure that a fresh connection (or the missing tables) can
    // mend; a file locked by another program is not opened again.
    bool transUpdate(Transaction::Ptr t);
    // Rows with that sendStatus. While the file cannot be read, the count
    // last read for that status (0 before any read succeeded).
    int transCount(const QString& status) const;
    // Pending rows due now, the latest due first (the row due longest comes
    // last); empty on failure.
    QList<Transaction::Ptr> transDueForSend() const;
    QList<Transaction::Ptr> transPending() const;
    // The pending row to deliver next at `now`, or null: of the rows with a
    // scheduled time that are due (scheduled at or before `now`, never tried,
    // or scheduled after `latest`, which no retry is), the earliest
    // scheduled, then the first stored. Rows whose uuid is in `skipped` are
    // left out. `due` receives how many rows are due in all (0 on failure).
    // A connection that reads nothing because it was opened read-only is
    // opened afresh for one more try.
    Transaction::Ptr transNextDue(const QDateTime& now, const QDateTime& latest, const QStringList& skipped,
                                  int* due);
    // Drops delivered rows last sent before `before`.
    bool transCleanup(const QDateTime& before);

    // The driver's text of the last statement that failed (also one that
    // could not be prepared); for log lines of the caller.
    QString lastError() const;

    // A record from the current row of "SELECT *" over Transactions.
    Transaction::Ptr deserialize(QSqlQuery& query) const;

signals:
    void paramChanged(QString key, QVariant value);
    void customsChanged();
    void locationsChanged();

private:
    bool run(QSqlQuery& query) const;
    void applySettings(QSqlDatabase& connection);
    void setUp();
    void reportFileProblem(const QString& text);
    bool moveAsideIfDamaged();
    static bool isDamaged(const QSqlError& error);
    static int primaryCode(const QSqlError& error);
    void reconnect();
    bool reopenMends() const;
    bool recoverAfterFailedWrite();
    static QString asideName(const QString& file);
    AddResult insertTransaction(const Transaction::Ptr& t);
    bool updateTransaction(const Transaction::Ptr& t);
    void ensureTable(const QString& name, const QStringList& schema);
    void ensureIndexes();
    DataRecord findRecord(const QString& table, int id) const;
    void setRecords(const QString& table, const QList<DataRecord>& list);
    QList<DataRecord> records(const QString& table) const;
    QList<Transaction::Ptr> transactions(QSqlQuery& query) const;
    bool uuidStored(const QString& uuid) const;
    void storeApiKey(const QString& key);

    Config& config;
    SqlDatabase db;
    mutable QString m_lastError;
    mutable int m_lastErrorCode = 0;
    // The last count read for each status, reported while reads fail.
    mutable QHash<QString, int> m_lastCounts;
    // The API key that the settings store refused: in force for this run.
    QString m_heldApiKey;
    // What setUp last found wrong with the file; empty when it was usable.
    QString m_fileProblem;
};

} // namespace Backend

Q_DECLARE_METATYPE(Backend::Database::DataRecord)

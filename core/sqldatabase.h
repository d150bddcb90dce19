#pragma once

#include <QObject>
#include <QSharedPointer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

#include <functional>

// One SQLite database file, with one connection per thread that uses it (and
// per instance: two instances on one file never share a connection). A
// thread's connection is opened on first use and removed when the thread
// ends, or when the instance goes if that happens in the same thread.
class SqlDatabase : public QObject
{
    Q_OBJECT
public:
    explicit SqlDatabase(const QString& path, QObject* parent = nullptr);
    ~SqlDatabase() override;

    QString path() const { return m_path; }

    // This thread's connection; opened on first use, and tried again on
    // every later use while it is not open.
    QSqlDatabase database() const;
    // A query on this thread's connection with `sql` prepared.
    QSqlQuery query(const QString& sql) const;
    // Runs a prepared query; logs the SQL, the time taken or the error.
    bool execute(QSqlQuery& query) const;
    QSqlQuery execute(const QString& sql) const;

    // Run on a connection each time it has been opened (the first time and
    // every later time), before anything else uses it: per-connection
    // settings and checks of the file.
    void setOpenHandler(std::function<void(QSqlDatabase&)> handler);
    // Closes this thread's connection and opens it again (the file may have
    // been replaced, or its permissions changed). True when it is open.
    bool reopen();
    // Closes this thread's connection; the next use opens it again.
    void close();

    // The most telling text of a failed statement: why the file could not be
    // opened, why the statement could not be prepared, or why it failed.
    static QString errorText(const QSqlQuery& query, const QSqlError& prepared);

    int userVersion() const;
    bool setUserVersion(int version);

    // Case-insensitive.
    bool tableExists(const QString& name) const;

private:
    struct Connections;

    bool open(QSqlDatabase& db, bool first) const;
    QString connectionName() const;

    QString m_path;
    QSharedPointer<Connections> m_connections;
    std::function<void(QSqlDatabase&)> m_openHandler;
};

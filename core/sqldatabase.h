#pragma once

#include <QObject>
#include <QSharedPointer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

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

    int userVersion() const;
    bool setUserVersion(int version);

    // Case-insensitive.
    bool tableExists(const QString& name) const;

private:
    struct Connections;

    QString m_path;
    QSharedPointer<Connections> m_connections;
};

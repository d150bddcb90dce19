#include "core/sqldatabase.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDriver>
#include <QSqlError>
#include <QStringList>
#include <QThread>
#include <QUuid>
#include <QVariant>

namespace
{

// One registered connection; removing it from Qt's registry on destruction.
struct DatabaseConnection {
    QString name;
    QMetaObject::Connection threadFinished;

    ~DatabaseConnection() { QSqlDatabase::removeDatabase(name); }
};

} // namespace

// Per-thread store of connections. Shared with the thread-end handlers, so a
// thread may end after the instance has gone.
struct SqlDatabase::Connections {
    QMutex lock;
    QHash<QThread*, QSharedPointer<DatabaseConnection>> byThread;
};

SqlDatabase::SqlDatabase(const QString& path, QObject* parent)
    : QObject(parent), m_path(path), m_connections(QSharedPointer<Connections>::create())
{
}

SqlDatabase::~SqlDatabase()
{
    // Other threads' connections go when their thread ends; a connection can
    // only be closed in its own thread.
    QSharedPointer<DatabaseConnection> own;
    {
        QMutexLocker locker(&m_connections->lock);
        own = m_connections->byThread.take(QThread::currentThread());
    }
    if (own)
        QObject::disconnect(own->threadFinished);
}

QSqlDatabase SqlDatabase::database() const
{
    QThread* thread = QThread::currentThread();
    const QString name = connectionName();
    if (!name.isEmpty()) {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (!db.isOpen())
            open(db, false);
        return db;
    }

    qInfo().noquote().nospace() << "[SqlDatabase] Creating new Database connection for thread ";
    const auto connection = QSharedPointer<DatabaseConnection>::create();
    connection->name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection->name);
        db.setDatabaseName(m_path);
        db.setConnectOptions(QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE"));
    }

    const QSharedPointer<Connections> connections = m_connections;
    connection->threadFinished = QObject::connect(
        thread, &QThread::finished, thread,
        [connections, thread]() {
            QSharedPointer<DatabaseConnection> gone;
            QMutexLocker locker(&connections->lock);
            gone = connections->byThread.take(thread);
            locker.unlock();
            gone.reset(); // removes the connection, in its own thread
        },
        Qt::DirectConnection);
    {
        QMutexLocker locker(&m_connections->lock);
        m_connections->byThread.insert(thread, connection);
    }
    // Registered first: the open handler uses the connection through here.
    QSqlDatabase db = QSqlDatabase::database(connection->name, false);
    open(db, true);
    return db;
}

bool SqlDatabase::open(QSqlDatabase& db, bool first) const
{
    if (!db.open()) {
        // Tried again on every use: only the first failure is worth a line.
        if (first)
            qCritical().noquote().nospace() << "[SqlDatabase] ERROR: Database open failed : " << db.lastError().text();
        return false;
    }
    if (m_openHandler)
        m_openHandler(db);
    return true;
}

void SqlDatabase::setOpenHandler(std::function<void(QSqlDatabase&)> handler)
{
    m_openHandler = std::move(handler);
}

QString SqlDatabase::connectionName() const
{
    QMutexLocker locker(&m_connections->lock);
    const auto found = m_connections->byThread.constFind(QThread::currentThread());
    return found != m_connections->byThread.constEnd() ? (*found)->name : QString();
}

void SqlDatabase::close()
{
    const QString name = connectionName();
    if (!name.isEmpty())
        QSqlDatabase::database(name, false).close();
}

bool SqlDatabase::reopen()
{
    const QString name = connectionName();
    if (name.isEmpty())
        return database().isOpen();
    QSqlDatabase db = QSqlDatabase::database(name, false);
    db.close();
    return open(db, false);
}

QString SqlDatabase::errorText(const QSqlQuery& query, const QSqlError& prepared)
{
    const QSqlDriver* driver = query.driver();
    if (driver && !driver->isOpen() && driver->lastError().isValid())
        return driver->lastError().text();
    // A statement that could not be prepared fails to run with a text of
    // the query class's own ("Parameter count mismatch"); SQLite's reason
    // is the one of the preparation.
    if (prepared.isValid())
        return prepared.text();
    return query.lastError().text();
}

QSqlQuery SqlDatabase::query(const QString& sql) const
{
    QSqlQuery query(database());
    query.prepare(sql);
    return query;
}

bool SqlDatabase::execute(QSqlQuery& query) const
{
    QElapsedTimer clock;
    clock.start();
    const QSqlError prepared = query.lastError();
    const bool ok = query.exec();
    qDebug().noquote().nospace() << "[SqlDatabase] Executed query : " << query.executedQuery();
    if (ok) {
        qDebug().noquote().nospace() << "[SqlDatabase] Operation completed in : " << clock.elapsed()
                                     << " msec(s)";
    } else {
        qCritical().noquote().nospace()
            << "[SqlDatabase] ERROR: Could not execute query : " << query.executedQuery();
        qCritical().noquote().nospace() << "[SqlDatabase] ERROR: " << errorText(query, prepared);
    }
    return ok;
}

QSqlQuery SqlDatabase::execute(const QString& sql) const
{
    QSqlQuery prepared = query(sql);
    execute(prepared);
    return prepared;
}

int SqlDatabase::userVersion() const
{
    QSqlQuery query(database());
    if (query.exec(QStringLiteral("PRAGMA user_version;")) && query.next())
        return query.value(0).toInt();
    return 0;
}

bool SqlDatabase::setUserVersion(int version)
{
    QSqlQuery query(database());
    return query.exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

bool SqlDatabase::tableExists(const QString& name) const
{
    return database().tables(QSql::Tables).contains(name, Qt::CaseInsensitive);
}

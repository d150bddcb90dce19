// Helper for the lock tests: another program holding terminal.db locked, as
// a database shell or a backup does. Opens the file in the given directory
// on a connection of its own and takes the lock of the given kind:
// "exclusive" (nobody else reads or writes) or "reserved" (others read but
// cannot write). Prints "locked" once it holds the lock, and keeps it until
// a line comes on its input or the input closes.

#include <QCoreApplication>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    const QString begin = args.at(2) == QLatin1String("exclusive") ? QStringLiteral("BEGIN EXCLUSIVE")
                          : args.at(2) == QLatin1String("reserved") ? QStringLiteral("BEGIN IMMEDIATE")
                                                                     : QString();
    if (begin.isEmpty())
        return 2;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
        db.setDatabaseName(QDir(args.at(1)).filePath(QStringLiteral("terminal.db")));
        if (!db.open())
            return 3;
        QSqlQuery query(db);
        if (!query.exec(begin)) {
            std::fprintf(stderr, "%s\n", qPrintable(query.lastError().text()));
            return 4;
        }
        std::printf("locked\n");
        std::fflush(stdout);
        char line[64];
        (void)std::fgets(line, sizeof line, stdin);
        query.exec(QStringLiteral("ROLLBACK"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("locker"));
    return 0;
}

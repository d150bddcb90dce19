// Helper for the durability test: opens terminal.db in the given directory,
// adds `count` transactions and prints each uuid once transAdd reported it
// stored, then idles (bounded) until the test kills it.

#include "backend/database.h"
#include "core/config.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false\ndefault.info=false"));
    const QStringList args = app.arguments();
    if (args.size() < 3 || !QDir::setCurrent(args.at(1)))
        return 2;
    const int count = args.at(2).toInt();

    Config config(QStringLiteral("writer.conf"), QVariantMap());
    Backend::Database db(config);
    for (int i = 0; i < count; ++i) {
        const auto t = Backend::Transaction::create(Backend::Transaction::Issuance, QStringLiteral("KVET-DUR"),
                                                    QStringLiteral("04%1").arg(i, 6, 10, QLatin1Char('0')), QString());
        if (db.transAdd(t) != Backend::Database::Stored)
            return 3;
        std::printf("stored %s\n", qPrintable(t->uuid()));
        std::fflush(stdout);
    }
    std::printf("done\n");
    std::fflush(stdout);
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(4); });
    return app.exec();
}

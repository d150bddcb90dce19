// Child of the crash test: a back-office link that stores transactions and
// delivers them, until the test kills it.
//   backend_cardbochild <dir> <url> <ca> <cert> <key> <apiKey> <prefix> <count>
#include "backend/cardbo.h"
#include "backend/database.h"
#include "core/config.h"
#include "tests/backend/fakecardboterminal.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QSettings>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 9) {
        std::fprintf(stderr, "usage: %s dir url ca cert key apiKey prefix count\n", argv[0]);
        return 2;
    }
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false\ndefault.info=false"));
    const QString dir = args[1];
    if (!QDir::setCurrent(dir))
        return 2;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QDir(dir).filePath(QStringLiteral("settings")));

    Config config(QDir(dir).filePath(QStringLiteral("gui.conf")),
                  {{"card-bo/url", args[2]},
                   {"card-bo/rootCA", args[3]},
                   {"card-bo/pubCert", args[4]},
                   {"card-bo/privKey", args[5]},
                   {"card-bo/ignoreSslErrors", false},
                   {"card-bo/hbIntervalSec", 60}});
    Backend::Database database(config);
    database.setParam(QStringLiteral("apiKey"), args[6]);
    FakeCardBOTerminal terminal;
    Backend::CardBO bo(config, database, terminal);

    QObject::connect(&bo, &Backend::CardBO::transactionProcessed, &bo,
                     [](const QString& uuid, const QString& status) {
                         std::printf("processed %s %s\n", qPrintable(uuid), qPrintable(status));
                         std::fflush(stdout);
                     });
    const int count = args[8].toInt();
    for (int i = 0; i < count; ++i) {
        Backend::Transaction::Ptr t(new Backend::Transaction());
        t->setType(Backend::Transaction::Issuance);
        t->setUuid(QStringLiteral("%1-%2").arg(args[7]).arg(i));
        t->setRuzivDbId(t->uuid());
        t->setDeviceSerial(terminal.serial);
        t->setCardUid(QStringLiteral("04%1").arg(i, 6, 10, QLatin1Char('0')));
        t->setTimestamp(QDateTime::currentDateTime());
        bo.sendTransaction(t);
    }
    std::printf("stored %d\n", count);
    std::fflush(stdout);
    return app.exec();
}

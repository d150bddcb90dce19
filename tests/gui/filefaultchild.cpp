// Child of the file fault test: saves one store once and ends.
//   gui_filefaultchild <kind> <dir> <value> [file size limit in bytes]
// kind: config, events, box or apikey. With a limit the process may write no
// file beyond that size (as on a full disk) and ignores SIGXFSZ, so a cut
// write shows as a failed write, not as a killed process.
#include "backend/database.h"
#include "core/config.h"
#include "gui/event.h"
#include "gui/eventmanager.h"
#include "terminal/storagebox.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>
#include <QSettings>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4 && args.size() != 5) {
        std::fprintf(stderr, "usage: %s kind dir value [limit]\n", argv[0]);
        return 2;
    }
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false\ndefault.info=false"));
    const QString kind = args[1];
    const QDir dir(args[2]);
    const QString value = args[3];
    if (!QDir::setCurrent(dir.path()))
        return 2;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       dir.filePath(QStringLiteral("settings")));

    const QString configFile =
        kind == QLatin1String("config") ? QStringLiteral("gui.conf") : QStringLiteral("base.conf");
    // Each store holds more than the limit once the new value is in.
    Config config(dir.filePath(configFile), {{"gui/locale", QStringLiteral("el_GR")},
                                             {"gui/screenSaverImg", QString(600, QLatin1Char('p'))},
                                             {"terminal/storageBoxCapacity", 250}});
    EventManager events(config, dir.path());
    StorageBox box(config);
    Backend::Database database(config);

    if (args.size() == 5) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = args[4].toULongLong();
        const struct rlimit rl {
            limit, limit
        };
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return 3;
    }

    if (kind == QLatin1String("config")) {
        config.set(QStringLiteral("gui/locale"), value);
    } else if (kind == QLatin1String("events")) {
        events.push(
            new Event(QStringLiteral("General"), value, value.repeated(300), QDateTime::currentDateTime()));
    } else if (kind == QLatin1String("box")) {
        box.incrCount(value.toInt() - box.count());
    } else if (kind == QLatin1String("apikey")) {
        database.setParam(QStringLiteral("apiKey"), value.repeated(300));
        // What the link would use for the rest of the run.
        std::printf("apiKey %s\n", qPrintable(database.param(QStringLiteral("apiKey")).toString()));
    } else {
        return 2;
    }
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}

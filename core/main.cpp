#include "core/config.h"
#include "core/exitguard.h"
#include "gui/guimanager.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDebug>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

#include <cstdlib>

namespace
{

// Turns the command line into configuration overrides. Ends the process for
// help, version (exit code 0) and a malformed command line (exit code 1).
QVariantMap parseCLIArgs()
{
    QCommandLineParser parser;

    const QCommandLineOption help({"h", "help"}, "Print help and exit");
    const QCommandLineOption version({"V", "version"}, "Print version and exit");
    const QCommandLineOption verbose({"v", "verbose"}, "Set log level: 0=err, 1=warn, 2=info(dfl), 3=dbg",
                                     "level");
    const QCommandLineOption toStderr({"e", "stderr"}, "Print messages to stderr, not just syslog");
    const QCommandLineOption color({"c", "color"}, "Print messages in color.");
    const QCommandLineOption config({"f", "config"}, "Set configuration file", "filename");
    const QCommandLineOption host({"H", "host"}, "Set mqtt broker url", "hostname");
    const QCommandLineOption port({"P", "port"}, "Set mqtt broker port", "port");
    const QCommandLineOption username({"u", "username"}, "Set mqtt username", "username");
    const QCommandLineOption password({"p", "password"}, "Set mqtt password", "password");

    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(verbose);
    parser.addOption(toStderr);
    parser.addOption(color);
    parser.addOption(config);
    parser.addOption(host);
    parser.addOption(port);
    parser.addOption(username);
    parser.addOption(password);

    if (!parser.parse(QCoreApplication::arguments())) {
        qCritical().noquote().nospace() << "ERROR: " << parser.errorText();
        std::exit(1);
    }

    QVariantMap overrides;

    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(version))
        parser.showVersion();

    if (parser.isSet(verbose)) {
        const QString value = parser.value(verbose);
        bool ok = false;
        const int level = value.toInt(&ok, 10);
        if (ok) {
            overrides.insert("log/level", level);
            qInfo().noquote().nospace() << "Setting Log level : " << value;
        }
    }
    if (parser.isSet(toStderr)) {
        overrides.insert("log/stderr", true);
        qInfo().noquote().nospace() << "Log to stderr overridden from user to true";
    }
    if (parser.isSet(color)) {
        overrides.insert("log/color", true);
        qInfo().noquote().nospace() << "Log with color overridden from user to true";
    }
    if (parser.isSet(host)) {
        const QString value = parser.value(host);
        overrides.insert("mqtt/host", value);
        qInfo().noquote().nospace() << "Setting MQTT Host : " << value;
    }
    if (parser.isSet(port)) {
        const QString value = parser.value(port);
        overrides.insert("mqtt/port", value.toInt(nullptr, 10));
        qInfo().noquote().nospace() << "Setting MQTT Port : " << value;
    }
    if (parser.isSet(username)) {
        const QString value = parser.value(username);
        overrides.insert("mqtt/username", value);
        qInfo().noquote().nospace() << "Setting MQTT User : " << value;
    }
    if (parser.isSet(password)) {
        // Never logged.
        overrides.insert("mqtt/password", parser.value(password));
    }
    if (parser.isSet(config)) {
        const QString value = parser.value(config);
        overrides.insert("config", value);
        qInfo().noquote().nospace() << "Using configuration file : " << value;
    }

    return overrides;
}

// The program's name and version, for help, version and settings paths.
void setIdentity()
{
    QCoreApplication::setApplicationName("kvet-terminal-ui");
    QCoreApplication::setApplicationVersion("0.0.7-6-d1od1ur8");
    QCoreApplication::setOrganizationName("zarn");
    QCoreApplication::setOrganizationDomain("zarn.gr");
}

// Help and version need no display: when the command line asks for either,
// they are answered through a plain application object and the process ends
// before the GUI application (which needs a display) is made.
void answerHelpAndVersion(int& argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // The options of parseCLIArgs, so that a value (as in "-f -h") is not
    // taken for help.
    QCommandLineParser parser;
    parser.addOption(QCommandLineOption(QStringList{"h", "help"}));
    parser.addOption(QCommandLineOption(QStringList{"V", "version"}));
    parser.addOption(QCommandLineOption(QStringList{"v", "verbose"}, QString(), "level"));
    parser.addOption(QCommandLineOption(QStringList{"e", "stderr"}));
    parser.addOption(QCommandLineOption(QStringList{"c", "color"}));
    parser.addOption(QCommandLineOption(QStringList{"f", "config"}, QString(), "filename"));
    parser.addOption(QCommandLineOption(QStringList{"H", "host"}, QString(), "hostname"));
    parser.addOption(QCommandLineOption(QStringList{"P", "port"}, QString(), "port"));
    parser.addOption(QCommandLineOption(QStringList{"u", "username"}, QString(), "username"));
    parser.addOption(QCommandLineOption(QStringList{"p", "password"}, QString(), "password"));
    // A line that does not parse here may hold the GUI's own options
    // (-platform ...): the GUI application takes those out first.
    if (!parser.parse(arguments) || (!parser.isSet("help") && !parser.isSet("version")))
        return;
    QCoreApplication app(argc, argv);
    setIdentity();
    parseCLIArgs(); // ends the process
}

} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_IM_MODULE", QByteArray("freevirtualkeyboard"));

    // Qt only honours this before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);

    answerHelpAndVersion(argc, argv);

    QGuiApplication app(argc, argv);
    setIdentity();
    QGuiApplication::setApplicationDisplayName("kvet-terminal-ui");

    const QVariantMap overrides = parseCLIArgs();
    ExitGuard::arm();
    const QString filename =
        overrides.contains("config") ? overrides.value("config").toString() : QStringLiteral("gui.conf");

    int code = 0;
    {
        Config config(filename, GUIManager::Defaults, nullptr);
        config.addOverrides(overrides);

        if (QFontDatabase::addApplicationFont(":/qml/fonts/DejaVuSans.ttf") < 0)
            qWarning().noquote().nospace() << "WARN: Cannot load the font :/qml/fonts/DejaVuSans.ttf";
        QGuiApplication::setFont(QFont("DejaVu Sans", -1, -1, false));

        GUIManager manager(config);
        manager.load();

        ExitGuard::arm();
        code = app.exec();
        ExitGuard::disarm();
    }
    return code;
}

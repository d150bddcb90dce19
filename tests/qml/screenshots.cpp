// Pictures of every driver screen and every settings page, in Greek and in
// English: the program's GUI manager and screen tree against a whole
// simulated lane, each screen shown in turn and its window grabbed to a PNG.
//
//     kvet-screenshots <output directory>
//
// scripts/screenshots builds and runs it under Xvfb.

#include "qmlfixture.h"
#include "system/ethernet.h"
#include "system/network.h"
#include "tests/support/settingssandbox.h"

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace
{

QQuickItem* findItem(QQuickItem* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, name))
            return found;
    }
    return nullptr;
}

// Whether a visible item below `root` reads `text`.
bool shows(QQuickItem* root, const QString& text)
{
    if (!root || !root->isVisible())
        return false;
    if (root->property("text").toString() == text)
        return true;
    for (QQuickItem* child : root->childItems()) {
        if (shows(child, text))
            return true;
    }
    return false;
}

void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName("kvet-terminal-ui");
    QCoreApplication::setApplicationVersion("0.0.7-6-d1od1ur8");
    QCoreApplication::setOrganizationName("zarn");
    QCommandLineParser parser;
    parser.addPositionalArgument("directory", "Where the pictures go");
    parser.process(app);
    if (parser.positionalArguments().size() != 1) {
        std::fprintf(stderr, "usage: kvet-screenshots <output directory>\n");
        return 2;
    }
    const QString out = QDir(parser.positionalArguments().first()).absolutePath();

    SettingsSandbox sandbox;
    QmlFixture fx;
    // As in the simulated lane of scripts/run: the clock asks the tools that
    // PATH finds (scripts/screenshots puts the stand-ins of sim/bin first),
    // and the cameras' reading applications are configured from a settings
    // file, which the program looks up under its own folder.
    QTemporaryDir scratch;
    const QString cameraSettings = scratch.filePath(QStringLiteral("cameraSettings.json"));
    QFile settingsFile(cameraSettings);
    if (!settingsFile.open(QIODevice::WriteOnly)
        || settingsFile.write(R"({"alpr": {"push": {"host": "127.0.0.1"}}, "ccr": {"push": {"host": "127.0.0.1"}}})")
               < 0) {
        std::fprintf(stderr, "kvet-screenshots: cannot write %s\n", qPrintable(cameraSettings));
        return 1;
    }
    settingsFile.close();
    fx.laneOptions.systemClock = true;
    // The network, inspector and update services too: the pages that show
    // the board's address show the lane's, not empty fields.
    fx.laneOptions.systemServices = true;
    fx.laneOptions.settings.insert(QStringLiteral("cameras/settingsFile"),
                                   QDir(QCoreApplication::applicationDirPath()).relativeFilePath(cameraSettings));
    if (!fx.start()) {
        std::fprintf(stderr, "kvet-screenshots: %s\n", qPrintable(fx.error));
        return 1;
    }
    if (QFontDatabase::addApplicationFont(":/qml/fonts/DejaVuSans.ttf") >= 0)
        QGuiApplication::setFont(QFont("DejaVu Sans"));
    QQuickWindow* window = fx.appWindow;
    settle(3000);

    int written = 0;
    auto grab = [&](const QString& lang, const QString& name, int settleMs = 400) {
        settle(settleMs);
        const QString path = QStringLiteral("%1/%2/%3.png").arg(out, lang, name);
        QDir().mkpath(QFileInfo(path).path());
        if (window->grabWindow().save(path)) {
            ++written;
            std::printf("%s\n", qPrintable(path));
        } else {
            std::fprintf(stderr, "kvet-screenshots: cannot write %s\n", qPrintable(path));
        }
    };

    auto waitScreen = [&](const QString& screen, int ms) {
        QElapsedTimer timer;
        timer.start();
        while (fx.gui->screen() != screen && timer.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return fx.gui->screen() == screen;
    };

    // One vehicle through the issuing lane in each language: the screens
    // with the plate that the cameras read and the manager's own messages.
    for (const QString& lang : { QStringLiteral("el_GR"), QStringLiteral("en_US") }) {
        fx.gui->setLanguage(lang);
        if (!waitScreen(QStringLiteral("DispenseScreen"), 20000))
            continue;
        fx.lane.remote(QStringLiteral("zarn/ui/loop/present"));
        settle(300);
        // "Please wait" stays up while the service bus is asked: its answer
        // comes late enough for the busy indicator to fade in first. The
        // picture is taken once the screen has settled, if it is still up.
        fx.lane.esb.setDelay(1500);
        QObject busyTimer;
        bool busySeen = false;
        const QMetaObject::Connection busy = QObject::connect(fx.gui.get(), &GUIManager::screenChanged, [&] {
            if (busySeen || fx.gui->screen() != QLatin1String("Busy") || fx.gui->message().isEmpty())
                return;
            busySeen = true;
            QTimer::singleShot(800, &busyTimer, [&] {
                if (fx.gui->screen() == QLatin1String("Busy"))
                    grab(lang, QStringLiteral("Pass-1-Busy"), 0);
                else
                    std::fprintf(stderr, "kvet-screenshots: \"Please wait\" was over before it settled\n");
            });
        });
        fx.lane.remote(QStringLiteral("zarn/ui/button"));
        if (waitScreen(QStringLiteral("Success"), 20000)) {
            grab(lang, QStringLiteral("Pass-2-Collect"));
            QObject::disconnect(busy);
            fx.lane.takeCard();
            settle(1500);
            grab(lang, QStringLiteral("Pass-3-ThankYou"));
        }
        QObject::disconnect(busy);
        fx.lane.esb.setDelay(0);
        fx.lane.remote(QStringLiteral("zarn/ui/loop/free"));
        waitScreen(QStringLiteral("DispenseScreen"), 20000);
    }

    // The address that the network and Not Registered pages show.
    const QString address = fx.lane.system->network().liveIpv4().value(QStringLiteral("address")).toString();
    manager::Ethernet* ethernet = fx.gui->terminal()->network()->ethernet();
    QElapsedTimer addressWait;
    addressWait.start();
    while (ethernet->ipv4()->address() != address && addressWait.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const QStringList showAddress { "InitPage", "Settings-Network", "Settings-Network-Ethernet" };
    auto checkAddress = [&](const QString& lang, const QString& name) {
        if (showAddress.contains(name) && !shows(window->contentItem(), address))
            std::fprintf(stderr, "kvet-screenshots: %s/%s does not show the lane's address %s\n", qPrintable(lang),
                         qPrintable(name), qPrintable(address));
    };

    // A settings session keeps lane events from replacing the screen shown.
    fx.gui->settingsLoginRequest(fx.guiConfig->get("gui/settingsPin").toString());
    settle(300);

    const QStringList screens { "Busy", "DispenseScreen", "CollectScreen", "Success", "ErrorScreen",
                                "OutOfOrder", "InitPage", "Login", "Settings" };
    const QStringList pages { "Terminal.qml", "TerminalConfig.qml", "Diagnostics.qml", "Region.qml", "Audio.qml",
                              "Display.qml", "Network.qml", "EthernetConfig.qml", "Update.qml", "EventLog.qml" };
    for (const QString& lang : { QStringLiteral("el_GR"), QStringLiteral("en_US") }) {
        fx.gui->setLanguage(lang);
        for (const QString& screen : screens) {
            fx.gui->setProperty("screen", screen);
            grab(lang, screen);
            checkAddress(lang, screen);
        }
        QQuickItem* settings = findItem(window->contentItem(), "Settings");
        if (!settings)
            continue;
        for (const QString& page : pages) {
            QVariant opened;
            QMetaObject::invokeMethod(settings, "open", Q_RETURN_ARG(QVariant, opened), Q_ARG(QVariant, page),
                                      Q_ARG(QVariant, QVariant()));
            const QString name = QStringLiteral("Settings-") + QString(page).remove(QStringLiteral(".qml"));
            grab(lang, name);
            checkAddress(lang, name);
            QObject* item = opened.value<QObject*>();
            if (page == QLatin1String("Diagnostics.qml") && item) {
                item->setProperty("currentPage", 1);
                grab(lang, name + "-Card");
            }
            if (page == QLatin1String("Network.qml") && item) {
                item->setProperty("currentTab", 1);
                grab(lang, name + "-Ethernet");
                checkAddress(lang, name + "-Ethernet");
            }
            QMetaObject::invokeMethod(settings, "back");
        }
    }
    fx.gui->settingsLogoutRequest();

    // Contact sheets, four pictures at half size each, for looking over them.
    for (const QString& lang : { QStringLiteral("el_GR"), QStringLiteral("en_US") }) {
        const QFileInfoList files = QDir(out + "/" + lang).entryInfoList({ "*.png" }, QDir::Files, QDir::Name);
        for (int i = 0; i < files.size(); i += 4) {
            QImage sheet(1024, 600, QImage::Format_RGB32);
            sheet.fill(Qt::darkGray);
            QPainter painter(&sheet);
            for (int j = 0; j < 4 && i + j < files.size(); ++j) {
                const QImage picture(files.at(i + j).filePath());
                painter.drawImage(QRect((j % 2) * 512, (j / 2) * 300, 510, 298), picture);
            }
            painter.end();
            sheet.save(QStringLiteral("%1/sheet-%2-%3.png").arg(out, lang).arg(i / 4 + 1));
        }
    }
    std::printf("%d pictures in %s\n", written, qPrintable(out));
    return written > 0 ? 0 : 1;
}

#pragma once

// The program's GUI manager with every context object of the screens,
// against a whole simulated lane (broker, device services, barrier, cameras,
// service bus, back office). `start` loads the main window as the program
// does; `create` makes any page of the tree in the manager's own QML engine.
// Header only; keep a SettingsSandbox alive in the test.
//
//     QmlFixture fx;
//     QVERIFY2(fx.start(), qPrintable(fx.error));
//     QObject* page = fx.create("qrc:/qml/screens/Busy.qml");

#include "core/config.h"
#include "gui/guimanager.h"
#include "lane/mioboard.h"
#include "tests/support/terminallane.h"
#include "testboard.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <memory>

class QmlFixture
{
public:
    ~QmlFixture()
    {
        // Pages go before the objects they bind to.
        window.reset();
        gui.reset();
        board.reset();
    }

    // The directory of the stand-in modules for what the platform installs
    // (the on-screen keyboard).
    static QString standInModules()
    {
        return QString::fromLocal8Bit(qgetenv("KVET_SOURCE_DIR")) + QStringLiteral("/sim/qml");
    }

    // Puts the stand-ins on the import path of engines made from now on,
    // unless the platform's own keyboard module is installed.
    static void useStandIns()
    {
        QQmlEngine probe;
        for (const QString& path : probe.importPathList()) {
            if (QFileInfo::exists(path + QStringLiteral("/QtQuick/FreeVirtualKeyboard/qmldir")))
                return;
        }
        QByteArray paths = qgetenv("QML2_IMPORT_PATH");
        qputenv("QML2_IMPORT_PATH", (paths.isEmpty() ? QByteArray() : paths + ':') + standInModules().toLocal8Bit());
    }

    bool start(const QVariantMap& settings = QVariantMap())
    {
        Q_INIT_RESOURCE(qml);
        useStandIns();
        if (!lane.start(laneOptions)) {
            error = lane.error;
            return false;
        }
        // The manager builds its own terminal over the same simulators.
        QVariantMap values = lane.config->defaults();
        lane.terminal.reset();
        lane.session = nullptr;
        for (auto it = GUIManager::Defaults.cbegin(); it != GUIManager::Defaults.cend(); ++it) {
            if (!values.contains(it.key()))
                values.insert(it.key(), it.value());
        }
        values.insert(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
        values.insert(QStringLiteral("mqtt/port"), int(lane.broker.port()));
        values.insert(QStringLiteral("log/syslog"), false);
        values.insert(QStringLiteral("log/stderr"), true);
        values.insert(QStringLiteral("log/level"), 1);
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            values.insert(it.key(), it.value());
        guiConfig.reset(new Config(guiDir.filePath(QStringLiteral("gui.conf")), values, nullptr));

        GUIManager::Options options;
        if (!laneOptions.systemClock)
            options.platform.clockRunner = std::make_shared<TerminalLane::NoCommands>();
        options.eventDirectory = guiDir.path();
        gui.reset(new GUIManager(*guiConfig, options));
        // The cameras push their readings to this terminal's server now.
        if (lane.cameras)
            lane.cameras->setPushTarget(QHostAddress::LocalHost,
                                        gui->terminal()->cameras()->pushServer().serverPort());
        gui->load();
        for (QWindow* w : QGuiApplication::topLevelWindows()) {
            if (auto* quick = qobject_cast<QQuickWindow*>(w)) {
                if (qmlEngine(quick))
                    appWindow = quick;
            }
        }
        if (!appWindow) {
            error = QStringLiteral("the main window did not load");
            return false;
        }
        engine = qmlEngine(appWindow);
        // The board asks the machine's display through a command; the screens
        // get the same class over scripted display commands.
        board = makeTestBoard();
        engine->rootContext()->setContextProperty(QStringLiteral("board"), board.get());

        window.reset(new QQuickWindow);
        window->resize(1024, 600);
        return true;
    }

    // Creates the QML file at `url` in the manager's engine, inside the test
    // window, 1024 x 600.
    QObject* create(const QString& url)
    {
        QQmlComponent component(engine, QUrl(url));
        QObject* object = component.create();
        if (!object) {
            error = component.errorString();
            return nullptr;
        }
        if (auto* item = qobject_cast<QQuickItem*>(object)) {
            item->setParentItem(window->contentItem());
            item->setSize(QSizeF(1024, 600));
        }
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
        return object;
    }

    QString error;
    // How `start` sets up the lane (its settings reach the manager's
    // configuration too).
    TerminalLane::Options laneOptions;
    TerminalLane lane;
    QTemporaryDir guiDir;
    std::unique_ptr<Config> guiConfig;
    std::unique_ptr<GUIManager> gui;
    std::unique_ptr<manager::MIOBoard> board;
    QQuickWindow* appWindow = nullptr;
    QQmlEngine* engine = nullptr;
    std::unique_ptr<QQuickWindow> window;
};

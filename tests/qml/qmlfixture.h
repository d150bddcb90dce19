#pragma once

// The context objects of the screens, built from the program's own classes
// against a whole simulated lane (broker, device services, barrier, cameras,
// service bus, back office), and a QML engine that holds them under the
// names the screens use. Header only; keep a SettingsSandbox alive in the
// test.
//
//     QmlFixture fx;
//     QVERIFY2(fx.start(), qPrintable(fx.error));
//     QObject* page = fx.create("qrc:/qml/screens/Busy.qml");

#include "core/config.h"
#include "gui/guimanager.h"
#include "system/inspector.h"
#include "tests/support/terminallane.h"
#include "testboard.h"
#include "lane/mioboard.h"

#include <QDir>
#include <QFileInfo>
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
        engine.reset();
        gui.reset();
        inspector.reset();
        board.reset();
    }

    // The directory of the stand-in modules for what the platform installs
    // (the on-screen keyboard); used only where the platform's own is absent.
    static QString standInModules()
    {
        return QString::fromLocal8Bit(qgetenv("KVET_SOURCE_DIR")) + QStringLiteral("/sim/qml");
    }

    static bool keyboardInstalled(const QQmlEngine& e)
    {
        for (const QString& path : e.importPathList()) {
            if (QFileInfo::exists(path + QStringLiteral("/QtQuick/FreeVirtualKeyboard/qmldir")))
                return true;
        }
        return false;
    }

    static void useStandIns(QQmlEngine& e)
    {
        if (!keyboardInstalled(e))
            e.addImportPath(standInModules());
    }

    bool start(const QVariantMap& settings = QVariantMap())
    {
        Q_INIT_RESOURCE(qml);
        TerminalLane::Options options;
        if (!lane.start(options)) {
            error = lane.error;
            return false;
        }
        lane.terminal->start();

        QVariantMap values = GUIManager::Defaults;
        values.insert(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
        values.insert(QStringLiteral("mqtt/port"), int(lane.broker.port()));
        values.insert(QStringLiteral("log/stderr"), true);
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            values.insert(it.key(), it.value());
        guiConfig.reset(new Config(guiDir.filePath(QStringLiteral("gui.conf")), values, nullptr));
        gui.reset(new GUIManager(*guiConfig));
        inspector.reset(new manager::Inspector(*lane.client, guiConfig->get("topics/inspector").toString()));

        // The terminal's own board asks the machine's display; the screens get
        // the same class over scripted display commands.
        board = makeTestBoard();

        engine.reset(new QQmlEngine);
        useStandIns(*engine);
        QQmlContext* root = engine->rootContext();
        root->setContextProperty(QStringLiteral("manager"), gui.get());
        root->setContextProperty(QStringLiteral("board"), board.get());
        root->setContextProperty(QStringLiteral("inspector"), inspector.get());
        root->setContextProperty(QStringLiteral("network"), lane.terminal->network());
        root->setContextProperty(QStringLiteral("terminal"), lane.terminal.get());
        window.reset(new QQuickWindow);
        window->resize(1024, 600);
        return true;
    }

    // Creates the QML file at `url` inside the test window, 1024 x 600.
    QObject* create(const QString& url)
    {
        QQmlComponent component(engine.get(), QUrl(url));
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
    TerminalLane lane;
    QTemporaryDir guiDir;
    std::unique_ptr<Config> guiConfig;
    std::unique_ptr<GUIManager> gui;
    std::unique_ptr<manager::Inspector> inspector;
    std::unique_ptr<manager::MIOBoard> board;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
};

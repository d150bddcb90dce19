// Qt Quick Test runner for the screens' controls: the QML tests in quick/
// run against the program's GUI manager and its context objects (a private
// broker, the simulated board, a clock that runs no command).

#include "core/config.h"
#include "gui/guimanager.h"
#include "lane/mioboard.h"
#include "system/commandrunner.h"
#include "terminal/terminal.h"
#include "testboard.h"
#include "tests/support/mosquittobroker.h"
#include "tests/support/settingssandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>

namespace
{

// Every call returns a default-constructed Result, whatever program, arguments or timeout it is
// given. The GUI manager's clock is handed this runner, so whatever reads the clock's output only
// ever sees those defaults.
struct NoCommands : manager::CommandRunner
{
    Result run(const QString&, const QStringList&, int) override { return Result(); }
};

} // namespace

class Setup : public QObject
{
    Q_OBJECT

public:
    // The GUI manager is reset before the board, which is the reverse of the default member order.
    // The working directory is then restored before m_dir is destroyed, so the temporary folder is
    // no longer current when it goes.
    ~Setup() override
    {
        m_gui.reset();
        m_board.reset();
        QDir::setCurrent(m_previous);
    }

public slots:
    // Quick Test calls this slot before it makes the QML engine. Everything qmlEngineAvailable
    // publishes must exist by the end of it.
    void applicationAvailable()
    {
        Q_INIT_RESOURCE(qml);
        m_previous = QDir::currentPath();
        // From here on, every relative path the program resolves falls inside the temporary
        // folder.
        QDir::setCurrent(m_dir.path());
        // If the file cannot be opened, nothing is written, but KVET_BOARD still names it below.
        QFile inputs(m_dir.filePath(QStringLiteral("board-inputs")));
        if (inputs.open(QIODevice::WriteOnly))
            inputs.write("0=0\n1=0\n");
        qputenv("KVET_BOARD", ("sim:" + inputs.fileName()).toLocal8Bit());
        // The broker must run before its port goes into the settings, and a failed start ends the
        // whole run.
        if (!m_broker.start())
            qFatal("broker: %s", qPrintable(m_broker.errorString()));

        // Only the listed keys differ from GUIManager's defaults.
        QVariantMap values = GUIManager::Defaults;
        values.insert(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
        values.insert(QStringLiteral("mqtt/port"), int(m_broker.port()));
        values.insert(QStringLiteral("log/syslog"), false);
        values.insert(QStringLiteral("log/stderr"), true);
        values.insert(QStringLiteral("log/level"), 1);
        values.insert(QStringLiteral("gui/locale"), QStringLiteral("en_US"));
        values.insert(QStringLiteral("cameras/serverPort"), 0); // a free port, no camera pushes here
        m_config.reset(new Config(m_dir.filePath(QStringLiteral("gui.conf")), values, nullptr));
        GUIManager::Options options;
        options.platform.clockRunner = std::make_shared<NoCommands>();
        options.eventDirectory = m_dir.path();
        // m_config is declared before m_gui, so it is destroyed after it.
        m_gui.reset(new GUIManager(*m_config, options));
        m_board = makeTestBoard();
    }

    // Runs after applicationAvailable, so m_gui and m_board are already set. The context
    // properties are plain pointers that stay valid until the destructor.
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        // The platform's keyboard module where installed, else the stand-in.
        bool installed = false;
        for (const QString& path : engine->importPathList())
            installed = installed || QFileInfo::exists(path + QStringLiteral("/QtQuick/FreeVirtualKeyboard/qmldir"));
        if (!installed)
            engine->addImportPath(QString::fromLocal8Bit(qgetenv("KVET_SOURCE_DIR")) + QStringLiteral("/sim/qml"));
        QQmlContext* root = engine->rootContext();
        root->setContextProperty(QStringLiteral("manager"), m_gui.get());
        root->setContextProperty(QStringLiteral("board"), m_board.get());
        root->setContextProperty(QStringLiteral("inspector"), m_gui->inspector());
        root->setContextProperty(QStringLiteral("eventLogManager"), m_gui->eventManager());
        root->setContextProperty(QStringLiteral("network"), m_gui->terminal()->network());
        root->setContextProperty(QStringLiteral("terminal"), m_gui->terminal());
    }

private:
    // Declared first, so it is built before every other member and destroyed after all of them.
    SettingsSandbox m_sandbox;
    QTemporaryDir m_dir;
    QString m_previous;
    MosquittoBroker m_broker;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<GUIManager> m_gui;
    std::unique_ptr<manager::MIOBoard> m_board;
};

QUICK_TEST_MAIN_WITH_SETUP(qml_quick, Setup)

#include "quicktest.moc"

/*
 * Tests GUIManager and its defaults table: keys, types and groups of the defaults, creation of a
 * missing config file, logger settings installed from the config and re-applied on change, the
 * configuration printout with secrets masked, the busy window at start, language switching, and
 * the reactions to config changes and property writes. Logger output is captured through sinks
 * installed once in initTestCase into g_syslog and g_stderr, which init clears, so allOutput holds
 * only the current test's lines. Tests that build a manager first write the config file, then make
 * a Config and steer its broker and camera ports away from real ones; several reset the
 * process-wide locale or log level at their end.
 */
#include "core/config.h"
#include "core/logger.h"
#include "gui/event.h"
#include "gui/guimanager.h"
#include "tests/gui/guitestenv.h"
#include "tests/support/mosquittobroker.h"
#include "tests/support/settingssandbox.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using manager::Logger;

namespace
{

// A category under "qt." used to see how the configured level treats categories other than the
// default: at level 3 the default category logs debug while this one has even warnings off, and at
// level 4 its debug is on.
Q_LOGGING_CATEGORY(qtInternal, "qt.kvet.guitest")

QMutex g_mutex;
// Lines from the syslog sink, and g_stderr those from the stderr sink; both are read and written
// only with g_mutex held.
QList<QByteArray> g_syslog;
QList<QByteArray> g_stderr;

// Joins both outputs for substring checks: each syslog line gets "S:" and a newline, each stderr
// line gets "E:" and is appended as received, so any "S:" shows something reached the syslog sink.
QByteArray allOutput()
{
    QMutexLocker lock(&g_mutex);
    QByteArray all;
    for (const QByteArray& line : qAsConst(g_syslog))
        all += "S:" + line + '\n';
    for (const QByteArray& line : qAsConst(g_stderr))
        all += "E:" + line;
    return all;
}

// Replaces the whole config file with the raw text a test wants to start from, before Config reads
// it.
void writeRaw(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// The first QQuickWindow among the top-level windows, or null when there is none, as after the
// manager is destroyed.
QQuickWindow* mainWindow()
{
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (auto* quick = qobject_cast<QQuickWindow*>(window))
            return quick;
    }
    return nullptr;
}

// Depth-first search of the visual children by objectName; returns the first match, or null.
QQuickItem* findItem(QQuickItem* parent, const QString& name)
{
    for (QQuickItem* child : parent->childItems()) {
        if (child->objectName() == name)
            return child;
        if (QQuickItem* found = findItem(child, name))
            return found;
    }
    return nullptr;
}

// The manager connects to the configured broker at once: point it at a
// loopback port nobody listens on, never at a broker of the machine. Its
// camera push server takes a free port: test programs run side by side.
void isolatePorts(Config& config)
{
    config.addOverrides({{"mqtt/host", QStringLiteral("127.0.0.1")},
                         {"mqtt/port", MosquittoBroker::freePort()},
                         {"cameras/serverPort", 0}});
}

} // namespace

class TestGUIManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void defaults_data();
    void defaults();
    void defaultsGroups();
    void missingFileCreatedWithAllDefaults();

    void installsLoggerFromConfig();
    void printsConfigurationWithoutSecrets();
    void logSettingsReappliedOnChange();

    void loadShowsBusyWindow();
    void languageSwitch();

    void configChangeRunsEveryReaction_data();
    void configChangeRunsEveryReaction();
    void configPropertyWritesOnlyChanges();
    void invalidSettingsAreReported();

private:
    QString path() const { return m_env->configPath(); }
    SettingsSandbox m_settings;
    QScopedPointer<guitest::Env> m_env;
};

void TestGUIManager::initTestCase()
{
    // Read the logger's output through its seam: nothing reaches the system log.
    Logger* logger = Logger::instance();
    // The sinks stay installed for the whole run; each test's isolation comes from init clearing
    // the lists.
    logger->setSyslogSink([](int, const QByteArray& line) {
        QMutexLocker lock(&g_mutex);
        g_syslog << line;
    });
    logger->setStderrSink([](const QByteArray& line) {
        QMutexLocker lock(&g_mutex);
        g_stderr << line;
    });
}

// m_env is reset to null before the new Env is built, so the previous test's environment is torn
// down first and two never exist at once.
void TestGUIManager::init()
{
    QVERIFY(m_settings.isValid());
    m_env.reset();
    m_env.reset(new guitest::Env);
    QVERIFY(m_env->isValid());
    QMutexLocker lock(&g_mutex);
    g_syslog.clear();
    g_stderr.clear();
}

// One key and its default per row; defaults() also compares the type, so 250 given as text would
// fail.
void TestGUIManager::defaults_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");

    QTest::newRow("log/level") << "log/level" << QVariant(2);
    QTest::newRow("log/syslog") << "log/syslog" << QVariant(true);
    QTest::newRow("log/stderr") << "log/stderr" << QVariant(false);
    QTest::newRow("mqtt/host") << "mqtt/host" << QVariant("localhost");
    QTest::newRow("mqtt/port") << "mqtt/port" << QVariant(1883);
    QTest::newRow("mqtt/base") << "mqtt/base" << QVariant("zarn/ui");
    QTest::newRow("gui/settingsPin") << "gui/settingsPin" << QVariant("8642");
    QTest::newRow("gui/locale") << "gui/locale" << QVariant("el_GR");
    QTest::newRow("gui/screenSaverImg")
        << "gui/screenSaverImg" << QVariant("qrc:/qml/images/Icons/omru-logo-top-gr.svg");
    QTest::newRow("cameras/statusIntervalMsec") << "cameras/statusIntervalMsec" << QVariant(60000);
    QTest::newRow("cameras/settingsFile") << "cameras/settingsFile" << QVariant("./cameraSettings.json");
    QTest::newRow("barrier/timeout") << "barrier/timeout" << QVariant(1000);
    QTest::newRow("card-bo/ignoreSslErrors") << "card-bo/ignoreSslErrors" << QVariant(false);
    QTest::newRow("card-bo/hbPolicy") << "card-bo/hbPolicy" << QVariant("on-change");
    QTest::newRow("terminal/storageBoxCapacity") << "terminal/storageBoxCapacity" << QVariant(250);
    QTest::newRow("esb/ignoreSslErrors") << "esb/ignoreSslErrors" << QVariant(true);
}

void TestGUIManager::defaults()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QVERIFY(GUIManager::Defaults.contains(key));
    const QVariant actual = GUIManager::Defaults.value(key);
    // The type is compared on its own, so a value with the right text but the wrong type fails
    // here.
    QCOMPARE(actual.userType(), value.userType());
    QCOMPARE(actual, value);
}

// The 53 keys split into nine groups, 4+5+8+5+10+4+8+5+4 = 53, so a key added or moved to another
// group changes both checks.
void TestGUIManager::defaultsGroups()
{
    QCOMPARE(GUIManager::Defaults.size(), 53);
    QMap<QString, int> groups;
    for (const QString& key : GUIManager::Defaults.keys())
        ++groups[key.section('/', 0, 0)];
    const QMap<QString, int> expected{{"log", 4},     {"mqtt", 5},     {"gui", 8},
                                      {"topics", 5},  {"cameras", 10}, {"barrier", 4},
                                      {"card-bo", 8}, {"terminal", 5}, {"esb", 4}};
    QCOMPARE(groups, expected);
}

// With no file at the path, Config writes every default: the sorted file keys must equal
// Defaults.keys(), taken to be in order already. Booleans are written as the text "false", and
// toJson gives one entry per group, 9.
void TestGUIManager::missingFileCreatedWithAllDefaults()
{
    Config config(path(), GUIManager::Defaults);
    QSettings file(path(), QSettings::IniFormat);
    QStringList keys = file.allKeys();
    keys.sort();
    QCOMPARE(keys, GUIManager::Defaults.keys());
    QCOMPARE(file.value("card-bo/ignoreSslErrors").toString(), QString("false"));
    QCOMPARE(config.keys().size(), 53);
    QCOMPARE(config.toJson().size(), 9);
}

void TestGUIManager::installsLoggerFromConfig()
{
    // The logger is first set to the opposite of the file (syslog on, stderr off, errors only), so
    // each check after the constructor shows the file's value was applied.
    writeRaw(path(), "[log]\nlevel=3\nsyslog=false\nstderr=true\ncolor=false\n[gui]\nlocale=en_US\n");
    Config config(path(), GUIManager::Defaults);
    isolatePorts(config);
    Logger* logger = Logger::instance();
    logger->setSyslog(true);
    logger->setStderr(false);
    logger->setLevel(Logger::LogError);

    GUIManager manager(config, m_env->options());
    QVERIFY(!logger->getSyslog());
    QVERIFY(logger->getStderr());
    // Level 3 turns on debug for the default category yet keeps the "qt." category silent even for
    // warnings.
    QVERIFY(QLoggingCategory::defaultCategory()->isDebugEnabled());
    QVERIFY(!qtInternal().isWarningEnabled());

    // The lane's objects are built before the settings are applied: what
    // they log then goes the configured way too.
    QMutexLocker lock(&g_mutex);
    // Not one syslog line: what the lane's objects logged before the settings were applied must
    // also have gone to stderr only.
    QVERIFY2(g_syslog.isEmpty(), g_syslog.isEmpty() ? "" : g_syslog.first().constData());
    bool laneLogged = false;
    for (const QByteArray& line : qAsConst(g_stderr))
        laneLogged = laneLogged || line.contains("[Terminal] ");
    QVERIFY(laneLogged);
    QVERIFY(!g_stderr.isEmpty());
    bool printed = false;
    // The SETTINGS header must carry the logger's time prefix: "[", padding spaces, seconds with
    // three decimals, "]", then " [Config]  SETTINGS (".
    for (const QByteArray& line : qAsConst(g_stderr))
        printed = printed
                  || QRegularExpression("^\\[ +-?\\d+\\.\\d{3}\\] \\[Config\\]  SETTINGS \\(").match(line).hasMatch();
    QVERIFY(printed);
}

void TestGUIManager::printsConfigurationWithoutSecrets()
{
    // The file holds an MQTT password and a settings PIN; the printout must show the mask in their
    // place, while plain keys and overridden values print as they are used.
    writeRaw(path(),
             "[log]\nsyslog=true\nstderr=false\n[mqtt]\npassword=pa55word-Tz8qW3\n[gui]\nlocale=en_US\n"
             "settingsPin=7305918264\n");
    Config config(path(), GUIManager::Defaults);
    isolatePorts(config);
    config.addOverrides({{"mqtt/host", "127.0.0.1"}});
    GUIManager manager(config, m_env->options());

    const QByteArray out = allOutput();
    // Keys padded to the longest one of the 53.
    const auto line = [](const char* key, const char* value) {
        // 27 is the length of "terminal/storageBoxCapacity": 8 + 1 + 18 characters.
        return "] [Config]  " + QByteArray(key).leftJustified(27, ' ') + " : " + value + '\n';
    };
    QVERIFY2(out.contains(line("gui/settingsPin", "********")), out.constData());
    QVERIFY(out.contains(line("mqtt/password", "********")));
    QVERIFY(out.contains(line("mqtt/host", "127.0.0.1")));
    QVERIFY(out.contains(line("terminal/storageBoxCapacity", "250")));
    QVERIFY(!out.contains("pa55word-Tz8qW3"));
    QVERIFY(!out.contains("7305918264"));
    // The header with the file's path appears once, so one manager prints the configuration a
    // single time.
    QCOMPARE(out.count("SETTINGS (" + path().toUtf8() + ")"), 1);
}

void TestGUIManager::logSettingsReappliedOnChange()
{
    writeRaw(path(), "[log]\nlevel=2\nsyslog=false\nstderr=true\n[gui]\nlocale=en_US\n");
    Config config(path(), GUIManager::Defaults);
    isolatePorts(config);
    GUIManager manager(config, m_env->options());
    // At level 2 info is on; at level 0 only critical messages pass.
    QVERIFY(QLoggingCategory::defaultCategory()->isInfoEnabled());

    config.set("log/level", 0);
    QVERIFY(!QLoggingCategory::defaultCategory()->isWarningEnabled());
    QVERIFY(QLoggingCategory::defaultCategory()->isCriticalEnabled());

    // An outside edit of the file is applied the same way.
    QByteArray raw;
    {
        QFile file(path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        raw = file.readAll();
    }
    // config.set saves at once: the file read here already holds level=0.
    QVERIFY(raw.contains("level=0"));
    raw.replace("level=0", "level=4");
    raw.append('\n');
    writeRaw(path(), raw);
    // The file is edited behind Config's back, so the change arrives later; QTRY waits up to 5 s
    // for level 4 to turn on the "qt." category's debug.
    QTRY_VERIFY_WITH_TIMEOUT(qtInternal().isDebugEnabled(), 5000);
    // Put back because Logger is one instance shared by every test.
    Logger::instance()->setLevel(Logger::LogInfo);
}

void TestGUIManager::loadShowsBusyWindow()
{
    writeRaw(path(), "[log]\nsyslog=false\nstderr=true\n[gui]\nlocale=en_US\n");
    Config config(path(), GUIManager::Defaults);
    isolatePorts(config);
    {
        GUIManager manager(config, m_env->options());
        // "Busy" first; the started lane (in error here: no back office, no
        // identifiers) then asks for its page. The message stays.
        Terminal* terminal = manager.terminal();
        // Without a back office and identifiers the lane starts in Error; the manager still shows
        // Busy.
        QCOMPARE(terminal->state(), Terminal::Error);
        // The expected screen is whatever idleScreen gives for the terminal's state, type and
        // reason with "Busy", not a fixed value.
        QCOMPARE(manager.screen(),
                 GUIManager::idleScreen(terminal->state(), terminal->type(), terminal->reason(), "Busy").screen);
        QCOMPARE(manager.message(), QString("Initializing"));
        QVERIFY(allOutput().contains("[GUIManager] Setting screen : Busy (timeout=10000 msec)"));

        // load() records one "Application started" event in the General category and creates
        // events.ini in the environment's folder.
        manager.load();
        QCOMPARE(manager.eventManager()->events().size(), 1);
        QCOMPARE(manager.eventManager()->events().first()->name(), QString("Application started"));
        QCOMPARE(manager.eventManager()->events().first()->category(), QString("General"));
        QVERIFY(QFile::exists(m_env->path("events.ini")));
        QQuickWindow* window = mainWindow();
        QVERIFY(window);
        QCOMPARE(window->width(), 1024);
        QCOMPARE(window->height(), 600);
        QCOMPARE(window->title(), QString("KVETTerminal"));

        QQuickItem* message = findItem(window->contentItem(), "busyMessage");
        QVERIFY(message);
        // The QML text shows the same message the manager holds.
        QCOMPARE(message->property("text").toString(), QString("Initializing"));
        QCOMPARE(manager.language(), QString("en_US"));
        QVERIFY(!allOutput().contains("[GUIManager] ERROR"));
        // Not a child of the window: the window is the engine's, and the
        // engine the manager's.
        QVERIFY(!manager.parent());
    }
    // The window goes with its manager.
    QVERIFY(!mainWindow());
    QCOMPARE(QFont(QGuiApplication::font()).family().isEmpty(), false);
}

void TestGUIManager::languageSwitch()
{
    writeRaw(path(), "[log]\nsyslog=false\nstderr=true\n[gui]\nlocale=el_GR\n");
    Config config(path(), GUIManager::Defaults);
    isolatePorts(config);
    GUIManager manager(config, m_env->options());
    QSignalSpy spy(&manager, &GUIManager::languageChanged);

    // The file's locale is applied by load(), which emits languageChanged once and switches
    // translations and the default QLocale to el_GR.
    manager.load();
    QCOMPARE(manager.language(), QString("el_GR"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(QCoreApplication::translate("GUIManager", "Initializing"), QString::fromUtf8("Αρχικοποίηση"));
    QCOMPARE(QLocale().name(), QString("el_GR"));

    // Setting the current language emits nothing.
    manager.setLanguage("el_GR");
    QCOMPARE(spy.count(), 1); // same value: nothing

    // A real switch writes the new locale into Config and into the file.
    manager.setLanguage("en_US");
    QCOMPARE(spy.count(), 2);
    QCOMPARE(QCoreApplication::translate("GUIManager", "Initializing"), QString("Initializing"));
    QCOMPARE(config.get("gui/locale").toString(), QString("en_US"));
    QSettings file(path(), QSettings::IniFormat);
    QCOMPARE(file.value("gui/locale").toString(), QString("en_US"));

    // A change of the key from outside switches the language as well.
    config.set("gui/locale", "el_GR");
    QCOMPARE(manager.language(), QString("el_GR"));
    QCOMPARE(QCoreApplication::translate("GUIManager", "Please wait"),
             QString::fromUtf8("Παρακαλώ περιμένετε"));
    // QLocale::setDefault is process-wide; resetting it to C keeps later tests out of el_GR.
    QLocale::setDefault(QLocale::c());
}

void TestGUIManager::configChangeRunsEveryReaction_data()
{
    QTest::addColumn<QByteArray>("json");
    // The underscore is needed because "signals" is a Qt macro.
    QTest::addColumn<QStringList>("signals_"); // the property signals expected, once each
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QString>("language");

    // Each row is one JSON change; every listed property signal and log line must appear exactly
    // once, and "language" is the manager's language afterwards.
    QTest::newRow("cursor and locale")
        << QByteArray(R"({"gui": {"showCursor": false, "locale": "el_GR"}})")
        << QStringList{"showCursorChanged", "languageChanged"}
        << QByteArrayList{"[GUIManager] Cursor changed : hidden", "[GUIManager] Language changed : el_GR"}
        << "el_GR";
    QTest::newRow("display off and error description")
        << QByteArray(R"({"gui": {"displayOffMin": 5, "showErrorDesc": true}})")
        << QStringList{"displayOffMinChanged", "showErrorDescChanged"}
        << QByteArrayList{"[GUIManager] Display OFF interval changed : 5 min(s)",
                          "[GUIManager] Show Error description changed : YES"}
        << "en_US";
    // A log level change emits no property signal, only the log reaction's line.
    QTest::newRow("shutdown delay and log")
        << QByteArray(R"({"gui": {"shutdownDelaySec": 30}, "log": {"level": 3}})")
        << QStringList{"shutdownDelaySecChanged"}
        << QByteArrayList{"[GUIManager] Shutdown delay changed : 30 sec(s)",
                          "[GUIManager] Log configuration changed. Applying."}
        << "en_US";
    QTest::newRow("screen-saver")
        << QByteArray(R"({"gui": {"screenSaverBg": "red", "screenSaverImg": "x.svg"}})")
        << QStringList{"screenSaverBgChanged", "screenSaverImgChanged"}
        << QByteArrayList{"[GUIManager] Screen-saver background changed : red",
                          "[GUIManager] Screen-saver image changed : x.svg"}
        << "en_US";
    // Log and MQTT changes emit no property signals; each reaction logs its line once.
    QTest::newRow("log and mqtt")
        << QByteArray(R"({"log": {"level": 3}, "mqtt": {"username": "other"}})") << QStringList()
        << QByteArrayList{"[GUIManager] Log configuration changed. Applying.",
                          "[GUIManager] MQTT configuration changed. Applying."}
        << "en_US";
    QTest::newRow("mqtt only") << QByteArray(R"({"mqtt": {"username": "other"}})") << QStringList()
                               << QByteArrayList{"[GUIManager] MQTT configuration changed. Applying."} << "en_US";
}

// One configuration change may carry several keys (a request with several
// values, a reloaded file): every reaction that matches runs, once.
void TestGUIManager::configChangeRunsEveryReaction()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, signals_);
    QFETCH(QByteArrayList, lines);
    QFETCH(QString, language);

    writeRaw(path(), "[log]\nlevel=2\nsyslog=false\nstderr=true\n[gui]\nlocale=en_US\n");
    Config config(path(), GUIManager::Defaults);
    isolatePorts(config);
    GUIManager manager(config, m_env->options());
    // Set before the spies exist, so only a later switch to el_GR counts.
    manager.setLanguage("en_US");

    const QStringList names{"showCursorChanged",    "displayOffMinChanged", "shutdownDelaySecChanged",
                            "showErrorDescChanged", "screenSaverBgChanged", "screenSaverImgChanged",
                            "languageChanged"};
    QList<QSharedPointer<QSignalSpy>> spies;
    for (const QString& name : names) {
        // "2" is the prefix Qt's SIGNAL() macro adds, so this string is the signature of a signal
        // with no arguments; isValid fails for a name the manager lacks.
        spies << QSharedPointer<QSignalSpy>::create(&manager, qPrintable("2" + name + "()"));
        QVERIFY2(spies.last()->isValid(), qPrintable(name));
    }
    {
        QMutexLocker lock(&g_mutex);
        // Setup output is dropped so the counts below see only what fromJson caused.
        g_stderr.clear();
    }

    // One call carrying every key of the row at once.
    config.fromJson(QJsonDocument::fromJson(json).object());

    // Signals not listed in the row must not fire at all.
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(spies.at(i)->count(), signals_.contains(names.at(i)) ? 1 : 0);
    QCOMPARE(manager.language(), language);
    const QByteArray out = allOutput();
    for (const QByteArray& line : lines)
        QVERIFY2(out.count(line) == 1, (line + "\n" + out).constData());
    // Each reaction the row does not expect must be absent: gui keys must not trigger the log or
    // MQTT reaction, nor mqtt keys the cursor.
    for (const char* reaction : {"Log configuration changed", "MQTT configuration changed", "Cursor changed"}) {
        bool expected = false;
        for (const QByteArray& line : lines)
            expected = expected || line.contains(reaction);
        if (!expected)
            QVERIFY2(!out.contains(reaction), out.constData());
    }
    QLocale::setDefault(QLocale::c());
    // The log level of some rows is put back for the following tests.
    Logger::instance()->setLevel(Logger::LogInfo);
}

// A write from the screens stores a value only when it differs; the change
// signal follows from the store.
void TestGUIManager::configPropertyWritesOnlyChanges()
{
    writeRaw(path(), "[log]\nsyslog=false\nstderr=true\n[gui]\nlocale=en_US\n");
    Config config(path(), GUIManager::Defaults);
    isolatePorts(config);
    GUIManager manager(config, m_env->options());
    QSignalSpy stored(&config, &Config::configChanged);
    QSignalSpy changed(&manager, &GUIManager::displayOffMinChanged);

    // Writes go through QObject::setProperty, as from the screens; displayOffMin starts at its
    // default of 3.
    QCOMPARE(manager.property("displayOffMin").toInt(), 3);
    // Writing the current value 3 stores nothing and emits nothing.
    QVERIFY(manager.setProperty("displayOffMin", 3));
    QCOMPARE(stored.count(), 0);
    QCOMPARE(changed.count(), 0);

    // Writing 5 stores once, emits once, and reaches the file.
    QVERIFY(manager.setProperty("displayOffMin", 5));
    QCOMPARE(stored.count(), 1);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(manager.displayOffMin(), 5);
    QSettings file(path(), QSettings::IniFormat);
    QCOMPARE(file.value("gui/displayOffMin").toInt(), 5);

    QVERIFY(manager.setProperty("showCursor", false));
    QCOMPARE(manager.showCursor(), false);
    // The screen-saver values still come from the defaults: black and the logo image.
    QCOMPARE(manager.screenSaverBg(), QColor("black"));
    QCOMPARE(manager.screenSaverImg(), QString("qrc:/qml/images/Icons/omru-logo-top-gr.svg"));
}

// A level or port that is no number is named in the log; the level falls
// back to the default instead of silencing all but errors.
void TestGUIManager::invalidSettingsAreReported()
{
    // "loud" in the file and "noisy" as an override: Config rejects the file's value when reading
    // it, the manager the override when applying it.
    writeRaw(path(), "[log]\nlevel=loud\nsyslog=false\nstderr=true\n[gui]\nlocale=en_US\n");
    Config config(path(), GUIManager::Defaults);
    // The file's unusable level falls back to the default; an override is
    // taken as it comes, and checked where it is used.
    config.addOverrides({{"mqtt/host", QStringLiteral("127.0.0.1")},
                         {"mqtt/port", QStringLiteral("none")},
                         {"log/level", QStringLiteral("noisy")}});
    // The outputs before the manager are the opposite of the file's: the
    // level warning, raised while the file's are being applied, must reach
    // the file's outputs.
    Logger::instance()->setLevel(Logger::LogWarning);
    Logger::instance()->setStderr(false);
    Logger::instance()->setSyslog(true);

    GUIManager manager(config, m_env->options());
    // Info on and debug off: the level ends at the default 2, as listed for "log/level" in
    // defaults_data.
    QVERIFY(QLoggingCategory::defaultCategory()->isInfoEnabled());
    QVERIFY(!QLoggingCategory::defaultCategory()->isDebugEnabled());
    const QByteArray out = allOutput();
    // "E:[    " is the padded time prefix, so the warnings went through the stderr sink with their
    // prefix.
    QVERIFY2(out.contains("E:[    "), out.constData());
    QVERIFY2(QRegularExpression("^E:\\[ +-?\\d+\\.\\d{3}\\] \\[GUIManager\\] WARN: Invalid log level : noisy$",
                                QRegularExpression::MultilineOption)
                 .match(QString::fromUtf8(out))
                 .hasMatch(),
             out.constData());
    QVERIFY2(QRegularExpression("^E:\\[ +-?\\d+\\.\\d{3}\\] \\[Config\\] WARN: Unusable value in config file : "
                                "log/level=loud \\(not a whole number\\), using the default$",
                                QRegularExpression::MultilineOption)
                 .match(QString::fromUtf8(out))
                 .hasMatch(),
             out.constData());
    // The port "none" is reported by the manager, not by Config.
    QVERIFY2(out.contains("[GUIManager] WARN: Invalid MQTT port : none"), out.constData());
    // Nothing reached the syslog sink, which was on before the manager applied the file.
    QVERIFY2(!out.contains("S:"), out.constData());
}

QTEST_MAIN(TestGUIManager)
#include "tst_guimanager.moc"

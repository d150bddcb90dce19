#include "core/config.h"
#include "core/logger.h"
#include "gui/guimanager.h"
#include "tests/support/mosquittobroker.h"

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

Q_LOGGING_CATEGORY(qtInternal, "qt.kvet.guitest")

QMutex g_mutex;
QList<QByteArray> g_syslog;
QList<QByteArray> g_stderr;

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

void writeRaw(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

QQuickWindow* mainWindow()
{
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (auto* quick = qobject_cast<QQuickWindow*>(window))
            return quick;
    }
    return nullptr;
}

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
// loopback port nobody listens on, never at a broker of the machine.
void isolateBroker(Config& config)
{
    config.addOverrides({{"mqtt/host", QStringLiteral("127.0.0.1")},
                         {"mqtt/port", MosquittoBroker::freePort()}});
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

    void configChangeFirstTestDecides_data();
    void configChangeFirstTestDecides();
    void configPropertyWritesOnlyChanges();
    void invalidSettingsAreReported();

private:
    QString path() const { return m_dir->filePath("gui.conf"); }
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestGUIManager::initTestCase()
{
    // Read the logger's output through its seam: nothing reaches the system log.
    Logger* logger = Logger::instance();
    logger->setSyslogSink([](int, const QByteArray& line) {
        QMutexLocker lock(&g_mutex);
        g_syslog << line;
    });
    logger->setStderrSink([](const QByteArray& line) {
        QMutexLocker lock(&g_mutex);
        g_stderr << line;
    });
}

void TestGUIManager::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QMutexLocker lock(&g_mutex);
    g_syslog.clear();
    g_stderr.clear();
}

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
    QCOMPARE(actual.userType(), value.userType());
    QCOMPARE(actual, value);
}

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
    writeRaw(path(), "[log]\nlevel=3\nsyslog=false\nstderr=true\ncolor=false\n[gui]\nlocale=en_US\n");
    Config config(path(), GUIManager::Defaults);
    isolateBroker(config);
    Logger* logger = Logger::instance();
    logger->setSyslog(true);
    logger->setStderr(false);
    logger->setLevel(Logger::LogError);

    GUIManager manager(config);
    QVERIFY(!logger->getSyslog());
    QVERIFY(logger->getStderr());
    QVERIFY(QLoggingCategory::defaultCategory()->isDebugEnabled());
    QVERIFY(!qtInternal().isWarningEnabled());

    QMutexLocker lock(&g_mutex);
    QVERIFY(g_syslog.isEmpty());
    QVERIFY(!g_stderr.isEmpty());
    QVERIFY(QRegularExpression("^\\[ +-?\\d+\\.\\d{3}\\] \\[Config\\]  SETTINGS \\(")
                .match(g_stderr.at(1))
                .hasMatch());
}

void TestGUIManager::printsConfigurationWithoutSecrets()
{
    writeRaw(path(), "[log]\nsyslog=true\nstderr=false\n[mqtt]\npassword=pa55word\n[gui]\nlocale=en_US\n");
    Config config(path(), GUIManager::Defaults);
    isolateBroker(config);
    config.addOverrides({{"mqtt/host", "127.0.0.1"}});
    GUIManager manager(config);

    const QByteArray out = allOutput();
    // Keys padded to the longest one of the 53.
    const auto line = [](const char* key, const char* value) {
        return "] [Config]  " + QByteArray(key).leftJustified(27, ' ') + " : " + value + '\n';
    };
    QVERIFY2(out.contains(line("gui/settingsPin", "********")), out.constData());
    QVERIFY(out.contains(line("mqtt/password", "********")));
    QVERIFY(out.contains(line("mqtt/host", "127.0.0.1")));
    QVERIFY(out.contains(line("terminal/storageBoxCapacity", "250")));
    QVERIFY(!out.contains("pa55word"));
    QVERIFY(!out.contains("8642"));
    QCOMPARE(out.count("SETTINGS (" + path().toUtf8() + ")"), 1);
}

void TestGUIManager::logSettingsReappliedOnChange()
{
    writeRaw(path(), "[log]\nlevel=2\nsyslog=false\nstderr=true\n[gui]\nlocale=en_US\n");
    Config config(path(), GUIManager::Defaults);
    isolateBroker(config);
    GUIManager manager(config);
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
    QVERIFY(raw.contains("level=0"));
    raw.replace("level=0", "level=4");
    raw.append('\n');
    writeRaw(path(), raw);
    QTRY_VERIFY_WITH_TIMEOUT(qtInternal().isDebugEnabled(), 5000);
    Logger::instance()->setLevel(Logger::LogInfo);
}

void TestGUIManager::loadShowsBusyWindow()
{
    writeRaw(path(), "[log]\nsyslog=false\nstderr=true\n[gui]\nlocale=en_US\n");
    Config config(path(), GUIManager::Defaults);
    isolateBroker(config);
    {
        GUIManager manager(config);
        QCOMPARE(manager.screen(), QString("Busy"));
        QCOMPARE(manager.message(), QString("Initializing"));

        manager.load();
        QQuickWindow* window = mainWindow();
        QVERIFY(window);
        QCOMPARE(window->width(), 1024);
        QCOMPARE(window->height(), 600);
        QCOMPARE(window->title(), QString("KVETTerminal"));

        QQuickItem* message = findItem(window->contentItem(), "busyMessage");
        QVERIFY(message);
        QCOMPARE(message->property("text").toString(), QString("Initializing"));
        QVERIFY(message->isVisible());
        QCOMPARE(manager.language(), QString("en_US"));
        QVERIFY(!allOutput().contains("ERROR"));
    }
    // The window goes with its manager.
    QVERIFY(!mainWindow());
    QCOMPARE(QFont(QGuiApplication::font()).family().isEmpty(), false);
}

void TestGUIManager::languageSwitch()
{
    writeRaw(path(), "[log]\nsyslog=false\nstderr=true\n[gui]\nlocale=el_GR\n");
    Config config(path(), GUIManager::Defaults);
    isolateBroker(config);
    GUIManager manager(config);
    QSignalSpy spy(&manager, &GUIManager::languageChanged);

    manager.load();
    QCOMPARE(manager.language(), QString("el_GR"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(QCoreApplication::translate("GUIManager", "Initializing"), QString::fromUtf8("Αρχικοποίηση"));
    QCOMPARE(QLocale().name(), QString("el_GR"));

    manager.setLanguage("el_GR");
    QCOMPARE(spy.count(), 1); // same value: nothing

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
    QLocale::setDefault(QLocale::c());
}

void TestGUIManager::configChangeFirstTestDecides_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("signal"); // the one property signal expected, or empty
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("absent");

    QTest::newRow("cursor wins over locale")
        << QByteArray(R"({"gui": {"showCursor": false, "locale": "el_GR"}})") << "showCursorChanged"
        << QByteArray("[GUIManager] Cursor changed : hidden") << QByteArray("Language changed");
    QTest::newRow("display off")
        << QByteArray(R"({"gui": {"displayOffMin": 5, "showErrorDesc": true}})") << "displayOffMinChanged"
        << QByteArray("[GUIManager] Display OFF interval changed : 5 min(s)")
        << QByteArray("Show Error description");
    QTest::newRow("shutdown delay")
        << QByteArray(R"({"gui": {"shutdownDelaySec": 30}, "log": {"level": 3}})") << "shutdownDelaySecChanged"
        << QByteArray("[GUIManager] Shutdown delay changed : 30 sec(s)") << QByteArray("Log configuration");
    QTest::newRow("error description")
        << QByteArray(R"({"gui": {"showErrorDesc": true, "screenSaverBg": "red"}})") << "showErrorDescChanged"
        << QByteArray("[GUIManager] Show Error description changed : YES") << QByteArray("Screen-saver");
    QTest::newRow("screen-saver background")
        << QByteArray(R"({"gui": {"screenSaverBg": "red", "screenSaverImg": "x.svg"}})") << "screenSaverBgChanged"
        << QByteArray("[GUIManager] Screen-saver background changed : red") << QByteArray("image changed");
    QTest::newRow("screen-saver image")
        << QByteArray(R"({"gui": {"screenSaverImg": "x.svg"}})") << "screenSaverImgChanged"
        << QByteArray("[GUIManager] Screen-saver image changed : x.svg") << QByteArray("Log configuration");
    QTest::newRow("log wins over mqtt")
        << QByteArray(R"({"log": {"level": 3}, "mqtt": {"username": "other"}})") << QString()
        << QByteArray("[GUIManager] Log configuration changed. Applying.") << QByteArray("MQTT configuration");
    QTest::newRow("mqtt") << QByteArray(R"({"mqtt": {"username": "other"}})") << QString()
                          << QByteArray("[GUIManager] MQTT configuration changed. Applying.")
                          << QByteArray("Log configuration");
}

// One configuration change gets one reaction: the first of the tests, in
// their fixed order, that holds.
void TestGUIManager::configChangeFirstTestDecides()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, signal);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, absent);

    writeRaw(path(), "[log]\nlevel=2\nsyslog=false\nstderr=true\n[gui]\nlocale=en_US\n");
    Config config(path(), GUIManager::Defaults);
    isolateBroker(config);
    GUIManager manager(config);

    const QStringList names{"showCursorChanged",    "displayOffMinChanged", "shutdownDelaySecChanged",
                            "showErrorDescChanged", "screenSaverBgChanged", "screenSaverImgChanged",
                            "languageChanged"};
    QList<QSharedPointer<QSignalSpy>> spies;
    for (const QString& name : names) {
        spies << QSharedPointer<QSignalSpy>::create(&manager, qPrintable("2" + name + "()"));
        QVERIFY2(spies.last()->isValid(), qPrintable(name));
    }

    config.fromJson(QJsonDocument::fromJson(json).object());

    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(spies.at(i)->count(), names.at(i) == signal ? 1 : 0);
    QCOMPARE(manager.language(), QString()); // load() not called: no language applied
    const QByteArray out = allOutput();
    QVERIFY2(out.contains(line), out.constData());
    QVERIFY2(!out.contains(absent), out.constData());
    Logger::instance()->setLevel(Logger::LogInfo);
}

// A write from the screens stores a value only when it differs; the change
// signal follows from the store.
void TestGUIManager::configPropertyWritesOnlyChanges()
{
    writeRaw(path(), "[log]\nsyslog=false\nstderr=true\n[gui]\nlocale=en_US\n");
    Config config(path(), GUIManager::Defaults);
    isolateBroker(config);
    GUIManager manager(config);
    QSignalSpy stored(&config, &Config::configChanged);
    QSignalSpy changed(&manager, &GUIManager::displayOffMinChanged);

    QCOMPARE(manager.property("displayOffMin").toInt(), 3);
    QVERIFY(manager.setProperty("displayOffMin", 3));
    QCOMPARE(stored.count(), 0);
    QCOMPARE(changed.count(), 0);

    QVERIFY(manager.setProperty("displayOffMin", 5));
    QCOMPARE(stored.count(), 1);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(manager.displayOffMin(), 5);
    QSettings file(path(), QSettings::IniFormat);
    QCOMPARE(file.value("gui/displayOffMin").toInt(), 5);

    QVERIFY(manager.setProperty("showCursor", false));
    QCOMPARE(manager.showCursor(), false);
    QCOMPARE(manager.screenSaverBg(), QColor("black"));
    QCOMPARE(manager.screenSaverImg(), QString("qrc:/qml/images/Icons/omru-logo-top-gr.svg"));
}

// A level or port that is no number is named in the log; the level falls
// back to the default instead of silencing all but errors.
void TestGUIManager::invalidSettingsAreReported()
{
    writeRaw(path(), "[log]\nlevel=loud\nsyslog=false\nstderr=true\n[gui]\nlocale=en_US\n");
    Config config(path(), GUIManager::Defaults);
    config.addOverrides({{"mqtt/host", QStringLiteral("127.0.0.1")}, {"mqtt/port", QStringLiteral("none")}});
    // The outputs before the manager are the opposite of the file's: the
    // level warning, raised while the file's are being applied, must reach
    // the file's outputs.
    Logger::instance()->setLevel(Logger::LogWarning);
    Logger::instance()->setStderr(false);
    Logger::instance()->setSyslog(true);

    GUIManager manager(config);
    QVERIFY(QLoggingCategory::defaultCategory()->isInfoEnabled());
    QVERIFY(!QLoggingCategory::defaultCategory()->isDebugEnabled());
    const QByteArray out = allOutput();
    QVERIFY2(out.contains("E:[    "), out.constData());
    QVERIFY2(QRegularExpression("^E:\\[ +-?\\d+\\.\\d{3}\\] \\[GUIManager\\] WARN: Invalid log level : loud$",
                                QRegularExpression::MultilineOption)
                 .match(QString::fromUtf8(out))
                 .hasMatch(),
             out.constData());
    QVERIFY2(out.contains("[GUIManager] WARN: Invalid MQTT port : none"), out.constData());
    QVERIFY2(!out.contains("S:"), out.constData());
}

QTEST_MAIN(TestGUIManager)
#include "tst_guimanager.moc"

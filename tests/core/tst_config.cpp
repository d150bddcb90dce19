#include "core/config.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

QVariantMap testDefaults()
{
    return {
        {"log/level", 2},
        {"log/syslog", true},
        {"log/stderr", false},
        {"mqtt/host", QStringLiteral("localhost")},
        {"mqtt/port", 1883},
        {"mqtt/password", QStringLiteral("")},
        {"gui/settingsPin", QStringLiteral("8642")},
        {"esb/url", QStringLiteral("")},
    };
}

// Collects what is logged while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }

    QStringList lines() const { return s_lines; }
    QString all() const { return s_lines.join('\n'); }

private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        static const char* names[] = {"debug", "warning", "critical", "fatal", "info"};
        s_lines << QStringLiteral("%1|%2").arg(names[type], message);
    }

    static QStringList s_lines;
    QtMessageHandler m_previous;
};
QStringList LogCapture::s_lines;

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Writes the file as another program would: bypassing QSettings.
void writeRaw(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// Records the order in which the store's signals arrive.
struct SignalLog {
    QStringList events;
    QList<QVariantMap> changes;

    void attach(Config& config)
    {
        QObject::connect(&config, &Config::configFileChanged, [this] { events << "file"; });
        QObject::connect(&config, &Config::configChanged, [this](const QVariantMap& c) {
            events << "changed";
            changes << c;
        });
    }
};

} // namespace

class TestConfig : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void createsMissingFileFromDefaults();
    void existingFileIsNotRewritten();
    void precedence();
    void fileValuesKeepFileTypes();
    void keysListsStoredOnly();
    void lastModified();

    void setEqualOrUnequal_data();
    void setEqualOrUnequal();
    void setRemovesOverride();
    void setUnknownKeyIsStored();

    void fromJsonSeveralKeys();
    void fromJsonEqualValues();
    void fromJsonKeepsOverride();
    void fromJsonNull();

    void toJson();
    void overridesNeverWritten();

    void outsideEditIsAnnounced();
    void outsideSaveWithoutChange();
    void replacedFileStaysWatched();

    void brokenFileAtStart_data();
    void brokenFileAtStart();
    void brokenEditWhileRunning();
    void unreadablePathSurvived();

    void contains_data();
    void contains();

    void printFormat();

private:
    QString path(const QString& name = "gui.conf") const { return m_dir->filePath(name); }
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestConfig::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TestConfig::createsMissingFileFromDefaults()
{
    LogCapture log;
    Config config(path(), testDefaults());
    QVERIFY(log.lines().contains("warning|[Config] Creating default config file : " + path()));

    QVERIFY(QFile::exists(path()));
    QSettings file(path(), QSettings::IniFormat);
    QStringList fileKeys = file.allKeys();
    fileKeys.sort();
    QCOMPARE(fileKeys, testDefaults().keys());
    QCOMPARE(file.value("mqtt/port").toString(), QString("1883"));
    QCOMPARE(file.value("log/syslog").toString(), QString("true"));

    // Loading the new file changed nothing: the typed defaults remain.
    QCOMPARE(config.get("log/level").userType(), int(QMetaType::Int));
    QCOMPARE(config.get("log/syslog").userType(), int(QMetaType::Bool));
    QCOMPARE(config.keys(), testDefaults().keys());

    // Sections are named after the groups.
    const QByteArray raw = readAll(path());
    QVERIFY(raw.contains("[log]"));
    QVERIFY(raw.contains("[mqtt]"));
    QVERIFY(raw.contains("host=localhost"));
}

void TestConfig::existingFileIsNotRewritten()
{
    writeRaw(path(), "[mqtt]\nhost=broker.local\n");
    LogCapture log;
    Config config(path(), testDefaults());
    QVERIFY(!log.all().contains("Creating default config file"));
    QCOMPARE(readAll(path()), QByteArray("[mqtt]\nhost=broker.local\n"));
    QCOMPARE(config.get("mqtt/host").toString(), QString("broker.local"));
}

void TestConfig::precedence()
{
    writeRaw(path(), "[mqtt]\nhost=file-host\nport=1884\n");
    Config config(path(), testDefaults());

    QCOMPARE(config.get("log/level").toInt(), 2);                       // default
    QCOMPARE(config.get("mqtt/host").toString(), QString("file-host")); // file over default
    QCOMPARE(config.get("mqtt/port").toInt(), 1884);

    config.addOverrides({{"mqtt/host", "override-1"}, {"config", "x.conf"}});
    QCOMPARE(config.get("mqtt/host").toString(), QString("override-1"));
    config.addOverrides({{"mqtt/host", "override-2"}});
    QCOMPARE(config.get("mqtt/host").toString(), QString("override-2")); // newest wins
    QCOMPARE(config.get("config").toString(), QString("x.conf"));

    QVERIFY(!config.get("no/such").isValid());

    config.addDefaults({{"extra/key", 7}});
    QCOMPARE(config.get("extra/key").toInt(), 7);
    QVERIFY(!config.keys().contains("extra/key"));
    QCOMPARE(config.defaults().value("extra/key").toInt(), 7);
}

void TestConfig::fileValuesKeepFileTypes()
{
    writeRaw(path(), "[log]\nlevel=3\nsyslog=true\n");
    Config config(path(), testDefaults());

    // Changed in the file: text. Equal to the default: the typed default.
    QCOMPARE(config.get("log/level").userType(), int(QMetaType::QString));
    QCOMPARE(config.get("log/level").toInt(), 3);
    QCOMPARE(config.get("log/syslog").userType(), int(QMetaType::Bool));

    const QJsonObject log = config.toJson().value("log").toObject();
    QCOMPARE(log.value("level"), QJsonValue("3"));
    QCOMPARE(log.value("syslog"), QJsonValue(true));
    QCOMPARE(log.value("stderr"), QJsonValue(false));
}

void TestConfig::keysListsStoredOnly()
{
    writeRaw(path(), "[other]\nthing=1\n");
    Config config(path(), testDefaults());
    config.addOverrides({{"only/override", 1}});

    QStringList expected = testDefaults().keys();
    expected << "other/thing";
    expected.sort();
    QCOMPARE(config.keys(), expected);
}

void TestConfig::lastModified()
{
    Config config(path(), testDefaults());
    QVERIFY(config.lastModified().isValid());
    QCOMPARE(config.lastModified(), QFileInfo(path()).lastModified());
    QCOMPARE(config.filename(), path());

    QVERIFY(QFile::remove(path()));
    QVERIFY(!config.lastModified().isValid());
}

void TestConfig::setEqualOrUnequal_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("changes");

    QTest::newRow("same int") << "log/level" << QVariant(2) << false;
    QTest::newRow("same as text") << "log/level" << QVariant("2") << false;
    QTest::newRow("same bool") << "log/syslog" << QVariant(true) << false;
    QTest::newRow("same text") << "mqtt/host" << QVariant("localhost") << false;
    QTest::newRow("other int") << "log/level" << QVariant(3) << true;
    QTest::newRow("other text") << "mqtt/host" << QVariant("127.0.0.1") << true;
    QTest::newRow("other bool") << "log/syslog" << QVariant(false) << true;
}

void TestConfig::setEqualOrUnequal()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(bool, changes);

    Config config(path(), testDefaults());
    config.addOverrides({{key, "overridden"}});
    // Removing the file shows whether a save happened.
    QVERIFY(QFile::remove(path()));

    QSignalSpy spy(&config, &Config::configChanged);
    bool fileExistedAtSignal = true;
    connect(&config, &Config::configChanged, this, [&] { fileExistedAtSignal = QFile::exists(path()); });

    config.set(key, value);

    if (!changes) {
        QCOMPARE(spy.count(), 0);
        QVERIFY(!QFile::exists(path()));
        QCOMPARE(config.get(key).toString(), QString("overridden"));
        return;
    }
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toMap(), (QVariantMap{{key, value}}));
    QVERIFY(!fileExistedAtSignal); // announced before the save
    QVERIFY(QFile::exists(path()));
    QCOMPARE(config.get(key), value);
    QCOMPARE(config.get(key).userType(), value.userType()); // keeps the caller's type

    QSettings file(path(), QSettings::IniFormat);
    QCOMPARE(file.value(key).toString(), value.toString());
    QCOMPARE(file.allKeys().size(), testDefaults().size());
}

void TestConfig::setRemovesOverride()
{
    Config config(path(), testDefaults());
    config.addOverrides({{"mqtt/host", "a"}});
    config.addOverrides({{"mqtt/host", "b"}});
    config.set("mqtt/host", "c");
    QCOMPARE(config.get("mqtt/host").toString(), QString("c")); // every override entry is gone
}

void TestConfig::setUnknownKeyIsStored()
{
    Config config(path(), testDefaults());
    QSignalSpy spy(&config, &Config::configChanged);
    config.set("new/key", 5);
    QCOMPARE(spy.count(), 1);
    QVERIFY(config.keys().contains("new/key"));
    QSettings file(path(), QSettings::IniFormat);
    QCOMPARE(file.value("new/key").toInt(), 5);
}

void TestConfig::fromJsonSeveralKeys()
{
    Config config(path(), testDefaults());
    SignalLog log;
    log.attach(config);
    QByteArray fileAtSignal;
    connect(&config, &Config::configChanged, this, [&] { fileAtSignal = readAll(path()); });

    const QJsonObject json = QJsonDocument::fromJson(R"({
        "mqtt": {"port": 1884, "host": "10.0.0.1", "unknown": 1},
        "log": {"level": 2, "stderr": true},
        "nogroup": {"x": 1},
        "scalar": 5,
        "array": [1, 2]
    })")
                                 .object();
    Config& self = config.fromJson(json);
    QCOMPARE(&self, &config);

    QCOMPARE(log.events, QStringList{"changed"});
    const QVariantMap changes = log.changes.at(0);
    QCOMPARE(changes.keys(), (QStringList{"log/stderr", "mqtt/host", "mqtt/port"}));
    QCOMPARE(changes.value("mqtt/port").userType(), int(QMetaType::Double));
    QCOMPARE(changes.value("mqtt/port").toDouble(), 1884.0);
    QCOMPARE(changes.value("log/stderr"), QVariant(true));

    // Saved before the announcement.
    QVERIFY(fileAtSignal.contains("port=1884"));
    QVERIFY(fileAtSignal.contains("host=10.0.0.1"));
    QVERIFY(!config.keys().contains("mqtt/unknown"));
    QVERIFY(!config.keys().contains("nogroup/x"));
    QVERIFY(!readAll(path()).contains("unknown"));
}

void TestConfig::fromJsonEqualValues()
{
    writeRaw(path(), "[log]\nlevel=2\n[mqtt]\nport=1884\n");
    Config config(path(), testDefaults());
    QVERIFY(QFile::remove(path()));
    QSignalSpy spy(&config, &Config::configChanged);

    config.fromJson(
        QJsonDocument::fromJson(
            R"({"log": {"level": 2, "syslog": true}, "mqtt": {"port": 1884, "host": "localhost"}})")
            .object());
    QCOMPARE(spy.count(), 0);
    QVERIFY(!QFile::exists(path())); // no save

    config.fromJson(QJsonDocument::fromJson(R"({"mqtt": {"port": "1884"}})").object());
    QCOMPARE(spy.count(), 0);
}

void TestConfig::fromJsonKeepsOverride()
{
    Config config(path(), testDefaults());
    config.addOverrides({{"mqtt/host", "from-cli"}});
    config.fromJson(QJsonDocument::fromJson(R"({"mqtt": {"host": "from-json"}})").object());
    QCOMPARE(config.get("mqtt/host").toString(), QString("from-cli"));
    QCOMPARE(config.toJson().value("mqtt").toObject().value("host"), QJsonValue("from-json"));
}

// A JSON null is stored as an invalid value: readers see an empty text, and
// the file holds an invalid-value entry that reads back the same way. A URL
// key takes it: its empty value means "not set".
void TestConfig::fromJsonNull()
{
    Config config(path(), testDefaults());
    config.fromJson(QJsonDocument::fromJson(R"({"esb": {"url": "https://127.0.0.1:9"}})").object());
    QSignalSpy spy(&config, &Config::configChanged);
    config.fromJson(QJsonDocument::fromJson(R"({"esb": {"url": null}})").object());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toMap().value("esb/url"), QVariant());
    QVERIFY(!config.get("esb/url").isValid());
    QCOMPARE(config.get("esb/url").toString(), QString());
    QCOMPARE(config.toJson().value("esb").toObject().value("url"), QJsonValue(QJsonValue::Null));
    QVERIFY(readAll(path()).contains("url=@Invalid()"));

    Config reread(path(), testDefaults());
    QVERIFY(!reread.get("esb/url").isValid());
}

void TestConfig::toJson()
{
    writeRaw(path(), "[General]\nloose=1\n[a]\nb\\c\\d=deep\n");
    Config config(path(), testDefaults());
    config.addOverrides({{"mqtt/port", 9999}});

    const QJsonObject json = config.toJson();
    QCOMPARE(json.keys(), (QStringList{"a", "esb", "gui", "log", "mqtt"}));
    const QJsonObject mqtt = json.value("mqtt").toObject();
    QCOMPARE(mqtt.value("port"), QJsonValue(1883)); // stored value, not the override
    QCOMPARE(mqtt.value("host"), QJsonValue("localhost"));
    QCOMPARE(mqtt.value("password"), QJsonValue(""));
    QCOMPARE(json.value("log").toObject().value("syslog"), QJsonValue(true));
    // "a/b/c/d": group a, name b; a key without a group is left out.
    QCOMPARE(json.value("a").toObject().value("b"), QJsonValue("deep"));
    QVERIFY(!json.contains("loose"));
}

void TestConfig::overridesNeverWritten()
{
    Config config(path(), testDefaults());
    config.addOverrides(
        {{"mqtt/host", "secret-host"}, {"mqtt/password", "pw-override"}, {"config", "other.conf"}});
    config.set("log/level", 3);
    config.fromJson(QJsonDocument::fromJson(R"({"esb": {"url": "http://127.0.0.1:1"}})").object());

    const QByteArray raw = readAll(path());
    QVERIFY(raw.contains("level=3"));
    QVERIFY(raw.contains("127.0.0.1"));
    QVERIFY(!raw.contains("secret-host"));
    QVERIFY(!raw.contains("pw-override"));
    QVERIFY(!raw.contains("other.conf"));
}

void TestConfig::outsideEditIsAnnounced()
{
    Config config(path(), testDefaults());
    SignalLog log;
    log.attach(config);

    QByteArray raw = readAll(path());
    QVERIFY(raw.contains("level=2"));
    raw.replace("level=2", "level=3");
    raw.append("\n"); // differ in size as well, whatever the clock's resolution
    writeRaw(path(), raw);

    QTRY_VERIFY_WITH_TIMEOUT(log.events.size() >= 2, 5000);
    QCOMPARE(log.events.mid(0, 2), (QStringList{"file", "changed"}));
    QCOMPARE(log.changes.at(0), (QVariantMap{{"log/level", "3"}}));
    QCOMPARE(config.get("log/level").toInt(), 3);
    QCOMPARE(config.toJson().value("log").toObject().value("level"), QJsonValue("3"));
}

void TestConfig::outsideSaveWithoutChange()
{
    Config config(path(), testDefaults());
    QSignalSpy fileSpy(&config, &Config::configFileChanged);
    QSignalSpy changeSpy(&config, &Config::configChanged);

    // Same values, written in another layout: the watcher fires, no signal.
    writeRaw(path(), "[log]\nlevel = 2\n\n[mqtt]\nport=1883\n");
    QTest::qWait(300);
    QCOMPARE(fileSpy.count(), 0);
    QCOMPARE(changeSpy.count(), 0);

    // Still watched: a real change afterwards is seen.
    writeRaw(path(), "[log]\nlevel=1\n");
    QVERIFY(fileSpy.wait(5000));
    QTRY_COMPARE_WITH_TIMEOUT(changeSpy.count(), 1, 5000);
    QCOMPARE(changeSpy.at(0).at(0).toMap(), (QVariantMap{{"log/level", "1"}}));
}

void TestConfig::replacedFileStaysWatched()
{
    Config config(path(), testDefaults());
    QSignalSpy changeSpy(&config, &Config::configChanged);

    // An editor writes a new file and renames it over the old one.
    const QString tmp = path("gui.conf.new");
    writeRaw(tmp, "[mqtt]\nhost=first\n");
    QVERIFY(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path()).constData()) == 0);
    QTRY_COMPARE_WITH_TIMEOUT(changeSpy.count(), 1, 5000);
    QCOMPARE(config.get("mqtt/host").toString(), QString("first"));

    writeRaw(tmp, "[mqtt]\nhost=second-host\n");
    QVERIFY(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path()).constData()) == 0);
    QTRY_COMPARE_WITH_TIMEOUT(config.get("mqtt/host").toString(), QString("second-host"), 5000);
}

void TestConfig::brokenFileAtStart_data()
{
    QTest::addColumn<QByteArray>("content");

    static const char everything[] = "[log\n\x01\x02\xff\xfe=\n=\n[mqtt]\nhost=ok-host\n\"unterminated\n";
    QTest::newRow("half-saved section") << QByteArray("[mqtt\nport=99999\nhost=half-host\n");
    QTest::newRow("entry without value") << QByteArray("[log]\nlevel=3\nsyslog\n[mqtt]\nport=99999\n");
    QTest::newRow("text before any section") << QByteArray("oops\n[log]\nlevel=3\n[mqtt]\nport=99999\n");
    QTest::newRow("binary junk") << QByteArray("\x01\x02\xff\xfe[[\n\x7f=\n");
    QTest::newRow("every fault at once") << QByteArray(everything, sizeof(everything) - 1);
}

// A file that does not parse is not applied, and the first save keeps it
// beside as <name>.bad before writing the store's values.
void TestConfig::brokenFileAtStart()
{
    QFETCH(QByteArray, content);
    writeRaw(path(), content);
    LogCapture log;
    Config config(path(), testDefaults());
    QVERIFY2(log.all().contains("[Config] WARN: Malformed config file : " + path()), qPrintable(log.all()));
    QCOMPARE(config.keys(), testDefaults().keys()); // nothing the parser made of it
    for (const QString& key : config.keys())
        QCOMPARE(config.get(key), testDefaults().value(key));
    QCOMPARE(readAll(path()), content); // untouched until something is saved
    QVERIFY(!QFile::exists(path() + ".bad"));

    config.set("mqtt/port", 1999);
    QVERIFY2(log.all().contains("[Config] WARN: Malformed config file kept as : " + path() + ".bad"),
             qPrintable(log.all()));
    QCOMPARE(readAll(path() + ".bad"), content);
    {
        QSettings written(path(), QSettings::IniFormat);
        QCOMPARE(written.status(), QSettings::NoError);
        QStringList keys = written.allKeys();
        keys.sort();
        QCOMPARE(keys, testDefaults().keys());
        QCOMPARE(written.value("mqtt/port").toString(), QString("1999"));
        QCOMPARE(written.value("mqtt/host").toString(), QString("localhost"));
    }

    // Only the first save: the kept copy is not replaced by a sound file.
    config.set("mqtt/port", 2000);
    QCOMPARE(readAll(path() + ".bad"), content);
    QVERIFY(readAll(path()).contains("port=2000"));
}

void TestConfig::brokenEditWhileRunning()
{
    writeRaw(path(), "[mqtt]\nhost=127.0.0.1\nport=1884\n");
    Config config(path(), testDefaults());
    SignalLog signalLog;
    signalLog.attach(config);
    const QStringList keysBefore = config.keys();

    // A half-saved edit: reported, not applied.
    LogCapture log;
    const QByteArray broken = "[mqtt\nhost=127.0.0.1\nport=99999\nstray=1\n";
    writeRaw(path(), broken);
    QTRY_VERIFY_WITH_TIMEOUT(log.all().contains("[Config] WARN: Malformed config file : " + path()), 5000);
    QVERIFY(log.all().contains("[Config] WARN: Keeping the current values"));
    QCOMPARE(config.get("mqtt/port").toString(), QString("1884"));
    QCOMPARE(config.keys(), keysBefore);
    QVERIFY(signalLog.events.isEmpty());

    // Still watched: the repaired file is applied as usual, and a later save
    // keeps no copy of a file that is sound again.
    writeRaw(path(), "[mqtt]\nhost=127.0.0.1\nport=1885\n\n\n\n");
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.events, (QStringList{"file", "changed"}), 5000);
    QCOMPARE(signalLog.changes.at(0), (QVariantMap{{"mqtt/port", "1885"}}));
    config.set("log/level", 3);
    QVERIFY(!QFile::exists(path() + ".bad"));

    // Broken again, then saved by the program: the broken edit is kept.
    writeRaw(path(), broken);
    QTRY_COMPARE_WITH_TIMEOUT(log.all().count("Malformed config file : "), 2, 5000);
    config.set("log/level", 1);
    QCOMPARE(readAll(path() + ".bad"), broken);
    QSettings written(path(), QSettings::IniFormat);
    QCOMPARE(written.status(), QSettings::NoError);
    QCOMPARE(written.value("mqtt/port").toString(), QString("1885"));
    QCOMPARE(written.value("log/level").toString(), QString("1"));
    QVERIFY(!written.contains("mqtt/stray"));
}

void TestConfig::unreadablePathSurvived()
{
    // A directory where the file should be: neither readable nor writable.
    QVERIFY(QDir(m_dir->path()).mkdir("gui.conf"));
    LogCapture log;
    Config config(path(), testDefaults());
    QVERIFY2(log.all().contains("[Config] WARN: Cannot read config file : " + path()), qPrintable(log.all()));
    QCOMPARE(config.get("mqtt/port").toInt(), 1883);

    config.set("mqtt/port", 1999);
    QVERIFY2(log.all().contains("[Config] WARN: Cannot write config file : " + path()),
             qPrintable(log.all()));
    QCOMPARE(config.get("mqtt/port").toInt(), 1999);
}

void TestConfig::contains_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("expected");

    QTest::newRow("empty map") << QVariantMap() << "esb\\/.+" << false;
    QTest::newRow("exact group") << QVariantMap{{"esb/url", 1}} << "esb\\/.+" << true;
    QTest::newRow("unanchored") << QVariantMap{{"xesb/url", 1}} << "esb\\/.+" << true;
    QTest::newRow("group only") << QVariantMap{{"esb/", 1}} << "esb\\/.+" << false;
    QTest::newRow("other group") << QVariantMap{{"mqtt/host", 1}, {"log/level", 1}} << "esb\\/.+" << false;
    QTest::newRow("second key") << QVariantMap{{"a/b", 1}, {"cameras/", 1}} << "cameras\\/.*" << true;
    QTest::newRow("invalid pattern") << QVariantMap{{"a/b", 1}} << "(" << false;
}

void TestConfig::contains()
{
    QFETCH(QVariantMap, map);
    QFETCH(QString, pattern);
    QFETCH(bool, expected);
    QCOMPARE(Config::contains(map, pattern), expected);
}

void TestConfig::printFormat()
{
    writeRaw(path(), "[mqtt]\npassword=hunter2\n");
    Config config(path(), testDefaults());
    config.addOverrides({{"mqtt/host", "cli-host"}});

    LogCapture log;
    config.print();
    const QStringList lines = log.lines();

    const QString rule = "info|[Config] " + QString(60, '-');
    QCOMPARE(lines.size(), 3 + testDefaults().size() + 1);
    QCOMPARE(lines.at(0), rule);
    QCOMPARE(lines.at(1), "info|[Config]  SETTINGS (" + path() + ")");
    QCOMPARE(lines.at(2), rule);
    QCOMPARE(lines.last(), rule);
    // Keys padded to the longest one ("gui/settingsPin", 15 characters).
    QCOMPARE(lines.at(3), QString("info|[Config]  esb/url         : "));
    QVERIFY(lines.contains("info|[Config]  log/level       : 2"));
    QVERIFY(lines.contains("info|[Config]  log/syslog      : true"));
    QVERIFY(lines.contains("info|[Config]  mqtt/host       : cli-host"));
    // Secrets are masked.
    QVERIFY(lines.contains("info|[Config]  mqtt/password   : ********"));
    QVERIFY(lines.contains("info|[Config]  gui/settingsPin : ********"));
    QVERIFY(!log.all().contains("hunter2"));
    QVERIFY(!log.all().contains("8642"));

    // An empty password is shown as empty: nothing to hide.
    config.set("mqtt/password", "");
    LogCapture again;
    config.print();
    QVERIFY(again.lines().contains("info|[Config]  mqtt/password   : "));
}

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"

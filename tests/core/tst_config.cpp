#include "core/config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <sys/stat.h>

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
        // Long: a log searched for it must not find it in a path or a number.
        {"gui/settingsPin", QStringLiteral("5820391746")},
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

// The permission bits of a file; -1 when there is none.
int fileMode(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Writes the file as another program would: bypassing QSettings.
void writeRaw(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// Replaces the file at once, as an editor saving through a temporary file
// does: the store never reads it half-written.
void writeReplaced(const QString& path, const QByteArray& content)
{
    writeRaw(path + ".new", content);
    QCOMPARE(std::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()), 0);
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

// Typed as the terminal's own defaults: the type of a key's default is the
// type its values must read as.
QVariantMap checkedDefaults()
{
    return {
        {"log/level", 2},
        {"log/stderr", false},
        {"mqtt/host", QStringLiteral("localhost")},
        {"mqtt/port", 1883},
        {"mqtt/username", QStringLiteral("")},
        {"mqtt/password", QStringLiteral("")},
        {"mqtt/base", QStringLiteral("zarn/ui")},
        {"gui/settingsPin", QStringLiteral("8642")},
        {"gui/displayOffMin", 3},
        {"gui/locale", QStringLiteral("el_GR")},
        {"gui/screenSaverImg", QStringLiteral("qrc:/qml/images/logo.svg")},
        {"topics/rfid", QStringLiteral("zarn/rfid")},
        {"cameras/alpr1", QStringLiteral("http://127.0.0.1:1")},
        {"barrier/timeout", 1000},
        {"card-bo/ignoreSslErrors", true},
        {"terminal/customsId", QStringLiteral("/etc/customsId")},
        {"terminal/collectTimeoutSec", 60},
        {"terminal/storageBoxCapacity", 250},
    };
}

// The keys that warnings starting with `prefix` name, sorted.
QStringList namedKeys(const QStringList& lines, const QString& prefix)
{
    QStringList keys;
    for (const QString& line : lines) {
        const QString text = line.section('|', 1);
        if (text.startsWith(prefix))
            keys << text.mid(prefix.size()).section('=', 0, 0);
    }
    keys.sort();
    return keys;
}

// The value read back as the expected one's type (text from the file reads
// as the default's type); an invalid expectation means "no value".
void compareValue(const QString& what, const QVariant& actual, const QVariant& expected)
{
    if (!expected.isValid()) {
        QVERIFY2(!actual.isValid(), qPrintable(what));
        return;
    }
    QVariant converted = actual;
    QVERIFY2(converted.convert(expected.userType()), qPrintable(what + ": " + actual.toString()));
    QVERIFY2(converted == expected, qPrintable(what + ": " + actual.toString() + " != " + expected.toString()));
    // A text key holds text (a number sent for it too); a boolean key a
    // boolean, or the text the file or the sender gave.
    if (expected.userType() == QMetaType::QString)
        QVERIFY2(actual.userType() == QMetaType::QString, qPrintable(what + " is no text"));
    if (expected.userType() == QMetaType::Bool)
        QVERIFY2(actual.userType() == QMetaType::Bool || actual.userType() == QMetaType::QString,
                 qPrintable(what + " is no boolean"));
}

// The file holds the values in use: the taken ones, and the earlier ones
// of the refused keys.
void checkSaved(const QString& file, const QVariantMap& taken, const QStringList& refused,
                const QVariantMap& before)
{
    const QSettings settings(file, QSettings::IniFormat);
    for (auto it = taken.cbegin(); it != taken.cend(); ++it)
        compareValue(it.key() + " in the file", settings.value(it.key()), it.value());
    for (const QString& key : refused)
        compareValue(key + " in the file", settings.value(key), before.value(key));
}

// After one message: the taken keys hold their new values, the refused ones
// their earlier value (also in the file, when given), each refused key is
// named once, and no warning quotes a secret or a whole huge value.
void checkOutcome(const Config& config, const QString& file, const QStringList& lines, const QString& prefix,
                  const QVariantMap& taken, const QStringList& refused, const QVariantMap& before)
{
    for (auto it = taken.cbegin(); it != taken.cend(); ++it)
        compareValue(it.key(), config.get(it.key()), it.value());
    for (const QString& key : refused)
        compareValue(key, config.get(key), before.value(key));
    if (!file.isEmpty())
        checkSaved(file, taken, refused, before);
    QStringList expected = refused;
    expected.sort();
    QCOMPARE(namedKeys(lines, prefix), expected);
    for (const QString& line : lines) {
        if (line.contains("WARN"))
            QVERIFY2(line.size() < 1000, qPrintable(line.left(200)));
        QVERIFY2(!line.contains("s3cr3t"), qPrintable(line));
    }
}

const QString RefusedPrefix = QStringLiteral("[Config] WARN: Refused configuration value : ");
const QString UnusablePrefix = QStringLiteral("[Config] WARN: Unusable value in config file : ");

// The values taken and the keys refused.
struct Outcome {
    QVariantMap taken;
    QStringList refused;
};

// What one configuration message holds, and what becomes of it. Shared by
// the config/set table and the file tables (as "group/name" entries).
void addMessageRows(bool fromFile)
{
    const QString big = QString(70000, QLatin1Char('x'));
    // Where the file's outcome differs from the message's: one refused
    // "mqtt" value holds back the message's group, while in the file only
    // that value is refused; and the file holds only text.
    const auto rowApart = [fromFile](const char* name, const QString& json, const QStringList& lines,
                                     const Outcome& message, const Outcome& file) {
        if (fromFile)
            QTest::newRow(name) << lines << file.taken << file.refused;
        else
            QTest::newRow(name) << json.toUtf8() << message.taken << message.refused;
    };
    const auto row = [rowApart](const char* name, const QString& json, const QStringList& lines,
                                const QVariantMap& taken, const QStringList& refused) {
        rowApart(name, json, lines, {taken, refused}, {taken, refused});
    };

    // Refused: the terminal would lose its broker.
    row("port out of range", R"({"mqtt": {"port": 99999}})", {"mqtt/port=99999"}, {}, {"mqtt/port"});
    row("port no number", R"({"mqtt": {"port": "abc"}})", {"mqtt/port=abc"}, {}, {"mqtt/port"});
    rowApart("port refused, host with it",
             R"({"mqtt": {"host": "10.9.9.9", "port": 0}, "log": {"stderr": true}})",
             {"mqtt/host=10.9.9.9", "mqtt/port=0", "log/stderr=true"},
             {{{"log/stderr", true}}, {"mqtt/host", "mqtt/port"}},
             {{{"log/stderr", true}, {"mqtt/host", QStringLiteral("10.9.9.9")}}, {"mqtt/port"}});
    rowApart(
        "port refused, login with it",
        R"({"mqtt": {"host": "broker.site", "port": "1883x", "username": "lane7", "password": "s3cr3t"}})",
        {"mqtt/host=broker.site", "mqtt/port=1883x", "mqtt/username=lane7", "mqtt/password=s3cr3t"},
        {{}, {"mqtt/host", "mqtt/password", "mqtt/port", "mqtt/username"}},
        {{{"mqtt/host", QStringLiteral("broker.site")},
          {"mqtt/username", QStringLiteral("lane7")},
          {"mqtt/password", QStringLiteral("s3cr3t")}},
         {"mqtt/port"}});
    row("host empty", R"({"mqtt": {"host": " "}})", {"mqtt/host=\" \""}, {}, {"mqtt/host"});
    row("base empty", R"({"mqtt": {"base": ""}})", {"mqtt/base="}, {}, {"mqtt/base"});
    row("base with wildcard", R"({"mqtt": {"base": "zarn/+/ui"}})", {"mqtt/base=zarn/+/ui"}, {}, {"mqtt/base"});
    rowApart("password no text", R"({"mqtt": {"password": ["s3cr3t"], "port": 1885}})",
             {"mqtt/password=s3cr3t, more", "mqtt/port=1885"}, {{}, {"mqtt/password", "mqtt/port"}},
             {{{"mqtt/port", 1885}}, {"mqtt/password"}});
    rowApart("password with fraction", R"({"mqtt": {"password": 1.5, "host": "10.9.9.9"}})",
             {"mqtt/password=1.5", "mqtt/host=10.9.9.9"}, {{}, {"mqtt/host", "mqtt/password"}},
             {{{"mqtt/password", QStringLiteral("1.5")}, {"mqtt/host", QStringLiteral("10.9.9.9")}}, {}});
    // Refused: a device service or the settings would be lost.
    row("topic wildcard", R"({"topics": {"rfid": "#"}, "gui": {"displayOffMin": 0}})",
        {"topics/rfid=#", "gui/displayOffMin=0"}, {{"gui/displayOffMin", 0}}, {"topics/rfid"});
    row("pin empty", R"({"gui": {"settingsPin": ""}})", {"gui/settingsPin="}, {}, {"gui/settingsPin"});
    row("pin not digits", R"({"gui": {"settingsPin": "s3cr3t"}})", {"gui/settingsPin=s3cr3t"}, {},
        {"gui/settingsPin"});
    row("pin too long", R"({"gui": {"settingsPin": "12345678901234567"}})", {"gui/settingsPin=12345678901234567"}, {},
        {"gui/settingsPin"});
    // Refused: of the wrong kind for the key.
    row("boolean from text", R"({"card-bo": {"ignoreSslErrors": "abc"}})", {"card-bo/ignoreSslErrors=abc"}, {},
        {"card-bo/ignoreSslErrors"});
    row("boolean from other number", R"({"card-bo": {"ignoreSslErrors": 2}, "log": {"stderr": -1}})",
        {"card-bo/ignoreSslErrors=2", "log/stderr=-1"}, {}, {"card-bo/ignoreSslErrors", "log/stderr"});
    row("boolean from fraction", R"({"card-bo": {"ignoreSslErrors": 0.5}})", {"card-bo/ignoreSslErrors=0.5"},
        {}, {"card-bo/ignoreSslErrors"});
    row("number from text", R"({"terminal": {"storageBoxCapacity": "abc"}})", {"terminal/storageBoxCapacity=abc"},
        {}, {"terminal/storageBoxCapacity"});
    row("number from null", R"({"barrier": {"timeout": null}})", {"barrier/timeout=@Invalid()"}, {},
        {"barrier/timeout"});
    row("number from list", R"({"barrier": {"timeout": [1, 2]}})", {"barrier/timeout=1, 2"}, {}, {"barrier/timeout"});
    row("number too big", R"({"barrier": {"timeout": 1e308}})", {"barrier/timeout=1e308"}, {}, {"barrier/timeout"});
    row("number with fraction", R"({"barrier": {"timeout": 2.5}})", {"barrier/timeout=2.5"}, {}, {"barrier/timeout"});
    row("text from list", R"({"gui": {"screenSaverImg": ["a", "b"]}})", {"gui/screenSaverImg=a, b"}, {},
        {"gui/screenSaverImg"});
    rowApart("text from fraction or huge number", R"({"gui": {"locale": 1e300, "screenSaverImg": 0.25}})",
             {"gui/locale=1e300", "gui/screenSaverImg=0.25"}, {{}, {"gui/locale", "gui/screenSaverImg"}},
             {{{"gui/locale", QStringLiteral("1e300")}, {"gui/screenSaverImg", QStringLiteral("0.25")}}, {}});
    row("text over 64 KB", QStringLiteral(R"({"gui": {"locale": "%1"}})").arg(big), {"gui/locale=" + big}, {},
        {"gui/locale"});

    // Taken.
    row("number as text", R"({"terminal": {"collectTimeoutSec": "30"}})", {"terminal/collectTimeoutSec=30"},
        {{"terminal/collectTimeoutSec", 30}}, {});
    row("boolean as text", R"({"card-bo": {"ignoreSslErrors": "FALSE"}, "log": {"stderr": "1"}})",
        {"card-bo/ignoreSslErrors=FALSE", "log/stderr=1"},
        {{"card-bo/ignoreSslErrors", false}, {"log/stderr", true}}, {});
    row("boolean as number", R"({"card-bo": {"ignoreSslErrors": 0}, "log": {"stderr": 1}})",
        {"card-bo/ignoreSslErrors=0", "log/stderr=1"},
        {{"card-bo/ignoreSslErrors", false}, {"log/stderr", true}}, {});
    row("no limit", R"({"gui": {"displayOffMin": 0}})", {"gui/displayOffMin=0"}, {{"gui/displayOffMin", 0}}, {});
    row("no camera", R"({"cameras": {"alpr1": null}})", {"cameras/alpr1=@Invalid()"}, {{"cameras/alpr1", QVariant()}},
        {});
    row("customs id as number", R"({"terminal": {"customsId": 1000000000000000}})",
        {"terminal/customsId=1000000000000000"}, {{"terminal/customsId", QStringLiteral("1000000000000000")}}, {});
    row("pin as number", R"({"gui": {"settingsPin": 1234}})", {"gui/settingsPin=1234"},
        {{"gui/settingsPin", QStringLiteral("1234")}}, {});
    row("login as numbers", R"({"mqtt": {"username": 42, "password": 123456, "host": "10.9.9.9"}})",
        {"mqtt/username=42", "mqtt/password=123456", "mqtt/host=10.9.9.9"},
        {{"mqtt/username", QStringLiteral("42")},
         {"mqtt/password", QStringLiteral("123456")},
         {"mqtt/host", QStringLiteral("10.9.9.9")}},
        {});
    row("texts as numbers", R"({"topics": {"rfid": -7}, "gui": {"locale": 9007199254740992}})",
        {"topics/rfid=-7", "gui/locale=9007199254740992"},
        {{"topics/rfid", QStringLiteral("-7")}, {"gui/locale", QStringLiteral("9007199254740992")}}, {});
    row("whole mqtt group", R"({"mqtt": {"host": "10.9.9.9", "port": 1884, "base": "site/ui", "username": ""}})",
        {"mqtt/host=10.9.9.9", "mqtt/port=1884", "mqtt/base=site/ui", "mqtt/username="},
        {{"mqtt/host", QStringLiteral("10.9.9.9")}, {"mqtt/port", 1884}, {"mqtt/base", QStringLiteral("site/ui")},
         {"mqtt/username", QStringLiteral("")}},
        {});
    row("text at 64 KB", QStringLiteral(R"({"gui": {"locale": "%1"}})").arg(big.left(65536)),
        {"gui/locale=" + big.left(65536)}, {{"gui/locale", big.left(65536)}}, {});
}

// A settings file from "group/name=value" entries, in sections.
QByteArray iniFile(const QStringList& entries)
{
    QMap<QString, QStringList> groups;
    for (const QString& entry : entries)
        groups[entry.section('/', 0, 0)] << entry.section('/', 1);
    QByteArray content;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        content += "[" + it.key().toUtf8() + "]\n" + it.value().join('\n').toUtf8() + "\n";
    return content;
}

// Entries of `base` that `over` does not name, then `over`.
QStringList overlaid(const QStringList& base, const QStringList& over)
{
    QStringList out;
    for (const QString& entry : base) {
        const QString key = entry.section('=', 0, 0);
        bool named = false;
        for (const QString& other : over)
            named = named || other.section('=', 0, 0) == key;
        if (!named)
            out << entry;
    }
    return out + over;
}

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
    void fromJsonChecked_data();
    void fromJsonChecked();
    void fileValuesChecked_data();
    void fileValuesChecked();

    void toJson();
    void overridesNeverWritten();

    void outsideEditIsAnnounced();
    void outsideSaveWithoutChange();
    void replacedFileStaysWatched();

    void brokenFileAtStart_data();
    void brokenFileAtStart();
    void brokenEditWhileRunning();
    void unreadablePathSurvived();
    void brokenFileThroughLinks_data();
    void brokenFileThroughLinks();
    void fileModes_data();
    void fileModes();

    void contains_data();
    void contains();

    void printFormat();
    void maskedValues_data();
    void maskedValues();
    void maskedJsonDocument();
    void maskedBodies_data();
    void maskedBodies();
    void printMasksUrlPassword_data();
    void printMasksUrlPassword();
    void maskedLargeTexts_data();
    void maskedLargeTexts();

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
    LogCapture warnings;
    Config& self = config.fromJson(json);
    QCOMPARE(&self, &config);
    // Unknown keys are named, and hold nothing back.
    QVERIFY(warnings.lines().contains("warning|[Config] WARN: Ignoring unknown configuration key : mqtt/unknown"));
    QVERIFY(warnings.lines().contains("warning|[Config] WARN: Ignoring unknown configuration key : nogroup/x"));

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

// Values of the "config/set" topic.
void TestConfig::fromJsonChecked_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QVariantMap>("taken");
    QTest::addColumn<QStringList>("refused");
    addMessageRows(false);
}

void TestConfig::fromJsonChecked()
{
    QFETCH(QByteArray, json);
    QFETCH(QVariantMap, taken);
    QFETCH(QStringList, refused);

    Config config(path(), checkedDefaults());
    QSignalSpy spy(&config, &Config::configChanged);
    LogCapture log;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    config.fromJson(document.object());

    checkOutcome(config, path(), log.lines(), RefusedPrefix, taken, refused, checkedDefaults());
    // Only what was taken is announced.
    QVariantMap announced;
    for (const QList<QVariant>& signal : spy)
        announced.insert(signal.at(0).toMap());
    for (const QString& key : refused)
        QVERIFY2(!announced.contains(key), qPrintable(key));
}

// Values of the settings file: unusable ones fall back to the default at
// start (named once the log is up, by the first print) and keep the current
// value on a change while running. Their sound neighbours are used, and the
// next save writes the values in use, so the operator's sound values stay.
void TestConfig::fileValuesChecked_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QVariantMap>("taken");
    QTest::addColumn<QStringList>("refused");
    addMessageRows(true);
}

void TestConfig::fileValuesChecked()
{
    QFETCH(QStringList, entries);
    QFETCH(QVariantMap, taken);
    QFETCH(QStringList, refused);

    // At start.
    {
        writeRaw(path(), iniFile(entries));
        LogCapture log;
        Config config(path(), checkedDefaults());
        QCOMPARE(namedKeys(log.lines(), UnusablePrefix), QStringList());
        config.print();
        checkOutcome(config, QString(), log.lines(), UnusablePrefix, taken, refused, checkedDefaults());
        for (const QString& line : log.lines())
            if (line.contains(UnusablePrefix))
                QVERIFY2(line.endsWith(", using the default"), qPrintable(line.left(200)));
        // Said once.
        LogCapture again;
        config.print();
        QCOMPARE(namedKeys(again.lines(), UnusablePrefix), QStringList());
        config.set("log/level", 3);
        checkSaved(path(), taken, refused, checkedDefaults());
    }

    // On a change while running: the current values differ from the defaults.
    const QStringList base {"mqtt/host=10.0.0.1", "mqtt/port=1884", "mqtt/base=site/ui", "mqtt/password=pw",
                            "topics/rfid=site/rfid", "gui/settingsPin=1111", "gui/locale=en_US",
                            "gui/screenSaverImg=qrc:/other.svg", "card-bo/ignoreSslErrors=false",
                            "terminal/storageBoxCapacity=300", "barrier/timeout=1500", "log/level=2"};
    QVariantMap current = checkedDefaults();
    for (const QString& entry : base)
        current.insert(entry.section('=', 0, 0), entry.section('=', 1));
    writeRaw(path(), iniFile(base));
    // The settings class reads a file again only when its size or time
    // differs: an edit of the same size within the same second would go
    // unseen.
    {
        QFile file(path());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-10), QFileDevice::FileModificationTime));
    }
    Config config(path(), checkedDefaults());
    QSignalSpy spy(&config, &Config::configChanged);
    LogCapture log;
    // The level goes along as a marker that the edit was read.
    writeReplaced(path(), iniFile(overlaid(base, entries + QStringList{"log/level=4"})));
    QTRY_COMPARE_WITH_TIMEOUT(config.get("log/level").toString(), QString("4"), 5000);
    // The file holds the operator's edit, not the values kept.
    checkOutcome(config, QString(), log.lines(), UnusablePrefix, taken, refused, current);
    for (const QString& line : log.lines())
        if (line.contains(UnusablePrefix))
            QVERIFY2(line.endsWith(", keeping the current value"), qPrintable(line.left(200)));
    QCOMPARE(spy.count(), 1);
    for (const QString& key : refused)
        QVERIFY2(!spy.at(0).at(0).toMap().contains(key), qPrintable(key));
    config.set("log/level", 5);
    checkSaved(path(), taken, refused, current);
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
    // There are no current values to keep yet.
    QVERIFY2(log.all().contains("[Config] WARN: Using the default values"), qPrintable(log.all()));
    QVERIFY(!log.all().contains("Keeping the current values"));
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
    QVERIFY2(log.all().contains("[Config] ERROR: Could not save " + path() + " : "), qPrintable(log.all()));
    QVERIFY(QFileInfo(path()).isDir());
    QCOMPARE(config.get("mqtt/port").toInt(), 1999);
}

void TestConfig::brokenFileThroughLinks_data()
{
    QTest::addColumn<QString>("name");      // the store's file name
    QTest::addColumn<QStringList>("links"); // "link>target", made in order
    QTest::addColumn<QString>("end");       // the file the links lead to

    QTest::newRow("one link") << "gui.conf" << QStringList{"gui.conf>real/gui.conf"} << "real/gui.conf";
    QTest::newRow("two links") << "gui.conf" << QStringList{"gui.conf>a/link2", "a/link2>../real/gui.conf"}
                               << "real/gui.conf";
    QTest::newRow("'..' in a link under a linked folder")
        << "x/current/gui.conf" << QStringList{"x/releases/1/gui.conf>../../shared/gui.conf", "x/current>releases/1"}
        << "x/shared/gui.conf";
}

// A malformed file reached through links: the copy is kept beside the file
// at the end of the chain, that file is written with the store's values and
// keeps its mode, and every link stays a link.
void TestConfig::brokenFileThroughLinks()
{
    QFETCH(QString, name);
    QFETCH(QStringList, links);
    QFETCH(QString, end);
    const QByteArray content = "[mqtt\nport=99999\nhost=half-host\n";
    QVERIFY(QDir().mkpath(QFileInfo(path(end)).path()));
    writeRaw(path(end), content);
    QCOMPARE(::chmod(QFile::encodeName(path(end)).constData(), 0640), 0);
    for (const QString& link : links) {
        const QString from = path(link.section('>', 0, 0));
        QVERIFY(QDir().mkpath(QFileInfo(from).path()));
        QVERIFY2(QFile::link(link.section('>', 1), from), qPrintable(link));
    }
    const QString real = QFileInfo(path(end)).canonicalFilePath();

    LogCapture log;
    Config config(path(name), testDefaults());
    QVERIFY2(log.all().contains("[Config] WARN: Malformed config file : " + path(name)), qPrintable(log.all()));
    config.set("mqtt/port", 1999);
    QVERIFY2(log.all().contains("[Config] WARN: Malformed config file kept as : " + real + ".bad"),
             qPrintable(log.all()));
    QCOMPARE(readAll(real + ".bad"), content);
    QVERIFY(!QFileInfo::exists(path(name) + ".bad"));
    for (const QString& link : links)
        QVERIFY2(QFileInfo(path(link.section('>', 0, 0))).isSymLink(), qPrintable(link));
    QVERIFY(!QFileInfo(path(end)).isSymLink());
    QCOMPARE(fileMode(path(end)), 0640);
    QSettings written(path(name), QSettings::IniFormat);
    QCOMPARE(written.status(), QSettings::NoError);
    QCOMPARE(written.value("mqtt/port").toString(), QString("1999"));
    QCOMPARE(written.value("mqtt/host").toString(), QString("localhost"));
}

void TestConfig::fileModes_data()
{
    QTest::addColumn<int>("existing"); // -1: no file yet
    QTest::addColumn<int>("expected");

    QTest::newRow("created: the owner's alone") << -1 << 0600;
    QTest::newRow("readable by all, kept") << 0644 << 0644;
    QTest::newRow("readable by the group, kept") << 0640 << 0640;
    QTest::newRow("the owner's alone, kept") << 0600 << 0600;
}

// The file holds the settings PIN and passwords: created for its owner
// alone, while a file that exists keeps the mode it has.
void TestConfig::fileModes()
{
    QFETCH(int, existing);
    QFETCH(int, expected);
    if (existing >= 0) {
        writeRaw(path(), "[mqtt]\nport=1884\n");
        QCOMPARE(::chmod(QFile::encodeName(path()).constData(), mode_t(existing)), 0);
    }
    const auto mode = [this] { return fileMode(path()); };
    Config config(path(), testDefaults());
    QCOMPARE(mode() & 077, expected & 077);
    config.set("mqtt/port", 1999);
    QVERIFY(readAll(path()).contains("port=1999"));
    QCOMPARE(mode() & 077, expected & 077);
    QCOMPARE(mode(), expected);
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
    // Secrets that nothing else in the log could print.
    writeRaw(path(), "[mqtt]\npassword=hunter2-Rm5kJ8\n[gui]\nsettingsPin=7305918264\n");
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
    QVERIFY(!log.all().contains("hunter2-Rm5kJ8"));
    QVERIFY(!log.all().contains("7305918264"));

    // An empty password is shown as empty: nothing to hide.
    config.set("mqtt/password", "");
    LogCapture again;
    config.print();
    QVERIFY(again.lines().contains("info|[Config]  mqtt/password   : "));
}

void TestConfig::maskedValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariant>("shown"); // as logged and published

    const QString m = Config::Mask;
    QTest::newRow("password") << "mqtt/password" << QVariant("hunter2") << QVariant(m);
    QTest::newRow("empty password") << "mqtt/password" << QVariant("") << QVariant("");
    QTest::newRow("pin") << "gui/settingsPin" << QVariant("8642") << QVariant(m);
    QTest::newRow("pin as a number") << "gui/settingsPin" << QVariant(1234.0) << QVariant(m);
    QTest::newRow("url with password") << "esb/url" << QVariant("http://esbuser:s3cret@10.0.0.5:8080/api/v1?x=1")
                                       << QVariant("http://esbuser:" + m + "@10.0.0.5:8080/api/v1?x=1");
    QTest::newRow("camera url with password") << "cameras/alpr1" << QVariant("http://admin:pw@192.168.1.20")
                                              << QVariant("http://admin:" + m + "@192.168.1.20");
    QTest::newRow("password with @ and :") << "esb/url" << QVariant("https://u:p@ss:w@host/x@y")
                                           << QVariant("https://u:" + m + "@host/x@y");
    QTest::newRow("encoded password") << "card-bo/url" << QVariant("https://u:p%40ss@host:8443")
                                      << QVariant("https://u:" + m + "@host:8443");
    QTest::newRow("any key") << "barrier/url" << QVariant("modbus://op:pw@10.0.0.9:502")
                             << QVariant("modbus://op:" + m + "@10.0.0.9:502");
    QTest::newRow("user only") << "esb/url" << QVariant("http://esbuser@host/path")
                               << QVariant("http://esbuser@host/path");
    QTest::newRow("empty password in url") << "esb/url" << QVariant("http://esbuser:@host")
                                           << QVariant("http://esbuser:@host");
    QTest::newRow("no user info") << "esb/url" << QVariant("http://host:8080/a:b@c")
                                  << QVariant("http://host:8080/a:b@c");
    QTest::newRow("at in query only") << "esb/url" << QVariant("http://host?mail=a:b@c")
                                      << QVariant("http://host?mail=a:b@c");
    QTest::newRow("not a url") << "mqtt/host" << QVariant("user:pw@host") << QVariant("user:pw@host");
    QTest::newRow("number") << "mqtt/port" << QVariant(1883) << QVariant(1883);
    QTest::newRow("empty url") << "esb/url" << QVariant("") << QVariant("");
    // Anything but text of a key that may carry a secret is hidden whole.
    QTest::newRow("url as a list") << "esb/url" << QVariant(QVariantList{"http://u:s3cret@host"}) << QVariant(m);
    QTest::newRow("camera url as a number") << "cameras/ccr1" << QVariant(1234) << QVariant(m);
    QTest::newRow("password as a list") << "mqtt/password" << QVariant(QStringList{"s3cret"}) << QVariant(m);
    QTest::newRow("no camera") << "cameras/alpr1" << QVariant() << QVariant();
    // Every URL of a text, whatever the key.
    QTest::newRow("two urls in a text") << "gui/screenSaverImg" << QVariant("http://a:pw1@h1/x http://b:pw2@h2")
                                        << QVariant("http://a:" + m + "@h1/x http://b:" + m + "@h2");
    // Where a URL's parts begin and end.
    QTest::newRow("at in fragment only") << "esb/url" << QVariant("http://host#a:b@c") << QVariant("http://host#a:b@c");
    QTest::newRow("at before the url") << "gui/locale" << QVariant("a:b@c http://host/x")
                                       << QVariant("a:b@c http://host/x");
    QTest::newRow("colon only after the at") << "esb/url" << QVariant("http://user@host:80/a:b")
                                             << QVariant("http://user@host:80/a:b");
    QTest::newRow("no host") << "esb/url" << QVariant("http://u:pw@") << QVariant("http://u:" + m + "@");
    QTest::newRow("text ends with the scheme") << "gui/locale" << QVariant("see http://u:pw@h and http://")
                                               << QVariant("see http://u:" + m + "@h and http://");
    QTest::newRow("no scheme at the start") << "gui/locale" << QVariant("://x then http://u:pw@h/")
                                            << QVariant("://x then http://u:" + m + "@h/");
    QTest::newRow("only the separator") << "gui/locale" << QVariant("://") << QVariant("://");
    QTest::newRow("separators in a row") << "gui/locale" << QVariant("a://://://u:pw@h")
                                         << QVariant("a://://://u:" + m + "@h");
    QTest::newRow("url right after an authority") << "gui/locale" << QVariant("a://h://u:pw@h2/x")
                                                   << QVariant("a://h://u:" + m + "@h2/x");
    QTest::newRow("free text without a scheme") << "gui/locale" << QVariant("://u:pw@h") << QVariant("://u:pw@h");
    // The value of a URL key is a URL whole, with or without a scheme.
    QTest::newRow("url key without a scheme") << "barrier/url" << QVariant("op:pw@10.0.0.9:502")
                                              << QVariant("op:" + m + "@10.0.0.9:502");
    QTest::newRow("url key from the authority") << "barrier/url" << QVariant("//op:pw@10.0.0.9:502")
                                                << QVariant("//op:" + m + "@10.0.0.9:502");
    QTest::newRow("url key without a scheme name") << "barrier/url" << QVariant("://op:pw@10.0.0.9:502")
                                                   << QVariant("://op:" + m + "@10.0.0.9:502");
    QTest::newRow("camera url without a scheme") << "cameras/ccr2" << QVariant("admin:pw@192.168.1.21/axis")
                                                 << QVariant("admin:" + m + "@192.168.1.21/axis");
    QTest::newRow("url key, host and port") << "barrier/url" << QVariant("10.0.0.9:502") << QVariant("10.0.0.9:502");
    QTest::newRow("url key, user only") << "barrier/url" << QVariant("op@10.0.0.9:502")
                                        << QVariant("op@10.0.0.9:502");
    QTest::newRow("url key, at in the path") << "card-bo/url" << QVariant("host/a:b@c") << QVariant("host/a:b@c");
    QTest::newRow("free text like a url key's") << "gui/locale" << QVariant("op:pw@10.0.0.9:502")
                                                << QVariant("op:pw@10.0.0.9:502");
    // A URL key's value that does not start with a scheme begins with its
    // authority, whatever "//" or "://" comes later in it.
    QTest::newRow("url key without a scheme, :// in the path")
        << "barrier/url" << QVariant("op:barpass-Rk8wQ2@10.0.0.9:502/a://b")
        << QVariant("op:" + m + "@10.0.0.9:502/a://b");
    QTest::newRow("url key without a scheme, :// in the query")
        << "barrier/url" << QVariant("op:barpass-Rk8wQ2@10.0.0.9:502?next=http://h")
        << QVariant("op:" + m + "@10.0.0.9:502?next=http://h");
    QTest::newRow("url key without a scheme, // in the path")
        << "barrier/url" << QVariant("op:barpass-Rk8wQ2@127.0.0.1:5020/x//y")
        << QVariant("op:" + m + "@127.0.0.1:5020/x//y");
    QTest::newRow("url key without a scheme, // in the query")
        << "barrier/url" << QVariant("op:barpass-Rk8wQ2@127.0.0.1:5020?a//b")
        << QVariant("op:" + m + "@127.0.0.1:5020?a//b");
    QTest::newRow("url key without a scheme, a url later")
        << "barrier/url" << QVariant("op:barpass-Rk8wQ2@10.0.0.9:502/a?u=http://u:second-Pw3x@h2")
        << QVariant("op:" + m + "@10.0.0.9:502/a?u=http://u:" + m + "@h2");
    QTest::newRow("camera url without a scheme, :// later")
        << "cameras/ccr1" << QVariant("admin:campass-Yt6vB1@192.168.1.21/axis?src=rtsp://cam")
        << QVariant("admin:" + m + "@192.168.1.21/axis?src=rtsp://cam");
    QTest::newRow("url key, no scheme name before ://")
        << "barrier/url" << QVariant("1op:barpass-Rk8wQ2@10.0.0.9:502/a://b")
        << QVariant("1op:" + m + "@10.0.0.9:502/a://b");
    QTest::newRow("url key with a scheme, :// later")
        << "barrier/url" << QVariant("tcp://op:barpass-Rk8wQ2@10.0.0.9:502/a://b")
        << QVariant("tcp://op:" + m + "@10.0.0.9:502/a://b");
    QTest::newRow("url key with a scheme, user info later") << "esb/url" << QVariant("http://h/a://u:pw@h2")
                                                            << QVariant("http://h/a://u:" + m + "@h2");
    QTest::newRow("url key, host only, :// later") << "barrier/url" << QVariant("10.0.0.9:502/a://b")
                                                   << QVariant("10.0.0.9:502/a://b");
}

// What is secret is decided in one place: the logs, the published
// configuration and the "config/set" check all follow it.
void TestConfig::maskedValues()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QVariant, shown);

    QCOMPARE(Config::maskedValue(key, value), shown);
    QCOMPARE(Config::masked({{key, value}, {"log/level", 2}}),
             (QVariantMap{{key, shown}, {"log/level", 2}}));
    // The masked form written back is known as such; a real value is not.
    const bool hidden = shown != value;
    QCOMPARE(Config::isMaskedValue(key, shown), hidden);
    QVERIFY(!Config::isMaskedValue(key, value));
    // Masking twice changes nothing more.
    QCOMPARE(Config::maskedValue(key, shown), shown);
}

void TestConfig::maskedJsonDocument()
{
    const QJsonObject json{
        {"mqtt", QJsonObject{{"password", "hunter2"}, {"host", "broker"}, {"port", 1883}}},
        {"gui", QJsonObject{{"settingsPin", 4321}}},
        {"esb", QJsonObject{{"url", "http://esbuser:s3cret@10.0.0.5:8080/esb"}, {"hbIntervalSec", 60}}},
        {"cameras", QJsonObject{{"ccr2", ""}}},
        {"note", "not a group"},
    };
    const QJsonObject masked = Config::maskedJson(json);
    QCOMPARE(masked.value("mqtt").toObject(),
             QJsonObject({{"password", Config::Mask}, {"host", "broker"}, {"port", 1883}}));
    QCOMPARE(masked.value("gui").toObject().value("settingsPin"), QJsonValue(Config::Mask));
    QCOMPARE(masked.value("esb").toObject(),
             QJsonObject({{"url", "http://esbuser:" + Config::Mask + "@10.0.0.5:8080/esb"}, {"hbIntervalSec", 60}}));
    QCOMPARE(masked.value("cameras"), json.value("cameras"));
    QCOMPARE(masked.value("note"), json.value("note"));
    const QByteArray text = QJsonDocument(masked).toJson();
    QVERIFY(!text.contains("hunter2") && !text.contains("4321") && !text.contains("s3cret"));
}

// Bodies and answers as logged are masked by key, wherever the key shows:
// as a member's name, as a group's object, or as the "name" of an entry.
void TestConfig::maskedBodies_data()
{
    QTest::addColumn<QByteArray>("body"); // JSON
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("configuration entries")
        << QByteArray(R"([{"name": "mqtt/password", "value": "s3cret"}, {"name": "gui/settingsPin", "value": 4711},
                          {"name": "cameras/alpr1", "type": "STR", "value": "http://cam:s3cret@127.0.0.2"},
                          {"name": "esb/url", "value": {"user": "u", "password": "s3cret"}},
                          {"name": "barrier/timeout", "value": 1000}, {"name": "mqtt/password", "value": ""}])")
        << QByteArray(R"([{"name": "mqtt/password", "value": "********"}, {"name": "gui/settingsPin", "value": "********"},
                          {"name": "cameras/alpr1", "type": "STR", "value": "http://cam:********@127.0.0.2"},
                          {"name": "esb/url", "value": "********"},
                          {"name": "barrier/timeout", "value": 1000}, {"name": "mqtt/password", "value": ""}])");
    QTest::newRow("entry named by no key")
        << QByteArray(R"([{"name": ["mqtt/password"], "value": "s3cret"}, {"name": "noslash", "value": "kept"},
                          {"name": 7, "value": null}])")
        << QByteArray(R"([{"name": ["mqtt/password"], "value": "********"}, {"name": "noslash", "value": "kept"},
                          {"name": 7, "value": null}])");
    QTest::newRow("members named by a key")
        << QByteArray(R"({"mqtt/password": "s3cret", "gui/settingsPin": [4, 7], "log/level": 2})")
        << QByteArray(R"({"mqtt/password": "********", "gui/settingsPin": "********", "log/level": 2})");
    QTest::newRow("groups at any depth")
        << QByteArray(R"({"changes": {"mqtt": {"password": "s3cret", "host": "broker"}}})")
        << QByteArray(R"({"changes": {"mqtt": {"password": "********", "host": "broker"}}})");
    QTest::newRow("urls in any text")
        << QByteArray(R"({"error": "Error transferring http://u:s3cret@127.0.0.1:1/x - server replied: Gone",
                          "mirrors": ["ftp://a:s3cret@127.0.0.2", "http://127.0.0.3/a:b@c"]})")
        << QByteArray(R"({"error": "Error transferring http://u:********@127.0.0.1:1/x - server replied: Gone",
                          "mirrors": ["ftp://a:********@127.0.0.2", "http://127.0.0.3/a:b@c"]})");
    QTest::newRow("error text")
        << QByteArray(R"("Error transferring https://u:s3cret@127.0.0.1:8443/api - server replied: Service Unavailable")")
        << QByteArray(R"("Error transferring https://u:********@127.0.0.1:8443/api - server replied: Service Unavailable")");
    QTest::newRow("url without a path in a sentence")
        << QByteArray(R"("Host http://u:s3cret@127.0.0.1:1 refused")")
        << QByteArray(R"("Host http://u:********@127.0.0.1:1 refused")");
    QTest::newRow("url keys without a scheme")
        << QByteArray(R"({"list": [{"name": "barrier/url", "type": "STR", "value": "op:s3cret@127.0.0.5:502"}],
                          "barrier": {"url": "op:s3cret@127.0.0.5:502"}, "gui": {"locale": "op:pw@h:1"}})")
        << QByteArray(R"({"list": [{"name": "barrier/url", "type": "STR", "value": "op:********@127.0.0.5:502"}],
                          "barrier": {"url": "op:********@127.0.0.5:502"}, "gui": {"locale": "op:pw@h:1"}})");
    QTest::newRow("nothing secret")
        << QByteArray(R"({"Deployed Version": "2.0", "status": [{"name": "RFID", "status": "OK"}], "url": "http://h/"})")
        << QByteArray(R"({"Deployed Version": "2.0", "status": [{"name": "RFID", "status": "OK"}], "url": "http://h/"})");
}

void TestConfig::maskedBodies()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, shown);
    // Any JSON value, a bare text too.
    const auto parse = [](const QByteArray& text) { return QJsonDocument::fromJson("[" + text + "]").array().at(0); };
    QVERIFY(!parse(body).isUndefined() && !parse(shown).isUndefined());

    QCOMPARE(Config::maskedBody(parse(body)), parse(shown));
    // Masking twice changes nothing more.
    QCOMPARE(Config::maskedBody(parse(shown)), parse(shown));
    if (parse(body).isString())
        QCOMPARE(Config::maskedText(parse(body).toString()), parse(shown).toString());
}

// The start-up print and the one on every file change: the user, host,
// port and path of a URL stay readable, its password does not; the stored
// file keeps it.
void TestConfig::printMasksUrlPassword_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("secret");
    QTest::newRow("url") << "esb/url" << "http://esbuser:esbpass-Wq4eR7@10.0.0.5:8080/esb"
                         << "http://esbuser:********@10.0.0.5:8080/esb" << "esbpass-Wq4eR7";
    QTest::newRow("barrier without a scheme") << "barrier/url" << "op:barpass-Lm2nB8@127.0.0.1:502"
                                              << "op:********@127.0.0.1:502" << "barpass-Lm2nB8";
    QTest::newRow("barrier without a scheme, :// later")
        << "barrier/url" << "op:barpass-Lm2nB8@127.0.0.1:502/a://b" << "op:********@127.0.0.1:502/a://b"
        << "barpass-Lm2nB8";
    QTest::newRow("barrier without a scheme, // later")
        << "barrier/url" << "op:barpass-Lm2nB8@127.0.0.1:5020?a//b" << "op:********@127.0.0.1:5020?a//b"
        << "barpass-Lm2nB8";
}

void TestConfig::printMasksUrlPassword()
{
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QFETCH(QString, secret);
    const QStringList group = key.split('/');
    writeRaw(path(), ("[" + group.at(0) + "]\n" + group.at(1) + "=" + stored + "\n").toUtf8());
    Config config(path(), testDefaults());

    LogCapture log;
    config.print();
    const QRegularExpression line("^info\\|\\[Config\\]  " + QRegularExpression::escape(key) + " +: "
                                  + QRegularExpression::escape(shown) + "$");
    QVERIFY2(log.lines().indexOf(line) >= 0, qPrintable(log.all()));
    QVERIFY(!log.all().contains(secret));
    QCOMPARE(config.get(key).toString(), stored);
    QVERIFY(readAll(path()).contains(secret.toUtf8()));
    QCOMPARE(config.toJson().value(group.at(0)).toObject().value(group.at(1)).toString(), stored);
}

// Texts of about 8 MB (a "config/set" of a 10 MB payload, say) are masked
// in time in proportion to their length: many URLs with no "@", "?" or "#",
// each next to what makes one bounded search alone not enough, beside URLs
// with passwords.
void TestConfig::maskedLargeTexts_data()
{
    QTest::addColumn<QString>("piece"); // repeated to fill the text
    QTest::addColumn<QString>("shown");

    const QString m = Config::Mask;
    QTest::newRow("schemes in a row") << "a://" << "a://";
    QTest::newRow("hosts with paths, no user info") << "x://h/?# " << "x://h/?# ";
    QTest::newRow("an at before each url") << "u@ a://h/ " << "u@ a://h/ ";
    QTest::newRow("passwords among them") << "http://u:pw@h/ a://b " << "http://u:" + m + "@h/ a://b ";
    QTest::newRow("a password in each url") << "a://u:p@" << "a://u:" + m + "@";
}

void TestConfig::maskedLargeTexts()
{
    QFETCH(QString, piece);
    QFETCH(QString, shown);
    const int count = 8 * 1024 * 1024 / piece.size();
    // A last URL with a password after all the others.
    const QString text = piece.repeated(count) + " http://u:s3cret@h";
    const QString masked = shown.repeated(count) + " http://u:" + Config::Mask + "@h";

    QVERIFY(Config::maskedText(text) == masked);
    QVERIFY(Config::maskedValue("gui/locale", text).toString() == masked);
    QVERIFY(Config::maskedValue("esb/url", text).toString() == masked);
    const QJsonObject json{{"gui", QJsonObject{{"locale", text}}}};
    QVERIFY(Config::maskedJson(json).value("gui").toObject().value("locale").toString() == masked);
    QVERIFY(Config::isMaskedValue("gui/locale", masked));
    QVERIFY(!Config::isMaskedValue("gui/locale", text));
}

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"

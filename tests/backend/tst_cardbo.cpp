// The card back-office link against the simulated back office: states,
// registration, heartbeats and what their answers carry, commands, progress
// and bad answers. Minutes pass on the link's own clock, moved by the test.
#include "tests/backend/cardbofixture.h"
#include "tests/support/logcapture.h"

#include <QFile>
#include <QJsonArray>
#include <QSettings>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

using Backend::CardBO;

class TestCardBO : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void registrationToOnline();
    void firstTickAndRestartIntervals();
    void missingIdentifierGivesError();
    void lostContactAndRecovery();
    void lostContactThreshold_data();
    void lostContactThreshold();
    void disabledKeepsHeartbeatsWithoutError();
    void disabledFromAnyRequest();
    void heartbeatBody();
    void configurationAppliedOnce();
    void configurationWithWrongTypes();
    void configurationListChecked_data();
    void configurationListChecked();
    void blacklistDelta();
    void blacklistJunkAndBadAnswer();
    void softwareUpdateTriggered_data();
    void softwareUpdateTriggered();
    void commandsInOrderAndAnswered();
    void progressReported();
    void badHeartbeatAnswers_data();
    void badHeartbeatAnswers();
    void badRegistrationAnswerKeepsNotRegistered();
    void foreignServerCertificate();
    void cardBoSettingsReapplied();
    void lateAnswersAfterStop();

private:
    TlsFixture m_tls;
};

void TestCardBO::initTestCase()
{
    QVERIFY2(m_tls.create(), qPrintable(m_tls.errorString()));
}

void TestCardBO::registrationToOnline()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls, false));
    LogCapture log;
    QSignalSpy states(f.bo.get(), &CardBO::stateChanged);

    f.bo->start();
    QCOMPARE(f.bo->state(), CardBO::Init);
    QCOMPARE(f.bo->reason(), QString("User request"));

    f.clock.advance(500);
    QCOMPARE(f.bo->state(), CardBO::NotRegistered);
    QCOMPARE(f.bo->reason(), QString("Missing API key"));
    QVERIFY(log.contains(QtWarningMsg, "[Backend::CardBO] WARN: API key is missing. Terminal is not registered."));

    f.clock.advance(30000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Init);
    QCOMPARE(f.bo->reason(), QString());
    const QList<CardBOSim::Request> reg = f.sim.requests("register");
    QCOMPARE(reg.size(), 1);
    QVERIFY(!reg[0].headers.contains("x-api-key"));
    QCOMPARE(reg[0].headers.value("user-agent"), QByteArray("kvet/terminal"));
    QCOMPARE(reg[0].json.toObject(),
             (QJsonObject{{"serialNumber", "SN-0001"}, {"type", "CARD_VENDING_MACHINE"}, {"name", QJsonValue::Null},
                          {"customsId", "12"}, {"locationId", "34"}}));
    const QStringList box = log.lines(QtInfoMsg).filter("TERMINAL REGISTERED");
    QCOMPARE(box.size(), 1);
    QVERIFY(log.contains(QtWarningMsg, "[Backend::CardBO] WARN: API Key changed"));
    QCOMPARE(f.db->param("apiKey").toString(), f.sim.apiKey());
    QCOMPARE(f.db->param("id").toInt(), 1);

    // The key goes out at once, with no further registration.
    f.clock.advance(30000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Online);
    QCOMPARE(f.sim.requestCount("register"), 1);
    QCOMPARE(f.sim.requests("updateData").value(0).headers.value("x-api-key"), f.sim.apiKey().toUtf8());
    QCOMPARE(f.sim.requestCount("heartbeat"), 1);
    QCOMPARE(f.db->findCustoms(12).name, QString("Customs Twelve"));
    QCOMPARE(f.db->findLocation(34).name, QString("Gate Thirty-Four"));
    QVERIFY(f.bo->lastComms().isValid());
    QVERIFY(log.contains(QtInfoMsg, "[Backend::CardBO] State changed : (2) Online "));

    // Online: a heartbeat per interval.
    f.clock.advance(60000);
    QVERIFY(f.settle());
    QCOMPARE(f.sim.requestCount("heartbeat"), 2);
    QCOMPARE(f.bo->state(), CardBO::Online);
}

void TestCardBO::firstTickAndRestartIntervals()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    LogCapture log;
    f.bo->start();
    QCOMPARE(f.bo->tickTimer()->remainingTime(), qint64(500));
    QCOMPARE(f.bo->pendingTimer()->remainingTime(), qint64(120000));
    QVERIFY(f.advanceUntil([&] { return f.bo->state() == CardBO::Online; }, 1000, 500));

    // A second start changes nothing.
    log.clear();
    f.bo->start();
    QVERIFY(log.startingWith("[Backend::CardBO]").isEmpty());
    f.clock.advance(60000); // the Online tick arms the heartbeat interval
    QVERIFY(f.settle());

    f.bo->stop();
    QCOMPARE(f.bo->state(), CardBO::Stopped);
    QVERIFY(!f.bo->tickTimer()->isActive());
    QVERIFY(!f.bo->pendingTimer()->isActive());
    log.clear();
    f.bo->stop();
    QVERIFY(log.startingWith("[Backend::CardBO]").isEmpty());

    f.bo->start();
    QCOMPARE(f.bo->state(), CardBO::Init);
    QCOMPARE(f.bo->tickTimer()->remainingTime(), qint64(60000));
}

void TestCardBO::missingIdentifierGivesError()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    LogCapture log;
    f.bo->start();
    QVERIFY(f.advanceUntil([&] { return f.bo->state() == CardBO::Online; }, 1000, 500));
    const int heartbeats = f.sim.requestCount("heartbeat");

    f.terminal.location.clear();
    f.clock.advance(f.bo->tickTimer()->remainingTime()); // the first Online tick
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Error);
    QCOMPARE(f.bo->reason(), QString("Missing Location ID"));
    QVERIFY(log.contains(QtCriticalMsg, "[Backend::CardBO] ERROR: Location ID is empty"));
    QCOMPARE(f.sim.requestCount("heartbeat"), heartbeats);

    f.terminal.location = QStringLiteral("34");
    QCOMPARE(f.bo->tickTimer()->remainingTime(), qint64(60000)); // armed by the Online tick
    f.clock.advance(60000); // Error tick: back to Init
    QCOMPARE(f.bo->state(), CardBO::Init);
    QCOMPARE(f.bo->reason(), QString("Recovering from error"));
    const int updates = f.sim.requestCount("updateData");
    f.clock.advance(5000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Online);
    QCOMPARE(f.sim.requestCount("updateData"), updates + 1);
    QCOMPARE(f.sim.requestCount("heartbeat"), heartbeats + 1);
}

void TestCardBO::lostContactAndRecovery()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    LogCapture log;
    f.bo->start();
    QVERIFY(f.advanceUntil([&] { return f.bo->state() == CardBO::Online; }, 1000, 500));

    f.sim.stop();
    // Two failed heartbeats within three intervals keep Online.
    for (int i = 0; i < 2; ++i) {
        f.clock.advance(60000);
        QVERIFY(f.settle());
        QCOMPARE(f.bo->state(), CardBO::Online);
    }
    f.clock.advance(60000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Error);
    QCOMPARE(f.bo->reason(), QString("Communication error"));
    QVERIFY(log.count("critical [Backend::CardBO] ERROR: Operation failed : (0) ") >= 3);

    f.clock.advance(60000);
    QCOMPARE(f.bo->state(), CardBO::Init);
    QVERIFY(f.sim.start());
    const QDateTime before = f.bo->lastComms();
    f.clock.advance(5000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Online);
    QVERIFY(f.bo->lastComms() > before);
}

void TestCardBO::lostContactThreshold_data()
{
    QTest::addColumn<int>("hbIntervalSec");
    QTest::addColumn<int>("failAfterSec");
    QTest::addColumn<int>("expected");
    QTest::newRow("170 s of 3 x 60 s") << 60 << 170 << int(CardBO::Online);
    QTest::newRow("180 s of 3 x 60 s") << 60 << 180 << int(CardBO::Error);
    QTest::newRow("interval 0: first failure") << 0 << 30 << int(CardBO::Error);
}

void TestCardBO::lostContactThreshold()
{
    QFETCH(int, hbIntervalSec);
    QFETCH(int, failAfterSec);
    QFETCH(int, expected);
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.config->set("card-bo/hbIntervalSec", hbIntervalSec);
    f.bo->start();
    QVERIFY(f.advanceUntil([&] { return f.bo->state() == CardBO::Online; }, 1000, 500));
    const QDateTime last = f.bo->lastComms();
    f.sim.stop();
    // Move to just before the heartbeat that fails at the given moment.
    const qint64 next = f.bo->tickTimer()->remainingTime();
    const qint64 target = qint64(failAfterSec) * 1000 - last.msecsTo(f.clock.now());
    QVERIFY(target >= next);
    f.bo->tickTimer()->start(int(target));
    f.clock.advance(target);
    QVERIFY(f.settle());
    QCOMPARE(int(f.bo->state()), expected);
}

void TestCardBO::disabledKeepsHeartbeatsWithoutError()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.config->set("card-bo/hbIntervalSec", 120);
    f.bo->start();
    QVERIFY(f.advanceUntil([&] { return f.bo->state() == CardBO::Online; }, 1000, 500));

    f.sim.setDisabled(true);
    f.clock.advance(120000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Disabled);
    QCOMPARE(f.bo->reason(), QString("Terminal disabled from BO"));

    // Every 30 s, for far longer than three intervals, and never Error.
    int heartbeats = f.sim.requestCount("heartbeat");
    for (int i = 0; i < 14; ++i) {
        f.clock.advance(30000);
        QVERIFY(f.settle());
        QCOMPARE(f.sim.requestCount("heartbeat"), ++heartbeats);
        QCOMPARE(f.bo->state(), CardBO::Disabled);
    }
    f.sim.stop(); // no answer at all: still Disabled
    f.clock.advance(30000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Disabled);

    QVERIFY(f.sim.start());
    f.sim.setDisabled(false);
    f.clock.advance(30000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Online);
    QCOMPARE(f.bo->reason(), QString());
}

void TestCardBO::disabledFromAnyRequest()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.bo->start();
    f.sim.script("updateData",
                 {403, R"({"errorCode":"DEVICE_DISABLED","message":"no"})", 0, false, false, 1});
    f.clock.advance(500);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Disabled);

    // A string body (a TLS or socket error text) never disables.
    CardBOFixture g;
    QVERIFY(g.setUp(m_tls));
    g.bo->start();
    g.sim.script("updateData", {500, R"("DEVICE_DISABLED")", 0, false, false, 1});
    g.clock.advance(500);
    QVERIFY(g.settle());
    QCOMPARE(g.bo->state(), CardBO::Init);
}

void TestCardBO::heartbeatBody()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.terminal.rfid = false;
    f.terminal.rfidErr = QStringLiteral("Reader error");
    f.terminal.barrier = false;
    f.terminal.barrierWhy = QStringLiteral("Not connected");
    f.terminal.ntp = false;
    f.terminal.cams = {{QStringLiteral("ALPR_FRONT"), QStringLiteral("ON")},
                       {QStringLiteral("CCR"), QStringLiteral("on")}};
    f.config->set("cameras/alpr1", QStringLiteral("http://cam1"));
    f.config->set("card-bo/hbIntervalSecExtra", true);
    f.config->set("gui/locale", QStringLiteral("en_US"));
    f.db->setParam("blacklistVer", QStringLiteral("bl-7"));
    QCOMPARE(f.db->transAdd(CardBOFixture::transaction("t-1")), Backend::Database::Stored);

    f.bo->start();
    QVERIFY(f.advanceUntil([&] { return f.bo->state() == CardBO::Online; }, 1000, 500));
    const QJsonObject body = f.sim.requests("heartbeat").value(0).json.toObject();
    QCOMPARE(body.keys().size(), 11);
    QCOMPARE(body.value("deviceSerial").toString(), QString("SN-0001"));
    QCOMPARE(body.value("softwareVersion").toString(), QString("1.0.0"));
    QCOMPARE(body.value("blacklistVersion").toString(), QString("bl-7"));
    QCOMPARE(body.value("cardLevel").toString(), QString("OK"));
    QCOMPARE(body.value("pendingTransactions"), QJsonValue(1));
    QCOMPARE(body.value("uptimeSec"), QJsonValue(4242));
    QVERIFY(body.value("reportTime").toString().endsWith('Z'));
    QCOMPARE(QDateTime::fromString(body.value("reportTime").toString(), Qt::ISODate).toSecsSinceEpoch(),
             f.clock.now().toSecsSinceEpoch());
    QCOMPARE(body.value("network").toObject(),
             (QJsonObject{{"ipv4", "10.0.0.5"}, {"gway", "10.0.0.1"}, {"dns", QJsonArray{"10.0.0.2", "10.0.0.3"}}}));
    const QJsonArray expectedStatus{
        QJsonObject{{"name", "RFID"}, {"status", "ERROR"}, {"statusText", "Reader error"}},
        QJsonObject{{"name", "Dispenser"}, {"status", "OK"}, {"statusText", "OK"}},
        QJsonObject{{"name", "Barrier"}, {"status", "ERROR"}, {"statusText", "Not connected"}},
        QJsonObject{{"name", "NTP"}, {"status", "WARNING"}, {"statusText", "Clock not synchronized"}},
        QJsonObject{{"name", "ALPR_FRONT"}, {"status", "OK"}, {"statusText", "OK"}},
        QJsonObject{{"name", "CCR"}, {"status", "ERROR"}, {"statusText", "Camera disconnected"}},
    };
    QCOMPARE(body.value("status").toArray(), expectedStatus);

    QStringList names;
    QJsonObject byName;
    for (const QJsonValue& item : body.value("config").toArray()) {
        names << item.toObject().value("name").toString();
        byName.insert(names.last(), item);
    }
    QCOMPARE(names, (QStringList{"barrier/timeout", "cameras/alpr1", "card-bo/hbIntervalSec",
                                 "card-bo/hbIntervalSecExtra", "card-bo/hbPolicy", "terminal/collectTimeoutSec"}));
    QCOMPARE(byName.value("card-bo/hbIntervalSecExtra").toObject(),
             (QJsonObject{{"name", "card-bo/hbIntervalSecExtra"}, {"type", "STR"}, {"value", true}}));
    QCOMPARE(byName.value("cameras/alpr1").toObject().value("value").toString(), QString("http://cam1"));
    QCOMPARE(QDateTime::fromString(body.value("configUpdatedAt").toString(), Qt::ISODate),
             QDateTime::fromSecsSinceEpoch(f.config->lastModified().toSecsSinceEpoch(), Qt::UTC));
    QVERIFY(body.value("configUpdatedAt").toString().endsWith('Z'));
}

void TestCardBO::configurationAppliedOnce()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    // The file was last written an hour ago; the back office's change is newer.
    QFile file(f.config->filename());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    file.close();
    f.sim.setConfig(QJsonArray{QJsonObject{{"name", "barrier/timeout"}, {"value", 2500}},
                               QJsonObject{{"name", "site/newKey"}, {"value", "from the office"}}},
                    QDateTime::currentDateTime().addSecs(-60));
    LogCapture log;
    QSignalSpy changes(f.config.get(), &Config::configChanged);

    f.bo->start();
    QVERIFY(f.advanceUntil([&] { return f.bo->state() == CardBO::Online; }, 1000, 500));
    for (int i = 0; i < 3; ++i) {
        f.clock.advance(60000);
        QVERIFY(f.settle());
    }
    QCOMPARE(f.sim.requestCount("heartbeat"), 4);
    QCOMPARE(log.startingWith("[Backend::CardBO] WARN: New configuration received").size(), 1);
    QCOMPARE(f.config->get("barrier/timeout").toInt(), 2500);
    QCOMPARE(f.config->get("site/newKey").toString(), QString("from the office"));
    QVERIFY(f.config->keys().contains("site/newKey"));

    // A time stamp not later than the file's is ignored.
    f.sim.setConfig(QJsonArray{QJsonObject{{"name", "barrier/timeout"}, {"value", 9}}},
                    f.config->lastModified().addSecs(-1));
    f.clock.advance(60000);
    QVERIFY(f.settle());
    QCOMPARE(f.config->get("barrier/timeout").toInt(), 2500);
}

// The back office's configuration list goes through the same check as the
// "config/set" topic: refused values are named and neither stored nor
// saved, one refused "mqtt" value holds back the group wherever it stands in
// the list, and the rest is applied as before.
void TestCardBO::configurationListChecked_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QVariantMap>("taken");
    QTest::addColumn<QStringList>("refused");

    QTest::newRow("port out of range") << QByteArray(R"([{"name": "mqtt/port", "value": 99999}])") << QVariantMap()
                                       << QStringList {"mqtt/port"};
    QTest::newRow("mqtt group held back")
        << QByteArray(R"([{"name": "mqtt/host", "value": "10.9.9.9"}, {"name": "barrier/timeout", "value": 2500},
                         {"name": "mqtt/port", "value": "abc"}])")
        << QVariantMap {{"barrier/timeout", 2500}} << QStringList {"mqtt/host", "mqtt/port"};
    QTest::newRow("wrong kinds")
        << QByteArray(R"([{"name": "card-bo/ignoreSslErrors", "value": "abc"},
                         {"name": "card-bo/hbIntervalSec", "value": "often"},
                         {"name": "barrier/timeout", "value": [1]},
                         {"name": "terminal/collectTimeoutSec", "value": null},
                         {"name": "card-bo/hbPolicy", "value": {"a": 1}}])")
        << QVariantMap() << QStringList {"barrier/timeout", "card-bo/hbIntervalSec", "card-bo/hbPolicy",
                                         "card-bo/ignoreSslErrors", "terminal/collectTimeoutSec"};
    QTest::newRow("cut-off values")
        << QByteArray(R"([{"name": "topics/rfid", "value": "#"}, {"name": "gui/settingsPin", "value": ""},
                         {"name": "mqtt/base", "value": ""}])")
        << QVariantMap() << QStringList {"gui/settingsPin", "mqtt/base", "topics/rfid"};
    QTest::newRow("numbers fit no switch or text")
        << QByteArray(R"([{"name": "card-bo/ignoreSslErrors", "value": 2},
                         {"name": "card-bo/hbPolicy", "value": 1.5},
                         {"name": "mqtt/host", "value": "127.0.0.1"},
                         {"name": "mqtt/password", "value": 0.5}])")
        << QVariantMap()
        << QStringList {"card-bo/hbPolicy", "card-bo/ignoreSslErrors", "mqtt/host", "mqtt/password"};
    QTest::newRow("text over 64 KB")
        << (R"([{"name": "card-bo/hbPolicy", "value": ")" + QByteArray(70000, 'x') + R"("}])") << QVariantMap()
        << QStringList {"card-bo/hbPolicy"};

    QTest::newRow("valid values")
        << QByteArray(R"([{"name": "card-bo/hbIntervalSec", "value": "120"},
                         {"name": "card-bo/ignoreSslErrors", "value": "true"},
                         {"name": "esb/url", "value": null},
                         {"name": "gui/displayOffMin", "value": 0},
                         {"name": "terminal/customsId", "value": 1000000000000000},
                         {"name": "mqtt/port", "value": 1884},
                         {"name": "site/newKey", "value": [1, 2]}])")
        << QVariantMap {{"card-bo/hbIntervalSec", 120},
                        {"card-bo/ignoreSslErrors", true},
                        {"esb/url", QVariant()},
                        {"gui/displayOffMin", 0},
                        {"terminal/customsId", QStringLiteral("1000000000000000")},
                        {"mqtt/port", 1884},
                        {"site/newKey", QVariantList {1, 2}}}
        << QStringList();
    // A switch as 0 or 1 is stored as a boolean; a whole number for a text
    // as its text, so a numeric login holds nothing back.
    QTest::newRow("numbers for switches and texts")
        << QByteArray(R"([{"name": "card-bo/ignoreSslErrors", "value": 1},
                         {"name": "mqtt/host", "value": "127.0.0.1"},
                         {"name": "mqtt/username", "value": 42},
                         {"name": "mqtt/password", "value": 123456}])")
        << QVariantMap {{"card-bo/ignoreSslErrors", true},
                        {"mqtt/host", QStringLiteral("127.0.0.1")},
                        {"mqtt/username", QStringLiteral("42")},
                        {"mqtt/password", QStringLiteral("123456")}}
        << QStringList();
}

void TestCardBO::configurationListChecked()
{
    QFETCH(QByteArray, list);
    QFETCH(QVariantMap, taken);
    QFETCH(QStringList, refused);

    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    // Typed as the terminal's own defaults.
    f.config->addDefaults({{"mqtt/port", 1883},
                           {"mqtt/username", QStringLiteral("")},
                           {"mqtt/password", QStringLiteral("")},
                           {"mqtt/base", QStringLiteral("zarn/ui")},
                           {"topics/rfid", QStringLiteral("zarn/rfid")},
                           {"gui/settingsPin", QStringLiteral("8642")},
                           {"gui/displayOffMin", 3},
                           {"terminal/customsId", QStringLiteral("/etc/customsId")},
                           {"esb/url", QStringLiteral("https://127.0.0.1:9")}});
    const QVariantMap before = f.config->defaults();
    QFile file(f.config->filename());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    file.close();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(list, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    f.sim.setConfig(document.array(), QDateTime::currentDateTime().addSecs(-60));

    LogCapture log;
    f.bo->start();
    QVERIFY(f.advanceUntil([&] { return f.bo->state() == CardBO::Online; }, 1000, 500));
    QCOMPARE(log.startingWith("[Backend::CardBO] WARN: New configuration received").size(), 1);

    for (auto it = taken.cbegin(); it != taken.cend(); ++it) {
        const QVariant actual = f.config->get(it.key());
        if (!it.value().isValid()) {
            QVERIFY2(!actual.isValid(), qPrintable(it.key()));
            continue;
        }
        QVariant converted = actual;
        QVERIFY2(converted.convert(it.value().userType()) && converted == it.value(),
                 qPrintable(it.key() + ": " + actual.toString()));
        if (it.value().userType() == QMetaType::QString)
            QCOMPARE(actual.userType(), int(QMetaType::QString));
        // A switch holds a boolean or the text it was sent as, no number.
        if (it.value().userType() == QMetaType::Bool)
            QVERIFY2(actual.userType() == QMetaType::Bool || actual.userType() == QMetaType::QString,
                     qPrintable(it.key()));
    }
    const QSettings written(f.config->filename(), QSettings::IniFormat);
    QStringList named;
    const QString prefix = QStringLiteral("[Config] WARN: Refused configuration value : ");
    for (const QString& line : log.startingWith(prefix)) {
        QVERIFY2(line.size() < 1000, qPrintable(line.left(200)));
        named << line.mid(prefix.size()).section('=', 0, 0);
    }
    named.sort();
    QCOMPARE(named, refused);
    for (const QString& key : refused) {
        QCOMPARE(f.config->get(key), before.value(key));
        QVERIFY2(!written.contains(key) || written.value(key) == before.value(key), qPrintable(key));
    }
}

void TestCardBO::configurationWithWrongTypes()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    QFile file(f.config->filename());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    file.close();
    f.sim.setConfig(QJsonArray{5, "text", QJsonObject{{"name", 7}, {"value", 1}}, QJsonObject{{"value", 3}},
                               QJsonObject{{"name", "noslash"}, {"value", 3}},
                               QJsonObject{{"name", "card-bo/hbIntervalSec"}, {"value", "often"}},
                               QJsonObject{{"name", "barrier/retries"}, {"value", QJsonArray{1, 2}}}},
                    QDateTime::currentDateTime().addSecs(-60));
    LogCapture log;
    f.bo->start();
    QVERIFY(f.advanceUntil([&] { return f.bo->state() == CardBO::Online; }, 1000, 500));
    QCOMPARE(log.startingWith("[Backend::CardBO] WARN: Ignoring configuration entry : ").size(), 5);
    // Values of the wrong kind for their key are refused and named.
    QVERIFY(log.contains(QtWarningMsg,
                         "[Config] WARN: Refused configuration value : card-bo/hbIntervalSec=often (not a whole number)"));
    QCOMPARE(f.config->get("card-bo/hbIntervalSec").toInt(), 60);
    // An unusable interval (from the settings file, say) gives the default
    // tick, not a stall.
    f.config->set("card-bo/hbIntervalSec", "often");
    f.clock.advance(60000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Online);
    QCOMPARE(f.bo->tickTimer()->remainingTime(), qint64(30000));

    // "config" that is no array.
    f.sim.setHeartbeatExtra({});
    f.sim.setConfig({}, {});
    f.sim.setHeartbeatExtra(QJsonObject{{"configUpdatedAt", QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate)},
                                        {"config", QJsonObject{{"name", "x/y"}}}});
    f.clock.advance(30000);
    QVERIFY(f.settle());
    QVERIFY(log.contains(QtWarningMsg, "[Backend::CardBO] WARN: Ignoring configuration that is not an array"));
    QCOMPARE(f.bo->state(), CardBO::Online);
}

void TestCardBO::blacklistDelta()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.db->setParam("blacklistVer", QStringLiteral("v1"));
    QVERIFY(f.db->blacklistAdd("CC000003"));
    f.sim.setBlacklistVersion("v2");
    f.sim.setBlacklist(QJsonArray{"AA000001", "BB000002"}, QJsonArray{"CC000003"});
    LogCapture log;

    f.bo->start();
    QVERIFY(f.advanceUntil([&] { return f.bo->blacklistVer() == "v2"; }, 1000, 500));
    const QList<CardBOSim::Request> requests = f.sim.requests("blacklist");
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].query.queryItemValue("after"), QString("v2"));
    QVERIFY(f.db->isBlacklisted("AA000001"));
    QVERIFY(f.db->isBlacklisted("BB000002"));
    QVERIFY(!f.db->isBlacklisted("CC000003"));
    QVERIFY(log.contains(QtWarningMsg, "[Backend::CardBO] WARN: New blacklist version available : v2 "));
    QVERIFY(log.contains(QtInfoMsg, "[Backend::CardBO] New blacklist avaliable : v2"));

    // The same version again: no request.
    f.clock.advance(60000);
    QVERIFY(f.settle());
    QCOMPARE(f.sim.requestCount("blacklist"), 1);
}

void TestCardBO::blacklistJunkAndBadAnswer()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.sim.setBlacklistVersion("v5");
    f.sim.script("blacklist", {200, "this is not a list", 0, false, false, 1});
    f.sim.setBlacklist(QJsonArray{1, "", QJsonObject{{"uid", "X"}}, QJsonValue::Null, "DD000004"},
                       QJsonArray{false});
    LogCapture log;
    f.bo->start();
    QVERIFY(f.advanceUntil([&] { return f.bo->state() == CardBO::Online; }, 1000, 500));
    QVERIFY(f.settle());
    // The unusable answer stores nothing: the next heartbeat asks again.
    QCOMPARE(f.bo->blacklistVer(), QString());
    QVERIFY(log.contains(QtCriticalMsg, "[Backend::CardBO] ERROR: Blacklist response is not a JSON object"));

    f.clock.advance(60000);
    QVERIFY(f.settle());
    QCOMPARE(f.sim.requestCount("blacklist"), 2);
    QCOMPARE(f.bo->blacklistVer(), QString("v5"));
    QVERIFY(f.db->isBlacklisted("DD000004"));
    QCOMPARE(log.startingWith("[Backend::CardBO] WARN: Ignoring blacklist entry : ").size(), 5);
    QCOMPARE(f.bo->state(), CardBO::Online);
}

void TestCardBO::softwareUpdateTriggered_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("announced");
    QTest::addColumn<QStringList>("updates");
    QTest::addColumn<bool>("unknownWarning");
    const QString order = "1.1.0|https://updates.example/1.1.0.tar|0123abcd";
    QTest::newRow("newer") << "1.0.0" << "1.1.0" << QStringList{order} << false;
    QTest::newRow("installed already") << "1.1.0" << "1.1.0" << QStringList() << false;
    QTest::newRow("none announced") << "1.0.0" << "" << QStringList() << false;
    // Not yet reported by the update service: the heartbeat says "" and
    // nothing is ordered on that basis.
    QTest::newRow("installed unknown") << "" << "1.1.0" << QStringList() << true;
}

void TestCardBO::softwareUpdateTriggered()
{
    QFETCH(QString, installed);
    QFETCH(QString, announced);
    QFETCH(QStringList, updates);
    QFETCH(bool, unknownWarning);

    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.terminal.software = installed;
    f.bo->start();
    QVERIFY(f.advanceUntil([&] { return f.bo->state() == CardBO::Online; }, 1000, 500));
    QVERIFY(f.terminal.updates.isEmpty());
    LogCapture log;
    f.sim.setSoftware(announced, "https://updates.example/1.1.0.tar", "0123abcd");
    f.clock.advance(60000);
    QVERIFY(f.settle());
    const QList<CardBOSim::Request> beats = f.sim.requests("heartbeat");
    QVERIFY(!beats.isEmpty());
    QCOMPARE(beats.last().json.toObject().value("softwareVersion"), QJsonValue(installed));
    QCOMPARE(f.terminal.updates, updates);
    QCOMPARE(log.startingWith("[Backend::CardBO] WARN: New software version available : ").size(), updates.size());
    QCOMPARE(log.startingWith("[Backend::CardBO] WARN: Installed software version unknown").size(),
             unknownWarning ? 1 : 0);
}

void TestCardBO::commandsInOrderAndAnswered()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.sim.queueCommand("c-1", "resetBox");
    f.sim.queueCommand("c-2", "systemReboot");
    f.sim.setHeartbeatExtra(QJsonObject{});
    QList<QPair<QString, QString>> received;
    QObject::connect(f.bo.get(), &CardBO::commandReceived, f.bo.get(),
                     [&](const QString& id, const QString& command) {
                         received.append({id, command});
                         f.bo->sendCommandResult(id, command, id == "c-1", id == "c-1" ? QString() : "refused");
                     });
    f.bo->start();
    QVERIFY(f.advanceUntil([&] { return f.bo->state() == CardBO::Online; }, 1000, 500));
    QVERIFY(f.settle());
    QCOMPARE(received, (QList<QPair<QString, QString>>{{"c-1", "resetBox"}, {"c-2", "systemReboot"}}));
    const QList<CardBOSim::Request> answers = f.sim.requests("command/status");
    QCOMPARE(answers.size(), 2);
    const QJsonObject first = answers[0].json.toObject();
    QCOMPARE(first.value("id").toString(), QString("c-1"));
    QCOMPARE(first.value("command").toString(), QString("resetBox"));
    QCOMPARE(first.value("result"), QJsonValue(true));
    QCOMPARE(first.value("error").toString(), QString());
    QCOMPARE(answers[1].json.toObject().value("result"), QJsonValue(false));
    QCOMPARE(answers[1].json.toObject().value("error").toString(), QString("refused"));
    const QString executedAt = first.value("executedAt").toString();
    QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)$")
                 .match(executedAt).hasMatch(), qPrintable(executedAt));

    // Delivered once: the next answer carries none.
    f.clock.advance(60000);
    QVERIFY(f.settle());
    QCOMPARE(received.size(), 2);

    // Entries without an id are skipped with a line; one without a command
    // text is passed on once, so that it is answered as unknown.
    LogCapture log;
    f.sim.setHeartbeatExtra(QJsonObject{{"commands", QJsonArray{7, QJsonObject{{"id", "c-3"}},
                                                                 QJsonObject{{"command", "resetBox"}}}}});
    f.clock.advance(60000);
    QVERIFY(f.settle());
    QCOMPARE(received.size(), 3);
    QCOMPARE(received.last(), (QPair<QString, QString>{"c-3", ""}));
    QCOMPARE(log.startingWith("[Backend::CardBO] WARN: Ignoring command without an id").size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(f.sim.requests("command/status").size(), 3, 10000);
    QCOMPARE(f.sim.requests("command/status").last().json.toObject().value("id").toString(), QString("c-3"));
}

void TestCardBO::progressReported()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    LogCapture log;
    // In any state, the stopped one included.
    bool done = false;
    f.bo->sendProgress("Downloading", 42).done([&] { done = true; });
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
    const CardBOSim::Request request = f.sim.requests("operation/status").value(0);
    QCOMPARE(request.method, QByteArray("PUT"));
    QCOMPARE(request.query.toString(), QString("progress=42&operation=Downloading"));
    QVERIFY(request.body.isEmpty());
    QVERIFY(log.contains(QtInfoMsg, "[Backend::CardBO] Sending progress : [42%%] Downloading"));

    bool cleared = false;
    f.bo->clearProgress().done([&] { cleared = true; });
    QTRY_VERIFY_WITH_TIMEOUT(cleared, 10000);
    QCOMPARE(f.sim.requests("operation/status").value(1).method, QByteArray("DELETE"));
}

void TestCardBO::badHeartbeatAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("expected");
    QTest::newRow("not JSON") << 200 << QByteArray("<html>oops</html>") << int(CardBO::Online);
    QTest::newRow("array") << 200 << QByteArray("[1,2,3]") << int(CardBO::Online);
    QTest::newRow("truncated") << 200 << QByteArray(R"({"commands":[{"id":)") << int(CardBO::Online);
    QTest::newRow("wrong member types")
        << 200
        << QByteArray(R"({"blacklistVersion":5,"softwareVersion":[1],"configUpdatedAt":7,"commands":"resetBox"})")
        << int(CardBO::Online);
    QTest::newRow("server error") << 500 << QByteArray("{}") << int(CardBO::Init);
    QTest::newRow("empty 204") << 204 << QByteArray() << int(CardBO::Online);
}

void TestCardBO::badHeartbeatAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, expected);
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.sim.script("heartbeat", {status, body, 0, false, false, 1});
    QSignalSpy commands(f.bo.get(), &CardBO::commandReceived);
    f.bo->start();
    f.clock.advance(500);
    QVERIFY(f.settle());
    QCOMPARE(int(f.bo->state()), expected);
    QCOMPARE(commands.count(), 0);
    QCOMPARE(f.sim.requestCount("blacklist"), 0);
    QVERIFY(f.terminal.updates.isEmpty());
}

void TestCardBO::badRegistrationAnswerKeepsNotRegistered()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls, false));
    LogCapture log;
    f.sim.script("register", {201, R"({"id":3})", 0, false, false, 1});
    f.sim.script("register", {200, "garbage", 0, false, false, 1});
    f.bo->start();
    f.clock.advance(500);
    for (int i = 0; i < 2; ++i) {
        f.clock.advance(30000);
        QVERIFY(f.settle());
        QCOMPARE(f.bo->state(), CardBO::NotRegistered);
    }
    QCOMPARE(log.startingWith("[Backend::CardBO] ERROR: Registration response without API key").size(), 2);
    QCOMPARE(f.db->param("apiKey").toString(), QString());
    f.clock.advance(30000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Init);
}

void TestCardBO::foreignServerCertificate()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls, false));
    f.sim.stop();
    QVERIFY(f.sim.setCertificates(m_tls.otherServerCert(), m_tls.otherServerKey(), m_tls.caCert()));
    QVERIFY(f.sim.start());
    LogCapture log;
    f.bo->start();
    f.clock.advance(500);
    f.clock.advance(30000);
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::NotRegistered);
    QCOMPARE(f.sim.requestCount(), 0);
    QVERIFY(!log.startingWith("[Backend::CardBO] ERROR: Operation failed : (0) ").isEmpty());

    // A transaction to that server stays pending.
    f.bo->sendTransaction(CardBOFixture::transaction("t-foreign"));
    QVERIFY(f.settle());
    const Backend::Transaction::Ptr row = f.row("t-foreign");
    QVERIFY(row);
    QCOMPARE(row->sendDetails().status, QString("PENDING"));
    QCOMPARE(row->sendDetails().respStatus, 0);
    QVERIFY(f.sim.acceptedTransactions().isEmpty());
}

void TestCardBO::cardBoSettingsReapplied()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    LogCapture log;
    f.config->set("card-bo/ignoreSslErrors", true);
    QVERIFY(log.contains(QtWarningMsg, "[Backend::CardBO] WARN: Configuration changed. Applying."));
    QVERIFY(log.contains(QtInfoMsg, "[Backend::CardBO]   card-bo/ignoreSslErrors : true"));
    QVERIFY(f.bo->client()->ignoreSslErrors());
    log.clear();
    f.config->set("barrier/url", QStringLiteral("modbus://127.0.0.1:502"));
    QVERIFY(log.startingWith("[Backend::CardBO]").isEmpty());

    // One change set that also carries secrets: every key is listed, the
    // secrets masked as everywhere else. The secrets are ones nothing else
    // prints (a port, a time or a process id holds a short number).
    for (const char* key : {"mqtt/password", "gui/settingsPin", "esb/url"})
        f.config->set(key, QString());
    log.clear();
    f.config->fromJson(QJsonObject{
        {"card-bo", QJsonObject{{"hbPolicy", "always"}}},
        {"mqtt", QJsonObject{{"password", "Mqtt-S3cret-Qz7w"}}},
        {"gui", QJsonObject{{"settingsPin", "5820391746"}}},
        {"esb", QJsonObject{{"url", "http://esbuser:EsbPa55Kx91@127.0.0.1:8090/esb"}}},
    });
    QVERIFY(log.contains(QtInfoMsg, "[Backend::CardBO]   card-bo/hbPolicy : always"));
    QVERIFY(log.contains(QtInfoMsg, "[Backend::CardBO]   mqtt/password : ********"));
    QVERIFY(log.contains(QtInfoMsg, "[Backend::CardBO]   gui/settingsPin : ********"));
    QVERIFY(log.contains(QtInfoMsg, "[Backend::CardBO]   esb/url : http://esbuser:********@127.0.0.1:8090/esb"));
    for (const char* secret : {"Mqtt-S3cret-Qz7w", "5820391746", "EsbPa55Kx91"})
        QVERIFY2(log.startingWith("[Backend::CardBO]").filter(secret).isEmpty(), secret);
    // The store itself keeps them.
    QCOMPARE(f.config->get("esb/url").toString(), QString("http://esbuser:EsbPa55Kx91@127.0.0.1:8090/esb"));
}

void TestCardBO::lateAnswersAfterStop()
{
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    f.sim.script("heartbeat", {200, "{}", 300, false, false, 1});
    f.sim.script("heartbeat", {403, R"({"errorCode":"DEVICE_DISABLED"})", 300, false, false, 1});
    f.bo->start();
    f.clock.advance(500);
    QTRY_COMPARE_WITH_TIMEOUT(f.sim.requestCount("heartbeat"), 1, 10000);
    f.bo->stop();
    QVERIFY(f.settle());
    // The answer of the earlier run is recorded, but moves no state.
    QCOMPARE(f.bo->state(), CardBO::Stopped);
    QVERIFY(f.bo->lastComms().isValid());

    f.bo->start();
    f.clock.advance(f.bo->tickTimer()->remainingTime());
    QTRY_COMPARE_WITH_TIMEOUT(f.sim.requestCount("heartbeat"), 2, 10000);
    f.bo->stop();
    QVERIFY(f.settle());
    QCOMPARE(f.bo->state(), CardBO::Stopped);
}

QTEST_GUILESS_MAIN(TestCardBO)
#include "tst_cardbo.moc"

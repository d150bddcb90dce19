#include "backend/cardbo.h"
#include "backend/database.h"
#include "backend/esb.h"
#include "core/config.h"
#include "core/mqttclient.h"
#include "gui/guimanager.h"
#include "sim/lanesim.h"
#include "terminal/session.h"
#include "terminal/storagebox.h"
#include "tests/gui/guitestenv.h"
#include "tests/support/immutablefiles.h"
#include "tests/support/mosquittobroker.h"
#include "tests/support/settingssandbox.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>

using manager::MqttClient;

namespace
{

struct Message
{
    QString topic;
    QByteArray payload;
    QJsonObject json() const { return QJsonDocument::fromJson(payload).object(); }
};

} // namespace

// The terminal's own service topics, over a real broker: what it publishes
// retained, the requests it answers, the remote card test and the back
// office's commands.
class TestServiceTopics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void retainedTopicsOnConnection();
    void statusKeyByKey();
    void getRequests_data();
    void getRequests();
    void topicsOutsideTheBaseIgnored();
    void configSetAppliesEveryKeyAndPublishesOnce();
    void configSecretsMaskedAndKeptOnWriteBack();
    void urlFormsMaskedAndKeptOnWriteBack_data();
    void urlFormsMaskedAndKeptOnWriteBack();
    void receivedPayloadsLoggedMasked_data();
    void receivedPayloadsLoggedMasked();
    void configSetRefusesWhatCutsTheTerminalOff();
    void subscriptionsOncePerBase();
    void boxReset_data();
    void boxReset();
    void refusedTestRequests_data();
    void refusedTestRequests();
    void remoteTestPasses();
    void remoteTestWaitsForCardAndRefusesSecond();
    void remoteTestFails();
    void cancelRequests();
    void backOfficeCommands_data();
    void backOfficeCommands();
    void exitAfterTwoSeconds();
    void heldTransactionInStatus_data();
    void heldTransactionInStatus();
    void linkChangePublishedWithTerminalState();

private:
    bool startGui(const QByteArray& extra = QByteArray());
    // The first message on `topic` from index `from` of the record on.
    bool waitMessage(const QString& topic, Message* found, int from = 0, int timeoutMs = 5000);
    int countOn(const QString& topic, int from = 0) const;
    // Connects a client of the test's own that records what it receives on
    // `filter` into `got`, the retained messages first.
    void connectLate(MqttClient* late, const QString& filter, QList<Message>* got);
    bool request(const QString& topic, const QByteArray& payload);
    // Once a request made now is answered, all that the terminal published
    // for the requests before it is here: its topics share one connection
    // each way. A cancel with no test running changes nothing, so it is
    // sent again while a subscription may still be on its way.
    bool roundTrip(const QString& base = QStringLiteral("test/ui"));
    // The screen as the terminal's state leaves it, with nothing left that
    // moves it by itself.
    bool guiSettled();
    // The card services of a lane on the test's broker.
    bool startLane(int cartridgeCount = -1);
    // A registered lane with its identity, Ready.
    bool startReadyLane();

    SettingsSandbox m_settings;
    std::unique_ptr<guitest::Env> m_env;
    std::unique_ptr<MosquittoBroker> m_broker;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<GUIManager> m_gui;
    std::unique_ptr<MqttClient> m_peer;
    std::unique_ptr<MqttClient> m_simClient;
    std::unique_ptr<LaneSim> m_sim;
    QList<Message> m_messages;
};

void TestServiceTopics::initTestCase()
{
    QCoreApplication::setApplicationName("kvet-terminal-ui");
    QCoreApplication::setApplicationVersion("0.0.7-6-d1od1ur8");
    guitest::captureLog();
    QVERIFY(m_settings.isValid());
}

void TestServiceTopics::init()
{
    m_env.reset(new guitest::Env);
    QVERIFY(m_env->isValid());
    m_broker.reset(new MosquittoBroker);
    QVERIFY2(m_broker->start(), qPrintable(m_broker->errorString()));
    m_messages.clear();
    guitest::clearLog();
}

void TestServiceTopics::cleanup()
{
    // The back office's key outlives the lane's folder: each test starts
    // unregistered.
    QSettings("zarn", "kvet-card-bo").remove("apiKey");
    m_gui.reset();
    m_sim.reset();
    m_simClient.reset();
    m_peer.reset();
    m_config.reset();
    m_broker.reset();
    m_env.reset();
}

bool TestServiceTopics::startGui(const QByteArray& extra)
{
    m_env->writeConfig(m_broker->port(), extra);
    m_config.reset(new Config(m_env->configPath(), GUIManager::Defaults));

    m_peer.reset(new MqttClient);
    m_peer->setPort(m_broker->port());
    m_peer->setRetryMillis(200);
    m_peer->setClientId("peer");
    connect(m_peer.get(), &MqttClient::received, this,
            [this](const QByteArray& data, const QByteArray& from) {
                m_messages.append({QString::fromUtf8(from), data});
            });
    m_peer->subscribe("test/ui/#", 0);
    m_peer->subscribe("other/ui/#", 0);
    QSignalSpy peerUp(m_peer.get(), &MqttClient::connected);
    m_peer->connect();
    if (!peerUp.wait(5000))
        return false;

    m_gui.reset(new GUIManager(*m_config, m_env->options()));
    // The count lives in the (sandboxed) settings store of the process.
    m_gui->terminal()->storageBox()->resetCount();
    Message status;
    if (!waitMessage("test/ui/status", &status))
        return false;
    // Let the start-up publications pass: the test counts what follows.
    QElapsedTimer quiet;
    QElapsedTimer total;
    quiet.start();
    total.start();
    int seen = m_messages.size();
    while (quiet.elapsed() < 300 && total.elapsed() < 5000) {
        QTest::qWait(20);
        if (m_messages.size() != seen) {
            seen = m_messages.size();
            quiet.restart();
        }
    }
    // A quiet broker is no settled screen: the start-up screen's time-out
    // and the back office link's first check (half a second after the
    // start, later on a loaded machine) still move it.
    QElapsedTimer settling;
    settling.start();
    while (!guiSettled() && settling.elapsed() < 15000)
        QTest::qWait(20);
    return guiSettled();
}

bool TestServiceTopics::guiSettled()
{
    Terminal* t = m_gui->terminal();
    // The link's timer keeps the first check's short interval until that
    // check has run.
    if (m_gui->screenTimer()->isActive()
        || t->cardBO()->tickTimer()->interval() == Backend::CardBO::FirstTickInterval)
        return false;
    const QString idle = GUIManager::idleScreen(t->state(), t->type(), t->reason(), m_gui->screen()).screen;
    return idle.isEmpty() || idle == m_gui->screen();
}

bool TestServiceTopics::roundTrip(const QString& base)
{
    static int n = 0;
    QElapsedTimer total;
    total.start();
    while (total.elapsed() < 15000) {
        const QString id = QStringLiteral("round-trip-%1").arg(++n);
        const int from = m_messages.size();
        Message answer;
        if (!request(base + "/test/cancel/request/" + id, "{}"))
            return false;
        if (waitMessage(base + "/test/cancel/response/" + id, &answer, from, 1000))
            return true;
    }
    return false;
}

bool TestServiceTopics::waitMessage(const QString& topic, Message* found, int from, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        for (int i = from; i < m_messages.size(); ++i) {
            if (m_messages.at(i).topic == topic) {
                *found = m_messages.at(i);
                return true;
            }
        }
        QTest::qWait(10);
    }
    return false;
}

int TestServiceTopics::countOn(const QString& topic, int from) const
{
    int n = 0;
    for (int i = from; i < m_messages.size(); ++i)
        n += m_messages.at(i).topic == topic ? 1 : 0;
    return n;
}

void TestServiceTopics::connectLate(MqttClient* late, const QString& filter, QList<Message>* got)
{
    late->setPort(m_broker->port());
    connect(late, &MqttClient::received, this, [got](const QByteArray& data, const QByteArray& from) {
        got->append({QString::fromUtf8(from), data});
    });
    late->subscribe(filter, 0);
    late->connect();
}

bool TestServiceTopics::request(const QString& topic, const QByteArray& payload)
{
    return m_peer->publish(payload, topic, 1, false);
}

bool TestServiceTopics::startLane(int cartridgeCount)
{
    m_simClient.reset(new MqttClient);
    m_simClient->setPort(m_broker->port());
    m_simClient->setClientId("lane-sim");
    QSignalSpy simUp(m_simClient.get(), &MqttClient::connected);
    m_simClient->connect();
    if (!simUp.wait(5000))
        return false;
    LaneSim::Options options;
    options.moveDelayMs = 10;
    options.searchDelayMs = 10;
    options.cartridgeCount = cartridgeCount;
    m_sim.reset(new LaneSim(*m_simClient, options));
    m_sim->start();
    // The terminal knows the lane once the dispenser has told its model.
    QElapsedTimer timer;
    timer.start();
    while (m_gui->terminal()->type() != Terminal::VendingType && timer.elapsed() < 10000)
        QTest::qWait(10);
    return m_gui->terminal()->type() == Terminal::VendingType;
}

void TestServiceTopics::retainedTopicsOnConnection()
{
    QVERIFY(startGui("[gui]\nsettingsPin=7305918264\n[mqtt]\npassword=s3cret-Vq7zR2mqtt\n"));

    // A client that comes later finds all three, retained.
    MqttClient late;
    QList<Message> got;
    connectLate(&late, "test/ui/+", &got);
    // The retained ones come first; later publications may follow.
    QMap<QString, Message> byTopic;
    const auto retained = [&got, &byTopic]() {
        byTopic.clear();
        for (const Message& m : got) {
            if (!byTopic.contains(m.topic))
                byTopic.insert(m.topic, m);
        }
        return byTopic.keys();
    };
    QTRY_COMPARE_WITH_TIMEOUT(retained(), (QStringList{"test/ui/config", "test/ui/info", "test/ui/status"}), 5000);

    // The indented form of the JSON document.
    QVERIFY(byTopic.value("test/ui/info").payload.contains("\n    \"terminal\": {"));

    const QJsonObject info = byTopic.value("test/ui/info").json();
    QCOMPARE(info.keys(), (QStringList{"terminal", "version"}));
    QCOMPARE(info.value("version").toString(), QString("0.0.7-6-d1od1ur8"));
    const QJsonObject terminal = info.value("terminal").toObject();
    QCOMPARE(terminal.keys(),
             (QStringList{"customsId", "customsName", "locationId", "locationName", "serialNum", "type"}));
    Terminal* t = m_gui->terminal();
    QCOMPARE(terminal.value("type").toString(), t->type());
    QCOMPARE(terminal.value("serialNum").toString(), t->serialNum());
    QCOMPARE(terminal.value("customsId").toString(), t->customsId());
    QCOMPARE(terminal.value("customsName").toString(), t->customsName());
    QCOMPARE(terminal.value("locationId").toString(), t->locationId());
    QCOMPARE(terminal.value("locationName").toString(), t->locationName());
    for (const QString& key : terminal.keys())
        QVERIFY2(terminal.value(key).isString(), qPrintable(key));

    // Every key of the configuration, the secrets masked.
    const QJsonObject config = byTopic.value("test/ui/config").json();
    QCOMPARE(config.keys(), m_config->toJson().keys());
    QCOMPARE(config.value("gui").toObject().value("settingsPin").toString(), QString("********"));
    QCOMPARE(config.value("mqtt").toObject().value("password").toString(), QString("********"));
    QCOMPARE(config.value("mqtt").toObject().value("base").toString(), QString("test/ui"));
    QCOMPARE(config.value("gui").toObject().value("locale").toString(), QString("en_US"));
    for (const Message& m : got) {
        QVERIFY(!m.payload.contains("7305918264"));
        QVERIFY(!m.payload.contains("s3cret-Vq7zR2mqtt"));
    }
}

void TestServiceTopics::statusKeyByKey()
{
    QVERIFY(startGui());
    Terminal* t = m_gui->terminal();
    const int from = m_messages.size();
    // The count's change is published with the level it leads to.
    t->storageBox()->incrCount(3);
    Message message;
    QElapsedTimer waited;
    waited.start();
    bool counted = false;
    while (!counted && waited.elapsed() < 5000) {
        QVERIFY(waitMessage("test/ui/status", &message, from));
        for (int i = from; i < m_messages.size() && !counted; ++i) {
            if (m_messages.at(i).topic == "test/ui/status"
                && m_messages.at(i).json().value("box").toObject().value("count") == QJsonValue(3)) {
                message = m_messages.at(i);
                counted = true;
            }
        }
        if (!counted)
            QTest::qWait(10);
    }
    QVERIFY(counted);
    QCOMPARE(message.json().value("box").toObject().value("count"), QJsonValue(3));
    QCOMPARE(message.json().value("box").toObject().value("percent"), QJsonValue(t->storageBox()->levelPercent()));
    QVERIFY(t->storageBox()->levelPercent() > 0);
    const auto name = [](auto value) {
        return QString::fromLatin1(QMetaEnum::fromType<decltype(value)>().valueToKey(int(value)));
    };
    // The links may still be leaving their first state: a status published
    // on its own just before may reach us after the request. Asked again
    // until one shows the parts as they are now.
    const auto current = [&](const QJsonObject& status) {
        return status.value("cardBo").toObject().value("state").toString() == name(t->cardBO()->state())
               && status.value("barrier").toObject().value("state").toString() == name(t->barrier()->state())
               && status.value("esb").toObject().value("state").toString() == name(t->esb()->state());
    };
    QJsonObject status;
    QElapsedTimer asking;
    asking.start();
    do {
        const int beforeGet = m_messages.size();
        QVERIFY(request("test/ui/status/get", "{}"));
        QVERIFY(waitMessage("test/ui/status", &message, beforeGet));
        status = message.json();
    } while (!current(status) && asking.elapsed() < 10000);

    QCOMPARE(status.keys(), (QStringList{"barrier", "box", "button", "cardBo", "cardLevel", "cardLevel%", "error",
                                         "esb", "loop", "occupied", "service", "state", "technician", "uptime"}));
    const QJsonObject cardBo = status.value("cardBo").toObject();
    QCOMPARE(cardBo.keys(), (QStringList{"blacklist", "failed", "lastComms", "pending", "reason", "state"}));
    QCOMPARE(cardBo.value("state").toString(), name(t->cardBO()->state()));
    QCOMPARE(cardBo.value("reason"),
             t->cardBO()->reason().isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(t->cardBO()->reason()));
    QCOMPARE(cardBo.value("lastComms"), QJsonValue(QJsonValue::Null));
    QCOMPARE(cardBo.value("blacklist").toString(), t->cardBO()->blacklistVer());
    QVERIFY(cardBo.value("blacklist").isString());
    QCOMPARE(cardBo.value("pending"), QJsonValue(t->database()->transCount("PENDING")));
    QCOMPARE(cardBo.value("failed"), QJsonValue(t->database()->transCount("FAILED")));

    const QJsonObject barrier = status.value("barrier").toObject();
    QCOMPARE(barrier.keys(), (QStringList{"isOpen", "lastChange", "state"}));
    QCOMPARE(barrier.value("state").toString(), name(t->barrier()->state()));
    QCOMPARE(barrier.value("isOpen"), QJsonValue(false));
    QCOMPARE(barrier.value("lastChange"), QJsonValue(QJsonValue::Null));

    const QJsonObject button = status.value("button").toObject();
    QCOMPARE(button.keys(), (QStringList{"isPressed", "lastChange"}));
    QCOMPARE(button.value("isPressed"), QJsonValue(false));
    const QJsonObject loop = status.value("loop").toObject();
    QCOMPARE(loop.keys(), (QStringList{"isOccupied", "lastChange"}));
    QCOMPARE(loop.value("isOccupied"), QJsonValue(false));

    const QJsonObject box = status.value("box").toObject();
    QCOMPARE(box.keys(), (QStringList{"capacity", "count", "level", "percent"}));
    QCOMPARE(box.value("capacity"), QJsonValue(250));
    QCOMPARE(box.value("count"), QJsonValue(3));
    QCOMPARE(box.value("level"), QJsonValue(t->storageBox()->level()));
    QCOMPARE(box.value("percent"), QJsonValue(t->storageBox()->levelPercent()));

    const QJsonObject esb = status.value("esb").toObject();
    QCOMPARE(esb.keys(), (QStringList{"lastComms", "reason", "state", "version"}));
    QCOMPARE(esb.value("state").toString(), name(t->esb()->state()));
    QCOMPARE(esb.value("version"), QJsonValue(QJsonValue::Null));

    QCOMPARE(status.value("cardLevel"), QJsonValue(t->cardLevel()));
    QCOMPARE(status.value("cardLevel%"), QJsonValue(t->cardLevelPercent()));
    QVERIFY(status.value("uptime").isDouble());
    QVERIFY(qAbs(status.value("uptime").toInt() - t->uptime()) <= 5);
    QCOMPARE(status.value("state"), QJsonValue(QString("Error")));
    QCOMPARE(status.value("error"), QJsonValue(t->reason()));
    // The session of a lane without engine is stopped: that counts as
    // occupied.
    QCOMPARE(status.value("occupied"), QJsonValue(true));
    QCOMPARE(status.value("technician"), QJsonValue(false));
    QCOMPARE(status.value("service"), QJsonValue(true));

    // A settings login republishes the status with the technician.
    // (Earlier publications may still be on their way: the last one counts.)
    const auto lastStatus = [this]() {
        for (int i = m_messages.size() - 1; i >= 0; --i) {
            if (m_messages.at(i).topic == "test/ui/status")
                return m_messages.at(i).json();
        }
        return QJsonObject();
    };
    m_gui->settingsLoginRequest("8642");
    QTRY_COMPARE_WITH_TIMEOUT(lastStatus().value("technician"), QJsonValue(true), 5000);
    t->session()->setState(Session::Idle);
    m_gui->settingsLogoutRequest();
    QTRY_COMPARE_WITH_TIMEOUT(lastStatus().value("technician"), QJsonValue(false), 5000);
    QCOMPARE(lastStatus().value("occupied"), QJsonValue(false));
}

void TestServiceTopics::getRequests_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("key"); // a key the answer carries

    QTest::newRow("info") << "test/ui/info/get" << "test/ui/info" << "version";
    QTest::newRow("status") << "test/ui/status/get" << "test/ui/status" << "service";
    QTest::newRow("config") << "test/ui/config/get" << "test/ui/config" << "mqtt";
}

void TestServiceTopics::getRequests()
{
    QFETCH(QString, request);
    QFETCH(QString, answer);
    QFETCH(QString, key);

    QVERIFY(startGui());
    const int from = m_messages.size();
    // The payload is not looked at.
    QVERIFY(this->request(request, "not json"));
    QVERIFY(roundTrip());
    Message message;
    QVERIFY(waitMessage(answer, &message, from));
    QVERIFY2(message.json().contains(key), message.payload.constData());
    QCOMPARE(guitest::logCount(("[GUIManager] Message received : " + request).toUtf8()), 1);
    // One answer, nothing else published. The status also goes out on its
    // own whenever a part of the terminal changes state (a service found
    // offline on a loaded machine, ...): for it only the answer is certain.
    if (answer == "test/ui/status")
        QVERIFY(countOn(answer, from) >= 1);
    else
        QCOMPARE(countOn(answer, from), 1);
}

void TestServiceTopics::topicsOutsideTheBaseIgnored()
{
    QVERIFY(startGui());
    const int from = m_messages.size();
    // The one client also delivers the lane's remote-control topics here.
    QVERIFY(request("zarn/ui/camera/trigger", "{}"));
    QVERIFY(request("test/ui/status/get", "{}"));
    QVERIFY(roundTrip());
    QTRY_COMPARE_WITH_TIMEOUT(guitest::logCount("[Terminal] On Camera trigger from MQTT"), 1, 5000);
    QCOMPARE(guitest::logCount("Message received : zarn/ui"), 0);
    QCOMPARE(guitest::logCount("[GUIManager] Message received : test/ui/status/get"), 1);
    QVERIFY(countOn("test/ui/status", from) >= 1);
    QCOMPARE(countOn("test/ui/info", from), 0);
}

void TestServiceTopics::configSetAppliesEveryKeyAndPublishesOnce()
{
    QVERIFY(startGui());
    m_gui->setLanguage("en_US");
    QSignalSpy cursor(m_gui.get(), &GUIManager::showCursorChanged);
    QSignalSpy language(m_gui.get(), &GUIManager::languageChanged);
    const int from = m_messages.size();
    QVERIFY(request("test/ui/config/set", R"({"gui": {"locale": "el_GR", "showCursor": false}})"));
    QTRY_COMPARE_WITH_TIMEOUT(m_gui->language(), QString("el_GR"), 5000);
    QCOMPARE(cursor.count(), 1);
    QCOMPARE(language.count(), 1);
    QCOMPARE(m_gui->showCursor(), false);
    QCOMPARE(QCoreApplication::translate("GUIManager", "Please wait"), QString::fromUtf8("Παρακαλώ περιμένετε"));

    Message message;
    QVERIFY(waitMessage("test/ui/config", &message, from));
    QCOMPARE(message.json().value("gui").toObject().value("locale").toString(), QString("el_GR"));
    QCOMPARE(message.json().value("gui").toObject().value("showCursor"), QJsonValue(false));
    // A later request is answered after the change's own publication: one
    // publication for the change, one for the request.
    const int afterSet = m_messages.size();
    QVERIFY(request("test/ui/config/get", "{}"));
    QVERIFY(waitMessage("test/ui/config", &message, afterSet));
    QTRY_COMPARE_WITH_TIMEOUT(countOn("test/ui/config", from), 2, 5000);
    // Nothing trails in. (A status may come at any time on its own: only
    // an answer to a request of ours shows that the earlier ones are done.)
    QVERIFY(roundTrip());
    QCOMPARE(countOn("test/ui/config", from), 2);

    // Not a JSON object: nothing stored, nothing published.
    const int beforeBad = m_messages.size();
    QVERIFY(request("test/ui/config/set", "[1, 2]"));
    QVERIFY(roundTrip());
    QCOMPARE(countOn("test/ui/config", beforeBad), 0);
    QCOMPARE(guitest::logCount("[GUIManager] WARN: Ignoring configuration request that is no JSON object"), 1);
    QLocale::setDefault(QLocale::c());
    m_gui->setLanguage("en_US");
}

// With the terminal's own defaults: values that would cut the terminal off
// its broker or its services are refused and named, the rest of the message
// is applied, and the terminal still answers on its topics.
void TestServiceTopics::configSetRefusesWhatCutsTheTerminalOff()
{
    QVERIFY(startGui());
    const QJsonObject before = m_config->toJson();
    const int from = m_messages.size();
    QVERIFY(request("test/ui/config/set", R"({"mqtt": {"host": "10.9.9.9", "port": 99999, "base": ""},
                                              "topics": {"rfid": "#"},
                                              "card-bo": {"ignoreSslErrors": "abc"},
                                              "gui": {"displayOffMin": 0, "settingsPin": ""}})"));
    Message message;
    QVERIFY(waitMessage("test/ui/config", &message, from));
    QCOMPARE(message.json().value("gui").toObject().value("displayOffMin").toInt(-1), 0);
    for (const char* group : {"mqtt", "topics", "card-bo"})
        QCOMPARE(message.json().value(group).toObject(), before.value(group).toObject());
    QCOMPARE(m_config->get("gui/settingsPin").toString(), QString("8642"));
    for (const char* key : {"mqtt/host", "mqtt/port", "mqtt/base", "topics/rfid", "card-bo/ignoreSslErrors",
                            "gui/settingsPin"})
        QCOMPARE(guitest::logCount(QByteArray("[Config] WARN: Refused configuration value : ") + key + "="), 1);

    // Still on the broker, under its base.
    QVERIFY(roundTrip());
    const int later = m_messages.size();
    QVERIFY(request("test/ui/status/get", "{}"));
    QVERIFY(waitMessage("test/ui/status", &message, later));
    QCOMPARE(message.json().value("service"), QJsonValue(true));
}

// A tool that reads the configuration and writes it back whole must not
// store the mask as PIN, password or the password of a URL; no secret
// reaches the log.
void TestServiceTopics::configSecretsMaskedAndKeptOnWriteBack()
{
    const QString esbUrl("http://esbuser:esbpass-Kx4fT9@127.0.0.1:9/esb");
    const QString cameraUrl("http://cam:campass-Hd3sW8@127.0.0.2");
    // The barrier's address may go without a scheme (and here without a
    // port, so it is never tried).
    const QString barrierUrl("op:barpass-Zt5qW3@127.0.0.1");
    QVERIFY(startGui("[gui]\nsettingsPin=7305918264\n[mqtt]\npassword=s3cret-Vq7zR2mqtt\n[esb]\nurl=" +
                     esbUrl.toUtf8() + "\n[cameras]\nalpr2=" + cameraUrl.toUtf8() + "\n[barrier]\nurl=" +
                     barrierUrl.toUtf8() + "\n"));
    const int from = m_messages.size();
    QVERIFY(request("test/ui/config/get", "{}"));
    Message message;
    QVERIFY(waitMessage("test/ui/config", &message, from));
    QJsonObject config = message.json();
    // A URL keeps all but its password.
    QCOMPARE(config.value("esb").toObject().value("url").toString(),
             QString("http://esbuser:********@127.0.0.1:9/esb"));
    QCOMPARE(config.value("cameras").toObject().value("alpr2").toString(), QString("http://cam:********@127.0.0.2"));
    QCOMPARE(config.value("barrier").toObject().value("url").toString(), QString("op:********@127.0.0.1"));
    QJsonObject gui = config.value("gui").toObject();
    gui.insert("showErrorDesc", true);
    config.insert("gui", gui);

    const int beforeSet = m_messages.size();
    QVERIFY(request("test/ui/config/set", QJsonDocument(config).toJson()));
    QVERIFY(waitMessage("test/ui/config", &message, beforeSet));
    QCOMPARE(m_config->get("gui/showErrorDesc").toBool(), true);
    QCOMPARE(m_config->get("gui/settingsPin").toString(), QString("7305918264"));
    QCOMPARE(m_config->get("mqtt/password").toString(), QString("s3cret-Vq7zR2mqtt"));
    QCOMPARE(m_config->get("esb/url").toString(), esbUrl);
    QCOMPARE(m_config->get("cameras/alpr2").toString(), cameraUrl);
    QCOMPARE(m_config->get("barrier/url").toString(), barrierUrl);
    QCOMPARE(message.json().value("gui").toObject().value("settingsPin").toString(), QString("********"));
    // The write-back repeats what was published: nothing to warn of.
    const QByteArray maskedWarning = "[GUIManager] WARN: Ignoring masked value of ";
    QCOMPARE(guitest::logCount(maskedWarning), 0);

    // A masked URL that is not the one published (another host, another
    // path) stands for no known password: dropped, and said so by key. The
    // mask of a PIN that differs from nothing stays a plain write-back.
    QVERIFY(request("test/ui/config/set", R"({"esb": {"url": "http://esbuser:********@127.0.0.3:9/esb"},
                                              "cameras": {"alpr2": "http://cam:********@127.0.0.2/other"},
                                              "gui": {"settingsPin": "********"}})"));
    QTRY_COMPARE_WITH_TIMEOUT(guitest::logCount(maskedWarning), 2, 5000);
    QCOMPARE(guitest::logCount(maskedWarning + "esb/url : it differs from the stored one; send it with its secret"), 1);
    QCOMPARE(guitest::logCount(maskedWarning + "cameras/alpr2 : "), 1);
    QCOMPARE(m_config->get("esb/url").toString(), esbUrl);
    QCOMPARE(m_config->get("cameras/alpr2").toString(), cameraUrl);
    QCOMPARE(m_config->get("gui/settingsPin").toString(), QString("7305918264"));

    // A URL with a real new password is taken, and published masked.
    const int beforeUrl = m_messages.size();
    QVERIFY(request("test/ui/config/set",
                    "{\"esb\": {\"url\": \"http://esbuser:newpass-Nb6yL1@127.0.0.1:9/esb\"}}"));
    QVERIFY(waitMessage("test/ui/config", &message, beforeUrl));
    QCOMPARE(m_config->get("esb/url").toString(), QString("http://esbuser:newpass-Nb6yL1@127.0.0.1:9/esb"));
    QCOMPARE(message.json().value("esb").toObject().value("url").toString(),
             QString("http://esbuser:********@127.0.0.1:9/esb"));
    // The stored file keeps it as it is.
    QSettings file(m_env->configPath(), QSettings::IniFormat);
    QCOMPARE(file.value("esb/url").toString(), QString("http://esbuser:newpass-Nb6yL1@127.0.0.1:9/esb"));

    // A real new PIN is taken, and never logged.
    const int beforePin = m_messages.size();
    QVERIFY(request("test/ui/config/set", R"({"gui": {"settingsPin": "6190473825"}})"));
    QVERIFY(waitMessage("test/ui/config", &message, beforePin));
    QCOMPARE(m_config->get("gui/settingsPin").toString(), QString("6190473825"));
    m_gui->settingsLoginRequest("6190473825");
    QVERIFY(m_gui->sessionManager()->sessionActive());

    const QByteArray log = guitest::logText();
    QVERIFY(log.contains("[GUIManager] Data : "));
    for (const char* secret : {"7305918264", "s3cret-Vq7zR2mqtt", "6190473825", "esbpass-Kx4fT9",
                               "campass-Hd3sW8", "newpass-Nb6yL1", "barpass-Zt5qW3"}) {
        for (const QByteArray& line : log.split('\n'))
            QVERIFY2(!line.contains(secret), line.constData());
    }
}

// A URL key's value in any form: the configuration print, the barrier's
// lines and the retained configuration show it without its password, and
// the retained document written back keeps the stored secret.
void TestServiceTopics::urlFormsMaskedAndKeptOnWriteBack_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("published");
    QTest::addColumn<QString>("secret");
    // No port: the barrier never tries these.
    QTest::newRow("barrier, no scheme") << "barrier/url" << "op:barpass-Ub3kD9@127.0.0.1"
                                        << "op:********@127.0.0.1" << "barpass-Ub3kD9";
    QTest::newRow("barrier, no scheme, :// in the path")
        << "barrier/url" << "op:barpass-Fw8hN2@127.0.0.1/a://b" << "op:********@127.0.0.1/a://b" << "barpass-Fw8hN2";
    QTest::newRow("barrier, no scheme, // in the path")
        << "barrier/url" << "op:barpass-Cz6pL4@127.0.0.1/x//y" << "op:********@127.0.0.1/x//y" << "barpass-Cz6pL4";
    QTest::newRow("barrier, no scheme, // in the query")
        << "barrier/url" << "op:barpass-Qe1rT7@127.0.0.1?a//b" << "op:********@127.0.0.1?a//b" << "barpass-Qe1rT7";
    QTest::newRow("camera, no scheme, :// in the query")
        << "cameras/ccr1" << "admin:campass-Vy5gJ3@127.0.0.2/axis?src=rtsp://cam"
        << "admin:********@127.0.0.2/axis?src=rtsp://cam" << "campass-Vy5gJ3";
}

void TestServiceTopics::urlFormsMaskedAndKeptOnWriteBack()
{
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(QString, published);
    QFETCH(QString, secret);
    const QStringList group = key.split('/');
    QVERIFY(startGui(("[" + group.at(0) + "]\n" + group.at(1) + "=" + stored + "\n").toUtf8()));

    // What a client that comes later finds.
    MqttClient late;
    QList<Message> got;
    connectLate(&late, "test/ui/config", &got);
    QTRY_VERIFY_WITH_TIMEOUT(!got.isEmpty(), 5000);
    QJsonObject config = got.first().json();
    QCOMPARE(config.value(group.at(0)).toObject().value(group.at(1)).toString(), published);

    QJsonObject gui = config.value("gui").toObject();
    gui.insert("showErrorDesc", true);
    config.insert("gui", gui);
    const int beforeSet = m_messages.size();
    QVERIFY(request("test/ui/config/set", QJsonDocument(config).toJson()));
    Message message;
    QVERIFY(waitMessage("test/ui/config", &message, beforeSet));
    QCOMPARE(m_config->get("gui/showErrorDesc").toBool(), true);
    QCOMPARE(m_config->get(key).toString(), stored);
    QCOMPARE(guitest::logCount("[GUIManager] WARN: Ignoring masked value of "), 0);

    const QByteArray log = guitest::logText();
    QVERIFY(log.contains("[Config]  " + key.toUtf8()));
    QVERIFY(log.contains("[GUIManager] Data : "));
    for (const QByteArray& line : log.split('\n'))
        QVERIFY2(!line.contains(secret.toUtf8()), line.constData());
}

// A received message's debug line shows its payload as the MQTT client's
// own line does: an object masked on every topic, on a configuration topic
// anything else only as its size.
void TestServiceTopics::receivedPayloadsLoggedMasked_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("object on a cancel") << "test/ui/test/cancel/request/7"
                                        << QByteArray(R"({"mqtt":{"password":"rq-s3cret-Hn4wZ8"}})")
                                        << QByteArray(R"({"mqtt":{"password":"********"}})");
    QTest::newRow("url on a status request") << "test/ui/status/get"
                                             << QByteArray(R"({"esb":{"url":"http://u:rq-s3cret-Hn4wZ8@h/x"}})")
                                             << QByteArray(R"({"esb":{"url":"http://u:********@h/x"}})");
    QTest::newRow("list on config/set") << "test/ui/config/set"
                                        << QByteArray(R"(["mqtt/password","rq-s3cret-Hn4wZ8"])")
                                        << QByteArray("<36 bytes, not a JSON object>");
    QTest::newRow("text on config/get") << "test/ui/config/get" << QByteArray("rq-s3cret-Hn4wZ8")
                                        << QByteArray("<16 bytes, not a JSON object>");
    QTest::newRow("list elsewhere") << "test/ui/test/cancel/request/8" << QByteArray(R"(["a",1])")
                                    << QByteArray(R"(["a",1])");
}

void TestServiceTopics::receivedPayloadsLoggedMasked()
{
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, logged);
    QVERIFY(startGui());
    QVERIFY(request(topic, payload));
    const QByteArray line = "[GUIManager] Data : " + logged;
    const auto lines = [&line]() {
        int n = 0;
        for (const QByteArray& each : guitest::logText().split('\n'))
            n += each.endsWith(line) ? 1 : 0;
        return n;
    };
    QTRY_COMPARE_WITH_TIMEOUT(lines(), 1, 5000);
    QCOMPARE(guitest::logText().contains("rq-s3cret-Hn4wZ8"), false);
}

// The client makes its subscriptions again on every connection: the
// manager adds its request topics once per base.
void TestServiceTopics::subscriptionsOncePerBase()
{
    m_broker->setVerbose(true);
    m_broker.reset(new MosquittoBroker);
    QVERIFY(m_broker->start());
    QVERIFY(startGui());
    QSignalSpy up(m_gui->mqtt(), &MqttClient::connected);
    const int first = guitest::logCount("[MqttClient] Subscribing to 'test/ui/info/get'");
    QVERIFY(first >= 1);
    for (int i = 1; i <= 3; ++i) {
        QVERIFY(m_broker->restart());
        QVERIFY(up.wait(10000));
        QTRY_VERIFY_WITH_TIMEOUT(m_peer->isConnected(), 10000);
        // Each new connection subscribes each topic once more, not once
        // per connection so far.
        QTRY_COMPARE_WITH_TIMEOUT(guitest::logCount("[MqttClient] Subscribing to 'test/ui/info/get'"), first + i,
                                  5000);
        QCOMPARE(guitest::logCount("[MqttClient] Subscribing to 'test/ui/box/reset/request/+'"), first + i);
    }

    // One request, one answer, once both ends hold their subscriptions.
    Message message;
    QVERIFY(roundTrip());
    const int from = m_messages.size();
    QVERIFY(request("test/ui/info/get", "{}"));
    QVERIFY(waitMessage("test/ui/info", &message, from));
    QVERIFY(roundTrip());
    QCOMPARE(countOn("test/ui/info", from), 1);

    // A new base: its topics subscribed on the connection that follows;
    // the old base no longer answered.
    up.clear();
    m_config->set("mqtt/base", "other/ui");
    QVERIFY(up.wait(10000));
    QTRY_COMPARE_WITH_TIMEOUT(guitest::logCount("[MqttClient] Subscribing to 'other/ui/info/get'"), first, 5000);
    QVERIFY(roundTrip("other/ui"));
    const int afterMove = m_messages.size();
    QVERIFY(request("test/ui/info/get", "{}"));
    QVERIFY(request("other/ui/info/get", "{}"));
    QVERIFY(waitMessage("other/ui/info", &message, afterMove));
    QVERIFY(roundTrip("other/ui"));
    QCOMPARE(countOn("test/ui/info", afterMove), 0);
    QCOMPARE(guitest::logCount("[MqttClient] Subscribing to 'test/ui/info/get'"), first + 4);
}

void TestServiceTopics::boxReset_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("answer");

    QTest::newRow("with id") << "test/ui/box/reset/request/abc" << "test/ui/box/reset/response/abc";
    QTest::newRow("empty id") << "test/ui/box/reset/request/" << "test/ui/box/reset/response";
}

void TestServiceTopics::boxReset()
{
    QFETCH(QString, request);
    QFETCH(QString, answer);

    QVERIFY(startGui());
    m_gui->terminal()->storageBox()->incrCount(7);
    const int from = m_messages.size();
    QVERIFY(this->request(request, ""));
    Message message;
    QVERIFY(waitMessage(answer, &message, from));
    QCOMPARE(message.json(), (QJsonObject{{"result", true}, {"error", QJsonValue::Null}}));
    QCOMPARE(m_gui->terminal()->storageBox()->count(), 0);
    // The count's change republishes the status.
    const auto lastStatusCount = [this]() {
        for (int i = m_messages.size() - 1; i >= 0; --i) {
            if (m_messages.at(i).topic == "test/ui/status")
                return m_messages.at(i).json().value("box").toObject().value("count").toInt(-1);
        }
        return -1;
    };
    QTRY_COMPARE_WITH_TIMEOUT(lastStatusCount(), 0, 5000);
}

void TestServiceTopics::refusedTestRequests_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<Session::State>("session");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QJsonObject>("expected");

    QTest::newRow("not JSON") << "test/ui/test/request/7" << QByteArray("dispense please") << Session::Stopped
                              << "test/ui/test/response/7"
                              << QJsonObject{{"mode", ""}, {"result", false}, {"numberOfCards", 0},
                                             {"error", "Invalid test request"}};
    QTest::newRow("unknown mode") << "test/ui/test/request/8" << QByteArray(R"({"mode": "fly", "numberOfCards": 2})")
                                  << Session::Stopped << "test/ui/test/response/8"
                                  << QJsonObject{{"mode", "fly"}, {"result", false}, {"numberOfCards", 0},
                                                 {"error", "Unknown test mode : fly"}};
    QTest::newRow("no mode, no id") << "test/ui/test/request/" << QByteArray("{}") << Session::Stopped
                                    << "test/ui/test/response"
                                    << QJsonObject{{"mode", ""}, {"result", false}, {"numberOfCards", 0},
                                                   {"error", "Unknown test mode : "}};
    // The answer carries the mode whole; the log lines quote a few hundred
    // bytes of it.
    const QString huge(100000, QLatin1Char('m'));
    QTest::newRow("huge unknown mode") << "test/ui/test/request/10"
                                       << QJsonDocument(QJsonObject{{"mode", huge}}).toJson(QJsonDocument::Compact)
                                       << Session::Stopped << "test/ui/test/response/10"
                                       << QJsonObject{{"mode", huge}, {"result", false}, {"numberOfCards", 0},
                                                      {"error", "Unknown test mode : " + huge}};
    QTest::newRow("pass in progress") << "test/ui/test/request/9"
                                      << QByteArray(R"({"mode": "dispense", "numberOfCards": 1})")
                                      << Session::WaitCollect << "test/ui/test/response/9"
                                      << QJsonObject{{"mode", "dispense"}, {"result", false}, {"numberOfCards", 0},
                                                     {"error", "A session is in progress"}};
}

// A request that cannot run is answered at once; the lane is not stopped
// and the screen (a driver may be taking a card) is left alone.
void TestServiceTopics::refusedTestRequests()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, payload);
    QFETCH(Session::State, session);
    QFETCH(QString, answer);
    QFETCH(QJsonObject, expected);

    QVERIFY(startGui());
    m_gui->terminal()->session()->setState(session);
    const QString screen = m_gui->screen();
    const QString messageText = m_gui->message();
    const Terminal::State state = m_gui->terminal()->state();
    QSignalSpy screens(m_gui.get(), &GUIManager::screenChanged);

    const int from = m_messages.size();
    QVERIFY(this->request(request, payload));
    Message message;
    QVERIFY(waitMessage(answer, &message, from));
    QCOMPARE(message.json(), expected);
    QCOMPARE(m_gui->terminal()->state(), state);
    QVERIFY(state != Terminal::Stopped);
    QCOMPARE(screens.count(), 0);
    QCOMPARE(m_gui->screen(), screen);
    QCOMPARE(m_gui->message(), messageText);
    QCOMPARE(guitest::logCount("[Terminal] Stopping Terminal engine"), 0);
    QCOMPARE(countOn("test/ui/test/progress", from), 0);
    {
        QMutexLocker lock(&guitest::logMutex());
        for (const QByteArray& line : qAsConst(guitest::logLines()))
            if (!line.contains("] [debug] "))
                QVERIFY2(line.size() < 2000, line.left(200).constData());
    }
}

void TestServiceTopics::remoteTestPasses()
{
    QVERIFY(startGui());
    QVERIFY(startLane());

    // The run's own screens: those shown while it holds the lane stopped.
    // (The lane's stop and restart move the screen by themselves.)
    QStringList screens;
    connect(m_gui.get(), &GUIManager::screenChanged, this, [this, &screens]() {
        if (m_gui->terminal()->state() == Terminal::Stopped)
            screens << m_gui->screen() + "|" + m_gui->message();
    });
    const int from = m_messages.size();
    QVERIFY(request("test/ui/test/request/42", R"({"mode": "dispense", "numberOfCards": 2})"));
    Message response;
    QVERIFY(waitMessage("test/ui/test/response/42", &response, from, 60000));
    QCOMPARE(response.json(), (QJsonObject{{"mode", "dispense"}, {"result", true}, {"numberOfCards", 2},
                                           {"error", QJsonValue::Null}}));

    QList<QJsonObject> progress;
    for (int i = from; i < m_messages.size(); ++i) {
        if (m_messages.at(i).topic == "test/ui/test/progress")
            progress << m_messages.at(i).json();
    }
    QCOMPARE(progress.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QJsonObject p = progress.at(i);
        QCOMPARE(p.keys(), (QStringList{"cardId", "currCardIndex", "error", "id", "mode", "numberOfCards", "percent"}));
        QCOMPARE(p.value("id"), QJsonValue("42"));
        QCOMPARE(p.value("mode"), QJsonValue("dispense"));
        QCOMPARE(p.value("currCardIndex"), QJsonValue(i + 1));
        QCOMPARE(p.value("numberOfCards"), QJsonValue(2));
        QCOMPARE(p.value("percent"), QJsonValue((i + 1) * 50));
        QVERIFY(!p.value("cardId").toString().isEmpty());
        QCOMPARE(p.value("error"), QJsonValue(QJsonValue::Null));
    }
    QCOMPARE(screens.first(), QString("Busy|Dispensing card"));
    QCOMPARE(m_gui->screen(), QString("Success"));
    QCOMPARE(m_gui->message(), QString("Success 2 of 2 (100%)"));
    QVERIFY(guitest::logText().contains("/opt/zarn/kvet-terminal-ui/Valid.wav"));
    // Stopped only once the run had started, started again after it.
    QCOMPARE(guitest::logCount("[Terminal] Stopping Terminal engine"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(guitest::logCount("[Terminal] Starting Terminal engine"), 2, 5000);
}

void TestServiceTopics::remoteTestWaitsForCardAndRefusesSecond()
{
    QVERIFY(startGui());
    QVERIFY(startLane());
    const int from = m_messages.size();
    QVERIFY(request("test/ui/test/request/1", R"({"mode": "acceptDispose", "numberOfCards": 1})"));
    QTRY_COMPARE_WITH_TIMEOUT(m_gui->screen(), QString("Busy"), 5000);
    QCOMPARE(m_gui->message(), QString("Insert card"));
    QCOMPARE(m_gui->terminal()->state(), Terminal::Stopped);

    // A second request meanwhile is refused and changes nothing on screen.
    QSignalSpy screens(m_gui.get(), &GUIManager::screenChanged);
    QVERIFY(request("test/ui/test/request/2", R"({"mode": "dispense", "numberOfCards": 1})"));
    Message second;
    QVERIFY(waitMessage("test/ui/test/response/2", &second, from));
    QCOMPARE(second.json(), (QJsonObject{{"mode", "dispense"}, {"result", false}, {"numberOfCards", 0},
                                         {"error", "Another test is already in progress"}}));
    QCOMPARE(m_gui->screen(), QString("Busy"));
    QCOMPARE(m_gui->message(), QString("Insert card"));
    QCOMPARE(screens.count(), 0);

    // The driver's card goes in: the run passes.
    QVERIFY(m_sim->insertCard(m_sim->makeCard(120)));
    Message first;
    QVERIFY(waitMessage("test/ui/test/response/1", &first, from, 30000));
    QCOMPARE(first.json(), (QJsonObject{{"mode", "acceptDispose"}, {"result", true}, {"numberOfCards", 1},
                                        {"error", QJsonValue::Null}}));
    QCOMPARE(m_gui->screen(), QString("Success"));
    QCOMPARE(m_gui->message(), QString("Success 1 of 1 (100%)"));
    QTRY_VERIFY_WITH_TIMEOUT(m_gui->terminal()->state() != Terminal::Stopped, 5000);
}

void TestServiceTopics::remoteTestFails()
{
    QVERIFY(startGui());
    QVERIFY(startLane(0)); // no card in the cartridge
    const int from = m_messages.size();
    QVERIFY(request("test/ui/test/request/3", R"({"mode": "dispense", "numberOfCards": 2})"));
    Message response;
    QVERIFY(waitMessage("test/ui/test/response/3", &response, from, 30000));
    const QJsonObject answer = response.json();
    QCOMPARE(answer.value("mode"), QJsonValue("dispense"));
    QCOMPARE(answer.value("result"), QJsonValue(false));
    // The cards done before the failure.
    QCOMPARE(answer.value("numberOfCards"), QJsonValue(0));
    const QString error = answer.value("error").toString();
    QVERIFY(!error.isEmpty());
    QCOMPARE(m_gui->screen(), QString("ErrorScreen"));
    QCOMPARE(m_gui->message(), QString("Failed 0 of 2 (0%)\n") + error);
    QVERIFY(guitest::logText().contains("/opt/zarn/kvet-terminal-ui/Invalid.wav"));
    QCOMPARE(countOn("test/ui/test/progress", from), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_gui->terminal()->state() != Terminal::Stopped, 5000);
}

void TestServiceTopics::cancelRequests()
{
    QVERIFY(startGui());
    QVERIFY(startLane());
    int from = m_messages.size();
    QVERIFY(request("test/ui/test/cancel/request/5", "{}"));
    Message message;
    QVERIFY(waitMessage("test/ui/test/cancel/response/5", &message, from));
    QCOMPARE(message.json(), (QJsonObject{{"result", false}, {"error", "No test in progress"}}));

    QVERIFY(request("test/ui/test/request/6", R"({"mode": "acceptDispose", "numberOfCards": 2})"));
    QTRY_VERIFY_WITH_TIMEOUT(m_gui->diagnostics()->testRunning(), 5000);
    from = m_messages.size();
    QVERIFY(request("test/ui/test/cancel/request/", "{}"));
    QVERIFY(waitMessage("test/ui/test/cancel/response", &message, from));
    QCOMPARE(message.json(), (QJsonObject{{"result", true}, {"error", QJsonValue::Null}}));

    // The card under way is finished; the run ends before the next one.
    QVERIFY(m_sim->insertCard(m_sim->makeCard(120)));
    QVERIFY(waitMessage("test/ui/test/response/6", &message, from, 30000));
    QCOMPARE(message.json(), (QJsonObject{{"mode", "acceptDispose"}, {"result", false}, {"numberOfCards", 1},
                                          {"error", "Cancelled"}}));
    QCOMPARE(m_gui->message(), QString("Failed 1 of 2 (50%)\nCancelled"));
}

void TestServiceTopics::backOfficeCommands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("boxCount");

    QTest::newRow("resetBox") << "resetBox" << "result=OK, error=" << QString() << QString() << 0;
    QTest::newRow("systemReboot") << "systemReboot" << "result=OK, error=" << "Busy" << "Rebooting" << 4;
    QTest::newRow("unknown") << "selfDestruct" << "result=FAILED, error=Unknown command" << QString() << QString()
                             << 4;
}

void TestServiceTopics::backOfficeCommands()
{
    QFETCH(QString, command);
    QFETCH(QString, result);
    QFETCH(QString, screen);
    QFETCH(QString, message);
    QFETCH(int, boxCount);

    QVERIFY(startGui());
    m_gui->terminal()->storageBox()->incrCount(4);
    const QString before = m_gui->screen();
    emit m_gui->terminal()->cardBO()->commandReceived("c-17", command);
    QCOMPARE(guitest::logCount(QStringLiteral("Sending command status : id=c-17 command=%1, %2")
                                   .arg(command, result)
                                   .toUtf8()),
             1);
    QCOMPARE(m_gui->terminal()->storageBox()->count(), boxCount);
    if (screen.isEmpty()) {
        QCOMPARE(m_gui->screen(), before);
    } else {
        // The inspector announces the reboot before it asks for it.
        QTRY_COMPARE_WITH_TIMEOUT(m_gui->screen(), screen, 5000);
        QCOMPARE(m_gui->message(), message);
    }
}

void TestServiceTopics::exitAfterTwoSeconds()
{
    QVERIFY(startGui());
    QElapsedTimer timer;
    timer.start();
    emit m_gui->terminal()->cardBO()->commandReceived("c-18", "applicationRestart");
    QCOMPARE(m_gui->screen(), QString("Busy"));
    QCOMPARE(m_gui->message(), QString("Exiting"));
    QCOMPARE(guitest::logCount("Sending command status : id=c-18 command=applicationRestart, result=OK"), 1);
    // Bounded: a loop that is not ended in time ends with another code.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this, []() { QCoreApplication::exit(99); });
    guard.start(10000);
    const int code = QCoreApplication::exec();
    guard.stop();
    QCOMPARE(code, 0);
    // (A coarse timer may fire up to 5 % early.)
    QVERIFY(timer.elapsed() >= 1850);
    QVERIFY(timer.elapsed() < 9000);
}

// A transaction the database refuses (a pass not stored, or a delivery not
// recorded) puts the terminal in Error with the reason in the status. The
// failed write leaves a journal and reads fail: the status still counts the
// rows that wait in the file, and the held pass.
void TestServiceTopics::heldTransactionInStatus_data()
{
    QTest::addColumn<bool>("outcome");
    QTest::addColumn<int>("pending");
    QTest::newRow("a pass not stored") << false << 2;
    QTest::newRow("a delivery not recorded") << true << 1;
}

void TestServiceTopics::heldTransactionInStatus()
{
    QFETCH(bool, outcome);
    QFETCH(int, pending);
    // Registered and with its identity, the lane is Ready before the fault.
    QByteArray identity = "[terminal]\n";
    for (const auto& [key, value] : {std::pair<QByteArray, QByteArray>{"deviceId", "SN-77"},
                                     {"customsId", "12"}, {"locationId", "34"}}) {
        QFile file(m_env->path(QString::fromLatin1(key)));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(value) == value.size());
        identity += key + "=" + m_env->path(QString::fromLatin1(key)).toUtf8() + "\n";
    }
    // Registered before the start: the link's first check finds the key
    // (a key given later waits for the next check, 30 s on).
    {
        QSettings store("zarn", "kvet-card-bo");
        store.setValue("apiKey", "key-status");
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
    }
    QVERIFY(startGui(identity));
    Terminal* t = m_gui->terminal();
    QCOMPARE(t->database()->param("apiKey").toString(), QString("key-status"));
    QVERIFY(startLane());
    QTRY_COMPARE_WITH_TIMEOUT(t->state(), Terminal::Ready, 10000);

    // Stored before the fault: one due and never tried, one refused for good.
    const auto transaction = [](const QString& uuid) {
        Backend::Transaction::Ptr trans(new Backend::Transaction());
        trans->setUuid(uuid);
        trans->setTimestamp(QDateTime::currentDateTime());
        return trans;
    };
    QCOMPARE(t->database()->transAdd(transaction("stored-due")), Backend::Database::Stored);
    const Backend::Transaction::Ptr refused = transaction("stored-failed");
    QCOMPARE(t->database()->transAdd(refused), Backend::Database::Stored);
    refused->sendDetails().status = "FAILED";
    QVERIFY(t->database()->transUpdate(refused));
    QCOMPARE(t->cardBO()->pendingTransactions(), 1);
    QCOMPARE(t->database()->transCount("FAILED"), 1);

    ImmutableFiles imm;
    if (!imm.set(m_env->path("terminal.db")))
        QSKIP("chattr +i does not work here (needs root and a file system that keeps the flag)");
    const int from = m_messages.size();
    if (outcome) {
        // Sent (the back office is not reachable) but not recorded.
        QSignalSpy processed(t->cardBO(), &Backend::CardBO::transactionProcessed);
        t->cardBO()->processPendingTransactions();
        QVERIFY(processed.wait(10000));
        QCOMPARE(t->cardBO()->unsavedOutcomes(), 1);
    } else {
        t->cardBO()->sendTransaction(transaction("held-status"));
        QCOMPARE(t->cardBO()->unsavedTransactions(), 1);
    }
    QCOMPARE(t->reason(), QString("Database error"));
    // Publications already on their way may come first.
    QJsonObject status;
    const auto errorStatus = [&]() {
        for (int i = from; i < m_messages.size(); ++i) {
            if (m_messages.at(i).topic == "test/ui/status" && m_messages.at(i).json().value("error") == "Database error") {
                status = m_messages.at(i).json();
                return true;
            }
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(errorStatus(), 5000);
    QCOMPARE(status.value("state").toString(), QString("Error"));
    QCOMPARE(status.value("error").toString(), QString("Database error"));
    QCOMPARE(status.value("cardBo").toObject().value("pending"), QJsonValue(pending));
    QCOMPARE(status.value("cardBo").toObject().value("failed"), QJsonValue(1));

    // Mended: written at the next delivery step, and Ready again.
    imm.clear();
    t->cardBO()->processPendingTransactions();
    QTRY_COMPARE_WITH_TIMEOUT(t->state(), Terminal::Ready, 10000);
    QCOMPARE(t->cardBO()->heldTransactions(), 0);
    QCOMPARE(t->cardBO()->pendingTransactions(), pending);
}

bool TestServiceTopics::startReadyLane()
{
    QByteArray extra = "[terminal]\n";
    const QList<QPair<QByteArray, QByteArray>> identity{{"deviceId", "SN-78"}, {"customsId", "12"}, {"locationId", "34"}};
    for (const auto& item : identity) {
        const QString path = m_env->path(QString::fromLatin1(item.first));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(item.second) != item.second.size())
            return false;
        extra += item.first + "=" + path.toUtf8() + "\n";
    }
    if (!startGui(extra))
        return false;
    Terminal* t = m_gui->terminal();
    t->database()->setParam("apiKey", "key-link");
    // A link that has already missed the key would ask for it again only at
    // a tick much later.
    if (t->cardBO()->state() == Backend::CardBO::NotRegistered) {
        t->cardBO()->stop();
        t->cardBO()->start();
    }
    return startLane() && QTest::qWaitFor([t]() { return t->state() == Terminal::Ready; }, 10000);
}

// The terminal takes a change of the back-office link in after the status
// relay has seen it: the status of the change must still carry the
// terminal's state and reason that the change leads to, never the new link
// beside the terminal as it was.
void TestServiceTopics::linkChangePublishedWithTerminalState()
{
    QVERIFY(startReadyLane());
    Terminal* t = m_gui->terminal();
    Backend::CardBO* link = t->cardBO();
    struct Change
    {
        QString what;
        std::function<void()> make;
        QString link;
        QString state;
        QString reason;
    };
    const QList<Change> changes{
        {"key lost", [&]() {
             t->database()->setParam("apiKey", "");
             link->tickTimer()->start(0); // the link finds it out at its next tick
         }, "NotRegistered", "Error", "Terminal not registered"},
        {"link stopped", [&]() { link->stop(); }, "Stopped", "Ready", ""},
        {"link started", [&]() {
             t->database()->setParam("apiKey", "key-link");
             link->start();
         }, "Init", "Ready", ""},
    };
    for (const Change& change : changes) {
        const int from = m_messages.size();
        change.make();
        const auto linkState = [&](const Message& message) {
            return message.topic == "test/ui/status"
                   && message.json().value("cardBo").toObject().value("state").toString() == change.link;
        };
        const auto caused = [&]() {
            for (int i = from; i < m_messages.size(); ++i) {
                const QJsonObject status = m_messages.at(i).json();
                if (linkState(m_messages.at(i)) && status.value("state").toString() == change.state
                    && status.value("error").toString() == change.reason)
                    return true;
            }
            return false;
        };
        QVERIFY2(QTest::qWaitFor(caused, 5000), qPrintable(change.what));
        // Answered after whatever the change made the terminal publish.
        const int asked = m_messages.size();
        QVERIFY(request("test/ui/info/get", "{}"));
        Message answer;
        QVERIFY2(waitMessage("test/ui/info", &answer, asked), qPrintable(change.what));
        int answerAt = asked;
        while (m_messages.at(answerAt).topic != "test/ui/info")
            ++answerAt;
        for (int i = from; i < answerAt; ++i) {
            if (!linkState(m_messages.at(i)))
                continue;
            const QJsonObject status = m_messages.at(i).json();
            QVERIFY2(status.value("state").toString() == change.state
                         && status.value("error").toString() == change.reason,
                     qPrintable(change.what + ": " + QString::fromUtf8(m_messages.at(i).payload)));
        }
    }
}

QTEST_MAIN(TestServiceTopics)

#include "tst_servicetopics.moc"

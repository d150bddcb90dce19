#include "core/config.h"
#include "core/logger.h"
#include "core/mqttclient.h"
#include "gui/guimanager.h"
#include "sim/lanesim.h"
#include "tests/gui/guitestenv.h"
#include "tests/support/mosquittobroker.h"
#include "tests/support/settingssandbox.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using manager::Logger;
using manager::MqttClient;

namespace
{

QMutex g_mutex;
QList<QByteArray> g_lines;

int linesWith(const QByteArray& text)
{
    QMutexLocker lock(&g_mutex);
    int n = 0;
    for (const QByteArray& line : qAsConst(g_lines))
        n += line.contains(text) ? 1 : 0;
    return n;
}

QByteArray allLines()
{
    QMutexLocker lock(&g_mutex);
    QByteArray all;
    for (const QByteArray& line : qAsConst(g_lines))
        all += line + '\n';
    return all;
}

// In-process managers log through the logger's syslog seam (read by the
// tests); a started program must not write to the machine's syslog. The
// camera push server takes a free port: test programs run side by side.
void writeConfig(const QString& path, quint16 port, const QByteArray& extra = {}, bool syslog = true)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[log]\nlevel=3\nsyslog=" + QByteArray(syslog ? "true" : "false") +
               "\nstderr=false\n[gui]\nlocale=en_US\n[cameras]\nserverPort=0\n[mqtt]\nhost=127.0.0.1\nport=" +
               QByteArray::number(port) +
               "\nbase=test/ui\n" + extra);
}

} // namespace

// The GUI manager owns the process's broker connection: it connects with
// the "mqtt/" settings, leaves its will behind, and follows a change of
// those settings.
class TestGUIManagerMqtt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void connectsWithIdentityAndWill();
    void followsChangedSettingsWithoutDoublingSignals();
    void changedUsernameOnSameBrokerHandsOverCleanly();
    void changedPasswordNeverLogged();
    void programConnectsToBrokerFromCommandLine();
    void programServesItsTopicsOverASimulatedLane();

private:
    QString path() const { return m_env->configPath(); }
    // The program itself, headless, with its stores and board in the test's
    // folder.
    void startProgram(QProcess& program, const QStringList& args) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", m_env->path("config"));
        env.insert("KVET_BOARD", "sim:" + m_env->boardFile());
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(m_env->path(QString()));
        program.start(qEnvironmentVariable("KVET_BINARY_DIR") + "/kvet-terminal-ui", args);
    }
    SettingsSandbox m_settings;
    QScopedPointer<guitest::Env> m_env;
};

void TestGUIManagerMqtt::initTestCase()
{
    QCoreApplication::setApplicationName("kvet-terminal-ui");
    Logger* logger = Logger::instance();
    logger->setSyslogSink([](int, const QByteArray& line) {
        QMutexLocker lock(&g_mutex);
        g_lines << line;
    });
    logger->setStderrSink([](const QByteArray&) {});
}

void TestGUIManagerMqtt::init()
{
    QVERIFY(m_settings.isValid());
    m_env.reset();
    m_env.reset(new guitest::Env);
    QVERIFY(m_env->isValid());
    QMutexLocker lock(&g_mutex);
    g_lines.clear();
}

void TestGUIManagerMqtt::connectsWithIdentityAndWill()
{
    MosquittoBroker broker;
    broker.setVerbose(true);
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    writeConfig(path(), broker.port());

    MqttClient watcher;
    watcher.setPort(broker.port());
    QSignalSpy watcherUp(&watcher, &MqttClient::connected);
    watcher.connect();
    QVERIFY(watcherUp.wait(5000));
    QSignalSpy received(&watcher, &MqttClient::received);
    watcher.subscribe("test/ui/status", 1);
    QVERIFY(broker.waitForLog("SUBSCRIBE", 1, 5000));

    Config config(path(), GUIManager::Defaults);
    auto* gui = new GUIManager(config, m_env->options());
    QSignalSpy up(gui->mqtt(), &MqttClient::connected);
    QVERIFY(up.wait(5000));
    const QString id = QStringLiteral("kvet-terminal-ui_%1").arg(QCoreApplication::applicationPid());
    QVERIFY2(broker.log().contains(id), qPrintable(broker.log()));
    QTRY_COMPARE_WITH_TIMEOUT(linesWith("[GUIManager] Connected to MQTT broker"), 1, 5000);
    // The running terminal's status has reached the broker: a connection
    // dropped before the broker has read it takes it along, and a loaded
    // broker reads late.
    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), 5000);

    // Gone without a goodbye: the broker speaks the will, retained.
    delete gui;
    // After the retained status of the running terminal.
    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty()
                                 && received.last().at(0).toByteArray() == QByteArray("{\"service\": false}"),
                             10000);
    QVERIFY(received.size() >= 2);
    QCOMPARE(QJsonDocument::fromJson(received.first().at(0).toByteArray()).object().value("service"),
             QJsonValue(true));
    QCOMPARE(received.last().at(1).toByteArray(), QByteArray("test/ui/status"));

    MqttClient late;
    late.setPort(broker.port());
    QSignalSpy lateReceived(&late, &MqttClient::received);
    late.subscribe("test/ui/status", 1);
    late.connect();
    QVERIFY(lateReceived.wait(5000));
    QCOMPARE(lateReceived.first().at(0).toByteArray(), QByteArray("{\"service\": false}"));
}

void TestGUIManagerMqtt::followsChangedSettingsWithoutDoublingSignals()
{
    MosquittoBroker first;
    MosquittoBroker second;
    QVERIFY2(first.start(), qPrintable(first.errorString()));
    QVERIFY2(second.start(), qPrintable(second.errorString()));
    writeConfig(path(), first.port());

    Config config(path(), GUIManager::Defaults);
    GUIManager gui(config, m_env->options());
    QSignalSpy up(gui.mqtt(), &MqttClient::connected);
    QVERIFY(up.wait(5000));

    config.set("mqtt/port", second.port());
    QTRY_COMPARE_WITH_TIMEOUT(up.count(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(linesWith("[GUIManager] Connected to MQTT broker"), 2, 5000);

    // The second connection is to the new broker: with the old one gone,
    // what the manager publishes still reaches a peer on the new one.
    first.kill();
    MqttClient peer;
    peer.setPort(second.port());
    QSignalSpy peerReceived(&peer, &MqttClient::received);
    peer.subscribe("test/ui/pong", 1);
    QSignalSpy peerUp(&peer, &MqttClient::connected);
    peer.connect();
    QVERIFY(peerUp.wait(5000));
    // Sent again while the peer's subscription may still be on its way; the
    // deadline is one of time, whatever each try takes.
    QVERIFY(QTest::qWaitFor([&]() { return !peerReceived.isEmpty() || (gui.mqtt()->publish("x", "test/ui/pong", 1) && peerReceived.wait(500)); },
                            10000));
    QCOMPARE(peerReceived.first().at(1).toByteArray(), QByteArray("test/ui/pong"));
    QCOMPARE(linesWith("[GUIManager] WARN: Disconnected from MQTT broker"), 1);
}

void TestGUIManagerMqtt::changedUsernameOnSameBrokerHandsOverCleanly()
{
    MosquittoBroker broker;
    broker.setVerbose(true);
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    writeConfig(path(), broker.port());

    MqttClient watcher;
    watcher.setPort(broker.port());
    watcher.subscribe("test/ui/#", 1);
    QSignalSpy watcherUp(&watcher, &MqttClient::connected);
    watcher.connect();
    QVERIFY(watcherUp.wait(5000));
    QVERIFY(broker.waitForLog("SUBSCRIBE", 1, 5000));

    Config config(path(), GUIManager::Defaults);
    GUIManager gui(config, m_env->options());
    QSignalSpy up(gui.mqtt(), &MqttClient::connected);
    QVERIFY(up.wait(5000));
    QSignalSpy received(&watcher, &MqttClient::received);

    // A backlog still going out when the settings change, and a message
    // behind it that the client took.
    const QByteArray big(20 * 1024 * 1024, 'b');
    QVERIFY(gui.mqtt()->publish(big, "test/ui/big", 0));
    QVERIFY(gui.mqtt()->publish("last", "test/ui/last", 1));
    config.set("mqtt/username", "other-user");
    QTRY_COMPARE_WITH_TIMEOUT(up.count(), 2, 15000);
    QVERIFY2(broker.waitForLog("u'other-user'", 1, 5000), qPrintable(broker.log().right(3000)));

    // A round trip on the new connection: what the broker did with the old
    // one is in its log and in the watcher's hands by now.
    QVERIFY(gui.mqtt()->publish("ping", "test/ui/ping", 1));
    QVERIFY(QTest::qWaitFor([&] {
        for (const QList<QVariant>& message : qAsConst(received))
            if (message.at(1).toByteArray() == "test/ui/ping")
                return true;
        return false;
    }, 20000));
    QList<QByteArray> topics;
    for (const QList<QVariant>& message : qAsConst(received)) {
        topics << message.at(1).toByteArray();
        QVERIFY2(!message.at(0).toByteArray().contains("\"service\": false"), message.at(0).toByteArray().constData());
    }
    QVERIFY2(topics.contains("test/ui/big") && topics.contains("test/ui/last"), topics.join(' ').constData());
    QCOMPARE(received.at(topics.indexOf("test/ui/big")).at(0).toByteArray().size(), big.size());
    QVERIFY2(!broker.log().contains("already connected"), qPrintable(broker.log().right(3000)));

    // The retained status is the running terminal's.
    MqttClient late;
    late.setPort(broker.port());
    QSignalSpy lateReceived(&late, &MqttClient::received);
    late.subscribe("test/ui/status", 1);
    late.connect();
    QVERIFY(lateReceived.wait(5000));
    QCOMPARE(QJsonDocument::fromJson(lateReceived.first().at(0).toByteArray()).object().value("service"),
             QJsonValue(true));
}

void TestGUIManagerMqtt::changedPasswordNeverLogged()
{
    writeConfig(path(), MosquittoBroker::freePort(),
                "password=first-secret\n[gui]\nsettingsPin=7305918264\n");
    Config config(path(), GUIManager::Defaults);
    GUIManager gui(config, m_env->options());
    config.set("mqtt/password", "second-secret");
    config.set("gui/settingsPin", "6190473825");
    QTRY_VERIFY_WITH_TIMEOUT(linesWith("[GUIManager] Config changed") >= 2, 5000);

    const QByteArray all = allLines();
    for (const char* secret : {"first-secret", "second-secret", "7305918264", "6190473825"})
        QVERIFY2(!all.contains(secret), secret);
    QVERIFY(all.contains("********"));
}

void TestGUIManagerMqtt::programConnectsToBrokerFromCommandLine()
{
    MosquittoBroker broker;
    broker.setVerbose(true);
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    // The file names a port nobody listens on: the command line wins.
    writeConfig(path(), MosquittoBroker::freePort(), {}, false);

    MqttClient watcher;
    watcher.setPort(broker.port());
    QSignalSpy received(&watcher, &MqttClient::received);
    watcher.subscribe("test/ui/status", 1);
    watcher.connect();
    QVERIFY(broker.waitForLog("SUBSCRIBE", 1, 5000));

    QProcess program;
    startProgram(program, {"-f", path(), "-H", "127.0.0.1", "-P", QString::number(broker.port())});
    QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));
    const QString id = QStringLiteral("kvet-terminal-ui_%1").arg(program.processId());
    QVERIFY2(broker.waitForLog(id, 1, 15000), qPrintable(broker.log()));

    // Killed like a crash: the broker publishes the program's will.
    program.kill();
    QVERIFY(program.waitForFinished(30000));
    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty()
                                 && received.last().at(0).toByteArray() == QByteArray("{\"service\": false}"),
                             15000);
}

// The whole program beside the simulated card services, seen only through
// the broker by a plain client: its retained topics, and a remote card test.
void TestGUIManagerMqtt::programServesItsTopicsOverASimulatedLane()
{
    MosquittoBroker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    writeConfig(path(), broker.port(), "password=s3cret-Vq7zR2mqtt\n", false);

    MqttClient simClient;
    simClient.setPort(broker.port());
    simClient.setClientId("lane-sim");
    QSignalSpy simUp(&simClient, &MqttClient::connected);
    simClient.connect();
    QVERIFY(simUp.wait(5000));
    LaneSim::Options options;
    options.moveDelayMs = 10;
    options.searchDelayMs = 10;
    LaneSim sim(simClient, options);
    sim.start();

    QProcess program;
    startProgram(program, {"-f", path()});
    QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));
    const auto stopProgram = qScopeGuard([&program]() {
        program.kill();
        program.waitForFinished(5000);
    });

    MqttClient reader;
    reader.setPort(broker.port());
    QMap<QString, QJsonObject> last;
    QList<QPair<QString, QByteArray>> all;
    connect(&reader, &MqttClient::received, this, [&last, &all](const QByteArray& data, const QByteArray& from) {
        last.insert(QString::fromUtf8(from), QJsonDocument::fromJson(data).object());
        all.append({QString::fromUtf8(from), data});
    });
    reader.subscribe("test/ui/#", 0);
    QSignalSpy readerUp(&reader, &MqttClient::connected);
    reader.connect();
    QVERIFY(readerUp.wait(5000));

    // The lane's type follows from the simulated dispenser's model.
    QTRY_COMPARE_WITH_TIMEOUT(
        last.value("test/ui/info").value("terminal").toObject().value("type").toString(),
        QString("CARD_VENDING_MACHINE"), 20000);
    QCOMPARE(last.value("test/ui/info").value("version").toString(), QString("0.0.7-6-d1od1ur8"));
    QTRY_VERIFY_WITH_TIMEOUT(last.contains("test/ui/status") && last.contains("test/ui/config"), 10000);
    QCOMPARE(last.value("test/ui/status").value("service"), QJsonValue(true));
    QCOMPARE(last.value("test/ui/status").value("state"), QJsonValue("Error"));
    QCOMPARE(last.value("test/ui/config").value("mqtt").toObject().value("password"), QJsonValue("********"));

    QVERIFY(reader.publish(R"({"mode": "dispense", "numberOfCards": 1})", "test/ui/test/request/77", 1));
    QTRY_VERIFY_WITH_TIMEOUT(last.contains("test/ui/test/response/77"), 30000);
    QCOMPARE(last.value("test/ui/test/response/77"),
             (QJsonObject{{"mode", "dispense"}, {"result", true}, {"numberOfCards", 1}, {"error", QJsonValue::Null}}));
    QCOMPARE(last.value("test/ui/test/progress").value("percent"), QJsonValue(100));
    for (const auto& message : all)
        QVERIFY(!message.second.contains("s3cret-Vq7zR2mqtt"));
}

QTEST_MAIN(TestGUIManagerMqtt)
#include "tst_guimanagermqtt.moc"

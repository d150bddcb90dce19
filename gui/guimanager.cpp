#include "gui/guimanager.h"

#include "core/config.h"
#include "core/logger.h"
#include "core/mqttclient.h"

#include <QDebug>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QOpenGLContext>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QUrl>

const QVariantMap GUIManager::Defaults = {
    {"log/level", 2},
    {"log/syslog", true},
    {"log/stderr", false},
    {"log/color", false},

    {"mqtt/host", QStringLiteral("localhost")},
    {"mqtt/port", 1883},
    {"mqtt/username", QStringLiteral("")},
    {"mqtt/password", QStringLiteral("")},
    {"mqtt/base", QStringLiteral("zarn/ui")},

    {"gui/settingsPin", QStringLiteral("8642")},
    {"gui/showCursor", true},
    {"gui/locale", QStringLiteral("el_GR")},
    {"gui/displayOffMin", 3},
    {"gui/shutdownDelaySec", 60},
    {"gui/showErrorDesc", false},
    {"gui/screenSaverBg", QStringLiteral("black")},
    {"gui/screenSaverImg", QStringLiteral("qrc:/qml/images/Icons/omru-logo-top-gr.svg")},

    {"topics/update", QStringLiteral("zarn/update")},
    {"topics/inspector", QStringLiteral("zarn/inspector")},
    {"topics/network", QStringLiteral("zarn/network")},
    {"topics/rfid", QStringLiteral("zarn/rfid")},
    {"topics/dispenser", QStringLiteral("zarn/dispenser")},

    {"cameras/alpr1", QStringLiteral("")},
    {"cameras/alpr2", QStringLiteral("")},
    {"cameras/ccr1", QStringLiteral("")},
    {"cameras/ccr2", QStringLiteral("")},
    {"cameras/serverPort", 8000},
    {"cameras/numberOfRetries", 3},
    {"cameras/triggerDelayMsec", 0},
    {"cameras/responseTimeoutMsec", 5000},
    {"cameras/statusIntervalMsec", 60000},
    {"cameras/settingsFile", QStringLiteral("./cameraSettings.json")},

    {"barrier/url", QStringLiteral("")},
    {"barrier/timeout", 1000},
    {"barrier/retries", 3},
    {"barrier/unitId", 1},

    {"card-bo/url", QStringLiteral("")},
    {"card-bo/pubCert", QStringLiteral("/opt/certs/device.crt")},
    {"card-bo/privKey", QStringLiteral("/opt/certs/device.key")},
    {"card-bo/rootCA", QStringLiteral("/opt/certs/rootCA.crt")},
    // Certificate errors of the back office are only ignored on request.
    {"card-bo/ignoreSslErrors", false},
    {"card-bo/hbIntervalSec", 60},
    {"card-bo/hbPolicy", QStringLiteral("on-change")},
    {"card-bo/respTimeoutMsec", 5000},

    {"terminal/deviceId", QStringLiteral("/etc/serialnumber")},
    {"terminal/customsId", QStringLiteral("/etc/customsId")},
    {"terminal/locationId", QStringLiteral("/etc/locationId")},
    {"terminal/collectTimeoutSec", 60},
    {"terminal/storageBoxCapacity", 250},

    {"esb/responseTimeoutMsec", 5000},
    {"esb/hbIntervalSec", 60},
    {"esb/ignoreSslErrors", true},
    {"esb/url", QStringLiteral("")},
};

namespace
{
const char TranslationFile[] = ":/qml/translations/kvet-terminal-ui_el_GR.qm";
}

GUIManager::GUIManager(Config& config)
    : QObject(nullptr), m_rootContext(m_engine.rootContext()), m_config(config),
      m_mqtt(new manager::MqttClient)
{
    // The screens live in a static library; naming their initialiser keeps
    // the linker from dropping them (a second registration is a no-op).
    Q_INIT_RESOURCE(qml);

    initLog();
    initConfig();
    initQml();
    initMqtt();
}

GUIManager::~GUIManager()
{
    // Dropped without a disconnect, as the will announces the service gone.
    delete m_mqtt;
}

manager::MqttClient* GUIManager::mqtt() const
{
    return m_mqtt;
}

void GUIManager::initLog()
{
    manager::Logger* logger = manager::Logger::instance();
    // What is logged before the outputs are chosen reaches the chosen ones.
    logger->hold();
    // A level that is no number would read as 0 and silence all but errors.
    const QVariant levelValue = m_config.get("log/level");
    bool levelOk = false;
    int level = levelValue.toInt(&levelOk);
    if (!levelOk) {
        qWarning().noquote().nospace() << "[GUIManager] WARN: Invalid log level : " << levelValue.toString();
        level = manager::Logger::LogInfo;
    }
    logger->setLevel(level);
    logger->setStderr(m_config.get("log/stderr").toBool());
    logger->setSyslog(m_config.get("log/syslog").toBool());
    logger->setColor(m_config.get("log/color").toBool());
    logger->release();
}

void GUIManager::initConfig()
{
    connect(&m_config, &Config::configChanged, this, &GUIManager::onConfigChanged);
    connect(&m_config, &Config::configFileChanged, this, &GUIManager::onConfigFileChanged);
    m_config.print();
}

void GUIManager::initQml()
{
    QQuickStyle::setStyle("Material");
    qInfo().noquote().nospace() << "[GUIManager] QtQuick Style name is : " << QQuickStyle::name();

    // Without OpenGL (headless, or a board without a usable driver) the
    // screens are still drawn, by the software renderer.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
        QOpenGLContext probe;
        if (!probe.create()) {
            qInfo().noquote().nospace() << "[GUIManager] OpenGL not available, using the software renderer";
            QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
        }
    }

    m_rootContext->setContextProperty("manager", this);

    setScreen("Busy");
    setMessage(tr("Initializing"));
}

void GUIManager::initMqtt()
{
    // Run again on every change of an "mqtt/" key: each client signal must
    // stay connected to this manager exactly once.
    QObject::disconnect(m_mqtt, &manager::MqttClient::connected, this, nullptr);
    QObject::disconnect(m_mqtt, &manager::MqttClient::disconnected, this, nullptr);
    QObject::disconnect(m_mqtt, &manager::MqttClient::error, this, nullptr);
    QObject::disconnect(m_mqtt, &manager::MqttClient::received, this, nullptr);
    connect(m_mqtt, &manager::MqttClient::connected, this, &GUIManager::onMqttConnected);
    connect(m_mqtt, &manager::MqttClient::disconnected, this, &GUIManager::onMqttDisconnected);
    connect(m_mqtt, &manager::MqttClient::error, this, &GUIManager::onMqttError);
    connect(m_mqtt, &manager::MqttClient::received, this, &GUIManager::onMqttMessage);

    m_mqtt->setClientId(QStringLiteral("%1_%2")
                            .arg(QCoreApplication::applicationName())
                            .arg(QCoreApplication::applicationPid()));
    m_mqtt->setWillMessage(QByteArrayLiteral("{\"service\": false}"));
    m_mqtt->setWillTopic(m_config.get("mqtt/base").toString() + QStringLiteral("/status"));
    m_mqtt->setHostname(m_config.get("mqtt/host").toString());
    // Text that is no number would reach the client as 0; name it here,
    // where it is still known (the client itself rejects ports out of range).
    const QVariant portValue = m_config.get("mqtt/port");
    bool portOk = false;
    const uint port = portValue.toUInt(&portOk);
    if (!portOk)
        qWarning().noquote().nospace() << "[GUIManager] WARN: Invalid MQTT port : " << portValue.toString();
    m_mqtt->setPort(port);
    m_mqtt->setUsername(m_config.get("mqtt/username").toString());
    m_mqtt->setPassword(m_config.get("mqtt/password").toString());

    if (m_mqtt->isConnected())
        m_mqtt->disconnect();
    m_mqtt->connect();
}

void GUIManager::onMqttConnected()
{
    qInfo().noquote().nospace() << "[GUIManager] Connected to MQTT broker";
}

void GUIManager::onMqttDisconnected()
{
    qWarning().noquote().nospace() << "[GUIManager] WARN: Disconnected from MQTT broker";
}

void GUIManager::onMqttError(const QString& error)
{
    qCritical().noquote().nospace() << "[GUIManager] ERROR: " << error;
}

void GUIManager::onMqttMessage(const QByteArray& data, const QByteArray& topic)
{
    // The terminal's own service topics are served here once the screens
    // and the terminal exist; until then messages are only seen by the
    // device managers.
    Q_UNUSED(data)
    Q_UNUSED(topic)
}

void GUIManager::load()
{
    m_engine.load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
    if (m_engine.rootObjects().isEmpty())
        qCritical().noquote().nospace() << "[GUIManager] ERROR: Failed to load qrc:/qml/main.qml";
    setLanguage(m_config.get("gui/locale").toString());
}

QString GUIManager::screen() const
{
    return m_screen;
}

QString GUIManager::language() const
{
    return m_language;
}

QString GUIManager::dynTr() const
{
    return QString();
}

QString GUIManager::message() const
{
    return m_message;
}

bool GUIManager::showCursor() const
{
    return m_config.get("gui/showCursor").toBool();
}

bool GUIManager::showErrorDesc() const
{
    return m_config.get("gui/showErrorDesc").toBool();
}

int GUIManager::displayOffMin() const
{
    return m_config.get("gui/displayOffMin").toInt();
}

int GUIManager::shutdownDelaySec() const
{
    return m_config.get("gui/shutdownDelaySec").toInt();
}

QColor GUIManager::screenSaverBg() const
{
    return QColor(m_config.get("gui/screenSaverBg").toString());
}

QString GUIManager::screenSaverImg() const
{
    return m_config.get("gui/screenSaverImg").toString();
}

void GUIManager::setShowCursor(bool value)
{
    setConfigValue("gui/showCursor", value);
}

void GUIManager::setShowErrorDesc(bool value)
{
    setConfigValue("gui/showErrorDesc", value);
}

void GUIManager::setDisplayOffMin(int value)
{
    setConfigValue("gui/displayOffMin", value);
}

void GUIManager::setShutdownDelaySec(int value)
{
    setConfigValue("gui/shutdownDelaySec", value);
}

// The notify signal comes from onConfigChanged once the store announces it.
void GUIManager::setConfigValue(const QString& key, const QVariant& value)
{
    if (m_config.get(key) != value)
        m_config.set(key, value);
}

void GUIManager::setScreen(const QString& value)
{
    if (m_screen == value)
        return;
    m_screen = value;
    emit screenChanged();
}

void GUIManager::setMessage(const QString& value)
{
    if (m_message == value)
        return;
    m_message = value;
    emit messageChanged();
}

void GUIManager::setLanguage(const QString& lang)
{
    if (lang == m_language)
        return;
    qInfo().noquote().nospace() << "[GUIManager] Language changed : " << lang;

    if (m_translator.isEmpty()) {
        qInfo().noquote().nospace() << "[GUIManager] Loading translation file : " << TranslationFile;
        if (!m_translator.load(QString::fromLatin1(TranslationFile))) {
            qCritical().noquote().nospace() << "[GUIManager] ERROR: Failed to load translation file";
            return;
        }
    }

    const QLocale locale(lang);
    if (locale.language() == QLocale::English) {
        QCoreApplication::removeTranslator(&m_translator);
    } else if (!QCoreApplication::installTranslator(&m_translator)) {
        qCritical().noquote().nospace() << "[GUIManager] ERROR: Failed to install translator";
        return;
    }

    QLocale::setDefault(locale);
    m_language = lang;
    m_config.set("gui/locale", lang);
    emit languageChanged();
}

void GUIManager::onConfigChanged(const QVariantMap& changes)
{
    qDebug().noquote().nospace()
        << "[GUIManager] Config changed : "
        << QJsonDocument(QJsonObject::fromVariantMap(Config::masked(changes))).toJson(QJsonDocument::Compact);

    // The first test that holds decides.
    if (changes.contains("gui/showCursor")) {
        qInfo().noquote().nospace() << "[GUIManager] Cursor changed : "
                                    << (changes.value("gui/showCursor").toBool() ? "visible" : "hidden");
        emit showCursorChanged();
    } else if (changes.contains("gui/displayOffMin")) {
        qInfo().noquote().nospace() << "[GUIManager] Display OFF interval changed : "
                                    << changes.value("gui/displayOffMin").toString() << " min(s)";
        emit displayOffMinChanged();
    } else if (changes.contains("gui/shutdownDelaySec")) {
        qInfo().noquote().nospace() << "[GUIManager] Shutdown delay changed : "
                                    << changes.value("gui/shutdownDelaySec").toString() << " sec(s)";
        emit shutdownDelaySecChanged();
    } else if (changes.contains("gui/locale")) {
        setLanguage(changes.value("gui/locale").toString());
    } else if (changes.contains("gui/showErrorDesc")) {
        qInfo().noquote().nospace() << "[GUIManager] Show Error description changed : "
                                    << (changes.value("gui/showErrorDesc").toBool() ? "YES" : "NO");
        emit showErrorDescChanged();
    } else if (changes.contains("gui/screenSaverBg")) {
        qInfo().noquote().nospace() << "[GUIManager] Screen-saver background changed : "
                                    << changes.value("gui/screenSaverBg").toString();
        emit screenSaverBgChanged();
    } else if (changes.contains("gui/screenSaverImg")) {
        qInfo().noquote().nospace() << "[GUIManager] Screen-saver image changed : "
                                    << changes.value("gui/screenSaverImg").toString();
        emit screenSaverImgChanged();
    } else if (Config::contains(changes, "log\\/.+")) {
        qInfo().noquote().nospace() << "[GUIManager] Log configuration changed. Applying.";
        initLog();
    } else if (Config::contains(changes, "mqtt\\/.+")) {
        qInfo().noquote().nospace() << "[GUIManager] MQTT configuration changed. Applying.";
        initMqtt();
    }
}

void GUIManager::onConfigFileChanged()
{
    qWarning().noquote().nospace() << "[GUIManager] WARN: Configuration file changed!";
    m_config.print();
}

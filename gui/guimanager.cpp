/*
 * Ties the terminal's screens, configuration and MQTT service together. The constructor builds the
 * QML engine, the MQTT client and the terminal-side objects, hands them to the screens as context
 * properties, and runs initLog, initConfig, initQml, initMqtt and initManagers in that order, the
 * last of which starts the terminal. Which screen shows follows from the terminal's state, the
 * customer session and the technician's settings session; a timed screen arms a single-shot timer
 * that falls back to the idle screen. Configuration changes arrive in onConfigChanged, which
 * re-emits property notifications, applies log and MQTT settings again and republishes the
 * configuration. Over MQTT it keeps retained info, status and config topics under the configured
 * base, and it answers get, set, test, test-cancel and box-reset requests on response topics
 * suffixed with the request id.
 */
#include "gui/guimanager.h"

#include "backend/cardbo.h"
#include "backend/database.h"
#include "backend/esb.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/utils.h"
#include "gui/event.h"
#include "gui/eventlogin.h"
#include "gui/eventlogout.h"
#include "lane/zezreading.h"
#include "system/connection.h"
#include "system/ipv4.h"

#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QOpenGLContext>
#include <QPointer>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QUrl>
#include <QtQml>

#include <limits>

// Defaults keyed "group/key", the form m_config.get is called with here and the form
// onConfigSetRequest builds from a JSON group and one of its members.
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
// Loaded only on the first language change; see setLanguage.
const char TranslationFile[] = ":/qml/translations/kvet-terminal-ui_el_GR.qm";
// The terminal type whose ready screen is DispenseScreen; every other type gets CollectScreen.
const char VendingType[] = "CARD_VENDING_MACHINE";

// Each helper returns a stream already prefixed with "[GUIManager] ", with quoting and automatic
// spaces turned off, so a caller only appends its text.
QDebug info()
{
    return qInfo().noquote().nospace() << "[GUIManager] ";
}

QDebug warning()
{
    return qWarning().noquote().nospace() << "[GUIManager] ";
}

QDebug critical()
{
    return qCritical().noquote().nospace() << "[GUIManager] ";
}

QDebug debug()
{
    return qDebug().noquote().nospace() << "[GUIManager] ";
}

// The enumerator's name, empty for a value without one.
template <typename Enum>
QString stateName(Enum value)
{
    return QString::fromLatin1(QMetaEnum::fromType<Enum>().valueToKey(int(value)));
}

// Building a debug line (parsing, masking a large payload) costs time: only
// for a line that is written.
bool debugWritten()
{
    const QLoggingCategory* category = QLoggingCategory::defaultCategory();
    // With no default category at all, debug lines are treated as written.
    return !category || category->isDebugEnabled();
}

} // namespace

GUIManager::LogHold::LogHold()
{
    // Holds the logger's output in the same way initLog does before it picks the outputs.
    manager::Logger::instance()->hold();
}

GUIManager::GUIManager(Config& config) : GUIManager(config, Options()) {}

// Members are built in their declaration order, not in this list's order: m_rootContext reads
// m_engine, m_inspector and m_terminal take m_mqtt, and m_diagnostics takes m_terminal, so each of
// these must be declared after the member it uses.
GUIManager::GUIManager(Config& config, const Options& options)
    : QObject(nullptr),
      m_rootContext(m_engine.rootContext()),
      m_config(config),
      m_inspector(m_mqtt, config.get("topics/inspector").toString()),
      m_terminal(config, m_mqtt, options.platform),
      m_diagnostics(m_terminal),
      m_sessionManager(config),
      m_eventManager(config, options.eventDirectory)
{
    // The screens live in a static library; naming their initialiser keeps
    // the linker from dropping them (a second registration is a no-op).
    Q_INIT_RESOURCE(qml);

    // Logging is set up first so the later steps already log at the configured level; initManagers
    // comes last because it starts the terminal, whose first signals must find their handlers
    // connected.
    initLog();
    initConfig();
    initQml();
    initMqtt();
    initManagers();
}

GUIManager::~GUIManager()
{
    // The screens bind to the objects below: they go first, so that no
    // binding is evaluated against an object already destroyed.
    const QList<QObject*> roots = m_engine.rootObjects();
    // Deleting the root windows destroys the screens and their bindings here, before any member
    // object goes away.
    qDeleteAll(roots);
    m_screenTimer.stop();
    m_displayOffTimer.stop();
    // Members are destroyed after this body; cutting their connections to this manager keeps a
    // signal sent during their teardown from reaching slots of an object that is half gone.
    QObject::disconnect(&m_mqtt, nullptr, this, nullptr);
    QObject::disconnect(&m_config, nullptr, this, nullptr);
    QObject::disconnect(&m_terminal, nullptr, this, nullptr);
    if (Session* session = m_terminal.session())
        QObject::disconnect(session, nullptr, this, nullptr);
    QObject::disconnect(&m_sessionManager, nullptr, this, nullptr);
    // The broker is left without a goodbye: the will announces the service
    // gone.
}

void GUIManager::initLog()
{
    manager::Logger* logger = manager::Logger::instance();
    // What is logged before the outputs are chosen reaches the chosen ones.
    logger->hold();
    // A level that is no number would read as 0 and silence all but errors.
    const QVariant levelValue = m_config.get("log/level");
    bool levelOk = false;
    // toInt with an ok flag tells a real 0 from text that is no number.
    int level = levelValue.toInt(&levelOk);
    if (!levelOk) {
        warning() << "WARN: Invalid log level : " << levelValue.toString();
        level = manager::Logger::LogInfo;
    }
    logger->setLevel(level);
    logger->setStderr(m_config.get("log/stderr").toBool());
    logger->setSyslog(m_config.get("log/syslog").toBool());
    logger->setColor(m_config.get("log/color").toBool());
    // Releasing sends the held lines to the outputs just chosen.
    logger->release();
}

void GUIManager::initConfig()
{
    connect(&m_config, &Config::configChanged, this, &GUIManager::onConfigChanged);
    connect(&m_config, &Config::configFileChanged, this, &GUIManager::onConfigFileChanged);
    // Writes the current configuration to the log once at start-up and again after the file
    // changes on disk.
    m_config.print();
}

void GUIManager::initQml()
{
    QQuickStyle::setStyle("Material");
    info() << "QtQuick Style name is : " << QQuickStyle::name();

    // Without OpenGL (headless, or a board without a usable driver) the
    // screens are still drawn, by the software renderer.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
        // Creating a context is the probe: if no OpenGL context can be made, the software scene
        // graph is chosen before any window exists. A backend set in the environment is left as it
        // is.
        QOpenGLContext probe;
        if (!probe.create()) {
            info() << "OpenGL not available, using the software renderer";
            QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
        }
    }

    const char* notCreatable = "Not creatable in QML";
    qmlRegisterType<manager::Connection>("com.zarn.network.connection", 1, 0, "Connection");
    qmlRegisterType<IPv4>("com.zarn.network.ipv4", 1, 0, "IPv4");
    qmlRegisterUncreatableType<Session>("com.zarn.terminal.session", 1, 0, "Session", notCreatable);
    qmlRegisterUncreatableType<Test>("com.zarn.diagnostics.test", 1, 0, "Test", notCreatable);
    // Registering Test as a metatype lets it travel in queued signals and reach QML as a signal
    // argument.
    qRegisterMetaType<Test>("Test");

    // The screens reach these objects by these names; renaming one here breaks every QML binding
    // that uses it.
    m_rootContext->setContextProperty("manager", this);
    m_rootContext->setContextProperty("board", m_terminal.board());
    m_rootContext->setContextProperty("inspector", &m_inspector);
    m_rootContext->setContextProperty("eventLogManager", &m_eventManager);
    m_rootContext->setContextProperty("network", m_terminal.network());
    m_rootContext->setContextProperty("terminal", &m_terminal);

    connect(&m_screenTimer, &QTimer::timeout, this, &GUIManager::onScreenTimeout);
    // Both timers fire once. The screen timer sends the UI back to the idle screen; it is
    // restarted by each timed setScreen.
    m_screenTimer.setSingleShot(true);
    m_displayOffTimer.setSingleShot(true);

    // Busy for up to 10 s; when it runs out, onScreenTimeout asks for the idle screen, unless an
    // MQTT connection or a terminal state change has set one first.
    setScreen("Busy", 10000);
    setMessage(tr("Initializing"));
}

void GUIManager::initMqtt()
{
    // Run again on every change of an "mqtt/" key: each client signal must
    // stay connected to this manager exactly once.
    QObject::disconnect(&m_mqtt, &manager::MqttClient::connected, this, nullptr);
    QObject::disconnect(&m_mqtt, &manager::MqttClient::disconnected, this, nullptr);
    QObject::disconnect(&m_mqtt, &manager::MqttClient::error, this, nullptr);
    QObject::disconnect(&m_mqtt, &manager::MqttClient::received, this, nullptr);
    connect(&m_mqtt, &manager::MqttClient::connected, this, &GUIManager::onMqttConnected);
    connect(&m_mqtt, &manager::MqttClient::disconnected, this, &GUIManager::onMqttDisconnected);
    connect(&m_mqtt, &manager::MqttClient::error, this, &GUIManager::onMqttError);
    connect(&m_mqtt, &manager::MqttClient::received, this, &GUIManager::onMqttMessage);

    // A client id of the application name and its process id, e.g. "app_1234", so two running
    // instances do not knock each other off the broker.
    m_mqtt.setClientId(QStringLiteral("%1_%2")
                           .arg(QCoreApplication::applicationName())
                           .arg(QCoreApplication::applicationPid()));
    // The will goes to the same retained "<base>/status" topic as publishStatus, whose payload
    // carries "service": true; a dropped connection leaves "service": false there.
    m_mqtt.setWillMessage(QByteArrayLiteral("{\"service\": false}"));
    m_mqtt.setWillTopic(base() + QStringLiteral("/status"));
    m_mqtt.setHostname(m_config.get("mqtt/host").toString());
    // Text that is no number would reach the client as 0; name it here,
    // where it is still known (the client itself rejects ports out of range).
    const QVariant portValue = m_config.get("mqtt/port");
    bool portOk = false;
    const uint port = portValue.toUInt(&portOk);
    if (!portOk)
        warning() << "WARN: Invalid MQTT port : " << portValue.toString();
    // An invalid port is still passed on as 0 after the warning; the client decides what to do
    // with it.
    m_mqtt.setPort(port);
    m_mqtt.setUsername(m_config.get("mqtt/username").toString());
    m_mqtt.setPassword(m_config.get("mqtt/password").toString());

    // Settings only take effect on a new connection, so a live one is closed before connecting
    // again.
    if (m_mqtt.isConnected())
        m_mqtt.disconnect();
    m_mqtt.connect();
}

void GUIManager::initManagers()
{
    connect(&m_sessionManager, &SessionManager::accessGranted, this, &GUIManager::settingsAccessGranted);
    connect(&m_sessionManager, &SessionManager::accessDenied, this, &GUIManager::settingsAccessDenied);
    connect(&m_sessionManager, &SessionManager::expired, this, &GUIManager::setIdleScreen);
    connect(&m_sessionManager, &SessionManager::sessionActiveChanged, this, &GUIManager::onSessionActiveChanged);
    connect(&m_displayOffTimer, &QTimer::timeout, this, &GUIManager::onDisplayOffTimeout);
    connect(this, &GUIManager::screenChanged, this, &GUIManager::onScreenChanged);
    // The handler runs directly inside the emitting call, not later from the event loop, so the
    // Busy screen is set before the emitter goes on.
    connect(
        &m_inspector, &manager::Inspector::systemRebootStarted, this,
        [this]() {
            setScreen("Busy", 30000);
            setMessage(tr("Rebooting"));
        },
        Qt::DirectConnection);
    connect(
        &m_inspector, &manager::Inspector::systemShutdownStarted, this,
        [this]() {
            setScreen("Busy", 30000);
            setMessage(tr("Shutting down"));
        },
        Qt::DirectConnection);
    connect(&m_terminal, &Terminal::serialNumChanged, this, &GUIManager::deviceIdChanged);
    // A type change can change the idle screen (dispense or collect) and the published info, so
    // both react.
    connect(&m_terminal, &Terminal::typeChanged, this, &GUIManager::setIdleScreen);
    connect(&m_terminal, &Terminal::typeChanged, this, &GUIManager::publishInfo);
    connect(&m_terminal, &Terminal::stateChanged, this, &GUIManager::setIdleScreen);
    connect(&m_terminal, &Terminal::stateChanged, this, &GUIManager::publishStatus);
    connect(&m_terminal, &Terminal::cardLevelPercentChanged, this, &GUIManager::publishStatus);
    connect(m_terminal.button(), &manager::Button::isPressedChanged, this, &GUIManager::publishStatus);
    connect(m_terminal.loop(), &manager::Loop::isOccupiedChanged, this, &GUIManager::publishStatus);
    connect(m_terminal.barrier(), &manager::Barrier::isOpenChanged, this, &GUIManager::publishStatus);
    // Every change feeding statusJson republishes the whole retained status.
    connect(m_terminal.esb(), &Backend::ESB::stateChanged, this, &GUIManager::publishStatus);
    // Queued: the terminal takes a change of the link in by a handler it
    // connects at each of its starts, after this one, and the status must
    // carry the link beside the terminal state it leads to.
    connect(m_terminal.cardBO(), &Backend::CardBO::stateChanged, this, &GUIManager::publishStatus,
            Qt::QueuedConnection);
    connect(m_terminal.cardBO(), &Backend::CardBO::commandReceived, this, &GUIManager::onCommandReceived);
    // Queued: the box announces its count before it works out its level,
    // and the status must carry both as they end up.
    connect(m_terminal.storageBox(), &StorageBox::countChanged, this, &GUIManager::publishStatus,
            Qt::QueuedConnection);
    // Session signals drive the screens while a customer is served; see
    // onTerminalSessionStateChanged.
    connect(m_terminal.session(), &Session::stateChanged, this, &GUIManager::onTerminalSessionStateChanged);
    connect(m_terminal.session(), &Session::readingsChanged, this, &GUIManager::updatePlate);

    // Started only after every connection above exists, so no early state change is missed.
    m_terminal.start();
}

void GUIManager::load()
{
    // A failed load is logged but not fatal: the manager and its MQTT service keep running without
    // screens.
    m_engine.load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
    if (m_engine.rootObjects().isEmpty())
        critical() << "ERROR: Failed to load qrc:/qml/main.qml";
    // The window is not made the manager's parent: the manager is the
    // program entry's own object and owns the engine that owns the window.
    setLanguage(m_config.get("gui/locale").toString());
    // Pushed without a parent; the event log takes ownership.
    m_eventManager.push(new Event(QStringLiteral("General"), QStringLiteral("Application started"), QString(),
                                  QDateTime::currentDateTime()));
}

QString GUIManager::deviceId() const
{
    return m_terminal.serialNum();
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
    // A colour name QColor does not recognise gives an invalid colour.
    return QColor(m_config.get("gui/screenSaverBg").toString());
}

QString GUIManager::screenSaverImg() const
{
    return m_config.get("gui/screenSaverImg").toString();
}

manager::Update* GUIManager::update() const
{
    return m_terminal.update();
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
    // Writing only on a real change keeps a no-op write from raising configChanged and
    // republishing the configuration.
    if (m_config.get(key) != value)
        m_config.set(key, value);
}

void GUIManager::setMessage(const QString& value)
{
    // Like the other setters below: the notify signal is emitted only when the value changes.
    if (m_message == value)
        return;
    m_message = value;
    emit messageChanged();
}

void GUIManager::setPlate(const QString& value)
{
    if (m_plate == value)
        return;
    m_plate = value;
    emit plateChanged();
}

void GUIManager::setContainer(const QString& value)
{
    if (m_container == value)
        return;
    m_container = value;
    emit containerChanged();
}

void GUIManager::setLanguage(const QString& lang)
{
    if (lang == m_language)
        return;
    info() << "Language changed : " << lang;

    // The translation file is read once; later calls only install or remove the translator.
    if (m_translator.isEmpty()) {
        info() << "Loading translation file : " << TranslationFile;
        if (!m_translator.load(QString::fromLatin1(TranslationFile))) {
            critical() << "ERROR: Failed to load translation file";
            return;
        }
    }

    const QLocale locale(lang);
    // English needs no translator, since the source strings are used; any other language installs
    // the single Greek file.
    if (locale.language() == QLocale::English) {
        QCoreApplication::removeTranslator(&m_translator);
    } else if (!QCoreApplication::installTranslator(&m_translator)) {
        critical() << "ERROR: Failed to install translator";
        return;
    }

    // m_language is stored before the configuration is written: the write raises configChanged
    // with "gui/locale", which calls setLanguage again and then returns at the equality check.
    QLocale::setDefault(locale);
    m_language = lang;
    m_config.set("gui/locale", lang);
    emit languageChanged();
}

void GUIManager::onConfigChanged(const QVariantMap& changes)
{
    // Secrets are masked before the changes are printed.
    if (debugWritten())
        debug() << "Config changed : "
                << QJsonDocument(QJsonObject::fromVariantMap(Config::masked(changes))).toJson(QJsonDocument::Compact);

    // One change may carry several keys (a "config/set", a reloaded file):
    // every reaction that matches runs.
    if (changes.contains("gui/showCursor")) {
        info() << "Cursor changed : " << (changes.value("gui/showCursor").toBool() ? "visible" : "hidden");
        emit showCursorChanged();
    }
    if (changes.contains("gui/displayOffMin")) {
        info() << "Display OFF interval changed : " << changes.value("gui/displayOffMin").toString() << " min(s)";
        emit displayOffMinChanged();
    }
    if (changes.contains("gui/shutdownDelaySec")) {
        info() << "Shutdown delay changed : " << changes.value("gui/shutdownDelaySec").toString() << " sec(s)";
        emit shutdownDelaySecChanged();
    }
    if (changes.contains("gui/locale"))
        setLanguage(changes.value("gui/locale").toString());
    if (changes.contains("gui/showErrorDesc")) {
        info() << "Show Error description changed : "
               << (changes.value("gui/showErrorDesc").toBool() ? "YES" : "NO");
        emit showErrorDescChanged();
    }
    if (changes.contains("gui/screenSaverBg")) {
        info() << "Screen-saver background changed : " << changes.value("gui/screenSaverBg").toString();
        emit screenSaverBgChanged();
    }
    if (changes.contains("gui/screenSaverImg")) {
        info() << "Screen-saver image changed : " << changes.value("gui/screenSaverImg").toString();
        emit screenSaverImgChanged();
    }
    // Any key under "log/" applies the whole log setup again; the pattern is a regular expression.
    if (Config::contains(changes, "log\\/.+")) {
        info() << "Log configuration changed. Applying.";
        initLog();
    }
    // Any key under "mqtt/" reconnects the client with all its settings.
    if (Config::contains(changes, "mqtt\\/.+")) {
        info() << "MQTT configuration changed. Applying.";
        initMqtt();
    }

    // Published after every change, so the retained config topic follows the store.
    publishConfig();
}

void GUIManager::onConfigFileChanged()
{
    warning() << "WARN: Configuration file changed!";
    m_config.print();
}

// ---- Screens ----

void GUIManager::setScreen(const QString& value)
{
    // Setting the same screen again returns before the timer is touched, so a running time-out
    // goes on. A new untimed screen stops the timer, so a timed screen left behind cannot time out
    // later.
    if (m_screen == value)
        return;
    info() << "Setting screen : " << value;
    m_screen = value;
    m_screenTimer.stop();
    emit screenChanged();
}

// Always emits, even for the same screen, and always restarts the timer: a second
// setScreen("Busy", 30000) gives another full 30 s.
void GUIManager::setScreen(const QString& value, int timeout)
{
    info() << "Setting screen : " << value << " (timeout=" << timeout << " msec)";
    m_screenTimer.start(timeout);
    m_screen = value;
    emit screenChanged();
}

// Pure mapping from the lane to its resting screen; a timeout of -1 means untimed and an empty
// screen means keep the current one. Ready with "CARD_VENDING_MACHINE" gives DispenseScreen, other
// types CollectScreen. Error gives InitPage when the reason contains "not registered", OutOfOrder
// otherwise, and nothing while on Login. Init gives Busy for 30 s, after which onScreenTimeout
// asks again.
GUIManager::IdleScreen GUIManager::idleScreen(Terminal::State state, const QString& type, const QString& reason,
                                              const QString& current)
{
    switch (state) {
    case Terminal::Init:
        return {QStringLiteral("Busy"), 30000};
    case Terminal::Ready:
        return {type == QLatin1String(VendingType) ? QStringLiteral("DispenseScreen")
                                                   : QStringLiteral("CollectScreen"),
                -1};
    case Terminal::Error:
        if (current == QLatin1String("Login"))
            return {};
        return {reason.contains(QLatin1String("not registered")) ? QStringLiteral("InitPage")
                                                                 : QStringLiteral("OutOfOrder"),
                -1};
    case Terminal::Busy:
    case Terminal::Stopped:
        break;
    }
    return {};
}

void GUIManager::setIdleScreen()
{
    // The timer is stopped before any early return, so a pending time-out cannot switch away from
    // a screen chosen here.
    m_screenTimer.stop();
    // A technician's settings session keeps its screen whatever the lane does.
    if (m_sessionManager.sessionActive())
        return;
    const IdleScreen next = idleScreen(m_terminal.state(), m_terminal.type(), m_terminal.reason(), m_screen);
    if (next.screen.isEmpty())
        return;
    if (next.timeout >= 0)
        setScreen(next.screen, next.timeout);
    else
        setScreen(next.screen);
}

// One gesture toggles: Settings while logged in, closing the pad when it is open, otherwise the
// PIN pad for 15 s.
void GUIManager::setMaintenanceScreen()
{
    if (m_sessionManager.sessionActive())
        setScreen("Settings");
    else if (m_screen == QLatin1String("Login"))
        closeLoginPad();
    else
        setScreen("Login", 15000);
}

// The second gesture closes the PIN pad in every state of the lane; only
// its time-out keeps the pad of a lane in error. A stopped lane has no idle
// screen: it shows what its logout shows.
void GUIManager::closeLoginPad()
{
    m_screenTimer.stop();
    // An empty current screen keeps the Error case from answering "stay on Login", so the pad
    // closes in every state.
    const IdleScreen next = idleScreen(m_terminal.state(), m_terminal.type(), m_terminal.reason(), QString());
    if (next.screen.isEmpty()) {
        setMessage(tr("Please wait"));
        setScreen("Busy");
    } else if (next.timeout >= 0) {
        setScreen(next.screen, next.timeout);
    } else {
        setScreen(next.screen);
    }
}

void GUIManager::setOutOfOrderScreen(const QString& message)
{
    // Login, InitPage and the settings session are not replaced by the out-of-order screen.
    if (m_screen == QLatin1String("Login") || m_screen == QLatin1String("InitPage")
        || m_sessionManager.sessionActive())
        return;
    setScreen("OutOfOrder");
    setMessage(message);
}

void GUIManager::onScreenTimeout()
{
    info() << "Screen timeout : " << m_screen;
    setIdleScreen();
}

// Examples: 3 minutes gives 180000 ms; 40000 minutes (2,400,000,000 ms) is clamped to 2147483647;
// 0, a negative value or text that is no number gives 0, meaning no display-off timer.
int GUIManager::displayOffMs(const QVariant& minutes)
{
    // Minutes beyond what a timer can hold are clamped rather than wrapped
    // into a short (or negative) interval.
    const qint64 ms = qint64(minutes.toLongLong()) * 60000;
    if (ms <= 0)
        return 0;
    return int(qMin<qint64>(ms, std::numeric_limits<int>::max()));
}

void GUIManager::onScreenChanged()
{
    const QVariant minutes = m_config.get("gui/displayOffMin");
    const int ms = displayOffMs(minutes);
    if (ms == 0)
        return;
    // Only the two out-of-service screens run the display-off timer; any other screen stops it.
    if (m_screen == QLatin1String("OutOfOrder") || m_screen == QLatin1String("OutOfService")) {
        info() << "Staring Display OFF timer : " << minutes.toString() << " min(s)";
        m_displayOffTimer.start(ms);
    } else if (m_displayOffTimer.isActive()) {
        info() << "Stopping Display OFF timer.";
        m_displayOffTimer.stop();
    }
}

void GUIManager::onDisplayOffTimeout()
{
    warning() << "WARN: Turning off Display due to inactivity.";
}

void GUIManager::onTerminalSessionStateChanged(Session::State previous, Session::State current)
{
    Q_UNUSED(previous)
    switch (current) {
    case Session::Idle:
    case Session::WaitUser:
        setMessage(QString());
        setIdleScreen();
        break;
    case Session::DataCollect:
        // At DataCollect, only a pressed button shows Busy; otherwise the resting screen stays.
        if (m_terminal.session()->buttonPressed()) {
            setMessage(tr("Please wait"));
            setScreen("Busy");
        } else {
            setMessage(QString());
            setIdleScreen();
        }
        break;
    case Session::Permission:
    case Session::CardProcess:
        setMessage(tr("Please wait"));
        setScreen("Busy");
        break;
    case Session::WaitCollect:
        setMessage(tr("Please collect your card"));
        setScreen("Success");
        break;
    case Session::Exit:
    case Session::PostExit:
        setMessage(tr("Thank you"));
        setScreen("Success");
        break;
    case Session::Error:
        // The session's own error text becomes the message on the error screen.
        setMessage(m_terminal.session()->error());
        setScreen("ErrorScreen");
        break;
    case Session::Stopped:
        break;
    }
}

void GUIManager::updatePlate()
{
    // Clearing first makes plateChanged fire for every reading, even one whose plate equals the
    // last: a non-empty plate is cleared and then set again, giving two notifications.
    setPlate(QString());
    const Session* session = m_terminal.session();
    const QSharedPointer<ZEZReading> alpr = session->alprReading();
    setPlate(alpr ? alpr->plate() : QString());
    const QSharedPointer<ZEZReading> ccr = session->ccrReading();
    setContainer(ccr ? ccr->containerCode() : QString());
}

// ---- Settings access ----

void GUIManager::settingsLoginRequest(const QString& pin)
{
    m_sessionManager.loginRequest(pin);
}

void GUIManager::settingsLogoutRequest()
{
    m_sessionManager.logoutRequest();
}

void GUIManager::onSessionActiveChanged()
{
    const QString now = QDateTime::currentDateTime().toString(Qt::TextDate);
    if (m_sessionManager.sessionActive()) {
        // The user is copied, so the entry text does not depend on the session manager's object
        // after this point.
        const User user = *m_sessionManager.user();
        m_eventManager.push(new EventLogin(
            QStringLiteral("General"), QStringLiteral("Maintenance login"),
            QStringLiteral("User ID : %1\nFirst name : %2\nLast name : %3\nDate : %4")
                .arg(user.id)
                .arg(user.first, user.last, now),
            QDateTime::currentDateTime()));
    } else {
        setIdleScreen();
        // The idle screen leaves a stopped (or busy) lane's screen alone;
        // the settings must not stay open without a session.
        const Terminal::State state = m_terminal.state();
        // Example: logging out while the lane is Stopped gives no idle screen, so without this
        // step Settings would stay on screen.
        if ((state == Terminal::Stopped || state == Terminal::Busy)
            && (m_screen == QLatin1String("Settings") || m_screen == QLatin1String("Login"))) {
            setMessage(tr("Please wait"));
            setScreen("Busy");
        }
        m_eventManager.push(new EventLogout(QStringLiteral("General"), QStringLiteral("Maintenance logout"),
                                            QStringLiteral("Date : ") + now, QDateTime::currentDateTime()));
    }
    // The status carries "technician", which has just changed.
    publishStatus();
}

// ---- Power and exit ----

void GUIManager::rebootRequest()
{
    setScreen("Busy", 30000);
    setMessage(tr("Rebooting"));
    m_inspector.systemReboot();
}

void GUIManager::shutdownRequest()
{
    setScreen("Busy", 30000);
    setMessage(tr("Shutting down"));
    m_inspector.systemShutdown();
}

void GUIManager::exitRequest()
{
    setScreen("Busy", 30000);
    setMessage(tr("Exiting"));
    // The delay leaves the "Exiting" screen up for a moment before the event loop ends with code
    // 0.
    QTimer::singleShot(ExitDelayMs, []() { QCoreApplication::exit(0); });
}

// ---- Service topics ----

QString GUIManager::base() const
{
    return m_config.get("mqtt/base").toString();
}

void GUIManager::publish(const QString& topic, const QJsonObject& object, bool retain)
{
    // Indented JSON at QoS 0; the retain flag decides whether the broker keeps it for later
    // subscribers.
    m_mqtt.publish(QJsonDocument(object).toJson(QJsonDocument::Indented), topic, 0, retain);
}

QJsonObject GUIManager::infoJson() const
{
    QJsonObject terminal;
    terminal.insert("type", m_terminal.type());
    terminal.insert("serialNum", m_terminal.serialNum());
    terminal.insert("customsId", m_terminal.customsId());
    terminal.insert("customsName", m_terminal.customsName());
    terminal.insert("locationId", m_terminal.locationId());
    terminal.insert("locationName", m_terminal.locationName());
    QJsonObject object;
    object.insert("terminal", terminal);
    object.insert("version", QCoreApplication::applicationVersion());
    return object;
}

QJsonObject GUIManager::statusJson() const
{
    const Backend::CardBO* cardBO = m_terminal.cardBO();
    const Backend::Database* database = m_terminal.database();
    QJsonObject cardBo;
    // Enum values are published by their names, e.g. "Ready", and as an empty string for a value
    // without one.
    cardBo.insert("state", stateName(cardBO->state()));
    cardBo.insert("reason", Utils::strToJson(cardBO->reason()));
    cardBo.insert("lastComms", Utils::dateToJson(cardBO->lastComms()));
    cardBo.insert("blacklist", cardBO->blacklistVer());
    // Transactions held unstored are waiting for delivery too.
    cardBo.insert("pending", cardBO->pendingTransactions());
    // Without a database, failed transactions are reported as 0.
    cardBo.insert("failed", database ? database->transCount("FAILED") : 0);

    const manager::Barrier* barrier = m_terminal.barrier();
    QJsonObject barrierJson;
    barrierJson.insert("state", stateName(barrier->state()));
    barrierJson.insert("isOpen", barrier->isOpen());
    barrierJson.insert("lastChange", Utils::dateToJson(barrier->lastChange()));

    QJsonObject button;
    button.insert("isPressed", m_terminal.button()->isPressed());
    button.insert("lastChange", Utils::dateToJson(m_terminal.button()->lastPress()));

    QJsonObject loop;
    loop.insert("isOccupied", m_terminal.loop()->isOccupied());
    loop.insert("lastChange", Utils::dateToJson(m_terminal.loop()->lastChange()));

    const StorageBox* storageBox = m_terminal.storageBox();
    QJsonObject box;
    box.insert("capacity", storageBox->capacity());
    box.insert("count", storageBox->count());
    box.insert("level", storageBox->level());
    box.insert("percent", storageBox->levelPercent());

    const Backend::ESB* esb = m_terminal.esb();
    QJsonObject esbJson;
    esbJson.insert("state", stateName(esb->state()));
    esbJson.insert("reason", Utils::strToJson(esb->reason()));
    esbJson.insert("lastComms", Utils::dateToJson(esb->lastComms()));
    esbJson.insert("version", Utils::strToJson(esb->version()));

    QJsonObject object;
    object.insert("cardBo", cardBo);
    object.insert("barrier", barrierJson);
    object.insert("button", button);
    object.insert("loop", loop);
    object.insert("box", box);
    object.insert("esb", esbJson);
    object.insert("cardLevel", m_terminal.cardLevel());
    object.insert("cardLevel%", m_terminal.cardLevelPercent());
    object.insert("uptime", m_terminal.uptime());
    object.insert("state", stateName(m_terminal.state()));
    object.insert("error", m_terminal.reason());
    // Any session state other than Idle counts as occupied.
    object.insert("occupied", m_terminal.session()->state() != Session::Idle);
    object.insert("technician", m_sessionManager.sessionActive());
    // Paired with the will set in initMqtt, which publishes false on the same topic.
    object.insert("service", true);
    return object;
}

QJsonObject GUIManager::configJson() const
{
    // The retained topic is readable by every client of the broker.
    return Config::maskedJson(m_config.toJson());
}

void GUIManager::publishInfo()
{
    publish(base() + QStringLiteral("/info"), infoJson(), true);
}

void GUIManager::publishStatus()
{
    publish(base() + QStringLiteral("/status"), statusJson(), true);
}

void GUIManager::publishConfig()
{
    publish(base() + QStringLiteral("/config"), configJson(), true);
}

void GUIManager::onMqttConnected()
{
    info() << "Connected to MQTT broker";
    // The client makes every subscription again after a reconnection by
    // itself: one set per base is enough.
    const QString topicBase = base();
    // One subscription set per base; after a change of "mqtt/base", the next connection subscribes
    // the new base once.
    if (!m_subscribedBases.contains(topicBase)) {
        m_subscribedBases.insert(topicBase);
        // "+" is MQTT's single-level wildcard, here standing for the request id that requestId
        // takes back out.
        for (const char* suffix : {"/info/get", "/status/get", "/config/get", "/config/set", "/test/request/+",
                                   "/test/cancel/request/+", "/box/reset/request/+"})
            m_mqtt.subscribe(topicBase + QLatin1String(suffix), 0);
    }
    // Retained topics are refreshed on every (re)connection, and the Busy start-up screen gives
    // way to the idle one.
    publishInfo();
    publishStatus();
    publishConfig();
    setIdleScreen();
}

void GUIManager::onMqttDisconnected()
{
    warning() << "WARN: Disconnected from MQTT broker";
    setOutOfOrderScreen(QStringLiteral("Disconnected"));
}

void GUIManager::onMqttError(const QString& error)
{
    critical() << "ERROR: " << error;
}

QString GUIManager::requestId(const QByteArray& topic)
{
    // Example: "zarn/ui/test/request/42" gives "42"; a topic without "/request/" gives an empty
    // id.
    const QString text = QString::fromUtf8(topic);
    if (!text.contains(QLatin1String("/request/")))
        return QString();
    return text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
}

QString GUIManager::responseTopic(const QString& topic, const QString& id)
{
    // Example: "zarn/ui/test/response" with id "42" gives "zarn/ui/test/response/42"; an empty id
    // answers on the bare topic.
    return id.isEmpty() ? topic : topic + QLatin1Char('/') + id;
}

void GUIManager::onMqttMessage(const QByteArray& data, const QByteArray& topic)
{
    const QString topicBase = base();
    // Matching is by substring: a topic is handled if it contains the base anywhere, and an empty
    // base handles nothing.
    if (topicBase.isEmpty() || !topic.contains(topicBase.toUtf8()))
        return;

    info() << "Message received : " << QString::fromUtf8(topic);
    // Any payload may carry a password or the PIN: shown as the client's
    // own line shows it.
    if (debugWritten())
        debug() << "Data : " << manager::MqttClient::loggable(data, QString::fromUtf8(topic));

    // Dispatch also goes by substring, so the branches' patterns must not overlap;
    // "/test/cancel/request" does not contain "/test/request".
    if (topic.contains("/info/get"))
        publishInfo();
    else if (topic.contains("/status/get"))
        publishStatus();
    else if (topic.contains("/config/get"))
        publishConfig();
    else if (topic.contains("/config/set"))
        onConfigSetRequest(data);
    else if (topic.contains("/test/request"))
        onTestRequest(requestId(topic), data);
    else if (topic.contains("/test/cancel/request"))
        onTestCancelRequest(requestId(topic));
    else if (topic.contains("/box/reset/request"))
        onBoxResetRequest(requestId(topic));
}

void GUIManager::onConfigSetRequest(const QByteArray& data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (!document.isObject()) {
        warning() << "WARN: Ignoring configuration request that is no JSON object";
        return;
    }
    // A tool that reads the published configuration and writes it back
    // sends the mask in place of a secret: the stored secret stays. A masked
    // value that is not the one published (a URL of another host, say)
    // stands for no secret known here, and cannot be taken either.
    QJsonObject json = document.object();
    const QJsonObject published = configJson();
    for (auto group = json.begin(); group != json.end(); ++group) {
        // A group that is not an object is left for fromJson as it came.
        if (!group.value().isObject())
            continue;
        QJsonObject members = group.value().toObject();
        for (auto name = members.begin(); name != members.end();) {
            const QString key = group.key() + QLatin1Char('/') + name.key();
            if (!Config::isMaskedValue(key, name.value().toVariant())) {
                ++name;
                continue;
            }
            if (name.value() != published.value(group.key()).toObject().value(name.key()))
                warning() << "WARN: Ignoring masked value of " << key
                          << " : it differs from the stored one; send it with its secret";
            // A masked member is always dropped, so the stored secret stays; it is only logged
            // when it differs from the published value.
            name = members.erase(name);
        }
        // toObject returned a copy, so the edited members must be written back into the group.
        group.value() = members;
    }
    // Applying the rest raises configChanged, which reaches onConfigChanged and republishes the
    // configuration.
    m_config.fromJson(json);
}

void GUIManager::refuseTest(const QString& id, const QString& mode, const QString& error)
{
    warning() << "WARN: Test request refused : " << error;
    QJsonObject response;
    response.insert("mode", mode);
    response.insert("result", false);
    // A refused request reports no cards done.
    response.insert("numberOfCards", 0);
    response.insert("error", error);
    publish(responseTopic(base() + QStringLiteral("/test/response"), id), response, false);
}

void GUIManager::publishTestResponse(const Test& test)
{
    QJsonObject response;
    response.insert("mode", test.name());
    response.insert("result", test.result());
    // Without success: the cards done before the failure.
    response.insert("numberOfCards", test.result() ? test.numberOfCards() : test.currCardIndex());
    response.insert("error", test.result() ? QJsonValue(QJsonValue::Null) : QJsonValue(test.error()));
    publish(responseTopic(base() + QStringLiteral("/test/response"), test.id()), response, false);
}

void GUIManager::onTestRequest(const QString& id, const QByteArray& data)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (!document.isObject()) {
        refuseTest(id, QString(), QStringLiteral("Invalid test request"));
        return;
    }
    const QJsonObject request = document.object();
    const QString mode = request.value("mode").toString();
    // A missing or non-integer count becomes 0 and is passed on unchanged.
    const int numberOfCards = request.value("numberOfCards").toInt(0);

    // The runner checks the session, a running test and the mode before it
    // stops the lane; only a run that really starts takes the screen. A
    // refused request leaves whatever the driver sees (a pass may be under
    // way) and is only answered.
    bool started = false;
    // The handler captures a local by reference, so it is disconnected as soon as performTest
    // returns; only a testStarted emitted during that call sets the flag.
    const QMetaObject::Connection onStart =
        connect(&m_diagnostics, &Diagnostics::testStarted, this, [&started](const Test&) { started = true; });
    Deferred<Test> result = m_diagnostics.performTest(mode, numberOfCards, id);
    disconnect(onStart);
    if (started) {
        setMessage(mode == QLatin1String("dispense") ? QStringLiteral("Dispensing card")
                                                     : QStringLiteral("Insert card"));
        setScreen("Busy");
    }

    // The callbacks may run after this manager is gone; the guarded pointer turns them into no-ops
    // then.
    QPointer<GUIManager> self(this);
    result.progress([self](Test test) {
        if (!self)
            return;
        QJsonObject progress;
        progress.insert("id", test.id());
        progress.insert("mode", test.name());
        progress.insert("currCardIndex", test.currCardIndex());
        progress.insert("numberOfCards", test.numberOfCards());
        progress.insert("percent", test.percent());
        progress.insert("cardId", test.cardId());
        progress.insert("error", QJsonValue::Null);
        // Progress goes to one topic for every request and carries the id in its payload; e.g. the
        // second of five cards at 40% shows "Test 2 of 5 (40%)".
        self->publish(self->base() + QStringLiteral("/test/progress"), progress, false);
        self->setMessage(QStringLiteral("Test %1 of %2 (%3%)")
                             .arg(test.currCardIndex())
                             .arg(test.numberOfCards())
                             .arg(test.percent()));
        self->setScreen("Busy");
    });
    result.done([self, started](Test test) {
        if (!self)
            return;
        self->publishTestResponse(test);
        // A refused run is answered only; the screen the driver sees is left as it was.
        if (!started)
            return;
        if (test.result()) {
            self->setMessage(QStringLiteral("Success %1 of %2 (%3%)")
                                 .arg(test.currCardIndex())
                                 .arg(test.numberOfCards())
                                 .arg(test.percent()));
            self->setScreen("Success");
            self->m_inspector.audioPlay(QStringLiteral("/opt/zarn/kvet-terminal-ui/Valid.wav"));
        } else {
            self->setMessage(QStringLiteral("Failed %1 of %2 (%3%)\n%4")
                                 .arg(test.currCardIndex())
                                 .arg(test.numberOfCards())
                                 .arg(test.percent())
                                 .arg(test.error()));
            self->setScreen("ErrorScreen");
            self->m_inspector.audioPlay(QStringLiteral("/opt/zarn/kvet-terminal-ui/Invalid.wav"));
        }
    });
}

void GUIManager::onTestCancelRequest(const QString& id)
{
    const bool cancelled = m_diagnostics.cancelTest();
    QJsonObject response;
    response.insert("result", cancelled);
    // Cancelling is reported as failed when cancelTest finds nothing to cancel.
    response.insert("error", cancelled ? QJsonValue(QJsonValue::Null) : QJsonValue(QStringLiteral("No test in progress")));
    publish(responseTopic(base() + QStringLiteral("/test/cancel/response"), id), response, false);
}

void GUIManager::onBoxResetRequest(const QString& id)
{
    // A box reset is always answered with success.
    m_terminal.resetBoxCount();
    QJsonObject response;
    response.insert("result", true);
    response.insert("error", QJsonValue::Null);
    publish(responseTopic(base() + QStringLiteral("/box/reset/response"), id), response, false);
}

// ---- Back-office commands ----

void GUIManager::onCommandReceived(const QString& id, const QString& command)
{
    info() << "Command received : " << command << " (id=" << id << ")";
    if (command == QLatin1String("resetBox")) {
        m_terminal.resetBoxCount();
    } else if (command == QLatin1String("systemReboot")) {
        m_inspector.systemReboot();
    } else if (command == QLatin1String("applicationRestart")) {
        // The exit comes after a delay, so the result below is still sent.
        exitRequest();
    } else {
        warning() << "WARN: Unknown command : " << command;
        // An unknown command gets a failed result and returns before the success result below.
        m_terminal.cardBO()->sendCommandResult(id, command, false, QStringLiteral("Unknown command"));
        return;
    }
    m_terminal.cardBO()->sendCommandResult(id, command, true, QString());
}

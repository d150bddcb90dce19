#pragma once

#include "core/mqttclient.h"
#include "gui/diagnostics.h"
#include "gui/eventmanager.h"
#include "gui/sessionmanager.h"
#include "system/inspector.h"
#include "terminal/session.h"
#include "terminal/terminal.h"

#include <QByteArray>
#include <QColor>
#include <QJsonObject>
#include <QObject>
#include <QQmlApplicationEngine>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QTranslator>
#include <QVariantMap>

class Config;
class QQmlContext;

namespace manager {
class Update;
}

// Top object of the program: owns the QML engine and the long-lived service
// objects, applies the logging, MQTT and language settings, decides which
// screen is shown, serves the terminal's own MQTT topics and carries out the
// back office's commands. It is the context object "manager" of the screens.
class GUIManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY deviceIdChanged)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString dynTr READ dynTr NOTIFY languageChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(QString plate READ plate NOTIFY plateChanged)
    Q_PROPERTY(QString container READ container NOTIFY containerChanged)
    // Read from the configuration on every read; a write stores the value
    // when it differs, and the change signal follows from the store's
    // announcement.
    Q_PROPERTY(bool showCursor READ showCursor WRITE setShowCursor NOTIFY showCursorChanged)
    Q_PROPERTY(bool showErrorDesc READ showErrorDesc WRITE setShowErrorDesc NOTIFY showErrorDescChanged)
    Q_PROPERTY(int displayOffMin READ displayOffMin WRITE setDisplayOffMin NOTIFY displayOffMinChanged)
    Q_PROPERTY(int shutdownDelaySec READ shutdownDelaySec WRITE setShutdownDelaySec NOTIFY shutdownDelaySecChanged)
    Q_PROPERTY(QColor screenSaverBg READ screenSaverBg NOTIFY screenSaverBgChanged)
    Q_PROPERTY(QString screenSaverImg READ screenSaverImg NOTIFY screenSaverImgChanged)
    Q_PROPERTY(Diagnostics* diagnostics READ diagnostics NOTIFY diagnosticsChanged)
    Q_PROPERTY(manager::Update* update READ update NOTIFY updateChanged)

public:
    // The built-in configuration defaults.
    static const QVariantMap Defaults;
    // Time the "Exiting" screen is shown before the event loop ends.
    static constexpr int ExitDelayMs = 2000;

    // What the manager reaches of the machine: tests give a clock that runs
    // no system command and a folder of their own for the event log.
    struct Options
    {
        Terminal::Platform platform;
        QString eventDirectory; // empty: beside the executable
    };

    explicit GUIManager(Config& config);
    GUIManager(Config& config, const Options& options);
    ~GUIManager() override;

    // Opens the main window, applies the configured language and records
    // the start.
    void load();

    QString screen() const { return m_screen; }
    QString deviceId() const;
    QString language() const { return m_language; }
    QString dynTr() const { return QString(); }
    QString message() const { return m_message; }
    QString plate() const { return m_plate; }
    QString container() const { return m_container; }
    bool showCursor() const;
    bool showErrorDesc() const;
    int displayOffMin() const;
    int shutdownDelaySec() const;
    QColor screenSaverBg() const;
    QString screenSaverImg() const;
    manager::Update* update() const;
    Diagnostics* diagnostics() { return &m_diagnostics; }

    void setLanguage(const QString& lang);
    void setShowCursor(bool value);
    void setShowErrorDesc(bool value);
    void setDisplayOffMin(int value);
    void setShutdownDelaySec(int value);

    manager::MqttClient* mqtt() { return &m_mqtt; }
    manager::Inspector* inspector() { return &m_inspector; }
    Terminal* terminal() { return &m_terminal; }
    SessionManager* sessionManager() { return &m_sessionManager; }
    EventManager* eventManager() { return &m_eventManager; }
    const QTimer* screenTimer() const { return &m_screenTimer; }
    const QTimer* displayOffTimer() const { return &m_displayOffTimer; }

    // The payloads of the retained service topics.
    QJsonObject infoJson() const;
    QJsonObject statusJson() const;
    QJsonObject configJson() const;

    // The screen that the terminal's state asks for when nothing else is
    // shown: an empty name leaves the current screen; a time-out of -1 means
    // none.
    struct IdleScreen
    {
        QString screen;
        int timeout = -1;
    };
    static IdleScreen idleScreen(Terminal::State state, const QString& type, const QString& reason,
                                 const QString& current);

    // "gui/displayOffMin" in milliseconds, 0 when off; never overflows.
    static int displayOffMs(const QVariant& minutes);

signals:
    void screenChanged();
    void deviceIdChanged();
    void languageChanged();
    void settingsAccessGranted();
    void settingsAccessDenied();
    void messageChanged();
    void plateChanged();
    void containerChanged();
    void showCursorChanged();
    void showErrorDescChanged();
    void displayOffMinChanged();
    void shutdownDelaySecChanged();
    // Declared for QML, never emitted.
    void errorOccured(QString error);
    void diagnosticsChanged();
    void updateChanged();
    void screenSaverBgChanged();
    void screenSaverImgChanged();

public slots:
    void settingsLoginRequest(const QString& pin);
    void settingsLogoutRequest();
    void setIdleScreen();
    void setOutOfOrderScreen(const QString& message);
    void setScreen(const QString& value, int timeout);
    void setScreen(const QString& value);
    void setMaintenanceScreen();
    void shutdownRequest();
    void rebootRequest();
    void exitRequest();

    void publishInfo();
    void publishStatus();
    void publishConfig();

private slots:
    void onConfigChanged(const QVariantMap& changes);
    void onConfigFileChanged();
    void onMqttConnected();
    void onMqttDisconnected();
    void onMqttError(const QString& error);
    void onMqttMessage(const QByteArray& data, const QByteArray& topic);
    void onCommandReceived(const QString& id, const QString& command);
    void onScreenTimeout();
    void onScreenChanged();
    void onDisplayOffTimeout();
    void onTerminalSessionStateChanged(Session::State previous, Session::State current);
    void onSessionActiveChanged();
    void updatePlate();

private:
    void initLog();
    void initConfig();
    void initQml();
    void initMqtt();
    void initManagers();

    void setMessage(const QString& value);
    void setPlate(const QString& value);
    void setContainer(const QString& value);
    void closeLoginPad();
    void setConfigValue(const QString& key, const QVariant& value);

    QString base() const;
    void publish(const QString& topic, const QJsonObject& object, bool retain);
    static QString requestId(const QByteArray& topic);
    static QString responseTopic(const QString& topic, const QString& id);
    void onTestRequest(const QString& id, const QByteArray& data);
    void onTestCancelRequest(const QString& id);
    void onBoxResetRequest(const QString& id);
    void onConfigSetRequest(const QByteArray& data);
    void refuseTest(const QString& id, const QString& mode, const QString& error);
    void publishTestResponse(const Test& test);

    // Keeps the log from the first member on: what the lane logs while it
    // is built goes to the outputs that the "log/" settings choose.
    struct LogHold
    {
        LogHold();
    };
    LogHold m_logHold;
    QString m_screen;
    QString m_language;
    QString m_message;
    QString m_plate;
    QString m_container;
    QQmlApplicationEngine m_engine;
    QQmlContext* m_rootContext;
    QTranslator m_translator;
    Config& m_config;
    // The process's one broker connection, shared by every manager.
    manager::MqttClient m_mqtt;
    manager::Inspector m_inspector;
    Terminal m_terminal;
    Diagnostics m_diagnostics;
    QTimer m_screenTimer;
    QTimer m_displayOffTimer;
    SessionManager m_sessionManager;
    EventManager m_eventManager;
    // Bases whose request topics the client already holds (it makes them
    // again on every connection by itself).
    QSet<QString> m_subscribedBases;
};

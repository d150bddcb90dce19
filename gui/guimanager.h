#pragma once

#include <QColor>
#include <QObject>
#include <QQmlApplicationEngine>
#include <QString>
#include <QTranslator>
#include <QVariantMap>

class Config;
class QQmlContext;

namespace manager {
class MqttClient;
}

// Top object of the program: owns the QML engine and the long-lived service
// objects, applies the logging, MQTT and language settings and is the
// context object "manager" of the screens.
class GUIManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString screen READ screen NOTIFY screenChanged)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString dynTr READ dynTr NOTIFY languageChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    // Read from the configuration on every read; a write stores the value
    // when it differs, and the change signal follows from the store's
    // announcement.
    Q_PROPERTY(bool showCursor READ showCursor WRITE setShowCursor NOTIFY showCursorChanged)
    Q_PROPERTY(bool showErrorDesc READ showErrorDesc WRITE setShowErrorDesc NOTIFY showErrorDescChanged)
    Q_PROPERTY(int displayOffMin READ displayOffMin WRITE setDisplayOffMin NOTIFY displayOffMinChanged)
    Q_PROPERTY(int shutdownDelaySec READ shutdownDelaySec WRITE setShutdownDelaySec NOTIFY shutdownDelaySecChanged)
    Q_PROPERTY(QColor screenSaverBg READ screenSaverBg NOTIFY screenSaverBgChanged)
    Q_PROPERTY(QString screenSaverImg READ screenSaverImg NOTIFY screenSaverImgChanged)

public:
    // The built-in configuration defaults (53 keys).
    static const QVariantMap Defaults;

    explicit GUIManager(Config& config);
    ~GUIManager() override;

    // Opens the main window and applies the configured language.
    void load();

    QString screen() const;
    QString language() const;
    QString dynTr() const;
    QString message() const;
    bool showCursor() const;
    bool showErrorDesc() const;
    int displayOffMin() const;
    int shutdownDelaySec() const;
    QColor screenSaverBg() const;
    QString screenSaverImg() const;

    void setLanguage(const QString& lang);
    void setShowCursor(bool value);
    void setShowErrorDesc(bool value);
    void setDisplayOffMin(int value);
    void setShutdownDelaySec(int value);

    manager::MqttClient* mqtt() const;

signals:
    void screenChanged();
    void languageChanged();
    void messageChanged();
    void showCursorChanged();
    void showErrorDescChanged();
    void displayOffMinChanged();
    void shutdownDelaySecChanged();
    void screenSaverBgChanged();
    void screenSaverImgChanged();

private slots:
    void onConfigChanged(const QVariantMap& changes);
    void onConfigFileChanged();
    void onMqttConnected();
    void onMqttDisconnected();
    void onMqttError(const QString& error);
    void onMqttMessage(const QByteArray& data, const QByteArray& topic);

private:
    void initLog();
    void initConfig();
    void initQml();
    void initMqtt();

    void setScreen(const QString& value);
    void setMessage(const QString& value);
    void setConfigValue(const QString& key, const QVariant& value);

    QString m_screen;
    QString m_language;
    QString m_message;
    QQmlApplicationEngine m_engine;
    QQmlContext* m_rootContext;
    QTranslator m_translator;
    Config& m_config;
    // The process's one broker connection, shared by every manager.
    manager::MqttClient* m_mqtt;
};

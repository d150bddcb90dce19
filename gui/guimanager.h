#pragma once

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

    void setLanguage(const QString& lang);

    manager::MqttClient* mqtt() const;

signals:
    void screenChanged();
    void languageChanged();
    void messageChanged();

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

#pragma once

#include "core/mqtttransport.h"
#include "deferred/deferred.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <map>
#include <memory>

class QTimer;

namespace manager {

// The process's one connection to the MQTT broker. Keeps the connection
// settings, reconnects after every loss (for ever, one attempt per retry
// interval), remembers every subscription and makes them again on each new
// connection, publishes, and hands every received message to its listeners.
// Also carries the JSON request/response convention of the device services
// (executeRpc) and one-shot waits for a topic (waitTopic).
//
// Main thread only.
class MqttClient : public QObject
{
    Q_OBJECT
public:
    explicit MqttClient(QObject* parent = nullptr);
    ~MqttClient() override;

    // Plain stores: nothing reaches the broker before the next connect().
    void setHostname(const QString& host);
    void setPort(unsigned int port);
    void setUsername(const QString& user);
    void setPassword(const QString& password);
    void setRetryMillis(unsigned int millis);
    void setEncrypted(bool encrypted);
    void setCleanSession(bool clean);
    void setClientId(const QString& id);
    void setKeepAlive(unsigned char seconds);
    void setWillMessage(const QByteArray& message);
    void setWillQoS(unsigned char qos);
    void setWillRetain(bool retain);
    void setWillTopic(const QString& topic);

    bool isConnected() const;
    MqttTransport::ClientState state() const;

    // A payload as its debug lines show it: a JSON object masked
    // (Config::maskedJson), on any topic; on a configuration topic anything
    // else only as its size, since it may carry a secret where no key tells.
    static QByteArray loggable(const QByteArray& payload, const QString& topic);

public slots:
    void connect();
    void disconnect();
    void subscribe(const QString& topic, unsigned char qos = 0);
    bool publish(const QByteArray& data, const QString& topic, unsigned char qos = 0, bool retain = false);

    // Publishes `request` (compact JSON, QoS 1) on topic + "/request/" + rpcId
    // and resolves with the JSON object that arrives on topic + "/response/"
    // + rpcId within msec. Rejects with "Not connected", "Subscription
    // failed", "Timeout" or "Invalid response".
    Deferred<QJsonValue> executeRpc(const QString& topic, const QString& rpcId, const QJsonObject& request,
                                    int msec = 3000);
    // Resolves with the JSON object of the first message on `topic` within
    // msec (0: no time-out, but the wait ends with "Timeout" when the
    // connection is lost). Rejects as executeRpc does.
    Deferred<QJsonValue> waitTopic(const QString& topic, int msec = 3000);

    void onConnected();
    void onDisconnected();
    void onStateChanged(manager::MqttTransport::ClientState state);
    void onTimeout();
    void onReconnect();
    void onReceived(const QByteArray& message, const QString& topic);
    void onError(manager::MqttTransport::ClientError e);

signals:
    void connected();
    void disconnected();
    void received(QByteArray data, QByteArray from);
    void error(QString error);

private:
    struct Wait {
        QString topic;
        Deferred<QJsonValue> result;
        QTimer* timer = nullptr;  // owned; none without a time-out
        bool settled = false;
        bool holding = false;     // holds its filter in the current session
        bool timed = false;
    };
    using WaitPtr = std::shared_ptr<Wait>;

    void subscriptionStep(const QString& filter, unsigned char qos);
    bool isRemembered(const QString& filter) const;
    void release(Wait& wait);
    void finishWait(quint64 id, bool resolved, const QJsonValue& value);
    void deliverToWaits(const QByteArray& message, const QString& topic);

    MqttTransport* m_client;
    QTimer* m_connectTimer = nullptr;
    QList<QPair<QString, int>> m_subscriptions;
    QString m_host = QStringLiteral("127.0.0.1");
    quint32 m_port = 1883;
    QString m_username;
    QString m_password;
    quint32 m_retryMillis = 3000;
    bool m_encrypted = false;
    bool m_cleanSession = true;
    QString m_clientId;
    quint8 m_keepAlive = 5;
    QByteArray m_willMessage;
    quint8 m_willQoS = 2;
    bool m_willRetain = true;
    QString m_willTopic;

    // Topic waits in start order, and how many of them hold each filter.
    // A filter is unsubscribed when its last holder lets go, unless a
    // remembered subscription holds it for good.
    std::map<quint64, WaitPtr> m_waits;
    QHash<QString, int> m_waitHolders;
    quint64 m_nextWaitId = 0;
    bool m_wasConnected = false; // since the last disconnection
};

} // namespace manager

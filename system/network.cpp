/*
 * Implements Network as a pure listener of the network service. The constructor creates the owned
 * Ethernet client, subscribes to the info and status topics, and routes both the broker's
 * connected signal and the monitor timer to refresh(), which only logs. Each incoming payload is
 * first filtered by base topic, then parsed through ServiceMessage, then dispatched by exact
 * topic. Status messages update the state strings and the primary connection; info messages update
 * only the version.
 */
#include "system/network.h"

#include "core/mqttclient.h"
#include "system/servicemessage.h"

#include <QDebug>

namespace manager {

namespace {

const QString Prefix = QStringLiteral("[Network] ");

// Assigns and returns true only when the text differs, so each signal below fires once per real
// change.
bool update(QString& field, const QString& value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

Network::Network(MqttClient& client, const QString& base, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_base(base)
{
    m_ethernet = new Ethernet(client, base, this);
    // The sender's topic arrives as bytes and is decoded as UTF-8 before being compared with the
    // base.
    connect(&m_client, &MqttClient::received, this,
            [this](const QByteArray& data, const QByteArray& from) { onMqttReceived(data, QString::fromUtf8(from)); });
    connect(&m_client, &MqttClient::connected, this, &Network::refresh);
    connect(&m_timer, &QTimer::timeout, this, &Network::refresh);
    qInfo().noquote().nospace() << Prefix << "Subscribing to topics";
    // Both topics use QoS 0.
    m_client.subscribe(m_base + QStringLiteral("/info"), 0);
    m_client.subscribe(m_base + QStringLiteral("/status"), 0);
}

void Network::refresh()
{
    // The service publishes on its own; nothing to ask for.
    qInfo().noquote().nospace() << Prefix << "Refreshing data";
}

void Network::monitor(int msec)
{
    // Zero stops the timer. Any other value restarts it as a repeating timer and refreshes at
    // once: for example, 5000 means a refresh now and then every 5 s.
    if (msec != 0) {
        qInfo().noquote().nospace() << Prefix << "Monitor started : " << msec << " msec(s)";
        m_timer.setSingleShot(false);
        m_timer.setInterval(msec);
        m_timer.start();
        refresh();
    } else {
        qInfo().noquote().nospace() << Prefix << "Monitor stopped";
        m_timer.stop();
    }
}

void Network::setStatus(const QString& status)
{
    if (status == m_status)
        return;
    qInfo().noquote().nospace() << Prefix << "Status changed : " << status;
    m_status = status;
}

void Network::onMqttReceived(const QByteArray& data, const QString& topic)
{
    // This is a substring test, so any topic that contains the base passes here; only the exact
    // /info and /status topics are acted on below.
    if (!topic.contains(m_base))
        return;
    QJsonObject obj;
    if (!ServiceMessage::parse(data, Prefix, &obj))
        return;
    if (topic == m_base + QLatin1String("/info"))
        onInfoReceived(obj, topic);
    else if (topic == m_base + QLatin1String("/status"))
        onStatusReceived(obj, topic);
}

void Network::onInfoReceived(const QJsonObject& obj, const QString& topic)
{
    qDebug().noquote().nospace() << Prefix << "Processing info topic " << topic;
    // A message without service or version sets the version to empty text.
    m_version = obj.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString();
}

void Network::onStatusReceived(const QJsonObject& obj, const QString& topic)
{
    qDebug().noquote().nospace() << Prefix << "Processing status topic " << topic;
    if (update(m_connectionState, obj.value(QStringLiteral("stateStr")).toString()))
        emit connectionStateChanged();
    if (update(m_connectivity, obj.value(QStringLiteral("connectivityStr")).toString()))
        emit connectivityChanged();
    if (update(m_hostname, obj.value(QStringLiteral("hostname")).toString()))
        emit hostnameChanged();
    // A status without a primaryConnection object passes an empty map.
    m_primaryConnection.fromMap(obj.value(QStringLiteral("primaryConnection")).toObject().toVariantMap());
    // Emitted on every status message, whether or not the connection's values changed.
    emit primaryConnectionChanged();
}

} // namespace manager

/*
 * Mirrors the network service's Ethernet data over MQTT. The constructor subscribes to the state
 * and config topics. reset() asks for both by publishing '{}' to their get topics. Incoming
 * messages are parsed and sent to one handler per topic. The handlers store each field and signal
 * only a changed value; messages naming usb0 are dropped. save() logs the edited configuration and
 * publishes it to config/set.
 */
#include "system/ethernet.h"

#include "core/mqttclient.h"
#include "system/servicemessage.h"

#include <QDebug>
#include <QJsonDocument>

namespace manager {

namespace {

const QString Prefix = QStringLiteral("[Network][Ethernet] ");
// The USB gadget link of the board is not the lane's Ethernet port.
const QString IgnoredInterface = QStringLiteral("usb0");

// Stores a text field and says whether it changed.
bool update(QString& field, const QString& value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

// Subscriptions are made only here; later connects reach reset() through the queued connection,
// and construction itself sends no request.
Ethernet::Ethernet(MqttClient& client, const QString& base, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_topic(base + QStringLiteral("/ethernet"))
{
    connect(&m_client, &MqttClient::received, this,
            [this](const QByteArray& data, const QByteArray& from) { onMqttReceived(data, QString::fromUtf8(from)); });
    // Queued: the answers must find the renewed subscriptions in place.
    connect(&m_client, &MqttClient::connected, this, &Ethernet::reset, Qt::QueuedConnection);
    qInfo().noquote().nospace() << Prefix << "Subscribing to topics";
    m_client.subscribe(m_topic + QStringLiteral("/state"), 0);
    m_client.subscribe(m_topic + QStringLiteral("/config"), 0);
}

void Ethernet::reset()
{
    qInfo().noquote().nospace() << Prefix << "Refreshing data";
    // Only requests: the cached values change once the answers arrive on the state and config
    // topics.
    m_client.publish(QByteArrayLiteral("{}"), m_topic + QStringLiteral("/state/get"), 0, false);
    m_client.publish(QByteArrayLiteral("{}"), m_topic + QStringLiteral("/config/get"), 0, false);
}

// Changes the local choice only; nothing reaches the service until save().
void Ethernet::setMethod(const QString& method)
{
    if (method == m_method)
        return;
    qInfo().noquote().nospace() << Prefix << "Method changed : " << method;
    m_method = method;
    emit methodChanged();
}

void Ethernet::save()
{
    const QString dashes(25, QLatin1Char('-'));
    qInfo().noquote().nospace() << Prefix << "Saving configuration";
    qInfo().noquote().nospace() << Prefix << dashes;
    qInfo().noquote().nospace() << Prefix << "Method  : " << m_method;
    qInfo().noquote().nospace() << Prefix << "Address : " << m_config.address();
    qInfo().noquote().nospace() << Prefix << "Netmask : " << m_config.mask();
    qInfo().noquote().nospace() << Prefix << "Gateway : " << m_config.gateway();
    qInfo().noquote().nospace() << Prefix << "DNS     : " << m_config.dns0() << ", " << m_config.dns1();
    qInfo().noquote().nospace() << Prefix << dashes;

    // Any method other than exactly 'manual', 'auto' for instance, publishes empty address,
    // netmask, gateway and DNS strings.
    const bool manual = m_method == QLatin1String("manual");
    QJsonObject obj;
    obj.insert(QStringLiteral("interface"), m_interface);
    obj.insert(QStringLiteral("method"), m_method);
    obj.insert(QStringLiteral("address"), manual ? m_config.address() : QString());
    obj.insert(QStringLiteral("netmask"), manual ? m_config.mask() : QString());
    obj.insert(QStringLiteral("gateway"), manual ? m_config.gateway() : QString());
    obj.insert(QStringLiteral("dns0"), manual ? m_config.dns0() : QString());
    obj.insert(QStringLiteral("dns1"), manual ? m_config.dns1() : QString());
    m_client.publish(QJsonDocument(obj).toJson(), m_topic + QStringLiteral("/config/set"), 0, false);
}

void Ethernet::onMqttReceived(const QByteArray& data, const QString& topic)
{
    // A substring test lets any topic containing the base through; only the exact state and config
    // topics are then handled, and the rest are parsed and dropped.
    if (!topic.contains(m_topic))
        return;
    QJsonObject obj;
    // ServiceMessage::parse decides validity and logs under this prefix; a false result ends
    // handling.
    if (!ServiceMessage::parse(data, Prefix, &obj))
        return;
    if (topic == m_topic + QLatin1String("/state"))
        onStateReceived(obj, topic);
    else if (topic == m_topic + QLatin1String("/config"))
        onConfigReceived(obj, topic);
}

void Ethernet::onStateReceived(const QJsonObject& obj, const QString& topic)
{
    qDebug().noquote().nospace() << Prefix << "Processing state topic " << topic;
    const QString interface = obj.value(QStringLiteral("interface")).toString();
    // The check comes before any update, so a usb0 message leaves every property as it was.
    if (interface == IgnoredInterface)
        return;
    if (update(m_interface, interface))
        emit interfaceChanged();
    if (update(m_type, obj.value(QStringLiteral("typeStr")).toString()))
        emit typeChanged();
    if (update(m_state, obj.value(QStringLiteral("stateStr")).toString()))
        emit stateChanged();
    if (update(m_reason, obj.value(QStringLiteral("reasonStr")).toString()))
        emit reasonChanged();
    if (update(m_mac, obj.value(QStringLiteral("mac")).toString()))
        emit macChanged();
    // The whole ipv4 object is compared as one map: any differing key replaces the record and
    // emits a single signal.
    const QVariantMap ipv4 = obj.value(QStringLiteral("ipv4")).toObject().toVariantMap();
    if (ipv4 != m_ipv4.toMap()) {
        m_ipv4.fromMap(ipv4);
        emit ipv4Changed();
    }
}

void Ethernet::onConfigReceived(const QJsonObject& obj, const QString& topic)
{
    qDebug().noquote().nospace() << Prefix << "Processing config topic " << topic;
    if (obj.value(QStringLiteral("interface")).toString() == IgnoredInterface)
        return;
    const QString method = obj.value(QStringLiteral("method")).toString();
    if (update(m_method, method))
        emit methodChanged();
    // The entire message, method and interface keys included, is compared with what
    // m_config.toMap() returns; on a difference fromMap() receives it whole.
    const QVariantMap config = obj.toVariantMap();
    if (config != m_config.toMap()) {
        m_config.fromMap(config);
        emit configChanged();
    }
}

} // namespace manager

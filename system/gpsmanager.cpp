/*
 * Talks to a GPS service over MQTT under a base topic. enable() and disable() publish empty
 * messages to command topics. Every message under the base is parsed as JSON, and the info, status
 * and data topics each build a fresh Info, Status or Telemetry record. Each record replaces the
 * stored one whole and is emitted on every message, changed or not. Other topics under the base
 * are parsed and then ignored.
 */
#include "system/gpsmanager.h"

#include "core/mqttclient.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

namespace manager {

namespace {

const QString Prefix = QStringLiteral("[GPSManager] ");

// A position value: the service sends numbers as text; a JSON number is
// taken as it is. Missing, null or unreadable values are 0.
double number(const QJsonObject& obj, const QString& key)
{
    // Trace: "48.85" gives 48.85, 52.1 as a number stays 52.1, and "abc" or a boolean converts
    // through an empty or unreadable text to 0.
    const QJsonValue value = obj.value(key);
    if (value.isDouble())
        return value.toDouble();
    if (value.isUndefined() || value.isNull())
        return 0;
    return value.toString().toDouble();
}

} // namespace

GPSManager::GPSManager(MqttClient& client, const QString& base, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_base(base)
{
    // Registration under these names lets the records travel through queued signal connections.
    qRegisterMetaType<manager::GPSManager::Info>("manager::GPSManager::Info");
    qRegisterMetaType<manager::GPSManager::Status>("manager::GPSManager::Status");
    qRegisterMetaType<manager::GPSManager::Telemetry>("manager::GPSManager::Telemetry");
    connect(&m_client, &MqttClient::received, this,
            [this](const QByteArray& data, const QByteArray& from) { onMqttReceived(data, QString::fromUtf8(from)); });
    // One wildcard subscription covers every subtopic; onMqttReceived() does the filtering.
    m_client.subscribe(m_base + QStringLiteral("/#"), 0);
}

bool GPSManager::enable()
{
    // Returns what MqttClient::publish reports; the empty payload is the whole command.
    return m_client.publish(QByteArray(), m_base + QStringLiteral("/enable"), 0, false);
}

bool GPSManager::disable()
{
    return m_client.publish(QByteArray(), m_base + QStringLiteral("/disable"), 0, false);
}

void GPSManager::onMqttReceived(const QByteArray& payload, const QString& topic)
{
    if (!topic.contains(m_base))
        return;
    // Unlike the other service clients, an empty payload is no message here.
    QJsonParseError error;
    // A JSON array parses without error, but doc.object() then gives an empty object, so every
    // field takes its default.
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError) {
        qCritical().noquote().nospace() << Prefix << "Failed to parse JSON message: " << QString::fromUtf8(payload);
        return;
    }
    const QJsonObject obj = doc.object();
    if (topic == m_base + QLatin1String("/info"))
        onInfoReceived(obj, topic);
    else if (topic == m_base + QLatin1String("/status"))
        onStatusReceived(obj, topic);
    else if (topic == m_base + QLatin1String("/data"))
        onTelemetryReceived(obj, topic);
}

void GPSManager::onInfoReceived(const QJsonObject& obj, const QString& topic)
{
    Q_UNUSED(topic)
    const QJsonObject device = obj.value(QStringLiteral("device")).toObject();
    const QJsonObject service = obj.value(QStringLiteral("service")).toObject();
    Info info;
    info.firmware = device.value(QStringLiteral("firmware")).toString();
    info.manufacturer = device.value(QStringLiteral("manufacturer")).toString();
    info.model = device.value(QStringLiteral("model")).toString();
    info.imei = device.value(QStringLiteral("imei")).toString();
    // A missing or non-boolean 'assisted' reads as false.
    info.assisted = device.value(QStringLiteral("assisted")).toBool();
    info.version = service.value(QStringLiteral("version")).toString();
    info.type = service.value(QStringLiteral("type")).toString();
    m_info = info;
    emit infoChanged(m_info);
}

void GPSManager::onStatusReceived(const QJsonObject& obj, const QString& topic)
{
    Q_UNUSED(topic)
    Status status;
    // Only a literal JSON true counts as online; a missing value, false, or the string "true" all
    // produce the offline record with state -1.
    if (obj.value(QStringLiteral("service")) != QJsonValue(true)) {
        status.fix = 0;
        status.state = -1;
        status.simulation = false;
        status.error = QStringLiteral("Manager is offline");
    } else {
        const QJsonObject device = obj.value(QStringLiteral("device")).toObject();
        // A missing or non-numeric fix or state reads as 0.
        status.fix = device.value(QStringLiteral("fix")).toInt(0);
        status.state = device.value(QStringLiteral("state")).toInt(0);
        status.simulation = obj.value(QStringLiteral("simulation")).toBool();
        status.error = device.value(QStringLiteral("error")).toString();
    }
    m_status = status;
    emit statusChanged(m_status);
}

void GPSManager::onTelemetryReceived(const QJsonObject& obj, const QString& topic)
{
    Q_UNUSED(topic)
    Telemetry data;
    data.latitude = number(obj, QStringLiteral("latitude"));
    data.longitude = number(obj, QStringLiteral("longitude"));
    data.altitude = number(obj, QStringLiteral("altitude"));
    data.direction = number(obj, QStringLiteral("direction"));
    data.groundSpeed = number(obj, QStringLiteral("groundSpeed"));
    data.magneticVariation = number(obj, QStringLiteral("magneticVariation"));
    data.verticalSpeed = number(obj, QStringLiteral("verticalSpeed"));
    data.verticalAccuracy = number(obj, QStringLiteral("verticalAccuracy"));
    data.horizontalAccuracy = number(obj, QStringLiteral("horizontalAccuracy"));
    // The timestamp is not filled here and stays a null QDateTime.
    m_telemetry = data;
    emit telemetryChanged(m_telemetry);
}

} // namespace manager

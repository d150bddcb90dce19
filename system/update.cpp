/*
 * Implements Update as an MQTT client of the update service. It subscribes to status and progress,
 * asks for status on every broker connection, and turns replies into change-signalled properties.
 * check(), install() and trigger() publish requests under the base topic. check() also arms a
 * single-shot timer that any progress report stops; if the timer expires instead, the status is
 * settled from whether a pending version is known. A broker disconnect sets the status back to
 * Disconnected.
 */
#include "system/update.h"

#include "core/config.h"
#include "core/mqttclient.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

namespace manager {

namespace {
const QString Prefix = QStringLiteral("[Update] ");
} // namespace

Update::Update(MqttClient& client, const QString& base, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_base(base)
{
    // Single-shot, so one check waits exactly once for progress.
    m_checkTimer.setSingleShot(true);
    connect(&m_client, &MqttClient::received, this,
            [this](const QByteArray& data, const QByteArray& from) { onMqttReceived(data, QString::fromUtf8(from)); });
    // Queued: the answer must find the renewed subscriptions in place.
    connect(&m_client, &MqttClient::connected, this, &Update::refresh, Qt::QueuedConnection);
    connect(&m_client, &MqttClient::disconnected, this, &Update::onMqttDisconnected);
    connect(&m_checkTimer, &QTimer::timeout, this, &Update::checkTimerExpired);
    m_client.subscribe(m_base + QStringLiteral("/status"), 0);
    m_client.subscribe(m_base + QStringLiteral("/progress"), 0);
}

void Update::refresh()
{
    // Empty payload with QoS 0, not retained.
    m_client.publish(QByteArray(), m_base + QStringLiteral("/status/get"), 0, false);
}

void Update::onMqttDisconnected()
{
    setStatus(QStringLiteral("Disconnected"));
}

void Update::onMqttReceived(const QByteArray& payload, const QString& topic)
{
    // This is a substring filter; the exact topic decides the handler below.
    if (!topic.contains(m_base))
        return;
    QJsonObject obj;
    // An empty payload leaves obj empty, so the handlers see every field as absent; a JSON array
    // likewise yields an empty object.
    if (!payload.isEmpty()) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
        if (error.error != QJsonParseError::NoError) {
            qCritical().noquote().nospace() << Prefix << "Failed to parse JSON message: " << error.errorString();
            return;
        }
        obj = doc.object();
    }
    if (topic == m_base + QLatin1String("/status"))
        onStatusReceived(obj, topic);
    else if (topic == m_base + QLatin1String("/progress"))
        onProgressReceived(obj, topic);
}

void Update::onStatusReceived(const QJsonObject& obj, const QString& topic)
{
    Q_UNUSED(topic)
    const QString updateman = QStringLiteral("updateman");
    const QString service = QStringLiteral("service");
    // A flag that is present but not JSON true (false, the string "true", the number 1) marks the
    // service down. An absent flag is no objection, so {} passes and clears current, pending and
    // status.
    if ((obj.contains(updateman) && obj.value(updateman) != QJsonValue(true))
        || (obj.contains(service) && obj.value(service) != QJsonValue(true))) {
        setStatus(QStringLiteral("Service not running"));
        return;
    }
    const QString version = obj.value(QStringLiteral("version")).toString();
    // A reported version of "0" is stored as empty text.
    setCurrent(version == QLatin1String("0") ? QString() : version);
    setPending(obj.value(QStringLiteral("pending")).toString());
    setStatus(obj.value(QStringLiteral("state")).toString());
    // Every accepted status resets the progress display to Idle and 0 percent.
    setProgressMessage(QStringLiteral("Idle"));
    setProgressPercent(0);
}

void Update::onProgressReceived(const QJsonObject& obj, const QString& topic)
{
    Q_UNUSED(topic)
    m_checkTimer.stop();
    setProgressMessage(obj.value(QStringLiteral("description")).toString());
    setProgressPercent(obj.value(QStringLiteral("percent")).toInt(0));
    const int code = obj.value(QStringLiteral("progress")).toInt(0);
    // Codes 102 to 104 set failure and 204 sets success. Any other code, including a missing one
    // (read as 0), leaves the status as it was.
    if (code >= 102 && code <= 104)
        setStatus(QStringLiteral("Installation failed"));
    else if (code == 204)
        setStatus(QStringLiteral("Installation success"));
}

void Update::check()
{
    qInfo().noquote().nospace() << Prefix << "Checking for updates";
    setStatus(QStringLiteral("Checking for updates"));
    // The timer is armed before publishing. A second check() restarts the full timeout.
    m_checkTimer.start(m_checkTimeout);
    m_client.publish(QByteArray(), m_base + QStringLiteral("/check"), 0, false);
}

void Update::checkTimerExpired()
{
    qInfo().noquote().nospace() << Prefix << "No pedning updates";
    // Reached only when no progress came in time. The pending version from the last status message
    // picks which of the two texts is shown.
    setStatus(m_pending.isEmpty() ? QStringLiteral("No pending updates") : QStringLiteral("Ready to install"));
}

void Update::install()
{
    // Nothing is published unless a status message has reported a pending version.
    if (m_pending.isEmpty()) {
        qWarning().noquote().nospace() << Prefix << "WARN: Cannot install. There are no pending versions";
        return;
    }
    qInfo().noquote().nospace() << Prefix << "Installing pending update : " << m_pending;
    m_client.publish(QByteArray(), m_base + QStringLiteral("/install"), 0, false);
}

void Update::trigger(const QString& version, const QString& uri, const QString& checksum)
{
    // at is always 0 here; md5 carries the checksum, which is empty when the caller passes none.
    const QJsonObject obj { { QStringLiteral("v"), version },
                            { QStringLiteral("uri"), uri },
                            { QStringLiteral("md5"), checksum },
                            { QStringLiteral("at"), 0 } };
    // The address may carry the download's credentials: logged masked.
    qInfo().noquote().nospace() << Prefix
                                << QStringLiteral("Triggerring download : v=%1, uri=%2, checksum=%3")
                                       .arg(version, Config::maskedText(uri), checksum);
    // Serialized with toJson's default indented format.
    m_client.publish(QJsonDocument(obj).toJson(), m_base + QStringLiteral("/trigger"), 0, false);
}

void Update::setStatus(const QString& status)
{
    // Like the other setters below, this assigns and emits only when the value differs, so
    // repeated identical messages stay silent.
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
}

void Update::setCurrent(const QString& current)
{
    if (current == m_current)
        return;
    m_current = current;
    emit currentChanged();
}

void Update::setPending(const QString& pending)
{
    if (pending == m_pending)
        return;
    m_pending = pending;
    emit pendingChanged();
}

void Update::setProgressMessage(const QString& message)
{
    if (message == m_progressMessage)
        return;
    m_progressMessage = message;
    emit progressMessageChanged();
}

void Update::setProgressPercent(int percent)
{
    if (percent == m_progressPercent)
        return;
    m_progressPercent = percent;
    emit progressPercentChanged();
}

} // namespace manager

/*
 * Client of a system service over MQTT. It subscribes to info, status, audio and stats topics. It
 * asks for audio and stats values on each connect and on an optional monitor timer. It sends
 * volume, playback and power requests. Info, status and audio messages update cached fields and
 * signal. Power requests go out after PowerRequestDelay, and a repeating shutdown timer keeps
 * asking for shutdown until abortShutdown() stops it.
 */
#include "system/inspector.h"

#include "core/mqttclient.h"
#include "system/servicemessage.h"

#include <QDebug>
#include <QJsonDocument>

namespace manager {

namespace {
const QString Prefix = QStringLiteral("[Inspector] ");
// The one audio card this class reads and sets, used both as the JSON key and as the device name.
const QString Internal = QStringLiteral("internal");
} // namespace

Inspector::Inspector(MqttClient& client, const QString& topic, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_topic(topic)
{
    connect(&m_client, &MqttClient::received, this,
            [this](const QByteArray& data, const QByteArray& from) { onMqttReceived(data, QString::fromUtf8(from)); });
    // Queued: the client renews the subscriptions right after announcing the
    // connection, and the answers must find them in place.
    connect(&m_client, &MqttClient::connected, this, &Inspector::refresh, Qt::QueuedConnection);
    connect(&m_monitorTimer, &QTimer::timeout, this, &Inspector::refresh);
    // Repeats until aborted: a scheduled shutdown that the service missed
    // is asked for again.
    connect(&m_shutdownTimer, &QTimer::timeout, this, &Inspector::systemShutdown);
    // Subscribes once at construction; no data is requested until the first connect or monitor().
    subscribe();
}

int Inspector::audioVolume() const
{
    // A missing entry reads as 0, so the volume is 0 until the first audio message.
    return m_audio.value(Internal).toInt();
}

void Inspector::subscribe()
{
    qInfo().noquote().nospace() << Prefix << "Subscribing to topics";
    for (const char* suffix : { "/info", "/status", "/audio", "/stats/cpu", "/stats/memory", "/stats/disk" })
        m_client.subscribe(m_topic + QLatin1String(suffix), 0);
}

void Inspector::refresh()
{
    qInfo().noquote().nospace() << Prefix << "Refreshing data";
    for (const char* suffix : { "/audio/get", "/stats/memory/get", "/stats/disk/get", "/stats/cpu/get" })
        m_client.publish(QByteArrayLiteral("{}"), m_topic + QLatin1String(suffix), 0, false);
}

// A nonzero interval restarts polling and refreshes at once, so monitor(2000) asks now and every
// two seconds; 0 stops it.
void Inspector::monitor(int msec)
{
    if (msec != 0) {
        qInfo().noquote().nospace() << Prefix << "Monitor started : " << msec << " msec(s)";
        m_monitorTimer.setSingleShot(false);
        m_monitorTimer.setInterval(msec);
        m_monitorTimer.start();
        refresh();
    } else {
        qInfo().noquote().nospace() << Prefix << "Monitor stopped";
        m_monitorTimer.stop();
    }
}

void Inspector::setAudioVolume(int value)
{
    qInfo().noquote().nospace() << Prefix << "Setting 'internal' audio volume : " << value << "%";
    // For 50 the payload is {"internal": {"volume": 50}}; the cached volume changes only when the
    // service echoes it on the audio topic.
    const QJsonObject obj { { Internal, QJsonObject { { QStringLiteral("volume"), value } } } };
    m_client.publish(QJsonDocument(obj).toJson(), m_topic + QStringLiteral("/audio/set"), 0, false);
}

void Inspector::audioPlay(const QString& file)
{
    qInfo().noquote().nospace() << Prefix << "Playing audio file (card='internal') : " << file;
    const QJsonObject obj { { QStringLiteral("device"), Internal }, { QStringLiteral("filepath"), file } };
    m_client.publish(QJsonDocument(obj).toJson(), m_topic + QStringLiteral("/audio/play"), 0, false);
}

// Each call starts its own timer, so two calls within the delay send two requests.
void Inspector::publishLater(const QString& suffix)
{
    // Bound to this object: no request goes out after it is gone.
    QTimer::singleShot(PowerRequestDelay, Qt::PreciseTimer, this,
                       [this, suffix]() { m_client.publish(QByteArray(), m_topic + suffix, 0, false); });
}

void Inspector::systemReboot()
{
    qInfo().noquote().nospace() << Prefix << "Requesting System reboot";
    // The signal fires at once, while the request itself waits PowerRequestDelay.
    emit systemRebootStarted();
    publishLater(QStringLiteral("/power/reboot/request/1"));
}

void Inspector::systemShutdown()
{
    qInfo().noquote().nospace() << Prefix << "Requesting System shutdown";
    emit systemShutdownStarted();
    publishLater(QStringLiteral("/power/shutdown/request/1"));
}

// start() restarts a running countdown from now. For 30 seconds, systemShutdown() runs at 30 s, 60
// s and so on until abortShutdown().
void Inspector::scheduleShutdown(int sec)
{
    qInfo().noquote().nospace() << Prefix << "Scheduling System shutdown in : " << sec << " sec(s)";
    m_shutdownTimer.setSingleShot(false);
    m_shutdownTimer.start(sec * 1000);
}

void Inspector::abortShutdown()
{
    qInfo().noquote().nospace() << Prefix << "Aborting System shutdown";
    m_shutdownTimer.stop();
}

void Inspector::onMqttReceived(const QByteArray& payload, const QString& topic)
{
    if (!topic.contains(m_topic))
        return;
    QJsonObject obj;
    if (!ServiceMessage::parse(payload, Prefix, &obj))
        return;
    if (topic == m_topic + QLatin1String("/info"))
        onInfoReceived(obj, topic);
    else if (topic == m_topic + QLatin1String("/status"))
        onStatusReceived(obj, topic);
    else if (topic == m_topic + QLatin1String("/audio"))
        onAudioReceived(obj, topic);
}

void Inspector::onInfoReceived(const QJsonObject& obj, const QString& topic)
{
    qDebug().noquote().nospace() << Prefix << "Processing info topic " << topic;
    m_info.insert(QStringLiteral("version"),
                  obj.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString());
    emit infoChanged();
}

void Inspector::onStatusReceived(const QJsonObject& obj, const QString& topic)
{
    qDebug().noquote().nospace() << Prefix << "Processing status topic " << topic;
    // Only a literal JSON true counts as online; anything else, a missing key included, sets
    // offline.
    setStatus(obj.value(QStringLiteral("service")) == QJsonValue(true) ? QStringLiteral("online")
                                                                       : QStringLiteral("offline"));
}

void Inspector::onAudioReceived(const QJsonObject& obj, const QString& topic)
{
    Q_UNUSED(topic)
    const int volume = obj.value(Internal).toObject().value(QStringLiteral("volume")).toInt();
    if (volume == m_audio.value(Internal).toInt())
        return;
    m_audio.insert(Internal, volume);
    emit audioVolumeChanged();
}

// Logs and signals only an actual change of the status text.
void Inspector::setStatus(const QString& status)
{
    if (status == m_status)
        return;
    qInfo().noquote().nospace() << Prefix << "Status changed : " << status;
    m_status = status;
    emit statusChanged();
}

} // namespace manager

/*
 * Simulates an inspector service over MQTT on top of ServiceSim. Get requests for audio and stats
 * are answered by publishing events: the stats carry fixed values, and audio carries the current
 * volume. Set and play messages change the volume or append to a list of played files. Power
 * requests only increment counters and emit signals. toJson and the changed signal let a
 * controller show this state, and reset returns it to its start values.
 */
#include "sim/inspectorservicesim.h"

#include <QJsonArray>

namespace {
// This key wraps the volume both in published "/audio" events and in "/audio/set" payloads.
const QString Internal = QStringLiteral("internal");
} // namespace

InspectorServiceSim::InspectorServiceSim(manager::MqttClient& client, const QString& baseTopic, QObject* parent)
    : ServiceSim(client, baseTopic, QStringLiteral("inspector"), parent)
{
}

QJsonObject InspectorServiceSim::info() const
{
    return QJsonObject { { QStringLiteral("service"), QJsonObject { { QStringLiteral("version"), QStringLiteral("1.3.0-sim") } } } };
}

QJsonObject InspectorServiceSim::status() const
{
    return QJsonObject { { QStringLiteral("service"), true } };
}

// "online" is the negation of ServiceSim's offline flag.
QJsonObject InspectorServiceSim::toJson() const
{
    return QJsonObject { { QStringLiteral("online"), !offline() },
                         { QStringLiteral("volume"), m_volume },
                         { QStringLiteral("played"), QJsonArray::fromStringList(m_played) },
                         { QStringLiteral("reboots"), m_reboots },
                         { QStringLiteral("shutdowns"), m_shutdowns } };
}

void InspectorServiceSim::setVolume(int volume)
{
    // The volume is clamped, so 150 becomes 100 and -5 becomes 0. It is published and changed is
    // emitted even when the value did not change.
    m_volume = qBound(0, volume, 100);
    publishAudio();
    emit changed();
}

// Returns to the constructor's values, drops every fault and comes back online.
void InspectorServiceSim::reset()
{
    m_volume = 60;
    m_played.clear();
    m_reboots = 0;
    m_shutdowns = 0;
    clearFaults();
    setOffline(false);
    emit changed();
}

void InspectorServiceSim::publishAudio()
{
    publishEvent(QStringLiteral("/audio"),
                 QJsonObject { { Internal, QJsonObject { { QStringLiteral("volume"), m_volume } } } });
}

bool InspectorServiceSim::isMessageTopic(const QString& suffix) const
{
    static const QStringList topics { QStringLiteral("/audio/get"), QStringLiteral("/audio/set"),
                                      QStringLiteral("/audio/play"), QStringLiteral("/stats/cpu/get"),
                                      QStringLiteral("/stats/memory/get"), QStringLiteral("/stats/disk/get") };
    // Only these six suffixes count as message topics.
    return topics.contains(suffix);
}

// The get topics are answered before parsed is checked, so an empty or non-JSON payload still
// triggers the report; only "/audio/set" and "/audio/play" need a parsed payload.
void InspectorServiceSim::handleMessage(const Command& command, const QByteArray& payload, bool parsed)
{
    const QString& topic = command.method;
    if (topic == QLatin1String("/audio/get")) {
        publishAudio();
    } else if (topic == QLatin1String("/stats/cpu/get")) {
        publishEvent(QStringLiteral("/stats/cpu"), QJsonObject { { QStringLiteral("load"), 0.25 } });
    } else if (topic == QLatin1String("/stats/memory/get")) {
        publishEvent(QStringLiteral("/stats/memory"),
                     QJsonObject { { QStringLiteral("total"), 2048 }, { QStringLiteral("free"), 1024 } });
    } else if (topic == QLatin1String("/stats/disk/get")) {
        publishEvent(QStringLiteral("/stats/disk"),
                     QJsonObject { { QStringLiteral("/"), QJsonObject { { QStringLiteral("used"), 41 } } } });
    } else if (!parsed) {
        log(QStringLiteral("malformed ") + topic + QStringLiteral(": ") + QString::fromUtf8(payload));
    } else if (topic == QLatin1String("/audio/set")) {
        const QJsonValue volume = command.request.value(Internal).toObject().value(QStringLiteral("volume"));
        // The volume must be a JSON number under "internal"; setVolume clamps it.
        if (!volume.isDouble()) {
            log(QStringLiteral("/audio/set without a volume"));
            return;
        }
        setVolume(volume.toInt());
    } else if (topic == QLatin1String("/audio/play")) {
        const QString file = command.request.value(QStringLiteral("filepath")).toString();
        log(QStringLiteral("playing ") + file + QStringLiteral(" on ")
            + command.request.value(QStringLiteral("device")).toString());
        // The file is recorded as given, without checking it.
        m_played.append(file);
        emit changed();
    }
}

void InspectorServiceSim::handleCommand(const Command& command)
{
    // The power requests are sent in the request form, id "1", and never
    // answered: the system goes down.
    if (command.method == QLatin1String("/power/reboot")) {
        // No reply is published; only the counter, the signal and changed mark the request.
        ++m_reboots;
        log(QStringLiteral("reboot requested (simulated: nothing happens)"));
        emit rebootRequested();
        emit changed();
    } else if (command.method == QLatin1String("/power/shutdown")) {
        ++m_shutdowns;
        log(QStringLiteral("shutdown requested (simulated: nothing happens)"));
        emit shutdownRequested();
        emit changed();
    } else {
        // An unknown method is only logged, and no state changes.
        log(QStringLiteral("unknown request ") + command.method);
    }
}

QJsonObject InspectorServiceSim::refusal(const SimFault& fault) const
{
    // The refusal carries the fault's text under "error".
    return QJsonObject { { QStringLiteral("error"), fault.text } };
}

QJsonObject InspectorServiceSim::invalidRequest() const
{
    return QJsonObject { { QStringLiteral("error"), QStringLiteral("Invalid request") } };
}

/*
 * Simulates the board's network service on MQTT: one Ethernet interface whose link, hostname,
 * addressing method and manual addresses are kept as state. The IPv4 data it reports follows link
 * and method: empty fields when the link is down, a fixed DHCP lease for "auto", and the stored
 * addresses for "manual". Get and set requests on the Ethernet topics are taken as plain messages
 * and answered by publishing state or config events; any other command is only logged. Each setter
 * and each accepted set request republishes the topics it affects and emits changed().
 */
#include "sim/networkservicesim.h"

namespace {

// Name of the one simulated interface in state, config and the status's primary connection.
const QString Interface = QStringLiteral("eth0");
// The address fields; emptyConfig and the manual branch of a set request both loop over this list,
// so a key absent here is neither cleared nor stored.
const QStringList Keys { QStringLiteral("address"), QStringLiteral("netmask"), QStringLiteral("gateway"),
                         QStringLiteral("dns0"), QStringLiteral("dns1") };

// What the simulated DHCP server hands out.
QJsonObject dhcpLease()
{
    // Fixed lease: under "auto" these values are reported whatever the set request contained.
    return QJsonObject { { QStringLiteral("address"), QStringLiteral("192.168.50.23") },
                         { QStringLiteral("netmask"), QStringLiteral("255.255.255.0") },
                         { QStringLiteral("gateway"), QStringLiteral("192.168.50.1") },
                         { QStringLiteral("dns0"), QStringLiteral("192.168.50.1") },
                         { QStringLiteral("dns1"), QStringLiteral("9.9.9.9") } };
}

// Every address key is present with an empty string, so the JSON has the same fields whether or
// not anything is configured.
QJsonObject emptyConfig()
{
    QJsonObject obj;
    for (const QString& key : Keys)
        obj.insert(key, QString());
    return obj;
}

} // namespace

// m_config starts with the five empty fields instead of the empty object a default QJsonObject
// would be.
NetworkServiceSim::NetworkServiceSim(manager::MqttClient& client, const QString& baseTopic, QObject* parent)
    : ServiceSim(client, baseTopic, QStringLiteral("network"), parent)
    , m_config(emptyConfig())
{
}

QJsonObject NetworkServiceSim::liveIpv4() const
{
    // A down link wins over the method: even a stored manual configuration is then reported as
    // empty fields.
    if (!m_linkUp)
        return emptyConfig();
    // Any method other than "manual" gives the lease; handleMessage only ever stores "auto" or
    // "manual".
    return m_method == QLatin1String("manual") ? m_config : dhcpLease();
}

QJsonObject NetworkServiceSim::info() const
{
    return QJsonObject { { QStringLiteral("service"), QJsonObject { { QStringLiteral("version"), QStringLiteral("2.1.0-sim") } } } };
}

QJsonObject NetworkServiceSim::status() const
{
    QJsonObject primary;
    // With the link down, primaryConnection stays an empty object rather than being left out.
    if (m_linkUp)
        primary = QJsonObject { { QStringLiteral("interface"), Interface },
                                { QStringLiteral("stateStr"), QStringLiteral("activated") },
                                { QStringLiteral("typeStr"), QStringLiteral("ethernet") },
                                { QStringLiteral("ipv4"), liveIpv4() } };
    // Status uses lower-case "connected"/"disconnected", while ethernetState below uses
    // capitalised "Connected"/"Disconnected".
    return QJsonObject { { QStringLiteral("stateStr"), m_linkUp ? QStringLiteral("connected") : QStringLiteral("disconnected") },
                         { QStringLiteral("connectivityStr"), m_linkUp ? QStringLiteral("full") : QStringLiteral("none") },
                         { QStringLiteral("hostname"), m_hostname },
                         { QStringLiteral("primaryConnection"), primary } };
}

QJsonObject NetworkServiceSim::ethernetState() const
{
    return QJsonObject { { QStringLiteral("interface"), Interface },
                         { QStringLiteral("typeStr"), QStringLiteral("ethernet") },
                         { QStringLiteral("stateStr"), m_linkUp ? QStringLiteral("Connected") : QStringLiteral("Disconnected") },
                         { QStringLiteral("reasonStr"), m_linkUp ? QStringLiteral("None") : QStringLiteral("Carrier changed") },
                         { QStringLiteral("mac"), QStringLiteral("02:00:5e:10:00:01") },
                         { QStringLiteral("ipv4"), liveIpv4() } };
}

QJsonObject NetworkServiceSim::ethernetConfig() const
{
    // Under "auto" the address fields here are the stored empty strings, not the lease; the lease
    // shows only in the ipv4 of state and status.
    QJsonObject obj = m_config;
    obj.insert(QStringLiteral("interface"), Interface);
    obj.insert(QStringLiteral("method"), m_method);
    return obj;
}

QJsonObject NetworkServiceSim::toJson() const
{
    // Combines ServiceSim's offline flag with link, hostname, configured and live addresses in one
    // object.
    return QJsonObject { { QStringLiteral("online"), !offline() },
                         { QStringLiteral("link"), m_linkUp },
                         { QStringLiteral("hostname"), m_hostname },
                         { QStringLiteral("config"), ethernetConfig() },
                         { QStringLiteral("ipv4"), liveIpv4() } };
}

void NetworkServiceSim::setLinkUp(bool up)
{
    // A call that changes nothing publishes nothing and emits nothing.
    if (up == m_linkUp)
        return;
    m_linkUp = up;
    publishEthernetState();
    publishStatus();
    emit changed();
}

void NetworkServiceSim::setHostname(const QString& hostname)
{
    // No equality check here: every call republishes status, the only topic that carries the
    // hostname.
    m_hostname = hostname;
    publishStatus();
    emit changed();
}

void NetworkServiceSim::publishUsbGadget()
{
    // The USB link gets its own fixed addresses and "manual" method; none of the member state
    // changes, so status, toJson and later eth0 messages do not include it.
    const QString usb = QStringLiteral("usb0");
    const QJsonObject ipv4 { { QStringLiteral("address"), QStringLiteral("10.42.0.1") },
                             { QStringLiteral("netmask"), QStringLiteral("255.255.255.0") } };
    publishEvent(QStringLiteral("/ethernet/state"),
                 QJsonObject { { QStringLiteral("interface"), usb }, { QStringLiteral("typeStr"), QStringLiteral("ethernet") },
                               { QStringLiteral("stateStr"), QStringLiteral("Connected") },
                               { QStringLiteral("reasonStr"), QStringLiteral("None") },
                               { QStringLiteral("mac"), QStringLiteral("02:00:5e:10:00:99") },
                               { QStringLiteral("ipv4"), ipv4 } });
    QJsonObject config = ipv4;
    config.insert(QStringLiteral("interface"), usb);
    config.insert(QStringLiteral("method"), QStringLiteral("manual"));
    publishEvent(QStringLiteral("/ethernet/config"), config);
}

void NetworkServiceSim::reset()
{
    // Restores the same defaults as the member initialisers, clears faults, comes back online,
    // then republishes status, config and state in that order.
    m_linkUp = true;
    m_hostname = QStringLiteral("kvet-sim");
    m_method = QStringLiteral("auto");
    m_config = emptyConfig();
    clearFaults();
    setOffline(false);
    publishStatus();
    publishEthernetConfig();
    publishEthernetState();
    emit changed();
}

void NetworkServiceSim::publishEthernetState()
{
    publishEvent(QStringLiteral("/ethernet/state"), ethernetState());
}

void NetworkServiceSim::publishEthernetConfig()
{
    publishEvent(QStringLiteral("/ethernet/config"), ethernetConfig());
}

bool NetworkServiceSim::isMessageTopic(const QString& suffix) const
{
    // Only these three suffixes are claimed as messages; their answers go out as published events,
    // not as replies.
    return suffix == QLatin1String("/ethernet/state/get") || suffix == QLatin1String("/ethernet/config/get")
        || suffix == QLatin1String("/ethernet/config/set");
}

void NetworkServiceSim::handleMessage(const Command& command, const QByteArray& payload, bool parsed)
{
    if (command.method == QLatin1String("/ethernet/state/get")) {
        publishEthernetState();
        return;
    }
    if (command.method == QLatin1String("/ethernet/config/get")) {
        publishEthernetConfig();
        return;
    }
    // "/ethernet/config/set"
    if (!parsed) {
        // A payload that did not parse is logged and dropped with nothing published, so the sender
        // gets no answer.
        log(QStringLiteral("malformed /ethernet/config/set: ") + QString::fromUtf8(payload));
        return;
    }
    const QJsonObject& request = command.request;
    const QString method = request.value(QStringLiteral("method")).toString();
    // An unknown method leaves everything unchanged, and the current config is republished so the
    // sender sees what still stands; e.g. "static" is refused and "auto" or "manual" goes out
    // again.
    if (method != QLatin1String("auto") && method != QLatin1String("manual")) {
        log(QStringLiteral("refusing Ethernet method '") + method + QLatin1Char('\''));
        publishEthernetConfig();
        return;
    }
    m_method = method;
    // Switching to "auto" wipes the stored addresses. Under "manual" only the five keys are
    // copied: a missing or non-string value becomes an empty string and extra keys are dropped.
    QJsonObject config = emptyConfig();
    if (method == QLatin1String("manual"))
        for (const QString& key : Keys)
            config.insert(key, request.value(key).toString());
    m_config = config;
    log(QStringLiteral("Ethernet configured: ") + method);
    // Config goes out first, then state and status, which carry the new live IPv4.
    publishEthernetConfig();
    publishEthernetState();
    publishStatus();
    emit changed();
}

void NetworkServiceSim::handleCommand(const Command& command)
{
    // Commands other than the three message topics get no reply, only a log line.
    log(QStringLiteral("unknown request ") + command.method);
}

QJsonObject NetworkServiceSim::refusal(const SimFault& fault) const
{
    // Refusals and invalid requests both answer as {"error": text}.
    return QJsonObject { { QStringLiteral("error"), fault.text } };
}

QJsonObject NetworkServiceSim::invalidRequest() const
{
    return QJsonObject { { QStringLiteral("error"), QStringLiteral("Invalid request") } };
}

#pragma once

#include "sim/servicesim.h"

// Simulated network service with its Ethernet settings.
//
// Topics under the base (e.g. "zarn/network"): retained "/info"
// {"service": {"version"}} and "/status" {"stateStr", "connectivityStr",
// "hostname", "primaryConnection": {"interface", "stateStr", "typeStr",
// "ipv4"}}. Under base + "/ethernet": "/state" {"interface", "typeStr",
// "stateStr", "reasonStr", "mac", "ipv4"} on "/state/get" and after every
// change, "/config" {"interface", "method", "address", "netmask",
// "gateway", "dns0", "dns1"} on "/config/get" and after "/config/set".
class NetworkServiceSim : public ServiceSim
{
    Q_OBJECT

public:
    explicit NetworkServiceSim(manager::MqttClient& client, const QString& baseTopic = QStringLiteral("zarn/network"),
                               QObject* parent = nullptr);

    QString method() const { return m_method; }
    QJsonObject config() const { return m_config; }
    QJsonObject liveIpv4() const;
    bool linkUp() const { return m_linkUp; }
    QString hostname() const { return m_hostname; }

    // The cable plugged in or pulled out.
    void setLinkUp(bool up);
    void setHostname(const QString& hostname);
    // The board's USB gadget link reports itself on the Ethernet topics too.
    void publishUsbGadget();
    void reset();

    QJsonObject info() const override;
    QJsonObject status() const override;
    QJsonObject ethernetState() const;
    QJsonObject ethernetConfig() const;
    QJsonObject toJson() const;

signals:
    void changed();

protected:
    void handleCommand(const Command& command) override;
    QJsonObject refusal(const SimFault& fault) const override;
    QJsonObject invalidRequest() const override;
    bool isMessageTopic(const QString& suffix) const override;
    void handleMessage(const Command& command, const QByteArray& payload, bool parsed) override;

private:
    void publishEthernetState();
    void publishEthernetConfig();

    bool m_linkUp = true;
    QString m_hostname = QStringLiteral("kvet-sim");
    QString m_method = QStringLiteral("auto");
    QJsonObject m_config; // address, netmask, gateway, dns0, dns1 of "manual"
};

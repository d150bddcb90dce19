#pragma once

#include "sim/servicesim.h"

#include <QStringList>

// Simulated system inspector service.
//
// Topics under the base (e.g. "zarn/inspector"): retained "/info"
// {"service": {"version"}} and "/status" {"service": bool}; "/audio"
// {"internal": {"volume"}} on "/audio/get" and after every change;
// "/stats/cpu", "/stats/memory", "/stats/disk" on their "/get". Plain
// messages "/audio/set" {"internal": {"volume"}}, "/audio/play"
// {"device", "filepath"}; power requests "/power/reboot/request/1" and
// "/power/shutdown/request/1" (empty, never answered) are only counted:
// nothing is rebooted or shut down.
class InspectorServiceSim : public ServiceSim
{
    Q_OBJECT

public:
    explicit InspectorServiceSim(manager::MqttClient& client,
                                 const QString& baseTopic = QStringLiteral("zarn/inspector"),
                                 QObject* parent = nullptr);

    int volume() const { return m_volume; }
    // The service's own change (a person at the mixer): reported on "/audio".
    void setVolume(int volume);
    QStringList played() const { return m_played; }
    int reboots() const { return m_reboots; }
    int shutdowns() const { return m_shutdowns; }
    void reset();

    QJsonObject info() const override;
    QJsonObject status() const override;
    QJsonObject toJson() const;

signals:
    void changed();
    void rebootRequested();
    void shutdownRequested();

protected:
    void handleCommand(const Command& command) override;
    QJsonObject refusal(const SimFault& fault) const override;
    QJsonObject invalidRequest() const override;
    bool isMessageTopic(const QString& suffix) const override;
    void handleMessage(const Command& command, const QByteArray& payload, bool parsed) override;

private:
    void publishAudio();

    int m_volume = 60;
    QStringList m_played;
    int m_reboots = 0;
    int m_shutdowns = 0;
};

#pragma once

#include "deferred/deferred.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Client of the card dispenser service: mirrors its information and
// sensors, turns its card events into signals and offers its card
// movements as deferred results.
class Dispenser : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString software READ software NOTIFY softwareChanged)
    Q_PROPERTY(QString cartridge READ cartridge NOTIFY cartridgeChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool isJammed READ isJammed NOTIFY isJammedChanged)
    Q_PROPERTY(bool isDoorOpen READ isDoorOpen NOTIFY isDoorOpenChanged)
    Q_PROPERTY(bool cardInMouth READ cardInMouth NOTIFY cardInMouthChanged)
    Q_PROPERTY(bool cardInRfid READ cardInRfid NOTIFY cardInRfidChanged)
    Q_PROPERTY(int cartridgePercent READ cartridgePercent NOTIFY cartridgePercentChanged)

public:
    // Outcome of a command: code 0 with an empty description is success,
    // -1 means the service did not answer, other codes are the service's.
    struct Result
    {
        int code = 0;
        QString description;
    };

    static constexpr int DefaultCommandTimeout = 30000;

    Dispenser(MqttClient& client, const QString& baseTopic, QObject* parent = nullptr);
    ~Dispenser() override;

    const QString& manufacturer() const { return m_manufacturer; }
    const QString& model() const { return m_model; }
    const QString& firmware() const { return m_firmware; }
    const QString& software() const { return m_software; }
    const QString& cartridge() const { return m_cartridge; }
    bool active() const { return m_active; }
    bool isJammed() const { return m_isJammed; }
    bool isDoorOpen() const { return m_isDoorOpen; }
    bool cardInMouth() const { return m_cardInMouth; }
    bool cardInRfid() const { return m_cardInRfid; }
    int cartridgePercent() const { return m_cartridgePercent; }
    const QString& baseTopic() const { return m_baseTopic; }

    // Time the service has to finish a movement and answer (tests shorten it).
    int commandTimeout() const { return m_commandTimeout; }
    void setCommandTimeout(int msec) { m_commandTimeout = msec; }

    Deferred<Dispenser::Result> accept();
    Deferred<Dispenser::Result> issue();
    Deferred<Dispenser::Result> dispose();
    Deferred<Dispenser::Result> eject();
    Deferred<Dispenser::Result> collect();
    Deferred<Dispenser::Result> enableAccept();
    Deferred<Dispenser::Result> disableAccept();

    // Resolves with code 0 when the card is taken from the mouth within
    // `seconds`; otherwise rejects with code -1 and the failure text.
    Deferred<Dispenser::Result> waitCollect(int seconds);

    // Bit 0 drives "red", bit 1 "green".
    bool setLEDs(unsigned char leds);

signals:
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void softwareChanged();
    void activeChanged();
    void isJammedChanged();
    void isDoorOpenChanged();
    void cardInMouthChanged();
    void cardInRfidChanged();
    void cartridgeChanged();
    void cartridgePercentChanged();
    void sensorsChanged();
    void cardInserted();
    void cardRemoved();
    void cardDisposed();

private:
    void subscribeToTopics();
    Deferred<Dispenser::Result> executeRpc(const QString& method, const QJsonObject& request, int msec);
    QString nextRpcId();

    void onMqttReceived(const QByteArray& payload, const QString& topic);
    void onInfoReceived(const QJsonObject& obj, const QString& topic);
    void onStatusReceived(const QJsonObject& obj, const QString& topic);

    void setManufacturer(const QString& manufacturer);
    void setModel(const QString& model);
    void setFirmware(const QString& firmware);
    void setSoftware(const QString& software);
    void setCartridge(const QString& cartridge);
    void setActive(bool active);
    void setIsJammed(bool isJammed);
    void setIsDoorOpen(bool isDoorOpen);
    void setCardInMouth(bool cardInMouth);
    void setCardInRfid(bool cardInRfid);
    void setCartridgePercent(int cartridgePercent);

    MqttClient& m_client;
    const QString m_baseTopic;
    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    QString m_software;
    bool m_active = false;
    bool m_isJammed = false;
    bool m_isDoorOpen = false;
    bool m_cardInMouth = false;
    bool m_cardInRfid = false;
    QString m_cartridge;
    int m_cartridgePercent = 0;
    int m_rpcId = 0;
    int m_commandTimeout = DefaultCommandTimeout;
};

} // namespace manager

Q_DECLARE_METATYPE(manager::Dispenser::Result)

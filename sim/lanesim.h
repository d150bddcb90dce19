#pragma once

#include "sim/dispenserservicesim.h"
#include "sim/laneworld.h"
#include "sim/rfidservicesim.h"

#include <QObject>
#include <QString>

// A whole simulated lane: the lane world with its RFID reader and dispenser
// services, driven over control topics of its own under `controlBase`
// (default "sim/lane"; see sim/README.md) or directly through the C++ API.
class LaneSim : public QObject
{
    Q_OBJECT

public:
    enum LaneType { Vending, Collecting };

    struct Options
    {
        LaneType lane = Vending;
        QString rfidBase = QStringLiteral("zarn/rfid");
        QString dispenserBase = QStringLiteral("zarn/dispenser");
        QString controlBase = QStringLiteral("sim/lane");
        int cartridgeCount = -1;    // -1: the lane's default (100 / none)
        int cartridgeCapacity = -1; // -1: the lane's default (100 / 0)
        int moveDelayMs = 0;
        int searchDelayMs = 50;
    };

    LaneSim(manager::MqttClient& client, const Options& options, QObject* parent = nullptr);
    explicit LaneSim(manager::MqttClient& client, QObject* parent = nullptr);
    // Each service on a connection of its own (`control` carries the control
    // and world topics), so that each can have its own last will.
    LaneSim(manager::MqttClient& control, manager::MqttClient& rfidClient, manager::MqttClient& dispenserClient,
            const Options& options, QObject* parent = nullptr);

    // Subscribes the services' and the control topics and publishes the
    // retained information and status.
    void start();

    LaneWorld& world() { return m_world; }
    RfidServiceSim& rfid() { return m_rfid; }
    DispenserServiceSim& dispenser() { return m_dispenser; }
    const Options& options() const { return m_options; }

    // Driver actions through the dispenser service.
    SimCardPtr takeCard() { return m_dispenser.driverTakeCard(); }
    bool insertCard(SimCardPtr card) { return m_dispenser.driverInsertCard(card); }
    // A card the driver brings along: DOVOr1 data with the given customs
    // identifier and usage log, or blank when `customsId` < 0.
    SimCardPtr makeCard(int customsId = 0, int usageCounter = 0, const QString& uidPrefix = QStringLiteral("08"));

    void reset();

signals:
    // A control message that could not be understood.
    void controlError(const QString& topic, const QString& error);

private:
    void onReceived(const QByteArray& payload, const QByteArray& topic);
    void handleControl(const QString& command, const QByteArray& payload);
    void publishWorld();
    void defaults(int* count, int* capacity) const;

    manager::MqttClient& m_client;
    Options m_options;
    LaneWorld m_world;
    RfidServiceSim m_rfid;
    DispenserServiceSim m_dispenser;
    bool m_started = false;
};

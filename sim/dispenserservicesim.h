#pragma once

#include "sim/laneworld.h"
#include "sim/servicesim.h"

// Simulated card dispenser service. Moves the cards of the lane world
// between cartridge, RFID position, mouth and storage box.
//
// Topics under the base (e.g. "zarn/dispenser"): retained "/info" and
// "/status"; events "/card/inserted", "/card/removed", "/card/disposed";
// commands "/accept", "/issue", "/dispose", "/eject", "/collect",
// "/accept/enable", "/accept/disable" on method + "/request/" + id, answered
// on method + "/response/" + id with {"completed": true} or
// {"completed": false, "error": {"code", "description"}}.
class DispenserServiceSim : public ServiceSim
{
    Q_OBJECT

public:
    // The refusal codes of the simulated device.
    enum Code {
        NotActive = 1,
        CartridgeEmpty = 2,
        Jammed = 3,
        DoorOpen = 4,
        NoCardInMouth = 5,
        NoCardInRfid = 6,
        MouthOccupied = 7,
        UnknownCommand = 99,
        InvalidRequest = 100,
        RfidOccupied = 14
    };

    // The model tells the terminal which kind of lane it runs.
    static QString vendingModel() { return QStringLiteral("ELR19093"); }
    static QString collectingModel() { return QStringLiteral("ELG0909"); }

    DispenserServiceSim(manager::MqttClient& client, LaneWorld& world,
                        const QString& baseTopic = QStringLiteral("zarn/dispenser"),
                        const QString& model = vendingModel(), QObject* parent = nullptr);

    const QString& model() const { return m_model; }
    void setModel(const QString& model);
    // Back to a fresh device: automatic acceptance off, the given model.
    void resetDevice(const QString& model);
    bool autoAccept() const { return m_autoAccept; }

    // Time a card movement takes before the answer (ms).
    void setMoveDelay(int msec) { m_moveDelay = msec; }
    int moveDelay() const { return m_moveDelay; }

    // Mechanical faults and the cartridge; each publishes the new status.
    void setJammed(bool jammed);
    void setDoorOpen(bool open);
    void setDeviceActive(bool active);
    void setCartridge(int count, int capacity);
    void setCartridge(int count);

    // Driver actions. Taking reports "/card/removed"; inserting puts the
    // card in the mouth and, with automatic acceptance on, pulls it onto the
    // RFID position and reports "/card/inserted". Switching acceptance on
    // takes in a card that already waits in the mouth the same way.
    SimCardPtr driverTakeCard();
    bool driverInsertCard(SimCardPtr card);

    QJsonObject info() const override;
    QJsonObject status() const override;

protected:
    void handleCommand(const Command& command) override;
    QJsonObject refusal(const SimFault& fault) const override;
    QJsonObject invalidRequest() const override;

private:
    void perform(const Command& command);
    // After the move delay, while acceptance is still on and the card still
    // in the mouth: onto the RFID position, status, "/card/inserted".
    void takeInFromMouth(SimCardPtr card);
    QJsonObject refused(int code, const QString& description) const;
    Publication statusPub();
    Publication eventPub(const QString& suffix);

    LaneWorld& m_world;
    QString m_model;
    bool m_autoAccept = false;
    int m_moveDelay = 0;
};

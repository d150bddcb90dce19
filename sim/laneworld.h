#pragma once

#include "sim/simcard.h"

#include <QJsonObject>
#include <QList>
#include <QObject>

// The physical side of a simulated lane: where each card is (cartridge,
// mouth, RFID position, storage box, driver's hand) and the dispenser's
// mechanical flags. The service simulators move cards through it and
// publish what their sensors see.
class LaneWorld : public QObject
{
    Q_OBJECT

public:
    enum Place { Cartridge, Mouth, Rfid, StorageBox, Hand, Nowhere };
    Q_ENUM(Place)

    explicit LaneWorld(QObject* parent = nullptr);

    // Cartridge: `capacity` 0 means the dispenser has no cartridge.
    void setCartridge(int count, int capacity);
    int cartridgeCount() const { return m_cartridge.size(); }
    int cartridgeCapacity() const { return m_capacity; }
    int cartridgePercent() const;
    // The dispenser's word for the fill level: "empty", "low", "ok", "full",
    // or "none" without a cartridge.
    QString cartridgeWord() const;

    SimCardPtr mouth() const { return m_mouth; }
    SimCardPtr rfid() const { return m_rfid; }
    const QList<SimCardPtr>& storageBox() const { return m_storageBox; }
    const QList<SimCardPtr>& hand() const { return m_hand; }
    const QList<SimCardPtr>& cartridge() const { return m_cartridge; }
    Place placeOf(const QString& uid) const;
    SimCardPtr find(const QString& uid) const;

    bool jammed() const { return m_jammed; }
    bool doorOpen() const { return m_doorOpen; }
    bool active() const { return m_active; }
    void setJammed(bool jammed);
    void setDoorOpen(bool doorOpen);
    void setActive(bool active);

    // Movements; each returns false (and moves nothing) when the source is
    // empty or the target occupied.
    bool cartridgeToRfid();
    bool mouthToRfid();
    bool rfidToMouth();
    bool rfidToBox();
    bool mouthToBox();
    // Driver: takes the card from the mouth into the hand.
    SimCardPtr takeFromMouth();
    // Driver: pushes a card into the mouth (from the hand when it is there).
    bool putInMouth(SimCardPtr card);
    // Places a card straight on the RFID position (test set-up).
    bool putOnRfid(SimCardPtr card);
    void giveToDriver(SimCardPtr card);
    // The drivers have left with the cards they took: the hand is emptied
    // (a long run would otherwise keep, and publish, every card issued).
    void clearHand();

    // A new blank card with a fresh UID.
    SimCardPtr newBlankCard(const QString& uidPrefix = QStringLiteral("04"));

    void reset(int count, int capacity);
    QJsonObject toJson() const;

    // Running totals since the last reset(), for checking that no card gets
    // lost: cards issued from the cartridge, taken from the mouth by drivers
    // and put into the machine by drivers (into the mouth or straight onto
    // the reader). At any time issued + inserted = taken + storage box +
    // mouth + RFID position.
    int issuedCount() const { return m_issuedCount; }
    int takenCount() const { return m_takenCount; }
    int insertedCount() const { return m_insertedCount; }

signals:
    void changed();
    // A card arrived on / left the RFID position.
    void rfidArrived(SimCardPtr card);
    void rfidLeft(SimCardPtr card);

private:
    void removeFromHand(const SimCardPtr& card);

    QList<SimCardPtr> m_cartridge;
    int m_capacity = 0;
    SimCardPtr m_mouth;
    SimCardPtr m_rfid;
    QList<SimCardPtr> m_storageBox;
    QList<SimCardPtr> m_hand;
    bool m_jammed = false;
    bool m_doorOpen = false;
    bool m_active = true;
    quint64 m_serial = 0;
    int m_issuedCount = 0;
    int m_takenCount = 0;
    int m_insertedCount = 0;
};

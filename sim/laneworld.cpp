/*
 * Tracks the lane's cards as shared pointers in three places: the cartridge, hand and storage box
 * lists, and the single mouth and RFID slots. It also holds the dispenser's mechanical flags and
 * running counters. Each mutator changes this state and emits changed, which the lane uses to
 * republish its snapshot. Moves onto or off the RFID slot also emit rfidArrived or rfidLeft, so
 * the reader simulation can react. Movements refuse with false when their source is empty or their
 * target is taken.
 */
#include "sim/laneworld.h"

#include <QJsonArray>
#include <QRandomGenerator>

// newBlankCard prints the serial as 12 hex digits, which hold 48 bits. Starting below 2^47
// therefore leaves at least 2^47 increments before the UID grows wider.
LaneWorld::LaneWorld(QObject* parent)
    : QObject(parent)
{
    // A random start in a 47-bit range: a restarted lane does not hand out
    // the UIDs of the cards a terminal (or its database) saw before.
    m_serial = QRandomGenerator::global()->generate64() & ((quint64(1) << 47) - 1);
}

// Capacity is clamped to at least 0 and count to [0, capacity]. Shrinking drops cards from the
// end, and growing appends fresh blank cards. Example: capacity 0 with count 5 empties the
// cartridge. changed is emitted even when nothing moved.
void LaneWorld::setCartridge(int count, int capacity)
{
    m_capacity = qMax(0, capacity);
    count = qBound(0, count, m_capacity);
    while (m_cartridge.size() > count)
        m_cartridge.removeLast();
    while (m_cartridge.size() < count)
        m_cartridge.append(newBlankCard());
    emit changed();
}

// Integer division truncates: 19 cards of 200 gives 9.
int LaneWorld::cartridgePercent() const
{
    return m_capacity > 0 ? m_cartridge.size() * 100 / m_capacity : 0;
}

// The checks run in order, so "none" wins over "empty" and "full" wins over "low". Example: 9
// cards of 100 is "low", and 10 cards is "ok".
QString LaneWorld::cartridgeWord() const
{
    if (m_capacity <= 0)
        return QStringLiteral("none");
    if (m_cartridge.isEmpty())
        return QStringLiteral("empty");
    if (m_cartridge.size() >= m_capacity)
        return QStringLiteral("full");
    if (cartridgePercent() < 10)
        return QStringLiteral("low");
    return QStringLiteral("ok");
}

// The single slots are checked first, then the hand, the storage box and the cartridge. The first
// match wins.
LaneWorld::Place LaneWorld::placeOf(const QString& uid) const
{
    auto has = [&uid](const QList<SimCardPtr>& list) {
        for (const SimCardPtr& c : list)
            if (c->uid == uid)
                return true;
        return false;
    };
    if (m_mouth && m_mouth->uid == uid)
        return Mouth;
    if (m_rfid && m_rfid->uid == uid)
        return Rfid;
    if (has(m_hand))
        return Hand;
    if (has(m_storageBox))
        return StorageBox;
    if (has(m_cartridge))
        return Cartridge;
    return Nowhere;
}

// Returns a null pointer when no place holds the UID.
SimCardPtr LaneWorld::find(const QString& uid) const
{
    for (const QList<SimCardPtr>* list : { &m_hand, &m_storageBox, &m_cartridge })
        for (const SimCardPtr& c : *list)
            if (c->uid == uid)
                return c;
    if (m_mouth && m_mouth->uid == uid)
        return m_mouth;
    if (m_rfid && m_rfid->uid == uid)
        return m_rfid;
    return SimCardPtr();
}

void LaneWorld::setJammed(bool jammed)
{
    // Each setter emits changed only on an actual change.
    if (m_jammed == jammed)
        return;
    m_jammed = jammed;
    emit changed();
}

void LaneWorld::setDoorOpen(bool doorOpen)
{
    if (m_doorOpen == doorOpen)
        return;
    m_doorOpen = doorOpen;
    emit changed();
}

void LaneWorld::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    emit changed();
}

// Issues from the front of the cartridge and counts the card as issued.
bool LaneWorld::cartridgeToRfid()
{
    if (m_cartridge.isEmpty() || m_rfid)
        return false;
    m_rfid = m_cartridge.takeFirst();
    ++m_issuedCount;
    emit changed();
    emit rfidArrived(m_rfid);
    return true;
}

// Counters stay unchanged, because the card was already counted when it was inserted or issued.
bool LaneWorld::mouthToRfid()
{
    if (!m_mouth || m_rfid)
        return false;
    m_rfid = m_mouth;
    m_mouth.reset();
    emit changed();
    emit rfidArrived(m_rfid);
    return true;
}

bool LaneWorld::rfidToMouth()
{
    if (!m_rfid || m_mouth)
        return false;
    SimCardPtr card = m_rfid;
    m_mouth = card;
    m_rfid.reset();
    emit changed();
    emit rfidLeft(card);
    return true;
}

// The storage box has no limit, so this fails only when the RFID slot is empty.
bool LaneWorld::rfidToBox()
{
    if (!m_rfid)
        return false;
    SimCardPtr card = m_rfid;
    m_storageBox.append(card);
    m_rfid.reset();
    emit changed();
    emit rfidLeft(card);
    return true;
}

// No RFID signal is emitted, because this card never sits on the reader.
bool LaneWorld::mouthToBox()
{
    if (!m_mouth)
        return false;
    m_storageBox.append(m_mouth);
    m_mouth.reset();
    emit changed();
    return true;
}

SimCardPtr LaneWorld::takeFromMouth()
{
    SimCardPtr card = m_mouth;
    if (!card)
        return card;
    m_mouth.reset();
    m_hand.append(card);
    ++m_takenCount;
    emit changed();
    return card;
}

// A card already in the mouth, on the reader, in the box or in the cartridge is refused, so the
// same card cannot appear in two places. A card from the hand is moved out of it.
bool LaneWorld::putInMouth(SimCardPtr card)
{
    if (!card || m_mouth)
        return false;
    const Place place = placeOf(card->uid);
    if (place != Hand && place != Nowhere)
        return false;
    removeFromHand(card);
    m_mouth = card;
    ++m_insertedCount;
    emit changed();
    return true;
}

// Only the RFID slot being empty is checked. A matching card in the hand is removed from it, and
// the card counts as inserted.
bool LaneWorld::putOnRfid(SimCardPtr card)
{
    if (!card || m_rfid)
        return false;
    removeFromHand(card);
    m_rfid = card;
    ++m_insertedCount;
    emit changed();
    emit rfidArrived(card);
    return true;
}

// No counter changes; only takeFromMouth counts a card as taken.
void LaneWorld::giveToDriver(SimCardPtr card)
{
    if (!card)
        return;
    m_hand.append(card);
    emit changed();
}

void LaneWorld::clearHand()
{
    if (m_hand.isEmpty())
        return;
    m_hand.clear();
    emit changed();
}

SimCardPtr LaneWorld::newBlankCard(const QString& uidPrefix)
{
    SimCardPtr card(new SimCard);
    // The serial is incremented before use. Example: prefix "04" with the serial becoming 255
    // gives "040000000000FF".
    card->uid = uidPrefix + QStringLiteral("%1").arg(++m_serial, 12, 16, QLatin1Char('0')).toUpper();
    return card;
}

// The serial is kept, so UIDs after a reset stay fresh. rfidLeft fires after the state is cleared,
// and setCartridge emits changed last.
void LaneWorld::reset(int count, int capacity)
{
    m_mouth.reset();
    SimCardPtr onRfid = m_rfid;
    m_rfid.reset();
    m_storageBox.clear();
    m_hand.clear();
    m_cartridge.clear();
    m_jammed = false;
    m_doorOpen = false;
    m_active = true;
    m_issuedCount = 0;
    m_takenCount = 0;
    m_insertedCount = 0;
    if (onRfid)
        emit rfidLeft(onRfid);
    setCartridge(count, capacity);
}

// Matches by pointer or by UID, and removes only the first match.
void LaneWorld::removeFromHand(const SimCardPtr& card)
{
    for (int i = 0; i < m_hand.size(); ++i) {
        if (m_hand.at(i) == card || m_hand.at(i)->uid == card->uid) {
            m_hand.removeAt(i);
            return;
        }
    }
}

// The mouth, the RFID slot and the hand carry full card JSON, the storage box only UIDs, and the
// cartridge only its count, capacity and level word.
QJsonObject LaneWorld::toJson() const
{
    auto uids = [](const QList<SimCardPtr>& list) {
        QJsonArray a;
        for (const SimCardPtr& c : list)
            a.append(c->uid);
        return a;
    };
    QJsonObject obj;
    obj.insert(QStringLiteral("cartridge"), QJsonObject {
                   { QStringLiteral("count"), m_cartridge.size() },
                   { QStringLiteral("capacity"), m_capacity },
                   { QStringLiteral("level"), cartridgeWord() } });
    obj.insert(QStringLiteral("mouth"), m_mouth ? QJsonValue(m_mouth->toJson()) : QJsonValue(QJsonValue::Null));
    obj.insert(QStringLiteral("rfid"), m_rfid ? QJsonValue(m_rfid->toJson()) : QJsonValue(QJsonValue::Null));
    obj.insert(QStringLiteral("storageBox"), uids(m_storageBox));
    QJsonArray hand;
    for (const SimCardPtr& c : m_hand)
        hand.append(c->toJson());
    obj.insert(QStringLiteral("hand"), hand);
    obj.insert(QStringLiteral("jammed"), m_jammed);
    obj.insert(QStringLiteral("doorOpen"), m_doorOpen);
    obj.insert(QStringLiteral("active"), m_active);
    obj.insert(QStringLiteral("counters"), QJsonObject {
                   { QStringLiteral("issued"), m_issuedCount },
                   { QStringLiteral("taken"), m_takenCount },
                   { QStringLiteral("inserted"), m_insertedCount } });
    return obj;
}

/*
 * Simulates the card dispenser service on a shared LaneWorld that holds the cards and the
 * mechanical faults, turning commands and driver actions into world moves plus status and event
 * publications. Commands wait the move delay in handleCommand, then perform checks them and
 * answers through reply or finish. Driver insertion and switching acceptance on both go through
 * takeInFromMouth, which checks the lane again after the delay. Fault and cartridge setters change
 * the world and publish the status at once.
 */
#include "sim/dispenserservicesim.h"

#include <QJsonValue>
#include <QTimer>

DispenserServiceSim::DispenserServiceSim(manager::MqttClient& client, LaneWorld& world,
                                         const QString& baseTopic, const QString& model, QObject* parent)
    : ServiceSim(client, baseTopic, QStringLiteral("dispenser"), parent)
    , m_world(world)
    , m_model(model)
{
}

// Equal models return early so the retained info is not republished; otherwise info() changes and
// is published again.
void DispenserServiceSim::setModel(const QString& model)
{
    if (m_model == model)
        return;
    m_model = model;
    publishInfo();
}

void DispenserServiceSim::resetDevice(const QString& model)
{
    // Acceptance is switched off even when the model stays the same, in which case nothing is
    // published.
    m_autoAccept = false;
    setModel(model);
}

QJsonObject DispenserServiceSim::info() const
{
    return QJsonObject {
        { QStringLiteral("device"), QJsonObject {
              { QStringLiteral("firmware"), QStringLiteral("2.1.0") },
              { QStringLiteral("manufacturer"), QStringLiteral("Lane Simulator") },
              { QStringLiteral("model"), m_model } } },
        { QStringLiteral("service"), QJsonObject { { QStringLiteral("version"), QStringLiteral("1.0.0-sim") } } },
    };
}

QJsonObject DispenserServiceSim::status() const
{
    return QJsonObject {
        { QStringLiteral("service"), true },
        { QStringLiteral("device"), QJsonObject {
              { QStringLiteral("active"), m_world.active() },
              { QStringLiteral("isJammed"), m_world.jammed() },
              { QStringLiteral("isCartridgeDoorOpen"), m_world.doorOpen() },
              { QStringLiteral("cardInMouth"), !m_world.mouth().isNull() },
              { QStringLiteral("cardInRfid"), !m_world.rfid().isNull() },
              { QStringLiteral("cartridge"), m_world.cartridgeWord() },
              { QStringLiteral("cartridgePercent"), m_world.cartridgePercent() } } },
    };
}

void DispenserServiceSim::setJammed(bool jammed)
{
    m_world.setJammed(jammed);
    publishStatus();
}

void DispenserServiceSim::setDoorOpen(bool open)
{
    m_world.setDoorOpen(open);
    publishStatus();
}

void DispenserServiceSim::setDeviceActive(bool active)
{
    m_world.setActive(active);
    publishStatus();
}

void DispenserServiceSim::setCartridge(int count, int capacity)
{
    m_world.setCartridge(count, capacity);
    publishStatus();
}

void DispenserServiceSim::setCartridge(int count)
{
    // Capacity grows to fit the count but never shrinks: with capacity 50, a count of 80 gives 80
    // of 80 and a count of 10 gives 10 of 50.
    setCartridge(count, qMax(count, m_world.cartridgeCapacity()));
}

SimCardPtr DispenserServiceSim::driverTakeCard()
{
    SimCardPtr card = m_world.takeFromMouth();
    // An empty mouth only logs and returns the null card; nothing is published.
    if (!card) {
        log(QStringLiteral("driver: no card in the mouth to take"));
        return card;
    }
    log(QStringLiteral("driver took card ") + card->uid);
    publishEvent(QStringLiteral("/card/removed"), QJsonObject());
    publishStatus();
    return card;
}

bool DispenserServiceSim::driverInsertCard(SimCardPtr card)
{
    // When the world refuses the card nothing is published and automatic acceptance is not
    // attempted.
    if (!m_world.putInMouth(card)) {
        log(QStringLiteral("driver: cannot insert a card now"));
        return false;
    }
    log(QStringLiteral("driver inserted card ") + card->uid);
    publishStatus();
    if (m_autoAccept)
        takeInFromMouth(card);
    return true;
}

void DispenserServiceSim::takeInFromMouth(SimCardPtr card)
{
    QTimer::singleShot(m_moveDelay, this, [this, card]() {
        // Checked again when the timer fires, since during the delay acceptance may be switched
        // off, the service go offline, the device stop or jam, or the card be taken; the pointer
        // comparison also skips a different card put in meanwhile.
        if (!m_autoAccept || offline() || !m_world.active() || m_world.jammed() || m_world.mouth() != card)
            return;
        if (!m_world.mouthToRfid())
            return;
        log(QStringLiteral("took in card ") + card->uid);
        publishStatus();
        publishEvent(QStringLiteral("/card/inserted"), QJsonObject());
    });
}

DispenserServiceSim::Publication DispenserServiceSim::statusPub()
{
    // Deferred actions handed to finish alongside the answer; they capture this and publish only
    // when called.
    return [this]() { publishStatus(); };
}

DispenserServiceSim::Publication DispenserServiceSim::eventPub(const QString& suffix)
{
    return [this, suffix]() { publishEvent(suffix, QJsonObject()); };
}

// Builds the failure answer body; refusal and invalidRequest map the base class's faults onto it,
// invalid requests with code 100.
QJsonObject DispenserServiceSim::refused(int code, const QString& description) const
{
    return QJsonObject {
        { QStringLiteral("completed"), false },
        { QStringLiteral("error"), QJsonObject {
              { QStringLiteral("code"), code },
              { QStringLiteral("description"), description } } },
    };
}

QJsonObject DispenserServiceSim::refusal(const SimFault& fault) const
{
    return refused(fault.code, fault.text);
}

QJsonObject DispenserServiceSim::invalidRequest() const
{
    return refused(InvalidRequest, QStringLiteral("Invalid request"));
}

// Every command waits the delay, including refusals and acceptance switches; with a delay of 0 the
// answer still comes from the event loop, after this call has returned.
void DispenserServiceSim::handleCommand(const Command& command)
{
    // Movements take time; the answer comes when the card has arrived.
    QTimer::singleShot(m_moveDelay, this, [this, command]() { perform(command); });
}

void DispenserServiceSim::perform(const Command& command)
{
    const QString& m = command.method;
    const QJsonObject ok { { QStringLiteral("completed"), true } };

    // Acceptance switches are handled before the device checks, so they succeed even while the
    // device is inactive, jammed or has its door open.
    if (m == QLatin1String("/accept/enable") || m == QLatin1String("/accept/disable")) {
        m_autoAccept = m == QLatin1String("/accept/enable");
        log(m_autoAccept ? QStringLiteral("automatic acceptance on") : QStringLiteral("automatic acceptance off"));
        reply(command, ok);
        // A card the driver pushed in before acceptance was switched on is
        // taken in now, as one pushed in afterwards would be.
        if (m_autoAccept && m_world.mouth())
            takeInFromMouth(m_world.mouth());
        return;
    }

    const bool movement = m == QLatin1String("/issue") || m == QLatin1String("/accept")
        || m == QLatin1String("/eject") || m == QLatin1String("/dispose") || m == QLatin1String("/collect");
    if (!movement) {
        reply(command, refused(UnknownCommand, QStringLiteral("Unknown command: ") + m));
        return;
    }
    // The checks run in this order, so a device that is both inactive and jammed refuses with
    // NotActive (1).
    if (!m_world.active()) {
        reply(command, refused(NotActive, QStringLiteral("Device not active")));
        return;
    }
    if (m_world.doorOpen()) {
        reply(command, refused(DoorOpen, QStringLiteral("Cartridge door open")));
        return;
    }
    if (m_world.jammed()) {
        reply(command, refused(Jammed, QStringLiteral("Dispenser jammed")));
        return;
    }

    if (m == QLatin1String("/issue")) {
        // An occupied RFID position is refused before the cartridge is tried, so an occupied RFID
        // position with an empty cartridge answers RfidOccupied (14).
        if (m_world.rfid()) {
            reply(command, refused(RfidOccupied, QStringLiteral("Card already in RFID position")));
            return;
        }
        if (!m_world.cartridgeToRfid()) {
            reply(command, refused(CartridgeEmpty, QStringLiteral("Cartridge empty")));
            return;
        }
        finish(command, ok, { statusPub() });
    } else if (m == QLatin1String("/accept")) {
        if (!m_world.mouth()) {
            reply(command, refused(NoCardInMouth, QStringLiteral("No card in mouth")));
            return;
        }
        if (m_world.rfid()) {
            reply(command, refused(RfidOccupied, QStringLiteral("Card already in RFID position")));
            return;
        }
        m_world.mouthToRfid();
        finish(command, ok, { statusPub() });
    } else if (m == QLatin1String("/eject")) {
        if (!m_world.rfid()) {
            reply(command, refused(NoCardInRfid, QStringLiteral("No card in RFID position")));
            return;
        }
        if (m_world.mouth()) {
            reply(command, refused(MouthOccupied, QStringLiteral("Mouth occupied")));
            return;
        }
        m_world.rfidToMouth();
        finish(command, ok, { statusPub() });
    } else if (m == QLatin1String("/dispose")) {
        if (!m_world.rfid()) {
            reply(command, refused(NoCardInRfid, QStringLiteral("No card in RFID position")));
            return;
        }
        m_world.rfidToBox();
        // Disposal reports "/card/disposed" and then the status.
        finish(command, ok, { eventPub(QStringLiteral("/card/disposed")), statusPub() });
    } else { // "/collect": keep the card waiting in the mouth
        // Collection moves the card waiting in the mouth into the box and reports the same
        // "/card/disposed" event as disposal.
        if (!m_world.mouth()) {
            reply(command, refused(NoCardInMouth, QStringLiteral("No card in mouth")));
            return;
        }
        m_world.mouthToBox();
        finish(command, ok, { eventPub(QStringLiteral("/card/disposed")), statusPub() });
    }
}

/*
 * Builds a simulated lane from one LaneWorld shared by an RFID service simulator and a dispenser
 * service simulator, and drives that lane from MQTT control messages. start() routes the control
 * client's messages through onReceived, which strips the controlBase prefix and passes the rest as
 * a command to handleControl. handleControl parses the payload and calls the world or one of the
 * services. Each world change and each reconnect republishes a retained JSON snapshot on
 * controlBase/world. defaults() supplies the cartridge fill both at construction and in reset(),
 * so a reset returns to the fill a fresh lane starts with.
 */
#include "sim/lanesim.h"

#include "core/mqttclient.h"
#include "sim/simpayload.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {
// Local aliases so the dispatcher can call the shared payload parsers unqualified.
const auto parseBool = &SimPayload::parseBool;
const auto parseObject = &SimPayload::parseObject;
} // namespace

// Single-connection form: the same client serves as the control, RFID and dispenser connection.
LaneSim::LaneSim(manager::MqttClient& client, const Options& options, QObject* parent)
    : LaneSim(client, client, client, options, parent)
{
}

// The services take a reference to m_world. m_world is declared before them in the class, so it is
// already constructed when they receive it. The lane type picks the dispenser's starting model.
LaneSim::LaneSim(manager::MqttClient& control, manager::MqttClient& rfidClient,
                 manager::MqttClient& dispenserClient, const Options& options, QObject* parent)
    : QObject(parent)
    , m_client(control)
    , m_options(options)
    , m_world(this)
    , m_rfid(rfidClient, m_world, options.rfidBase, this)
    , m_dispenser(dispenserClient, m_world, options.dispenserBase,
                  options.lane == Vending ? DispenserServiceSim::vendingModel()
                                          : DispenserServiceSim::collectingModel(),
                  this)
{
    m_dispenser.setMoveDelay(options.moveDelayMs);
    m_rfid.setSearchDelay(options.searchDelayMs);
    // With default options on a Vending lane, this gives 100 cards in a cartridge of capacity 100.
    int count = 0;
    int capacity = 0;
    defaults(&count, &capacity);
    m_world.setCartridge(count, capacity);
}

LaneSim::LaneSim(manager::MqttClient& client, QObject* parent)
    : LaneSim(client, Options(), parent)
{
}

// A negative option means the lane's default. Capacity falls back to 100 on a Vending lane and to
// 0 (no cartridge) otherwise, and count falls back to the capacity, so a default cartridge starts
// full. Example: a Collecting lane with cartridgeCount 5 and capacity -1 yields capacity 0 and
// count 5, which LaneWorld::setCartridge then bounds to 0.
void LaneSim::defaults(int* count, int* capacity) const
{
    const bool vending = m_options.lane == Vending;
    *capacity = m_options.cartridgeCapacity >= 0 ? m_options.cartridgeCapacity : (vending ? 100 : 0);
    *count = m_options.cartridgeCount >= 0 ? m_options.cartridgeCount : *capacity;
}

void LaneSim::start()
{
    // Without this guard, a second call would connect every signal again, so each message would be
    // handled twice and each snapshot published twice.
    if (m_started)
        return;
    m_started = true;
    connect(&m_client, &manager::MqttClient::received, this, &LaneSim::onReceived);
    // Republishing on connect refreshes the retained snapshot after a reconnect.
    connect(&m_client, &manager::MqttClient::connected, this, &LaneSim::publishWorld);
    connect(&m_world, &LaneWorld::changed, this, &LaneSim::publishWorld);
    // The received signal can also carry messages for other subscriptions on a shared client;
    // onReceived drops them by prefix.
    m_client.subscribe(m_options.controlBase + QStringLiteral("/#"), 1);
    m_rfid.start();
    m_dispenser.start();
    // When the client is already connected, the connected signal will not fire for this start, so
    // the snapshot is published here.
    if (m_client.isConnected())
        publishWorld();
}

// A negative customsId returns the blank card unchanged. Otherwise the card gets its template's
// blank data, with customsId and an active status written into info, plus usageCounter and a log
// of that many entry records numbered from 0. The seconds of each timestamp wrap through i % 60,
// padded to two digits; for example, i = 61 gives seconds 01.
SimCardPtr LaneSim::makeCard(int customsId, int usageCounter, const QString& uidPrefix)
{
    SimCardPtr card = m_world.newBlankCard(uidPrefix);
    if (customsId < 0)
        return card;
    card->templateName = QStringLiteral("DOVOr1");
    QJsonObject data = RfidServiceSim::blankData(card->templateName);
    QJsonObject info = data.value(QStringLiteral("info")).toObject();
    info.insert(QStringLiteral("customsId"), customsId);
    info.insert(QStringLiteral("status"), QStringLiteral("active"));
    data.insert(QStringLiteral("info"), info);
    data.insert(QStringLiteral("usageCounter"), usageCounter);
    QJsonArray log;
    for (int i = 0; i < usageCounter; ++i)
        log.append(QJsonObject {
            { QStringLiteral("timestamp"), QStringLiteral("2024-03-01T09:05:%1").arg(i % 60, 2, 10, QLatin1Char('0')) },
            { QStringLiteral("type"), QStringLiteral("entry") },
            { QStringLiteral("usageCounter"), i },
            { QStringLiteral("deviceId"), QStringLiteral("SIM-DEVICE") },
            { QStringLiteral("locationId"), QStringLiteral("SIM-LOCATION") } });
    data.insert(QStringLiteral("usageLog"), log);
    card->data = data;
    return card;
}

// Restores the defaults() fill and clears every injected fault, both offline flags and the reader
// fault. It then resets the dispenser device to the lane's model and publishes the dispenser's
// status explicitly.
void LaneSim::reset()
{
    int count = 0;
    int capacity = 0;
    defaults(&count, &capacity);
    m_world.reset(count, capacity);
    m_rfid.clearFaults();
    m_dispenser.clearFaults();
    m_rfid.setOffline(false);
    m_dispenser.setOffline(false);
    m_rfid.clearReaderFault();
    m_rfid.resetReader();
    m_dispenser.resetDevice(m_options.lane == Vending ? DispenserServiceSim::vendingModel()
                                                      : DispenserServiceSim::collectingModel());
    m_dispenser.publishStatus();
}

void LaneSim::publishWorld()
{
    // Published retained at QoS 0, so a subscriber that arrives later still receives the current
    // world at once.
    m_client.publish(QJsonDocument(m_world.toJson()).toJson(QJsonDocument::Compact),
                     m_options.controlBase + QStringLiteral("/world"), 0, true);
}

void LaneSim::onReceived(const QByteArray& payload, const QByteArray& rawTopic)
{
    const QString topic = QString::fromUtf8(rawTopic);
    const QString prefix = m_options.controlBase + QLatin1Char('/');
    if (!topic.startsWith(prefix))
        return;
    const QString command = topic.mid(prefix.size());
    // The controlBase/# subscription also delivers this object's own retained snapshot. Without
    // this check, that snapshot would be reported as an unknown control topic.
    if (command == QLatin1String("world"))
        return; // our own snapshot
    handleControl(command, payload);
}

void LaneSim::handleControl(const QString& command, const QByteArray& payload)
{
    // Logs the error and emits controlError. It returns void, so branches can write return
    // fail(...) to stop after reporting.
    auto fail = [this, &command](const QString& error) {
        qWarning().noquote().nospace() << "[Sim:lane] WARN: " << command << ": " << error;
        emit controlError(command, error);
    };
    bool ok = false;
    QJsonObject obj;

    if (command == QLatin1String("card/take")) {
        // takeCard yields a null pointer when the mouth is empty.
        if (!takeCard())
            fail(QStringLiteral("no card in the mouth"));
    } else if (command == QLatin1String("card/insert") || command == QLatin1String("card/place")) {
        if (!parseObject(payload, &obj))
            return fail(QStringLiteral("payload is not a JSON object"));
        // Cards are resolved in this order: an existing card with the given uid; a new card from
        // customsId; a card built from the JSON when template, data or uid is present (given a
        // fresh UID if the JSON has none); the last card in the driver's hand; and finally a new
        // blank card.
        SimCardPtr card;
        const QString uid = obj.value(QStringLiteral("uid")).toString();
        if (!uid.isEmpty())
            card = m_world.find(uid);
        if (!card && obj.contains(QStringLiteral("customsId")))
            card = makeCard(obj.value(QStringLiteral("customsId")).toInt(),
                            obj.value(QStringLiteral("usageCounter")).toInt());
        if (!card && (obj.contains(QStringLiteral("template")) || obj.contains(QStringLiteral("data")) || !uid.isEmpty())) {
            card.reset(new SimCard(SimCard::fromJson(obj)));
            if (card->uid.isEmpty())
                card->uid = m_world.newBlankCard(QStringLiteral("08"))->uid;
        }
        if (!card && !m_world.hand().isEmpty())
            card = m_world.hand().last();
        if (!card)
            card = m_world.newBlankCard(QStringLiteral("08"));
        // card/insert goes through the dispenser into the mouth, while card/place puts the card
        // straight onto the RFID position.
        const bool placed = command == QLatin1String("card/insert") ? insertCard(card) : m_world.putOnRfid(card);
        if (!placed)
            return fail(QStringLiteral("the place is occupied or the card is inside already"));
        // Placing bypasses the dispenser service, so the dispenser's status is published here.
        if (command == QLatin1String("card/place"))
            m_dispenser.publishStatus();
    } else if (command == QLatin1String("jam")) {
        const bool on = parseBool(payload, &ok);
        ok ? m_dispenser.setJammed(on) : fail(QStringLiteral("expected a boolean"));
    } else if (command == QLatin1String("door")) {
        const bool on = parseBool(payload, &ok);
        ok ? m_dispenser.setDoorOpen(on) : fail(QStringLiteral("expected a boolean"));
    } else if (command == QLatin1String("active")) {
        const bool on = parseBool(payload, &ok);
        ok ? m_dispenser.setDeviceActive(on) : fail(QStringLiteral("expected a boolean"));
    } else if (command == QLatin1String("cartridge")) {
        // A plain non-negative integer sets only the count. Anything else, including a plain
        // negative number, must be an object with a numeric count.
        const int count = QString::fromUtf8(payload).trimmed().toInt(&ok);
        if (ok && count >= 0)
            return m_dispenser.setCartridge(count);
        if (!parseObject(payload, &obj) || !obj.value(QStringLiteral("count")).isDouble())
            return fail(QStringLiteral("expected a count or {\"count\", \"capacity\"}"));
        const int n = qMax(0, obj.value(QStringLiteral("count")).toInt());
        // When capacity is absent, it defaults to the larger of the count and the current
        // capacity, so the count is never clipped. Example: capacity 100 with {"count":150} gives
        // capacity 150.
        const int capacity = obj.value(QStringLiteral("capacity")).toInt(qMax(n, m_world.cartridgeCapacity()));
        m_dispenser.setCartridge(n, capacity);
    } else if (command == QLatin1String("rfid/offline") || command == QLatin1String("dispenser/offline")) {
        const bool on = parseBool(payload, &ok);
        if (!ok)
            return fail(QStringLiteral("expected a boolean"));
        // Both references are cast to the common ServiceSim base so the conditional expression has
        // a single type.
        ServiceSim& service = command.startsWith(QLatin1String("rfid")) ? static_cast<ServiceSim&>(m_rfid)
                                                                         : static_cast<ServiceSim&>(m_dispenser);
        service.setOffline(on);
    } else if (command == QLatin1String("rfid/error")) {
        if (!parseObject(payload, &obj))
            return fail(QStringLiteral("payload is not a JSON object"));
        // A missing state reads as Idle, which clears the reader fault.
        const int state = obj.value(QStringLiteral("state")).toInt(RfidServiceSim::Idle);
        if (state == RfidServiceSim::Idle)
            m_rfid.clearReaderFault();
        else
            m_rfid.setReaderFault(state, obj.value(QStringLiteral("error")).toString());
    } else if (command == QLatin1String("rfid/fault") || command == QLatin1String("dispenser/fault")) {
        SimFault fault;
        // Defaults when keys are absent: code 0, times 1, ms 1000.
        if (!parseObject(payload, &obj) || !SimFault::modeFromString(obj.value(QStringLiteral("mode")).toString(), &fault.mode))
            return fail(QStringLiteral("expected {\"mode\": \"unanswered\"|\"refuse\"|\"sensorFirst\"|"
                                       "\"sensorLate\"|\"sensorSilent\", ...}"));
        fault.method = obj.value(QStringLiteral("method")).toString();
        fault.code = obj.value(QStringLiteral("code")).toInt(0);
        fault.text = obj.value(QStringLiteral("text")).toString();
        fault.times = obj.value(QStringLiteral("times")).toInt(1);
        fault.delayMs = obj.value(QStringLiteral("ms")).toInt(1000);
        // 0 would hit every command forever; "all" is a negative count.
        if (fault.times == 0)
            return fail(QStringLiteral("\"times\" must not be 0 (negative: every command)"));
        // A negative ms is rejected only for the SensorLate mode.
        if (fault.mode == SimFault::SensorLate && fault.delayMs < 0)
            return fail(QStringLiteral("\"ms\" must not be negative"));
        ServiceSim& service = command.startsWith(QLatin1String("rfid")) ? static_cast<ServiceSim&>(m_rfid)
                                                                         : static_cast<ServiceSim&>(m_dispenser);
        service.addFault(fault);
    } else if (command == QLatin1String("rfid/reportFirst") || command == QLatin1String("rfid/statusFirst")) {
        const bool on = parseBool(payload, &ok);
        if (!ok)
            return fail(QStringLiteral("expected a boolean"));
        command.endsWith(QLatin1String("reportFirst")) ? m_rfid.setReportFirst(on) : m_rfid.setStatusFirst(on);
    } else if (command == QLatin1String("rfid/fault/clear")) {
        m_rfid.clearFaults();
    } else if (command == QLatin1String("dispenser/fault/clear")) {
        m_dispenser.clearFaults();
    } else if (command == QLatin1String("dispenser/model")) {
        // The model may come as plain text or as {"model": ...}. An object without a model key
        // leaves the trimmed payload starting with '{', so it is rejected instead of being taken
        // as a name.
        QString model = QString::fromUtf8(payload).trimmed();
        if (parseObject(payload, &obj) && obj.contains(QStringLiteral("model")))
            model = obj.value(QStringLiteral("model")).toString();
        if (model.isEmpty() || model.startsWith(QLatin1Char('{')))
            return fail(QStringLiteral("expected a model name"));
        m_dispenser.setModel(model);
    } else if (command == QLatin1String("reset")) {
        reset();
    } else {
        // Any command not matched above, including a malformed subtopic, ends here.
        fail(QStringLiteral("unknown control topic"));
    }
}

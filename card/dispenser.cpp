/*
 * Drives the card dispenser service over MQTT. Each card movement is a request and reply on a
 * subtopic of the base topic, settled into a Deferred<Result> from the reply's "completed" flag or
 * its error object. Messages on the info, status and card-event topics are parsed as JSON and
 * either copied into properties or re-emitted as card signals. The setters emit a change signal
 * only when the value really differs. No command checks the sensors before it is sent, so callers
 * must wait on the sensor signals themselves.
 */
#include "card/dispenser.h"

#include "core/mqttclient.h"
#include "core/utils.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QtGlobal>

#include <limits>

namespace manager {

Dispenser::Dispenser(MqttClient& client, const QString& baseTopic, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_baseTopic(baseTopic)
{
    // The shared client reports every message to every listener, so only the topic is converted
    // here and onMqttReceived does the filtering.
    connect(&m_client, &MqttClient::received, this,
            [this](const QByteArray& data, const QByteArray& from) {
                onMqttReceived(data, QString::fromUtf8(from));
            });
    // The handler is connected before any subscription is made.
    subscribeToTopics();
}

Dispenser::~Dispenser() = default;

void Dispenser::subscribeToTopics()
{
    // All five subscriptions use QoS 0. "/info" and "/status" feed the properties, and the three
    // card topics become signals; "/card/removed" is also what waitCollect waits on.
    m_client.subscribe(m_baseTopic + QStringLiteral("/info"), 0);
    m_client.subscribe(m_baseTopic + QStringLiteral("/status"), 0);
    m_client.subscribe(m_baseTopic + QStringLiteral("/card/inserted"), 0);
    m_client.subscribe(m_baseTopic + QStringLiteral("/card/removed"), 0);
    m_client.subscribe(m_baseTopic + QStringLiteral("/card/disposed"), 0);
}

// --- commands -------------------------------------------------------------

Deferred<Dispenser::Result> Dispenser::accept()
{
    // Every movement command sends an empty request and is bounded by m_commandTimeout, which is
    // 30000 ms unless changed.
    return executeRpc(QStringLiteral("/accept"), QJsonObject(), m_commandTimeout);
}

Deferred<Dispenser::Result> Dispenser::issue()
{
    return executeRpc(QStringLiteral("/issue"), QJsonObject(), m_commandTimeout);
}

Deferred<Dispenser::Result> Dispenser::dispose()
{
    return executeRpc(QStringLiteral("/dispose"), QJsonObject(), m_commandTimeout);
}

Deferred<Dispenser::Result> Dispenser::eject()
{
    return executeRpc(QStringLiteral("/eject"), QJsonObject(), m_commandTimeout);
}

Deferred<Dispenser::Result> Dispenser::collect()
{
    return executeRpc(QStringLiteral("/collect"), QJsonObject(), m_commandTimeout);
}

Deferred<Dispenser::Result> Dispenser::enableAccept()
{
    return executeRpc(QStringLiteral("/accept/enable"), QJsonObject(), m_commandTimeout);
}

Deferred<Dispenser::Result> Dispenser::disableAccept()
{
    return executeRpc(QStringLiteral("/accept/disable"), QJsonObject(), m_commandTimeout);
}

Deferred<Dispenser::Result> Dispenser::waitCollect(int seconds)
{
    Deferred<Dispenser::Result> result;
    // The milliseconds are computed in 64 bits and clamped to int, so a huge value cannot
    // overflow. For example, 3,000,000 s is 3,000,000,000 ms, which becomes 2147483647.
    const qint64 msec = qBound<qint64>(std::numeric_limits<int>::min(), qint64(seconds) * 1000,
                                       std::numeric_limits<int>::max());
    m_client.waitTopic(m_baseTopic + QStringLiteral("/card/removed"), int(msec))
        .done([result](QJsonValue) mutable {
            // The payload of the removal message is ignored; its arrival alone is the success.
            result.resolve(Result { 0, QString() });
        })
        .fail([result](QJsonValue failure) mutable {
            const QString text = failure.toString();
            // The removal topic carries any payload: a message that is not a
            // JSON object still means the card was taken.
            if (text == QLatin1String("Invalid response"))
                result.resolve(Result { 0, QString() });
            else
                result.reject(Result { -1, text });
        });
    return result;
}

bool Dispenser::setLEDs(unsigned char leds)
{
    QJsonObject obj;
    // The LED bits are read separately. For example, leds = 3 turns both LEDs on, leds = 2 turns
    // on only green, and bits above bit 1 are ignored.
    obj.insert(QStringLiteral("red"), (leds & 0x01) != 0);
    obj.insert(QStringLiteral("green"), (leds & 0x02) != 0);
    // This is fire-and-forget: it sends indented JSON, QoS 0, not retained. The return value is
    // only the client's publish result, and no reply is awaited.
    return m_client.publish(QJsonDocument(obj).toJson(QJsonDocument::Indented),
                            m_baseTopic + QStringLiteral("/led/set"), 0, false);
}

Deferred<Dispenser::Result> Dispenser::executeRpc(const QString& method, const QJsonObject& request, int msec)
{
    Deferred<Dispenser::Result> result;
    const QString topic = m_baseTopic + method;
    // Every call gets a fresh id from the per-instance counter, so concurrent requests to the same
    // method stay apart.
    const QString id = nextRpcId();
    m_client.executeRpc(topic, id, request, msec)
        .done([result](QJsonValue value) mutable {
            const QJsonObject reply = value.toObject();
            if (reply.value(QStringLiteral("completed")).toBool(false)) {
                result.resolve(Result { 0, QString() });
            } else {
                // A reply without "completed" is a rejection even if it carries no error object;
                // in that case the code is 0 and the description is empty.
                const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
                result.reject(Result { error.value(QStringLiteral("code")).toInt(0),
                                       error.value(QStringLiteral("description")).toString() });
            }
        })
        .fail([result](QJsonValue failure) mutable {
            // A transport failure, such as the client's timeout, is reported as code -1 with the
            // client's failure text.
            result.reject(Result { -1, failure.toString() });
        });
    return result;
}

QString Dispenser::nextRpcId()
{
    // The counter is pre-incremented, so the first id is "1".
    return QString::number(++m_rpcId);
}

// --- received messages ----------------------------------------------------

void Dispenser::onMqttReceived(const QByteArray& payload, const QString& topic)
{
    // This is only a substring check: any topic containing the base passes. The exact comparisons
    // below then pick the handler.
    if (!topic.contains(m_baseTopic))
        return;

    // The payload is cut at the first NUL byte. An empty payload is replaced by "{}", so bare
    // event messages such as card/inserted still parse and reach their signal.
    const int nul = payload.indexOf('\0');
    QString text = QString::fromUtf8(nul < 0 ? payload : payload.left(nul));
    if (text.isEmpty())
        text = QStringLiteral("{}");

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    // An unparsable message is dropped after logging, so no signal is emitted even on a card
    // topic.
    if (parseError.error != QJsonParseError::NoError) {
        qCritical().noquote().nospace() << "[Dispenser] ERROR: Failed to parse JSON message (topic="
                                        << topic << ") :" << Utils::excerpt(text.toUtf8()) << " )";
        return;
    }
    // A valid JSON document that is not an object, such as an array, yields an empty object.
    const QJsonObject obj = doc.object();

    // Subtopics other than these five are ignored.
    if (topic == m_baseTopic + QLatin1String("/info"))
        onInfoReceived(obj, topic);
    else if (topic == m_baseTopic + QLatin1String("/status"))
        onStatusReceived(obj, topic);
    else if (topic == m_baseTopic + QLatin1String("/card/inserted"))
        emit cardInserted();
    else if (topic == m_baseTopic + QLatin1String("/card/removed"))
        emit cardRemoved();
    else if (topic == m_baseTopic + QLatin1String("/card/disposed"))
        emit cardDisposed();
}

void Dispenser::onInfoReceived(const QJsonObject& obj, const QString& topic)
{
    Q_UNUSED(topic)
    const QJsonObject device = obj.value(QStringLiteral("device")).toObject();
    // Missing fields read as empty strings, and through the setters they overwrite any earlier
    // values.
    setFirmware(device.value(QStringLiteral("firmware")).toString());
    setManufacturer(device.value(QStringLiteral("manufacturer")).toString());
    setModel(device.value(QStringLiteral("model")).toString());
    setSoftware(obj.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString());
}

void Dispenser::onStatusReceived(const QJsonObject& obj, const QString& topic)
{
    Q_UNUSED(topic)
    if (!obj.value(QStringLiteral("service")).toBool(false)) {
        setActive(false);
        return;
    }
    const QJsonObject device = obj.value(QStringLiteral("device")).toObject();
    // Missing keys read as false, empty or 0. The change signals follow this order within a single
    // status message.
    setActive(device.value(QStringLiteral("active")).toBool(false));
    setIsJammed(device.value(QStringLiteral("isJammed")).toBool(false));
    setIsDoorOpen(device.value(QStringLiteral("isCartridgeDoorOpen")).toBool(false));
    setCardInMouth(device.value(QStringLiteral("cardInMouth")).toBool(false));
    setCardInRfid(device.value(QStringLiteral("cardInRfid")).toBool(false));
    setCartridge(device.value(QStringLiteral("cartridge")).toString());
    setCartridgePercent(device.value(QStringLiteral("cartridgePercent")).toInt(0));
}

// --- setters --------------------------------------------------------------

void Dispenser::setManufacturer(const QString& manufacturer)
{
    // Each setter compares first, so a repeated status message emits nothing. Only active, jammed
    // and door changes are logged.
    if (m_manufacturer == manufacturer)
        return;
    m_manufacturer = manufacturer;
    emit manufacturerChanged();
}

void Dispenser::setModel(const QString& model)
{
    if (m_model == model)
        return;
    m_model = model;
    emit modelChanged();
}

void Dispenser::setFirmware(const QString& firmware)
{
    if (m_firmware == firmware)
        return;
    m_firmware = firmware;
    emit firmwareChanged();
}

void Dispenser::setSoftware(const QString& software)
{
    if (m_software == software)
        return;
    m_software = software;
    emit softwareChanged();
}

void Dispenser::setCartridge(const QString& cartridge)
{
    if (m_cartridge == cartridge)
        return;
    m_cartridge = cartridge;
    emit cartridgeChanged();
}

void Dispenser::setActive(bool active)
{
    if (m_active == active)
        return;
    qInfo().noquote().nospace() << "[Dispenser] Active changed : " << (active ? "true" : "false");
    m_active = active;
    emit activeChanged();
}

void Dispenser::setIsJammed(bool isJammed)
{
    if (m_isJammed == isJammed)
        return;
    qInfo().noquote().nospace() << "[Dispenser] Jammed changed : " << (isJammed ? "true" : "false");
    m_isJammed = isJammed;
    emit isJammedChanged();
}

void Dispenser::setIsDoorOpen(bool isDoorOpen)
{
    if (m_isDoorOpen == isDoorOpen)
        return;
    qInfo().noquote().nospace() << "[Dispenser] Door state changed : " << (isDoorOpen ? "Open" : "Closed");
    m_isDoorOpen = isDoorOpen;
    emit isDoorOpenChanged();
}

void Dispenser::setCardInMouth(bool cardInMouth)
{
    if (m_cardInMouth == cardInMouth)
        return;
    m_cardInMouth = cardInMouth;
    emit cardInMouthChanged();
}

void Dispenser::setCardInRfid(bool cardInRfid)
{
    if (m_cardInRfid == cardInRfid)
        return;
    m_cardInRfid = cardInRfid;
    emit cardInRfidChanged();
}

void Dispenser::setCartridgePercent(int cartridgePercent)
{
    if (m_cartridgePercent == cartridgePercent)
        return;
    m_cartridgePercent = cartridgePercent;
    emit cartridgePercentChanged();
}

} // namespace manager

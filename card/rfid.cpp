/*
 * Drives the RFID reader service over MQTT. Commands go through executeRpc; the "data" object of a
 * reply is turned into a card by cardFactory and usually becomes the active card. Every message
 * under the base topic updates the device information, state, error or active card. Both
 * card/found and card/autoread increment m_cardReports, and executeRpc and waitCardFound compare
 * this counter with snapshots to tell whether the service reported a card after a command went
 * out. This keeps a late reply from clearing a card that was seen in the meantime.
 */
#include "card/rfid.h"

#include "card/zirod1irid.h"
#include "core/mqttclient.h"
#include "core/utils.h"

#include <QDebug>
#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QPointer>

namespace manager {

namespace {

QString uidOf(const Tag::Ptr& tag)
{
    // Gives a placeholder for log lines when there is no tag.
    return tag ? tag->uid() : QStringLiteral("<none>");
}

} // namespace

RFID::RFID(MqttClient& client, const QString& baseTopic, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_baseTopic(baseTopic)
{
    // The card signals may be queued (other threads, QML).
    qRegisterMetaType<Tag::Ptr>("Tag::Ptr");
    // The registered names let these pointer types travel through queued connections.
    qRegisterMetaType<Card::Ptr>("Card::Ptr");
    connect(&m_client, &MqttClient::received, this,
            [this](const QByteArray& data, const QByteArray& from) {
                onMqttReceived(data, QString::fromUtf8(from));
            });
    subscribeToTopics();
}

RFID::~RFID() = default;

void RFID::subscribeToTopics()
{
    // The single wildcard covers info, status, and all card topics.
    m_client.subscribe(m_baseTopic + QStringLiteral("/#"), 0);
}

bool RFID::active() const
{
    // Init, Updating, Error and any unknown state count as inactive.
    return m_state == Idle || m_state == Searching || m_state == CardFound;
}

// --- commands -------------------------------------------------------------

Deferred<RFID::Result> RFID::enable(bool autoread)
{
    QJsonObject request;
    // Going through executeRpc, an enable also records the report count that waitCardFound
    // compares against.
    request.insert(QStringLiteral("autoread"), autoread);
    return executeRpc(QStringLiteral("/enable"), request, m_commandTimeout);
}

Deferred<RFID::Result> RFID::disable()
{
    return executeRpc(QStringLiteral("/disable"), QJsonObject(), m_commandTimeout);
}

Deferred<RFID::Result> RFID::createCard(const QString& templateName)
{
    QJsonObject request;
    request.insert(QStringLiteral("template"), templateName);
    return executeRpc(QStringLiteral("/card/create"), request, m_commandTimeout);
}

Deferred<RFID::Result> RFID::readCard(QString templateName, int usageLogs)
{
    QJsonObject request;
    request.insert(QStringLiteral("template"), templateName);
    request.insert(QStringLiteral("usageLogs"), usageLogs);
    // Top-up logs are never requested; only the usage log count is passed through.
    request.insert(QStringLiteral("topupLogs"), 0);
    return executeRpc(QStringLiteral("/card/read"), request, m_commandTimeout);
}

Deferred<RFID::Result> RFID::writeCard(Card::Ptr card)
{
    if (!card) {
        // Nothing to write: refused here rather than sending a request the
        // service cannot act on.
        qWarning().noquote().nospace() << "[RFID] WARN: No card to write";
        Deferred<RFID::Result> result;
        result.reject(Result { Tag::Ptr(), QStringLiteral("No card to write") });
        return result;
    }
    QJsonObject request;
    request.insert(QStringLiteral("uid"), card->uid());
    // The card type is sent as its integer value.
    request.insert(QStringLiteral("type"), static_cast<int>(card->type()));
    request.insert(QStringLiteral("template"), card->name());
    request.insert(QStringLiteral("data"), card->data());
    return executeRpc(QStringLiteral("/card/write"), request, m_commandTimeout);
}

Deferred<RFID::Result> RFID::waitCardFound(int msec)
{
    Deferred<RFID::Result> result;
    if (m_state == CardFound) {
        result.resolve(Result { m_activeCard, QString() });
        return result;
    }
    // Any state other than Searching or CardFound fails at once, without waiting. For example,
    // after a disable leaves the reader Idle, this rejects immediately.
    if (m_state != Searching) {
        result.reject(Result { Tag::Ptr(), QStringLiteral("RF is disabled") });
        return result;
    }
    // Reported while the enable was under way, before its status caught up:
    // no later report will come for it.
    if (m_enableSent && m_cardReports != m_reportsAtEnable && m_activeCard) {
        result.resolve(Result { m_activeCard, QString() });
        return result;
    }
    // The active card is set by the same message through onMqttReceived.
    m_client.waitTopic(m_baseTopic + QStringLiteral("/card/found"), msec)
        .done([result](QJsonValue value) mutable {
            result.resolve(Result { Tag::fromJson(value.toObject()), QString() });
        })
        .fail([result](QJsonValue failure) mutable {
            result.reject(Result { Tag::Ptr(), failure.toString() });
        });
    return result;
}

bool RFID::beepValid()
{
    // Both beeps publish an empty payload with QoS 0, not retained, and return only the publish
    // result.
    return m_client.publish(QByteArray(), m_baseTopic + QStringLiteral("/beep/valid"), 0, false);
}

bool RFID::beepInvalid()
{
    return m_client.publish(QByteArray(), m_baseTopic + QStringLiteral("/beep/invalid"), 0, false);
}

Deferred<RFID::Result> RFID::executeRpc(const QString& method, const QJsonObject& request, int msec)
{
    Deferred<RFID::Result> result;
    const QString topic = m_baseTopic + method;
    const QString id = nextRpcId();
    // This snapshot lets the reply handler see whether a card report arrived while the command was
    // pending.
    const quint64 reportsAtSend = m_cardReports;
    if (method == QLatin1String("/enable")) {
        m_enableSent = true;
        m_reportsAtEnable = m_cardReports;
    }
    // The QPointer goes null if this object is destroyed before the reply comes, so the handler
    // then only settles the result.
    QPointer<RFID> self(this);
    m_client.executeRpc(topic, id, request, msec)
        .done([self, result, reportsAtSend](QJsonValue value) mutable {
            const QJsonObject reply = value.toObject();
            if (reply.value(QStringLiteral("completed")).toBool(false)) {
                // cardFactory returns null for any template other than ZIROd1Irid, and for replies
                // without data such as enable and disable. For example, if reportsAtSend is 7, a
                // found message raises the count to 8, and then a reply without a card arrives,
                // the active card is kept.
                const Card::Ptr card = cardFactory(reply.value(QStringLiteral("data")).toObject());
                // A reply without a card clears the active card, unless the
                // service reported one after the command went out.
                if (self && (card || self->m_cardReports == reportsAtSend))
                    self->setActiveCard(card);
                result.resolve(Result { card, QString() });
            } else {
                // A missing error object yields an empty message.
                const QString what = reply.value(QStringLiteral("error")).toObject()
                                         .value(QStringLiteral("what")).toString();
                result.reject(Result { Tag::Ptr(), what });
            }
        })
        .fail([result](QJsonValue failure) mutable {
            result.reject(Result { Tag::Ptr(), failure.toString() });
        });
    return result;
}

QString RFID::nextRpcId()
{
    return QString::number(++m_rpcId);
}

// --- received messages ----------------------------------------------------

void RFID::onMqttReceived(const QByteArray& payload, const QString& topic)
{
    if (!topic.contains(m_baseTopic))
        return;

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qCritical().noquote().nospace() << "[RFID] Failed to parse JSON message: " << Utils::excerpt(payload);
        return;
    }
    const QJsonObject obj = doc.object();

    if (topic == m_baseTopic + QLatin1String("/info")) {
        onInfoReceived(obj, topic);
    } else if (topic == m_baseTopic + QLatin1String("/status")) {
        onStatusReceived(obj, topic);
    } else if (topic == m_baseTopic + QLatin1String("/card/found")) {
        // The count is raised before the card is set, so a reply still pending sees the report and
        // does not clear this card.
        ++m_cardReports;
        setActiveCard(Tag::fromJson(obj));
        emit cardFound(activeCard());
    } else if (topic == m_baseTopic + QLatin1String("/card/removed")) {
        // The signal is emitted before clearing, so listeners still get the removed card.
        emit cardRemoved(activeCard());
        setActiveCard(Tag::Ptr());
    } else if (topic == m_baseTopic + QLatin1String("/card/autoread")) {
        onCardAutoreadReceived(obj, topic);
    }
}

void RFID::onInfoReceived(const QJsonObject& obj, const QString& topic)
{
    Q_UNUSED(topic)
    const QJsonObject device = obj.value(QStringLiteral("device")).toObject();
    setUid(device.value(QStringLiteral("uid")).toString());
    setFirmware(device.value(QStringLiteral("firmware")).toString());
    setManufacturer(device.value(QStringLiteral("manufacturer")).toString());
    setModel(device.value(QStringLiteral("model")).toString());
    setSoftware(obj.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString());
}

void RFID::onStatusReceived(const QJsonObject& obj, const QString& topic)
{
    Q_UNUSED(topic)
    if (!obj.value(QStringLiteral("service")).toBool(false)) {
        // When the service is offline, the active card is left as it is; only the Idle check below
        // clears it.
        setState(Error);
        setError(QStringLiteral("Service is offline"));
        return;
    }
    const QJsonObject device = obj.value(QStringLiteral("device")).toObject();
    // Any integer is cast to State, so a value outside the enum shows as "Unknown" in the log.
    setState(static_cast<State>(device.value(QStringLiteral("state")).toInt(0)));
    setError(device.value(QStringLiteral("error")).toString());
    // With RF off no card can be on the reader, so a remaining active card is dropped.
    if (m_state == Idle && m_activeCard) {
        qWarning().noquote().nospace() << "[RFID] WARN: RF disabled. Clearing active card";
        setActiveCard(Tag::Ptr());
    }
}

void RFID::onCardAutoreadReceived(const QJsonObject& obj, const QString& topic)
{
    Q_UNUSED(topic)
    if (obj.contains(QStringLiteral("error"))) {
        emit cardAutoreadFailed(obj.value(QStringLiteral("error")).toObject()
                                    .value(QStringLiteral("what")).toString());
        return;
    }
    const Card::Ptr card = cardFactory(obj);
    // The counter rises even when cardFactory returns null, and in that case the active card is
    // cleared.
    ++m_cardReports;
    setActiveCard(card);
    emit cardAutoread(card);
}

// --- setters --------------------------------------------------------------

void RFID::setUid(const QString& uid)
{
    if (m_uid == uid)
        return;
    m_uid = uid;
    emit uidChanged();
}

void RFID::setManufacturer(const QString& manufacturer)
{
    if (m_manufacturer == manufacturer)
        return;
    m_manufacturer = manufacturer;
    emit manufacturerChanged();
}

void RFID::setModel(const QString& model)
{
    if (m_model == model)
        return;
    m_model = model;
    emit modelChanged();
}

void RFID::setFirmware(const QString& firmware)
{
    if (m_firmware == firmware)
        return;
    m_firmware = firmware;
    emit firmwareChanged();
}

void RFID::setSoftware(const QString& software)
{
    if (m_software == software)
        return;
    m_software = software;
    emit softwareChanged();
}

void RFID::setError(const QString& error)
{
    if (m_error == error)
        return;
    m_error = error;
    emit errorChanged();
}

void RFID::setState(State state)
{
    if (m_state == state)
        return;
    qInfo().noquote().nospace() << "[RFID] State changed : " << stateToStr(state);
    m_state = state;
    emit stateChanged();
}

void RFID::setActiveCard(Tag::Ptr tag)
{
    // Tags are compared by pointer, not by uid, so a new object with the same uid still counts as
    // a change and emits.
    if (tag == m_activeCard)
        return;
    qInfo().noquote().nospace() << "[RFID] Active tag changed : old=" << uidOf(m_activeCard)
                                << " new=" << uidOf(tag);
    m_activeCard = tag;
    emit activeCardChanged();
}

// --- static helpers -------------------------------------------------------

QString RFID::stateToStr(RFID::State state)
{
    // The table is built once, on first use; values not listed map to "Unknown".
    static const QHash<int, QString> names = {
        { Init, QStringLiteral("Init") },
        { Idle, QStringLiteral("Idle") },
        { Searching, QStringLiteral("Searching") },
        { CardFound, QStringLiteral("CardFound") },
        { Updating, QStringLiteral("Updating") },
        { Error, QStringLiteral("Error") },
    };
    return names.value(static_cast<int>(state), QStringLiteral("Unknown"));
}

Card::Ptr RFID::cardFactory(const QJsonObject& card)
{
    // Only one template name is recognised; every other card data object gives a null Card.
    if (card.value(QStringLiteral("template")).toString() == ZIROd1Irid::Name)
        return ZIROd1Irid::fromJson(card);
    return Card::Ptr();
}

} // namespace manager

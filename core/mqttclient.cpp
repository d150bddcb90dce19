/*
 * Gives the program a broker connection that survives losses, built on MqttTransport. Setters only
 * store values; connect() copies them into the transport, rewires its signals and starts an
 * attempt. A repeating timer cuts attempts that hang, and each return to Disconnected schedules
 * another attempt after the retry interval. Subscriptions are remembered and made again on each
 * connection. Topic waits and the RPC helper share one map of waits and a per-filter holder count,
 * which decides when a filter is unsubscribed.
 */
#include "core/mqttclient.h"

#include "core/config.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

namespace manager {

namespace {

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// Rejection reasons are plain JSON strings, so callers can read them with QJsonValue::toString().
QJsonValue failure(const char* text)
{
    return QJsonValue(QString::fromLatin1(text));
}

} // namespace

// The transport has no QObject parent and is owned here, deleted in the destructor. The metatype
// registration lets its two enums travel through queued signal connections.
MqttClient::MqttClient(QObject* parent)
    : QObject(parent)
    , m_client(new MqttTransport)
{
    qRegisterMetaType<MqttTransport::ClientState>("ClientState");
    qRegisterMetaType<MqttTransport::ClientError>("ClientError");
}

MqttClient::~MqttClient()
{
    // No disconnect first: the broker publishes the will when it notices.
    QObject::disconnect(m_client, nullptr, this, nullptr);
    // Waits still open are dropped here with only their timers freed; their results are not
    // settled.
    for (auto& entry : m_waits)
        delete entry.second->timer;
    m_waits.clear();
    delete m_connectTimer;
    delete m_client;
}

void MqttClient::setHostname(const QString& host) { m_host = host; }
// The value is stored even when it is out of range. connect() turns such a port into 0, and the
// transport ends each of those attempts as "invalid port".
void MqttClient::setPort(unsigned int port)
{
    m_port = port;
    // Said once here, not at every reconnection attempt: a port that does
    // not fit would silently wrap to another one, so none is used.
    if (port == 0 || port > 0xFFFF)
        qWarning().noquote().nospace() << "[MqttClient] Invalid port: " << port;
}
void MqttClient::setUsername(const QString& user) { m_username = user; }
void MqttClient::setPassword(const QString& password) { m_password = password; }
// One value serves two roles: it is the longest time an attempt may hang, and the delay before the
// next attempt. With 3000, a stuck attempt is aborted after 3 s, and a new one starts 3 s after
// the disconnection.
void MqttClient::setRetryMillis(unsigned int millis) { m_retryMillis = millis; }
void MqttClient::setEncrypted(bool encrypted) { m_encrypted = encrypted; }
void MqttClient::setCleanSession(bool clean) { m_cleanSession = clean; }
void MqttClient::setClientId(const QString& id) { m_clientId = id; }
// The transport raises a non-zero keep-alive below 5 s to 5 s; 0 is passed on unchanged.
void MqttClient::setKeepAlive(unsigned char seconds) { m_keepAlive = seconds; }
void MqttClient::setWillMessage(const QByteArray& message) { m_willMessage = message; }
void MqttClient::setWillQoS(unsigned char qos) { m_willQoS = qos; }
void MqttClient::setWillRetain(bool retain) { m_willRetain = retain; }
void MqttClient::setWillTopic(const QString& topic) { m_willTopic = topic; }

bool MqttClient::isConnected() const
{
    return m_client->state() == MqttTransport::Connected;
}

MqttTransport::ClientState MqttClient::state() const
{
    return m_client->state();
}

void MqttClient::connect()
{
    qInfo().noquote().nospace() << "[MqttClient] Connecting to host";

    // Created once, without a parent and deleted by the destructor. onStateChanged starts it on
    // Connecting and stops it on Connected.
    if (!m_connectTimer) {
        m_connectTimer = new QTimer;
        QObject::connect(m_connectTimer, &QTimer::timeout, this, &MqttClient::onTimeout);
    }
    qDebug().noquote().nospace() << "[MqttClient] Applying client configuration:";
    qDebug().noquote().nospace() << "[MqttClient] Retry interval millis: " << m_retryMillis;
    // A quint32 above INT_MAX would turn negative as an int. For example, 4000000000 becomes
    // INT_MAX.
    m_connectTimer->setInterval(int(qMin<quint32>(m_retryMillis, INT_MAX)));
    m_connectTimer->setSingleShot(false);

    // Repeated connect() calls must never double the connections.
    QObject::disconnect(m_client, nullptr, this, nullptr);
    // Slots run in connection order, so listeners of connected() run before onConnected makes the
    // remembered subscriptions again.
    QObject::connect(m_client, &MqttTransport::connected, this, &MqttClient::connected);
    QObject::connect(m_client, &MqttTransport::connected, this, &MqttClient::onConnected);
    QObject::connect(m_client, &MqttTransport::disconnected, this, &MqttClient::disconnected);
    QObject::connect(m_client, &MqttTransport::disconnected, this, &MqttClient::onDisconnected);
    QObject::connect(m_client, &MqttTransport::errorChanged, this, &MqttClient::onError);
    QObject::connect(m_client, &MqttTransport::stateChanged, this, &MqttClient::onStateChanged);
    QObject::connect(m_client, &MqttTransport::messageReceived, this, &MqttClient::onReceived);

    qDebug().noquote().nospace() << "[MqttClient] Applying client configuration:";
    qDebug().noquote().nospace() << "[MqttClient] Hostname: " << m_host;
    qDebug().noquote().nospace() << "[MqttClient] Port    : " << m_port;
    qDebug().noquote().nospace() << "[MqttClient] Username: " << m_username;
    qDebug().noquote().nospace() << "[MqttClient] CleanSession: " << boolText(m_cleanSession);
    qDebug().noquote().nospace() << "[MqttClient] Client Id   : " << m_clientId;
    qDebug().noquote().nospace() << "[MqttClient] Keepalive   : " << uint(m_keepAlive);
    qDebug().noquote().nospace() << "[MqttClient] Will Message: " << m_willMessage;
    qDebug().noquote().nospace() << "[MqttClient] Will QoS    : " << uint(m_willQoS);
    qDebug().noquote().nospace() << "[MqttClient] Will Retain : " << boolText(m_willRetain);
    qDebug().noquote().nospace() << "[MqttClient] Will Topic  : " << m_willTopic;

    // Settings are copied on every attempt, so a setter takes effect at the next connect() or
    // reconnection.
    m_client->setHostname(m_host);
    const bool validPort = m_port > 0 && m_port <= 0xFFFF;
    // For example, port 70000 becomes 0. The transport then ends the attempt with
    // TransportInvalid, the state returns to Disconnected, and the retry cycle keeps running.
    m_client->setPort(validPort ? quint16(m_port) : 0);
    m_client->setUsername(m_username);
    m_client->setPassword(m_password);
    m_client->setCleanSession(m_cleanSession);
    m_client->setClientId(m_clientId);
    m_client->setKeepAlive(m_keepAlive);
    m_client->setWillMessage(m_willMessage);
    m_client->setWillQoS(m_willQoS);
    m_client->setWillRetain(m_willRetain);
    m_client->setWillTopic(m_willTopic);

    if (m_encrypted)
        qWarning().noquote().nospace() << "[MqttClient] Encryption not yet supported";
    m_client->connectToHost();
}

// The transport then reaches Disconnected, and onStateChanged schedules onReconnect as it does for
// any loss. After the retry interval the client connects again.
void MqttClient::disconnect()
{
    qInfo().noquote().nospace() << "[MqttClient] Disconnecting from host";
    m_client->disconnectFromHost();
}

void MqttClient::onStateChanged(MqttTransport::ClientState state)
{
    switch (state) {
    case MqttTransport::Connecting:
        qDebug().noquote().nospace() << "[MqttClient] State is Connecting.";
        if (m_connectTimer)
            m_connectTimer->start();
        break;
    case MqttTransport::Connected:
        qDebug().noquote().nospace() << "[MqttClient] State is Connected.";
        if (m_connectTimer)
            m_connectTimer->stop();
        break;
    case MqttTransport::Disconnected:
        qDebug().noquote().nospace() << "[MqttClient] State is Disconnected.";
        // One reconnection is queued per entry into Disconnected. Extra queued calls are harmless,
        // because onReconnect and connectToHost both act only while the state is Disconnected.
        QTimer::singleShot(int(qMin<quint32>(m_retryMillis, INT_MAX)), this, &MqttClient::onReconnect);
        break;
    }
}

void MqttClient::onTimeout()
{
    // Cuts an attempt that hangs; does nothing when no attempt is open.
    m_client->abortConnection();
}

void MqttClient::onReconnect()
{
    if (m_client->state() == MqttTransport::Disconnected)
        connect();
}

// Remembered subscriptions are replayed in the order they were added.
void MqttClient::onConnected()
{
    m_wasConnected = true;
    qInfo().noquote().nospace() << "[MqttClient] Connected to broker " << m_host;
    QPointer<MqttClient> self(this);
    // Iterates over a copy: the error signal that subscriptionStep may emit can reach a listener
    // that calls subscribe() and grows the list, or that destroys this client. After a loss
    // mid-loop the remaining steps would fail anyway, so the loop stops.
    const auto subscriptions = m_subscriptions;
    for (const auto& s : subscriptions) {
        subscriptionStep(s.first, static_cast<unsigned char>(s.second));
        if (!self || !isConnected())
            return;
    }
}

void MqttClient::onDisconnected()
{
    // An attempt that never came up is no disconnection (the transport
    // logs why it failed).
    if (m_wasConnected)
        qInfo().noquote().nospace() << "[MqttClient] Disconnected from broker " << m_host;
    m_wasConnected = false;

    // The session is gone with its subscriptions: running waits no longer
    // hold anything, and a wait without a time-out would never end.
    m_waitHolders.clear();
    // Ids are collected first because finishWait erases entries and runs callbacks. Timed waits
    // are kept, but with holding cleared deliverToWaits skips them, so they end as "Timeout" even
    // if the connection comes back first.
    QList<quint64> untimed;
    for (auto& entry : m_waits) {
        entry.second->holding = false;
        if (!entry.second->timed)
            untimed << entry.first;
    }
    QPointer<MqttClient> self(this);
    for (quint64 id : untimed) {
        finishWait(id, false, failure("Timeout"));
        if (!self)
            return;
    }
}

void MqttClient::subscribe(const QString& topic, unsigned char qos)
{
    // Every call appends, duplicates included. On reconnection the transport skips a filter it
    // already holds, so a duplicate's QoS has no effect.
    m_subscriptions.append(qMakePair(topic, int(qos)));
    if (isConnected())
        subscriptionStep(topic, qos);
}

// The transport refuses when it is not connected, when the QoS is above 2, or when the library
// call fails.
void MqttClient::subscriptionStep(const QString& filter, unsigned char qos)
{
    qInfo().noquote().nospace() << "[MqttClient] Subscribing to '" << filter << "' with QoS = " << uint(qos);
    if (!m_client->subscribe(filter, qos))
        emit error(QStringLiteral("Subscription to ") + filter + QStringLiteral(" failed."));
}

// Compares filters as exact strings; it does no wildcard matching.
bool MqttClient::isRemembered(const QString& filter) const
{
    for (const auto& s : m_subscriptions) {
        if (s.first == filter)
            return true;
    }
    return false;
}

namespace
{

// Every message and request writes debug lines, with its payload; a payload
// is only formatted when debug output is on, not formatted and then dropped
// (the same test the message output makes for these lines).
bool debugOn()
{
    // A missing default category counts as debug-enabled.
    const QLoggingCategory* category = QLoggingCategory::defaultCategory();
    return !category || category->isDebugEnabled();
}

} // namespace

// A payload shaped like the configuration (groups of named values) may
// carry secrets: they reach the log masked. On a configuration topic a
// payload of any other shape (a list of keys and values, a broken object)
// could carry them where no key tells: only its size is logged.
QByteArray MqttClient::loggable(const QByteArray& payload, const QString& topic)
{
    // A topic counts as a configuration topic only when a level equals "config" exactly:
    // "dev/config/set" does, "dev/configs" does not. A blank payload is never hidden.
    const QByteArray trimmed = payload.trimmed();
    const bool hidden = !trimmed.isEmpty() && topic.split(QLatin1Char('/')).contains(QLatin1String("config"));
    // Counts the untrimmed payload. For example, "[1,2]" on "dev/config" is logged as "<5 bytes,
    // not a JSON object>".
    const QByteArray size = "<" + QByteArray::number(payload.size()) + " bytes, not a JSON object>";
    if (!trimmed.startsWith('{'))
        return hidden ? size : payload;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (!document.isObject())
        return hidden ? size : payload;
    const QJsonObject json = document.object();
    const QJsonObject masked = Config::maskedJson(json);
    // When masking changes nothing, the original bytes are logged as they came; otherwise the
    // masked object is logged as compact JSON.
    return masked == json ? payload : QJsonDocument(masked).toJson(QJsonDocument::Compact);
}

// Returns false without emitting error while disconnected. Only a send the transport refuses (-1)
// emits error.
bool MqttClient::publish(const QByteArray& data, const QString& topic, unsigned char qos, bool retain)
{
    if (!isConnected())
        return false;
    if (debugOn())
        qDebug().noquote().nospace() << "[MqttClient] Publishing to topic '" << topic << "' with Qos = " << uint(qos)
                                     << " and Retain = " << boolText(retain) << ":\n"
                                     << loggable(data, topic);
    if (m_client->publish(topic, data, qos, retain) == -1) {
        emit error(QStringLiteral("Publish to ") + topic + QStringLiteral(" failed."));
        return false;
    }
    return true;
}

// Waits are settled before the debug line and the received signal. A wait callback that destroys
// the client stops the broadcast.
void MqttClient::onReceived(const QByteArray& message, const QString& topic)
{
    QPointer<MqttClient> self(this);
    deliverToWaits(message, topic);
    if (!self)
        return;
    if (debugOn())
        qDebug().noquote().nospace() << "[MqttClient] Received on topic: " << topic << "\n" << loggable(message, topic);
    emit received(message, topic.toUtf8());
}

// The transport emits errorChanged only when the error changes, so a broker that keeps refusing is
// reported once. NoError arrives after a successful connection and is ignored. Listeners get only
// a generic text; the detailed text goes to the log.
void MqttClient::onError(MqttTransport::ClientError e)
{
    QString text;
    switch (e) {
    case MqttTransport::NoError:
        return;
    case MqttTransport::InvalidProtocolVersion:
        text = QStringLiteral("Invalid protocol version: ") + QString::number(m_client->protocolVersion())
             + QStringLiteral(". ") + QStringLiteral("Broker does not accept a connection using the ")
             + QStringLiteral("specified protocol version.");
        break;
    case MqttTransport::IdRejected:
        text = QStringLiteral("Id rejected: ") + m_client->clientId() + QStringLiteral(". ")
             + QStringLiteral("The client ID is malformed. This might be related to ")
             + QStringLiteral("its length.");
        break;
    case MqttTransport::ServerUnavailable:
        text = QStringLiteral("Server unavailable: ") + m_client->hostname() + QStringLiteral(":")
             + QString::number(m_client->port()) + QStringLiteral(". ")
             + QStringLiteral("The network connection has been established, but the ")
             + QStringLiteral("service is unavailable on the broker side.");
        break;
    case MqttTransport::BadUsernameOrPassword:
        text = QStringLiteral("Bad username or password. The data in the username or ")
             + QStringLiteral("password is malformed.");
        break;
    case MqttTransport::NotAuthorized:
        text = QStringLiteral("Not authorized: ") + m_client->clientId() + QStringLiteral(". ")
             + QStringLiteral("The client is not authorized to connect.");
        break;
    case MqttTransport::TransportInvalid:
        text = QStringLiteral("Transport invalid: ") + QStringLiteral("The underlying transport caused an error. For ")
             + QStringLiteral("example, the connection might have been interrupted ")
             + QStringLiteral("unexpectedly.");
        break;
    case MqttTransport::ProtocolViolation:
        text = QStringLiteral("Protocol violation:") + QStringLiteral("The client encountered a protocol violation, and ")
             + QStringLiteral("therefore closed the connection.");
        break;
    default:
        text = QStringLiteral("Unknown error.");
        break;
    }
    qWarning().noquote().nospace() << "[MqttClient] " << text;
    emit error(QStringLiteral("Mqtt client error"));
}

// ---- request/response and topic waits ----

Deferred<QJsonValue> MqttClient::waitTopic(const QString& topic, int msec)
{
    // Fails at once, without creating a wait, when disconnected or when the subscription is
    // refused.
    Deferred<QJsonValue> result;
    if (!isConnected()) {
        result.reject(failure("Not connected"));
        return result;
    }
    // The transport returns true without sending anything when the filter is already active. Two
    // waits on one filter therefore share a single subscription, counted in m_waitHolders.
    if (!m_client->subscribe(topic, 1)) {
        result.reject(failure("Subscription failed"));
        return result;
    }
    ++m_waitHolders[topic];

    // Ids only grow, so the ordered map iterates in start order and matching waits settle oldest
    // first.
    const quint64 id = ++m_nextWaitId;
    auto wait = std::make_shared<Wait>();
    wait->topic = topic;
    wait->result = result;
    wait->holding = true;
    // A negative time-out is taken as none.
    wait->timed = msec > 0;
    // The timer lambda captures the id, not the wait. A timer firing after the wait has ended
    // finds nothing in finishWait.
    if (wait->timed) {
        wait->timer = new QTimer;
        wait->timer->setSingleShot(true);
        wait->timer->setInterval(msec);
        QObject::connect(wait->timer, &QTimer::timeout, this,
                         [this, id] { finishWait(id, false, failure("Timeout")); });
        wait->timer->start();
    }
    m_waits.emplace(id, wait);
    return result;
}

// Uses deleteLater because release can run inside the timer's own timeout signal. Worked example:
// two waits on "a/b" make the count 2. The first to end leaves 1, and the filter stays. The second
// erases the entry and unsubscribes, unless subscribe("a/b") remembered it.
void MqttClient::release(Wait& wait)
{
    if (wait.timer) {
        wait.timer->stop();
        wait.timer->deleteLater();
        wait.timer = nullptr;
    }
    // After a disconnection the holder map was cleared and holding reset, so there is nothing to
    // count down.
    if (!wait.holding)
        return;
    wait.holding = false;
    auto it = m_waitHolders.find(wait.topic);
    if (it == m_waitHolders.end())
        return;
    if (--it.value() > 0)
        return;
    m_waitHolders.erase(it);
    // A remembered subscription keeps the filter for good.
    if (!isRemembered(wait.topic))
        m_client->unsubscribe(wait.topic);
}

// Matching ids are collected before any result is settled, since callbacks may start or end waits
// while this runs.
void MqttClient::deliverToWaits(const QByteArray& message, const QString& topic)
{
    QList<quint64> matching;
    for (const auto& entry : m_waits) {
        const Wait& w = *entry.second;
        // The wait's topic is used as the filter, so a waitTopic on "dev/+/state" is settled by
        // the first message on any topic it matches.
        if (w.holding && !w.settled && MqttTransport::topicMatches(w.topic, topic))
            matching << entry.first;
    }
    if (matching.isEmpty())
        return;

    // Read as text up to the first NUL byte (bytes that are no UTF-8 become
    // replacement characters); an empty payload is an empty object.
    QString text = QString::fromUtf8(message.constData());
    if (text.isEmpty())
        text = QStringLiteral("{}");
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    // A JSON array or scalar is invalid too. For example, a payload of 42 rejects every matching
    // wait with "Invalid response". All matching waits get the same outcome.
    const bool valid = parseError.error == QJsonParseError::NoError && doc.isObject();
    if (!valid)
        qWarning().noquote().nospace() << "[MqttClient] Invalid response on topic '" << topic
                                       << "': " << (parseError.error != QJsonParseError::NoError
                                                        ? parseError.errorString()
                                                        : QStringLiteral("not a JSON object"));

    QPointer<MqttClient> self(this);
    for (quint64 id : matching) {
        // An earlier listener may have settled it, or lost the connection.
        auto it = m_waits.find(id);
        if (it == m_waits.end() || !it->second->holding)
            continue;
        if (valid)
            finishWait(id, true, QJsonValue(doc.object()));
        else
            finishWait(id, false, failure("Invalid response"));
        if (!self)
            return;
    }
}

// Ends a running wait once: lets go of its timer and filter, then settles
// its result, whose callbacks may do anything (even destroy this client).
void MqttClient::finishWait(quint64 id, bool resolved, const QJsonValue& value)
{
    // The entry is erased before release and settling, so a re-entrant call for the same id
    // returns at once. The WaitPtr copy keeps the wait alive after the erase.
    auto it = m_waits.find(id);
    if (it == m_waits.end())
        return;
    WaitPtr wait = it->second;
    m_waits.erase(it);
    release(*wait);
    if (wait->settled)
        return;
    wait->settled = true;
    if (resolved)
        wait->result.resolve(value);
    else
        wait->result.reject(value);
}

// With topic "dev" and rpcId "7", the request goes to "dev/request/7" and the answer is awaited on
// "dev/response/7". The returned Deferred is separate and follows the wait's outcome through the
// callbacks below.
Deferred<QJsonValue> MqttClient::executeRpc(const QString& topic, const QString& rpcId, const QJsonObject& request,
                                            int msec)
{
    Deferred<QJsonValue> result;
    const QString requestTopic = topic + QStringLiteral("/request/") + rpcId;
    const QString responseTopic = topic + QStringLiteral("/response/") + rpcId;
    const QByteArray payload = QJsonDocument(request).toJson(QJsonDocument::Compact);

    // Listen before asking, so that a fast answer cannot be missed.
    Deferred<QJsonValue> wait = waitTopic(responseTopic, msec);
    // Logs every failure, including time-outs, before passing the same reason on.
    wait.fail([result](QJsonValue reason) mutable {
        qCritical().noquote().nospace() << "[MqttClient] [RPC] ERROR : " << reason.toString();
        result.reject(reason);
    });
    wait.done([result, responseTopic](QJsonValue reply) mutable {
        if (debugOn()) {
            qDebug().noquote().nospace() << "[MqttClient] [RPC] Received : " << responseTopic;
            qDebug().noquote().nospace() << "[MqttClient] [RPC] Data     : " << reply;
        }
        result.resolve(reply);
    });

    if (debugOn()) {
        qDebug().noquote().nospace() << "[MqttClient] [RPC] Sending : " << requestTopic;
        qDebug().noquote().nospace() << "[MqttClient] [RPC] Data    : " << payload;
    }
    // The outcome is not looked at: a refused request ends as the wait's
    // "Timeout", or the wait has already failed with "Not connected".
    if (isConnected())
        m_client->publish(requestTopic, payload, 1, false);
    return result;
}

} // namespace manager

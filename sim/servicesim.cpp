/*
 * Routes broker messages under the base topic to a simulated service. Request topics (method +
 * "/request/" + id) are traced, parsed, checked against queued faults and handed to handleCommand;
 * plain message topics named by isMessageTopic go through onMessage to handleMessage. Subclasses
 * answer through reply and finish, and finish orders the reply against event and status
 * publications as the command's fault flags ask. One offline flag, read by every publishing path,
 * silences replies and events and makes the retained status the offline object. start must run
 * before anything arrives.
 */
#include "sim/servicesim.h"

#include "core/mqttclient.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimer>

// Matching ignores case and surrounding spaces, so " Silent " selects Unanswered; on an unknown
// word *mode is left untouched and false is returned.
bool SimFault::modeFromString(const QString& text, Mode* mode)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("unanswered") || t == QLatin1String("silent"))
        *mode = Unanswered;
    else if (t == QLatin1String("refuse"))
        *mode = Refuse;
    else if (t == QLatin1String("sensorfirst"))
        *mode = SensorFirst;
    else if (t == QLatin1String("sensorlate"))
        *mode = SensorLate;
    else if (t == QLatin1String("sensorsilent"))
        *mode = SensorSilent;
    else
        return false;
    return true;
}

ServiceSim::ServiceSim(manager::MqttClient& client, const QString& baseTopic, const QString& name,
                       QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_baseTopic(baseTopic)
    , m_name(name)
{
}

ServiceSim::~ServiceSim() = default;

void ServiceSim::start()
{
    // Guarded so that repeated calls do not connect the slots twice, which would handle every
    // message and republish twice.
    if (m_started)
        return;
    m_started = true;
    connect(&m_client, &manager::MqttClient::received, this, &ServiceSim::onReceived);
    // Retained state goes out again on every connection, as a service does
    // when it comes back to the broker.
    connect(&m_client, &manager::MqttClient::connected, this, [this]() {
        publishInfo();
        publishStatus();
    });
    // One wildcard subscription at QoS 1 catches requests and message topics alike; this service's
    // own responses and events also arrive here and are dropped by onReceived unless
    // isMessageTopic names them.
    m_client.subscribe(m_baseTopic + QStringLiteral("/#"), 1);
    // The connected signal only covers later connections, so a client that is already live gets
    // info and status now.
    if (m_client.isConnected()) {
        publishInfo();
        publishStatus();
    }
}

void ServiceSim::setOffline(bool offline)
{
    if (m_offline == offline)
        return;
    m_offline = offline;
    log(offline ? QStringLiteral("going offline") : QStringLiteral("back online"));
    // Going offline publishes no info and overwrites the retained status with the offline object,
    // since publishStatus checks m_offline first; coming back publishes both again.
    if (!offline)
        publishInfo();
    publishStatus();
}

QByteArray ServiceSim::offlineStatus()
{
    return QJsonDocument(QJsonObject { { QStringLiteral("service"), false } }).toJson(QJsonDocument::Compact);
}

void ServiceSim::armOfflineWill()
{
    m_client.setWillTopic(m_baseTopic + QStringLiteral("/status"));
    m_client.setWillMessage(offlineStatus());
    m_client.setWillQoS(1);
    m_client.setWillRetain(true);
}

bool ServiceSim::addFault(const SimFault& fault)
{
    // takeFault neither counts down nor removes a fault with times 0, so it would hit every
    // matching command forever, like a negative count.
    if (fault.times == 0) {
        log(QStringLiteral("WARN: fault with \"times\": 0 ignored"));
        return false;
    }
    if (fault.mode == SimFault::SensorLate && fault.delayMs < 0) {
        log(QStringLiteral("WARN: fault with a negative delay ignored"));
        return false;
    }
    m_faults.append(fault);
    return true;
}

void ServiceSim::clearFaults()
{
    m_faults.clear();
}

QList<SimRequest> ServiceSim::requests(const QString& method) const
{
    QList<SimRequest> list;
    for (const SimRequest& r : m_requests)
        if (r.method == method)
            list.append(r);
    return list;
}

int ServiceSim::requestCount(const QString& method) const
{
    // An empty method counts every traced request and message, not only those whose method is
    // empty.
    if (method.isEmpty())
        return m_requests.size();
    return requests(method).size();
}

void ServiceSim::publishInfo()
{
    if (m_offline)
        return;
    const QJsonObject obj = info();
    if (!obj.isEmpty())
        publishRetained(QStringLiteral("/info"), obj);
}

bool ServiceSim::isMessageTopic(const QString& suffix) const
{
    Q_UNUSED(suffix)
    return false;
}

void ServiceSim::handleMessage(const Command& command, const QByteArray& payload, bool parsed)
{
    Q_UNUSED(command)
    Q_UNUSED(payload)
    Q_UNUSED(parsed)
}

void ServiceSim::publishStatus()
{
    // The offline status goes straight to the client because publishRetained refuses to publish
    // while offline.
    if (m_offline) {
        m_client.publish(offlineStatus(), m_baseTopic + QStringLiteral("/status"), 1, true);
        return;
    }
    publishRetained(QStringLiteral("/status"), status());
}

void ServiceSim::onReceived(const QByteArray& payload, const QByteArray& rawTopic)
{
    const QString topic = QString::fromUtf8(rawTopic);
    // The trailing slash keeps a sibling base such as "zarn/rfidx" from matching "zarn/rfid".
    if (!topic.startsWith(m_baseTopic + QLatin1Char('/')))
        return;
    const QString rest = topic.mid(m_baseTopic.size());
    // For "/card/write/request/7", at is 11, giving method "/card/write" and id "7"; at <= 0 also
    // sends a rest starting with "/request/" (empty method) down the message path.
    const int at = rest.lastIndexOf(QLatin1String("/request/"));
    if (at <= 0) {
        if (isMessageTopic(rest))
            onMessage(rest, payload);
        return;
    }

    SimRequest entry;
    entry.method = rest.left(at);
    entry.id = rest.mid(at + int(qstrlen("/request/")));
    entry.payload = payload;
    entry.time = QDateTime::currentDateTime();
    // An id that is empty or holds a slash drops the message before it is traced, so it never
    // shows in requests().
    if (entry.id.isEmpty() || entry.id.contains(QLatin1Char('/')))
        return;

    QJsonParseError error;
    // An empty payload reads as {}; anything that is not a JSON object marks the request unparsed,
    // but it is still traced and signalled.
    const QJsonDocument doc = QJsonDocument::fromJson(payload.isEmpty() ? QByteArray("{}") : payload, &error);
    entry.parsed = error.error == QJsonParseError::NoError && doc.isObject();
    entry.request = doc.object();
    m_requests.append(entry);
    emit requestReceived(entry.method, entry.request);

    // Tracing comes before this check so the requests that went unanswered while offline can still
    // be inspected.
    if (m_offline) {
        log(QStringLiteral("offline, not answering ") + entry.method);
        return;
    }

    Command command { entry.method, entry.id, entry.request, false };
    // A malformed request gets the subclass's invalid answer and uses up no fault.
    if (!entry.parsed) {
        log(QStringLiteral("malformed request on ") + topic);
        reply(command, invalidRequest());
        return;
    }

    SimFault fault;
    // At most one fault is taken per request: Unanswered and Refuse end here, while the Sensor
    // modes only set the flags that finish reads later.
    if (takeFault(entry.method, &fault)) {
        switch (fault.mode) {
        case SimFault::Unanswered:
            log(QStringLiteral("leaving ") + entry.method + QStringLiteral(" unanswered"));
            return;
        case SimFault::Refuse:
            log(QStringLiteral("refusing ") + entry.method);
            reply(command, refusal(fault));
            return;
        case SimFault::SensorFirst:
            command.sensorFirst = true;
            break;
        case SimFault::SensorLate:
            command.sensorDelayMs = fault.delayMs;
            break;
        case SimFault::SensorSilent:
            command.sensorSilent = true;
            break;
        }
    }
    handleCommand(command);
}

void ServiceSim::onMessage(const QString& suffix, const QByteArray& payload)
{
    SimRequest entry;
    entry.method = suffix;
    entry.payload = payload;
    entry.time = QDateTime::currentDateTime();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload.isEmpty() ? QByteArray("{}") : payload, &error);
    entry.parsed = error.error == QJsonParseError::NoError && doc.isObject();
    entry.request = doc.object();
    m_requests.append(entry);
    emit requestReceived(entry.method, entry.request);

    if (m_offline) {
        log(QStringLiteral("offline, ignoring ") + suffix);
        return;
    }
    SimFault fault;
    // A fault of any mode drops the message and uses up one of its times.
    if (takeFault(suffix, &fault)) {
        log(QStringLiteral("dropping ") + suffix);
        return;
    }
    handleMessage(Command { suffix, QString(), entry.request, false }, payload, entry.parsed);
}

bool ServiceSim::takeFault(const QString& method, SimFault* fault)
{
    // Faults are tried in the order they were added, and the first whose method is empty or equal
    // wins, so a catch-all added earlier shadows a specific one behind it.
    for (int i = 0; i < m_faults.size(); ++i) {
        SimFault& f = m_faults[i];
        if (!f.method.isEmpty() && f.method != method)
            continue;
        *fault = f;
        // With times 2, the fault hits twice and is removed after the second hit; a negative count
        // never reaches zero, so that fault stays.
        if (f.times > 0 && --f.times == 0)
            m_faults.removeAt(i);
        return true;
    }
    return false;
}

void ServiceSim::finish(const Command& command, const QJsonObject& replyObj, const QList<Publication>& pubs)
{
    // onReceived sets at most one of these flags; with none set, sensorDelayMs stays -1 and the
    // last branch sends the reply and then the publications.
    if (command.sensorFirst) {
        for (const Publication& p : pubs)
            p();
        reply(command, replyObj);
    } else if (command.sensorSilent) {
        reply(command, replyObj);
        if (!pubs.isEmpty())
            log(QStringLiteral("not reporting the outcome of ") + command.method);
    } else if (command.sensorDelayMs >= 0) {
        reply(command, replyObj);
        // pubs is captured by value so the publications outlive this call; because the timer's
        // context is this, they never run if the service is destroyed first.
        QTimer::singleShot(command.sensorDelayMs, this, [pubs]() {
            for (const Publication& p : pubs)
                p();
        });
    } else {
        reply(command, replyObj);
        for (const Publication& p : pubs)
            p();
    }
}

void ServiceSim::reply(const Command& command, const QJsonObject& replyObj)
{
    if (m_offline)
        return;
    // Responses go out at QoS 1 and are never retained, e.g. on "zarn/rfid/card/read/response/7".
    m_client.publish(QJsonDocument(replyObj).toJson(QJsonDocument::Compact),
                     m_baseTopic + command.method + QStringLiteral("/response/") + command.id, 1, false);
}

bool ServiceSim::publishEvent(const QString& suffix, const QJsonObject& obj)
{
    if (m_offline)
        return false;
    // False when offline or when the client's publish fails.
    return m_client.publish(QJsonDocument(obj).toJson(QJsonDocument::Compact), m_baseTopic + suffix, 1, false);
}

bool ServiceSim::publishRetained(const QString& suffix, const QJsonObject& obj)
{
    if (m_offline)
        return false;
    return m_client.publish(QJsonDocument(obj).toJson(QJsonDocument::Compact), m_baseTopic + suffix, 1, true);
}

void ServiceSim::log(const QString& text) const
{
    qInfo().noquote().nospace() << "[Sim:" << m_name << "] " << text;
}

/*
 * Keeps the terminal in contact with a back-office HTTP service. It registers the terminal,
 * fetches reference data and sends periodic heartbeats. It then applies what those heartbeats
 * announce (blacklist changes, software updates, configuration, commands) and delivers stored
 * transactions. A single-shot tick timer drives a state machine whose step for each state issues
 * requests and reschedules the timer; a run counter bumped by start and stop keeps replies from an
 * earlier run from changing the state. Most requests go through request, which settles a Deferred
 * through a member handler that judges the answer. Transactions are written to the database first
 * and sent one at a time under a lock by a separate repeating timer, and writes the database
 * refuses are held in memory and retried at the start of each sending round.
 */
#include "backend/cardbo.h"

#include "backend/database.h"
#include "core/config.h"

#include <QDebug>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace Backend
{

namespace
{

// Every endpoint is this prefix plus a name; createUrl puts it in place of the configured URL's
// path, so any path given in card-bo/url is replaced rather than extended.
const char* const kApiPath = "/api/v1/device/";

// Each log helper adds the same tag and turns off quoting and spacing, so the text appears exactly
// as built.
void info(const QString& text)
{
    qInfo().noquote().nospace() << "[Backend::CardBO] " << text;
}

void warn(const QString& text)
{
    qWarning().noquote().nospace() << "[Backend::CardBO] " << text;
}

void critical(const QString& text)
{
    qCritical().noquote().nospace() << "[Backend::CardBO] " << text;
}

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// An answer as logged, its secrets masked (the back office may set any key
// through "config"): a text as it is, else its object in compact form.
QString logged(const QJsonValue& body)
{
    const QJsonValue shown = Config::maskedBody(body);
    // A masked value that is neither a text nor an object, such as an array or a number, becomes
    // an empty object here and is logged as {}.
    return shown.isString() ? shown.toString() : compact(shown.toObject());
}

// One element of an answer's list as logged, its secrets masked.
QString loggedElement(const QJsonValue& element)
{
    // The element is wrapped in a one-element array so it can go through the same masking as a
    // whole answer, so the log shows it inside brackets.
    return QString::fromUtf8(
        QJsonDocument(Config::maskedBody(QJsonArray{element}).toArray()).toJson(QJsonDocument::Compact));
}

QString utcText(const QDateTime& time)
{
    // An invalid time gives an empty text, so a heartbeat field then carries "" rather than a
    // date.
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString();
}

const QList<QRegularExpression>& configPatterns()
{
    // Only configuration keys matching one of these are reported in the heartbeat. Matching is
    // unanchored, so a key merely containing "barrier/" followed by something also passes. The
    // list is built once, on first use.
    static const QList<QRegularExpression> patterns = {
        QRegularExpression(QStringLiteral("barrier\\/.+")),
        QRegularExpression(QStringLiteral("cameras\\/.+")),
        QRegularExpression(QStringLiteral("card-bo\\/hbIntervalSec")),
        QRegularExpression(QStringLiteral("card-bo\\/hbPolicy")),
        QRegularExpression(QStringLiteral("terminal\\/collectTimeoutSec")),
    };
    return patterns;
}

} // namespace

// A null clock falls back to the system clock, and both timers run on the chosen clock, so a test
// clock controls every time this class reads or waits for.
CardBO::CardBO(Config& config, Database& database, CardBOTerminal& terminal, QObject* parent, CardBOClock* clock)
    : QObject(parent), m_config(config), m_database(database), m_terminal(terminal),
      m_clock(clock ? clock : CardBOClock::system()), m_client(this), m_tickTimer(m_clock, this),
      m_pendingTimer(m_clock, this)
{
    // Keeps the API key header in step with the stored key without waiting for a restart.
    connect(&m_database, &Database::paramChanged, this, &CardBO::onParamChanged);
    connect(&m_config, &Config::configChanged, this, &CardBO::onConfigChanged);
    // The terminal relays update progress to sendProgress when it wires its parts.
    initClient();
    // Only configures the timers; nothing is sent until start is called.
    initTimer();
}

CardBO::~CardBO()
{
    // A request still in flight goes with the client and never settles:
    // leave the lock open rather than destroy it held.
    m_sendLock.tryLock();
    m_sendLock.unlock();
    // Transactions in this list were never stored anywhere; their UUIDs can be matched with the
    // full records logged by storeTransaction when each was first held.
    if (!m_unsavedInserts.isEmpty())
        critical(QStringLiteral("ERROR: Ending with %1 transaction(s) never stored, logged when first held : %2")
                     .arg(m_unsavedInserts.size())
                     .arg(heldUuids().join(QLatin1Char(' '))));
    // The file still has these rows pending: the next run sends them again
    // unless their outcome is written by hand first.
    if (!m_unsavedOutcomes.isEmpty())
        critical(QStringLiteral("ERROR: Ending with %1 delivery outcome(s) never recorded, stored as pending : %2")
                     .arg(m_unsavedOutcomes.size())
                     .arg(heldOutcomes().join(QLatin1Char(' '))));
}

QStringList CardBO::heldUuids() const
{
    QStringList uuids;
    for (const Transaction::Ptr& trans : m_unsavedInserts)
        uuids << trans->uuid();
    return uuids;
}

// Sorted, so the logged text does not depend on the container's iteration order.
QStringList CardBO::heldOutcomes() const
{
    QStringList outcomes;
    for (const Transaction::Ptr& trans : m_unsavedOutcomes)
        outcomes << trans->uuid() + QLatin1Char('=') + trans->sendDetails().status;
    outcomes.sort();
    return outcomes;
}

// Held outcomes are not added, because their rows are already in the file and counted as pending;
// only inserts that never reached the file are added on top.
int CardBO::pendingTransactions() const
{
    return m_database.transCount(QStringLiteral("PENDING")) + m_unsavedInserts.size();
}

QString CardBO::stateToStr(State state)
{
    static const QHash<int, QString> names = {
        {Init, QStringLiteral("Init")},       {NotRegistered, QStringLiteral("Not Registered")},
        {Online, QStringLiteral("Online")},   {Error, QStringLiteral("Error")},
        {Stopped, QStringLiteral("Stopped")}, {Disabled, QStringLiteral("Disabled")},
    };
    // A value outside the table reads as "Unknown" rather than an empty text.
    return names.value(int(state), QStringLiteral("Unknown"));
}

void CardBO::initClient()
{
    // Rereads every TLS setting, so calling this again after a configuration change replaces all
    // of them.
    m_client.setIgnoreSslErrors(m_config.get(QStringLiteral("card-bo/ignoreSslErrors")).toBool());
    m_client.setTLSRootCA(m_config.get(QStringLiteral("card-bo/rootCA")).toString());
    m_client.setTLSCert(m_config.get(QStringLiteral("card-bo/pubCert")).toString());
    m_client.setTLSKey(m_config.get(QStringLiteral("card-bo/privKey")).toString());
    m_client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    m_client.setHeader(QStringLiteral("User-Agent"), QStringLiteral("kvet/terminal"));
    m_client.setHeader(QStringLiteral("Connection"), QStringLiteral("keep-alive"));
    const QString key = m_database.param(QStringLiteral("apiKey")).toString();
    // An empty stored key leaves in place whatever X-API-Key header was set before.
    if (!key.isEmpty())
        m_client.setHeader(QStringLiteral("X-API-Key"), key);
}

void CardBO::initTimer()
{
    connect(&m_tickTimer, &CardBOTimer::timeout, this, &CardBO::onTick);
    // The tick timer fires once and onTick restarts it with an interval chosen by the state, while
    // the pending timer repeats on its own.
    m_tickTimer.setSingleShot(true);
    m_tickTimer.setInterval(FirstTickInterval);
    connect(&m_pendingTimer, &CardBOTimer::timeout, this, &CardBO::processPendingTransactions);
    m_pendingTimer.setSingleShot(false);
    m_pendingTimer.setInterval(PendingInterval);
}

QUrl CardBO::createUrl(const QString& path, const QUrlQuery& query) const
{
    QUrl url = m_config.get(QStringLiteral("card-bo/url")).toUrl();
    // The configured URL's path and query are both replaced, so only its scheme, host and port
    // come from configuration.
    url.setPath(path, QUrl::DecodedMode);
    url.setQuery(query);
    return url;
}

void CardBO::setState(State state, const QString& reason)
{
    // A new reason alone counts as a change: going from Error "Missing Device ID" to Error
    // "Missing Customs ID" logs and emits stateChanged again.
    if (state == m_state && reason == m_reason)
        return;
    info(QStringLiteral("State changed : (%1) %2 %3")
             .arg(int(state))
             .arg(stateToStr(state), reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + ")"));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void CardBO::start()
{
    // A running tick timer means the engine is started, so a second start neither bumps the run
    // nor resets the state.
    if (m_tickTimer.isActive())
        return;
    info(QStringLiteral("Starting Card BO engine"));
    // Bumping the run makes callbacks of requests started before this point leave the state alone.
    ++m_run;
    setState(Init, QStringLiteral("User request"));
    m_tickTimer.start();
    m_pendingTimer.start(PendingInterval);
}

void CardBO::stop()
{
    if (!m_tickTimer.isActive())
        return;
    info(QStringLiteral("Stopping Card BO engine"));
    // Only state changes check the run; a transaction send already in flight still completes, and
    // its completion starts the pending timer again.
    ++m_run;
    m_tickTimer.stop();
    m_pendingTimer.stop();
    setState(Stopped, QStringLiteral("User request"));
}

int CardBO::heartbeatIntervalSec() const
{
    // Read on every use, so a new interval applies from the next tick without a restart.
    return m_config.get(QStringLiteral("card-bo/hbIntervalSec")).toInt();
}

void CardBO::onTick()
{
    const State acted = m_state;
    // Init, NotRegistered, Disabled and Stopped all wait this default before the next tick.
    int next = DefaultTickInterval;
    switch (acted) {
    case Init:
        processStateInit();
        break;
    case NotRegistered:
        processStateNotRegistered();
        break;
    case Online: {
        // Bounded so that a huge setting cannot overflow the timer.
        const qint64 msec = qint64(heartbeatIntervalSec()) * 1000;
        // For example, 30 seconds gives 30000 ms, zero or a negative value gives the default, and
        // 3,000,000 seconds gives 3,000,000,000 ms, clipped to 2147483647.
        next = msec <= 0 ? DefaultTickInterval : int(std::min<qint64>(msec, std::numeric_limits<int>::max()));
        processStateOnline();
        break;
    }
    case Error:
        // No request is made here: the next tick, after ErrorTickInterval, reruns the Init checks,
        // which set Error again if the cause remains.
        setState(Init, QStringLiteral("Recovering from error"));
        next = ErrorTickInterval;
        break;
    case Stopped:
        break;
    case Disabled:
        // A disabled terminal keeps sending heartbeats at the default interval, and a successful
        // one brings it back to Online.
        processStateOnline();
        break;
    }
    // Requests answer asynchronously, so the next tick is scheduled at once and does not wait for
    // them.
    m_tickTimer.start(next);
}

void CardBO::processStateInit()
{
    // Short-circuits: a missing API key moves to NotRegistered and the terminal IDs are not
    // checked until a key exists.
    if (!checkTerminalRegistered() || !checkTerminalReady())
        return;
    info(QStringLiteral("Updating Data for terminal : ") + m_terminal.serialNum());
    const int run = m_run;
    // Both requests must succeed to reach Online; if either fails, the state stays Init and the
    // next tick starts over with updateData.
    updateData().done([this, run]() {
        if (run != m_run)
            return;
        heartbeat().done([this, run]() {
            if (run == m_run)
                setState(Online, QString());
        });
    });
}

void CardBO::processStateNotRegistered()
{
    const int run = m_run;
    // The terminal IDs are not checked before registering, so empty ones are sent as they are. A
    // failure leaves NotRegistered and the next tick tries again. A success returns to Init, where
    // the stored key is checked.
    registerDevice().done([this, run]() {
        if (run == m_run)
            setState(Init, QString());
    });
}

void CardBO::processStateOnline()
{
    if (!checkTerminalReady())
        return;
    const int run = m_run;
    heartbeat()
        .done([this, run]() {
            if (run == m_run)
                setState(Online, QString());
        })
        .fail([this, run]() {
            // The current state is checked, not the state at send time. A single failed heartbeat
            // only goes to Error once contact has been lost for three intervals, and a failure
            // while disabled keeps Disabled.
            if (run == m_run && m_state != Disabled && hasLostComms())
                setState(Error, QStringLiteral("Communication error"));
        });
}

bool CardBO::checkTerminalRegistered()
{
    // Registration is judged only by a non-empty stored key; the key is not checked against the
    // back office here.
    if (!m_database.param(QStringLiteral("apiKey")).toString().isEmpty())
        return true;
    warn(QStringLiteral("WARN: API key is missing. Terminal is not registered."));
    setState(NotRegistered, QStringLiteral("Missing API key"));
    return false;
}

bool CardBO::checkTerminalReady()
{
    // The checks run in order and the first missing ID sets Error with its own reason, so only one
    // missing ID is reported per tick.
    if (m_terminal.serialNum().isEmpty()) {
        critical(QStringLiteral("ERROR: Device ID is empty"));
        setState(Error, QStringLiteral("Missing Device ID"));
        return false;
    }
    if (m_terminal.customsId().isEmpty()) {
        critical(QStringLiteral("ERROR: Customs ID is empty"));
        setState(Error, QStringLiteral("Missing Customs ID"));
        return false;
    }
    if (m_terminal.locationId().isEmpty()) {
        critical(QStringLiteral("ERROR: Location ID is empty"));
        setState(Error, QStringLiteral("Missing Location ID"));
        return false;
    }
    return true;
}

bool CardBO::hasLostComms() const
{
    // Before any heartbeat has succeeded, contact counts as never lost, so failures alone cannot
    // move to Error yet.
    if (m_lastComms.isNull())
        return false;
    const qint64 limit = qint64(heartbeatIntervalSec()) * 3;
    // With a 60 s interval and the last successful heartbeat at time t, contact counts as lost
    // from t+180 s. With an interval of 0, it counts as lost at the first failure.
    return m_clock->now() >= m_lastComms.addSecs(limit);
}

void CardBO::updateLastComms()
{
    const QDateTime now = m_clock->now();
    // Emits only on a real change; heartbeat answers are the only caller.
    if (now == m_lastComms)
        return;
    m_lastComms = now;
    emit lastCommsChanged();
}

void CardBO::onParamChanged(const QString& key, const QVariant& value)
{
    if (key == QLatin1String("apiKey")) {
        warn(QStringLiteral("WARN: API Key changed"));
        // Set even when the new key is empty, unlike initClient, which skips an empty key.
        m_client.setHeader(QStringLiteral("X-API-Key"), value.toString());
    } else if (key == QLatin1String("blacklistVer")) {
        info(QStringLiteral("New blacklist avaliable : ") + value.toString());
    } else if (key == QLatin1String("softwareVer")) {
        info(QStringLiteral("New software update avaliable : ") + value.toString());
    }
}

void CardBO::onConfigChanged(const QVariantMap& changes)
{
    // Only a change under card-bo rebuilds the client. When one does, every changed key in the
    // batch is logged, masked, including keys outside card-bo.
    if (!Config::contains(changes, QStringLiteral("card-bo\\/.+")))
        return;
    warn(QStringLiteral("WARN: Configuration changed. Applying."));
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        info(QStringLiteral("  ") + it.key() + QStringLiteral(" : ") + Config::maskedValue(it.key(), it.value()).toString());
    initClient();
}

void CardBO::handleErrorResponse(int status, const QJsonValue& body)
{
    critical(QStringLiteral("ERROR: Operation failed : (%1) %2").arg(status).arg(logged(body)));
    // A body that is not an object reads as an empty object here, so only an object answer with
    // this exact code disables the terminal.
    if (body.toObject().value(QStringLiteral("errorCode")).toString() == QLatin1String("DEVICE_DISABLED")) {
        // A stopped client stays stopped; the next start asks again.
        if (m_state != Stopped)
            setState(Disabled, QStringLiteral("Terminal disabled from BO"));
    }
}

// Sends one request and settles `result` through the given handler.
template <typename Handler>
Deferred<> CardBO::request(Deferred<int, QJsonValue> reply, Handler handler)
{
    // The returned Deferred settles only when the reply does: it resolves when the handler accepts
    // the answer and rejects when the handler refuses it or the request fails.
    Deferred<> result;
    ++m_inFlight;
    reply
        .done([this, result, handler](int status, QJsonValue body) {
            --m_inFlight;
            // A reply that arrived can still reject the request when the handler refuses its
            // content; only failed replies reach handleErrorResponse.
            if ((this->*handler)(status, body))
                result.resolve();
            else
                result.reject();
        })
        .fail([this, result](int status, QJsonValue body) {
            --m_inFlight;
            handleErrorResponse(status, body);
            result.reject();
        });
    return result;
}

Deferred<> CardBO::registerDevice()
{
    // The name goes as JSON null rather than being left out.
    const QJsonObject body{
        {"serialNumber", m_terminal.serialNum()},
        {"type", m_terminal.type()},
        {"name", QJsonValue::Null},
        {"customsId", m_terminal.customsId()},
        {"locationId", m_terminal.locationId()},
    };
    return request(m_client.post(createUrl(kApiPath + QStringLiteral("register")), body, RequestTimeout),
                   &CardBO::handleRegisterResponse);
}

bool CardBO::handleRegisterResponse(int status, const QJsonValue& body)
{
    const QJsonObject answer = body.toObject();
    const QJsonValue key = answer.value(QStringLiteral("apiKey"));
    // Without a key the device is no more registered than before.
    if (!key.isString() || key.toString().isEmpty()) {
        critical(QStringLiteral("ERROR: Registration response without API key : (%1) %2")
                     .arg(status)
                     .arg(logged(body)));
        return false;
    }
    info(QStringLiteral("+-------------------------------+"));
    info(QStringLiteral("|      TERMINAL REGISTERED      |"));
    info(QStringLiteral("+-------------------------------+"));
    // Nothing here sets the X-API-Key header; it follows the stored key through onParamChanged or
    // the next initClient.
    m_database.setParam(QStringLiteral("id"), answer.value(QStringLiteral("id")).toVariant());
    m_database.setParam(QStringLiteral("apiKey"), key.toVariant());
    return true;
}

Deferred<> CardBO::updateData()
{
    return request(m_client.get(createUrl(kApiPath + QStringLiteral("updateData")), RequestTimeout),
                   &CardBO::handleUpdateDataResponse);
}

// Always accepts the answer: a missing or malformed list is skipped or logged, never a reason to
// stay out of Online.
bool CardBO::handleUpdateDataResponse(int status, const QJsonValue& body)
{
    info(QStringLiteral("UpdateData response received : status=%1").arg(status));
    const QJsonObject answer = body.toObject();
    auto records = [](const QString& name, const QJsonArray& array) {
        QList<Database::DataRecord> list;
        for (const QJsonValue& element : array) {
            if (!element.isObject()) {
                warn(QStringLiteral("WARN: Ignoring %1 entry that is not an object").arg(name));
                continue;
            }
            const QJsonObject object = element.toObject();
            Database::DataRecord record;
            // Going through a variant accepts a number or a numeric text, such as 5 or "5"; a
            // missing or non-numeric id becomes 0.
            record.id = object.value(QStringLiteral("id")).toVariant().toInt();
            record.name = object.value(QStringLiteral("name")).toString();
            record.uuid = record.name;
            list.append(record);
        }
        return list;
    };
    // A list is replaced only when the field is an array: a missing field leaves the stored list
    // as it is, while an empty array clears it.
    if (answer.value(QStringLiteral("customs")).isArray())
        m_database.setCustoms(records(QStringLiteral("customs"), answer.value(QStringLiteral("customs")).toArray()));
    if (answer.value(QStringLiteral("locations")).isArray())
        m_database.setLocations(
            records(QStringLiteral("locations"), answer.value(QStringLiteral("locations")).toArray()));
    return true;
}

QString CardBO::blacklistVer() const
{
    return m_database.param(QStringLiteral("blacklistVer")).toString();
}

QJsonArray CardBO::deviceStatus() const
{
    QJsonArray list;
    // A healthy part reports OK in both fields; an unhealthy one reports the given level and text.
    // NTP is the only part reported as WARNING.
    auto add = [&list](const QString& name, bool ok, const QString& bad, const QString& text) {
        list.append(QJsonObject{{"name", name}, {"status", ok ? QStringLiteral("OK") : bad},
                                {"statusText", ok ? QStringLiteral("OK") : text}});
    };
    add(QStringLiteral("RFID"), m_terminal.rfidActive(), QStringLiteral("ERROR"), m_terminal.rfidError());
    add(QStringLiteral("Dispenser"), m_terminal.dispenserActive(), QStringLiteral("ERROR"),
        QStringLiteral("Dispenser is inactive"));
    add(QStringLiteral("Barrier"), m_terminal.barrierActive(), QStringLiteral("ERROR"), m_terminal.barrierReason());
    add(QStringLiteral("NTP"), m_terminal.ntpSynchronized(), QStringLiteral("WARNING"),
        QStringLiteral("Clock not synchronized"));
    const QList<CardBOTerminal::Camera> cameras = m_terminal.cameras();
    // A camera counts as healthy only when its status is exactly "ON". Cameras are named by type,
    // so two of the same type give two entries with the same name.
    for (const CardBOTerminal::Camera& camera : cameras)
        add(camera.type, camera.status == QLatin1String("ON"), QStringLiteral("ERROR"),
            QStringLiteral("Camera disconnected"));
    return list;
}

QJsonArray CardBO::configList() const
{
    QJsonArray list;
    const QStringList keys = m_config.keys();
    for (const QString& key : keys) {
        // The pattern list is shared and static, so each key is tested against the same five
        // patterns on every call.
        const bool reported = std::any_of(configPatterns().begin(), configPatterns().end(),
                                          [&key](const QRegularExpression& re) { return re.match(key).hasMatch(); });
        if (!reported)
            continue;
        const QVariant value = m_config.get(key);
        QString type;
        // The label follows the setting's variant type: a bool is reported as STR, and any type
        // other than URL, text, bool or text list is labelled NUM.
        switch (int(value.type())) {
        case QMetaType::QUrl:
            type = QStringLiteral("URL");
            break;
        case QMetaType::QString:
        case QMetaType::Bool:
            type = QStringLiteral("STR");
            break;
        case QMetaType::QStringList:
            type = QStringLiteral("CSV");
            break;
        default:
            type = QStringLiteral("NUM");
            break;
        }
        list.append(QJsonObject{{"name", key}, {"type", type}, {"value", QJsonValue::fromVariant(value)}});
    }
    return list;
}

QJsonObject CardBO::heartbeatBody() const
{
    const CardBOTerminal::Network net = m_terminal.network();
    // The pending count includes transactions held only in memory, and both DNS entries are always
    // sent, empty ones included.
    return QJsonObject{
        {"reportTime", utcText(m_clock->now())},
        {"deviceSerial", m_terminal.serialNum()},
        {"softwareVersion", m_terminal.softwareVersion()},
        {"blacklistVersion", blacklistVer()},
        {"cardLevel", m_terminal.cardLevel()},
        {"pendingTransactions", pendingTransactions()},
        {"uptimeSec", m_terminal.uptime()},
        {"network", QJsonObject{{"ipv4", net.ipv4}, {"gway", net.gateway}, {"dns", QJsonArray{net.dns0, net.dns1}}}},
        {"status", deviceStatus()},
        {"config", configList()},
        {"configUpdatedAt", utcText(m_config.lastModified())},
    };
}

Deferred<> CardBO::heartbeat()
{
    return request(m_client.post(createUrl(kApiPath + QStringLiteral("heartbeat")), heartbeatBody(), RequestTimeout),
                   &CardBO::handleHeartbeatResponse);
}

bool CardBO::handleHeartbeatResponse(int status, const QJsonValue& body)
{
    const QJsonObject answer = body.toObject();
    info(QStringLiteral("Heartbeat response received : status=%1").arg(status));
    info(logged(body));
    // A body that is not an object only warns: every step below then finds empty values and does
    // nothing. The heartbeat still counts as contact and is accepted.
    if (!body.isObject())
        warn(QStringLiteral("WARN: Heartbeat response is not a JSON object"));

    const QString blacklist = answer.value(QStringLiteral("blacklistVersion")).toString();
    if (!blacklist.isEmpty() && blacklist != blacklistVer()) {
        warn(QStringLiteral("WARN: New blacklist version available : %1 ").arg(blacklist));
        // The announced version goes as the "after" value. It is stored only once the update
        // succeeds, so a failed update is retried when the next heartbeat announces the version
        // again. The heartbeat itself does not wait for it.
        updateBlacklist(blacklist).done(
            [this, blacklist]() { m_database.setParam(QStringLiteral("blacklistVer"), blacklist); });
    }

    const QString software = answer.value(QStringLiteral("softwareVersion")).toString();
    const QString installed = m_terminal.softwareVersion();
    if (!software.isEmpty() && installed.isEmpty()) {
        // Compared with an unknown installed version every announcement
        // would differ, and the running version be installed again.
        warn(QStringLiteral("WARN: Installed software version unknown. Ignoring announced version : %1").arg(software));
    } else if (!software.isEmpty() && software != installed) {
        const QString url = answer.value(QStringLiteral("softwareUrl")).toString();
        const QString md5 = answer.value(QStringLiteral("softwareMd5")).toString();
        warn(QStringLiteral("WARN: New software version available : %1").arg(software));
        // Called on every heartbeat while the announced and installed versions differ, not only
        // the first time.
        m_terminal.triggerUpdate(software, url, md5);
    }

    const QDateTime backend =
        QDateTime::fromString(answer.value(QStringLiteral("configUpdatedAt")).toString(), Qt::ISODate);
    if (backend.isValid()) {
        const QDateTime local = m_config.lastModified();
        // Both times are compared in UTC, so offsets do not matter: a backend time of 12:00Z
        // against a local time of 13:30+02:00 (11:30Z) applies the configuration. A local time
        // that was never set always applies it.
        if (!local.isValid() || local.toUTC() < backend.toUTC()) {
            warn(QStringLiteral("WARN: New configuration received (backend=%1, local=%2)")
                     .arg(backend.toLocalTime().toString(Qt::ISODate), local.toString(Qt::ISODate)));
            const QJsonValue config = answer.value(QStringLiteral("config"));
            if (config.isArray())
                applyConfig(config.toArray());
            else
                warn(QStringLiteral("WARN: Ignoring configuration that is not an array"));
        }
    }

    const QJsonArray commands = answer.value(QStringLiteral("commands")).toArray();
    for (const QJsonValue& element : commands) {
        const QJsonObject command = element.toObject();
        // Going through a variant turns a numeric id such as 7 into "7". An element that is not an
        // object reads as empty and is skipped below for lacking an id.
        const QString id = command.value(QStringLiteral("id")).toVariant().toString();
        const QString text = command.value(QStringLiteral("command")).toString();
        // Without an id there is nothing to answer to; a missing command
        // text still goes on, so the back office hears it is unknown.
        if (id.isEmpty()) {
            warn(QStringLiteral("WARN: Ignoring command without an id : ") + loggedElement(element));
            continue;
        }
        info(QStringLiteral("Received command : id=") + id + QStringLiteral(" command=") + text);
        emit commandReceived(id, text);
    }

    // Only successful heartbeats refresh the contact time that hasLostComms measures from.
    updateLastComms();
    return true;
}

void CardBO::applyConfig(const QJsonArray& config)
{
    QList<QPair<QString, QVariant>> entries;
    for (const QJsonValue& element : config) {
        const QJsonObject item = element.toObject();
        const QJsonValue name = item.value(QStringLiteral("name"));
        // A key must be a "group/name" text; anything else cannot be stored.
        if (!element.isObject() || !name.isString() || !name.toString().contains(QLatin1Char('/'))) {
            warn(QStringLiteral("WARN: Ignoring configuration entry : ") + loggedElement(element));
            continue;
        }
        // Values keep the type their JSON gives them, so a text "30" and the number 30 reach the
        // configuration differently.
        entries << qMakePair(name.toString(), item.value(QStringLiteral("value")).toVariant());
    }
    // Checked as a whole: one refused "mqtt" value holds back the group.
    m_config.setChecked(entries);
}

Deferred<> CardBO::updateBlacklist(const QString& version)
{
    QUrlQuery query;
    // An empty version sends no "after" item at all.
    if (!version.isEmpty())
        query.addQueryItem(QStringLiteral("after"), version);
    return request(m_client.get(createUrl(kApiPath + QStringLiteral("blacklist"), query), RequestTimeout),
                   &CardBO::handleBlacklistResponse);
}

bool CardBO::handleBlacklistResponse(int status, const QJsonValue& body)
{
    info(QStringLiteral("Update Blacklist response received : status=%1").arg(status));
    const QJsonObject answer = body.toObject();
    const QJsonValue shown = Config::maskedBody(body);
    // The whole answer is logged indented, masked as in logged, which can be long for a large
    // list.
    info(shown.isString() ? shown.toString()
                          : QString::fromUtf8(QJsonDocument(shown.toObject()).toJson(QJsonDocument::Indented)));
    // Storing the version of an answer that carried no list would lose that
    // update for good: ask again at the next heartbeat instead.
    if (!body.isObject()) {
        critical(QStringLiteral("ERROR: Blacklist response is not a JSON object"));
        return false;
    }
    auto uids = [](const QJsonValue& value) {
        QStringList list;
        const QJsonArray array = value.toArray();
        for (const QJsonValue& element : array) {
            const QString uid = element.toString().trimmed();
            if (!element.isString() || uid.isEmpty()) {
                warn(QStringLiteral("WARN: Ignoring blacklist entry : ") + loggedElement(element));
                continue;
            }
            list.append(uid);
        }
        return list;
    };
    // A missing or non-array list reads as empty. Additions are applied before removals, so a UID
    // in both lists is added and then removed.
    const QStringList added = uids(answer.value(QStringLiteral("added")));
    const QStringList removed = uids(answer.value(QStringLiteral("removed")));
    for (const QString& uid : added)
        m_database.blacklistAdd(uid);
    for (const QString& uid : removed)
        m_database.blacklistRemove(uid);
    return true;
}

void CardBO::sendCommandResult(const QString& id, const QString& command, bool result, const QString& error)
{
    info(QStringLiteral("Sending command status : id=%1 command=%2, result=%3, error=%4")
             .arg(id, command, result ? QStringLiteral("OK") : QStringLiteral("FAILED"), error));
    const QDateTime now = m_clock->now();
    const int offset = now.offsetFromUtc();
    // A clock in UTC gives a time ending in Z; any other clock gives local time with its numeric
    // offset, such as +02:00.
    const QString executedAt =
        offset == 0 ? now.toUTC().toString(Qt::ISODate) : now.toOffsetFromUtc(offset).toString(Qt::ISODate);
    const QJsonObject body{
        {"id", id}, {"command", command}, {"result", result}, {"error", error}, {"executedAt", executedAt},
    };
    // Nothing waits for this reply. A failure is only logged through handleErrorResponse, which
    // can still move the state to Disabled.
    request(m_client.post(createUrl(kApiPath + QStringLiteral("command/status")), body, RequestTimeout),
            &CardBO::acceptAnswer);
}

Deferred<> CardBO::sendProgress(const QString& operation, int progress)
{
    info(QStringLiteral("Sending progress : [%1%%] %2").arg(progress).arg(operation));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("progress"), QString::number(progress));
    query.addQueryItem(QStringLiteral("operation"), operation);
    // The body is empty; the progress and operation travel in the query.
    return request(m_client.put(createUrl(kApiPath + QStringLiteral("operation/status"), query), QJsonValue(),
                                RequestTimeout),
                   &CardBO::acceptAnswer);
}

Deferred<> CardBO::clearProgress()
{
    return request(m_client.del(createUrl(kApiPath + QStringLiteral("operation/status")), RequestTimeout),
                   &CardBO::acceptAnswer);
}

bool CardBO::acceptAnswer(int, const QJsonValue&)
{
    // Used where any reply that arrives is enough; only a failed request rejects.
    return true;
}

// ---- Stored transactions ------------------------------------------------

void CardBO::sendTransaction(Transaction::Ptr trans)
{
    if (!trans) {
        warn(QStringLiteral("WARN: Ignoring empty transaction"));
        return;
    }
    // The transaction is stored before any sending, so it survives a failed send. If storing
    // fails, retryUnsaved at the start of the next step tries again at once. The step may then
    // send an older due transaction first.
    storeTransaction(trans);
    processPendingTransactions();
}

int CardBO::retryDelaySec(int attempts)
{
    // Attempts 1 to 3 wait 60 s, 4 to 6 wait 15 min, 7 to 9 wait 1 h, and from 10 on wait 6 h;
    // zero or negative counts also wait 60 s.
    if (attempts <= 3)
        return 60;
    if (attempts <= 6)
        return 900;
    if (attempts <= 9)
        return 3600;
    return 21600;
}

bool CardBO::isRetryStatus(int status)
{
    // No answer (also a refused redirect), authentication troubles, time-outs,
    // rate limits and server errors pass; anything else is a refusal.
    return status <= 0 || status == 401 || status == 403 || status == 408 || status == 429 ||
           (status >= 500 && status <= 599);
}

QDateTime CardBO::nextSendDate(int attempts) const
{
    return m_clock->now().addSecs(retryDelaySec(attempts));
}

void CardBO::processPendingTransactions()
{
    // Held writes go first, so a transaction just stored in the file can be chosen in this same
    // step.
    retryUnsaved();
    // With a transaction in flight this step ends without sending whatever is
    // due, so the rows are read only when one can go.
    if (!m_sendLock.tryLock())
        return;
    int due = 0;
    // The due count includes the transaction returned, so 5 due logs remaining=4.
    const Transaction::Ptr trans = nextDueTransaction(&due);
    if (!trans) {
        m_sendLock.unlock();
        return;
    }
    // The timer stays off while a send is in flight; once it completes, the timer is restarted and
    // the next due row is tried at once, so a backlog drains back to back.
    m_pendingTimer.stop();
    info(QStringLiteral("Sending transaction (remaining=%1) : %2").arg(due - 1).arg(trans->toString()));
    transmitTransaction(trans).done([this]() {
        m_sendLock.unlock();
        m_pendingTimer.start(PendingInterval);
        processPendingTransactions();
    });
}

Deferred<> CardBO::transmitTransaction(Transaction::Ptr trans)
{
    Deferred<> result;
    ++m_inFlight;
    // Unlike request, no handler decides here, and handleErrorResponse is reached only through
    // handleTransResponse.
    m_client.post(createUrl(kApiPath + QStringLiteral("transaction")), trans->toJson(), RequestTimeout)
        .done([this, trans, result](int status, QJsonValue body) {
            --m_inFlight;
            handleTransResponse(trans, status, body);
            result.resolve();
        })
        .fail([this, trans, result](int status, QJsonValue body) {
            --m_inFlight;
            handleTransResponse(trans, status, body);
            // Both paths resolve, so the send lock taken in processPendingTransactions is always
            // released once the reply settles.
            result.resolve();
        });
    return result;
}

void CardBO::handleTransResponse(Transaction::Ptr trans, int status, const QJsonValue& body)
{
    Transaction::SendDetails& details = trans->sendDetails();
    // Starts as PENDING, so any answer that is not success or refusal keeps the row queued.
    details.status = QStringLiteral("PENDING");
    details.sendDate = m_clock->now();
    details.attempts += 1;
    details.respStatus = status;
    details.respData = body.toObject();

    // Only these two codes count as delivered: a 204, for example, is neither, so it is logged as
    // an error and, not being a retry status, marked FAILED.
    if (status == 200 || status == 201) {
        details.status = QStringLiteral("OK");
        details.schedDate = QDateTime();
        info(QStringLiteral("Transaction sent successfully : ") + trans->toString());
    } else {
        handleErrorResponse(status, body);
        if (isRetryStatus(status)) {
            // Uses the count just incremented: a third failed attempt waits 60 s, a fourth 900 s.
            details.schedDate = nextSendDate(details.attempts);
            info(QStringLiteral("Scheduling re-transmit at %1 (attempts=%2) : %3")
                     .arg(details.schedDate.toString(Qt::ISODate))
                     .arg(details.attempts)
                     .arg(trans->toString()));
        } else {
            details.status = QStringLiteral("FAILED");
            details.schedDate = QDateTime();
            warn(QStringLiteral("WARN: Transaction will not be re-transmitted : %1").arg(trans->toString()));
        }
    }
    if (!writeOutcome(trans)) {
        warn(QStringLiteral("WARN: Could not record the delivery of %1, holding it until it is written")
                 .arg(trans->uuid()));
        const bool wasHeld = heldTransactions() > 0;
        // Keyed by UUID, so a later outcome for the same transaction replaces the earlier one.
        // nextDueTransaction skips these keys, so the row, still pending in the file, is not sent
        // again meanwhile.
        m_unsavedOutcomes.insert(trans->uuid(), trans);
        announceHeld(wasHeld);
    }
    // Emitted even when the outcome could not be written, with the status held in memory.
    emit transactionProcessed(trans->uuid(), details.status);
}

bool CardBO::storeTransaction(const Transaction::Ptr& trans)
{
    switch (m_database.transAdd(trans)) {
    // A duplicate counts as stored, since the file already has the row.
    case Database::Stored:
        return true;
    case Database::Duplicate:
        warn(QStringLiteral("WARN: Transaction already stored, dropping the copy : ") + trans->toString());
        return true;
    case Database::Failed:
        break;
    }
    // The check is made on the held list itself, so retrying the same transaction does not log it
    // or announce it twice.
    if (!m_unsavedInserts.contains(trans)) {
        // Until it is stored the record lives only here: the log is where it
        // can be recovered from should the program end first. Once only.
        QJsonObject record = trans->toJson();
        record.insert(QStringLiteral("errorDetails"), trans->errorDetails()); // whatever the type
        critical(QStringLiteral("ERROR: Could not store transaction, holding it in memory : %1 (%2)")
                     .arg(compact(record), m_database.lastError()));
        const bool wasHeld = heldTransactions() > 0;
        m_unsavedInserts.append(trans);
        announceHeld(wasHeld);
    }
    // Also while stopped, the next tick tries again.
    if (!m_pendingTimer.isActive())
        m_pendingTimer.start(PendingInterval);
    return false;
}

bool CardBO::writeOutcome(const Transaction::Ptr& trans)
{
    // True only when the database accepts the update.
    return m_database.transUpdate(trans);
}

// One write refused means the file still refuses them: the rest wait for
// the next round rather than each failing (and being logged) in turn.
void CardBO::retryUnsaved()
{
    // The early return ensures that, below, something was held when this started, which is why
    // announceHeld is called with true.
    if (heldTransactions() == 0)
        return;
    bool refused = false;
    // Inserts go first and in the order they were held; outcomes are not tried at all once an
    // insert is refused.
    while (!m_unsavedInserts.isEmpty()) {
        const Transaction::Ptr trans = m_unsavedInserts.first();
        const Database::AddResult result = m_database.transAdd(trans);
        if (result == Database::Failed) {
            refused = true;
            break;
        }
        m_unsavedInserts.removeFirst();
        if (result == Database::Stored)
            info(QStringLiteral("Stored transaction kept in memory : ") + trans->toString());
        else
            warn(QStringLiteral("WARN: Transaction already stored, dropping the copy : ") + trans->toString());
    }
    for (auto it = m_unsavedOutcomes.begin(); !refused && it != m_unsavedOutcomes.end();) {
        if (!writeOutcome(it.value())) {
            refused = true;
            break;
        }
        info(QStringLiteral("Recorded delivery held in memory : ") + it.value()->toString());
        it = m_unsavedOutcomes.erase(it);
    }
    if (refused)
        warn(QStringLiteral("WARN: Database still refuses writes (%1) : %2 transaction(s) still held (%3 not "
                            "stored, %4 deliveries not recorded)")
                 .arg(m_database.lastError())
                 .arg(heldTransactions())
                 .arg(unsavedTransactions())
                 .arg(unsavedOutcomes()));
    // Emits false only when every held write got through in this round.
    announceHeld(true);
}

void CardBO::announceHeld(bool wasHeld)
{
    const bool held = heldTransactions() > 0;
    // Emits only on the change between nothing held and something held, not on every addition or
    // removal.
    if (held != wasHeld)
        emit transactionsHeldChanged(held);
}

Transaction::Ptr CardBO::nextDueTransaction(int* due) const
{
    // Due by this link's clock. An attempt whose outcome is not yet on file is
    // not sent again. A row never tried is due from the moment it was stored,
    // and no retry is ever scheduled further ahead than the longest delay: a
    // time beyond that was written before the clock was set back.
    const QDateTime now = m_clock->now();
    // The longest delay is 21600 s, so a retry scheduled later than six hours from now counts as
    // due.
    const QDateTime latest = now.addSecs(retryDelaySec(std::numeric_limits<int>::max()));
    // The UUIDs with unwritten outcomes are excluded; the due count is filled in by the database
    // query.
    return m_database.transNextDue(now, latest, m_unsavedOutcomes.keys(), due);
}

} // namespace Backend

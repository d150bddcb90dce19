/*
 * Implements the service-bus client. A single-shot timer drives checkState, which fetches the
 * version path, sets the state to Online or Error, and re-arms the timer only once the reply has
 * settled. Every request builds its URL under the configured esb/url with createUrl, then sends
 * JSON through the shared HttpClient via getRequest or postRequest. Those two log the masked
 * answer or the error and hand back a Deferred, which the public calls narrow to a single string.
 * Timeout, TLS handling and credentials are read from Config each time they are used, and
 * onConfigChanged re-applies the client settings and the interval.
 */
#include "backend/esb.h"

#include "core/config.h"
#include "core/utils.h"

#include <QAuthenticator>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkReply>

#include <limits>

namespace Backend {

namespace {

const QString VersionPath = QStringLiteral("/app/version");
const QString PermissionPath = QStringLiteral("/integration/internal/cardReader/request");
const QString AlprFrontPath = QStringLiteral("/integration/internal/cardReader/truckAlprFront");
const QString AlprBackPath = QStringLiteral("/integration/internal/cardReader/truckAlprBack");
const QString CommunicationError = QStringLiteral("Communication error");

// Fallbacks used when esb/responseTimeoutMsec or esb/hbIntervalSec is missing, not a number or out
// of range; see responseTimeout and initTimer.
constexpr int DefaultResponseTimeoutMsec = 5000;
constexpr int DefaultIntervalSec = 60;

QJsonArray toArray(const QStringList& list)
{
    return QJsonArray::fromStringList(list);
}

// Text of an answer body for the log, its secrets masked: JSON compact, a
// text as it is.
QString bodyText(const QJsonValue& answer)
{
    const QJsonValue body = Config::maskedBody(answer);
    if (body.isObject())
        return QString::fromUtf8(QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact));
    if (body.isArray())
        return QString::fromUtf8(QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact));
    if (body.isString())
        return body.toString();
    // Null, number and boolean answers reach here; toObject gives an empty object for them, so the
    // log shows "{}".
    return QString::fromUtf8(QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact));
}

} // namespace

QString ESB::timeToJson(const QDateTime& time)
{
    // Converting to UTC first makes ISODate end in "Z" whatever the input's time spec; a null or
    // invalid time gives an empty string, not a JSON null.
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString();
}

QJsonObject ESB::Permission::toJson() const
{
    return QJsonObject{
        { QStringLiteral("timestamp"), timeToJson(timestamp) },
        { QStringLiteral("cardReaderId"), cardReaderId },
        { QStringLiteral("cardId"), cardId },
    };
}

QJsonObject ESB::TruckAlprFront::toJson() const
{
    return QJsonObject{
        { QStringLiteral("timestamp"), timeToJson(timestamp) },
        { QStringLiteral("cardReaderId"), cardReaderId },
        { QStringLiteral("alprId"), alprId },
        { QStringLiteral("cardId"), cardId },
        { QStringLiteral("frontPlateNumber"), frontPlateNumber },
        { QStringLiteral("vehicleType"), vehicleType },
        { QStringLiteral("vehicleColour"), vehicleColour },
        { QStringLiteral("vehicleBrand"), vehicleBrand },
        { QStringLiteral("confidence"), confidence },
        { QStringLiteral("frontImages"), toArray(frontImages) },
        { QStringLiteral("countryCode"), countryCode },
    };
}

QJsonObject ESB::TruckAlprBack::toJson() const
{
    return QJsonObject{
        { QStringLiteral("timestamp"), timeToJson(timestamp) },
        { QStringLiteral("cardReaderId"), cardReaderId },
        { QStringLiteral("backAlprId"), backAlprId },
        { QStringLiteral("sideAlprId"), sideAlprId },
        { QStringLiteral("cardId"), cardId },
        { QStringLiteral("backPlateNumber"), backPlateNumber },
        { QStringLiteral("vehicleType"), vehicleType },
        { QStringLiteral("vehicleColour"), vehicleColour },
        { QStringLiteral("vehicleBrand"), vehicleBrand },
        { QStringLiteral("confidence"), confidence },
        { QStringLiteral("backImages"), toArray(backImages) },
        { QStringLiteral("containerISOCode"), containerISOCode },
        { QStringLiteral("containerImages"), toArray(containerImages) },
        { QStringLiteral("countryCode"), countryCode },
    };
}

ESB::ESB(Config& config, QObject* parent) : QObject(parent), config(config)
{
    connect(&config, &Config::configChanged, this, &ESB::onConfigChanged);
    connect(&timer, &QTimer::timeout, this, &ESB::checkState);
    connect(&client, &HttpClient::authRequired, this, &ESB::onAuthRequired);
    // The headers are set at once: a lane may ask for permission before the
    // first poll, and without them its JSON would go out as a form.
    initClient();

    // The first poll waits a random 1 to 10 s, and the settings are applied again just before it,
    // so config changes made in the meantime take effect.
    QTimer::singleShot(Utils::random(1, 10) * 1000, this, [this]() {
        initClient();
        initTimer();
        checkState();
    });
}

QString ESB::stateToStr(State state)
{
    // The enumerator's name from the Qt meta-object, so Online gives "Online"; a value outside the
    // enum gives an empty string.
    return QString::fromLatin1(QMetaEnum::fromType<State>().valueToKey(state));
}

void ESB::initClient()
{
    client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    client.setHeader(QStringLiteral("User-Agent"), QStringLiteral("kvet/terminal"));
    // Read on every call, so a change of esb/ignoreSslErrors takes effect when onConfigChanged
    // runs this again.
    client.setIgnoreSslErrors(config.get(QStringLiteral("esb/ignoreSslErrors")).toBool());
}

void ESB::initTimer()
{
    const QVariant value = config.get(QStringLiteral("esb/hbIntervalSec"));
    bool ok = false;
    qint64 seconds = value.toLongLong(&ok);
    // A poll that is never armed again would leave the state frozen.
    if (!ok || seconds < 0) {
        qWarning().noquote().nospace() << "[Backend::ESB] WARN: Invalid esb/hbIntervalSec : " << value.toString()
                                       << ", using " << DefaultIntervalSec;
        seconds = DefaultIntervalSec;
    }
    // Clamped twice so neither the multiplication nor the int cast can overflow: 3000000 s gives
    // 3000000000 ms, which is cut to 2147483647 ms. An interval of 0 is accepted and fires as soon
    // as the event loop runs.
    const qint64 msec = qMin<qint64>(qMin<qint64>(seconds, std::numeric_limits<int>::max()) * 1000,
                                     std::numeric_limits<int>::max());
    // Single-shot: checkState re-arms it only when a poll has settled, so the next poll starts one
    // interval after the previous reply or failure, not on a fixed beat.
    timer.setSingleShot(true);
    timer.setInterval(int(msec));
}

int ESB::responseTimeout() const
{
    const QVariant value = config.get(QStringLiteral("esb/responseTimeoutMsec"));
    bool ok = false;
    const qint64 msec = value.toLongLong(&ok);
    // The HTTP client waits without limit for 0; a request must not.
    if (!ok || msec <= 0) {
        qWarning().noquote().nospace() << "[Backend::ESB] WARN: Invalid esb/responseTimeoutMsec : "
                                       << value.toString() << ", using " << DefaultResponseTimeoutMsec;
        return DefaultResponseTimeoutMsec;
    }
    // A value beyond int range, such as 10000000000, is cut to 2147483647 ms; "abc" or -1 gives
    // 5000.
    return int(qMin<qint64>(msec, std::numeric_limits<int>::max()));
}

void ESB::checkState()
{
    const QUrl url = config.get(QStringLiteral("esb/url")).toUrl();
    // An invalid URL leaves the timer unarmed, so polling stops until onConfigChanged calls this
    // again.
    if (!url.isValid()) {
        setState(Stopped, QStringLiteral("Invalid URL"));
        return;
    }
    requestVersion()
        .done([this](const QString& version) {
            setVersion(version);
            setLastComms(QDateTime::currentDateTime());
            setState(Online, QString());
            // Version and last-contact time change only on success; after a failure they keep the
            // values of the last good poll.
            timer.start();
        })
        .fail([this](const QString&) {
            setState(Error, CommunicationError);
            timer.start();
        });
}

Deferred<QString> ESB::requestVersion()
{
    Deferred<QString> result;
    getRequest(createUrl(VersionPath))
        .done([result](const QJsonObject& body) {
            // A reply without this key still resolves, with an empty version, and so still counts
            // as Online.
            result.resolve(body.value(QStringLiteral("Deployed Version")).toString());
        })
        .fail([result](const QJsonObject&) { result.reject(QString()); });
    return result;
}

Deferred<QJsonObject> ESB::getRequest(const QUrl& url)
{
    qInfo().noquote().nospace() << "[Backend::ESB] Sending ESB GET request";
    Deferred<QJsonObject> result;
    client.get(url, responseTimeout())
        .done([result](int, const QJsonValue& body) {
            qInfo().noquote().nospace() << "[Backend::ESB] Received response : " << bodyText(body);
            // toObject gives an empty object for a body that is not a JSON object, so callers then
            // find every key missing.
            result.resolve(body.toObject());
        })
        .fail([this, result](int status, const QJsonValue& body) {
            handleErrorResponse(status, body);
            result.reject(body.toObject());
        });
    return result;
}

Deferred<QJsonObject> ESB::postRequest(const QUrl& url, const QJsonObject& body)
{
    qInfo().noquote().nospace() << "[Backend::ESB] Sending ESB request";
    Deferred<QJsonObject> result;
    client.post(url, body, responseTimeout())
        .done([result](int, const QJsonValue& answer) {
            qInfo().noquote().nospace() << "[Backend::ESB] Received response : " << bodyText(answer);
            result.resolve(answer.toObject());
        })
        .fail([this, result](int status, const QJsonValue& answer) {
            handleErrorResponse(status, answer);
            result.reject(answer.toObject());
        });
    return result;
}

void ESB::handleErrorResponse(int status, const QJsonValue& body)
{
    // A string body is logged as it is; any other value goes through toObject, so an array or a
    // number logs as "{}".
    const QString text = body.isString() ? bodyText(body) : bodyText(body.toObject());
    qCritical().noquote().nospace() << "[Backend::ESB] ERROR: Operation failed : (" << status << ") " << text;
}

QUrl ESB::createUrl(const QString& path) const
{
    QUrl url = config.get(QStringLiteral("esb/url")).toUrl();
    // Joins the configured base path and the fixed path with exactly one slash: base "/api/" with
    // "/app/version" gives "/api/app/version", and an empty base gives "/app/version". Scheme,
    // host, port, user info and query of esb/url are kept.
    QString full = url.path(QUrl::FullyDecoded);
    if (full.endsWith(QLatin1Char('/')))
        full.chop(1);
    if (!path.startsWith(QLatin1Char('/')))
        full += QLatin1Char('/');
    full += path;
    url.setPath(full, QUrl::DecodedMode);
    return url;
}

Deferred<QString> ESB::permissionRequest(const Permission& p)
{
    Deferred<QString> result;
    postRequest(createUrl(PermissionPath), p.toJson())
        .done([this, result](const QJsonObject& answer) {
            const QString code = answer.value(QStringLiteral("code")).toString();
            const QString description = answer.value(QStringLiteral("description")).toString();
            // Only the exact, case-sensitive code "OPEN" grants passage; any other code, including
            // an empty one from a reply that lacks it, rejects with the description.
            if (code == QLatin1String("OPEN"))
                result.resolve(code);
            else
                result.reject(description);
            // Emitted after the Deferred is settled, for a grant and a refusal alike, carrying the
            // raw code.
            emit permissionResponse(code, description);
        })
        .fail([this, result](const QJsonObject&) {
            result.reject(CommunicationError);
            // A transport or HTTP failure emits an empty code, which tells it apart from a refusal
            // by the bus.
            emit permissionResponse(QString(), CommunicationError);
        });
    return result;
}

Deferred<QString> ESB::sendAlprFront(const TruckAlprFront& r)
{
    qInfo().noquote().nospace() << "[Backend::ESB] Sending 'Truck ALPR Front' data";
    return postPlateData(AlprFrontPath, r.toJson());
}

Deferred<QString> ESB::sendAlprBack(const TruckAlprBack& r)
{
    return postPlateData(AlprBackPath, r.toJson());
}

Deferred<QString> ESB::postPlateData(const QString& path, const QJsonObject& body)
{
    Deferred<QString> result;
    postRequest(createUrl(path), body)
        .done([result](const QJsonObject& answer) {
            // A success body without "eventId" resolves with an empty string rather than
            // rejecting.
            result.resolve(answer.value(QStringLiteral("eventId")).toString());
        })
        .fail([result](const QJsonObject& answer) {
            result.reject(answer.value(QStringLiteral("error")).toString());
        });
    return result;
}

void ESB::setState(State state, const QString& reason)
{
    // State and reason must both be unchanged to skip, so a new reason in the same state is still
    // logged and signalled, e.g. "State changed : (2) Error (reason=Communication error)".
    if (m_state == state && m_reason == reason)
        return;
    const QString reasonText = reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QLatin1Char(')');
    qInfo().noquote().nospace() << "[Backend::ESB] "
                                << QStringLiteral("State changed : (%1) %2 %3")
                                       .arg(int(state))
                                       .arg(stateToStr(state), reasonText);
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void ESB::setVersion(const QString& version)
{
    if (m_version == version)
        return;
    m_version = version;
    emit versionChanged();
}

void ESB::setLastComms(const QDateTime& lastComms)
{
    if (m_lastComms == lastComms)
        return;
    m_lastComms = lastComms;
    emit lastCommsChanged();
}

void ESB::onAuthRequired(QNetworkReply* reply, QAuthenticator* authenticator)
{
    const QUrl url = config.get(QStringLiteral("esb/url")).toUrl();
    // Credentials are the percent-decoded user info of esb/url, read afresh on each challenge, so
    // "%40" in the URL is sent as "@".
    authenticator->setUser(url.userName(QUrl::FullyDecoded));
    authenticator->setPassword(url.password(QUrl::FullyDecoded));
}

void ESB::onConfigChanged(const QVariantMap& changes)
{
    // Only changes that Config::contains matches against the esb/ pattern re-apply anything; other
    // settings are ignored here.
    if (!Config::contains(changes, QStringLiteral("esb\\/.+")))
        return;
    qWarning().noquote().nospace() << "[Backend::ESB] WARN: Configuration changed. Applying.";
    initClient();
    // The timer takes its new interval before checkState, so the poll started here re-arms it with
    // that interval once it settles.
    initTimer();
    checkState();
}

} // namespace Backend

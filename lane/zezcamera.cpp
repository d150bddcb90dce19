/*
 * Base for HTTP-reached cameras. It polls device information on a timer and triggers a capture
 * with a retry budget. It waits for pushed plate or container messages, and patches the camera's
 * reading-application XML with attributes from a local JSON settings file. All requests share
 * m_client, whose Content-Type header is switched between JSON and XML before requests. Trigger
 * and wait deferreds are tracked so the destructor can reject the ones still open. Subclasses
 * implement processData; handleTCPMessage calls it and broadcasts the outcome through
 * processDataFinished, which reaches only waits set up before the message arrives.
 */
#include "lane/zezcamera.h"

#include "core/config.h"

#include <QAuthenticator>
#include <QNetworkReply>
#include <QCoreApplication>
#include <QDebug>
#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QVariant>

#include <limits>

// Used in the rejections the destructor sends to open triggers and waits.
const QString ZEZCamera::RemovedReason = QStringLiteral("Camera removed");

namespace
{

// The answer text of a rejection: the body when it is a JSON string.
QString answerText(const QJsonValue& answer)
{
    // A non-string body, such as a JSON object, gives an empty text.
    return answer.isString() ? answer.toString() : QString();
}

} // namespace

ZEZCamera::ZEZCamera(const QUrl& url, QObject* parent) : QObject(parent), m_url(url)
{
    // Registering the type lets Result travel through queued signal connections.
    qRegisterMetaType<ZEZCamera::Result>("ZEZCamera::Result");
    qInfo().noquote().nospace() << "[ZEZCamera] Camera url : " << Config::shownUrl(url);

    // Credentials come from the configured URL, fully decoded. The direct connection fills the
    // authenticator before the signal returns.
    connect(&m_client, &HttpClient::authRequired, this, [this](QNetworkReply*, QAuthenticator* authenticator) {
        authenticator->setUser(m_url.userName(QUrl::FullyDecoded));
        authenticator->setPassword(m_url.password(QUrl::FullyDecoded));
    }, Qt::DirectConnection);

    // The first information request goes out at once. The timer is connected here but only started
    // by a positive setStatusIntervalMsec.
    retrieveCameraInfo();
    connect(&m_statusTimer, &QTimer::timeout, this, &ZEZCamera::retrieveCameraInfo);
}

ZEZCamera::~ZEZCamera()
{
    stop();
    // The HTTP client drops its running requests with it, so their results
    // would never come: whoever waits on this camera learns it now. Handlers
    // run here and must not reach back into the camera.
    const QList<Deferred<QString> > triggers = m_openTriggers;
    const QList<Deferred<ZEZCamera::Result> > waits = m_openWaits;
    m_openTriggers.clear();
    m_openWaits.clear();
    const QString type = m_type;
    for (const Deferred<QString>& trigger : triggers) {
        // Only deferreds still at state 0 are rejected; the others keep their outcome.
        if (trigger.state() == 0)
            trigger.reject(RemovedReason);
    }
    for (const Deferred<ZEZCamera::Result>& wait : waits) {
        if (wait.state() == 0)
            wait.reject(Result{ QStringLiteral("[%1] %2").arg(type, RemovedReason), {} });
    }
}

void ZEZCamera::setType(const QString& value)
{
    if (m_type == value)
        return;
    m_type = value;
    // The title follows the type through the mapping in setTitle.
    setTitle(value);
    emit typeChanged();
}

void ZEZCamera::setTitle(const QString& value)
{
    if (m_title == value)
        return;
    if (value == QLatin1String("alpr1"))
        m_title = QStringLiteral("ALPR Front");
    else if (value == QLatin1String("alpr2"))
        m_title = QStringLiteral("ALPR Back");
    else
        m_title = value;
    emit titleChanged();
}

void ZEZCamera::setUrl(const QUrl& value)
{
    if (m_url == value)
        return;
    m_url = value;
    emit urlChanged();
}

void ZEZCamera::setModel(const QString& value)
{
    if (m_model == value)
        return;
    m_model = value;
    emit modelChanged();
}

void ZEZCamera::setFirmwareVersion(const QString& value)
{
    if (m_firmwareVersion == value)
        return;
    m_firmwareVersion = value;
    emit firmwareVersionChanged();
}

void ZEZCamera::setSerialNumber(const QString& value)
{
    if (m_serialNumber == value)
        return;
    m_serialNumber = value;
    emit serialNumberChanged();
}

void ZEZCamera::setStatus(const QString& value)
{
    if (m_status == value)
        return;
    m_status = value;
    emit statusChanged();
}

void ZEZCamera::setLastCommunication(const QDateTime& value)
{
    if (m_lastCommunication == value)
        return;
    m_lastCommunication = value;
    emit statusChanged();
}

void ZEZCamera::setResponseTimeoutMsec(int value)
{
    // Stored without a signal; zero or a negative value makes requestTimeout use the client
    // default.
    m_responseTimeoutMsec = value;
}

void ZEZCamera::setStatusIntervalMsec(int value)
{
    if (m_statusIntervalMsec == value)
        return;
    m_statusIntervalMsec = value;
    // A repeating 0 ms timer would poll the camera without pause.
    if (value > 0)
        m_statusTimer.start(value);
    else
        m_statusTimer.stop();
}

QString ZEZCamera::applicationPath() const
{
    // Matches on a substring, so "alpr1" and "alpr2" share the path, and any other type gets an
    // empty one.
    if (m_type.contains(QLatin1String("alpr")))
        return QStringLiteral("/local/Rurodiraz/");
    if (m_type.contains(QLatin1String("ccr")))
        return QStringLiteral("/local/Durezoduvuvu/");
    return QString();
}

void ZEZCamera::stop()
{
    if (m_statusTimer.isActive())
        m_statusTimer.stop();
}

int ZEZCamera::wholeNumber(const QVariant& value)
{
    // Only doubles are range-checked, with bounds widened by half, and these are how JSON numbers
    // arrive after toVariantMap. Out-of-range values and NaN, for which both comparisons fail,
    // give 0; 3e10 gives 0.
    if (value.type() == QVariant::Double) {
        const double number = value.toDouble();
        if (!(number > double(std::numeric_limits<int>::min()) - 0.5
              && number < double(std::numeric_limits<int>::max()) + 0.5))
            return 0;
    }
    return value.toInt();
}

QString ZEZCamera::prefix() const
{
    // Example: type "alpr1" gives "[ZEZCamera] [alpr1] ".
    return QStringLiteral("[ZEZCamera] [%1] ").arg(m_type);
}

void ZEZCamera::logInfo(const QString& text) const
{
    qInfo().noquote().nospace() << prefix() << text;
}

void ZEZCamera::logSummary(const QString& text)
{
    qInfo().noquote().nospace() << "[ZEZCamera] " << text;
}

void ZEZCamera::logCritical(const QString& text) const
{
    qCritical().noquote().nospace() << prefix() << text;
}

QUrl ZEZCamera::requestUrl(const QString& path) const
{
    // Keeps only the host of the configured URL: the scheme becomes http, and port, path and user
    // info are dropped. Credentials reach the camera through the authRequired handler instead.
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(m_url.host());
    url.setPath(path);
    return url;
}

int ZEZCamera::requestTimeout() const
{
    // Example: a timeout of 0 gives HttpClient::DefaultTimeout.
    return m_responseTimeoutMsec > 0 ? m_responseTimeoutMsec : HttpClient::DefaultTimeout;
}

// Walks backwards so removeAt does not skip the entry that slides into place. It runs before each
// new trigger or wait so the lists do not grow without end.
void ZEZCamera::pruneSettled()
{
    for (int i = m_openTriggers.size() - 1; i >= 0; --i)
        if (m_openTriggers.at(i).state() != 0)
            m_openTriggers.removeAt(i);
    for (int i = m_openWaits.size() - 1; i >= 0; --i)
        if (m_openWaits.at(i).state() != 0)
            m_openWaits.removeAt(i);
}

// --- device information ----------------------------------------------------

void ZEZCamera::retrieveCameraInfo()
{
    logInfo(QStringLiteral("retrieveCameraInfo"));
    // The JSON header is set again here because configuration requests switch the shared client to
    // XML.
    m_client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    QJsonObject body;
    body.insert(QStringLiteral("apiVersion"), QStringLiteral("1.3"));
    body.insert(QStringLiteral("method"), QStringLiteral("getAllProperties"));
    m_client.post(requestUrl(QStringLiteral("/axis-cgi/basicdeviceinfo.cgi")), body, requestTimeout())
        .done([this](int, QJsonValue answer) { parseCameraInfo(answer); })
        .fail([this](int status, QJsonValue answer) {
            logCritical(QStringLiteral("ERROR status : %1 - %2").arg(status).arg(answerText(answer)));
            setStatus(QStringLiteral("OFF"));
        });
}

void ZEZCamera::parseCameraInfo(const QJsonValue& answer)
{
    logInfo(QStringLiteral("parseCameraInfo"));
    // Missing levels give empty objects, so the fields become empty strings while the status still
    // turns ON.
    const QJsonObject properties =
        answer.toObject().value(QLatin1String("data")).toObject().value(QLatin1String("propertyList")).toObject();
    setStatus(QStringLiteral("ON"));
    setModel(properties.value(QLatin1String("ProdFullName")).toVariant().toString());
    setFirmwareVersion(properties.value(QLatin1String("Version")).toVariant().toString());
    setSerialNumber(properties.value(QLatin1String("SerialNumber")).toVariant().toString());
    setLastCommunication(QDateTime::currentDateTime());
    logInfo(QStringLiteral("Camera Name : ") + m_model + QStringLiteral(", FirmwareVersion : ") + m_firmwareVersion
            + QStringLiteral(", SerialNumber : ") + m_serialNumber + QStringLiteral(", Last Communication : ")
            + m_lastCommunication.toString(Qt::ISODateWithMs));
}

// --- trigger ---------------------------------------------------------------

Deferred<QString> ZEZCamera::startCameraProcess(QString triggerId, int retries)
{
    logInfo(QStringLiteral("startCameraProcess"));
    // The id and budget live in members that every retry reads, so a new call replaces them for
    // any attempt still retrying.
    m_triggerId = triggerId;
    m_retries = retries;
    pruneSettled();

    Deferred<QString> outcome;
    // Tracked so the destructor can reject it if it is still open.
    m_openTriggers.append(outcome);
    const QString type = m_type;
    outcome
        .done([type](QString) {
            qInfo().noquote().nospace() << "[ZEZCamera] [" << type << "] Successful trigger, wait for Camera Post";
        })
        .fail([type](QString reason) {
            qInfo().noquote().nospace() << "[ZEZCamera] [" << type << "] Trigger camera error : " << reason;
        });
    sendCameraTrigger(requestUrl(applicationPath()), outcome);
    return outcome;
}

void ZEZCamera::sendCameraTrigger(const QUrl& baseUrl, Deferred<QString> outcome)
{
    logInfo(QStringLiteral("sendCameraTrigger"));
    QUrl url = baseUrl;
    url.setPath(baseUrl.path() + QStringLiteral("trigger.cgi"));
    QUrlQuery query;
    // The id is percent-encoded before it is added as the "id" query item.
    query.addQueryItem(QStringLiteral("id"), QString::fromUtf8(QUrl::toPercentEncoding(m_triggerId)));
    url.setQuery(query);

    // The first accepted attempt decides; a failure sends the next attempt
    // while the budget lasts, and only the last failure rejects.
    m_client.get(url, requestTimeout())
        .done([outcome](int, QJsonValue) {
            if (outcome.state() == 0)
                outcome.resolve(QString());
        })
        .fail([this, baseUrl, outcome](int status, QJsonValue answer) {
            logCritical(QStringLiteral("ERROR status : %1 %2").arg(status).arg(answerText(answer)));
            if (outcome.state() != 0)
                return;
            if (m_retries > 0) {
                --m_retries;
                sendCameraTrigger(baseUrl, outcome);
                return;
            }
            outcome.reject(QStringLiteral("Error"));
        });
}

// --- pushed messages ----------------------------------------------------------

Deferred<ZEZCamera::Result> ZEZCamera::waitTCPDataMessage(int timeoutMsec)
{
    logInfo(QStringLiteral("waitTCPDataMessage"));
    pruneSettled();
    Deferred<ZEZCamera::Result> result;
    m_openWaits.append(result);

    // The context owns the timer and both connections. Its deleteLater removes them together, so
    // each wait settles once.
    auto* context = new QObject(this);
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);

    connect(this, &ZEZCamera::processDataFinished, context, [result, context, timer](ZEZCamera::Result data) {
        if (result.state() != 0)
            return;
        timer->stop();
        context->deleteLater();
        // A result without a reading, such as "Parse Error", rejects the wait.
        if (data.reading)
            result.resolve(data);
        else
            result.reject(data);
    });
    connect(timer, &QTimer::timeout, context, [this, result, context]() {
        if (result.state() != 0)
            return;
        context->deleteLater();
        // Example rejection: "[alpr2] Timeout".
        const QString text = QStringLiteral("[%1] Timeout").arg(m_type);
        qInfo().noquote().nospace() << "[ZEZCamera] " << text;
        result.reject(Result{ text, {} });
    });
    // A negative timeout is clamped to 0, so the timer fires on the next pass of the event loop.
    timer->start(qMax(0, timeoutMsec));
    return result;
}

void ZEZCamera::handleTCPMessage(const QString& path, const QByteArray& body)
{
    logInfo(QStringLiteral("handleCameraPostMessage"));
    // The text stops at the body's first NUL byte.
    qInfo().noquote().nospace() << "[ZEZCamera] Received post message : " << QString::fromUtf8(body.constData());

    QSharedPointer<ZEZReading> reading = ZEZReading::create();
    // Paths are matched by substring, and heartbeat is checked first. Paths matching neither emit
    // nothing, so waits run on to their timeout.
    if (path.contains(QLatin1String("heartbeat"))) {
        qInfo().noquote().nospace() << "[ZEZCamera] ALPR heartbeat";
        parseHeartbeatMessage(body);
    } else if (path.contains(QLatin1String("plate")) || path.contains(QLatin1String("container"))) {
        if (processData(body, reading))
            emit processDataFinished(Result{ QString(), reading });
        else
            emit processDataFinished(Result{ QStringLiteral("Parse Error"), {} });
    }
}

void ZEZCamera::parseHeartbeatMessage(const QByteArray& body)
{
    logInfo(QStringLiteral("parseHeartbeatMessage"));
    // Heartbeats are used only by types containing "alpr".
    if (!m_type.contains(QLatin1String("alpr")))
        return;
    logInfo(QStringLiteral("Heartbeat message received"));
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return;
    const QJsonObject obj = doc.object();
    setSerialNumber(obj.value(QLatin1String("SerialNumber")).toVariant().toString());
    setFirmwareVersion(obj.value(QLatin1String("FirmwareVersion")).toVariant().toString());
    const QJsonValue date = obj.value(QLatin1String("Date"));
    // A Date that is missing, not a string or not ISO with milliseconds stores an invalid time.
    setLastCommunication(date.isString() ? QDateTime::fromString(date.toString(), Qt::ISODateWithMs) : QDateTime());
}

// --- reading-application configuration -----------------------------------------

QString ZEZCamera::settingsFilePath(const QString& configured)
{
    QString name = configured;
    // Example: "./cam.json" becomes "<application dir>/cam.json".
    if (name.startsWith(QLatin1String("./")))
        name = name.mid(2);
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

void ZEZCamera::updateCameraConfiguration(const QString& settingsFile)
{
    logInfo(QStringLiteral("updateCameraConfiguration"));
    // The same URL serves the download and the upload.
    const QUrl url = requestUrl(applicationPath() + QStringLiteral("alpr.cgi"));
    downloadConfiguration(url, settingsFile)
        .done([this, url](int status, QJsonValue data) {
            logInfo(QStringLiteral("Uploading camera configuration was successfull: %1").arg(status));
            // `data` is the patched XML carried as a JSON string.
            uploadConfiguration(url, data);
        })
        .fail([this](int status, QJsonValue answer) {
            logCritical(QStringLiteral("ERROR downloading camera configuration : %1 - %2")
                            .arg(status)
                            .arg(answerText(answer)));
        });
}

Deferred<int, QJsonValue> ZEZCamera::downloadConfiguration(const QUrl& url, const QString& settingsFile)
{
    logInfo(QStringLiteral("downloadConfiguration"));
    Deferred<int, QJsonValue> result;
    // The XML header stays in place until the upload ends, which sets JSON back.
    m_client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/xml"));
    m_client.get(url, requestTimeout())
        .done([this, result, settingsFile](int status, QJsonValue answer) {
            // A non-string answer gives empty XML, which fails to parse below, so the result is
            // rejected with status 0.
            const QByteArray xml = answer.isString() ? answer.toString().toUtf8() : QByteArray();
            const QByteArray patched = parseCameraXMLData(xml, settingsFile);
            // An empty result covers a missing settings file, a missing section and unreadable XML
            // alike.
            if (patched.isEmpty())
                result.reject(0, QJsonValue(QStringLiteral("ERROR: Cannot update XML configuration")));
            else
                result.resolve(status, QJsonValue(QString::fromUtf8(patched)));
        })
        .fail([this, result](int status, QJsonValue answer) {
            logCritical(QStringLiteral("ERROR downloading camera configuration : %1 - %2")
                            .arg(status)
                            .arg(answerText(answer)));
            result.reject(status, answer);
        });
    return result;
}

QByteArray ZEZCamera::parseCameraXMLData(const QByteArray& xml, const QString& settingsFile)
{
    logInfo(QStringLiteral("parseCameraXMLData"));
    const QString path = settingsFilePath(settingsFile);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCritical().noquote().nospace() << "[ZEZCamera] [" << path << "] file does not exist";
        return QByteArray();
    }
    // Unreadable JSON gives an empty object, so the section test below fails.
    const QJsonObject settings = QJsonDocument::fromJson(file.readAll()).object();

    QString section;
    // Matched by prefix here, while applicationPath matches anywhere in the type.
    if (m_type.startsWith(QLatin1String("alpr")))
        section = QStringLiteral("alpr");
    else if (m_type.startsWith(QLatin1String("ccr")))
        section = QStringLiteral("ccr");
    if (section.isEmpty() || !settings.contains(section))
        return QByteArray();
    const QJsonObject tags = settings.value(section).toObject();

    QDomDocument doc;
    if (!doc.setContent(xml)) {
        logInfo(QStringLiteral("XML data Error"));
        return QByteArray();
    }

    // Object keys come sorted: tags and attributes in ascending order.
    for (auto tag = tags.constBegin(); tag != tags.constEnd(); ++tag) {
        const QJsonObject attributes = tag.value().toObject();
        const QDomNodeList elements = doc.elementsByTagName(tag.key());
        for (int i = 0; i < elements.size(); ++i) {
            QDomElement element = elements.at(i).toElement();
            for (auto attr = attributes.constBegin(); attr != attributes.constEnd(); ++attr)
                element.setAttribute(attr.key(), attr.value().toVariant().toString());
        }
    }
    // Written out with one-space indentation.
    return doc.toByteArray(1);
}

void ZEZCamera::uploadConfiguration(const QUrl& url, const QJsonValue& data)
{
    logInfo(QStringLiteral("uploadConfiguration"));
    m_client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/xml"));
    m_client.post(url, data, requestTimeout())
        .done([this](int, QJsonValue) {
            logInfo(QStringLiteral("Uploading camera configuration was successfull!"));
            // JSON is set back on both outcomes, so later information requests go out with it.
            m_client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
        })
        .fail([this](int status, QJsonValue answer) {
            logCritical(QStringLiteral("ERROR uploading camera configuration : %1 - %2")
                            .arg(status)
                            .arg(answerText(answer)));
            m_client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
        });
}

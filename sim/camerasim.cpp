/*
 * Simulates the HTTP side of one camera. Each accepted connection collects bytes until a full
 * header and body have arrived. handle() then picks the answer from the path, the method and the
 * current Faults, and writeAnswer() sends it with Connection: close after the configured delay.
 * Every parsed request is kept in m_requests together with the status it got. A successful trigger
 * arms a data push that starts once the client's connection ends. Data pushes and heartbeats both
 * go through sendPush(), which opens a new connection from the camera's own address to the push
 * target.
 */
#include "sim/camerasim.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace
{

// Largest request the camera takes (its configuration upload included).
constexpr int MaxRequestBytes = 4 * 1024 * 1024;
// A push or a connection that does not finish in this time is dropped.
constexpr int ConnectionLimitMs = 10000;

// What one connection has received so far.
struct Incoming {
    // Grows on every readyRead, even after the answer, but it is only parsed until answered is
    // set.
    QByteArray buffer;
    // Set once a request has been taken or rejected as oversize, so each connection handles at
    // most one request.
    bool answered = false;
};

} // namespace

CameraSim::CameraSim(Kind kind, const QHostAddress& address, QObject* parent)
    : QObject(parent), m_kind(kind), m_address(address)
{
    // Registered so that Request can travel through queued signal connections such as
    // requestReceived.
    qRegisterMetaType<CameraSim::Request>("CameraSim::Request");
    m_pushPath = kind == Plate ? QStringLiteral("/plate") : QStringLiteral("/container");
    m_data = kind == Plate ? samplePlate() : sampleContainer();
    const QString n = QString::number(address.toIPv4Address() & 0xFF);
    m_model = kind == Plate ? QStringLiteral("Sim plate camera") : QStringLiteral("Sim container camera");
    m_firmware = QStringLiteral("1.0.") + n;
    m_serial = QStringLiteral("SIMCAM%1").arg(address.toIPv4Address(), 8, 16, QLatin1Char('0')).toUpper();
    m_configuration = "<?xml version=\"1.0\"?>\n<config><engine mode=\"auto\"/><push host=\"\"/></config>\n";
    // Heartbeats only run once setHeartbeatInterval() starts this timer.
    connect(&m_heartbeat, &QTimer::timeout, this, &CameraSim::pushHeartbeat);
}

CameraSim::~CameraSim()
{
    stop();
}

bool CameraSim::start(quint16 port)
{
    // Restarting replaces the server. Because stop() also halts the heartbeat timer,
    // setHeartbeatInterval() has to be called again after each start().
    stop();
    m_server = new QTcpServer(this);
    connect(m_server, &QTcpServer::newConnection, this, &CameraSim::onNewConnection);
    if (!m_server->listen(m_address, port)) {
        m_error = QStringLiteral("cannot listen on %1:%2: %3").arg(m_address.toString()).arg(port)
                      .arg(m_server->errorString());
        // The hint is added for any port below 1024, whatever the actual reason the listen failed.
        if (port < 1024)
            m_error += QStringLiteral(" (ports below 1024 need root or CAP_NET_BIND_SERVICE)");
        log(QStringLiteral("ERROR: ") + m_error);
        // Deleting the failed server leaves m_server null, so isListening() reports false and a
        // later stop() has nothing to close.
        delete m_server;
        m_server = nullptr;
        return false;
    }
    m_error.clear();
    log(QStringLiteral("listening on %1:%2").arg(m_address.toString()).arg(port));
    return true;
}

void CameraSim::stop()
{
    m_heartbeat.stop();
    if (m_server) {
        m_server->close();
        // Accepted sockets are children of the server, so deleting it also ends any connections
        // still open.
        delete m_server;
        m_server = nullptr;
    }
}

bool CameraSim::isListening() const
{
    // m_server is null before the first successful start() and after stop().
    return m_server && m_server->isListening();
}

QString CameraSim::applicationPath() const
{
    // handle() matches both trigger.cgi and alpr.cgi under this prefix.
    return m_kind == Plate ? QStringLiteral("/local/Rurodiraz/") : QStringLiteral("/local/Durezoduvuvu/");
}

void CameraSim::setPushTarget(const QHostAddress& host, quint16 port)
{
    m_pushHost = host;
    m_pushPort = port;
}

QJsonObject CameraSim::samplePlate(const QString& plate)
{
    return QJsonObject{
        { "plate", plate },           { "country", "Greece" },   { "countrycode", "GR" },
        { "confidence", 87.5 },       { "direction", 1 },        { "directionstr", "approaching" },
        { "id", "1001" },             { "imageid", "img-1001" }, { "blacklist", "false" },
        { "whitelist", "true" },      { "make", "Volvo" },       { "model", "FH16" },
        { "color", "white" },         { "class", "truck" },      { "utcdate", "2026-12-12T10:22:31Z" },
        { "image", "aW1hZ2U=" },      { "plateImage", "cGxhdGU=" },
    };
}

QJsonObject CameraSim::sampleContainer(const QString& code)
{
    return QJsonObject{
        { "containercode", code }, { "date", "2026-12-12T10:22:32" }, { "confidence", 91 },
        { "processingtime", 120 }, { "sizecode", "45G1" },            { "image", "aW1hZ2U=" },
        { "patch", "cGF0Y2g=" },
    };
}

void CameraSim::setDeviceInfo(const QString& model, const QString& firmware, const QString& serial)
{
    m_model = model;
    m_firmware = firmware;
    m_serial = serial;
}

void CameraSim::setHeartbeatInterval(int msec)
{
    // Zero or a negative value stops heartbeats. A positive value (re)starts the timer, and the
    // first heartbeat comes one interval later.
    if (msec > 0)
        m_heartbeat.start(msec);
    else
        m_heartbeat.stop();
}

QList<CameraSim::Request> CameraSim::requests(const QString& part) const
{
    QList<Request> found;
    // A plain substring test on the path without its query, so a part such as "trigger.cgi" also
    // matches any longer path that contains it.
    for (const Request& request : m_requests)
        if (QString::fromUtf8(request.path).contains(part))
            found.append(request);
    return found;
}

QStringList CameraSim::triggerIds() const
{
    QStringList ids;
    const QList<Request> triggers = requests(QStringLiteral("trigger.cgi"));
    for (const Request& request : triggers) {
        const int q = request.target.indexOf('?');
        // A trigger without a query, or without an id item, adds an empty string, so the list
        // keeps one entry per trigger; "?id=7&x=1" gives "7".
        const QUrlQuery query(QString::fromUtf8(q < 0 ? QByteArray() : request.target.mid(q + 1)));
        ids.append(query.queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded));
    }
    return ids;
}

void CameraSim::log(const QString& text) const
{
    qDebug().noquote().nospace() << "[Sim:camera " << m_address.toString() << "] " << text;
}

// --- server side -------------------------------------------------------------

void CameraSim::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // Each connection gets its own Incoming, shared through the readyRead lambda, so a partial
        // request survives between reads.
        auto incoming = QSharedPointer<Incoming>::create();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, incoming]() {
            incoming->buffer.append(socket->readAll());
            // Once the answer has been decided, further bytes are only collected and never parsed
            // as another request.
            if (incoming->answered)
                return;
            // The size check comes before the search for the blank line, so a client that never
            // ends its header is also cut off at 4 MiB.
            if (incoming->buffer.size() > MaxRequestBytes) {
                incoming->answered = true;
                socket->abort();
                return;
            }
            const int end = incoming->buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            Request request;
            // Lines split on '\n' keep their trailing '\r', which the trimmed() calls remove.
            const QList<QByteArray> lines = incoming->buffer.left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            // A malformed request line leaves the method or target empty. handle() then answers it
            // 404, or 401 while credentials are set.
            request.target = first.value(1);
            const int q = request.target.indexOf('?');
            request.path = q < 0 ? request.target : request.target.left(q);
            for (int i = 1; i < lines.size(); ++i) {
                const int colon = lines.at(i).indexOf(':');
                // colon > 0 skips lines that have no name before a colon. A repeated header keeps
                // its last value, because insert() replaces the earlier one.
                if (colon > 0)
                    request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                           lines.at(i).mid(colon + 1).trimmed());
            }
            // A missing or non-numeric Content-Length gives 0, and the body is then taken as
            // empty.
            const int length = request.headers.value("content-length").toInt();
            // Waits for more reads until the whole body is in. With the blank line found at 100
            // and a length of 20, at least 124 bytes are needed.
            if (incoming->buffer.size() - (end + 4) < length)
                return;
            // Bytes past Content-Length are ignored.
            request.body = incoming->buffer.mid(end + 4, length);
            incoming->answered = true;

            bool pushAfter = false;
            const Answer answer = handle(request, &pushAfter);
            // The status is recorded before the request is stored and signalled, so listeners see
            // what the camera will answer even while the answer is still delayed.
            request.status = answer.status;
            m_requests.append(request);
            emit requestReceived(request);
            // The guard turns null if the socket is deleted during the delay, because the client
            // closed or the time limit aborted it. The answer is then skipped, together with any
            // push it would have started.
            QPointer<QTcpSocket> guard(socket);
            QTimer::singleShot(qMax(0, m_faults.answerDelayMs), this, [this, guard, answer, pushAfter]() {
                if (guard)
                    writeAnswer(guard, answer, pushAfter);
            });
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The limit counts from accept, not from the last read. With the socket as context, the
        // timer is dropped if the socket is deleted first.
        QTimer::singleShot(ConnectionLimitMs, socket, [socket]() { socket->abort(); });
    }
}

bool CameraSim::authorized(const Request& request) const
{
    // Credentials are only checked when the user or the password is set; with both empty, every
    // request passes.
    if (m_faults.user.isEmpty() && m_faults.password.isEmpty())
        return true;
    // Compared byte for byte with "Basic " followed by the base64 of "user:password", so any other
    // spelling or encoding gets 401.
    const QByteArray expected =
        "Basic " + (m_faults.user + QLatin1Char(':') + m_faults.password).toUtf8().toBase64();
    return request.headers.value("authorization") == expected;
}

CameraSim::Answer CameraSim::handle(Request& request, bool* pushAfter)
{
    Answer answer;
    const QString path = QString::fromUtf8(request.path);
    log(QStringLiteral("%1 %2").arg(QString::fromUtf8(request.method), QString::fromUtf8(request.target)));

    // Checked first, so while credentials are set even unknown paths answer 401 rather than 404.
    if (!authorized(request)) {
        answer.status = 401;
        answer.reason = "Unauthorized";
        answer.body = "Unauthorized";
        answer.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"camera\"")));
        return answer;
    }

    if (path == QLatin1String("/axis-cgi/basicdeviceinfo.cgi") && request.method == "POST") {
        // Only POST is served here; a GET to this path falls through to 404.
        if (m_faults.infoFailure) {
            answer.status = 500;
            answer.reason = "Internal Server Error";
            answer.body = "device information unavailable";
            return answer;
        }
        const QJsonObject properties{ { "ProdFullName", m_model },
                                      { "Version", m_firmware },
                                      { "SerialNumber", m_serial },
                                      { "Brand", "Sim" } };
        const QJsonObject reply{ { "apiVersion", "1.3" },
                                 { "data", QJsonObject{ { "propertyList", properties } } } };
        answer.contentType = "application/json";
        answer.body = QJsonDocument(reply).toJson(QJsonDocument::Compact);
        return answer;
    }

    if (path == applicationPath() + QLatin1String("trigger.cgi") && request.method == "GET") {
        // Each failed trigger uses up one count. With triggerFailures at 2, the first two triggers
        // get 500 and the third succeeds. Failed triggers never push.
        if (m_faults.triggerFailures > 0) {
            --m_faults.triggerFailures;
            answer.status = 500;
            answer.reason = "Internal Server Error";
            answer.body = "trigger failed";
            return answer;
        }
        // Success arms the data push unless noPush is set.
        answer.body = "OK";
        *pushAfter = !m_faults.noPush;
        return answer;
    }

    if (path == applicationPath() + QLatin1String("alpr.cgi")) {
        // Methods other than GET and POST fall through to 404.
        if (request.method == "GET") {
            answer.contentType = "application/xml";
            answer.body = m_configuration;
            return answer;
        }
        if (request.method == "POST") {
            // The upload replaces the served document as it is, without any check that it is XML.
            m_configuration = request.body;
            ++m_uploads;
            answer.body = "OK";
            return answer;
        }
    }

    answer.status = 404;
    answer.reason = "Not Found";
    answer.body = "Not Found";
    return answer;
}

void CameraSim::writeAnswer(QTcpSocket* socket, const Answer& answer, bool pushAfter)
{
    // The status line uses the answer's reason phrase verbatim.
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + answer.reason + "\r\n";
    bytes += "Content-Type: " + answer.contentType + "\r\n";
    bytes += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    for (const auto& header : answer.headers)
        bytes += header.first + ": " + header.second + "\r\n";
    bytes += "Connection: close\r\n\r\n" + answer.body;
    // The data message follows once the terminal has the whole answer and
    // let go of the connection (or the connection ended otherwise).
    if (pushAfter) {
        const int delay = qMax(0, m_faults.pushDelayMs);
        // pushDelayMs counts from the moment the client's connection ends, not from when the
        // answer was written.
        connect(socket, &QTcpSocket::disconnected, this,
                [this, delay]() { QTimer::singleShot(delay, this, &CameraSim::pushData); });
    }
    socket->write(bytes);
    // disconnectFromHost() waits until the pending bytes are written before closing, so the whole
    // answer goes out first.
    socket->disconnectFromHost();
}

// --- pushes ------------------------------------------------------------------

void CameraSim::pushData()
{
    // With badJson the body is truncated JSON text, still sent with the JSON content type and a
    // matching length.
    const QByteArray body = m_faults.badJson ? QByteArray("{\"plate\": \"ABC") : QJsonDocument(m_data).toJson(QJsonDocument::Compact);
    push(m_pushPath, body);
}

void CameraSim::pushHeartbeat()
{
    const QJsonObject beat{ { "SerialNumber", m_serial },
                            { "FirmwareVersion", m_firmware },
                            { "Date", QDateTime::currentDateTimeUtc().toString(Qt::ISODate) } };
    push(QStringLiteral("/heartbeat"), QJsonDocument(beat).toJson(QJsonDocument::Compact));
}

void CameraSim::push(const QString& path, const QByteArray& body)
{
    QByteArray bytes = "POST " + path.toUtf8() + " HTTP/1.1\r\n";
    // The Host header names the push target. No Connection header is sent.
    bytes += "Host: " + m_pushHost.toString().toUtf8() + ':' + QByteArray::number(m_pushPort) + "\r\n";
    bytes += "Content-Type: application/json\r\n";
    bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    sendPush(path, bytes);
}

void CameraSim::pushRaw(const QByteArray& bytes)
{
    // The bytes go out untouched; the empty path is what the log and pushFinished show for raw
    // pushes.
    sendPush(QString(), bytes);
}

void CameraSim::sendPush(const QString& path, const QByteArray& bytes)
{
    // Counted before the bind, so attempts that fail to bind also count as pushes.
    ++m_pushes;
    log(QStringLiteral("push %1 (%2 bytes) to %3:%4").arg(path).arg(bytes.size()).arg(m_pushHost.toString()).arg(m_pushPort));
    auto* socket = new QTcpSocket(this);
    // The terminal tells its cameras apart by the source address.
    if (!socket->bind(m_address, 0)) {
        log(QStringLiteral("ERROR: cannot bind the push to %1: %2").arg(m_address.toString(), socket->errorString()));
        socket->deleteLater();
        emit pushFinished(path, false);
        return;
    }
    auto reply = QSharedPointer<QByteArray>::create();
    // finish can be reached from disconnected, errorOccurred and the time limit. The shared flag
    // lets only the first of them report and delete the socket.
    auto finished = QSharedPointer<bool>::create(false);
    auto finish = [this, socket, reply, finished, path]() {
        if (*finished)
            return;
        *finished = true;
        // Only a reply starting exactly with "HTTP/1.1 200" counts as answered. A 201 or an
        // HTTP/1.0 reply reports false.
        const bool answered = reply->startsWith("HTTP/1.1 200");
        socket->deleteLater();
        emit pushFinished(path, answered);
    };
    // The request goes out once the connection is up, and the reply is collected across reads
    // until finish runs.
    connect(socket, &QTcpSocket::connected, socket, [socket, bytes]() { socket->write(bytes); });
    connect(socket, &QTcpSocket::readyRead, socket, [socket, reply]() { reply->append(socket->readAll()); });
    connect(socket, &QTcpSocket::disconnected, this, finish);
    connect(socket, &QTcpSocket::errorOccurred, this, [finish](QAbstractSocket::SocketError) { finish(); });
    // Bounds the attempt to ConnectionLimitMs even if the target never answers or closes. With the
    // socket as context, the timer ends with the socket.
    QTimer::singleShot(ConnectionLimitMs, socket, [finish]() { finish(); });
    socket->connectToHost(m_pushHost, m_pushPort);
}

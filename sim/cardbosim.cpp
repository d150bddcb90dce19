/*
 * Simulates a device back office over HTTPS on loopback that demands client certificates.
 * incomingConnection() sets up TLS on each accepted socket. onData() buffers bytes, takeRequest()
 * cuts one complete request off the buffer, answerFor() chooses the reply, and send() writes it
 * while keeping the connection open. answerFor() applies the not-found, disabled and API-key
 * checks first. It then uses a queued scripted reply for the endpoint if there is one, and
 * otherwise serve() builds the normal answer from stored state: the API key, accepted transactions
 * and pending commands. Requests on one connection are answered one at a time, and each is
 * recorded with its status.
 */
#include "sim/cardbosim.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUuid>

namespace
{

const char* const kPrefix = "/api/v1/device/";
// A buffer larger than this that still has no blank line makes the request invalid.
constexpr int kMaxHeader = 64 * 1024;
// A Content-Length above this makes the request invalid.
constexpr int kMaxBody = 16 * 1024 * 1024;

QList<QSslCertificate> readCerts(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A missing or unreadable file gives an empty list, which setCertificates() treats as failure.
    return QSslCertificate::fromData(file.readAll(), QSsl::Pem);
}

} // namespace

CardBOSim::CardBOSim(QObject* parent) : QTcpServer(parent)
{
    // Registered so that Request can pass through queued signal connections.
    qRegisterMetaType<CardBOSim::Request>();
}

CardBOSim::~CardBOSim()
{
    stop();
}

bool CardBOSim::setCertificates(const QString& serverCert, const QString& serverKey, const QString& clientCa)
{
    const QList<QSslCertificate> certs = readCerts(serverCert);
    QFile keyFile(serverKey);
    // Returns false before the key is read when the certificate or the key file fails.
    if (certs.isEmpty() || !keyFile.open(QIODevice::ReadOnly))
        return false;
    m_cert = certs.first();
    // The key is read as RSA in PEM. Any other form gives a null key, and the call then returns
    // false.
    m_key = QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
    m_clientCas = readCerts(clientCa);
    // The certificate stays stored even when this returns false.
    return !m_key.isNull() && !m_clientCas.isEmpty();
}

bool CardBOSim::start(quint16 port)
{
    if (isListening())
        return true;
    // Port 0 reuses the port of the previous start, so a restart after stop() keeps the same URL.
    // The very first start with 0 takes a free port.
    if (!listen(QHostAddress::LocalHost, port ? port : m_port))
        return false;
    m_port = serverPort();
    return true;
}

void CardBOSim::stop()
{
    close();
    // The sockets are copied and the map cleared first. disconnect(this) then keeps their
    // disconnected handlers from touching the map or deleting them a second time.
    const QList<QSslSocket*> sockets = m_connectionState.keys();
    m_connectionState.clear();
    for (QSslSocket* socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

QUrl CardBOSim::url() const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(m_port));
}

void CardBOSim::script(const QString& endpoint, const Reply& reply)
{
    // Replies queue per endpoint, and answerFor() uses them in order.
    m_scripts[endpoint].append(reply);
}

void CardBOSim::clearScripts(const QString& endpoint)
{
    // An empty endpoint clears every queue.
    if (endpoint.isEmpty())
        m_scripts.clear();
    else
        m_scripts.remove(endpoint);
}

void CardBOSim::setSoftware(const QString& version, const QString& url, const QString& md5)
{
    m_softwareVersion = version;
    m_softwareUrl = url;
    m_softwareMd5 = md5;
}

void CardBOSim::setConfig(const QJsonArray& config, const QDateTime& updatedAt)
{
    m_config = config;
    m_configUpdatedAt = updatedAt;
}

void CardBOSim::queueCommand(const QString& id, const QString& command)
{
    m_commands.append(QJsonObject{{"id", id}, {"command", command}});
}

void CardBOSim::setBlacklist(const QJsonArray& added, const QJsonArray& removed)
{
    m_blacklistAdded = added;
    m_blacklistRemoved = removed;
}

QList<CardBOSim::Request> CardBOSim::requests(const QString& endpoint) const
{
    QList<Request> result;
    for (const Request& request : m_requests)
        if (request.endpoint == endpoint)
            result.append(request);
    return result;
}

int CardBOSim::requestCount(const QString& endpoint) const
{
    // An empty endpoint counts every request, including those outside the device prefix.
    return endpoint.isEmpty() ? m_requests.size() : requests(endpoint).size();
}

QString CardBOSim::endpointOf(const QString& path)
{
    // "/api/v1/device/command/status" gives "command/status". Any other path gives an empty
    // string, which answerFor() answers 404.
    return path.startsWith(QLatin1String(kPrefix)) ? path.mid(int(qstrlen(kPrefix))) : QString();
}

void CardBOSim::incomingConnection(qintptr socketDescriptor)
{
    auto* socket = new QSslSocket(this);
    // A socket that cannot take the descriptor is deleted and not counted as a connection.
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    ++m_connections;
    // Answers go out at once, not held back for the peer's acknowledgement.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QSslConfiguration config = socket->sslConfiguration();
    config.setLocalCertificate(m_cert);
    config.setPrivateKey(m_key);
    config.setCaCertificates(m_clientCas);
    // VerifyPeer makes the handshake require a client certificate that chains to one of
    // m_clientCas.
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    socket->setSslConfiguration(config);
    // The state is added before encryption starts, so the first reads after the handshake find it.
    m_connectionState.insert(socket, Connection());

    connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
            [this, socket](const QList<QSslError>& errors) {
                for (const QSslError& error : errors)
                    qDebug().noquote() << "[Sim:card-bo] TLS refused:" << error.errorString();
                // Each batch of TLS errors counts as one failure and aborts the connection.
                ++m_handshakeFailures;
                emit handshakeFailed();
                socket->abort();
            });
    connect(socket, &QSslSocket::readyRead, this, [this, socket]() { onData(socket); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket]() {
        // With the state gone, pending timers and delayed replies for this socket find nothing and
        // skip.
        m_connectionState.remove(socket);
        socket->deleteLater();
    });
    socket->startServerEncryption();
}

bool CardBOSim::takeRequest(Connection& connection, Request* request, bool* invalid)
{
    *invalid = false;
    // Returns false with invalid unset while the request is incomplete, so the caller waits for
    // more bytes.
    const int headerEnd = connection.buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        *invalid = connection.buffer.size() > kMaxHeader;
        return false;
    }
    const QList<QByteArray> lines = connection.buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // A request line with fewer than two words has no target.
    if (requestLine.size() < 2) {
        *invalid = true;
        return false;
    }
    QMap<QByteArray, QByteArray> headers;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    bool ok = true;
    // A missing Content-Length means no body. A non-numeric, negative or oversize value makes the
    // request invalid.
    const int length = headers.contains("content-length") ? headers.value("content-length").toInt(&ok) : 0;
    if (!ok || length < 0 || length > kMaxBody) {
        *invalid = true;
        return false;
    }
    // With the blank line at 200 and a length of 50, 254 bytes must be buffered.
    if (connection.buffer.size() < headerEnd + 4 + length)
        return false;

    request->method = requestLine[0];
    const QUrl target(QString::fromUtf8(requestLine[1]));
    // The path excludes the query, which is kept separately in request->query.
    request->path = target.path();
    request->endpoint = endpointOf(request->path);
    request->query = QUrlQuery(target);
    request->headers = headers;
    request->body = connection.buffer.mid(headerEnd + 4, length);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(request->body, &error);
    // Only a body that parses as an object or array gets a JSON value. An empty or other body is
    // Undefined, and toObject() on it gives an empty object.
    if (error.error == QJsonParseError::NoError)
        request->json = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    else
        request->json = QJsonValue(QJsonValue::Undefined);
    request->time = QDateTime::currentDateTime();
    // Only the consumed request is removed, so pipelined bytes after it stay for the next call.
    connection.buffer.remove(0, headerEnd + 4 + length);
    return true;
}

void CardBOSim::onData(QSslSocket* socket)
{
    auto it = m_connectionState.find(socket);
    if (it == m_connectionState.end())
        return;
    it->buffer += socket->readAll();

    // While a reply is pending, bytes are only buffered; finish() reschedules onData() for them.
    if (it->busy)
        return;

    Request request;
    bool invalid = false;
    if (!takeRequest(*it, &request, &invalid)) {
        // Incomplete requests wait for more data. Only invalid ones close the connection, and
        // without any answer.
        if (invalid) {
            qWarning().noquote() << "[Sim:card-bo] WARN: unusable request, closing the connection";
            m_connectionState.remove(socket);
            socket->abort();
            socket->deleteLater();
        }
        return;
    }

    const Reply reply = answerFor(request);
    // Silent and dropped replies are recorded with status 0, since nothing is sent.
    request.status = (reply.silent || reply.drop) ? 0 : reply.status;
    m_requests.append(request);
    emit requestReceived(request);

    if (reply.drop) {
        m_connectionState.remove(socket);
        socket->abort();
        socket->deleteLater();
        return;
    }
    // requestReceived may run handlers that stop the server or close this socket, so the iterator
    // is looked up again.
    it = m_connectionState.find(socket);
    if (it == m_connectionState.end())
        return;
    it->busy = true;
    // A silent reply leaves busy set, so later requests on this connection are buffered but never
    // answered.
    if (reply.silent)
        return;
    QPointer<QSslSocket> guard(socket);
    auto finish = [this, guard, reply]() {
        if (!guard)
            return;
        auto state = m_connectionState.find(guard.data());
        if (state == m_connectionState.end())
            return;
        // Sent only if the socket still exists and still has connection state.
        send(guard.data(), reply);
        state->busy = false;
        // A pipelined request already waiting is handled on the next event-loop pass rather than
        // by recursing.
        if (!state->buffer.isEmpty())
            QTimer::singleShot(0, this, [this, guard]() {
                if (guard)
                    onData(guard.data());
            });
    };
    // With a positive delay the reply goes through a timer; otherwise it is sent within this call.
    if (reply.delayMs > 0)
        QTimer::singleShot(reply.delayMs, this, finish);
    else
        finish();
}

CardBOSim::Reply CardBOSim::json(int status, const QJsonObject& body)
{
    Reply reply;
    reply.status = status;
    reply.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return reply;
}

CardBOSim::Reply CardBOSim::answerFor(Request& request)
{
    if (request.endpoint.isEmpty())
        return json(404, {{"errorCode", "NOT_FOUND"}});
    if (request.endpoint == QLatin1String("transaction")) {
        const QString uuid = request.json.toObject().value(QStringLiteral("transactionUid")).toString();
        // Every transaction POST with a uid is counted here, before the disabled, key and script
        // checks, so rejected and scripted attempts count too.
        if (!uuid.isEmpty())
            ++m_posts[uuid];
    }

    if (m_disabled)
        return json(403, {{"errorCode", "DEVICE_DISABLED"}, {"message", "Device disabled"}});

    if (request.endpoint != QLatin1String("register")) {
        const QByteArray key = request.headers.value("x-api-key");
        // Until register has produced a key, every endpoint except register gets 401.
        if (m_apiKey.isEmpty() || key != m_apiKey.toUtf8())
            return json(401, {{"errorCode", "UNAUTHORIZED"}, {"message", "Missing or wrong API key"}});
    }

    auto scripts = m_scripts.find(request.endpoint);
    if (scripts != m_scripts.end() && !scripts->isEmpty()) {
        Reply reply = scripts->first();
        // A positive times counts down uses: with times 2 the reply is served twice and then
        // removed. With times 0 or less it stays in front for every later request.
        if (reply.times > 0 && --scripts->first().times == 0)
            scripts->removeFirst();
        // A transaction the answer accepts counts as taken on arrival, even
        // when the answer itself is late or never comes.
        if (request.endpoint == QLatin1String("transaction") && (reply.status == 200 || reply.status == 201)) {
            // serve() records the transaction as accepted and emits transactionAccepted, but its
            // own reply is discarded in favour of the scripted one.
            Reply normal = serve(request);
            Q_UNUSED(normal)
        }
        return reply;
    }
    return serve(request);
}

CardBOSim::Reply CardBOSim::serve(const Request& request)
{
    const QString& endpoint = request.endpoint;
    const QJsonObject body = request.json.toObject();

    if (endpoint == QLatin1String("register") && request.method == "POST") {
        if (!request.json.isObject() || body.value("serialNumber").toString().isEmpty())
            return json(400, {{"errorCode", "BAD_REQUEST"}, {"message", "serialNumber missing"}});
        // The key is created once and returned on every later register.
        if (m_apiKey.isEmpty())
            m_apiKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
        return json(201, {{"id", m_deviceId}, {"apiKey", m_apiKey}});
    }
    if (endpoint == QLatin1String("updateData") && request.method == "GET")
        return json(200, {{"customs", m_customs}, {"locations", m_locations}});
    if (endpoint == QLatin1String("heartbeat") && request.method == "POST") {
        if (!request.json.isObject())
            return json(400, {{"errorCode", "BAD_REQUEST"}});
        // The extra fields form the base, and any of the same names set below overwrite them.
        QJsonObject answer = m_heartbeatExtra;
        if (!m_blacklistVersion.isEmpty())
            answer.insert("blacklistVersion", m_blacklistVersion);
        if (!m_softwareVersion.isEmpty()) {
            answer.insert("softwareVersion", m_softwareVersion);
            answer.insert("softwareUrl", m_softwareUrl);
            answer.insert("softwareMd5", m_softwareMd5);
        }
        if (m_configUpdatedAt.isValid()) {
            // Config is sent only while an update time is valid; that time is given in UTC ISO
            // form.
            answer.insert("configUpdatedAt", m_configUpdatedAt.toUTC().toString(Qt::ISODate));
            answer.insert("config", m_config);
        }
        if (!m_commands.isEmpty()) {
            answer.insert("commands", m_commands);
            // Queued commands go out on one heartbeat only and are then cleared.
            m_commands = QJsonArray();
        }
        return json(200, answer);
    }
    if (endpoint == QLatin1String("blacklist") && request.method == "GET")
        return json(200, {{"added", m_blacklistAdded}, {"removed", m_blacklistRemoved}});
    if (endpoint == QLatin1String("command/status") && request.method == "POST")
        return request.json.isObject() ? json(200, {}) : json(400, {{"errorCode", "BAD_REQUEST"}});
    if (endpoint == QLatin1String("operation/status") && (request.method == "PUT" || request.method == "DELETE"))
        return json(200, {});
    if (endpoint == QLatin1String("transaction") && request.method == "POST") {
        const QString uuid = body.value("transactionUid").toString();
        if (!request.json.isObject() || uuid.isEmpty())
            return json(400, {{"errorCode", "BAD_REQUEST"}, {"message", "transactionUid missing"}});
        // A repeated uid gets 200 with repeated set instead of 201 and is counted in m_repeats, so
        // a retry after a lost answer is distinguishable from the first delivery.
        if (m_acceptedSet.contains(uuid)) {
            ++m_repeats;
            return json(200, {{"transactionUid", uuid}, {"repeated", true}});
        }
        // The set serves the duplicate check, while the list keeps the order of acceptance.
        m_acceptedSet.insert(uuid);
        m_accepted.append(uuid);
        emit transactionAccepted(uuid);
        return json(201, {{"transactionUid", uuid}});
    }
    return json(404, {{"errorCode", "NOT_FOUND"}});
}

QByteArray CardBOSim::reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Any status not listed gets the generic phrase "Status".
    default: return "Status";
    }
}

void CardBOSim::send(QSslSocket* socket, const Reply& reply)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    // A 204 gets neither content headers nor a body.
    if (reply.status != 204) {
        out += "Content-Type: application/json\r\n";
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    }
    // The connection stays open for the next request on it.
    out += "Connection: keep-alive\r\n\r\n";
    if (reply.status != 204)
        out += reply.body;
    socket->write(out);
}

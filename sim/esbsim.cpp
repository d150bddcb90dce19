/*
 * Runs a small HTTP or HTTPS server that accepts one JSON request per connection, records it and
 * answers it. Each accepted socket gets a buffer in m_buffers, and onData fills that buffer until
 * the header and the body are complete. handle then sends paths under "/sim/" to control, which
 * edits the bus's state. Every other request is checked against the credentials, recorded,
 * signalled, stripped of the base path, checked against the queued faults and passed to route.
 * write sends the answer and closes the connection, and fromOptions builds and starts a bus from
 * command-line options.
 */
#include "sim/esbsim.h"

#include <QCommandLineParser>
#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslSocket>
#include <QTimer>
#include <QUuid>

namespace
{

// A request whose header has no blank line after 64 KiB gets 431, and a Content-Length above 1 MiB
// gets 400.
constexpr int MaxHeaderBytes = 64 * 1024;
constexpr int MaxBodyBytes = 1024 * 1024;

// Gives the text after the number in the status line; a status not listed here, such as 201, goes
// out as "201 Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// Lets the /sim/requests listing show a body as nested JSON when it parses as an object or an
// array; text such as "abc" comes back as a plain string.
QJsonValue bodyValue(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error == QJsonParseError::NoError && doc.isObject())
        return doc.object();
    if (error.error == QJsonParseError::NoError && doc.isArray())
        return doc.array();
    return QString::fromUtf8(body);
}

} // namespace

// These paths are relative to the base path; handle strips m_basePath before route and takeFault
// compare against them.
const QString EsbSim::VersionPath = QStringLiteral("/app/version");
const QString EsbSim::PermissionPath = QStringLiteral("/integration/internal/cardReader/request");
const QString EsbSim::AlprFrontPath = QStringLiteral("/integration/internal/cardReader/truckAlprFront");
const QString EsbSim::AlprBackPath = QStringLiteral("/integration/internal/cardReader/truckAlprBack");

// Matching ignores case, so "DELAY" gives Delay. Unknown text returns false and leaves *mode
// unchanged, and control turns that into a 400.
bool EsbSim::Fault::modeFromString(const QString& text, Mode* mode)
{
    const QString t = text.toLower();
    if (t == QLatin1String("status"))
        *mode = Status;
    else if (t == QLatin1String("delay"))
        *mode = Delay;
    else if (t == QLatin1String("silence"))
        *mode = Silence;
    else
        return false;
    return true;
}

EsbSim::EsbSim(QObject* parent) : QTcpServer(parent)
{
    // Registering the type lets EsbSimRequest be carried by queued connections of requestReceived.
    qRegisterMetaType<EsbSimRequest>();
}

EsbSim::~EsbSim()
{
    // The connections go first, while the state their handlers use is
    // still there.
    const auto sockets = findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly);
    // Disconnecting first stops the lambdas set up in incomingConnection, which capture this and
    // touch m_buffers, from running while each socket is deleted.
    for (QTcpSocket* socket : sockets) {
        disconnect(socket, nullptr, this, nullptr);
        delete socket;
    }
}

// Both files are read whole as PEM, and the key must be RSA. If a file cannot be opened, m_tls
// keeps its old value. Otherwise m_tls becomes true only when both parse, so a bad pair turns off
// an earlier good one.
bool EsbSim::enableTls(const QString& certFile, const QString& keyFile)
{
    QFile cert(certFile);
    QFile key(keyFile);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return false;
    m_cert = QSslCertificate(cert.readAll(), QSsl::Pem);
    m_key = QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem);
    m_tls = !m_cert.isNull() && !m_key.isNull();
    return m_tls;
}

bool EsbSim::start(quint16 port, const QHostAddress& address)
{
    if (!listen(address, port)) {
        // errorString is QTcpServer's text for why listen failed.
        log(QStringLiteral("ERROR: Cannot listen on %1:%2 : %3").arg(address.toString()).arg(port).arg(errorString()));
        return false;
    }
    // url() carries the password, so it is removed before logging.
    log(QStringLiteral("Listening on ") + url().toString(QUrl::RemovePassword));
    return true;
}

QUrl EsbSim::url() const
{
    QUrl url;
    url.setScheme(m_tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(serverAddress().isNull() || serverAddress() == QHostAddress::Any
                    ? QStringLiteral("127.0.0.1")
                    : serverAddress().toString());
    url.setPort(serverPort());
    if (!m_user.isEmpty()) {
        url.setUserName(m_user);
        url.setPassword(m_password);
    }
    url.setPath(m_basePath + QLatin1Char('/'));
    return url;
}

// Normalises the base: "esb/" becomes "/esb", and "/" becomes empty. The base is therefore either
// empty or starts with a slash and has no trailing one, which handle and requests rely on when
// they join it with endpoint paths.
void EsbSim::setBasePath(const QString& path)
{
    m_basePath = path;
    while (m_basePath.endsWith(QLatin1Char('/')))
        m_basePath.chop(1);
    if (!m_basePath.isEmpty() && !m_basePath.startsWith(QLatin1Char('/')))
        m_basePath.prepend(QLatin1Char('/'));
}

void EsbSim::setCredentials(const QString& user, const QString& password)
{
    // An empty user turns off the check in handle, and every request then stays authorized.
    m_user = user;
    m_password = password;
}

void EsbSim::setPermission(const QString& cardId, const QString& code, const QString& description)
{
    // A later call for the same card replaces the earlier verdict.
    m_verdicts.insert(cardId, Verdict{ code, description });
}

void EsbSim::setDefaultPermission(const QString& code, const QString& description)
{
    m_defaultVerdict = Verdict{ code, description };
}

void EsbSim::clearPermissions()
{
    m_verdicts.clear();
    // Restores the same default verdict the member starts with.
    m_defaultVerdict = Verdict{ QStringLiteral("OPEN"), QStringLiteral("Passage granted") };
}

void EsbSim::addFault(const Fault& fault)
{
    m_faults << fault;
}

// The credentials, base path, TLS, m_version and the event counter m_events keep their values.
void EsbSim::reset()
{
    clearFaults();
    clearPermissions();
    clearRequests();
    m_delayMs = 0;
}

QList<EsbSimRequest> EsbSim::requests(const QString& path) const
{
    QList<EsbSimRequest> list;
    // The recorded path is the full path as sent, without the query. With base "/esb",
    // requests("/app/version") matches "/esb/app/version".
    const QByteArray full = (m_basePath + path).toUtf8();
    for (const EsbSimRequest& r : m_requests) {
        if (r.path == full)
            list << r;
    }
    return list;
}

int EsbSim::requestCount(const QString& path) const
{
    // An empty path counts every recorded request; control requests under "/sim/" are never
    // recorded.
    return path.isEmpty() ? m_requests.size() : requests(path).size();
}

void EsbSim::incomingConnection(qintptr socketDescriptor)
{
    QTcpSocket* socket = nullptr;
    // A TLS socket does not ask for a client certificate, and its sslErrors are ignored so the
    // handshake goes on.
    if (m_tls) {
        auto* ssl = new QSslSocket(this);
        // If the descriptor cannot be adopted, the connection is dropped without an answer.
        if (!ssl->setSocketDescriptor(socketDescriptor)) {
            delete ssl;
            return;
        }
        ssl->setLocalCertificate(m_cert);
        ssl->setPrivateKey(m_key);
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        connect(ssl, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), ssl,
                [ssl](const QList<QSslError>&) { ssl->ignoreSslErrors(); });
        ssl->startServerEncryption();
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(socketDescriptor)) {
            delete socket;
            return;
        }
    }
    // An entry in m_buffers marks a connection still waiting for its request; onData removes it
    // once a request is taken or rejected.
    m_buffers.insert(socket, QByteArray());
    connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onData(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
        m_buffers.remove(socket);
        // deleteLater is used because the socket itself emits this signal.
        socket->deleteLater();
    });
}

void EsbSim::onData(QTcpSocket* socket)
{
    // Once a connection's one request has been taken, its buffer entry is gone, and any later
    // bytes are drained here.
    if (!m_buffers.contains(socket)) {
        socket->readAll(); // one request per connection; the rest is ignored
        return;
    }
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    // The header ends at the first CRLF CRLF, and the body starts 4 bytes after that point.
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        // This size check runs only while no header end has been found.
        if (buffer.size() > MaxHeaderBytes) {
            m_buffers.remove(socket);
            write(socket, json(431, { { QStringLiteral("error"), QStringLiteral("Header too large") } }));
        }
        return;
    }

    EsbSimRequest request;
    // Lines are split on '\n' and trimmed, so CRLF endings parse. "POST /esb/x?y=1 HTTP/1.1" gives
    // method "POST", target "/esb/x?y=1" and path "/esb/x". Header names are lower-cased, a
    // repeated header keeps its last value, and lines whose colon is missing or comes first are
    // skipped.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    const int query = request.target.indexOf('?');
    request.path = query < 0 ? request.target : request.target.left(query);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            request.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    bool ok = true;
    // A missing Content-Length means an empty body.
    const QByteArray lengthText = request.headers.value("content-length", "0");
    const qint64 length = lengthText.toLongLong(&ok);
    // Rejects a length that is not a number, is negative or is too large, an empty method, and a
    // target that does not start with "/", such as an absolute URL.
    if (!ok || length < 0 || length > MaxBodyBytes || request.method.isEmpty() || !request.path.startsWith('/')) {
        m_buffers.remove(socket);
        write(socket, json(400, { { QStringLiteral("error"), QStringLiteral("Bad request") } }));
        return;
    }
    // Waits for the rest of the body. Example: with the header ending at 100 and a length of 20,
    // 124 bytes are needed.
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, int(length));
    m_buffers.remove(socket);
    // json is an empty object when the body is not a JSON object.
    request.json = QJsonDocument::fromJson(request.body).object();
    request.time = QDateTime::currentDateTime();
    handle(socket, request);
}

// The request is taken by value so that authorized can be set before it is recorded.
void EsbSim::handle(QTcpSocket* socket, EsbSimRequest request)
{
    const QString fullPath = QString::fromUtf8(request.path);
    // Control paths are matched on the full path, before the base path is stripped and before
    // authorization. They are therefore reached whatever the base or credentials, and they are
    // never recorded or hit by faults.
    if (fullPath.startsWith(QLatin1String("/sim/"))) {
        write(socket, control(request, fullPath));
        return;
    }

    if (!m_user.isEmpty()) {
        // Example: user "u" with password "p" expects exactly "Basic dTpw". The comparison is byte
        // for byte, so a lower-case "basic" fails.
        const QByteArray expected =
            "Basic " + QStringLiteral("%1:%2").arg(m_user, m_password).toUtf8().toBase64();
        request.authorized = request.headers.value("authorization") == expected;
    }
    // The request is recorded and signalled even when it is unauthorized or a fault, silence
    // included, takes it later.
    m_requests << request;
    log(QStringLiteral("%1 %2 %3").arg(QString::fromLatin1(request.method), fullPath,
                                      QString::fromUtf8(request.body)));
    emit requestReceived(request);

    QString path = fullPath;
    // With base "/esb", "/esb/app/version" becomes "/app/version". "/app/version" or "/esbx/a"
    // becomes empty, which no route matches, and only a fault with an empty path can hit it.
    if (!m_basePath.isEmpty()) {
        if (path.startsWith(m_basePath + QLatin1Char('/')))
            path = path.mid(m_basePath.size());
        else
            path.clear(); // outside the base: not found
    }

    Answer answer;
    int delay = m_delayMs;
    Fault fault;
    // Unauthorized requests are answered before faults are looked at, so they use up no fault, but
    // the global delay still applies.
    if (!request.authorized) {
        answer = json(401, { { QStringLiteral("error"), QStringLiteral("Unauthorized") } });
        answer.headers << qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"ESB\""));
    } else if (takeFault(path, &fault)) {
        // A Status fault answers without routing, so no verdict is looked up and no event id is
        // issued. A Delay fault routes normally and adds to the global delay: 200 ms plus 300 ms
        // gives 500 ms.
        switch (fault.mode) {
        case Fault::Silence:
            log(QStringLiteral("(silent)"));
            return; // the connection stays open until the peer gives up
        case Fault::Status:
            answer.status = fault.status;
            answer.body = fault.body;
            break;
        case Fault::Delay:
            answer = route(request, path);
            delay += fault.delayMs;
            break;
        }
    } else {
        answer = route(request, path);
    }

    if (delay <= 0) {
        write(socket, answer);
        return;
    }
    // The socket is the timer's context, so if the socket is destroyed first the write never runs;
    // the answer is captured by value.
    QTimer::singleShot(delay, socket, [this, socket, answer]() { write(socket, answer); });
}

// path is already relative to the base. The method comparison is case-sensitive, so "post" gets
// 405.
EsbSim::Answer EsbSim::route(const EsbSimRequest& request, const QString& path)
{
    const bool post = request.method == "POST";
    if (path == VersionPath) {
        if (request.method != "GET")
            return json(405, { { QStringLiteral("error"), QStringLiteral("Method Not Allowed") } });
        return json(200, { { QStringLiteral("Deployed Version"), m_version } });
    }
    if (path == PermissionPath || path == AlprFrontPath || path == AlprBackPath) {
        if (!post)
            return json(405, { { QStringLiteral("error"), QStringLiteral("Method Not Allowed") } });
        // The body must parse to a JSON object; an array or invalid text gets 400.
        if (QJsonDocument::fromJson(request.body).isNull() || !QJsonDocument::fromJson(request.body).isObject())
            return json(400, { { QStringLiteral("error"), QStringLiteral("Invalid JSON") } });
        if (path == PermissionPath) {
            // The card is looked up by the "cardId" string of the body, and an unknown card gets
            // m_defaultVerdict.
            const Verdict verdict =
                m_verdicts.value(request.json.value(QStringLiteral("cardId")).toString(), m_defaultVerdict);
            return json(200, { { QStringLiteral("code"), verdict.code },
                               { QStringLiteral("description"), verdict.description } });
        }
        // One counter serves both ALPR paths, so the third event since start looks like "evt-3-"
        // followed by the first 8 characters of a fresh UUID.
        ++m_events;
        return json(200, { { QStringLiteral("eventId"),
                             QStringLiteral("evt-%1-%2").arg(m_events).arg(
                                 QUuid::createUuid().toString(QUuid::WithoutBraces).left(8)) } });
    }
    return json(404, { { QStringLiteral("error"), QStringLiteral("Not Found") } });
}

// /sim/requests answers any method, while every other control path needs POST. Missing fields read
// as Qt's defaults: an empty string, 0, or the defaults given here.
EsbSim::Answer EsbSim::control(const EsbSimRequest& request, const QString& path)
{
    const QJsonObject in = QJsonDocument::fromJson(request.body).object();
    if (path == QLatin1String("/sim/requests")) {
        QJsonArray list;
        for (const EsbSimRequest& r : m_requests) {
            // The listing covers every recorded request, including unauthorized ones.
            list.append(QJsonObject{ { QStringLiteral("method"), QString::fromLatin1(r.method) },
                                     { QStringLiteral("path"), QString::fromUtf8(r.path) },
                                     { QStringLiteral("body"), bodyValue(r.body) },
                                     { QStringLiteral("authorized"), r.authorized },
                                     { QStringLiteral("time"), r.time.toString(Qt::ISODateWithMs) } });
        }
        return json(200, { { QStringLiteral("requests"), list } });
    }
    if (request.method != "POST")
        return json(405, { { QStringLiteral("error"), QStringLiteral("Method Not Allowed") } });
    if (path == QLatin1String("/sim/reset")) {
        reset();
        log(QStringLiteral("Reset"));
        return json(200, {});
    }
    if (path == QLatin1String("/sim/version")) {
        // A missing "version" sets an empty version.
        setVersion(in.value(QStringLiteral("version")).toString());
        return json(200, {});
    }
    if (path == QLatin1String("/sim/permission")) {
        const QString code = in.value(QStringLiteral("code")).toString();
        const QString description = in.value(QStringLiteral("description")).toString();
        // The presence of the "cardId" key, not its value, decides between a per-card verdict and
        // the default one.
        if (in.contains(QStringLiteral("cardId")))
            setPermission(in.value(QStringLiteral("cardId")).toString(), code, description);
        else
            setDefaultPermission(code, description);
        return json(200, {});
    }
    if (path == QLatin1String("/sim/delay")) {
        // A missing or non-numeric "delayMs" sets 0, which turns the global delay off.
        setDelay(in.value(QStringLiteral("delayMs")).toInt());
        return json(200, {});
    }
    if (path == QLatin1String("/sim/fault")) {
        Fault fault;
        if (!Fault::modeFromString(in.value(QStringLiteral("mode")).toString(), &fault.mode))
            return json(400, { { QStringLiteral("error"), QStringLiteral("mode: status, delay or silence") } });
        // The fault path is compared with the path after the base is stripped, and an empty one
        // hits any request.
        fault.path = in.value(QStringLiteral("path")).toString();
        fault.status = in.value(QStringLiteral("status")).toInt(500);
        const QJsonValue body = in.value(QStringLiteral("body"));
        // An object body is stored compacted and a string body as its raw UTF-8; any other type
        // keeps Fault's default body.
        if (body.isObject())
            fault.body = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        else if (body.isString())
            fault.body = body.toString().toUtf8();
        fault.delayMs = in.value(QStringLiteral("delayMs")).toInt();
        // A "times" of 0 or less is never counted down in takeFault, so the fault stays until it
        // is cleared.
        fault.times = in.value(QStringLiteral("times")).toInt(1);
        addFault(fault);
        return json(200, {});
    }
    if (path == QLatin1String("/sim/fault/clear")) {
        clearFaults();
        return json(200, {});
    }
    return json(404, { { QStringLiteral("error"), QStringLiteral("Not Found") } });
}

bool EsbSim::takeFault(const QString& path, Fault* fault)
{
    // The first fault in insertion order whose path is empty or equal to the request's path wins.
    // Example: faults A (times 1) and B (times 2) on one path hit the next requests as A, B, B.
    for (int i = 0; i < m_faults.size(); ++i) {
        Fault& f = m_faults[i];
        if (!f.path.isEmpty() && f.path != path)
            continue;
        *fault = f;
        if (f.times > 0 && --f.times == 0)
            m_faults.removeAt(i);
        return true;
    }
    return false;
}

void EsbSim::write(QTcpSocket* socket, const Answer& answer)
{
    // Every answer claims a JSON content type and closes the connection. Content-Length is the
    // body size, and any extra headers come before the blank line.
    QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    for (const auto& header : answer.headers)
        out += header.first + ": " + header.second + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += answer.body;
    socket->write(out);
    // Qt's disconnectFromHost closes only after the pending bytes have been written.
    socket->disconnectFromHost();
}

EsbSim::Answer EsbSim::json(int status, const QJsonObject& object)
{
    Answer answer;
    answer.status = status;
    // An empty object gives the body "{}".
    answer.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return answer;
}

void EsbSim::log(const QString& text) const
{
    qInfo().noquote().nospace() << "[Sim:esb] " << text;
}

void EsbSim::addOptions(QCommandLineParser& parser)
{
    // Each option takes one value; fromOptions reads them back by the same names.
    parser.addOptions({
        { QStringLiteral("esb-port"), QStringLiteral("Also run a simulated service bus on this port (0: any)."),
          QStringLiteral("port") },
        { QStringLiteral("esb-base"), QStringLiteral("Base path of the simulated service bus."), QStringLiteral("path") },
        { QStringLiteral("esb-user"), QStringLiteral("User name the service bus asks for (none: no challenge)."),
          QStringLiteral("user") },
        { QStringLiteral("esb-password"), QStringLiteral("Password the service bus asks for."),
          QStringLiteral("password") },
        { QStringLiteral("esb-cert"), QStringLiteral("PEM certificate: the service bus speaks HTTPS."),
          QStringLiteral("file") },
        { QStringLiteral("esb-key"), QStringLiteral("PEM RSA key of --esb-cert."), QStringLiteral("file") },
    });
}

// Without --esb-port, it returns true and *bus stays null. A port outside 0–65535 or any failure
// deletes the bus and returns false, and 0 picks a free port. TLS is enabled before start, so
// --esb-cert without a readable --esb-key fails. The bus listens on loopback.
bool EsbSim::fromOptions(const QCommandLineParser& parser, QObject* parent, EsbSim** bus)
{
    *bus = nullptr;
    if (!parser.isSet(QStringLiteral("esb-port")))
        return true;
    bool ok = false;
    const int port = parser.value(QStringLiteral("esb-port")).toInt(&ok);
    if (!ok || port < 0 || port > 65535) {
        qCritical().noquote() << "[Sim:esb] ERROR: Invalid value for --esb-port:" << parser.value(QStringLiteral("esb-port"));
        return false;
    }
    auto* sim = new EsbSim(parent);
    sim->setBasePath(parser.value(QStringLiteral("esb-base")));
    sim->setCredentials(parser.value(QStringLiteral("esb-user")), parser.value(QStringLiteral("esb-password")));
    if (parser.isSet(QStringLiteral("esb-cert"))
        && !sim->enableTls(parser.value(QStringLiteral("esb-cert")), parser.value(QStringLiteral("esb-key")))) {
        qCritical().noquote() << "[Sim:esb] ERROR: Cannot read --esb-cert / --esb-key";
        delete sim;
        return false;
    }
    if (!sim->start(quint16(port))) {
        delete sim;
        return false;
    }
    *bus = sim;
    return true;
}

/*
 * Serves canned HTTP/1.1 answers to one request per connection, over plain TCP or TLS.
 * incomingConnection wraps each accepted descriptor in a socket owned by the server. onData
 * collects that socket's bytes in a dynamic property until the header and the Content-Length body
 * are complete, then parses them into a Request and records it. answer picks a Response from the
 * route table, the handler or a 404, and writeResponse sends it whole or in timed pieces before
 * closing. The TLS state that enableTls sets is read when each connection is accepted and when
 * url() is built.
 */
#include "tests/support/testhttpserver.h"

#include <QFile>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

namespace
{
// Name of the socket property that holds the request bytes received so far. The buffer lives and
// dies with its socket, so no per-connection map is needed.
const char* const bufferProperty = "testHttpBuffer";

// Any code not listed gets the generic phrase "Status".
QByteArray reasonFor(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Shared by json() and text(). Content-Length is not set here: writeResponse adds it because
// sendContentLength defaults to true.
TestHttpServer::Response withBody(int status, const QByteArray& contentType, const QByteArray& body)
{
    TestHttpServer::Response response;
    response.status = status;
    response.reason = reasonFor(status);
    response.headers << qMakePair(QByteArray("Content-Type"), contentType);
    response.body = body;
    return response;
}
} // namespace

TestHttpServer::Response TestHttpServer::json(int status, const QByteArray& body)
{
    return withBody(status, "application/json", body);
}

TestHttpServer::Response TestHttpServer::text(int status, const QByteArray& body)
{
    return withBody(status, "text/plain", body);
}

// The reason is always "Redirect", whatever the status, and there is no body.
TestHttpServer::Response TestHttpServer::redirect(int status, const QByteArray& location)
{
    Response response;
    response.status = status;
    response.reason = "Redirect";
    response.headers << qMakePair(QByteArray("Location"), location);
    return response;
}

TestHttpServer::TestHttpServer(QObject* parent) : QTcpServer(parent)
{
    // Registered so that Request can be carried in queued signals and recorded by QSignalSpy.
    qRegisterMetaType<TestHttpServer::Request>("TestHttpServer::Request");
}

bool TestHttpServer::enableTls(const QString& certFile, const QString& keyFile, const QString& clientCaFile)
{
    QFile cert(certFile), key(keyFile);
    // Returns before touching any member, so an earlier TLS setup stays in force.
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return false;
    m_cert = QSslCertificate(&cert, QSsl::Pem);
    // A key that is not RSA PEM gives a null key, which leaves m_tls false below.
    m_key = QSslKey(&key, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    // Cleared so that a later call without a CA file drops the CAs from an earlier call.
    m_clientCas.clear();
    if (!clientCaFile.isEmpty())
        m_clientCas = QSslCertificate::fromPath(clientCaFile, QSsl::Pem);
    // A CA path that yields no certificates keeps TLS off rather than serving without client
    // verification.
    m_tls = !m_cert.isNull() && !m_key.isNull() && (clientCaFile.isEmpty() || !m_clientCas.isEmpty());
    return m_tls;
}

bool TestHttpServer::start()
{
    // Port 0 lets the system choose a free port; serverPort() reports it afterwards, which url()
    // relies on.
    return listen(QHostAddress::LocalHost, 0);
}

QUrl TestHttpServer::url(const QString& pathAndQuery) const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                    .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(serverPort())
                    .arg(pathAndQuery));
}

void TestHttpServer::route(const QByteArray& path, const Response& response)
{
    // Keys are compared with Request::path, exactly and without the query; a second call for the
    // same path replaces the first.
    m_routes.insert(path, response);
}

void TestHttpServer::incomingConnection(qintptr socketDescriptor)
{
    // Counted before setup, so a descriptor that cannot be adopted still counts as a connection.
    ++m_connections;
    QTcpSocket* socket = nullptr;
    if (m_tls) {
        auto* ssl = new QSslSocket(this);
        if (!ssl->setSocketDescriptor(socketDescriptor)) {
            delete ssl;
            return;
        }
        QSslConfiguration config = ssl->sslConfiguration();
        config.setLocalCertificate(m_cert);
        config.setPrivateKey(m_key);
        config.setProtocol(QSsl::TlsV1_2OrLater);
        if (!m_clientCas.isEmpty()) {
            config.setCaCertificates(m_clientCas);
            config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        } else {
            config.setPeerVerifyMode(QSslSocket::QueryPeer);
        }
        ssl->setSslConfiguration(config);
        // Each sslErrors emission bumps the counter and emits handshakeFailed. No errors are
        // ignored here, so the handshake does not complete.
        connect(ssl, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
                [this]() { ++m_handshakeFailures, emit handshakeFailed(); });
        // onData ignores calls made before encryption, so this is the first call that can process
        // request bytes.
        connect(ssl, &QSslSocket::encrypted, this, [this, ssl]() { onData(ssl); });
        ssl->startServerEncryption();
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(socketDescriptor)) {
            delete socket;
            return;
        }
    }
    connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onData(socket); });
    // The socket is its own context, so it is deleted once the peer has gone.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void TestHttpServer::onData(QTcpSocket* socket)
{
    if (auto* ssl = qobject_cast<QSslSocket*>(socket); ssl && !ssl->isEncrypted())
        return;
    // Only one request per connection is answered, in line with "Connection: close"; any later
    // bytes are drained and dropped.
    if (socket->property("testHttpAnswered").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray buffer = socket->property(bufferProperty).toByteArray() + socket->readAll();
    socket->setProperty(bufferProperty, buffer);

    // For "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", headerEnd is 24 and the body starts at 28.
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    Request request;
    // Splitting on '\n' leaves a trailing '\r' on each line; the trimmed() calls remove it.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    // Cuts at the first '?', so "/a?b=1" gives the path "/a".
    request.path = request.target.left(request.target.indexOf('?') < 0 ? request.target.size()
                                                                       : request.target.indexOf('?'));
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        // A line with no colon, or with one at position 0, is skipped. A repeated header name
        // overwrites the earlier value.
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    // A missing or non-numeric Content-Length counts as 0.
    const int length = request.headers.value("content-length", "0").toInt();
    // Waits for the whole body. With headerEnd 24 and length 5, at least 33 bytes are needed; any
    // bytes beyond that are ignored.
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
        request.peerCertificate = ssl->peerCertificate();
        request.protocol = ssl->sessionProtocol();
    }
    // Set before the signal and the answer, so bytes that arrive while slots run are dropped.
    socket->setProperty("testHttpAnswered", true);
    m_requests << request;
    emit requestReceived(request);
    answer(socket, request);
}

void TestHttpServer::answer(QTcpSocket* socket, const Request& request)
{
    Response response;
    // The route table wins over the handler.
    if (m_routes.contains(request.path)) {
        response = m_routes.value(request.path);
    } else if (m_handler) {
        response = m_handler(request);
    } else {
        response = text(404, "Not Found");
    }
    // Nothing is written; the connection stays open until the client closes it.
    if (response.never)
        return;
    if (response.delayMs > 0) {
        // The socket may be deleted after a disconnect before the timer fires. The server is the
        // timer's context, so the timer also dies with the server.
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(response.delayMs, this, [this, guard, response]() {
            if (guard)
                writeResponse(guard, response);
        });
        return;
    }
    writeResponse(socket, response);
}

void TestHttpServer::writeResponse(QTcpSocket* socket, const Response& response)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.reason + "\r\n";
    for (const auto& header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    // Without this header the client can only find the end of the body when the connection closes.
    if (response.sendContentLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    // disconnectFromHost closes the connection only after pending writes are flushed.
    if (response.chunkSize <= 0 || response.body.isEmpty()) {
        socket->write(response.body);
        socket->disconnectFromHost();
        return;
    }
    // Piece by piece, so the client sees the body grow.
    QPointer<QTcpSocket> guard(socket);
    // Shared between calls of the copied lambda. The captured copy of response keeps the body
    // alive.
    auto offset = std::make_shared<int>(0);
    // Parented to the socket, so it is deleted along with it.
    auto* timer = new QTimer(socket);
    timer->setInterval(response.chunkIntervalMs);
    connect(timer, &QTimer::timeout, socket, [guard, timer, offset, response]() {
        if (!guard)
            return;
        // mid() clamps at the end. With a 10-byte body and chunkSize 4, the writes are bytes 0–3,
        // 4–7 and 8–9; the offset then reaches 12, so the timer stops.
        guard->write(response.body.mid(*offset, response.chunkSize));
        *offset += response.chunkSize;
        if (*offset >= response.body.size()) {
            timer->stop();
            guard->disconnectFromHost();
        }
    });
    // The first piece goes out after one interval, not immediately.
    timer->start();
}

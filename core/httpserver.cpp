/*
 * Accepts TCP connections and drives one HttpRequestParser per socket, answering each complete
 * request with a bare 200 and closing. Each socket gets a shared Connection record that its
 * handlers capture, plus an idle timer restarted on every read and an overall deadline timer, both
 * children of the socket. A recount closure keeps m_buffered equal to the sum of bytes held by
 * live parsers, so readyRead can refuse a chunk before feeding it. Sockets sit in m_sockets rather
 * than under the server, and the destructor aborts them.
 */
#include "core/httpserver.h"

#include "core/httprequestparser.h"

#include <QDebug>
#include <QPointer>
#include <QSharedPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace
{

// What one connection has received so far.
struct Connection {
    // Fed every chunk read until it reports Complete or Invalid; it then holds nothing more for
    // this connection.
    HttpRequestParser parser;
    // The IPv4-mapped form is turned into plain IPv4 before it is stored; it is used in every log
    // line and passed with requestReceived.
    QHostAddress peer;
    bool done = false; // answered or refused: later bytes are ignored
    qint64 counted = 0; // bytes of the parser's buffer in the server's total
};

} // namespace

HttpServer::HttpServer(QObject* parent) : QObject(parent), m_server(new QTcpServer(this))
{
    qRegisterMetaType<HttpServer::Request>("HttpServer::Request");
    qRegisterMetaType<QHostAddress>("QHostAddress");
    connect(m_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer()
{
    const QSet<QTcpSocket*> sockets = m_sockets;
    for (QTcpSocket* socket : sockets) {
        // Every handler has the socket as its context.
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        // disconnect() above cuts only the socket's own signals; the timers' timeout connections
        // have the socket as receiver and survive it, so the timers are stopped by hand before
        // deleteLater runs.
        const QList<QTimer*> timers = socket->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
        for (QTimer* timer : timers)
            timer->stop();
        socket->abort();
        socket->deleteLater();
    }
}

void HttpServer::listen(int port)
{
    // A second listen() replaces the listening socket rather than failing on it.
    if (m_server->isListening())
        close();
    qInfo().noquote().nospace() << "[HttpServer] Listening for HTTP requests on : 0.0.0.0:" << port;
    // A port that does not fit would silently wrap to another one.
    if (port < 0 || port > 0xFFFF) {
        qCritical().noquote().nospace() << "[HttpServer] ERROR: Failed to listen : Invalid port " << port;
        return;
    }
    if (!m_server->listen(QHostAddress::Any, quint16(port)))
        qCritical().noquote().nospace()
            << "[HttpServer] ERROR: Failed to listen : " << m_server->errorString();
}

void HttpServer::close()
{
    if (!m_server->isListening())
        return;
    qInfo().noquote().nospace() << "[HttpServer] Stopped listening for HTTP requests";
    m_server->close();
}

bool HttpServer::isListening() const
{
    return m_server->isListening();
}

quint16 HttpServer::serverPort() const
{
    return m_server->serverPort();
}

int HttpServer::idleTimeout() const
{
    return m_idleTimeout;
}

void HttpServer::setIdleTimeout(int msec)
{
    // Only a real change emits; open connections keep the value copied when they were accepted.
    if (m_idleTimeout == msec)
        return;
    m_idleTimeout = msec;
    emit idleTimeoutChanged(msec);
}

void HttpServer::onNewConnection()
{
    QTcpSocket* socket = m_server->nextPendingConnection();
    if (!socket)
        return;
    // A socket leaves m_sockets only when destroyed, after deleteLater has run, so a closed socket
    // still counts against the limit until then.
    if (m_sockets.size() >= m_maxConnections) {
        // Closed at once, so a flood of connections holds no descriptors.
        if (!m_full)
            qWarning().noquote().nospace() << "[HttpServer] WARN: " << m_sockets.size()
                                           << " connections open, closing new ones";
        // Set after the first warning so a flood logs once; the destroyed handler clears it when
        // the count drops below the limit.
        m_full = true;
        socket->abort();
        socket->deleteLater();
        return;
    }
    // QTcpServer hands back sockets as its own children; detaching them keeps deleting the server
    // from deleting them.
    socket->setParent(nullptr);
    m_sockets.insert(socket);
    connect(socket, &QObject::destroyed, this, [this, socket]() {
        m_sockets.remove(socket);
        if (m_sockets.size() < m_maxConnections)
            m_full = false;
    });
    // Listening on both stacks, IPv4 peers show up as "::ffff:a.b.c.d";
    // owners match them against plain IPv4 addresses.
    QHostAddress peer = socket->peerAddress();
    bool isIPv4 = false;
    const quint32 ipv4 = peer.toIPv4Address(&isIPv4);
    if (isIPv4)
        peer = QHostAddress(ipv4);
    qInfo().noquote().nospace() << "[HttpServer] New connection received from : " << peer.toString();

    // Shared by the handlers and timers below, so it lives as long as any of them.
    const auto connection = QSharedPointer<Connection>::create();
    connection->peer = peer;
    // Keeps the server's total of buffered bytes in step with this
    // connection's parser.
    QPointer<HttpServer> server(this);
    // Adds only the difference since the last call. Example: parser holding 1000 bytes, counted 0,
    // so the total rises by 1000; once done, now is 0 and the total falls by 1000. A repeated call
    // adds 0. Through the QPointer it skips the total once the server is gone.
    const auto recount = [server, connection]() {
        const qint64 now = connection->done ? 0 : connection->parser.bufferedBytes();
        if (server)
            server->m_buffered += now - connection->counted;
        connection->counted = now;
    };

    // Copied so that setIdleTimeout later leaves this connection's timer and log line unchanged.
    const int idleMsec = m_idleTimeout;
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(idleMsec);
    connect(idle, &QTimer::timeout, socket, [socket, connection, idleMsec, recount]() {
        qWarning().noquote().nospace()
            << "[HttpServer] WARN: Connection from : " << connection->peer.toString() << " idle for "
            << idleMsec << " msec, closing";
        connection->done = true;
        recount();
        socket->abort();
    });

    const int requestMsec = m_requestTimeout;
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    deadline->setInterval(requestMsec);
    connect(deadline, &QTimer::timeout, socket, [socket, connection, requestMsec, recount]() {
        // The idle and refusal paths set done without stopping this timer; the check keeps a
        // second close and log line from following.
        if (connection->done)
            return;
        qWarning().noquote().nospace()
            << "[HttpServer] WARN: Request from : " << connection->peer.toString() << " not complete within "
            << requestMsec << " msec, closing";
        connection->done = true;
        recount();
        socket->abort();
    });

    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, connection, idle, deadline, recount]() {
        // Read before the done check so late bytes are drained and thrown away instead of piling
        // up in the socket.
        const QByteArray data = socket->readAll();
        if (connection->done)
            return;
        idle->start();

        // Checked before feeding: the new chunk plus everything all parsers hold. Example with the
        // 64 MiB default: 60 MiB held and a 5 MiB chunk gives 65 MiB, so this connection is
        // closed.
        if (m_buffered + data.size() > m_maxBufferedBytes) {
            qWarning().noquote().nospace()
                << "[HttpServer] WARN: Requests in progress would hold more than " << m_maxBufferedBytes
                << " bytes, closing connection from : " << connection->peer.toString();
            connection->done = true;
            recount();
            socket->abort();
            return;
        }

        const HttpRequestParser::Status status = connection->parser.feed(data);
        // On Complete or Invalid the parser has emptied its buffer, so this gives its bytes back.
        recount();
        switch (status) {
        case HttpRequestParser::Status::Incomplete:
            return;
        case HttpRequestParser::Status::Invalid:
            qWarning().noquote().nospace()
                << "[HttpServer] WARN: " << connection->parser.errorString()
                << " from : " << connection->peer.toString() << ", closing connection";
            connection->done = true;
            recount();
            socket->abort();
            return;
        case HttpRequestParser::Status::Complete:
            break;
        }

        // Marked before recount so this connection counts as 0 from here, and later bytes are
        // ignored.
        connection->done = true;
        recount();
        deadline->stop();
        const HttpRequestParser& parser = connection->parser;
        if (!parser.hasRequest()) {
            // Unusable like the other refused requests: no answer, so the
            // peer is not told that its push arrived.
            qWarning().noquote().nospace() << "[HttpServer] WARN: Malformed request line from : "
                                           << connection->peer.toString() << ", closing connection";
            connection->parser.reset();
            socket->abort();
            return;
        }
        Request request;
        request.method = parser.method();
        request.path = parser.path();
        request.body = parser.body();
        qDebug().noquote().nospace() << "[HttpServer] "
                                     << QStringLiteral("HTTP request received : method=%1, path=%2")
                                            .arg(request.method, request.path);
        // The owner may drop the server from its slot.
        QPointer<HttpServer> self(this);
        emit requestReceived(connection->peer, request);
        // A slot that deleted the server leaves this pointing at freed memory; the destructor has
        // already aborted the socket, so nothing is left to do.
        if (!self)
            return;
        // Run only after the owner has its copy, freeing the parser's body.
        connection->parser.reset();
        socket->write("HTTP/1.1 200 OK\r\n\r\n");
        // Closes once the pending reply is written; the disconnected signal then leads to
        // deleteLater.
        socket->disconnectFromHost();
    });

    // Whatever was buffered goes with the connection.
    connect(socket, &QTcpSocket::disconnected, socket, [connection, idle, deadline, recount]() {
        connection->done = true;
        connection->parser.reset();
        recount();
        // Neither timer may fire between disconnection and the socket's deletion.
        idle->stop();
        deadline->stop();
    });
    // A socket dropped without a disconnection (the server going away)
    // still gives its bytes back.
    connect(socket, &QObject::destroyed, this, [connection, recount]() {
        connection->done = true;
        recount();
    });
    // Connected after the handler above, so Qt runs that one first; the destroyed signal then
    // frees the slot in m_sockets.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);

    // Started only once every handler is in place.
    idle->start();
    deadline->start();
}

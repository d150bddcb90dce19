#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QString>

class QTcpServer;
class QTcpSocket;

// Minimal HTTP listener for the cameras' pushes. Each connection carries one
// request: once its header and Content-Length bytes of body are in, the
// request goes to the owner (requestReceived), the peer gets a bare
// "200 OK" and the connection is closed. Connections are parsed
// independently of each other; one that sends an oversize or unusable
// request, or stays silent for idleTimeout msec, or has not completed its
// request within requestTimeout msec, is closed with a log line. At most
// maxConnections are open at a time (more are closed at once), and the
// requests in progress hold at most maxBufferedBytes together (the
// connection that would go beyond is closed): a flood of slow or large
// pushes cannot take the process's memory or descriptors.
class HttpServer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int idleTimeout READ idleTimeout WRITE setIdleTimeout NOTIFY idleTimeoutChanged)
public:
    struct Request {
        QString method;
        QString path; // without the query
        QByteArray body;
    };

    static constexpr int DefaultIdleTimeout = 30000;
    static constexpr int DefaultRequestTimeout = 60000;
    static constexpr int DefaultMaxConnections = 64;
    static constexpr qint64 DefaultMaxBufferedBytes = 64 * 1024 * 1024;

    explicit HttpServer(QObject* parent = nullptr);
    // Open connections are dropped unanswered. Safe from a slot connected to
    // requestReceived.
    ~HttpServer() override;

    // Listens on every local address (IPv4 and IPv6) at `port`, closing a
    // listening socket first. A failure (also a port outside 0..65535) is
    // logged. Port 0 picks a free port (see serverPort()).
    void listen(int port);
    // Stops listening; open connections stay open.
    void close();

    bool isListening() const;
    quint16 serverPort() const;

    // Idle time after which a connection is closed; for new connections.
    int idleTimeout() const;
    void setIdleTimeout(int msec);

    // Overall time a connection has to deliver its request; for new
    // connections.
    int requestTimeout() const { return m_requestTimeout; }
    void setRequestTimeout(int msec) { m_requestTimeout = msec; }
    int maxConnections() const { return m_maxConnections; }
    void setMaxConnections(int count) { m_maxConnections = count; }
    qint64 maxBufferedBytes() const { return m_maxBufferedBytes; }
    void setMaxBufferedBytes(qint64 bytes) { m_maxBufferedBytes = bytes; }

    // Open connections and the bytes their requests hold right now.
    int connectionCount() const { return m_sockets.size(); }
    qint64 bufferedBytes() const { return m_buffered; }

signals:
    void requestReceived(QHostAddress peer, HttpServer::Request request);
    void idleTimeoutChanged(int msec);

private slots:
    void onNewConnection();

private:
    QTcpServer* m_server;
    int m_idleTimeout = DefaultIdleTimeout;
    int m_requestTimeout = DefaultRequestTimeout;
    int m_maxConnections = DefaultMaxConnections;
    qint64 m_maxBufferedBytes = DefaultMaxBufferedBytes;
    qint64 m_buffered = 0;
    bool m_full = false; // "too many connections" logged, not yet below again
    // Open connections; not children of the server, so that dropping the
    // server from within a socket's own signal leaves the socket alive.
    QSet<QTcpSocket*> m_sockets;
};

Q_DECLARE_METATYPE(HttpServer::Request)
// Qt declares no metatype for it; queued connections and signal spies need one.
Q_DECLARE_METATYPE(QHostAddress)

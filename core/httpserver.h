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
// request, or stays silent for idleTimeout msec, is closed with a log line.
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

signals:
    void requestReceived(QHostAddress peer, HttpServer::Request request);
    void idleTimeoutChanged(int msec);

private slots:
    void onNewConnection();

private:
    QTcpServer* m_server;
    int m_idleTimeout = DefaultIdleTimeout;
    // Open connections; not children of the server, so that dropping the
    // server from within a socket's own signal leaves the socket alive.
    QSet<QTcpSocket*> m_sockets;
};

Q_DECLARE_METATYPE(HttpServer::Request)
// Qt declares no metatype for it; queued connections and signal spies need one.
Q_DECLARE_METATYPE(QHostAddress)

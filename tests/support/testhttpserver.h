#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSslCertificate>
#include <QSslError>
#include <QSslKey>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <memory>

// A small HTTP/1.1 peer for client tests, plain or TLS, on 127.0.0.1 at a
// free port. It reads each request (header and Content-Length body), records
// it, and answers from a route table (exact path, query ignored) or a handler;
// anything else gets 404 "Not Found". Every answer carries
// "Connection: close" and the connection is closed after it.
//
//     TestHttpServer server;
//     server.enableTls(tls.serverCert(), tls.serverKey(), tls.caCert());
//     QVERIFY(server.start());
//     server.route("/x", TestHttpServer::json(200, R"({"a":1})"));
//     client.get(server.url("/x"));
//
// With a client CA given to enableTls the peer must present a certificate
// issued by it (VerifyPeer); failed handshakes are counted. Without one, a
// certificate is asked for but not checked (QueryPeer).
class TestHttpServer : public QTcpServer
{
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray target;                    // as sent, with the query
        QByteArray path;                      // without the query
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        QSslCertificate peerCertificate;                    // TLS only
        QSsl::SslProtocol protocol = QSsl::UnknownProtocol; // TLS only: as negotiated
    };

    struct Response {
        int status = 200;
        QByteArray reason = "OK";
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        bool sendContentLength = true; // false: the body ends when the connection closes
        int delayMs = 0;               // answer this much later
        bool never = false;            // keep the connection open and never answer
        int chunkSize = 0;             // write the body in pieces of this size...
        int chunkIntervalMs = 5;       // ...this far apart
    };

    static Response json(int status, const QByteArray& body);
    static Response text(int status, const QByteArray& body);
    static Response redirect(int status, const QByteArray& location);

    explicit TestHttpServer(QObject* parent = nullptr);

    // clientCaFile empty: no client certificate asked for.
    bool enableTls(const QString& certFile, const QString& keyFile, const QString& clientCaFile = QString());

    bool start();
    QUrl url(const QString& pathAndQuery) const;

    void route(const QByteArray& path, const Response& response);
    void setHandler(std::function<Response(const Request&)> handler) { m_handler = std::move(handler); }

    QList<Request> requests() const { return m_requests; }
    int handshakeFailures() const { return m_handshakeFailures; }
    int connectionCount() const { return m_connections; }

signals:
    void requestReceived(const TestHttpServer::Request& request);
    void handshakeFailed();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void onData(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const Request& request);
    void writeResponse(QTcpSocket* socket, const Response& response);

    bool m_tls = false;
    QSslCertificate m_cert;
    QSslKey m_key;
    QList<QSslCertificate> m_clientCas;
    QMap<QByteArray, Response> m_routes;
    std::function<Response(const Request&)> m_handler;
    QList<Request> m_requests;
    int m_handshakeFailures = 0;
    int m_connections = 0;
};

Q_DECLARE_METATYPE(TestHttpServer::Request)

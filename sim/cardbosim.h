#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

class QSslSocket;

// Simulated card back office: the device REST interface under
// "/api/v1/device/" over HTTPS. Every connection must present a client
// certificate issued by the configured client CA; every endpoint but
// "register" wants the API key that registration issued in "X-API-Key".
// Connections are kept alive; requests on one connection are answered in
// order. Listens on 127.0.0.1 only.
//
//     CardBOSim bo;
//     bo.setCertificates(tls.serverCert(), tls.serverKey(), tls.caCert());
//     bo.start();
//     bo.script("transaction", {503});            // next transaction: 503
//     bo.queueCommand("c1", "resetBox");          // in the next heartbeat answer
//     bo.acceptedTransactions();                  // uuids, first acceptance order
//
// Endpoints are named by their path below "/api/v1/device/": "register",
// "updateData", "heartbeat", "blacklist", "command/status",
// "operation/status", "transaction".
class CardBOSim : public QTcpServer
{
    Q_OBJECT
public:
    // A scripted answer; `times` answers are taken from it (< 0: all).
    struct Reply {
        int status = 200;
        QByteArray body;       // sent as is; empty gives an empty body
        int delayMs = 0;       // answer this much later
        bool silent = false;   // never answer, keep the connection open
        bool drop = false;     // close the connection without an answer
        int times = 1;
    };

    struct Request {
        QByteArray method;
        QString endpoint;      // path below "/api/v1/device/"
        QString path;
        QUrlQuery query;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        QJsonValue json;       // the body parsed, undefined when it is no JSON
        int status = 0;        // what was (or is to be) answered; 0 when nothing
        QDateTime time;
    };

    explicit CardBOSim(QObject* parent = nullptr);
    ~CardBOSim() override;

    // PEM files: the server's certificate and key, and the authority whose
    // client certificates are accepted. False when one cannot be read.
    bool setCertificates(const QString& serverCert, const QString& serverKey, const QString& clientCa);

    // Listens on 127.0.0.1 (port 0: a free port; a restart after stop()
    // keeps the port when 0 is given).
    bool start(quint16 port = 0);
    // Stops listening and drops every connection: the back office is gone.
    void stop();
    QUrl url() const;
    quint16 port() const { return m_port; }

    // Answers, first the scripted ones of the endpoint, in order.
    void script(const QString& endpoint, const Reply& reply);
    void clearScripts(const QString& endpoint = QString());

    // Registration: the device id and the key it issues. The key is issued
    // (and then required) only once a registration was accepted, unless
    // given here.
    void setDeviceId(int id) { m_deviceId = id; }
    void setApiKey(const QString& key) { m_apiKey = key; }
    QString apiKey() const { return m_apiKey; }

    void setCustoms(const QJsonArray& customs) { m_customs = customs; }
    void setLocations(const QJsonArray& locations) { m_locations = locations; }

    // Heartbeat answers carry these (members left out while empty).
    void setBlacklistVersion(const QString& version) { m_blacklistVersion = version; }
    void setSoftware(const QString& version, const QString& url, const QString& md5);
    void setConfig(const QJsonArray& config, const QDateTime& updatedAt);
    // Delivered once, with the next accepted heartbeat answer.
    void queueCommand(const QString& id, const QString& command);
    // Extra members merged into every heartbeat answer.
    void setHeartbeatExtra(const QJsonObject& extra) { m_heartbeatExtra = extra; }

    // The blacklist answer: {"added": [...], "removed": [...]}.
    void setBlacklist(const QJsonArray& added, const QJsonArray& removed);

    // Every endpoint answers 403 {"errorCode": "DEVICE_DISABLED"}.
    void setDisabled(bool disabled) { m_disabled = disabled; }

    QList<Request> requests() const { return m_requests; }
    QList<Request> requests(const QString& endpoint) const;
    int requestCount(const QString& endpoint = QString()) const;
    void clearRequests() { m_requests.clear(); }

    // Transactions the back office took (answered 200/201), by
    // "transactionUid", in the order of first acceptance; a uuid sent again
    // after acceptance is answered 200 and counted as a repeat only.
    QStringList acceptedTransactions() const { return m_accepted; }
    int repeatedTransactions() const { return m_repeats; }
    // Every transaction request received, by uuid, whatever was answered.
    int transactionPosts(const QString& uuid) const { return m_posts.value(uuid); }
    // Forgets the transactions taken so far (a long run that keeps only its
    // latest ones); a uuid sent again afterwards counts as new.
    void forgetTransactions()
    {
        m_accepted.clear();
        m_acceptedSet.clear();
        m_posts.clear();
        m_repeats = 0;
    }

    int handshakeFailures() const { return m_handshakeFailures; }
    int connectionCount() const { return m_connections; }

    static QString endpointOf(const QString& path);

signals:
    void requestReceived(const CardBOSim::Request& request);
    void transactionAccepted(const QString& uuid);
    void handshakeFailed();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    struct Connection {
        QByteArray buffer;
        bool busy = false;
    };

    void onData(QSslSocket* socket);
    bool takeRequest(Connection& connection, Request* request, bool* invalid);
    Reply answerFor(Request& request);
    Reply serve(const Request& request);
    void send(QSslSocket* socket, const Reply& reply);
    static QByteArray reasonPhrase(int status);
    static Reply json(int status, const QJsonObject& body);

    QSslCertificate m_cert;
    QSslKey m_key;
    QList<QSslCertificate> m_clientCas;
    quint16 m_port = 0;

    QHash<QString, QList<Reply>> m_scripts;
    QHash<QSslSocket*, Connection> m_connectionState;

    int m_deviceId = 1;
    QString m_apiKey;
    QJsonArray m_customs;
    QJsonArray m_locations;
    QString m_blacklistVersion;
    QString m_softwareVersion;
    QString m_softwareUrl;
    QString m_softwareMd5;
    QJsonArray m_config;
    QDateTime m_configUpdatedAt;
    QJsonArray m_commands;
    QJsonObject m_heartbeatExtra;
    QJsonArray m_blacklistAdded;
    QJsonArray m_blacklistRemoved;
    bool m_disabled = false;

    QList<Request> m_requests;
    QStringList m_accepted;
    QSet<QString> m_acceptedSet;
    QHash<QString, int> m_posts;
    int m_repeats = 0;
    int m_handshakeFailures = 0;
    int m_connections = 0;
};

Q_DECLARE_METATYPE(CardBOSim::Request)

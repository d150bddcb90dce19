#pragma once

#include "deferred/deferred.h"

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QObject>
#include <QRecursiveMutex>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QUrl>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;
class QSslError;
class QThread;

// JSON requests over HTTP and HTTPS. Every request answers with a deferred
// result over (HTTP status, body): status 0 when no HTTP answer came (refused,
// time-out, TLS failure), -1 for a redirect that is not followed.
//
// Each thread that makes requests through an instance gets a network access
// manager of its own; the instance owns these managers and drops them when it
// is destroyed or when their thread ends. Requests still running at that
// moment are dropped with their manager: their results never settle, and no
// handler of theirs touches the destroyed client. (A request running in
// another thread than the one destroying the client may still settle, until
// its manager's deletion reaches that thread.)
class HttpClient : public QObject
{
    Q_OBJECT
public:
    using Result = Deferred<int, QJsonValue>;

    static constexpr int DefaultTimeout = 30000;
    // Redirects followed for one request before the chain is given up.
    static constexpr int MaxRedirects = 10;

    explicit HttpClient(QObject* parent = nullptr);
    ~HttpClient() override;

    QMap<QString, QString> headers() const;
    void setHeader(const QString& name, const QString& value);

    bool ignoreSslErrors() const;
    void setIgnoreSslErrors(bool ignore);

    // PEM files, read again for every request.
    void setTLSCert(const QString& path);
    void setTLSKey(const QString& path);
    void setTLSRootCA(const QString& path);

public slots:
    // timeout in msec; 0 waits as long as the network stack does.
    Deferred<int, QJsonValue> get(const QUrl& url, int timeout = DefaultTimeout);
    Deferred<int, QJsonValue> del(const QUrl& url, int timeout = DefaultTimeout);
    Deferred<int, QJsonValue> put(const QUrl& url, const QJsonValue& data, int timeout = DefaultTimeout);
    Deferred<int, QJsonValue> post(const QUrl& url, const QJsonValue& data, int timeout = DefaultTimeout);

signals:
    // Relayed from the network access manager: fill in the credentials. It is
    // emitted in the thread that made the request.
    void authRequired(QNetworkReply* reply, QAuthenticator* authenticator);

protected:
    QNetworkAccessManager* qnam();
    QNetworkRequest createRequest(const QUrl& url) const;
    QSslConfiguration createSslConfig() const;
    static QSslCertificate loadCert(const QString& path);
    static QSslKey loadPrivKey(const QString& path);
    static QByteArray createPayload(const QJsonValue& data);
    static QJsonValue parsePayload(const QByteArray& bytes);
    static QString bytesToStr(qint64 bytes);
    // hops: redirects already followed to reach this reply.
    Deferred<int, QJsonValue> processReply(QNetworkReply* reply, const QJsonValue& data, int timeout,
                                           int hops = 0);
    Deferred<int, QJsonValue> processRedirect(QNetworkReply* reply, const QJsonValue& data, int timeout,
                                              int hops = 0);

protected slots:
    void onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    enum class Operation { Get, Delete, Put, Post };

    // State that outlives the client for as long as any of its managers or
    // reply handlers do. `client` is null once the client is gone; handlers
    // reach the client only through it, under the lock.
    struct Shared {
        QRecursiveMutex lock;
        HttpClient* client = nullptr;
        struct Entry {
            QNetworkAccessManager* manager = nullptr;
            // Replaced managers still finishing their requests.
            QList<QNetworkAccessManager*> retired;
            QMetaObject::Connection threadFinished;
        };
        QHash<QThread*, Entry> managers;
    };

    static QNetworkAccessManager* createManager(const QSharedPointer<Shared>& shared);
    QNetworkAccessManager* managerForIdentity(QNetworkAccessManager* manager,
                                              const QSslConfiguration& config);

    // withoutCredentials: the owner's credential headers are left out (a
    // redirect took the request to another server).
    Deferred<int, QJsonValue> send(Operation op, const QUrl& url, const QJsonValue& data, int timeout,
                                   int hops, bool withoutCredentials = false);

    bool m_ignoreSslErrors = false;
    QMap<QString, QString> m_headers;
    QMap<QString, QString> m_tlsFiles;
    QSharedPointer<Shared> m_shared;
};

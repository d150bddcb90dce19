#include "core/httpclient.h"

#include "core/config.h"

#include <QAuthenticator>
#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslError>
#include <QThread>
#include <QTimer>

#include <memory>

#ifdef Q_OS_LINUX
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <cstdlib>
#endif

namespace
{

const char* operationName(int op)
{
    static const char* const names[] = {"GET", "DELETE", "PUT", "POST"};
    return names[op];
}

// Forwards every outcome of `from` to `to`.
void forward(Deferred<int, QJsonValue> from, Deferred<int, QJsonValue> to)
{
    from.done([to](int status, QJsonValue body) mutable { to.resolve(status, body); });
    from.fail([to](int status, QJsonValue body) mutable { to.reject(status, body); });
    from.progress([to](int percent, QJsonValue text) mutable { to.notify(percent, text); });
}

Deferred<int, QJsonValue> rejected(int status, const QJsonValue& body)
{
    Deferred<int, QJsonValue> result;
    result.reject(status, body);
    return result;
}

const char* const identityProperty = "kvetTlsIdentity";

QByteArray identityOf(const QSslConfiguration& config)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(config.localCertificate().toDer());
    hash.addData(config.privateKey().toDer());
    const QList<QSslCertificate> cas = config.caCertificates();
    for (const QSslCertificate& ca : cas)
        hash.addData(ca.toDer());
    return hash.result();
}

// Cuts the handlers of every request still running on `manager` (they have
// the reply, or a timer of the reply, as their context).
void detachReplies(QNetworkAccessManager* manager)
{
    const QList<QNetworkReply*> replies =
        manager->findChildren<QNetworkReply*>(QString(), Qt::FindDirectChildrenOnly);
    for (QNetworkReply* reply : replies) {
        QObject::disconnect(reply, nullptr, reply, nullptr);
        const QList<QTimer*> timers = reply->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
        for (QTimer* timer : timers)
            QObject::disconnect(timer, nullptr, reply, nullptr);
    }
}

// Marks a request sent without the owner's credential headers.
const QNetworkRequest::Attribute WithoutCredentialsAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 17);

// Names of headers that carry a credential: an API key, a token, a
// password, a session cookie.
bool isCredentialHeader(const QString& name)
{
    const QString n = name.toLower();
    if (n == QLatin1String("authorization") || n == QLatin1String("proxy-authorization")
        || n == QLatin1String("cookie"))
        return true;
    for (const char* part : {"key", "token", "auth", "secret", "passw", "session", "signature", "credential"}) {
        if (n.contains(QLatin1String(part)))
            return true;
    }
    return false;
}

int defaultPort(const QString& scheme)
{
    return scheme == QLatin1String("https") ? 443 : 80;
}

// The network access manager writes a request's header and its body as two
// separate sends, the body a moment later from another thread. With Nagle's
// algorithm on, the kernel holds the body back until the server acknowledges
// the header, and a server with nothing to say yet delays that acknowledgement
// (some 40 msec): every request with a body waits for it. The manager gives
// no access to its sockets, so this process's TCP connections to the
// request's server are found by their peer and sent without delay. Matching
// a neighbour's connection to the same server only sends it sooner too.
void sendWithoutDelayTo(const QUrl& url)
{
#ifdef Q_OS_LINUX
    const int port = url.port(defaultPort(url.scheme()));
    const QHostAddress literal(url.host());
    const bool loopbackName = url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == dirfd(dir))
            continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        int type = 0;
        socklen_t typeLength = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
            continue;
        sockaddr_storage peer {};
        socklen_t peerLength = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)
            continue;
        const quint16 peerPort = ntohs(peer.ss_family == AF_INET
                                           ? reinterpret_cast<const sockaddr_in*>(&peer)->sin_port
                                           : reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        if (peerPort != port)
            continue;
        const QHostAddress address(reinterpret_cast<const sockaddr*>(&peer));
        if (!literal.isNull() && !address.isEqual(literal, QHostAddress::TolerantConversion))
            continue;
        if (loopbackName && !address.isLoopback())
            continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    closedir(dir);
#else
    Q_UNUSED(url)
#endif
}

// The PEM files are read for every request, so that renewed ones are used at
// once; decoding a private key costs milliseconds, so what was decoded from
// a file is kept and decoded again only when the file's bytes change. Kept
// for the life of the process (never destroyed, so no key is freed after the
// TLS library has been cleaned up at exit).
template <typename T, typename Parse>
T parsedFile(const QString& path, const QByteArray& bytes, Parse parse)
{
    static QMutex* const lock = new QMutex;
    static auto* const parsed = new QHash<QString, QPair<QByteArray, T>>;
    QMutexLocker locker(lock);
    const auto it = parsed->constFind(path);
    if (it != parsed->constEnd() && it->first == bytes)
        return it->second;
    locker.unlock();
    const T value = parse(bytes);
    locker.relock();
    parsed->insert(path, qMakePair(bytes, value));
    return value;
}

bool readPem(const QString& path, QByteArray* bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCritical().noquote().nospace() << "[HttpClient] ERROR: Could not open file : " << path;
        return false;
    }
    *bytes = file.readAll();
    return true;
}

// A URL as logged: the password of its user info never reaches a log.
QString loggableUrl(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword);
}

QString cannotRedirect(const QUrl& target)
{
    return QStringLiteral("Cannot redirect request to : ") + loggableUrl(target);
}

} // namespace

HttpClient::HttpClient(QObject* parent) : QObject(parent), m_shared(QSharedPointer<Shared>::create())
{
    m_shared->client = this;
}

HttpClient::~HttpClient()
{
    QMutexLocker locker(&m_shared->lock);
    m_shared->client = nullptr;
    for (auto it = m_shared->managers.begin(); it != m_shared->managers.end(); ++it) {
        QObject::disconnect(it->threadFinished);
        const QList<QNetworkAccessManager*> managers =
            QList<QNetworkAccessManager*>{it->manager} + it->retired;
        for (QNetworkAccessManager* manager : managers) {
            // In this thread no handler of a running request may run after
            // this point. The managers themselves go later: this may run from
            // within a reply's own signal (an owner dropping its client in a
            // callback).
            if (it.key() == QThread::currentThread())
                detachReplies(manager);
            // Posted under the lock, so a thread that is finishing right now
            // either deleted its managers already (and left no entry) or runs
            // these deletions as it winds up.
            manager->deleteLater();
        }
    }
    m_shared->managers.clear();
}

QMap<QString, QString> HttpClient::headers() const
{
    return m_headers;
}

void HttpClient::setHeader(const QString& name, const QString& value)
{
    m_headers.insert(name, value);
}

bool HttpClient::ignoreSslErrors() const
{
    return m_ignoreSslErrors;
}

void HttpClient::setIgnoreSslErrors(bool ignore)
{
    m_ignoreSslErrors = ignore;
}

void HttpClient::setTLSCert(const QString& path)
{
    m_tlsFiles.insert(QStringLiteral("cert"), path);
}

void HttpClient::setTLSKey(const QString& path)
{
    m_tlsFiles.insert(QStringLiteral("key"), path);
}

void HttpClient::setTLSRootCA(const QString& path)
{
    m_tlsFiles.insert(QStringLiteral("rootCA"), path);
}

Deferred<int, QJsonValue> HttpClient::get(const QUrl& url, int timeout)
{
    return send(Operation::Get, url, QJsonValue(), timeout, 0);
}

Deferred<int, QJsonValue> HttpClient::del(const QUrl& url, int timeout)
{
    return send(Operation::Delete, url, QJsonValue(), timeout, 0);
}

Deferred<int, QJsonValue> HttpClient::put(const QUrl& url, const QJsonValue& data, int timeout)
{
    return send(Operation::Put, url, data, timeout, 0);
}

Deferred<int, QJsonValue> HttpClient::post(const QUrl& url, const QJsonValue& data, int timeout)
{
    return send(Operation::Post, url, data, timeout, 0);
}

Deferred<int, QJsonValue> HttpClient::send(Operation op, const QUrl& url, const QJsonValue& data, int timeout,
                                           int hops, bool withoutCredentials)
{
    Deferred<int, QJsonValue> result;
    qInfo().noquote().nospace() << "[HttpClient] Performing " << operationName(int(op))
                                << " request : " << url.toDisplayString();
    // The body as logged: a heartbeat carries the camera URLs, say.
    if (op == Operation::Put) {
        qInfo().noquote().nospace() << "[HttpClient] Data : " << Config::maskedBody(data);
    } else if (op == Operation::Post) {
        const QJsonValue shown = Config::maskedBody(data);
        const QJsonDocument doc =
            shown.isArray() ? QJsonDocument(shown.toArray()) : QJsonDocument(shown.toObject());
        qInfo().noquote().nospace() << "[HttpClient] Data : "
                                    << QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
    }

    if (!url.isValid()) {
        qCritical().noquote().nospace() << "[HttpClient] ERROR: Invalid URL : " << loggableUrl(url);
        result.reject(0, QJsonValue(QStringLiteral("Invalid URL")));
        return result;
    }

    QNetworkRequest request = createRequest(url);
    if (withoutCredentials) {
        for (auto it = m_headers.constBegin(); it != m_headers.constEnd(); ++it) {
            if (isCredentialHeader(it.key()))
                request.setRawHeader(it.key().toLatin1(), QByteArray());
        }
        // Later hops of this chain go without them too.
        request.setAttribute(WithoutCredentialsAttribute, true);
    }
    QNetworkAccessManager* manager = qnam();
    if (!m_tlsFiles.isEmpty())
        manager = managerForIdentity(manager, request.sslConfiguration());
    // A plain connection kept alive from an earlier request; a new one is
    // made after this and only its later requests are reached.
    if (url.scheme() == QLatin1String("http"))
        sendWithoutDelayTo(url);
    QNetworkReply* reply = nullptr;
    switch (op) {
    case Operation::Get:
        reply = manager->get(request);
        break;
    case Operation::Delete:
        reply = manager->deleteResource(request);
        break;
    case Operation::Put:
        reply = manager->put(request, createPayload(data));
        break;
    case Operation::Post:
        reply = manager->post(request, createPayload(data));
        break;
    }

    forward(processReply(reply, op == Operation::Put || op == Operation::Post ? data : QJsonValue(), timeout,
                         hops),
            result);
    return result;
}

QNetworkAccessManager* HttpClient::qnam()
{
    QThread* thread = QThread::currentThread();
    QMutexLocker locker(&m_shared->lock);
    auto it = m_shared->managers.constFind(thread);
    if (it != m_shared->managers.constEnd())
        return it->manager;

    qDebug().noquote().nospace() << "[HttpClient] Creating new Network Access Manager for thread ";
    Shared::Entry entry;
    entry.manager = createManager(m_shared);
    // The managers live in this thread and go when it ends.
    const QSharedPointer<Shared> shared = m_shared;
    entry.threadFinished = connect(
        thread, &QThread::finished, thread,
        [shared, thread]() {
            QMutexLocker locker(&shared->lock);
            const Shared::Entry gone = shared->managers.take(thread);
            locker.unlock();
            delete gone.manager;
            qDeleteAll(gone.retired);
        },
        Qt::DirectConnection);
    m_shared->managers.insert(thread, entry);
    return entry.manager;
}

QNetworkAccessManager* HttpClient::createManager(const QSharedPointer<Shared>& shared)
{
    auto* manager = new QNetworkAccessManager();
    // Both are answered synchronously in the thread of the request (ignoring
    // errors or filling in credentials afterwards would be too late), so
    // they run there and reach the client through the shared state.
    connect(manager, &QNetworkAccessManager::sslErrors, manager,
            [shared](QNetworkReply* reply, const QList<QSslError>& errors) {
                QMutexLocker locker(&shared->lock);
                if (shared->client)
                    shared->client->onSslErrors(reply, errors);
            });
    // Emitted for every new TLS connection while the manager's thread waits
    // to send the first request on it: the one moment to reach the socket
    // before anything goes out.
    connect(manager, &QNetworkAccessManager::encrypted, manager,
            [](QNetworkReply* reply) { sendWithoutDelayTo(reply->url()); });
    connect(manager, &QNetworkAccessManager::authenticationRequired, manager,
            [shared](QNetworkReply* reply, QAuthenticator* authenticator) {
                QMutexLocker locker(&shared->lock);
                if (shared->client)
                    emit shared->client->authRequired(reply, authenticator);
            });
    return manager;
}

// A manager keeps its connections to a host and reuses them with the TLS
// identity they were first made with, for as long as requests keep coming.
// When the files hold another certificate, key or CA than last time, this
// thread gets a fresh manager, so the renewed identity is the one presented;
// the old one is dropped once its running requests are done.
QNetworkAccessManager* HttpClient::managerForIdentity(QNetworkAccessManager* manager,
                                                      const QSslConfiguration& config)
{
    const QByteArray identity = identityOf(config);
    const QVariant previous = manager->property(identityProperty);
    if (!previous.isValid() || previous.toByteArray() == identity) {
        manager->setProperty(identityProperty, identity);
        return manager;
    }

    QThread* thread = QThread::currentThread();
    QNetworkAccessManager* fresh = createManager(m_shared);
    fresh->setProperty(identityProperty, identity);
    {
        QMutexLocker locker(&m_shared->lock);
        Shared::Entry& entry = m_shared->managers[thread];
        entry.retired << entry.manager;
        entry.manager = fresh;
    }

    const QSharedPointer<Shared> shared = m_shared;
    auto drop = [shared, thread, manager]() {
        QMutexLocker locker(&shared->lock);
        auto it = shared->managers.find(thread);
        if (it == shared->managers.end() || !it->retired.removeOne(manager))
            return; // already dropped with the client or the thread
        locker.unlock();
        manager->deleteLater();
    };
    const QList<QNetworkReply*> running =
        manager->findChildren<QNetworkReply*>(QString(), Qt::FindDirectChildrenOnly);
    if (running.isEmpty()) {
        drop();
        return fresh;
    }
    auto remaining = std::make_shared<int>(running.size());
    for (QNetworkReply* reply : running)
        connect(reply, &QObject::destroyed, manager, [remaining, drop]() {
            if (--*remaining == 0)
                drop();
        });
    return fresh;
}

QNetworkRequest HttpClient::createRequest(const QUrl& url) const
{
    QNetworkRequest request(url);
    for (auto it = m_headers.constBegin(); it != m_headers.constEnd(); ++it)
        request.setRawHeader(it.key().toLatin1(), it.value().toLatin1());
    if (!m_tlsFiles.isEmpty())
        request.setSslConfiguration(createSslConfig());
    return request;
}

QSslConfiguration HttpClient::createSslConfig() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(loadCert(m_tlsFiles.value(QStringLiteral("cert"))));
    config.setPrivateKey(loadPrivKey(m_tlsFiles.value(QStringLiteral("key"))));
    config.setCaCertificates({loadCert(m_tlsFiles.value(QStringLiteral("rootCA")))});
    config.setProtocol(QSsl::TlsV1_2);
    return config;
}

QSslCertificate HttpClient::loadCert(const QString& path)
{
    QByteArray pem;
    if (!readPem(path, &pem))
        return QSslCertificate();
    return parsedFile<QSslCertificate>(path, pem,
                                       [](const QByteArray& bytes) { return QSslCertificate(bytes, QSsl::Pem); });
}

QSslKey HttpClient::loadPrivKey(const QString& path)
{
    QByteArray pem;
    if (!readPem(path, &pem))
        return QSslKey();
    return parsedFile<QSslKey>(path, pem, [](const QByteArray& bytes) {
        return QSslKey(bytes, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray());
    });
}

QByteArray HttpClient::createPayload(const QJsonValue& data)
{
    if (data.isObject())
        return QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact);
    if (data.isArray())
        return QJsonDocument(data.toArray()).toJson(QJsonDocument::Compact);
    if (data.isString())
        return data.toString().toUtf8();
    return QByteArray();
}

QJsonValue HttpClient::parsePayload(const QByteArray& bytes)
{
    if (bytes.startsWith('[') || bytes.startsWith('{')) {
        const QJsonDocument doc = QJsonDocument::fromJson(bytes);
        if (doc.isArray())
            return doc.array();
        return doc.object();
    }
    // constData() is NUL-terminated: the text ends at the first NUL byte.
    return QString::fromUtf8(bytes.constData());
}

QString HttpClient::bytesToStr(qint64 bytes)
{
    if (bytes < 0)
        return QStringLiteral("-- KB");
    const double gb = double(bytes) / 1e9;
    if (gb > 1.0)
        return QStringLiteral("%1 GB").arg(gb, 0, 'f', 1);
    const double mb = double(bytes) / 1e6;
    if (mb > 1.0)
        return QStringLiteral("%1 MB").arg(mb, 0, 'f', 1);
    return QStringLiteral("%1 KB").arg(double(bytes) / 1e3, 0, 'f', 1);
}

Deferred<int, QJsonValue> HttpClient::processReply(QNetworkReply* reply, const QJsonValue& data, int timeout,
                                                   int hops)
{
    Deferred<int, QJsonValue> inner;

    // Every handler has the reply as its context: it goes with the reply,
    // which goes with its manager, which goes with this client.
    connect(reply, &QNetworkReply::downloadProgress, reply, [inner](qint64 received, qint64 total) mutable {
        const int percent = total > 0 ? int(received * 100 / total) : 0;
        const QString text =
            QStringLiteral("Downloaded %1 / %2").arg(bytesToStr(received), bytesToStr(total));
        inner.notify(percent, QJsonValue(text));
    });

    QTimer* timer = nullptr;
    if (timeout > 0) {
        timer = new QTimer(reply);
        timer->setSingleShot(true);
        timer->setInterval(timeout);
        connect(timer, &QTimer::timeout, reply, [reply, timeout]() {
            qCritical().noquote().nospace()
                << "[HttpClient] "
                << QStringLiteral("ERROR: Request timed-out (timeout=%1 msec). Aborting.").arg(timeout);
            reply->abort();
        });
    }

    const QSharedPointer<Shared> shared = m_shared;
    connect(reply, &QNetworkReply::finished, reply,
            [inner, shared, reply, timer, data, timeout, hops]() mutable {
                if (timer)
                    timer->stop();
                qDebug().noquote().nospace()
                    << "[HttpClient] "
                    << QStringLiteral("Received response for : %1").arg(loggableUrl(reply->url()));

                const QVariant redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
                if (redirect.isValid()) {
                    Deferred<int, QJsonValue> next;
                    {
                        QMutexLocker locker(&shared->lock);
                        if (shared->client)
                            next = shared->client->processRedirect(reply, data, timeout, hops);
                        else
                            next = rejected(-1, cannotRedirect(reply->url().resolved(redirect.toUrl())));
                    }
                    forward(next, inner);
                } else {
                    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                    const QJsonValue body = parsePayload(reply->readAll());
                    if (reply->error() == QNetworkReply::NoError)
                        inner.resolve(status, body);
                    else if (body.isObject())
                        inner.reject(status, body);
                    else
                        // Qt's text holds the whole URL, user info and all.
                        inner.reject(status, QJsonValue(Config::maskedText(reply->errorString())));
                }
                reply->deleteLater();
            });

    if (timer)
        timer->start();
    return inner;
}

Deferred<int, QJsonValue> HttpClient::processRedirect(QNetworkReply* reply, const QJsonValue& data,
                                                      int timeout, int hops)
{
    const QUrl from = reply->url();
    const QUrl target = from.resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
    qWarning().noquote().nospace() << "[HttpClient] WARN: Request was redirected to : " << loggableUrl(target);

    if (hops >= MaxRedirects) {
        qWarning().noquote().nospace()
            << "[HttpClient] WARN: Too many redirects (" << MaxRedirects << "), not following";
        return rejected(-1, cannotRedirect(target));
    }
    // Only on to another web address: a reply must not make the client read
    // local files or resources.
    if (target.scheme() != QLatin1String("http") && target.scheme() != QLatin1String("https")) {
        qWarning().noquote().nospace()
            << "[HttpClient] WARN: Refusing to redirect to scheme : " << target.scheme();
        return rejected(-1, cannotRedirect(target));
    }
    // Credentials and client certificates must not leave TLS.
    if (from.scheme() == QLatin1String("https") && target.scheme() != QLatin1String("https")) {
        qWarning().noquote().nospace()
            << "[HttpClient] WARN: Refusing to leave https for : " << target.scheme();
        return rejected(-1, cannotRedirect(target));
    }

    // The owner's credentials are for the server it asked: a redirect to
    // another origin (scheme, host or port) is followed without them.
    const bool sameOrigin = from.scheme() == target.scheme() && from.host().compare(target.host(), Qt::CaseInsensitive) == 0
        && from.port(defaultPort(from.scheme())) == target.port(defaultPort(target.scheme()));
    const bool withoutCredentials = !sameOrigin || reply->request().attribute(WithoutCredentialsAttribute).toBool();
    if (withoutCredentials && !sameOrigin)
        qWarning().noquote().nospace()
            << "[HttpClient] WARN: Redirected to another server, credential headers not sent : "
            << target.toDisplayString();

    switch (reply->operation()) {
    case QNetworkAccessManager::GetOperation:
        return send(Operation::Get, target, QJsonValue(), timeout, hops + 1, withoutCredentials);
    case QNetworkAccessManager::DeleteOperation:
        return send(Operation::Delete, target, QJsonValue(), timeout, hops + 1, withoutCredentials);
    case QNetworkAccessManager::PutOperation:
        return send(Operation::Put, target, data, timeout, hops + 1, withoutCredentials);
    case QNetworkAccessManager::PostOperation:
        return send(Operation::Post, target, data, timeout, hops + 1, withoutCredentials);
    default:
        return rejected(-1, cannotRedirect(target));
    }
}

void HttpClient::onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    qWarning().noquote().nospace() << "[HttpClient] SSL Error(s) occured : ";
    for (const QSslError& error : errors)
        qWarning().noquote().nospace() << "[HttpClient]  - " << error.errorString();
    if (m_ignoreSslErrors) {
        qWarning().noquote().nospace()
            << "[HttpClient] Ignoring SSL Errors ('ignoreSslErrors' is set to 'true' in configuration)";
        reply->ignoreSslErrors(errors);
    }
}

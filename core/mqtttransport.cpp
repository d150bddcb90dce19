#include "core/mqtttransport.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <mosquitto.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace manager {

namespace {

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Why the library dropped a connection, in the client's terms.
MqttTransport::ClientError lossReason(int rc)
{
    switch (rc) {
    case MOSQ_ERR_SUCCESS:
        return MqttTransport::NoError;
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_DUPLICATE_PROPERTY:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_PAYLOAD_SIZE:
        return MqttTransport::ProtocolViolation;
    default:
        return MqttTransport::TransportInvalid;
    }
}

// Keeps a connection's socket after the library let go of it: reads and
// drops whatever still comes until the broker closes its side (or a short
// time has passed), then closes it. Closing a socket that still has unread
// data makes the kernel send a reset, and a broker that gets a reset throws
// away what it had not read yet: the last publishes and the DISCONNECT,
// after which it would even publish the will.
class SocketDrainer : public QObject
{
public:
    SocketDrainer(int fd, QObject* parent)
        : QObject(parent)
        , m_fd(fd)
        , m_notifier(new QSocketNotifier(fd, QSocketNotifier::Read, this))
    {
        ::shutdown(m_fd, SHUT_WR);
        QObject::connect(m_notifier, &QSocketNotifier::activated, this, [this] { drain(); });
        QTimer::singleShot(2000, this, [this] { finish(); });
    }
    ~SocketDrainer() override
    {
        m_notifier->setEnabled(false);
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    void drain()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            finish(); // end of stream or error
            return;
        }
    }
    void finish()
    {
        if (m_fd < 0)
            return;
        m_notifier->setEnabled(false);
        ::close(m_fd);
        m_fd = -1;
        deleteLater();
    }

    int m_fd;
    QSocketNotifier* m_notifier;
};

// Hands the rest of an outgoing backlog to the broker after a deliberate
// disconnect: the library keeps writing (the DISCONNECT is queued behind the
// backlog) until it has sent the DISCONNECT and closed its socket, or a
// bounded time has passed. Then the socket is closed cleanly through a
// SocketDrainer on a descriptor of our own.
class SessionFlusher : public QObject
{
public:
    SessionFlusher(mosquitto* mosq, int keptFd, QObject* parent)
        : QObject(parent)
        , m_mosq(mosq)
        , m_kept(keptFd)
        , m_notifier(new QSocketNotifier(mosquitto_socket(mosq), QSocketNotifier::Write, this))
    {
        QObject::connect(m_notifier, &QSocketNotifier::activated, this, [this] { step(); });
        QTimer::singleShot(kFlushLimitMs, this, [this] { finish(); });
    }
    ~SessionFlusher() override
    {
        m_notifier->setEnabled(false);
        if (m_mosq)
            mosquitto_destroy(m_mosq);
        if (m_kept >= 0)
            ::close(m_kept);
    }

    static constexpr int kFlushLimitMs = 10000;

private:
    void step()
    {
        if (!m_mosq)
            return;
        mosquitto_loop_write(m_mosq, 1);
        // The library closes its descriptor once the DISCONNECT is out: stop
        // watching it before the number can be reused.
        if (mosquitto_socket(m_mosq) < 0 || !mosquitto_want_write(m_mosq))
            finish();
    }
    void finish()
    {
        if (!m_mosq)
            return;
        m_notifier->setEnabled(false);
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
        if (m_kept < 0) {
            deleteLater();
            return;
        }
        // The hand-over lasts until the socket is closed.
        auto* drainer = new SocketDrainer(m_kept, this);
        m_kept = -1;
        QObject::connect(drainer, &QObject::destroyed, this, [this] { deleteLater(); });
    }

    mosquitto* m_mosq;
    int m_kept;
    QSocketNotifier* m_notifier;
};

QString errnoText(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return QStringLiteral("connection refused");
    case ETIMEDOUT:
        return QStringLiteral("timed out");
    case EHOSTUNREACH:
        return QStringLiteral("host unreachable");
    case ENETUNREACH:
        return QStringLiteral("network unreachable");
    case ECONNRESET:
        return QStringLiteral("connection reset by peer");
    case EPIPE:
        return QStringLiteral("connection closed by peer");
    default:
        return QString::fromLocal8Bit(::strerror(error));
    }
}

// Why an established connection went away, in words.
QString lossText(int rc, int sysError)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        return sysError ? errnoText(sysError) : QStringLiteral("system error");
    case MOSQ_ERR_CONN_LOST:
        return QStringLiteral("connection closed by the broker");
    case MOSQ_ERR_KEEPALIVE:
        return QStringLiteral("no answer within the keep-alive time");
    default:
        if (lossReason(rc) == MqttTransport::ProtocolViolation)
            return QStringLiteral("protocol error");
        return QString::fromUtf8(mosquitto_strerror(rc));
    }
}

MqttTransport::ClientError refusalReason(int code)
{
    if (code >= MqttTransport::InvalidProtocolVersion && code <= MqttTransport::NotAuthorized)
        return MqttTransport::ClientError(code);
    return MqttTransport::UnknownError;
}

} // namespace

MqttTransport::MqttTransport(QObject* parent)
    : QObject(parent)
{
    initLibrary();
}

MqttTransport::~MqttTransport()
{
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    if (m_mosq)
        mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
}

// ---- library callbacks: record only, never call back into the library ----

void MqttTransport::onConnectCb(mosquitto*, void* self, int rc)
{
    auto t = static_cast<MqttTransport*>(self);
    if (!t)
        return; // a session handed to a SessionFlusher
    t->m_events.append({EventKind::ConnAck, t->m_session, rc, QString(), QByteArray(), {}});
}

void MqttTransport::onDisconnectCb(mosquitto*, void* self, int rc)
{
    const int sysError = errno;
    auto t = static_cast<MqttTransport*>(self);
    if (!t)
        return;
    t->m_events.append({EventKind::Lost, t->m_session, rc, QString(), QByteArray(), {}, sysError});
}

void MqttTransport::onMessageCb(mosquitto*, void* self, const mosquitto_message* msg)
{
    auto t = static_cast<MqttTransport*>(self);
    if (!t)
        return;
    t->m_events.append({EventKind::Message, t->m_session, msg->mid, QString::fromUtf8(msg->topic),
                        QByteArray(static_cast<const char*>(msg->payload), msg->payloadlen), {}});
}

void MqttTransport::onSubscribeCb(mosquitto*, void* self, int mid, int count, const int* granted)
{
    auto t = static_cast<MqttTransport*>(self);
    if (!t)
        return;
    QList<int> codes;
    for (int i = 0; i < count; ++i)
        codes << granted[i];
    t->m_events.append({EventKind::SubAck, t->m_session, mid, QString(), QByteArray(), codes});
}

// ---- connection ----

void MqttTransport::connectToHost()
{
    if (m_state != Disconnected)
        return;
    dropSession();
    const quint64 session = m_session;
    m_refusal = 0;
    setState(Connecting);
    if (m_state != Connecting || session != m_session)
        return; // a listener changed its mind

    if (m_handovers > 0) {
        // A connection handed over at a disconnect is still closing. With the
        // same client id the broker would take it over instead: what it had
        // not yet read is lost and the will is published. Wait for it, within
        // a bound.
        m_awaitingHandover = true;
        QTimer::singleShot(kHandoverWaitMs, this, [this, session] {
            if (session == m_session && m_awaitingHandover)
                beginAttempt();
        });
        return;
    }
    beginAttempt();
}

void MqttTransport::beginAttempt()
{
    m_awaitingHandover = false;
    const quint64 session = m_session;
    // Literal addresses need no lookup (a lookup would do a reverse query).
    const QHostAddress literal(m_host);
    if (!literal.isNull()) {
        const QString host = m_host;
        QTimer::singleShot(0, this, [this, session, host] { startSocket(session, {host}); });
        return;
    }
    m_lookupId = QHostInfo::lookupHost(m_host, this,
                                       [this, session](const QHostInfo& info) { lookedUp(session, info); });
}

void MqttTransport::lookedUp(quint64 session, const QHostInfo& info)
{
    if (session != m_session || m_state != Connecting)
        return;
    m_lookupId = -1;
    QList<QHostAddress> addresses = info.addresses();
    // Brokers are reached over IPv4 first; IPv6 is a fallback.
    std::stable_sort(addresses.begin(), addresses.end(), [](const QHostAddress& a, const QHostAddress& b) {
        return a.protocol() == QAbstractSocket::IPv4Protocol && b.protocol() != QAbstractSocket::IPv4Protocol;
    });
    QStringList texts;
    for (const QHostAddress& a : addresses)
        texts << a.toString();
    if (info.error() != QHostInfo::NoError || texts.isEmpty()) {
        reportFailure(QStringLiteral("host not found"));
        endSession(TransportInvalid);
        return;
    }
    startSocket(session, texts);
}

void MqttTransport::startSocket(quint64 session, const QStringList& addresses)
{
    if (session != m_session || m_state != Connecting)
        return;

    if (m_port == 0) {
        reportFailure(QStringLiteral("invalid port"));
        endSession(TransportInvalid);
        return;
    }
    const QByteArray id = m_clientId.toUtf8();
    m_mosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), m_cleanSession, this);
    if (!m_mosq) {
        // Only an empty id without a clean session is refused here; a broker
        // would refuse it the same way.
        endSession(IdRejected);
        return;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Requests and replies are small: do not let them wait for Nagle.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &MqttTransport::onConnectCb);
    mosquitto_disconnect_callback_set(m_mosq, &MqttTransport::onDisconnectCb);
    mosquitto_message_callback_set(m_mosq, &MqttTransport::onMessageCb);
    mosquitto_subscribe_callback_set(m_mosq, &MqttTransport::onSubscribeCb);

    if (!m_username.isEmpty()) {
        const QByteArray user = m_username.toUtf8();
        const QByteArray password = m_password.toUtf8();
        if (mosquitto_username_pw_set(m_mosq, user.constData(),
                                      m_password.isEmpty() ? nullptr : password.constData())
            != MOSQ_ERR_SUCCESS) {
            endSession(BadUsernameOrPassword);
            return;
        }
    }
    if (!m_willTopic.isEmpty()) {
        const QByteArray topic = m_willTopic.toUtf8();
        if (mosquitto_will_set(m_mosq, topic.constData(), m_willMessage.size(), m_willMessage.constData(),
                               qMin<int>(m_willQoS, 2), m_willRetain)
            != MOSQ_ERR_SUCCESS) {
            endSession(ProtocolViolation);
            return;
        }
    }

    // The library refuses keep-alives below 5 s (other than 0).
    const int keepAlive = m_keepAlive == 0 ? 0 : qMax<int>(5, m_keepAlive);
    int rc = MOSQ_ERR_INVAL;
    int sysError = 0;
    for (const QString& address : addresses) {
        errno = 0;
        rc = mosquitto_connect_async(m_mosq, address.toUtf8().constData(), m_port, keepAlive);
        sysError = errno;
        if (rc == MOSQ_ERR_SUCCESS)
            break;
    }
    const int fd = mosquitto_socket(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS || fd < 0) {
        reportFailure(rc == MOSQ_ERR_ERRNO && sysError ? errnoText(sysError)
                                                        : QString::fromUtf8(mosquitto_strerror(rc)));
        endSession(TransportInvalid);
        return;
    }

    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &MqttTransport::onReadable);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &MqttTransport::onWritable);
    if (!m_housekeeping) {
        m_housekeeping = new QTimer(this);
        connect(m_housekeeping, &QTimer::timeout, this, &MqttTransport::onHousekeeping);
    }
    // Pings are due every keep-alive period; check a few times per period.
    m_housekeeping->start(keepAlive == 0 ? 1000 : qBound(100, keepAlive * 250, 1000));
    afterLibraryCall();
}

void MqttTransport::disconnectFromHost()
{
    if (m_state == Disconnected)
        return;
    if (m_state == Connected && m_mosq) {
        const quint64 session = m_session;
        QPointer<MqttTransport> self(this);
        // A descriptor of our own keeps the socket open past the library's
        // close, so that it can be closed cleanly (see SocketDrainer).
        const int fd = mosquitto_socket(m_mosq);
        const int kept = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        mosquitto_disconnect(m_mosq);
        if (kept >= 0 && mosquitto_socket(m_mosq) >= 0 && mosquitto_want_write(m_mosq)) {
            // A backlog is still going out, the DISCONNECT behind it: the
            // library session is handed over to finish writing, and this
            // transport is free at once.
            mosquitto* const mosq = m_mosq;
            m_mosq = nullptr;
            mosquitto_user_data_set(mosq, nullptr);
            for (QSocketNotifier* n : {m_readNotifier, m_writeNotifier}) {
                if (n)
                    n->setEnabled(false);
            }
            trackHandover(new SessionFlusher(mosq, kept, this));
            endSession(NoError);
            return;
        }
        if (kept >= 0)
            trackHandover(new SocketDrainer(kept, this));
        afterLibraryCall();
        if (!self || session != m_session)
            return;
    }
    // Not sent at once (or still connecting): do not wait for it.
    endSession(NoError);
}

void MqttTransport::trackHandover(QObject* handover)
{
    ++m_handovers;
    // Gone once its socket is closed (or its time is up).
    connect(handover, &QObject::destroyed, this, [this] {
        if (--m_handovers == 0 && m_awaitingHandover && m_state == Connecting)
            beginAttempt();
    });
}

void MqttTransport::abortConnection()
{
    if (m_state == Disconnected)
        return;
    if (m_state == Connecting && m_mosq && !m_tcpUp) {
        // The CONNECT may have gone out in the connect call itself, with no
        // notifier run since: ask the socket whether it has a peer.
        const int fd = mosquitto_socket(m_mosq);
        sockaddr_storage peer;
        socklen_t length = sizeof peer;
        m_tcpUp = fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    }
    if (m_state == Connecting)
        reportFailure(m_tcpUp ? QStringLiteral("timed out waiting for an MQTT answer (not an MQTT server?)")
                              : QStringLiteral("timed out"));
    endSession(TransportInvalid);
}

void MqttTransport::dropSession()
{
    ++m_session;
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    // The notifiers may be the sender of the signal we are in: let them go
    // later, disabled so that a reused descriptor is not watched.
    for (QSocketNotifier* n : {m_readNotifier, m_writeNotifier}) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater();
        }
    }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
    if (m_housekeeping)
        m_housekeeping->stop();
    if (m_mosq) {
        // Closes the socket; calls no callback.
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    m_active.clear();
    m_pendingSubs.clear();
    m_tcpUp = false;
    m_awaitingHandover = false;
}

void MqttTransport::endSession(ClientError error)
{
    dropSession();
    QPointer<MqttTransport> self(this);
    setState(Disconnected);
    if (self && error != NoError)
        setError(error);
}

void MqttTransport::setState(ClientState state)
{
    if (state == m_state)
        return;
    m_state = state;
    QPointer<MqttTransport> self(this);
    emit stateChanged(state);
    if (!self || m_state != state)
        return;
    if (state == Disconnected)
        emit disconnected();
    else if (state == Connected)
        emit connected();
}

void MqttTransport::reportFailure(const QString& cause)
{
    const QString where = m_host + QLatin1Char(':') + QString::number(m_port);
    const QString text = m_state == Connected ? QStringLiteral("Connection to ") + where + QStringLiteral(" lost: ") + cause
                                              : QStringLiteral("Cannot connect to ") + where + QStringLiteral(": ") + cause;
    // A broker that stays away fails the same way at every attempt.
    if (text == m_lastFailure)
        return;
    m_lastFailure = text;
    qWarning().noquote().nospace() << "[MqttTransport] " << text;
}

bool MqttTransport::checkConnectOutcome()
{
    if (m_state != Connecting || m_tcpUp || !m_mosq)
        return true;
    const int fd = mosquitto_socket(m_mosq);
    if (fd < 0)
        return true;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == 0) {
        m_tcpUp = true;
        return true;
    }
    reportFailure(errnoText(error));
    endSession(TransportInvalid);
    return false;
}

bool MqttTransport::checkSocketAfterCall(int rc, int sysError)
{
    if (m_mosq && m_state != Disconnected && mosquitto_socket(m_mosq) < 0) {
        afterLibraryCall();
        return false;
    }
    // The library writes at once and reports a broken connection to the
    // caller, leaving its socket open until its next housekeeping: the
    // connection is over now.
    if (m_mosq && m_state == Connected
        && (rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN || (rc == MOSQ_ERR_ERRNO && sysError != EAGAIN))) {
        reportFailure(lossText(rc, sysError));
        endSession(TransportInvalid);
        return false;
    }
    updateWriteNotifier();
    return m_mosq != nullptr;
}

void MqttTransport::setError(ClientError error)
{
    // Reported when it changes, like a property: a broker that stays away
    // does not repeat the same error at every attempt.
    if (error == m_error)
        return;
    m_error = error;
    emit errorChanged(error);
}

// ---- event loop glue ----

void MqttTransport::onReadable()
{
    if (!m_mosq)
        return;
    QPointer<MqttTransport> self(this);
    if (!checkConnectOutcome())
        return;
    const quint64 session = m_session;
    // Take what is already in the socket, within reason, before going back
    // to the event loop: each call reads at most one packet.
    for (int i = 0; i < 64; ++i) {
        mosquitto_loop_read(m_mosq, 1);
        afterLibraryCall();
        if (!self || session != m_session || !m_mosq)
            return;
        int pending = 0;
        const int fd = mosquitto_socket(m_mosq);
        if (fd < 0 || ::ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0)
            break;
    }
}

void MqttTransport::onWritable()
{
    if (!m_mosq || !checkConnectOutcome())
        return;
    mosquitto_loop_write(m_mosq, 1);
    afterLibraryCall();
}

void MqttTransport::onHousekeeping()
{
    if (!m_mosq)
        return;
    mosquitto_loop_misc(m_mosq);
    afterLibraryCall();
}

void MqttTransport::afterLibraryCall()
{
    QPointer<MqttTransport> self(this);
    dispatchEvents();
    if (!self)
        return;
    // A socket that the library closed without telling us ends the session.
    if (m_mosq && m_state != Disconnected && mosquitto_socket(m_mosq) < 0) {
        if (!m_refusal)
            reportFailure(m_state == Connecting && m_tcpUp
                              ? QStringLiteral("not an MQTT server (closed without answering)")
                              : QStringLiteral("connection closed"));
        endSession(m_refusal ? refusalReason(m_refusal) : TransportInvalid);
        return;
    }
    updateWriteNotifier();
}

void MqttTransport::updateWriteNotifier()
{
    if (m_writeNotifier && m_mosq)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
}

void MqttTransport::dispatchEvents()
{
    QPointer<MqttTransport> self(this);
    // One at a time from the front: a listener that runs a nested event loop
    // still sees the events in order.
    while (self && !m_events.isEmpty()) {
        const Event e = m_events.takeFirst();
        if (e.session != m_session)
            continue; // that session is over
        switch (e.kind) {
        case EventKind::ConnAck:
            if (e.code == 0 && m_state == Connecting) {
                m_lastFailure.clear();
                setState(Connected);
                if (self && e.session == m_session)
                    setError(NoError);
            } else if (e.code != 0) {
                m_refusal = e.code;
            }
            break;
        case EventKind::Lost:
            if (m_refusal) {
                reportFailure(QStringLiteral("refused by the broker (code %1)").arg(m_refusal));
            } else if (e.code != MOSQ_ERR_SUCCESS) {
                if (m_state == Connecting && m_tcpUp)
                    reportFailure(lossReason(e.code) == ProtocolViolation
                                      ? QStringLiteral("not an MQTT server (answered something else)")
                                      : QStringLiteral("not an MQTT server (closed without answering)"));
                else
                    reportFailure(lossText(e.code, e.sysError));
            }
            endSession(m_refusal ? refusalReason(m_refusal) : lossReason(e.code));
            break;
        case EventKind::Message:
            if (m_state == Connected)
                emit messageReceived(e.payload, e.topic);
            break;
        case EventKind::SubAck: {
            const QString filter = m_pendingSubs.take(e.code);
            for (int granted : e.granted) {
                if (granted > 2)
                    qWarning().noquote().nospace()
                        << "[MqttTransport] Broker refused the subscription to '" << filter << "'";
            }
            break;
        }
        }
    }
}

// ---- operations ----

bool MqttTransport::subscribe(const QString& filter, quint8 qos)
{
    if (m_state != Connected || !m_mosq || qos > 2)
        return false;
    if (m_active.contains(filter))
        return true;
    int mid = 0;
    const QByteArray f = filter.toUtf8();
    errno = 0;
    const int rc = mosquitto_subscribe(m_mosq, &mid, f.constData(), qos);
    const int sysError = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
        checkSocketAfterCall(rc, sysError);
        return false;
    }
    m_active.insert(filter, qos);
    m_pendingSubs.insert(mid, filter);
    return checkSocketAfterCall(rc, sysError);
}

void MqttTransport::unsubscribe(const QString& filter)
{
    if (!m_active.remove(filter))
        return;
    if (m_state != Connected || !m_mosq)
        return;
    const QByteArray f = filter.toUtf8();
    errno = 0;
    const int rc = mosquitto_unsubscribe(m_mosq, nullptr, f.constData());
    checkSocketAfterCall(rc, errno);
}

int MqttTransport::publish(const QString& topic, const QByteArray& payload, quint8 qos, bool retain)
{
    if (m_state != Connected || !m_mosq || qos > 2)
        return -1;
    int mid = 0;
    const QByteArray t = topic.toUtf8();
    errno = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, t.constData(), payload.size(), payload.constData(), qos, retain);
    if (!checkSocketAfterCall(rc, errno) || rc != MOSQ_ERR_SUCCESS)
        return -1;
    return qos == 0 ? 0 : mid;
}

bool MqttTransport::topicMatches(const QString& filter, const QString& topic)
{
    bool result = false;
    const QByteArray f = filter.toUtf8();
    const QByteArray t = topic.toUtf8();
    if (mosquitto_topic_matches_sub(f.constData(), t.constData(), &result) != MOSQ_ERR_SUCCESS)
        return false;
    return result;
}

} // namespace manager

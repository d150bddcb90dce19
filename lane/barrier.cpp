/*
 * Drives the lane barrier's controller over Modbus TCP. initClient reads the address, timeout and
 * retries from the configuration and connects. onClientStateChanged then starts the one-second
 * status poll once connected, or the five-second reconnect timer once disconnected. Each poll
 * reads six holding registers from address 1 and passes them to setStatus and setLoop, which turn
 * their bits into the state with its reason, the open flag and the loop flags. Commands go out as
 * single-register writes to address 0 through sendRequest, whose Deferred is settled when the
 * reply finishes.
 */
#include "lane/barrier.h"

#include "core/config.h"

#include <QDebug>
#include <QModbusReply>
#include <QVariant>

#include <memory>

namespace manager {

Barrier::Barrier(Config& config, QObject* parent)
    : QObject(parent)
    , m_config(config)
{
    qRegisterMetaType<manager::Barrier::State>();
    // Timers are wired before the client is set up, since the state changes that connectDevice
    // reports start and stop them.
    initTimers();
    initClient();
    connect(&m_config, &Config::configChanged, this, &Barrier::onConfigChanged);
}

Barrier::~Barrier()
{
    // The client announces its closing while it is destroyed; nothing of
    // this object may react to that any more.
    m_client.disconnect(this);
    // Replies found among the client's children are cut off from this object too, for the same
    // reason.
    const QList<QModbusReply*> replies = m_client.findChildren<QModbusReply*>();
    for (QModbusReply* reply : replies)
        reply->disconnect(this);
    m_pollTimer.stop();
    m_reconnectTimer.stop();
}

QString Barrier::stateToStr(State state)
{
    switch (state) {
    case Init:
        return QStringLiteral("Init");
    case Busy:
        return QStringLiteral("Busy");
    case Ready:
        return QStringLiteral("Ready");
    case Error:
        return QStringLiteral("Error");
    }
    return QStringLiteral("Unknown");
}

QUrl Barrier::parseUrl(const QString& text)
{
    // Text without "//" gets a scheme in front, so a bare host and port is parsed as host and
    // port.
    return QUrl(text.contains(QLatin1String("//")) ? text : QStringLiteral("tcp://") + text);
}

quint32 Barrier::readWords(const QModbusDataUnit& unit, int index, int count)
{
    const int size = int(unit.valueCount());
    // A range running past the end gives 0: index 5 with count 2 in a six-value unit gives 0.
    if (count <= 0 || index < 0 || index + count > size)
        return 0;
    if (count == 1)
        return unit.value(index);
    const quint32 high = unit.value(index);
    const quint32 low = index + 1 < unit.values().size() ? unit.value(index + 1) : 0;
    // Two values form one 32-bit word, the first in the high half: 0x0001 and 0x0002 give
    // 0x00010002.
    return (high << 16) | low;
}

void Barrier::initTimers()
{
    connect(&m_pollTimer, &QTimer::timeout, this, &Barrier::readStatus);
    m_pollTimer.setInterval(pollIntervalMs);
    m_pollTimer.setSingleShot(false);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &Barrier::reconnect);
    m_reconnectTimer.setInterval(reconnectIntervalMs);
    // Single-shot: each disconnect arms one retry, and a failed retry's own disconnect arms the
    // next.
    m_reconnectTimer.setSingleShot(true);
}

QString Barrier::addressText(const QString& text)
{
    return Config::shownUrl(parseUrl(text), QUrl::RemoveUserInfo);
}

QString Barrier::urlText() const
{
    return addressText(m_config.get(QStringLiteral("barrier/url")).toString());
}

void Barrier::initClient()
{
    const QString text = m_config.get(QStringLiteral("barrier/url")).toString();
    const QUrl url = parseUrl(text);
    const int timeout = m_config.get(QStringLiteral("barrier/timeout")).toInt();
    const int retries = m_config.get(QStringLiteral("barrier/retries")).toInt();
    qInfo().noquote().nospace() << "[Barrier] "
                                << QStringLiteral("Initializing client : address=%1, timeout=%2 msec, retries=%3")
                                       .arg(addressText(text))
                                       .arg(timeout)
                                       .arg(retries);

    // initClient runs again on every configuration change; the flag keeps the slots from being
    // connected twice and so called twice for each signal.
    if (!m_clientWired) {
        m_clientWired = true;
        connect(&m_client, &QModbusDevice::stateChanged, this, &Barrier::onClientStateChanged);
        connect(&m_client, &QModbusDevice::errorOccurred, this, &Barrier::onClientErrorOccured);
    }

    // A URL without a host or a usable port could never connect; say so once
    // instead of retrying it for ever.
    const QString host = url.host(QUrl::FullyDecoded);
    const int port = url.port();
    // The parser's error text goes on with the URL and its user info, the
    // password too: only its reason is kept.
    if (!url.isValid())
        m_urlError = url.errorString().section(QLatin1String("; source was"), 0, 0);
    else if (host.isEmpty())
        m_urlError = QStringLiteral("no host");
    else if (port < 1 || port > 65535)
        m_urlError = QStringLiteral("no valid port");
    else
        m_urlError.clear();
    if (!m_urlError.isEmpty()) {
        qCritical().noquote().nospace() << "[Barrier] ERROR: Invalid URL : "
                                        << Config::maskedValue(QStringLiteral("barrier/url"), text).toString() << " ("
                                        << m_urlError << ")";
        // A client that is still connected or connecting keeps its state; when it later drops to
        // unconnected, the state handler sees m_urlError and reports the invalid URL then.
        if (m_client.state() == QModbusDevice::UnconnectedState) {
            m_reconnectTimer.stop();
            setState(Error, QStringLiteral("Invalid URL"));
        }
        return;
    }

    m_client.setConnectionParameter(QModbusDevice::NetworkAddressParameter, host);
    m_client.setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
    m_client.setTimeout(timeout);
    m_client.setNumberOfRetries(retries);
    m_client.connectDevice();
}

void Barrier::reconnect()
{
    // With an unusable address the retry chain stops here; a later valid configuration starts it
    // again through initClient.
    if (m_urlError.isEmpty())
        m_client.connectDevice();
}

void Barrier::onConfigChanged(const QVariantMap& changes)
{
    // Only keys under "barrier/", matched as a regular expression, set the client up again.
    if (!Config::contains(changes, QStringLiteral("barrier\\/.+")))
        return;
    qWarning().noquote().nospace() << "[Barrier] WARN: Configuration changed. Applying.";
    initClient();
}

void Barrier::onClientStateChanged(QModbusDevice::State state)
{
    const QString url = urlText();
    switch (state) {
    case QModbusDevice::UnconnectedState:
        qInfo().noquote().nospace() << "[Barrier] Disconnected from : " << url;
        m_pollTimer.stop();
        if (!m_urlError.isEmpty()) {
            // The configuration changed to an unusable address meanwhile.
            m_reconnectTimer.stop();
            setState(Error, QStringLiteral("Invalid URL"));
            break;
        }
        // The same reason covers a connection attempt that failed.
        setState(Error, QStringLiteral("Disconnected"));
        m_reconnectTimer.start();
        break;
    case QModbusDevice::ConnectingState:
        qInfo().noquote().nospace() << "[Barrier] Connecting to : " << url;
        setState(Init, QStringLiteral("Connecting"));
        m_pollTimer.stop();
        m_reconnectTimer.stop();
        break;
    case QModbusDevice::ConnectedState: {
        qInfo().noquote().nospace() << "[Barrier] Connected to : " << url;
        setState(Ready, QString());
        // What the controller reported before the connection broke is no
        // longer known: the first word read now must be applied even when it
        // equals the old one, or a fault still present stays hidden.
        m_status = 0;
        const bool hadLoopA = loopA();
        const bool hadLoopB = loopB();
        // Cleared for the same reason; only a loop that read occupied is announced, since it now
        // reads free until the first poll.
        m_loopA = 0;
        m_loopB = 0;
        if (hadLoopA)
            emit loopAChanged();
        if (hadLoopB)
            emit loopBChanged();
        m_pollTimer.start();
        m_reconnectTimer.stop();
        break;
    }
    case QModbusDevice::ClosingState:
        qInfo().noquote().nospace() << "[Barrier] Connection closed";
        // Closing counts as an error too; the unconnected state that follows arms the reconnect.
        setState(Error, QStringLiteral("Connection closed"));
        m_pollTimer.stop();
        m_reconnectTimer.stop();
        break;
    }
}

void Barrier::onClientErrorOccured(QModbusDevice::Error error)
{
    if (error == QModbusDevice::NoError)
        return;
    qCritical().noquote().nospace() << "[Barrier] ERROR: " << m_client.errorString();
}

void Barrier::setState(State state, const QString& reason)
{
    // The same state and reason is a no-op, so polls with unchanged bits log and emit nothing.
    if (state == m_state && reason == m_reason)
        return;
    // Error with reason "Disconnected" logs "State changed : (3) Error (reason=Disconnected)".
    const QString reasonText = reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QLatin1Char(')');
    qInfo().noquote().nospace() << "[Barrier] "
                                << QStringLiteral("State changed : (%1) %2 %3")
                                       .arg(int(state))
                                       .arg(stateToStr(state), reasonText);
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void Barrier::setIsOpen(bool value)
{
    if (value == m_isOpen)
        return;
    m_isOpen = value;
    // Stamped only on a real flip, so lastChange is the time the open flag last changed.
    m_lastChange = QDateTime::currentDateTime();
    emit isOpenChanged();
    if (value)
        emit barrierOpened();
    else
        emit barrierClosed();
}

void Barrier::readStatus()
{
    // Stopped while the read is in flight so a slow reply cannot overlap the next poll; the
    // callback starts it again.
    m_pollTimer.stop();
    // Values 0 and 1 form the 32-bit status word; values 4 and 5 are the words of loops A and B.
    sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 1, 6)).done([this](QModbusDataUnit unit) {
        // The invalid unit of a failed read changes nothing.
        if (unit.isValid()) {
            setStatus(readWords(unit, 0, 2));
            setLoopA(quint16(readWords(unit, 4, 1)));
            setLoopB(quint16(readWords(unit, 5, 1)));
        }
        // A read that failed because the connection broke must not start
        // polling a closed connection; the next connection starts it.
        if (m_client.state() == QModbusDevice::ConnectedState)
            m_pollTimer.start();
    });
}

void Barrier::setStatus(quint32 status)
{
    // An unchanged word is skipped, which is why a new connection zeroes m_status.
    if (status == m_status)
        return;
    m_status = status;

    // Each call replaces the reason, so with several bits set the last one wins. Bits 1 and 4 with
    // no motion bits and bit 0 clear end as Error, "Control temperature exceeded", while bit 0 or
    // a motion bit below replaces it.
    if (status & (1u << 1))
        setState(Error, QStringLiteral("Error present"));
    if (status & (1u << 2))
        setState(Error, QStringLiteral("Homing not performed"));
    if (status & (1u << 4))
        setState(Error, QStringLiteral("Control temperature exceeded"));

    // Bit 20 takes precedence over bit 23; with neither set, isOpen stays as it was.
    if (status & (1u << 20))
        setIsOpen(false);
    else if (status & (1u << 23))
        setIsOpen(true);

    // The top byte is the boom angle: 0x5A200000 has bit 21 set and logs closing at 90 degrees.
    const quint32 angle = status >> 24;
    if (status & (1u << 21)) {
        setState(Busy, QStringLiteral("Closing"));
        qInfo().noquote().nospace() << "[Barrier] " << QStringLiteral("Boom is closing : %1 degrees").arg(angle);
    } else if (status & (1u << 22)) {
        setState(Busy, QStringLiteral("Opening"));
        qInfo().noquote().nospace() << "[Barrier] " << QStringLiteral("Boom is opening : %1 degrees").arg(angle);
    } else if (status & 1u) {
        setState(Ready, QString());
    }
}

void Barrier::setLoopA(quint16 word)
{
    setLoop(word, &m_loopA, QStringLiteral("A"), &Barrier::loopAChanged);
}

void Barrier::setLoopB(quint16 word)
{
    setLoop(word, &m_loopB, QStringLiteral("B"), &Barrier::loopBChanged);
}

void Barrier::setLoop(quint16 word, quint16* stored, const QString& name, void (Barrier::*changed)())
{
    if (word == *stored)
        return;
    qInfo().noquote().nospace() << "[Barrier] Loop " << name << " changed : " << QString::number(word, 16);
    // Only bit 0, the occupied flag that loopA and loopB read, decides the signal: going from
    // 0x0001 to 0x8001 logs but emits nothing.
    const bool occupiedChanged = ((word ^ *stored) & 1u) != 0;
    *stored = word;
    if (occupiedChanged)
        emit(this->*changed)();
    // An inactive loop is only warned about; its short-circuit and error bits are then not looked
    // at.
    if (word & (1u << 13)) {
        qWarning().noquote().nospace() << "[Barrier] WARN: Loop " << name << " is inactive";
        return;
    }
    if (word & (1u << 12))
        setState(Error, QStringLiteral("Loop %1 short-circuit").arg(name));
    // Checked after bit 12, so with both set the reason ends as "Loop A error".
    if (word & (1u << 15))
        setState(Error, QStringLiteral("Loop %1 error").arg(name));
}

Deferred<QModbusDataUnit> Barrier::sendReadRequest(const QModbusDataUnit& unit)
{
    return sendRequest(unit, false);
}

Deferred<QModbusDataUnit> Barrier::sendWriteRequest(const QModbusDataUnit& unit)
{
    return sendRequest(unit, true);
}

// A failed read resolves with an empty unit (the poll reads it as no news);
// a failed write is rejected.
Deferred<QModbusDataUnit> Barrier::sendRequest(const QModbusDataUnit& unit, bool write)
{
    const char* const what = write ? "Write" : "Read";
    Deferred<QModbusDataUnit> result;
    // A read resolves with an invalid unit so the poll's done callback still runs and restarts the
    // timer; a write rejects so a caller's fail handler runs.
    auto fail = [result, write]() mutable {
        if (write)
            result.reject(QModbusDataUnit());
        else
            result.resolve(QModbusDataUnit());
    };
    if (m_client.state() != QModbusDevice::ConnectedState) {
        qCritical().noquote().nospace() << "[Barrier] ERROR: Not connected";
        fail();
        return result;
    }
    // Read for each request, so a changed "barrier/unitId" applies without reconnecting.
    const int unitId = m_config.get(QStringLiteral("barrier/unitId")).toInt();
    QModbusReply* reply = write ? m_client.sendWriteRequest(unit, unitId) : m_client.sendReadRequest(unit, unitId);
    if (!reply) {
        qCritical().noquote().nospace() << "[Barrier] ERROR: " << what << " failed : unable to send";
        fail();
        return result;
    }
    // A reply can announce its end more than once (error, then finished);
    // only the first counts.
    auto handled = std::make_shared<bool>(false);
    auto finish = [reply, result, handled, fail, what]() mutable {
        if (*handled)
            return;
        *handled = true;
        if (reply->error() != QModbusDevice::NoError) {
            qCritical().noquote().nospace() << "[Barrier] ERROR: " << what << " failed : " << reply->errorString();
            fail();
        } else {
            result.resolve(reply->result());
        }
        // deleteLater rather than delete, as this can run inside the reply's own finished signal.
        reply->deleteLater();
    };
    // A reply already finished when returned is handled at once instead of waiting for its signal.
    if (reply->isFinished())
        finish();
    else
        connect(reply, &QModbusReply::finished, this, finish);
    return result;
}

Deferred<> Barrier::writeCommand(quint16 command)
{
    Deferred<> result;
    sendWriteRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, QVector<quint16> { command }))
        .done([this, command, result](QModbusDataUnit) {
            if (command == 1)
                setIsOpen(true);
            result.resolve();
        })
        .fail([result](QModbusDataUnit) { result.reject(); });
    return result;
}

Deferred<> Barrier::open()
{
    return writeCommand(1);
}

Deferred<> Barrier::close()
{
    return writeCommand(2);
}

} // namespace manager

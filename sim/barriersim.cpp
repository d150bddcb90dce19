/*
 * Simulates a Modbus TCP barrier controller. A Modbus server holds a command register at address 0
 * and six status registers behind it. A front TCP server relays each client connection to that
 * server, so replies can be delayed and counted on the way back. Writing 1 or 2 to the command
 * register opens or closes the boom, which moves between 0 and 90 degrees in 100 ms ticks and
 * closes on its own after the dwell time once open. Every change rewrites the status registers and
 * emits changed. Call start before clients connect; stop closes the listener and drops every
 * relay.
 */
#include "sim/barriersim.h"

#include <QDebug>
#include <QModbusDataUnitMap>
#include <QPointer>
#include <QTcpSocket>
#include <QVariant>

namespace {
// The boom angle advances once per tick while it moves.
constexpr int tickMs = 100;
// The angle when fully open. It sits in the top byte of the status word.
constexpr int fullAngle = 90;
// The command register at 0 plus status registers 1 to 6.
constexpr int registerCount = 7;

// Builds one holding-register table of count registers starting at address 0. A count of 1 leaves
// only the command register.
QModbusDataUnitMap registerMap(int count)
{
    QModbusDataUnitMap map;
    map.insert(QModbusDataUnit::HoldingRegisters, QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, count));
    return map;
}
} // namespace

BarrierSim::BarrierSim(QObject* parent)
    : QObject(parent)
{
    m_server.setMap(registerMap(registerCount));
    // The unit id stays 1 unless setUnitId changes it.
    m_server.setServerAddress(1);
    connect(&m_server, &QModbusServer::dataWritten, this, &BarrierSim::onDataWritten);
    connect(&m_front, &QTcpServer::newConnection, this, &BarrierSim::onNewConnection);
    m_tick.setInterval(tickMs);
    connect(&m_tick, &QTimer::timeout, this, &BarrierSim::onTick);
    // The dwell timer fires once per opening and closes the boom.
    m_dwell.setSingleShot(true);
    connect(&m_dwell, &QTimer::timeout, this, &BarrierSim::close);
    // Fills the status registers for the initial phase before any client can read them.
    updateRegisters();
}

BarrierSim::~BarrierSim()
{
    stop();
    // Connections are cut before the device shuts down, so no late dataWritten reaches the
    // simulator while it is being destroyed.
    m_server.disconnect(this);
    m_server.disconnectDevice();
}

bool BarrierSim::start(quint16 port, const QHostAddress& address)
{
    // A repeated start keeps the already connected Modbus server and its inner port, and only
    // retries the front listener.
    if (m_server.state() != QModbusDevice::ConnectedState) {
        // The Modbus server proper listens on a free loopback port of its
        // own; only the relay is seen from outside.
        m_server.setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
        m_server.setConnectionParameter(QModbusDevice::NetworkPortParameter, 0);
        if (!m_server.connectDevice()) {
            qWarning().noquote() << "[Sim:barrier] WARN: Modbus server failed:" << m_server.errorString();
            return false;
        }
        // The inner port is read from the server's QTcpServer child. Without it the relays have
        // nowhere to connect, so the device is dropped and start fails.
        const QTcpServer* inner = m_server.findChild<QTcpServer*>();
        m_innerPort = inner ? inner->serverPort() : 0;
        if (m_innerPort == 0) {
            qWarning().noquote() << "[Sim:barrier] WARN: Modbus server port unknown";
            m_server.disconnectDevice();
            return false;
        }
    }
    if (m_front.isListening())
        return true;
    // A port of 0 reuses the last bound port. For example, stop followed by start(0) tries the
    // same port again, and if none was bound yet the system picks a free one.
    if (!m_front.listen(address, port ? port : m_port)) {
        qWarning().noquote() << "[Sim:barrier] WARN: Cannot listen:" << m_front.errorString();
        return false;
    }
    // Records the port actually bound, which is the one url() reports.
    m_port = m_front.serverPort();
    qInfo().noquote().nospace() << "[Sim:barrier] Listening on " << address.toString() << ":" << m_port;
    return true;
}

void BarrierSim::stop()
{
    if (m_front.isListening())
        qInfo().noquote() << "[Sim:barrier] Stopped";
    m_front.close();
    // dropRelay removes the first entry each time, so the loop ends once the list is empty.
    while (!m_relays.isEmpty())
        dropRelay(m_relays.first().front);
}

QString BarrierSim::url() const
{
    // Always loopback, whatever address start listened on.
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

void BarrierSim::setUnitId(int unitId)
{
    m_server.setServerAddress(unitId);
}

void BarrierSim::setMotionMs(int ms)
{
    // A negative value becomes 0, which makes the boom reach its end position in one synchronous
    // tick.
    m_motionMs = qMax(0, ms);
}

void BarrierSim::setDwellMs(int ms)
{
    // A negative dwell keeps the boom open until a close command arrives. If the boom is already
    // open, the timer restarts, so a 500 ms dwell counts from this call rather than from the
    // moment it opened.
    m_dwellMs = ms;
    if (m_phase == Open) {
        m_dwell.stop();
        if (ms >= 0)
            m_dwell.start(ms);
    }
}

void BarrierSim::setExceptionReplies(bool on)
{
    if (on == m_exceptions)
        return;
    m_exceptions = on;
    // Reads of the status registers are answered "illegal data address"
    // while only the command register exists.
    m_server.setMap(registerMap(on ? 1 : registerCount));
    // With exceptions on, updateRegisters skips the status write because those registers no longer
    // exist.
    updateRegisters();
}

void BarrierSim::setErrorBits(quint32 bits)
{
    // Only the three fault bits are kept. Any of them clears Ready and makes onDataWritten ignore
    // commands.
    m_errorBits = bits & (ErrorBit | HomingBit | TemperatureBit);
    updateRegisters();
}

void BarrierSim::setLoopA(quint16 word)
{
    m_loopA = word;
    updateRegisters();
}

void BarrierSim::setLoopB(quint16 word)
{
    m_loopB = word;
    updateRegisters();
}

void BarrierSim::setStatusOverride(quint32 word)
{
    // The override replaces the whole computed word, including the angle and Ready.
    m_override = true;
    m_overrideWord = word;
    updateRegisters();
}

void BarrierSim::clearStatusOverride()
{
    m_override = false;
    updateRegisters();
}

quint32 BarrierSim::statusWord() const
{
    if (m_override)
        return m_overrideWord;
    // The angle goes in bits 24 to 31, above the fault bits. Open at 90 degrees with no faults
    // gives 0x5A000000 plus OpenBit and ReadyBit.
    quint32 word = m_errorBits | (quint32(m_angle) << 24);
    switch (m_phase) {
    case Closed:
        word |= ClosedBit;
        break;
    case Opening:
        word |= OpeningBit;
        break;
    case Open:
        word |= OpenBit;
        break;
    case Closing:
        word |= ClosingBit;
        break;
    }
    // Ready is set only when there is no fault and the boom is at rest.
    if (m_errorBits == 0 && (m_phase == Closed || m_phase == Open))
        word |= ReadyBit;
    return word;
}

void BarrierSim::open()
{
    // Repeated open commands do not restart the motion.
    if (m_phase == Open || m_phase == Opening)
        return;
    // Cancels a pending auto-close. Opening from Closing continues from the current angle instead
    // of from 0.
    m_dwell.stop();
    setPhase(Opening);
    if (m_motionMs == 0)
        onTick();
    else
        m_tick.start();
}

void BarrierSim::close()
{
    if (m_phase == Closed || m_phase == Closing)
        return;
    m_dwell.stop();
    setPhase(Closing);
    if (m_motionMs == 0)
        onTick();
    else
        m_tick.start();
}

void BarrierSim::onTick()
{
    // Degrees moved per tick. A 3000 ms motion gives 90*100/3000 = 3, so 30 ticks. A 20000 ms
    // motion gives 0, which is raised to 1, so it takes 90 ticks (9 s) instead of 20 s.
    const int step = m_motionMs == 0 ? fullAngle : qMax(1, fullAngle * tickMs / m_motionMs);
    if (m_phase == Opening) {
        m_angle = qMin(fullAngle, m_angle + step);
        if (m_angle == fullAngle) {
            m_tick.stop();
            setPhase(Open);
            if (m_dwellMs >= 0)
                m_dwell.start(m_dwellMs);
            return;
        }
    } else if (m_phase == Closing) {
        m_angle = qMax(0, m_angle - step);
        if (m_angle == 0) {
            m_tick.stop();
            // setPhase already rewrites the registers, so the function returns early.
            setPhase(Closed);
            return;
        }
    } else {
        // A tick with the boom at rest only stops the timer.
        m_tick.stop();
    }
    updateRegisters();
}

void BarrierSim::setPhase(Phase phase)
{
    if (phase == m_phase)
        return;
    m_phase = phase;
    qInfo().noquote().nospace() << "[Sim:barrier] Boom "
                                << (phase == Closed ? "closed" : phase == Opening ? "opening"
                                                              : phase == Open      ? "open"
                                                                                   : "closing");
    // The registers are updated before phaseChanged, so listeners read the new status.
    updateRegisters();
    emit phaseChanged(phase);
}

void BarrierSim::updateRegisters()
{
    if (!m_exceptions) {
        const quint32 word = statusWord();
        // Registers 1 and 2 hold the status word high half first. Registers 3 and 4 are zero, and
        // 5 and 6 hold the loop words.
        const quint16 values[] = { quint16(word >> 16), quint16(word & 0xFFFF), 0, 0, m_loopA, m_loopB };
        // setData emits dataWritten, so signals are blocked here to keep the simulator's own
        // writes out of onDataWritten.
        const QSignalBlocker block(&m_server);
        for (int i = 0; i < 6; ++i)
            m_server.setData(QModbusDataUnit::HoldingRegisters, quint16(i + 1), values[i]);
    }
    emit changed();
}

void BarrierSim::onDataWritten(QModbusDataUnit::RegisterType table, int address, int size)
{
    // Only writes that start at the command register count.
    if (table != QModbusDataUnit::HoldingRegisters || address != 0 || size < 1)
        return;
    quint16 command = 0;
    // Zero is the idle value written back below, not a command.
    if (!m_server.data(QModbusDataUnit::HoldingRegisters, 0, &command) || command == 0)
        return;
    {
        // Ready for the next command, also when it is the same again.
        const QSignalBlocker block(&m_server);
        m_server.setData(QModbusDataUnit::HoldingRegisters, 0, 0);
    }
    // Every non-zero command is recorded and signalled, even when a fault blocks it.
    m_commands.append(command);
    qInfo().noquote().nospace() << "[Sim:barrier] Command " << command
                                << (m_errorBits ? " ignored: controller fault" : "");
    emit commandReceived(command);
    if (m_errorBits)
        return;
    // Any value other than 1 or 2 is recorded but moves nothing.
    if (command == 1)
        open();
    else if (command == 2)
        close();
}

void BarrierSim::onNewConnection()
{
    while (QTcpSocket* front = m_front.nextPendingConnection()) {
        Relay relay;
        relay.front = front;
        // The back socket is parented to the front socket, so deleting the front also deletes the
        // back.
        relay.back = new QTcpSocket(front);
        m_relays.append(relay);
        QTcpSocket* back = relay.back;

        // Client bytes that arrive before the inner connection is up are buffered in pending and
        // flushed on connected.
        connect(front, &QTcpSocket::readyRead, this, [this, front]() {
            for (Relay& r : m_relays) {
                if (r.front != front)
                    continue;
                const QByteArray data = front->readAll();
                if (r.back->state() == QAbstractSocket::ConnectedState)
                    r.back->write(data);
                else
                    r.pending += data;
            }
        });
        connect(back, &QTcpSocket::connected, this, [this, front]() {
            for (Relay& r : m_relays) {
                if (r.front == front && !r.pending.isEmpty()) {
                    r.back->write(r.pending);
                    r.pending.clear();
                }
            }
        });
        // Replies go through forwardReply so the configured delay and reply counting apply.
        connect(back, &QTcpSocket::readyRead, this, [this, front, back]() {
            forwardReply(front, back->readAll());
        });
        // Either side closing drops the whole relay.
        connect(front, &QTcpSocket::disconnected, this, [this, front]() { dropRelay(front); });
        connect(back, &QTcpSocket::disconnected, this, [this, front]() { dropRelay(front); });
        back->connectToHost(QHostAddress::LocalHost, m_innerPort);
    }
}

void BarrierSim::forwardReply(QTcpSocket* front, const QByteArray& data)
{
    auto send = [this](QTcpSocket* socket, const QByteArray& bytes) {
        // Replies to a front socket that is no longer connected are dropped and not counted.
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        socket->write(bytes);
        ++m_repliesSent;
        emit replySent();
    };
    if (m_replyDelayMs == 0) {
        send(front, data);
        return;
    }
    // The QPointer turns null if the front socket is deleted during the delay, and then the reply
    // is skipped.
    const QPointer<QTcpSocket> guard(front);
    QTimer::singleShot(m_replyDelayMs, this, [guard, data, send]() {
        if (guard)
            send(guard, data);
    });
}

void BarrierSim::dropRelay(QTcpSocket* front)
{
    for (int i = 0; i < m_relays.size(); ++i) {
        if (m_relays[i].front != front)
            continue;
        Relay relay = m_relays.takeAt(i);
        // Connections are cut before the aborts, so nothing the aborts emit reaches the simulator
        // or re-enters dropRelay.
        relay.back->disconnect(this);
        relay.front->disconnect(this);
        relay.back->abort();
        relay.front->abort();
        relay.front->deleteLater(); // takes the back socket with it
        return;
    }
}

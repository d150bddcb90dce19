/*
 * Bridges MQTT control topics to an optional simulated barrier and to a board of eight input pins
 * kept in a file. start subscribes and connects the signals, and onReceived routes each message by
 * prefix to handleBarrier or handleBoard. The barrier's state and the board's levels are
 * republished retained on "<topic>/state" after each change and on every MQTT connect. The board
 * file is rewritten atomically on each input change. The barrier part runs only when a barrier is
 * given, and the board part only when boardFile is set.
 */
#include "sim/laneequipmentsim.h"

#include "core/mqttclient.h"
#include "sim/barriersim.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

// "", 1, true, on, yes -> true; 0, false, off, no -> false.
bool toBool(const QByteArray& payload, bool* ok)
{
    // Examples: " Yes\n" gives true, a bare publish gives true, so it switches on, and "2" sets
    // *ok false.
    const QByteArray text = payload.trimmed().toLower();
    *ok = true;
    if (text.isEmpty() || text == "1" || text == "true" || text == "on" || text == "yes")
        return true;
    if (text == "0" || text == "false" || text == "off" || text == "no")
        return false;
    *ok = false;
    return false;
}

// A decimal or 0x-prefixed number.
int toNumber(const QByteArray& payload, bool* ok)
{
    const QByteArray text = payload.trimmed().toLower();
    // "0x1F" and "31" both give 31; "0x" alone or text fails through *ok.
    return text.startsWith("0x") ? text.mid(2).toInt(ok, 16) : text.toInt(ok, 10);
}

} // namespace

// Eight pins, whose levels and press counts all start at 0; barrier may be null.
LaneEquipmentSim::LaneEquipmentSim(manager::MqttClient& client, BarrierSim* barrier, const Options& options,
                                   QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_barrier(barrier)
    , m_options(options)
    , m_levels(8, 0)
    , m_presses(8, 0)
{
}

// Each enabled topic tree is subscribed with QoS 1, which also delivers our own retained "/state".
// The board file is written at once so that a reader finds it before the first change.
void LaneEquipmentSim::start()
{
    connect(&m_client, &manager::MqttClient::received, this, &LaneEquipmentSim::onReceived);
    if (m_barrier) {
        m_client.subscribe(m_options.barrierTopic + QStringLiteral("/#"), 1);
        connect(m_barrier, &BarrierSim::changed, this, &LaneEquipmentSim::publishBarrier);
        connect(&m_client, &manager::MqttClient::connected, this, &LaneEquipmentSim::publishBarrier);
    }
    if (!m_options.boardFile.isEmpty()) {
        m_client.subscribe(m_options.boardTopic + QStringLiteral("/#"), 1);
        connect(&m_client, &manager::MqttClient::connected, this, &LaneEquipmentSim::publishBoard);
        writeBoardFile();
    }
}

// A press is counted only on a change from zero to non-zero, so the levels 0, 1, 1, 0, 1 give 2
// presses. The state is published even when the file write fails.
bool LaneEquipmentSim::setInput(int pin, int level)
{
    if (pin < 0 || pin >= m_levels.size())
        return false;
    if (m_levels[pin] == 0 && level != 0)
        ++m_presses[pin];
    m_levels[pin] = level;
    const bool written = writeBoardFile();
    publishBoard();
    return written;
}

void LaneEquipmentSim::onReceived(const QByteArray& payload, const QByteArray& rawTopic)
{
    const QString topic = QString::fromUtf8(rawTopic);
    const QString barrierPrefix = m_options.barrierTopic + QLatin1Char('/');
    const QString boardPrefix = m_options.boardTopic + QLatin1Char('/');
    // The barrier prefix is tested first; other topics are ignored.
    if (m_barrier && topic.startsWith(barrierPrefix))
        handleBarrier(topic.mid(barrierPrefix.size()), payload);
    else if (!m_options.boardFile.isEmpty() && topic.startsWith(boardPrefix))
        handleBoard(topic.mid(boardPrefix.size()), payload);
}

void LaneEquipmentSim::fail(const QString& topic, const QString& error)
{
    qWarning().noquote().nospace() << "[Sim:equipment] WARN: " << topic << ": " << error;
    // The warning is also emitted so that a watcher can report the rejected control message.
    emit controlError(topic, error);
}

void LaneEquipmentSim::handleBarrier(const QString& command, const QByteArray& payload)
{
    const QString topic = m_options.barrierTopic + QLatin1Char('/') + command;
    bool ok = false;
    if (command == QLatin1String("state"))
        return; // our own report
    if (command == QLatin1String("open")) {
        m_barrier->open();
    } else if (command == QLatin1String("close")) {
        m_barrier->close();
    } else if (command == QLatin1String("error") || command == QLatin1String("homing")
               || command == QLatin1String("temperature")) {
        const bool on = toBool(payload, &ok);
        if (!ok)
            return fail(topic, QStringLiteral("expected a boolean"));
        // Each of the three topics sets or clears one error bit and keeps the other two. Example:
        // with Error and Homing set, "homing" with "0" leaves Error only. Only these three bits
        // are taken from the status word.
        const quint32 bit = command == QLatin1String("error")    ? BarrierSim::ErrorBit
                            : command == QLatin1String("homing") ? BarrierSim::HomingBit
                                                                 : BarrierSim::TemperatureBit;
        const quint32 bits = m_barrier->statusWord() & (BarrierSim::ErrorBit | BarrierSim::HomingBit
                                                        | BarrierSim::TemperatureBit);
        m_barrier->setErrorBits(on ? bits | bit : bits & ~bit);
    } else if (command == QLatin1String("loopA") || command == QLatin1String("loopB")) {
        static const QMap<QByteArray, int> names { { "free", 0 },
                                                   { "occupied", BarrierSim::LoopOccupied },
                                                   { "short", BarrierSim::LoopShortCircuit },
                                                   { "inactive", BarrierSim::LoopInactive },
                                                   { "error", BarrierSim::LoopError } };
        const QByteArray name = payload.trimmed().toLower();
        // A name is tried first, then a number: "occupied" gives LoopOccupied, "0x0100" gives 256,
        // and "70000" is rejected as wider than 16 bits.
        int word = names.value(name, -1);
        if (word < 0) {
            word = toNumber(payload, &ok);
            if (!ok || word < 0 || word > 0xFFFF)
                return fail(topic, QStringLiteral("expected free, occupied, short, inactive, error or a 16-bit word"));
        }
        if (command == QLatin1String("loopA"))
            m_barrier->setLoopA(quint16(word));
        else
            m_barrier->setLoopB(quint16(word));
    } else if (command == QLatin1String("dwell") || command == QLatin1String("motion")
               || command == QLatin1String("delay")) {
        const int ms = toNumber(payload, &ok);
        // Accepts -1 through 600000 ms, which is ten minutes.
        if (!ok || ms < -1 || ms > 600000)
            return fail(topic, QStringLiteral("expected milliseconds"));
        if (command == QLatin1String("dwell"))
            m_barrier->setDwellMs(ms);
        else if (command == QLatin1String("motion"))
            m_barrier->setMotionMs(ms);
        else
            m_barrier->setReplyDelayMs(ms);
    } else if (command == QLatin1String("exception")) {
        const bool on = toBool(payload, &ok);
        if (!ok)
            return fail(topic, QStringLiteral("expected a boolean"));
        m_barrier->setExceptionReplies(on);
    } else if (command == QLatin1String("stop")) {
        m_barrier->stop();
        // Listening is part of the report, so stop and start republish at once, even when start
        // fails.
        publishBarrier();
    } else if (command == QLatin1String("start")) {
        if (!m_barrier->start())
            fail(topic, QStringLiteral("cannot listen again"));
        publishBarrier();
    } else {
        fail(topic, QStringLiteral("unknown control topic"));
    }
}

void LaneEquipmentSim::handleBoard(const QString& command, const QByteArray& payload)
{
    const QString topic = m_options.boardTopic + QLatin1Char('/') + command;
    if (command == QLatin1String("state"))
        return; // our own report
    // "button" and "loop" name fixed pins, while "gpio/N" addresses any of the eight directly:
    // "gpio/3" gives pin 3, and "gpio/8" or "gpio/x" is rejected.
    int pin = -1;
    if (command == QLatin1String("button"))
        pin = buttonPin;
    else if (command == QLatin1String("loop"))
        pin = loopPin;
    else if (command.startsWith(QLatin1String("gpio/"))) {
        bool ok = false;
        pin = command.mid(5).toInt(&ok);
        if (!ok || pin < 0 || pin >= m_levels.size())
            return fail(topic, QStringLiteral("expected gpio/0 to gpio/7"));
    } else {
        return fail(topic, QStringLiteral("unknown control topic"));
    }
    bool ok = false;
    const bool on = toBool(payload, &ok);
    if (!ok)
        return fail(topic, QStringLiteral("expected a boolean"));
    // The pin is already checked, so a false return here means the file write failed.
    if (!setInput(pin, on ? 1 : 0))
        fail(topic, QStringLiteral("cannot write ") + m_options.boardFile);
}

bool LaneEquipmentSim::writeBoardFile()
{
    if (m_options.boardFile.isEmpty())
        return false;
    // Written whole and renamed into place, so a reader never sees half.
    QSaveFile file(m_options.boardFile);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Example contents: a line per pin such as "3=1", then "3.presses=2".
    QByteArray text = "# board inputs of the simulated lane: <pin>=<level>, <pin>.presses=<rises so far>\n";
    for (int pin = 0; pin < m_levels.size(); ++pin)
        text += QByteArray::number(pin) + '=' + QByteArray::number(m_levels[pin]) + '\n';
    for (int pin = 0; pin < m_presses.size(); ++pin)
        text += QByteArray::number(pin) + ".presses=" + QByteArray::number(m_presses[pin]) + '\n';
    file.write(text);
    return file.commit();
}

void LaneEquipmentSim::publishBarrier()
{
    if (!m_barrier)
        return;
    // phase() indexes this table. The status and loop words are hex without a "0x" prefix, so 0x12
    // is sent as "12". The report is retained at QoS 0.
    static const char* phases[] = { "closed", "opening", "open", "closing" };
    const QJsonObject state { { QStringLiteral("phase"), QLatin1String(phases[m_barrier->phase()]) },
                              { QStringLiteral("angle"), m_barrier->angle() },
                              { QStringLiteral("status"), QString::number(m_barrier->statusWord(), 16) },
                              { QStringLiteral("loopA"), QString::number(m_barrier->loopA(), 16) },
                              { QStringLiteral("loopB"), QString::number(m_barrier->loopB(), 16) },
                              { QStringLiteral("listening"), m_barrier->isListening() },
                              { QStringLiteral("port"), m_barrier->port() } };
    m_client.publish(QJsonDocument(state).toJson(QJsonDocument::Compact), m_options.barrierTopic + QStringLiteral("/state"),
                     0, true);
}

void LaneEquipmentSim::publishBoard()
{
    QJsonArray levels;
    for (int level : qAsConst(m_levels))
        levels.append(level);
    // Gives, for example, {"levels":[0,1,0,0,0,0,0,0]}, retained at QoS 0; press counts appear
    // only in the board file.
    m_client.publish(QJsonDocument(QJsonObject { { QStringLiteral("levels"), levels } }).toJson(QJsonDocument::Compact),
                     m_options.boardTopic + QStringLiteral("/state"), 0, true);
}

#pragma once

#include <QList>
#include <QModbusTcpServer>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

class QTcpSocket;

// A boom barrier controller on Modbus TCP: holding register 0 takes the
// commands (1 open, 2 close), registers 1 and 2 hold the status word (high
// and low half), 5 and 6 the loop A and B words. An open command moves the
// boom up through its angle and back down after a dwell time or a close
// command. Faults are injected through the setters: error bits, loop words,
// the server stopped and started again, replies held back, exception
// replies. Clients connect to a small relay in front of the Modbus server,
// which is what lets the simulator drop connections and delay answers.
class BarrierSim : public QObject
{
    Q_OBJECT

public:
    enum Phase { Closed, Opening, Open, Closing };
    Q_ENUM(Phase)

    // Status word bits.
    enum : quint32 {
        ReadyBit = 1u << 0,
        ErrorBit = 1u << 1,
        HomingBit = 1u << 2,
        TemperatureBit = 1u << 4,
        ClosedBit = 1u << 20,
        ClosingBit = 1u << 21,
        OpeningBit = 1u << 22,
        OpenBit = 1u << 23,
    };
    // Loop word bits.
    enum : quint16 {
        LoopOccupied = 1u << 0,
        LoopShortCircuit = 1u << 12,
        LoopInactive = 1u << 13,
        LoopError = 1u << 15,
    };

    explicit BarrierSim(QObject* parent = nullptr);
    ~BarrierSim() override;

    // Listens on 127.0.0.1 (or `address`); port 0 takes a free one, and
    // after a stop() start(0) listens on the same port as before.
    bool start(quint16 port = 0, const QHostAddress& address = QHostAddress::LocalHost);
    // Stops listening and drops every connection.
    void stop();
    bool isListening() const { return m_front.isListening(); }
    quint16 port() const { return m_port; }
    QString url() const;

    void setUnitId(int unitId);

    // Time a full opening or closing takes; the angle moves in steps of 100 ms.
    void setMotionMs(int ms);
    // Time the boom stays open before it closes by itself; < 0 stays open
    // until a close command.
    void setDwellMs(int ms);
    // Answers leave this much later (0: at once).
    void setReplyDelayMs(int ms) { m_replyDelayMs = qMax(0, ms); }
    // Every request is answered with a Modbus exception (illegal address).
    void setExceptionReplies(bool on);

    // Error bits (ErrorBit, HomingBit, TemperatureBit) or'ed into the status
    // word; while any is set commands are recorded but not carried out.
    void setErrorBits(quint32 bits);
    void setLoopA(quint16 word);
    void setLoopB(quint16 word);
    // Puts this word in registers 1 and 2 in place of the boom's own until
    // clearStatusOverride().
    void setStatusOverride(quint32 word);
    void clearStatusOverride();

    // What a command register write does.
    void open();
    void close();

    Phase phase() const { return m_phase; }
    int angle() const { return m_angle; }
    quint32 statusWord() const;
    quint16 loopA() const { return m_loopA; }
    quint16 loopB() const { return m_loopB; }
    QList<int> commands() const { return m_commands; }
    void clearCommands() { m_commands.clear(); }
    int repliesSent() const { return m_repliesSent; }
    int connectionCount() const { return m_relays.size(); }

signals:
    void commandReceived(int command);
    void phaseChanged(BarrierSim::Phase phase);
    // Anything a status read would now see differently.
    void changed();
    void replySent();

private:
    struct Relay
    {
        QTcpSocket* front = nullptr;
        QTcpSocket* back = nullptr;
        QByteArray pending; // client bytes waiting for the inner connection
    };

    void onNewConnection();
    void onDataWritten(QModbusDataUnit::RegisterType table, int address, int size);
    void onTick();
    void setPhase(Phase phase);
    void updateRegisters();
    void forwardReply(QTcpSocket* front, const QByteArray& data);
    void dropRelay(QTcpSocket* front);

    QModbusTcpServer m_server;
    QTcpServer m_front;
    quint16 m_port = 0;
    quint16 m_innerPort = 0;
    QList<Relay> m_relays;

    Phase m_phase = Closed;
    int m_angle = 0;
    int m_motionMs = 1000;
    int m_dwellMs = 5000;
    int m_replyDelayMs = 0;
    bool m_exceptions = false;
    quint32 m_errorBits = 0;
    quint16 m_loopA = 0;
    quint16 m_loopB = 0;
    bool m_override = false;
    quint32 m_overrideWord = 0;
    QTimer m_tick;
    QTimer m_dwell;
    QList<int> m_commands;
    int m_repliesSent = 0;
};

#pragma once

#include <QObject>
#include <QString>
#include <QVector>

namespace manager {
class MqttClient;
}
class BarrierSim;

// The lane equipment that is not an MQTT service: the barrier controller
// simulator and the board's input levels. Both are driven over control
// topics (see sim/README.md). The terminal process owns the board, so the
// input levels travel through a small file that the terminal's simulated
// board reads (KVET_BOARD=sim:<file>).
class LaneEquipmentSim : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString barrierTopic = QStringLiteral("sim/barrier");
        QString boardTopic = QStringLiteral("sim/board");
        QString boardFile; // empty: no board inputs
    };

    static constexpr int buttonPin = 0;
    static constexpr int loopPin = 1;

    // `barrier` may be null (no barrier simulated).
    LaneEquipmentSim(manager::MqttClient& client, BarrierSim* barrier, const Options& options,
                     QObject* parent = nullptr);

    // Subscribes the control topics and writes the board file (all inputs 0).
    void start();

    // A rise from 0 counts as a press; the file carries the count, so the
    // terminal sees a press even when it comes and goes between two polls.
    bool setInput(int pin, int level);
    int input(int pin) const { return m_levels.value(pin, -1); }
    qint64 presses(int pin) const { return m_presses.value(pin, -1); }

signals:
    void controlError(const QString& topic, const QString& error);

private:
    void onReceived(const QByteArray& payload, const QByteArray& topic);
    void handleBarrier(const QString& command, const QByteArray& payload);
    void handleBoard(const QString& command, const QByteArray& payload);
    void fail(const QString& topic, const QString& error);
    bool writeBoardFile();
    void publishBarrier();
    void publishBoard();

    manager::MqttClient& m_client;
    BarrierSim* m_barrier;
    Options m_options;
    QVector<int> m_levels;
    QVector<qint64> m_presses; // rises to a level other than 0, per pin
};

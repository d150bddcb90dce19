#pragma once

#include "lane/boardsdk.h"

#include <QElapsedTimer>
#include <QString>
#include <QVector>

namespace manager {

// A board without hardware: eight GPIO pins whose input levels are set in
// memory (tests) or read from a small text file that another process writes
// (the simulated lane, see sim/README.md). Directions are remembered as set.
class SimulatedBoardSdk : public BoardSdk
{
public:
    static constexpr int pinCount = 8;
    static constexpr quint32 failure = 0xFFFFF0FFu;

    SimulatedBoardSdk();

    quint32 initialize() override;
    quint32 boardGetString(quint32 id, char* buffer, quint32* length) override;
    quint32 gpioGetLevel(quint32 pin, quint32 bitmask, quint32* value) override;
    quint32 gpioGetDirection(quint32 pin, quint32 bitmask, quint32* value) override;
    quint32 gpioSetDirection(quint32 pin, quint32 bitmask, quint32 direction) override;

    void setLevel(int pin, int level);
    int level(int pin) const;
    int direction(int pin) const;
    // Reads and writes of a failing pin return `failure`.
    void setFailing(int pin, bool failing);
    void setInitStatus(quint32 status) { m_initStatus = status; }
    void setStrings(const QString& model, const QString& firmware);
    int levelReads(int pin) const;

    // Input levels come from this file, one "<pin>=<level>" per line ('#'
    // starts a comment); pins it does not name keep their level. The file is
    // read again at most every 50 ms; a missing file changes nothing.
    void setInputFile(const QString& path);
    static bool parseInputs(const QByteArray& text, QVector<int>* levels);

private:
    bool validPin(quint32 pin) const { return pin < quint32(pinCount); }
    void refreshFromFile();

    QVector<int> m_levels;
    QVector<int> m_directions;
    QVector<bool> m_failing;
    QVector<int> m_levelReads;
    quint32 m_initStatus = 0;
    QString m_model = QStringLiteral("SIM-BOARD");
    QString m_firmware = QStringLiteral("SIM 1.0");
    QString m_inputFile;
    QElapsedTimer m_lastRead;
};

} // namespace manager

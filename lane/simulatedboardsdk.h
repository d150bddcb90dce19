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
    //
    // A line "<pin>.presses=<count>" gives the presses the writer made on
    // that pin so far. A press can come and go between two polls of the
    // board, so whenever the count has risen the pin reads 1 for one read,
    // whatever its level. Several presses between two reads make one. The
    // first count seen, and a count that went down (the writer started
    // again), only set the mark; bad count lines are logged and left out.
    void setInputFile(const QString& path);
    static bool parseInputs(const QByteArray& text, QVector<int>* levels);
    // Fills `presses` (-1: not named) from the count lines of `text`; each
    // bad count line is added to `bad`.
    static void parsePresses(const QByteArray& text, QVector<qint64>* presses, QList<QByteArray>* bad);

private:
    bool validPin(quint32 pin) const { return pin < quint32(pinCount); }
    void refreshFromFile();
    void takePresses(const QByteArray& text);

    QVector<int> m_levels;
    QVector<int> m_directions;
    QVector<bool> m_failing;
    QVector<int> m_levelReads;
    QVector<qint64> m_presses; // the last count seen, -1: none yet
    QVector<bool> m_pressPending;
    QByteArray m_lastComplaint;
    quint32 m_initStatus = 0;
    QString m_model = QStringLiteral("SIM-BOARD");
    QString m_firmware = QStringLiteral("SIM 1.0");
    QString m_inputFile;
    QElapsedTimer m_fileRead;
};

} // namespace manager

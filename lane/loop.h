/*
 * Declares the loop detector for one board input. Occupancy and the time of its last change are
 * both properties announced by the same notify signal. Separate signals mark a vehicle arriving
 * and a vehicle leaving.
 */
#pragma once

#include <QDateTime>
#include <QObject>

namespace manager {

class MIOBoard;

// The induction loop in front of the terminal on one board input.
class Loop : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isOccupied READ isOccupied NOTIFY isOccupiedChanged)
    Q_PROPERTY(QDateTime lastChange READ lastChange NOTIFY isOccupiedChanged)

public:
    Loop(MIOBoard& board, int gpio, QObject* parent = nullptr);

    bool isOccupied() const { return m_isOccupied; }
    QDateTime lastChange() const { return m_lastChange; }

signals:
    void isOccupiedChanged();
    void vehiclePresent();
    void vehicleLeft();

public slots:
    void onGpioStateChanged(int pin, int state);

private:
    void init();

    MIOBoard& m_board;
    const int m_gpio;
    bool m_isOccupied = false;
    QDateTime m_lastChange;
};

} // namespace manager

#pragma once

#include "deferred/deferred.h"

#include <QDateTime>
#include <QObject>

namespace manager {

class MIOBoard;

// The driver's push button on one board input.
class Button : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(bool isPressed READ isPressed NOTIFY isPressedChanged)
    Q_PROPERTY(QDateTime lastPress READ lastPress NOTIFY lastPressChanged)

public:
    Button(MIOBoard& board, int gpio, QObject* parent = nullptr);

    bool isEnabled() const { return m_isEnabled; }
    bool isPressed() const { return m_isPressed; }
    QDateTime lastPress() const { return m_lastPress; }

signals:
    void isEnabledChanged();
    void isPressedChanged();
    void lastPressChanged();
    void pressed();
    void released();

public slots:
    void enable();
    void disable();
    // Settles on the next press (resolved) or after `sec` seconds (rejected);
    // below 1 it waits for a press only.
    Deferred<> waitPress(int sec);
    Deferred<> waitPress() { return waitPress(300); }

    void onGpioStateChanged(int pin, int state);

private:
    void init();

    MIOBoard& m_board;
    const int m_gpio;
    bool m_isEnabled = true;
    bool m_isPressed = false;
    QDateTime m_lastPress;
};

} // namespace manager

/*
 * Turns level changes on one board input into press and release signals for the driver's button.
 * It also offers a one-shot wait for the next press, with an optional timeout. At construction it
 * connects to the board's GPIO signal, makes its pin a watched input and seeds the pressed state
 * from the current level.
 */
#include "lane/button.h"

#include "lane/mioboard.h"

#include <QDebug>
#include <QTimer>

namespace manager {

Button::Button(MIOBoard& board, int gpio, QObject* parent)
    : QObject(parent)
    , m_board(board)
    , m_gpio(gpio)
{
    init();
}

void Button::init()
{
    connect(&m_board, &MIOBoard::gpioStateChanged, this, &Button::onGpioStateChanged);
    m_board.setGpioDir(m_gpio, 1);
    // A failed read returns -1, which counts as not pressed.
    m_isPressed = m_board.gpioState(m_gpio) > 0;
}

void Button::onGpioStateChanged(int pin, int state)
{
    // While disabled, every change on this pin is ignored, releases included, so isPressed keeps
    // whatever value it had when the button was disabled.
    if (pin != m_gpio || !m_isEnabled)
        return;
    qInfo().noquote().nospace() << "[Button] User Button state changed : " << (state ? "pressed" : "not pressed");
    if (state) {
        m_isPressed = true;
        m_lastPress = QDateTime::currentDateTime();
        emit lastPressChanged();
        emit isPressedChanged();
        emit pressed();
    } else {
        m_isPressed = false;
        emit isPressedChanged();
        emit released();
    }
}

void Button::enable()
{
    if (m_isEnabled)
        return;
    qInfo().noquote().nospace() << "[Button] User button enabled";
    m_isEnabled = true;
    emit isEnabledChanged();
}

void Button::disable()
{
    if (!m_isEnabled)
        return;
    qInfo().noquote().nospace() << "[Button] User button disabled";
    m_isEnabled = false;
    emit isEnabledChanged();
}

Deferred<> Button::waitPress(int sec)
{
    Deferred<> result;
    QTimer* timer = new QTimer(this);

    connect(this, &Button::pressed, this, [this, timer, result]() {
        timer->stop();
        timer->deleteLater();
        // Every waiter's press handler goes with the first press.
        disconnect(this, &Button::pressed, this, nullptr);
        result.resolve();
    });
    connect(timer, &QTimer::timeout, this, [this, timer, result]() {
        timer->stop();
        timer->deleteLater();
        // A timeout also drops the press handler of every other pending waiter on this button, not
        // only this one's.
        disconnect(this, &Button::pressed, this, nullptr);
        result.reject();
    });

    // Below 1 second the timer is never started, so only a press settles the result; sec 5 gives a
    // single 5000 ms shot.
    if (sec >= 1) {
        timer->setSingleShot(true);
        timer->setInterval(sec * 1000);
        timer->start();
    }
    return result;
}

} // namespace manager

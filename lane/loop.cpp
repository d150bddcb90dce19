/*
 * Tracks one board input as the induction loop's occupancy. It listens to the board's GPIO signal
 * for its pin and reports each vehicle arriving and leaving.
 */
#include "lane/loop.h"

#include "lane/mioboard.h"

#include <QDebug>

namespace manager {

Loop::Loop(MIOBoard& board, int gpio, QObject* parent)
    : QObject(parent)
    , m_board(board)
    , m_gpio(gpio)
{
    init();
}

void Loop::init()
{
    connect(&m_board, &MIOBoard::gpioStateChanged, this, &Loop::onGpioStateChanged);
    m_board.setGpioDir(m_gpio, 1);
    // A failed read returns -1, so the loop starts as not occupied.
    m_isOccupied = m_board.gpioState(m_gpio) > 0;
}

void Loop::onGpioStateChanged(int pin, int state)
{
    if (pin != m_gpio)
        return;
    qInfo().noquote().nospace() << "[Loop] Magnetic Loop state changed : " << (state ? "occupied" : "not-occupied");
    // Stamped on every change of this pin, in both directions.
    m_lastChange = QDateTime::currentDateTime();
    if (state) {
        m_isOccupied = true;
        emit isOccupiedChanged();
        emit vehiclePresent();
    } else {
        m_isOccupied = false;
        emit isOccupiedChanged();
        emit vehicleLeft();
    }
}

} // namespace manager

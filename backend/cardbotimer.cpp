/*
 * Lets a timer run on either clock. On the wall clock it hands everything to the inner QTimer. On
 * a manual clock it keeps its own active flag and deadline, which the clock checks and fires.
 */
#include "backend/cardbotimer.h"

#include "backend/cardboclock.h"

namespace Backend
{

CardBOTimer::CardBOTimer(CardBOClock* clock, QObject* parent) : QObject(parent), m_clock(clock)
{
    m_clock->attach(this);
    connect(&m_timer, &QTimer::timeout, this, &CardBOTimer::timeout);
}

CardBOTimer::~CardBOTimer()
{
    m_clock->detach(this);
}

void CardBOTimer::setInterval(int msec)
{
    m_interval = msec;
    m_timer.setInterval(msec);
}

void CardBOTimer::setSingleShot(bool singleShot)
{
    m_singleShot = singleShot;
    m_timer.setSingleShot(singleShot);
}

bool CardBOTimer::isActive() const
{
    return m_clock->isManual() ? m_active : m_timer.isActive();
}

qint64 CardBOTimer::remainingTime() const
{
    if (!m_clock->isManual())
        return m_timer.remainingTime();
    return m_active ? m_deadline - m_clock->nowMsec() : -1;
}

void CardBOTimer::start()
{
    if (m_clock->isManual()) {
        m_active = true;
        // The deadline counts from the clock's current time; for example, a time of 1000 and an
        // interval of 500 give 1500.
        m_deadline = m_clock->nowMsec() + m_interval;
    } else {
        m_timer.start();
    }
}

void CardBOTimer::start(int msec)
{
    setInterval(msec);
    start();
}

void CardBOTimer::stop()
{
    // Both are cleared, so the timer is stopped whichever clock mode is in force.
    m_active = false;
    m_timer.stop();
}

void CardBOTimer::fire()
{
    // A repeating timer moves its deadline by at least 1 msec. With an interval of 0 the deadline
    // would never pass the target, and the clock's advance loop would never end.
    if (m_singleShot)
        m_active = false;
    else
        m_deadline += qMax(1, m_interval);
    emit timeout();
}

} // namespace Backend

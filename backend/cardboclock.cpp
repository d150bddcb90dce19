/*
 * Supplies time to the card back office link, either the wall clock or a manual time that moves
 * only through advance(). Timers attach here on construction and detach on destruction. advance()
 * repeatedly picks the active timer with the earliest deadline at or before the target, sets the
 * time to that deadline and fires it. A timer restarted inside its own timeout can therefore fire
 * again within the same advance.
 */
#include "backend/cardboclock.h"

#include "backend/cardbotimer.h"

#include <QPointer>

#include <algorithm>

namespace Backend
{

CardBOClock::CardBOClock(QObject* parent) : QObject(parent) {}

CardBOClock::~CardBOClock() = default;

CardBOClock* CardBOClock::system()
{
    static CardBOClock clock;
    return &clock;
}

QDateTime CardBOClock::now() const
{
    return m_manual ? QDateTime::fromMSecsSinceEpoch(m_manualMsec) : QDateTime::currentDateTime();
}

qint64 CardBOClock::nowMsec() const
{
    return m_manual ? m_manualMsec : QDateTime::currentMSecsSinceEpoch();
}

void CardBOClock::setManual(const QDateTime& start)
{
    m_manual = true;
    m_manualMsec = start.toMSecsSinceEpoch();
}

void CardBOClock::advance(qint64 msec)
{
    // On the wall clock, or with a negative step, the time and the timers stay as they are.
    if (!m_manual || msec < 0)
        return;
    const qint64 target = m_manualMsec + msec;
    for (;;) {
        CardBOTimer* next = nullptr;
        for (CardBOTimer* timer : qAsConst(m_timers))
            if (timer->m_active && timer->m_deadline <= target && (!next || timer->m_deadline < next->m_deadline))
                next = timer;
        if (!next)
            break;
        // Example: from 1000, advance(5000) with a single-shot timer due at 3000 fires it at 3000,
        // then the time ends at 6000. The max keeps the time from moving back.
        m_manualMsec = std::max(m_manualMsec, next->m_deadline);
        next->fire();
    }
    m_manualMsec = target;
}

void CardBOClock::attach(CardBOTimer* timer)
{
    if (!m_timers.contains(timer))
        m_timers.append(timer);
}

void CardBOClock::detach(CardBOTimer* timer)
{
    m_timers.removeAll(timer);
}

} // namespace Backend

/*
 * Runs, in the worker thread, the functions posted to it as events and the loop functions looked
 * up by timer id. It also keeps a mutex-guarded count of pending posted functions: each posted
 * function that runs lowers it, and reaching zero emits finishedProcessingCallbacks.
 */
#include "deferred/threadworkerobjectdata.h"

#include "deferred/deferredlocker.h"
#include "deferred/threadworkerdataevent.h"

#include <QTimerEvent>

ThreadWorkerObjectData::ThreadWorkerObjectData()
    : QObject(nullptr)
{
}

ThreadWorkerObjectData::~ThreadWorkerObjectData() = default;

bool ThreadWorkerObjectData::event(QEvent* e)
{
    // Pairs with the release made just before the event was posted.
    DeferredSync::acquire(e);
    // Only events of the worker's own type carry a function; all others go to QObject's handling,
    // which also routes timer events to timerEvent.
    if (e->type() == ThreadWorkerDataEvent::EventType) {
        static_cast<ThreadWorkerDataEvent*>(e)->function();
        decrementCallbackCount();
        return true;
    }
    return QObject::event(e);
}

void ThreadWorkerObjectData::timerEvent(QTimerEvent* e)
{
    const auto it = timers.constFind(e->timerId());
    if (it != timers.constEnd()) {
        // A copy: the loop may be stopped, and its entry dropped, while it runs.
        const std::function<void()> loop = it.value();
        loop();
    }
}

int ThreadWorkerObjectData::incrementCallbackCount()
{
    DeferredLocker locker(m_countLock);
    return ++m_callbackCount;
}

int ThreadWorkerObjectData::callbackCount()
{
    DeferredLocker locker(m_countLock);
    return m_callbackCount;
}

// The signal is emitted after the locked scope ends, so its slots do not run while m_countLock is
// held.
int ThreadWorkerObjectData::decrementCallbackCount()
{
    int count;
    {
        DeferredLocker locker(m_countLock);
        count = --m_callbackCount;
    }
    if (count == 0)
        emit finishedProcessingCallbacks();
    return count;
}

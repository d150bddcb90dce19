#include "deferred/threadworkerdata.h"

#include "deferred/deferredlocker.h"
#include "deferred/threadworkerdataevent.h"
#include "deferred/threadworkerobjectdata.h"

#include <QCoreApplication>
#include <QThread>

ThreadWorkerData::ThreadWorkerData()
    : m_thread(new QThread)
    , m_object(new ThreadWorkerObjectData)
    , m_guard(std::make_shared<Guard>())
{
    m_threadId = QStringLiteral("QThread(0x%1)").arg(quintptr(m_thread), 0, 16);
    m_object->moveToThread(m_thread);

    QObject::connect(m_thread, &QThread::finished, m_object, &QObject::deleteLater);

    // Runs in the worker thread as it finishes: the thread object is deleted
    // later in its own thread, after the flag is set. The results of
    // quitThread are kept here, under the same lock as the flag, so a quit
    // requested while the thread is already finishing is resolved too (a
    // connection made during the emission would not be called).
    std::shared_ptr<Guard> guard = m_guard;
    QThread* const thread = m_thread;
    QObject::connect(m_thread, &QThread::finished, m_thread, [guard, thread]() {
        QList<Deferred<> > results;
        {
            DeferredLocker locker(guard->mutex);
            guard->finished = true;
            results.swap(guard->quitResults);
        }
        DeferredSync::deleteLater(thread);
        for (const Deferred<>& result : qAsConst(results))
            result.resolve();
    }, Qt::DirectConnection);
    QObject::connect(m_thread, &QObject::destroyed, m_thread, [guard]() {
        DeferredLocker locker(guard->mutex);
        guard->finished = true;
        guard->threadDeleted = true;
    }, Qt::DirectConnection);

    m_thread->start(QThread::InheritPriority);
}

ThreadWorkerData::~ThreadWorkerData()
{
    DeferredLocker locker(m_guard->mutex);
    if (!m_quitting && !m_guard->finished)
        m_thread->quit();
}

bool ThreadWorkerData::isAccepting() const
{
    return !m_guard->finished && !m_quitting && m_thread->isRunning();
}

bool ThreadWorkerData::post(const std::function<void()>& function, const Qt::EventPriority& priority)
{
    if (!isAccepting())
        return false;
    auto* event = new ThreadWorkerDataEvent;
    event->function = function;
    m_object->incrementCallbackCount();
    // Pairs with the acquire in ThreadWorkerObjectData::event.
    DeferredSync::postEvent(m_object, event, int(priority));
    return true;
}

bool ThreadWorkerData::execInThread(const std::function<void()>& function, const Qt::EventPriority& priority)
{
    DeferredLocker locker(m_guard->mutex);
    return post(function, priority);
}

int ThreadWorkerData::startLoopInThread(const std::function<void()>& function, const unsigned int& interval)
{
    DeferredLocker locker(m_guard->mutex);
    if (!isAccepting())
        return -1;
    const int loopId = ++m_loopCounter;
    // The closure holds the state: it must outlive the queued function.
    QExplicitlySharedDataPointer<ThreadWorkerData> self(this);
    const bool posted = post([self, function, interval, loopId]() {
        ThreadWorkerObjectData* const object = self->m_object;
        const int timerId = object->startTimer(int(interval), Qt::CoarseTimer);
        self->m_loops.insert(loopId, timerId);
        object->timers.insert(timerId, function);
    }, Qt::HighEventPriority);
    return posted ? loopId : -1;
}

Deferred<> ThreadWorkerData::stopLoopInThread(const int& loopId)
{
    return postSettling([loopId](ThreadWorkerData& self, const Deferred<>& result) {
        const auto it = self.m_loops.find(loopId);
        if (it == self.m_loops.end()) {
            qWarning("ThreadWorker::stopLoopInThread : Invalid loop Id.");
            result.reject();
            return;
        }
        const int timerId = it.value();
        self.m_loops.erase(it);
        self.m_object->timers.remove(timerId);
        self.m_object->killTimer(timerId);
        result.resolve();
    });
}

Deferred<> ThreadWorkerData::stopAllLoopsInThread()
{
    return postSettling([](ThreadWorkerData& self, const Deferred<>& result) {
        while (!self.m_loops.isEmpty()) {
            const int timerId = self.m_loops.take(self.m_loops.firstKey());
            self.m_object->timers.remove(timerId);
            self.m_object->killTimer(timerId);
        }
        result.resolve();
    });
}

Deferred<> ThreadWorkerData::postSettling(const std::function<void(ThreadWorkerData&, const Deferred<>&)>& step)
{
    Deferred<> result;
    bool posted;
    {
        DeferredLocker locker(m_guard->mutex);
        // The closure holds the state: it must outlive the queued function.
        QExplicitlySharedDataPointer<ThreadWorkerData> self(this);
        posted = post([self, step, result]() { step(*self, result); }, Qt::HighEventPriority);
    }
    // Settled outside the lock: its callbacks may call back into the worker.
    if (!posted)
        result.reject();
    return result;
}

Deferred<> ThreadWorkerData::quitThread()
{
    Deferred<> result;
    bool over;
    {
        DeferredLocker locker(m_guard->mutex);
        over = m_guard->finished || m_quitting;
        if (!over)
            m_guard->quitResults.append(result);
    }
    if (over) {
        result.resolve();
        return result;
    }

    // Posted while still accepting; at high priority it overtakes the
    // functions already queued at lower priority.
    const Deferred<> loopsStopped = stopAllLoopsInThread();
    {
        DeferredLocker locker(m_guard->mutex);
        m_quitting = true;
    }

    QExplicitlySharedDataPointer<ThreadWorkerData> self(this);
    loopsStopped.done([self, result]() {
        DeferredLocker locker(self->m_guard->mutex);
        if (self->m_guard->finished)
            return;
        // Quit once no posted function is pending. Connect before looking
        // at the count, so a function ending in between still quits.
        QThread* const thread = self->m_thread;
        QObject::connect(self->m_object, &ThreadWorkerObjectData::finishedProcessingCallbacks, self->m_object,
                         [thread]() { thread->quit(); });
        if (self->m_object->callbackCount() == 0)
            thread->quit();
    }, Qt::DirectConnection);
    return result;
}

bool ThreadWorkerData::moveQObjectToThread(QObject* object)
{
    DeferredLocker locker(m_guard->mutex);
    if (!isAccepting())
        return false;
    object->moveToThread(m_thread);
    return true;
}

QString ThreadWorkerData::getThreadId() const
{
    return m_threadId;
}

QThread* ThreadWorkerData::getThread() const
{
    DeferredLocker locker(m_guard->mutex);
    return m_guard->threadDeleted ? nullptr : m_thread;
}

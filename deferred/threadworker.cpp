/*
 * Each method forwards to the ThreadWorkerData shared by all copies of the handle, which does the
 * locking, posting and thread bookkeeping, so every copy drives the same worker thread.
 */
#include "deferred/threadworker.h"

// Making the data starts a new thread right away.
ThreadWorker::ThreadWorker()
    : d(new ThreadWorkerData)
{
}

bool ThreadWorker::execInThread(const std::function<void()>& function, const Qt::EventPriority& priority)
{
    return d->execInThread(function, priority);
}

int ThreadWorker::startLoopInThread(const std::function<void()>& function, const unsigned int& interval)
{
    return d->startLoopInThread(function, interval);
}

Deferred<> ThreadWorker::stopLoopInThread(const int& loopId)
{
    return d->stopLoopInThread(loopId);
}

Deferred<> ThreadWorker::stopAllLoopsInThread()
{
    return d->stopAllLoopsInThread();
}

Deferred<> ThreadWorker::quitThread()
{
    return d->quitThread();
}

bool ThreadWorker::moveQObjectToThread(QObject* object)
{
    return d->moveQObjectToThread(object);
}

QString ThreadWorker::getThreadId() const
{
    return d->getThreadId();
}

QThread* ThreadWorker::getThread() const
{
    return d->getThread();
}

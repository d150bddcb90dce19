#pragma once

#include "deferred/deferred.h"
#include "deferred/threadworkerdata.h"

#include <QExplicitlySharedDataPointer>
#include <QString>
#include <functional>

class QObject;
class QThread;

// A handle to one dedicated thread with its own event loop, shared by all
// copies of the handle. Any thread may post functions to it, run loops on a
// timer in it, stop them, move objects into it and shut it down.
class ThreadWorker
{
public:
    ThreadWorker();

    // Posts a function to run once in the worker thread; false when the
    // worker no longer accepts work.
    bool execInThread(const std::function<void()>& function,
                      const Qt::EventPriority& priority = Qt::HighEventPriority);
    // Runs a function every `interval` ms in the worker thread; returns the
    // loop id (from 1, never reused), or -1 when refused.
    int startLoopInThread(const std::function<void()>& function, const unsigned int& interval);
    Deferred<> stopLoopInThread(const int& loopId);
    Deferred<> stopAllLoopsInThread();
    // Stops every loop, lets every function posted before it run, then ends
    // the thread; resolves once the thread has finished.
    Deferred<> quitThread();
    bool moveQObjectToThread(QObject* object);
    QString getThreadId() const;
    // nullptr once the thread object has been deleted.
    QThread* getThread() const;

private:
    QExplicitlySharedDataPointer<ThreadWorkerData> d;
};

#pragma once

#include "deferred/deferred.h"

#include <QMap>
#include <QMutex>
#include <QSharedData>
#include <QString>
#include <functional>
#include <memory>

class QThread;
class ThreadWorkerObjectData;

// The shared state of a ThreadWorker: one dedicated thread with its own
// event loop and the object in it that runs posted functions and loops.
class ThreadWorkerData : public QSharedData
{
public:
    ThreadWorkerData();
    ThreadWorkerData(const ThreadWorkerData&) = delete;
    ThreadWorkerData& operator=(const ThreadWorkerData&) = delete;
    ~ThreadWorkerData();

    bool execInThread(const std::function<void()>& function, const Qt::EventPriority& priority);
    int startLoopInThread(const std::function<void()>& function, const unsigned int& interval);
    Deferred<> stopLoopInThread(const int& loopId);
    Deferred<> stopAllLoopsInThread();
    Deferred<> quitThread();
    bool moveQObjectToThread(QObject* object);
    QString getThreadId() const;
    QThread* getThread() const;

    // What outlives the state: the thread and its object are deleted by
    // their own deleteLater connections once the thread has finished, which
    // may be before or after the state goes. `finished` is set under `mutex`
    // as the thread emits QThread::finished, before either is deleted; the
    // pointers are used only under `mutex` while it is clear.
    struct Guard
    {
        QMutex mutex;
        bool finished = false;
        bool threadDeleted = false;
        // Results of quitThread, resolved as the thread finishes.
        QList<Deferred<> > quitResults;
    };

private:
    bool isAccepting() const; // with m_guard->mutex held
    bool post(const std::function<void()>& function, const Qt::EventPriority& priority); // with the mutex held
    // Posts, at high priority, a step that settles the returned result in the
    // worker thread; rejected at once when the worker does not accept work.
    Deferred<> postSettling(const std::function<void(ThreadWorkerData&, const Deferred<>&)>& step);

    QThread* m_thread = nullptr;
    ThreadWorkerObjectData* m_object = nullptr;
    QString m_threadId;
    QMap<int, int> m_loops; // loop id -> timer id; worker thread only
    int m_loopCounter = 0;
    bool m_quitting = false;
    std::shared_ptr<Guard> m_guard;
};

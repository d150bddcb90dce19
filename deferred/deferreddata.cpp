#include "deferred/deferreddata.h"

#include "deferred/deferredlocker.h"
#include "deferred/deferredproxyobject.h"

#include <QDebug>
#include <QThread>

#include <atomic>

// Constructed in this order at start-up, destroyed in reverse at exit. The
// map does not own the proxies: each is deleted as its thread finishes.
QMutex DeferredDataBase::s_mutex(QMutex::NonRecursive);
QMap<QThread*, DeferredProxyObject*> DeferredDataBase::s_threadMap;
QObject DeferredDataBase::s_objExitCleaner;

namespace {
// Bumped, under s_mutex, whenever a proxy leaves the map.
std::atomic<quint64> s_removals { 0 };

// The last proxy this thread looked up. A settle asks for the same target
// thread's proxy over and over; while no proxy has left the map since, the
// answer still stands and the registry's lock is not needed. A proxy that
// leaves the map right after the check cannot be destroyed while the caller
// still uses it: its destruction waits for the data lock of the deferred
// result being settled (the entry-removal slot takes it).
struct LastLookup
{
    QThread* thread = nullptr;
    DeferredProxyObject* proxy = nullptr;
    quint64 removals = 0;
};
thread_local LastLookup t_lastLookup;
} // namespace

DeferredProxyObject* DeferredDataBase::getObjectForThread(QThread* thread)
{
    LastLookup& last = t_lastLookup;
    if (last.thread == thread && last.removals == s_removals.load(std::memory_order_acquire))
        return last.proxy;

    DeferredLocker locker(s_mutex);
    static bool isFirstTime = true;
    if (isFirstTime) {
        QObject::connect(&s_objExitCleaner, &QObject::destroyed, &s_objExitCleaner,
                         []() {
                             qDebug() << "DeferredDataBase was deleted.";
                             // Proxies of threads that outlive the registry
                             // (the main thread's, at exit) go with it
                             // rather than being left unreachable.
                             QList<DeferredProxyObject*> left;
                             {
                                 DeferredLocker locker(s_mutex);
                                 left = s_threadMap.values();
                                 s_threadMap.clear();
                                 s_removals.fetch_add(1, std::memory_order_release);
                             }
                             qDeleteAll(left);
                         },
                         Qt::DirectConnection);
        isFirstTime = false;
    }

    DeferredProxyObject* proxy = s_threadMap.value(thread, nullptr);
    if (!proxy) {
        if (thread != QThread::currentThread())
            return nullptr;
        QObject::connect(thread, &QThread::finished, thread,
                         [thread]() { threadFinished(thread); }, Qt::DirectConnection);
        // A proxy made while the thread winds up after finished (a
        // destructor run by finished -> deleteLater) is not dropped there:
        // it goes with the thread object, before a new thread object can
        // take over its address and have its callbacks posted to it.
        QObject::connect(thread, &QObject::destroyed, &s_objExitCleaner,
                         [thread]() { threadDestroyed(thread); }, Qt::DirectConnection);
        proxy = new DeferredProxyObject;
        s_threadMap.insert(thread, proxy);
    }
    last.thread = thread;
    last.proxy = proxy;
    last.removals = s_removals.load(std::memory_order_relaxed);
    return proxy;
}

namespace {
// The thread object whose destruction is deleting its proxy, in the thread
// doing it.
thread_local QThread* t_destroying = nullptr;
} // namespace

bool DeferredDataBase::isBeingDestroyed(QThread* thread)
{
    return thread && t_destroying == thread;
}

// Runs as the thread object is destroyed; the thread has ended (or never
// ran), so its proxy is deleted here and now.
void DeferredDataBase::threadDestroyed(QThread* thread)
{
    DeferredProxyObject* proxy = nullptr;
    {
        DeferredLocker locker(s_mutex);
        proxy = s_threadMap.take(thread);
        if (proxy)
            s_removals.fetch_add(1, std::memory_order_release);
    }
    if (!proxy)
        return;
    QThread* const previous = t_destroying;
    t_destroying = thread;
    delete proxy;
    t_destroying = previous;
}

// Runs in the finishing thread while it emits finished; the proxy is deleted
// as the thread winds up, dropping the callbacks still queued for it.
void DeferredDataBase::threadFinished(QThread* thread)
{
    DeferredProxyObject* proxy = nullptr;
    {
        DeferredLocker locker(s_mutex);
        proxy = s_threadMap.take(thread);
        if (proxy)
            s_removals.fetch_add(1, std::memory_order_release);
    }
    if (proxy)
        proxy->deleteLater();
}

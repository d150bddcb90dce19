#pragma once

#include <QMap>
#include <QMutex>
#include <QObject>

class QThread;
class DeferredProxyObject;

// Process-wide registry of the per-thread proxy objects through which
// deferred results post callbacks to the thread that registered them.
//
// Lock order: a deferred result's data lock may be held while s_mutex is
// taken, never the reverse.
class DeferredDataBase
{
public:
    // Returns the proxy of the thread, making it when the calling thread asks
    // for itself. A thread other than the caller that has no proxy is
    // finishing (its proxy left at QThread::finished); it gets none and the
    // caller gets nullptr, so nothing is posted to a thread that can no
    // longer run it.
    static DeferredProxyObject* getObjectForThread(QThread* thread);

    // True while the thread object is being destroyed and its proxy with it
    // (in the thread destroying it).
    static bool isBeingDestroyed(QThread* thread);

private:
    static void threadFinished(QThread* thread);
    static void threadDestroyed(QThread* thread);

    static QMutex s_mutex;
    static QMap<QThread*, DeferredProxyObject*> s_threadMap;
    static QObject s_objExitCleaner;
};

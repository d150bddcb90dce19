#include "deferred/deferreddata.h"

#include "deferred/deferredlocker.h"
#include "deferred/deferredproxyobject.h"

#include <QDebug>
#include <QThread>

// Constructed in this order at start-up, destroyed in reverse at exit. The
// map does not own the proxies: each is deleted as its thread finishes.
QMutex DeferredDataBase::s_mutex(QMutex::NonRecursive);
QMap<QThread*, DeferredProxyObject*> DeferredDataBase::s_threadMap;
QObject DeferredDataBase::s_objExitCleaner;

DeferredProxyObject* DeferredDataBase::getObjectForThread(QThread* thread)
{
    DeferredLocker locker(s_mutex);
    static bool isFirstTime = true;
    if (isFirstTime) {
        QObject::connect(&s_objExitCleaner, &QObject::destroyed, &s_objExitCleaner,
                         []() { qDebug() << "DeferredDataBase was deleted."; },
                         Qt::DirectConnection);
        isFirstTime = false;
    }

    const auto it = s_threadMap.constFind(thread);
    if (it != s_threadMap.constEnd())
        return it.value();
    if (thread != QThread::currentThread())
        return nullptr;

    QObject::connect(thread, &QThread::finished, thread,
                     [thread]() { threadFinished(thread); }, Qt::DirectConnection);
    auto* proxy = new DeferredProxyObject;
    s_threadMap.insert(thread, proxy);
    return proxy;
}

// Runs in the finishing thread while it emits finished; the proxy is deleted
// as the thread winds up, dropping the callbacks still queued for it.
void DeferredDataBase::threadFinished(QThread* thread)
{
    DeferredProxyObject* proxy = nullptr;
    {
        DeferredLocker locker(s_mutex);
        proxy = s_threadMap.take(thread);
    }
    if (proxy)
        proxy->deleteLater();
}

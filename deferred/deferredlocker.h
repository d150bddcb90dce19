#pragma once

#include <QCoreApplication>
#include <QMutex>

#if defined(__SANITIZE_THREAD__)
#define KVET_DEFERRED_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVET_DEFERRED_TSAN 1
#endif
#endif

#ifdef KVET_DEFERRED_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

// Qt's mutexes and event queues synchronise inside the uninstrumented Qt
// library, so ThreadSanitizer cannot see the ordering they give. These mark
// it explicitly; they compile to nothing in other builds.
namespace DeferredSync {
inline void acquire(const void* addr)
{
#ifdef KVET_DEFERRED_TSAN
    __tsan_acquire(const_cast<void*>(addr));
#else
    Q_UNUSED(addr)
#endif
}

inline void release(const void* addr)
{
#ifdef KVET_DEFERRED_TSAN
    __tsan_release(const_cast<void*>(addr));
#else
    Q_UNUSED(addr)
#endif
}

// Keeps ThreadSanitizer out of what Qt does while it lives: for work that
// Qt orders inside its own locks. Nothing in other builds.
class IgnoreScope
{
public:
    IgnoreScope()
    {
#ifdef KVET_DEFERRED_TSAN
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    }

    ~IgnoreScope()
    {
#ifdef KVET_DEFERRED_TSAN
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
    }

    IgnoreScope(const IgnoreScope&) = delete;
    IgnoreScope& operator=(const IgnoreScope&) = delete;
};

// Posts an event that carries work to another thread. What Qt does inside
// (growing and reshaping the receiving thread's queue) is ordered by Qt's
// own queue lock and kept out of sight; the hand-over of the event itself is
// marked, and the receiver acquires it.
inline void postEvent(QObject* receiver, QEvent* event, int priority)
{
    release(event);
    const IgnoreScope ignore;
    QCoreApplication::postEvent(receiver, event, priority);
}

// Schedules the deletion of an object that lives in another thread from the
// thread that calls it; Qt makes and queues the deletion event inside its
// own locks.
inline void deleteLater(QObject* object)
{
    const IgnoreScope ignore;
    object->deleteLater();
}
} // namespace DeferredSync

// Scoped lock of a QMutex (recursive or not) that also tells
// ThreadSanitizer about the ordering it gives.
class DeferredLocker
{
public:
    explicit DeferredLocker(QMutex& mutex)
        : m_mutex(mutex)
    {
        m_mutex.lock();
        DeferredSync::acquire(&m_mutex);
    }

    ~DeferredLocker()
    {
        DeferredSync::release(&m_mutex);
        m_mutex.unlock();
    }

    DeferredLocker(const DeferredLocker&) = delete;
    DeferredLocker& operator=(const DeferredLocker&) = delete;

private:
    QMutex& m_mutex;
};

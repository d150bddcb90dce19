#pragma once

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

#pragma once

// Test helpers for the deferred tests: a thread with an event loop that can
// run functions and be held still, and a catcher for log messages.

#include "deferred/deferredlocker.h"

#include <QCoreApplication>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

constexpr int kWaitMs = 5000;

// A counting semaphore on the standard primitives, whose ordering
// ThreadSanitizer sees (Qt's futex-based ones it cannot).
class TestSemaphore
{
public:
    void release(int n = 1)
    {
        // Notified under the lock: the waiter may destroy the semaphore as
        // soon as it sees the count.
        std::lock_guard<std::mutex> locker(m_mutex);
        m_count += n;
        m_condition.notify_all();
    }

    bool tryAcquire(int n, int timeoutMs)
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        if (!m_condition.wait_for(locker, std::chrono::milliseconds(timeoutMs), [&]() { return m_count >= n; }))
            return false;
        m_count -= n;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    int m_count = 0;
};

// Deletes a finished QThread. Qt frees there what the thread itself made
// (its event queue, its wait condition), ordered by QThread::wait through
// Qt's own futex mutex, which ThreadSanitizer cannot see; the teardown is
// hidden from it.
inline void destroyThread(QThread* thread)
{
    const DeferredSync::IgnoreScope ignore;
    delete thread;
}

// Runs functions posted to it in its thread. Qt orders the hand-over of an
// event inside its library, out of ThreadSanitizer's sight, so it is marked
// here; the event is created, run and deleted without Qt's reference-counted
// slot objects, whose release ThreadSanitizer cannot follow either.
class FunctionRunner : public QObject
{
public:
    static constexpr QEvent::Type EventType = QEvent::Type(QEvent::User + 900);

    struct Event : QEvent
    {
        Event()
            : QEvent(EventType)
        {
        }
        std::function<void()> function;
    };

    static void post(QObject* receiver, const std::function<void()>& function)
    {
        auto* event = new Event;
        event->function = function;
        DeferredSync::postEvent(receiver, event, Qt::NormalEventPriority);
    }

    bool event(QEvent* e) override
    {
        DeferredSync::acquire(e);
        if (e->type() == EventType) {
            static_cast<Event*>(e)->function();
            return true;
        }
        return QObject::event(e);
    }
};

// A started QThread running an event loop, and a context object in it.
class EventThread
{
public:
    EventThread()
        : m_thread(new QThread)
    {
        m_context = new FunctionRunner;
        m_context->moveToThread(m_thread);
        QObject::connect(m_thread, &QThread::finished, m_context, &QObject::deleteLater);
        // QThread::wait orders through Qt's own futex mutex, out of
        // ThreadSanitizer's sight: the end of the thread's work is marked.
        QThread* const thread = m_thread;
        QObject::connect(m_thread, &QThread::finished, m_thread, [thread]() { DeferredSync::release(thread); },
                         Qt::DirectConnection);
        m_thread->start();
    }

    ~EventThread()
    {
        release();
        if (stop())
            destroyThread(m_thread);
    }

    QThread* thread() { return m_thread; }

    // Runs the function in the thread and waits (bounded) for it to end.
    bool run(const std::function<void()>& function)
    {
        TestSemaphore done;
        FunctionRunner::post(m_context, [&done, function]() {
            function();
            done.release();
        });
        return done.tryAcquire(1, kWaitMs);
    }

    void post(const std::function<void()>& function)
    {
        FunctionRunner::post(m_context, function);
    }

    // Holds the thread's event loop still until release(), so that what is
    // posted to the thread meanwhile stays queued.
    bool hold()
    {
        FunctionRunner::post(m_context, [this]() {
            m_held.release();
            m_gate.tryAcquire(1, kWaitMs);
        });
        m_isHeld = m_held.tryAcquire(1, kWaitMs);
        return m_isHeld;
    }

    void release()
    {
        if (m_isHeld) {
            m_isHeld = false;
            m_gate.release();
        }
    }

    bool stop()
    {
        if (!m_thread->isRunning())
            return true;
        m_thread->quit();
        const bool ended = m_thread->wait(kWaitMs);
        DeferredSync::acquire(m_thread);
        return ended;
    }

private:
    QThread* m_thread;
    FunctionRunner* m_context = nullptr;
    TestSemaphore m_held;
    TestSemaphore m_gate;
    bool m_isHeld = false;
};

// Collects the warnings logged while it lives (from any thread).
class WarningCatcher
{
public:
    WarningCatcher()
    {
        s_instance = this;
        m_previous = qInstallMessageHandler(&WarningCatcher::handler);
    }

    ~WarningCatcher()
    {
        qInstallMessageHandler(m_previous);
        s_instance = nullptr;
    }

    QStringList warnings()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_warnings;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type == QtWarningMsg && s_instance) {
            std::lock_guard<std::mutex> locker(s_instance->m_mutex);
            s_instance->m_warnings.append(message);
            return;
        }
        if (s_instance && s_instance->m_previous)
            s_instance->m_previous(type, context, message);
    }

    static inline WarningCatcher* s_instance = nullptr;
    QtMessageHandler m_previous = nullptr;
    std::mutex m_mutex;
    QStringList m_warnings;
};

#pragma once

#include <QMap>
#include <QMutex>
#include <QObject>
#include <functional>

// Lives in a worker thread and runs there the functions posted to it and the
// loop functions driven by its timers.
class ThreadWorkerObjectData : public QObject
{
    Q_OBJECT

public:
    ThreadWorkerObjectData();
    ~ThreadWorkerObjectData() override;

    bool event(QEvent* e) override;

    int incrementCallbackCount();
    int decrementCallbackCount();
    int callbackCount();

    // Timer id -> loop function; touched only in the worker thread.
    QMap<int, std::function<void()> > timers;

signals:
    // Emitted in the worker thread each time the last pending posted
    // function has run.
    void finishedProcessingCallbacks();

protected:
    void timerEvent(QTimerEvent* e) override;

private:
    int m_callbackCount = 0;
    QMutex m_countLock;
};

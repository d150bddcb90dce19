#pragma once

#include <QEvent>
#include <functional>

// Carries one function to run in a worker thread.
class ThreadWorkerDataEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = QEvent::Type(QEvent::User + 666);

    ThreadWorkerDataEvent();
    ~ThreadWorkerDataEvent() override;

    std::function<void()> function;
};

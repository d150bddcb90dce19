/*
 * Gives each function-carrying event the fixed user event type it is sent as.
 */
#include "deferred/threadworkerdataevent.h"

ThreadWorkerDataEvent::ThreadWorkerDataEvent()
    : QEvent(EventType)
{
}

ThreadWorkerDataEvent::~ThreadWorkerDataEvent() = default;

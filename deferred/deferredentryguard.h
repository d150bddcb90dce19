#pragma once

#include <QMutex>

// Shared between a deferred result's state and the slots that remove a
// thread's entry from it when the thread's proxy goes. The state clears
// `owner` under `mutex` before it frees anything, so a slot that fires while
// the state is being destroyed finds no owner and does nothing.
struct DeferredEntryGuard
{
    QMutex mutex;
    void* owner = nullptr;
};

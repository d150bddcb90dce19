#include "deferred/deferredproxyevent.h"

DeferredProxyEvent::DeferredProxyEvent()
    : QEvent(EventType)
{
}

// Destroying the function releases what it holds, including the handle that
// kept a deferred result alive for this delivery.
DeferredProxyEvent::~DeferredProxyEvent() = default;

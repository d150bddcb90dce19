#include "deferred/deferredproxyobject.h"

#include "deferred/deferredlocker.h"
#include "deferred/deferredproxyevent.h"

DeferredProxyObject::DeferredProxyObject()
    : QObject(nullptr)
{
}

DeferredProxyObject::~DeferredProxyObject() = default;

bool DeferredProxyObject::event(QEvent* e)
{
    // Pairs with the release made just before the event was posted.
    DeferredSync::acquire(e);
    if (e->type() == DeferredProxyEvent::EventType) {
        static_cast<DeferredProxyEvent*>(e)->function();
        return true;
    }
    return QObject::event(e);
}

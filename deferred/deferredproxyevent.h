#pragma once

#include <QEvent>
#include <functional>

// Carries one delivery function of a deferred result to the proxy object of
// the thread that registered the callback.
class DeferredProxyEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = QEvent::Type(QEvent::User + 123);

    DeferredProxyEvent();
    ~DeferredProxyEvent() override;

    std::function<void()> function;
};

#pragma once

#include <QObject>

// Lives in one thread and runs there the deferred callbacks posted to it.
class DeferredProxyObject : public QObject
{
    Q_OBJECT

public:
    DeferredProxyObject();
    ~DeferredProxyObject() override;

    bool event(QEvent* e) override;
};

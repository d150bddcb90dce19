#pragma once

#include <QtCore/qnamespace.h>
#include <functional>

// One callback of a deferred result that takes no values.
struct CallbackDataZero
{
    std::function<void()> callback;
    Qt::ConnectionType type;
};

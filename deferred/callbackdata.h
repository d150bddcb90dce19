#pragma once

#include <QtCore/qnamespace.h>
#include <functional>

// One typed callback of a deferred result and the way it is delivered.
template<typename... Types>
struct CallbackData
{
    std::function<void(Types&...)> callback;
    Qt::ConnectionType type;
};

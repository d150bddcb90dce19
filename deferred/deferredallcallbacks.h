#pragma once

#include "deferred/callbackdata.h"
#include "deferred/callbackdatazero.h"

#include <QList>

// The callbacks that one thread registered on one deferred result.
template<typename... Types>
struct DeferredAllCallbacks
{
    QList<CallbackData<Types...> > doneList;     // run on resolve
    QList<CallbackData<Types...> > failList;     // run on reject
    QList<CallbackData<Types...> > progressList; // run on each notify, never cleared
    QList<CallbackDataZero> doneZeroList;         // run on resolve
    QList<CallbackDataZero> failZeroList;         // run on reject and rejectZero
};

#pragma once

// Deferred results: the one form in which asynchronous operations report
// their outcome. A Deferred<Types...> is a small handle; its copies share one
// DeferredData<Types...> state that settles once (resolve or reject) and may
// report progress (notify) before that. Callbacks run in the thread that
// registered them: directly when that thread settles, otherwise posted to the
// thread's proxy object (see deferreddata.h).

#include "deferred/callbackdata.h"
#include "deferred/callbackdatazero.h"
#include "deferred/deferredallcallbacks.h"
#include "deferred/deferreddata.h"
#include "deferred/deferredentryguard.h"
#include "deferred/deferredlocker.h"
#include "deferred/deferredproxyevent.h"
#include "deferred/deferredproxyobject.h"

#include <QCoreApplication>
#include <QDebug>
#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSharedData>
#include <QThread>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

template<typename... Types>
class Deferred;
template<typename... Types>
class DeferredData;

namespace GCC_DEF_FIX {
// The target of the stored finished function: hands the callback references
// to the values bound at the settle. An empty callback throws
// std::bad_function_call.
template<typename... Types>
void finishedFunctionTemplate(std::function<void(Types&...)> callback, Types&... values)
{
    callback(values...);
}
} // namespace GCC_DEF_FIX

namespace DeferredDetail {
template<typename T>
struct IsDeferred : std::false_type
{
};
template<typename... T>
struct IsDeferred<Deferred<T...> > : std::true_type
{
};

template<typename T>
struct IsStdFunction : std::false_type
{
};
template<typename S>
struct IsStdFunction<std::function<S> > : std::true_type
{
};

template<typename Container, typename = void>
struct IsDeferredContainer : std::false_type
{
};
template<typename Container>
struct IsDeferredContainer<Container, std::void_t<typename Container::value_type> >
    : IsDeferred<typename Container::value_type>
{
};
} // namespace DeferredDetail

// The shared state of a deferred result.
template<typename... Types>
class DeferredData : public QSharedData
{
public:
    using Callback = std::function<void(Types&...)>;
    using FinishedFunction = std::function<void(Callback)>;
    using Callbacks = DeferredAllCallbacks<Types...>;

    DeferredData() = default;
    DeferredData(const DeferredData&) = delete;
    DeferredData& operator=(const DeferredData&) = delete;
    ~DeferredData();

    void done(const Callback& callback, const Qt::ConnectionType& type);
    void fail(const Callback& callback, const Qt::ConnectionType& type);
    void progress(const Callback& callback, const Qt::ConnectionType& type);
    void doneZero(const std::function<void()>& callback, const Qt::ConnectionType& type);
    void failZero(const std::function<void()>& callback, const Qt::ConnectionType& type);

    void resolve(Deferred<Types...> handle, Types&... values);
    void reject(Deferred<Types...> handle, Types&... values);
    void notify(Deferred<Types...> handle, Types&... values);
    void rejectZero(Deferred<Types...> handle);

    // The calling thread's lists, made on first use. Callers may hold the
    // data lock already (it is recursive).
    Callbacks* getCallbacksForThread();

    // 0 pending, 1 resolved, 2 rejected; read under the data lock.
    int stateValue() const;

    // Only `when` uses it, always from the thread that called `when`.
    int joinCounter = 0;
    // Set once by resolve or reject, never changed after: posted deliveries
    // read it without the lock.
    FinishedFunction finishedFunction;
    QMap<QThread*, Callbacks*> callbackTable;
    int state = 0;
    mutable QMutex dataLock { QMutex::Recursive };
    QList<QMetaObject::Connection> proxyConnections;

private:
    enum class Settle { Resolve, Reject, RejectZero, Notify };

    void settleWithValues(Settle op, const Deferred<Types...>& handle, Types&... values);
    void walk(Settle op, const Deferred<Types...>& handle, const FinishedFunction* progressFunction);

    // A function that calls its callback with references to copies of the
    // values taken now.
    static FinishedFunction bindValues(Types&... values)
    {
        return std::bind(&GCC_DEF_FIX::finishedFunctionTemplate<Types...>, std::placeholders::_1, values...);
    }
    void removeThreadEntry(QThread* thread);

    // A delivery event that holds what its delivery function needs: the
    // handle that keeps this state alive and the callback (and, for
    // progress, the bound values). One allocation per posted callback, and
    // everything it holds goes with the event, run or discarded.
    template<typename Payload>
    struct Delivery : DeferredProxyEvent
    {
        Delivery(const Deferred<Types...>& h, Payload&& p)
            : handle(h)
            , payload(std::move(p))
        {
        }
        Deferred<Types...> handle;
        Payload payload;
    };

    static void post(DeferredProxyObject* proxy, DeferredProxyEvent* event);

    // Made with the first entry; shared with the entry-removal slots.
    std::shared_ptr<DeferredEntryGuard> m_guard;
    // Counts entries taken out of the table, so a walk knows when to look
    // its entry up again.
    unsigned int m_removals = 0;
};

// The handle. Copies share one state; the last one destroys it.
template<typename... Types>
class Deferred
{
public:
    Deferred()
        : d(new DeferredData<Types...>)
    {
    }

    // Registrations. Each call of the callback gets its own copies of the
    // values. They return a copy of this handle so they can be chained.
    Deferred<Types...> done(const std::function<void(Types...)>& callback,
                            const Qt::ConnectionType& type = Qt::AutoConnection) const
    {
        d->done(wrap(callback), type);
        return *this;
    }

    Deferred<Types...> fail(const std::function<void(Types...)>& callback,
                            const Qt::ConnectionType& type = Qt::AutoConnection) const
    {
        d->fail(wrap(callback), type);
        return *this;
    }

    Deferred<Types...> progress(const std::function<void(Types...)>& callback,
                                const Qt::ConnectionType& type = Qt::AutoConnection) const
    {
        d->progress(wrap(callback), type);
        return *this;
    }

    // Callbacks without values: doneZero runs on resolve, failZero on reject
    // and on rejectZero (the rejection without values that ends a chain).
    Deferred<Types...> doneZero(const std::function<void()>& callback,
                                const Qt::ConnectionType& type = Qt::AutoConnection) const
    {
        d->doneZero(callback, type);
        return *this;
    }

    Deferred<Types...> failZero(const std::function<void()>& callback,
                                const Qt::ConnectionType& type = Qt::AutoConnection) const
    {
        d->failZero(callback, type);
        return *this;
    }

    // Settles. The handle copy keeps the state alive while the settle runs.
    void resolve(Types... values) const { d->resolve(*this, values...); }
    void reject(Types... values) const { d->reject(*this, values...); }
    void notify(Types... values) const { d->notify(*this, values...); }
    void rejectZero() const { d->rejectZero(*this); }

    // 0 pending, 1 resolved, 2 rejected.
    int state() const { return d->stateValue(); }

    // Puts an asynchronous step behind this result: when it resolves, `step`
    // is called with its values and the returned result settles as the
    // deferred result that `step` hands back. A rejection of this result
    // rejects the returned one without values (only its failZero callbacks
    // run).
    template<typename... RTypes>
    Deferred<RTypes...> thenAlias(const std::function<Deferred<RTypes...>(Types...)>& step,
                                  const Qt::ConnectionType& type = Qt::AutoConnection) const;

    // The same for any callable (a lambda) that returns a Deferred.
    template<typename F,
             typename R = std::invoke_result_t<const std::decay_t<F>&, Types...>,
             typename = std::enable_if_t<!DeferredDetail::IsStdFunction<std::decay_t<F> >::value
                                         && DeferredDetail::IsDeferred<R>::value> >
    R thenAlias(F&& step, const Qt::ConnectionType& type = Qt::AutoConnection) const
    {
        return thenAliasImpl<R>(std::function<R(Types...)>(std::forward<F>(step)), type);
    }

    // Joins deferred results of any payloads into one without values: it
    // resolves when every input has resolved and is rejected at the first
    // rejection.
    template<typename... FirstTypes, typename... Rest>
    static Deferred<> when(Deferred<FirstTypes...> first, Rest... rest)
    {
        static_assert((DeferredDetail::IsDeferred<Rest>::value && ...),
                      "when() joins deferred results only");
        Deferred<> result;
        const int count = 1 + int(sizeof...(Rest));
        Deferred<>::joinInput(result, count, first);
        (Deferred<>::joinInput(result, count, rest), ...);
        return result;
    }

    // The same over a container of deferred results of one payload. An empty
    // container gives a result that is already resolved.
    template<typename Container,
             typename = std::enable_if_t<DeferredDetail::IsDeferredContainer<Container>::value> >
    static Deferred<> when(const Container& inputs)
    {
        Deferred<> result;
        const int count = int(inputs.size());
        if (count == 0) {
            result.resolve();
            return result;
        }
        for (const auto& input : inputs)
            Deferred<>::joinInput(result, count, input);
        return result;
    }

private:
    template<typename...>
    friend class Deferred;
    template<typename...>
    friend class DeferredData;

    static std::function<void(Types&...)> wrap(const std::function<void(Types...)>& callback)
    {
        // Passing the references on to a by-value parameter copies them.
        return [callback](Types&... values) { callback(values...); };
    }

    template<typename R, typename Step>
    R thenAliasImpl(const Step& step, const Qt::ConnectionType& type) const;

    // Hooks the result of a chain step onto the inner deferred result that the
    // step function returned.
    template<typename... RTypes>
    static void forwardInner(const Deferred<RTypes...>& inner, const Deferred<RTypes...>& result);

    template<typename... InputTypes>
    static void joinInput(const Deferred<>& result, int count, const Deferred<InputTypes...>& input);

    QExplicitlySharedDataPointer<DeferredData<Types...> > d;
};

// ---------------------------------------------------------------------------
// Deferred

template<typename... Types>
template<typename... RTypes>
Deferred<RTypes...> Deferred<Types...>::thenAlias(const std::function<Deferred<RTypes...>(Types...)>& step,
                                                  const Qt::ConnectionType& type) const
{
    return thenAliasImpl<Deferred<RTypes...> >(step, type);
}

template<typename... Types>
template<typename... RTypes>
void Deferred<Types...>::forwardInner(const Deferred<RTypes...>& inner, const Deferred<RTypes...>& result)
{
    inner.d->done([result](RTypes&... values) { result.resolve(values...); }, Qt::AutoConnection);
    inner.d->fail([result](RTypes&... values) { result.reject(values...); }, Qt::AutoConnection);
    inner.d->progress([result](RTypes&... values) { result.notify(values...); }, Qt::AutoConnection);
}

template<typename... Types>
template<typename R, typename Step>
R Deferred<Types...>::thenAliasImpl(const Step& step, const Qt::ConnectionType& type) const
{
    R result;
    d->done([step, result](Types&... values) {
        const R inner = step(values...);
        forwardInner(inner, result);
    }, type);
    d->failZero([result]() { result.rejectZero(); }, type);
    return result;
}

template<typename... Types>
template<typename... InputTypes>
void Deferred<Types...>::joinInput(const Deferred<>& result, int count, const Deferred<InputTypes...>& input)
{
    input.d->doneZero([result, count]() {
        if (++result.d->joinCounter == count)
            result.resolve();
    }, Qt::AutoConnection);
    input.d->failZero([result]() {
        // A second failing input finds the result settled and stays silent.
        DeferredLocker locker(result.d->dataLock);
        if (result.d->state == 0)
            result.reject();
    }, Qt::AutoConnection);
}

// ---------------------------------------------------------------------------
// DeferredData

template<typename... Types>
DeferredData<Types...>::~DeferredData()
{
    // Cut the entry-removal slots off first, under the guard's lock: a slot
    // already running in a finishing thread either completes before this, or
    // finds no owner afterwards. Only then free the entries.
    if (m_guard) {
        DeferredLocker locker(m_guard->mutex);
        m_guard->owner = nullptr;
        for (const QMetaObject::Connection& connection : qAsConst(proxyConnections))
            QObject::disconnect(connection);
    }
    proxyConnections.clear();
    const QMap<QThread*, Callbacks*> table = std::move(callbackTable);
    callbackTable.clear();
    for (Callbacks* entry : table)
        delete entry;
}

template<typename... Types>
int DeferredData<Types...>::stateValue() const
{
    DeferredLocker locker(dataLock);
    return state;
}

template<typename... Types>
typename DeferredData<Types...>::Callbacks* DeferredData<Types...>::getCallbacksForThread()
{
    DeferredLocker locker(dataLock);
    QThread* const thread = QThread::currentThread();
    const auto it = callbackTable.constFind(thread);
    if (it != callbackTable.constEnd())
        return it.value();

    DeferredProxyObject* const proxy = DeferredDataBase::getObjectForThread(thread);
    if (!m_guard) {
        m_guard = std::make_shared<DeferredEntryGuard>();
        m_guard->owner = this;
    }
    std::shared_ptr<DeferredEntryGuard> guard = m_guard;
    proxyConnections.append(QObject::connect(proxy, &QObject::destroyed, proxy, [guard, thread]() {
        DeferredLocker guardLocker(guard->mutex);
        if (guard->owner)
            static_cast<DeferredData<Types...>*>(guard->owner)->removeThreadEntry(thread);
    }, Qt::DirectConnection));

    auto* entry = new Callbacks;
    callbackTable.insert(thread, entry);
    return entry;
}

// Runs with the guard's lock held, as the thread's proxy is destroyed. The
// entry leaves the table at once; its lists are freed with the thread object.
template<typename... Types>
void DeferredData<Types...>::removeThreadEntry(QThread* thread)
{
    Callbacks* entry = nullptr;
    {
        DeferredLocker locker(dataLock);
        entry = callbackTable.take(thread);
        ++m_removals;
    }
    if (!entry)
        return;
    std::shared_ptr<Callbacks> lists(entry);
    // The thread object is going already: its lists go now.
    if (DeferredDataBase::isBeingDestroyed(thread))
        return;
    QObject::connect(thread, &QObject::destroyed, thread,
                     [lists]() mutable { lists.reset(); }, Qt::DirectConnection);
}

template<typename... Types>
void DeferredData<Types...>::done(const Callback& callback, const Qt::ConnectionType& type)
{
    DeferredLocker locker(dataLock);
    if (state == 1) {
        finishedFunction(callback);
        return;
    }
    getCallbacksForThread()->doneList.append(CallbackData<Types...> { callback, type });
}

template<typename... Types>
void DeferredData<Types...>::fail(const Callback& callback, const Qt::ConnectionType& type)
{
    DeferredLocker locker(dataLock);
    if (state == 2 && finishedFunction) {
        finishedFunction(callback);
        return;
    }
    getCallbacksForThread()->failList.append(CallbackData<Types...> { callback, type });
}

template<typename... Types>
void DeferredData<Types...>::progress(const Callback& callback, const Qt::ConnectionType& type)
{
    DeferredLocker locker(dataLock);
    getCallbacksForThread()->progressList.append(CallbackData<Types...> { callback, type });
}

template<typename... Types>
void DeferredData<Types...>::doneZero(const std::function<void()>& callback, const Qt::ConnectionType& type)
{
    DeferredLocker locker(dataLock);
    if (state == 1) {
        callback();
        return;
    }
    getCallbacksForThread()->doneZeroList.append(CallbackDataZero { callback, type });
}

template<typename... Types>
void DeferredData<Types...>::failZero(const std::function<void()>& callback, const Qt::ConnectionType& type)
{
    DeferredLocker locker(dataLock);
    if (state == 2) {
        callback();
        return;
    }
    getCallbacksForThread()->failZeroList.append(CallbackDataZero { callback, type });
}

template<typename... Types>
void DeferredData<Types...>::resolve(Deferred<Types...> handle, Types&... values)
{
    settleWithValues(Settle::Resolve, handle, values...);
}

template<typename... Types>
void DeferredData<Types...>::reject(Deferred<Types...> handle, Types&... values)
{
    settleWithValues(Settle::Reject, handle, values...);
}

// The first resolve or reject stores one copy of the values, which every
// typed callback is then handed; a later settle changes nothing.
template<typename... Types>
void DeferredData<Types...>::settleWithValues(Settle op, const Deferred<Types...>& handle, Types&... values)
{
    DeferredLocker locker(dataLock);
    if (state != 0) {
        qWarning() << (op == Settle::Resolve ? "Cannot resolve already processed deferred object."
                                             : "Cannot reject already processed deferred object.");
        return;
    }
    state = op == Settle::Resolve ? 1 : 2;
    finishedFunction = bindValues(values...);
    walk(op, handle, nullptr);
}

template<typename... Types>
void DeferredData<Types...>::rejectZero(Deferred<Types...> handle)
{
    DeferredLocker locker(dataLock);
    if (state != 0) {
        qWarning() << "Cannot reject already processed deferred object.";
        return;
    }
    state = 2;
    walk(Settle::RejectZero, handle, nullptr);
}

template<typename... Types>
void DeferredData<Types...>::notify(Deferred<Types...> handle, Types&... values)
{
    DeferredLocker locker(dataLock);
    if (state != 0) {
        qWarning() << "Cannot notify already processed deferred object.";
        return;
    }
    const FinishedFunction progressFunction = bindValues(values...);
    walk(Settle::Notify, handle, &progressFunction);
}

template<typename... Types>
void DeferredData<Types...>::post(DeferredProxyObject* proxy, DeferredProxyEvent* event)
{
    // Pairs with the acquire in DeferredProxyObject::event.
    DeferredSync::postEvent(proxy, event, Qt::HighEventPriority);
}

// Runs with the data lock held. Walks a snapshot of the table in key order;
// the lists themselves are read live by index, so elements appended by a
// callback during the walk are reached too.
template<typename... Types>
void DeferredData<Types...>::walk(Settle op, const Deferred<Types...>& handle,
                                  const FinishedFunction* progressFunction)
{
    const QMap<QThread*, Callbacks*> table = callbackTable;
    QThread* const current = QThread::currentThread();
    // Resolve and reject clear the lists they walk right after, so their
    // callbacks are moved into the deliveries rather than copied; progress
    // callbacks stay registered and are copied.
    const bool consume = op != Settle::Notify;

    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        QThread* const thread = it.key();
        // No proxy: the thread is finishing and can run nothing more; its
        // callbacks are dropped with its entry.
        DeferredProxyObject* const proxy = DeferredDataBase::getObjectForThread(thread);

        // A callback run now could, in this thread, drop the entry from the
        // table (and free it); look it up again only when that happened.
        Callbacks* entry = nullptr;
        unsigned int removals = 0;
        const auto liveEntry = [&]() {
            if (!entry || removals != m_removals) {
                entry = callbackTable.value(thread, nullptr);
                removals = m_removals;
            }
            return entry;
        };
        if (!liveEntry())
            continue;

        const bool sameThread = thread == current;
        // 0 skip, 1 run now, 2 post.
        const auto action = [&](Qt::ConnectionType type) {
            if (!proxy)
                return 0;
            switch (type) {
            case Qt::DirectConnection:
                return 1;
            case Qt::AutoConnection:
                return sameThread ? 1 : 2;
            case Qt::QueuedConnection:
                return 2;
            default:
                return 0;
            }
        };

        if (op != Settle::RejectZero) {
            for (int i = 0;; ++i) {
                Callbacks* const lists = liveEntry();
                if (!lists)
                    break;
                QList<CallbackData<Types...> >& list = op == Settle::Resolve ? lists->doneList
                    : op == Settle::Reject                                  ? lists->failList
                                                                            : lists->progressList;
                if (i >= list.size())
                    break;
                const int todo = action(list.at(i).type);
                if (todo == 0)
                    continue;
                Callback callback = consume ? std::move(list[i].callback) : list.at(i).callback;
                if (todo == 1) {
                    if (op == Settle::Notify)
                        (*progressFunction)(std::move(callback));
                    else
                        finishedFunction(std::move(callback));
                } else if (op == Settle::Notify) {
                    // Each delivery carries its own copy of the values.
                    using Payload = std::pair<FinishedFunction, Callback>;
                    auto* event = new Delivery<Payload>(handle, Payload(*progressFunction, std::move(callback)));
                    event->function = [event]() { event->payload.first(std::move(event->payload.second)); };
                    post(proxy, event);
                } else {
                    auto* event = new Delivery<Callback>(handle, std::move(callback));
                    event->function = [event]() {
                        event->handle.d->finishedFunction(std::move(event->payload));
                    };
                    post(proxy, event);
                }
            }
        }

        if (op != Settle::Notify) {
            for (int i = 0;; ++i) {
                Callbacks* const lists = liveEntry();
                if (!lists)
                    break;
                QList<CallbackDataZero>& list = op == Settle::Resolve ? lists->doneZeroList : lists->failZeroList;
                if (i >= list.size())
                    break;
                const int todo = action(list.at(i).type);
                if (todo == 0)
                    continue;
                std::function<void()> callback = std::move(list[i].callback);
                if (todo == 1)
                    callback();
                else {
                    auto* event = new Delivery<std::function<void()> >(handle, std::move(callback));
                    event->function = [event]() { event->payload(); };
                    post(proxy, event);
                }
            }
        }

        if (Callbacks* const lists = liveEntry()) {
            switch (op) {
            case Settle::Resolve:
            case Settle::Reject:
                lists->doneList.clear();
                lists->failList.clear();
                lists->doneZeroList.clear();
                lists->failZeroList.clear();
                break;
            case Settle::RejectZero:
                lists->doneZeroList.clear();
                lists->failZeroList.clear();
                break;
            case Settle::Notify:
                break;
            }
        }
    }
}

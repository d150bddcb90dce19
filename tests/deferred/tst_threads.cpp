// Thread delivery of Deferred callbacks: which thread runs a callback, when,
// and what happens to callbacks of threads that end.

#include "deferred/deferred.h"
#include "deferred/deferredproxyevent.h"
#include "tests/deferred/eventthread.h"

#include <QAtomicInt>
#include <QAtomicPointer>
#include <QPointer>
#include <QSharedPointer>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// A thread without an event loop: it runs one function and ends.
class PlainThread : public QThread
{
public:
    explicit PlainThread(std::function<void()> body)
        : m_body(std::move(body))
    {
    }

    // QThread::wait orders through Qt's own futex mutex, which
    // ThreadSanitizer cannot see; the end of run() is marked for it.
    bool join()
    {
        const bool ended = wait(kWaitMs);
        DeferredSync::acquire(this);
        return ended;
    }

protected:
    void run() override
    {
        m_body();
        DeferredSync::release(this);
    }

private:
    std::function<void()> m_body;
};

} // namespace

class TestThreads : public QObject
{
    Q_OBJECT

private slots:
    void deliveryThread_data();
    void deliveryThread();
    void progressPostedToRegisteringThread();
    void threadEndsWithCallbackQueued();
    void finishedThreadGetsNothing_data();
    void finishedThreadGetsNothing();
    void stateDroppedWhileThreadsFinish();
    void concurrentRegistrationAndSettle();
    void proxyHandlesOtherEvents();
    void registrationWhileWindingUpThenAddressReused();
};

void TestThreads::deliveryThread_data()
{
    QTest::addColumn<bool>("registerInWorker");
    QTest::addColumn<bool>("settleInWorker");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("runsInSettler"); // else in the registering thread
    QTest::addColumn<bool>("runsInsideSettle");

    const int autoType = Qt::AutoConnection, direct = Qt::DirectConnection, queued = Qt::QueuedConnection;
    //                                              reg in worker, settle in worker, type, in settler, inside
    QTest::newRow("auto, same thread (main)") << false << false << autoType << true << true;
    QTest::newRow("auto, same thread (worker)") << true << true << autoType << true << true;
    QTest::newRow("auto, worker registers, main settles") << true << false << autoType << false << false;
    QTest::newRow("auto, main registers, worker settles") << false << true << autoType << false << false;
    QTest::newRow("direct, worker registers, main settles") << true << false << direct << true << true;
    QTest::newRow("direct, main registers, worker settles") << false << true << direct << true << true;
    QTest::newRow("direct, same thread") << false << false << direct << true << true;
    QTest::newRow("queued, same thread (main)") << false << false << queued << false << false;
    QTest::newRow("queued, same thread (worker)") << true << true << queued << false << false;
    QTest::newRow("queued, worker registers, main settles") << true << false << queued << false << false;
}

// Auto runs in the registering thread: directly when it settles, otherwise
// posted; Direct runs in the settling thread inside the settle; Queued is
// always posted to the registering thread.
void TestThreads::deliveryThread()
{
    QFETCH(bool, registerInWorker);
    QFETCH(bool, settleInWorker);
    QFETCH(int, type);
    QFETCH(bool, runsInSettler);
    QFETCH(bool, runsInsideSettle);

    EventThread worker;
    QThread* const main = QThread::currentThread();
    QThread* const registrar = registerInWorker ? worker.thread() : main;
    QThread* const settler = settleInWorker ? worker.thread() : main;

    Deferred<int> d;
    QAtomicPointer<QThread> doneThread, zeroThread;
    QAtomicInt insideSettle(0), doneInside(-1), zeroInside(-1), doneValue(0);
    const auto registerBoth = [&]() {
        d.done([&](int v) {
            doneValue.storeRelease(v);
            doneInside.storeRelease(insideSettle.loadAcquire());
            doneThread.storeRelease(QThread::currentThread());
        }, Qt::ConnectionType(type));
        d.doneZero([&]() {
            zeroInside.storeRelease(insideSettle.loadAcquire());
            zeroThread.storeRelease(QThread::currentThread());
        }, Qt::ConnectionType(type));
    };
    const auto resolve = [&]() {
        insideSettle.storeRelease(1);
        d.resolve(7);
        insideSettle.storeRelease(0);
    };

    if (registerInWorker)
        QVERIFY(worker.run(registerBoth));
    else
        registerBoth();

    // A posted callback must not be able to run while the settle is still
    // going on: hold the registering thread's loop when another thread
    // settles. (The main loop is held anyway while it waits for the worker.)
    if (registrar != settler && registerInWorker)
        QVERIFY(worker.hold());
    if (settleInWorker)
        QVERIFY(worker.run(resolve));
    else
        resolve();
    worker.release();

    QThread* const expected = runsInSettler ? settler : registrar;
    QTRY_VERIFY_WITH_TIMEOUT(doneThread.loadAcquire() && zeroThread.loadAcquire(), kWaitMs);
    QCOMPARE(doneThread.loadAcquire(), expected);
    QCOMPARE(zeroThread.loadAcquire(), expected);
    QCOMPARE(doneValue.loadAcquire(), 7);
    QCOMPARE(doneInside.loadAcquire(), runsInsideSettle ? 1 : 0);
    QCOMPARE(zeroInside.loadAcquire(), runsInsideSettle ? 1 : 0);
}

// Progress registered in a worker reaches it in order, each delivery with
// the values of its own notify.
void TestThreads::progressPostedToRegisteringThread()
{
    EventThread worker;
    Deferred<int, QJsonValue> d;
    std::mutex mutex;
    QList<int> seen;
    QList<QThread*> threads;
    QVERIFY(worker.run([&]() {
        d.progress([&](int p, QJsonValue) {
            std::lock_guard<std::mutex> locker(mutex);
            seen << p;
            threads << QThread::currentThread();
        });
    }));
    QVERIFY(worker.hold());
    d.notify(1, QJsonValue());
    d.notify(2, QJsonValue());
    worker.release();
    QTRY_COMPARE_WITH_TIMEOUT([&]() { std::lock_guard<std::mutex> l(mutex); return seen.size(); }(), 2, kWaitMs);
    std::lock_guard<std::mutex> locker(mutex);
    QCOMPARE(seen, (QList<int> { 1, 2 }));
    QCOMPARE(threads, (QList<QThread*> { worker.thread(), worker.thread() }));
}

// A thread registers, then ends without running its event loop while a
// delivery for it is queued: the delivery is dropped with the thread's
// proxy, nothing crashes and the state and its values are freed.
void TestThreads::threadEndsWithCallbackQueued()
{
    TestSemaphore registered, resolved;
    QAtomicInt calls(0);
    QWeakPointer<int> watch;
    auto d = std::make_unique<Deferred<QSharedPointer<int> > >();

    auto* thread = new PlainThread([&, handle = *d]() {
        handle.done([&](QSharedPointer<int>) { calls.ref(); });
        registered.release();
        resolved.tryAcquire(1, kWaitMs);
    });
    thread->start();
    QVERIFY(registered.tryAcquire(1, kWaitMs));
    {
        auto payload = QSharedPointer<int>::create(5);
        watch = payload;
        d->resolve(payload);
    }
    d.reset();
    resolved.release();
    QVERIFY(thread->join());
    destroyThread(thread);

    QCoreApplication::processEvents();
    QCOMPARE(calls.loadAcquire(), 0);
    QVERIFY(watch.isNull());
}

void TestThreads::finishedThreadGetsNothing_data()
{
    QTest::addColumn<bool>("deleteThreadFirst");
    QTest::newRow("thread object kept") << false;
    QTest::newRow("thread object deleted") << true;
}

// Once a registering thread has finished, a settle from another thread
// neither runs nor posts its callbacks, whatever their type.
void TestThreads::finishedThreadGetsNothing()
{
    QFETCH(bool, deleteThreadFirst);

    QAtomicInt calls(0);
    Deferred<int> d;
    auto* thread = new PlainThread([&, d]() {
        d.done([&](int) { calls.ref(); });
        d.done([&](int) { calls.ref(); }, Qt::DirectConnection);
        d.doneZero([&]() { calls.ref(); }, Qt::QueuedConnection);
    });
    thread->start();
    QVERIFY(thread->join());
    if (deleteThreadFirst)
        destroyThread(thread);

    int mainCalls = 0;
    d.done([&](int) { ++mainCalls; });
    d.resolve(1);
    QCoreApplication::processEvents();
    QCOMPARE(mainCalls, 1);
    QCOMPARE(calls.loadAcquire(), 0);
    if (!deleteThreadFirst)
        destroyThread(thread);
}

// States dropped in one thread while the threads that registered on them
// finish and destroy their proxies in parallel: every entry is freed once,
// and no removal reaches a state that is gone (checked by the sanitizers).
void TestThreads::stateDroppedWhileThreadsFinish()
{
    for (int round = 0; round < 20; ++round) {
        auto states = std::make_shared<std::vector<Deferred<int> > >(50);
        std::vector<Deferred<int> > forThread = *states;
        TestSemaphore registered;
        auto* thread = new PlainThread([forThread, &registered]() mutable {
            for (const Deferred<int>& d : forThread)
                d.done([](int) {}).fail([](int) {}, Qt::QueuedConnection);
            forThread.clear();
            registered.release();
        });
        forThread.clear();
        thread->start();
        QVERIFY(registered.tryAcquire(1, kWaitMs));
        // The thread now finishes, destroying its proxy, while this one
        // drops the last handles.
        states.reset();
        QVERIFY(thread->join());
        destroyThread(thread);
    }
}

// Registrations from several threads race with a settle from this one: each
// callback runs exactly once, either from the settle or at registration.
void TestThreads::concurrentRegistrationAndSettle()
{
    constexpr int threadCount = 4;
    constexpr int perThread = 500;
    constexpr int resultCount = 20;
    std::vector<Deferred<int> > results(resultCount);
    QAtomicInt calls(0);
    TestSemaphore started, settled;
    QList<PlainThread*> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads << new PlainThread([&, results]() {
            started.release();
            for (int i = 0; i < perThread; ++i)
                results[i % resultCount].done([&](int) { calls.ref(); }, Qt::DirectConnection);
            // A thread that ends loses its pending callbacks, direct ones
            // too: stay until every result has settled.
            settled.tryAcquire(1, kWaitMs);
        });
        threads.last()->start();
    }
    QVERIFY(started.tryAcquire(threadCount, kWaitMs));
    for (const Deferred<int>& d : results)
        d.resolve(1);
    settled.release(threadCount);
    for (PlainThread* thread : qAsConst(threads))
        QVERIFY(thread->join());
    for (PlainThread* thread : qAsConst(threads))
        destroyThread(thread);
    QCOMPARE(calls.loadAcquire(), threadCount * perThread);
}

void TestThreads::proxyHandlesOtherEvents()
{
    QObject* const proxy = DeferredDataBase::getObjectForThread(QThread::currentThread());
    QVERIFY(proxy);
    QCOMPARE(DeferredDataBase::getObjectForThread(QThread::currentThread()), proxy);

    // Other events go to QObject::event: it ignores a Show event and hands
    // user events to customEvent.
    QEvent show(QEvent::Show);
    QVERIFY(!QCoreApplication::sendEvent(proxy, &show));
    QEvent user(QEvent::Type(QEvent::User + 124));
    QVERIFY(QCoreApplication::sendEvent(proxy, &user));

    bool ran = false;
    DeferredProxyEvent delivery;
    QCOMPARE(int(delivery.type()), 1123);
    delivery.function = [&]() { ran = true; };
    QVERIFY(QCoreApplication::sendEvent(proxy, &delivery));
    QVERIFY(ran);

    // No proxy is made for another thread that has none: it is finishing
    // or gone, and could not run what would be posted.
    PlainThread idle([]() {});
    idle.start();
    QVERIFY(idle.join());
    QVERIFY(!DeferredDataBase::getObjectForThread(&idle));
}

namespace {

// Registers a callback from its destructor, in the thread it lives in.
class RegistersOnDestruction : public QObject
{
public:
    explicit RegistersOnDestruction(Deferred<int> d)
        : m_d(d)
    {
    }
    ~RegistersOnDestruction() override
    {
        m_d.done([](int) {});
    }

private:
    Deferred<int> m_d;
};

} // namespace

// A registration made while a thread winds up after finished (an object
// deleted through finished -> deleteLater) gets a proxy for that thread.
// Once the thread object is gone, a new thread object at the same address
// still has its callbacks delivered, not posted to the old proxy.
void TestThreads::registrationWhileWindingUpThenAddressReused()
{
    Deferred<int> late;
    auto* first = new PlainThread([late]() {
        auto* object = new RegistersOnDestruction(late);
        QObject::connect(QThread::currentThread(), &QThread::finished, object, &QObject::deleteLater);
    });
    first->start();
    QVERIFY(first->join());
    void* const address = first;
    destroyThread(first);

    constexpr int count = 20;
    std::vector<Deferred<int> > results(count);
    QAtomicInt calls(0);
    TestSemaphore registered;
    std::function<void()> body = [&]() {
        for (int i = 0; i < count; ++i) {
            results[i].done([&](int) { calls.ref(); }, i % 2 ? Qt::AutoConnection : Qt::QueuedConnection);
        }
        registered.release();
        QElapsedTimer clock;
        clock.start();
        while (calls.loadAcquire() < count && clock.elapsed() < kWaitMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    };
    // Thread objects of the same size come back at the freed address.
    std::vector<std::unique_ptr<PlainThread> > others;
    PlainThread* second = nullptr;
    for (int i = 0; i < 100 && !second; ++i) {
        auto* candidate = new PlainThread(body);
        if (static_cast<void*>(candidate) == address)
            second = candidate;
        else
            others.emplace_back(candidate);
    }
    others.clear();
    if (!second)
        QSKIP("the allocator did not reuse the thread object's address");

    second->start();
    QVERIFY(registered.tryAcquire(1, kWaitMs));
    for (const Deferred<int>& d : results)
        d.resolve(1);
    QVERIFY(second->join());
    destroyThread(second);
    QCOMPARE(calls.loadAcquire(), count);
}

QTEST_GUILESS_MAIN(TestThreads)
#include "tst_threads.moc"

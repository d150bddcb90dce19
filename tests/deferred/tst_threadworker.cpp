// ThreadWorker: posted functions, loops, stopping them and shutting down.

#include "deferred/threadworker.h"
#include "deferred/threadworkerdataevent.h"
#include "deferred/threadworkerobjectdata.h"
#include "tests/deferred/eventthread.h"

#include <QAtomicInt>
#include <QPointer>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Waits (bounded) until the result settles and returns its state.
int settled(const Deferred<>& result)
{
    (void)QTest::qWaitFor([&]() { return result.state() != 0; }, kWaitMs);
    return result.state();
}

// Posts a function that blocks the worker until `gate` is released, so that
// what is posted next stays queued.
bool holdWorker(ThreadWorker& worker, TestSemaphore& gate)
{
    TestSemaphore held;
    worker.execInThread([&held, &gate]() {
        held.release();
        gate.tryAcquire(1, kWaitMs);
    }, Qt::NormalEventPriority);
    return held.tryAcquire(1, kWaitMs);
}

// Quits the worker and waits until its thread object has been deleted.
bool shutDown(ThreadWorker& worker)
{
    QPointer<QThread> thread = worker.getThread();
    const Deferred<> quit = worker.quitThread();
    return QTest::qWaitFor([&]() { return quit.state() == 1 && thread.isNull(); }, kWaitMs)
        && worker.getThread() == nullptr;
}

} // namespace

class TestThreadWorker : public QObject
{
    Q_OBJECT

private slots:
    void threadId();
    void execRunsInWorkerInOrder();
    void finishedProcessingCallbacksAfterLastPosted();
    void loops();
    void stopInvalidLoop_data();
    void stopInvalidLoop();
    void stopAllLoops();
    void quitRunsQueuedWorkFirst();
    void refusalsAfterQuit();
    void moveObjectIntoWorker();
    void lastHandleGoesWhileWorkQueued();
    void lastHandleGoesAfterQuitWhileWorkQueued();
    void threadQuitsByItself();
};

void TestThreadWorker::threadId()
{
    ThreadWorker worker;
    ThreadWorker copy = worker;
    const QString id = worker.getThreadId();
    QVERIFY(QRegularExpression(QStringLiteral("^QThread\\(0x[0-9a-f]+\\)$")).match(id).hasMatch());
    QCOMPARE(copy.getThreadId(), id);
    QCOMPARE(id, QStringLiteral("QThread(0x%1)").arg(quintptr(worker.getThread()), 0, 16));
    QVERIFY(shutDown(worker));
    QCOMPARE(copy.getThreadId(), id);
}

void TestThreadWorker::execRunsInWorkerInOrder()
{
    ThreadWorker worker;
    std::mutex mutex;
    QList<int> order;
    QList<QThread*> threads;
    for (int i = 0; i < 5; ++i) {
        QVERIFY(worker.execInThread([&, i]() {
            std::lock_guard<std::mutex> locker(mutex);
            order << i;
            threads << QThread::currentThread();
        }, Qt::NormalEventPriority));
    }
    QTRY_COMPARE_WITH_TIMEOUT([&]() { std::lock_guard<std::mutex> l(mutex); return order.size(); }(), 5, kWaitMs);
    {
        std::lock_guard<std::mutex> locker(mutex);
        QCOMPARE(order, (QList<int> { 0, 1, 2, 3, 4 }));
        for (QThread* thread : qAsConst(threads))
            QCOMPARE(thread, worker.getThread());
    }
    QVERIFY(worker.getThread() != QThread::currentThread());
    QVERIFY(shutDown(worker));
}

// The worker object's signal comes in its thread each time the last pending
// posted function has run, and never from loop functions.
void TestThreadWorker::finishedProcessingCallbacksAfterLastPosted()
{
    EventThread thread;
    auto* object = new ThreadWorkerObjectData;
    object->moveToThread(thread.thread());
    QAtomicInt emitted(0), ran(0), emittedWhileRunning(0), ticks(0);
    QAtomicPointer<QThread> emittedIn;
    QObject::connect(object, &ThreadWorkerObjectData::finishedProcessingCallbacks, object, [&]() {
        emitted.ref();
        emittedIn.storeRelease(QThread::currentThread());
    }, Qt::DirectConnection);

    const auto post = [&]() {
        auto* event = new ThreadWorkerDataEvent;
        QCOMPARE(int(event->type()), 1666);
        event->function = [&]() {
            ran.ref();
            emittedWhileRunning.fetchAndAddOrdered(emitted.loadAcquire());
        };
        object->incrementCallbackCount();
        DeferredSync::postEvent(object, event, Qt::NormalEventPriority);
    };
    QVERIFY(thread.hold());
    for (int i = 0; i < 3; ++i)
        post();
    thread.release();
    QTRY_COMPARE_WITH_TIMEOUT(emitted.loadAcquire(), 1, kWaitMs);
    QCOMPARE(ran.loadAcquire(), 3);
    QCOMPARE(emittedWhileRunning.loadAcquire(), 0);
    QCOMPARE(emittedIn.loadAcquire(), thread.thread());

    QVERIFY(thread.run([&]() {
        const int timerId = object->startTimer(1);
        object->timers.insert(timerId, [&]() { ticks.ref(); });
    }));
    QTRY_VERIFY_WITH_TIMEOUT(ticks.loadAcquire() >= 3, kWaitMs);
    QCOMPARE(emitted.loadAcquire(), 1);

    post();
    QTRY_COMPARE_WITH_TIMEOUT(emitted.loadAcquire(), 2, kWaitMs);
    QVERIFY(thread.run([&]() { delete object; }));
}

void TestThreadWorker::loops()
{
    ThreadWorker worker;
    QAtomicInt first(0), second(0);
    QAtomicPointer<QThread> loopThread;
    const int a = worker.startLoopInThread([&]() {
        first.ref();
        loopThread.storeRelease(QThread::currentThread());
    }, 1);
    const int b = worker.startLoopInThread([&]() { second.ref(); }, 1);
    QCOMPARE(a, 1);
    QCOMPARE(b, 2);
    QTRY_VERIFY_WITH_TIMEOUT(first.loadAcquire() >= 3 && second.loadAcquire() >= 3, kWaitMs);
    QCOMPARE(loopThread.loadAcquire(), worker.getThread());

    QCOMPARE(settled(worker.stopLoopInThread(a)), 1);
    // Once the stop has run in the worker, the loop's function runs no more;
    // the other loop goes on.
    const int stoppedAt = first.loadAcquire();
    const int secondAt = second.loadAcquire();
    QTRY_VERIFY_WITH_TIMEOUT(second.loadAcquire() >= secondAt + 3, kWaitMs);
    QCOMPARE(first.loadAcquire(), stoppedAt);

    // Ids are never reused.
    const int c = worker.startLoopInThread([]() {}, 10);
    QCOMPARE(c, 3);
    QVERIFY(shutDown(worker));
}

void TestThreadWorker::stopInvalidLoop_data()
{
    QTest::addColumn<bool>("stopTwice");
    QTest::newRow("id never handed out") << false;
    QTest::newRow("id stopped already") << true;
}

void TestThreadWorker::stopInvalidLoop()
{
    QFETCH(bool, stopTwice);
    ThreadWorker worker;
    QAtomicInt ticks(0);
    const int other = worker.startLoopInThread([&]() { ticks.ref(); }, 1);
    int id = 42;
    if (stopTwice) {
        id = worker.startLoopInThread([]() {}, 5);
        QCOMPARE(settled(worker.stopLoopInThread(id)), 1);
    }
    QTest::ignoreMessage(QtWarningMsg, "ThreadWorker::stopLoopInThread : Invalid loop Id.");
    QCOMPARE(settled(worker.stopLoopInThread(id)), 2);
    const int at = ticks.loadAcquire();
    QTRY_VERIFY_WITH_TIMEOUT(ticks.loadAcquire() >= at + 3, kWaitMs);
    QCOMPARE(settled(worker.stopLoopInThread(other)), 1);
    QVERIFY(shutDown(worker));
}

void TestThreadWorker::stopAllLoops()
{
    ThreadWorker worker;
    QCOMPARE(settled(worker.stopAllLoopsInThread()), 1);

    QAtomicInt ticks(0);
    for (int i = 0; i < 3; ++i)
        worker.startLoopInThread([&]() { ticks.ref(); }, 1);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.loadAcquire() >= 6, kWaitMs);
    QCOMPARE(settled(worker.stopAllLoopsInThread()), 1);
    const int at = ticks.loadAcquire();
    // Functions posted after the stop run after it: no tick comes later.
    TestSemaphore after;
    worker.execInThread([&]() { after.release(); }, Qt::NormalEventPriority);
    QVERIFY(after.tryAcquire(1, kWaitMs));
    QTest::qWait(20); // several loop intervals, to show none ticks any more
    QCOMPARE(ticks.loadAcquire(), at);
    QCOMPARE(worker.startLoopInThread([]() {}, 1), 4);
    QVERIFY(shutDown(worker));
}

// quitThread stops the loops first, lets every function posted before it
// run, and resolves only once the thread has finished.
void TestThreadWorker::quitRunsQueuedWorkFirst()
{
    ThreadWorker worker;
    QPointer<QThread> thread = worker.getThread();
    TestSemaphore gate;
    std::mutex mutex;
    QStringList ran;
    QAtomicInt ticks(0);
    worker.startLoopInThread([&]() { ticks.ref(); }, 1);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.loadAcquire() > 0, kWaitMs);

    QVERIFY(holdWorker(worker, gate));
    for (int i = 0; i < 4; ++i) {
        worker.execInThread([&, i]() {
            std::lock_guard<std::mutex> locker(mutex);
            ran << QStringLiteral("f%1 ticks:%2").arg(i).arg(ticks.loadAcquire());
        }, Qt::NormalEventPriority);
    }
    const Deferred<> quit = worker.quitThread();
    QCOMPARE(quit.state(), 0);
    bool finishedWhenResolved = false;
    quit.done([&]() { finishedWhenResolved = !thread || thread->wait(kWaitMs); });
    const int ticksAtQuit = ticks.loadAcquire();
    gate.release();

    QTRY_COMPARE_WITH_TIMEOUT(quit.state(), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(finishedWhenResolved, kWaitMs);
    std::lock_guard<std::mutex> locker(mutex);
    QCOMPARE(ran.size(), 4);
    // The loop was stopped before the queued functions ran (a tick may
    // still come between releasing the worker and the stop).
    const int ticksSeen = ran[0].section(QLatin1Char(':'), 1).toInt();
    QVERIFY(ticksSeen >= ticksAtQuit);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(ran[i], QStringLiteral("f%1 ticks:%2").arg(i).arg(ticksSeen));
    QCOMPARE(ticks.loadAcquire(), ticksSeen);
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), kWaitMs);
    QCOMPARE(worker.quitThread().state(), 1);
}

void TestThreadWorker::refusalsAfterQuit()
{
    ThreadWorker worker;
    ThreadWorker copy = worker;
    const Deferred<> quit = worker.quitThread();
    // Quitting: refused at once, before the thread has even ended.
    QCOMPARE(worker.execInThread([]() {}, Qt::NormalEventPriority), false);
    QCOMPARE(worker.startLoopInThread([]() {}, 1), -1);
    QCOMPARE(worker.stopLoopInThread(1).state(), 2);
    QCOMPARE(worker.stopAllLoopsInThread().state(), 2);
    QCOMPARE(worker.quitThread().state(), 1);
    QObject object;
    QCOMPARE(worker.moveQObjectToThread(&object), false);
    QCOMPARE(object.thread(), QThread::currentThread());

    // Finished, and its thread object deleted: the same answers.
    QPointer<QThread> thread = worker.getThread();
    QTRY_COMPARE_WITH_TIMEOUT(quit.state(), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), kWaitMs);
    QCOMPARE(copy.getThread(), nullptr);
    QCOMPARE(copy.execInThread([]() {}, Qt::NormalEventPriority), false);
    QCOMPARE(copy.startLoopInThread([]() {}, 1), -1);
    QCOMPARE(copy.stopLoopInThread(1).state(), 2);
    QCOMPARE(copy.stopAllLoopsInThread().state(), 2);
    QCOMPARE(copy.quitThread().state(), 1);
    QCOMPARE(copy.moveQObjectToThread(&object), false);
}

void TestThreadWorker::moveObjectIntoWorker()
{
    ThreadWorker worker;
    auto* object = new QObject;
    QVERIFY(worker.moveQObjectToThread(object));
    QCOMPARE(object->thread(), worker.getThread());
    QObject::connect(worker.getThread(), &QThread::finished, object, &QObject::deleteLater);
    QVERIFY(shutDown(worker));
}

// Dropping the last handle while work is queued quits the thread; the
// queued functions keep what they need alive, and the thread and its
// object are still deleted. A queued function that held the worker's state
// by a plain pointer would use it after it is freed, which only the
// sanitizer pass reports; the normal pass may stay green.
void TestThreadWorker::lastHandleGoesWhileWorkQueued()
{
    QPointer<QThread> thread;
    QAtomicInt ran(0);
    TestSemaphore gate; // outlives the worker, which waits on it
    {
        ThreadWorker worker;
        thread = worker.getThread();
        QVERIFY(holdWorker(worker, gate));
        worker.startLoopInThread([&]() { ran.ref(); }, 1);
        const Deferred<> stopped = worker.stopAllLoopsInThread();
        for (int i = 0; i < 3; ++i)
            worker.execInThread([&]() { ran.ref(); }, Qt::NormalEventPriority);
        gate.release();
    }
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), kWaitMs);
}

// quitThread, then the last handle goes while the worker is still busy with
// earlier work: the quit goes on in the worker after the state's last
// handle is gone (the stop of the loops and the quit that follows it hold
// the state), every queued function runs, the quit resolves and the thread
// is deleted. As above, the sanitizer pass is what reports a step that
// reaches the freed state.
void TestThreadWorker::lastHandleGoesAfterQuitWhileWorkQueued()
{
    QPointer<QThread> thread;
    QAtomicInt ran(0);
    QAtomicInt ticks(0);
    TestSemaphore gate; // outlives the worker, which waits on it
    Deferred<> quit;
    {
        ThreadWorker worker;
        thread = worker.getThread();
        worker.startLoopInThread([&]() { ticks.ref(); }, 1);
        QVERIFY(holdWorker(worker, gate));
        for (int i = 0; i < 3; ++i)
            worker.execInThread([&]() { ran.ref(); }, Qt::NormalEventPriority);
        quit = worker.quitThread();
        QCOMPARE(quit.state(), 0);
    }
    gate.release();
    QTRY_COMPARE_WITH_TIMEOUT(quit.state(), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), kWaitMs);
    QCOMPARE(ran.loadAcquire(), 3);
}

// A worker thread that ends by itself (a function quits its event loop):
// every later call is refused or settled at once, the quit included, and
// none reaches the thread or its object, which are gone.
void TestThreadWorker::threadQuitsByItself()
{
    ThreadWorker worker;
    ThreadWorker copy = worker;
    QPointer<QThread> thread = worker.getThread();
    QVERIFY(worker.execInThread([]() { QThread::currentThread()->quit(); }, Qt::NormalEventPriority));
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), kWaitMs);
    QCOMPARE(worker.getThread(), nullptr);

    QAtomicInt ran(0);
    QCOMPARE(worker.execInThread([&]() { ran.ref(); }, Qt::NormalEventPriority), false);
    QCOMPARE(copy.startLoopInThread([&]() { ran.ref(); }, 1), -1);
    QCOMPARE(worker.stopLoopInThread(1).state(), 2);
    QCOMPARE(copy.stopAllLoopsInThread().state(), 2);
    QObject object;
    QCOMPARE(worker.moveQObjectToThread(&object), false);
    QCOMPARE(object.thread(), QThread::currentThread());
    QCOMPARE(settled(worker.quitThread()), 1);
    QCOMPARE(settled(copy.quitThread()), 1);
    QCoreApplication::processEvents();
    QCOMPARE(ran.loadAcquire(), 0);
}

QTEST_GUILESS_MAIN(TestThreadWorker)
#include "tst_threadworker.moc"

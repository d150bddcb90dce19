// Deferred results over the camera payloads: a camera's outcome, the list
// of a capture's outcomes and the readings map. Each callback gets its own
// copy, the readings themselves are shared, stored values reach late
// callbacks, chains and joins pass outcomes on, and posted deliveries to
// another thread carry their own copies.

#include "deferred/deferred.h"
#include "lane/zezcamera.h"
#include "lane/zezreading.h"
#include "tests/deferred/eventthread.h"

#include <QThread>
#include <QWeakPointer>
#include <QtTest>

using Readings = QMap<QString, QSharedPointer<ZEZReading> >;

namespace
{

// Builds a new reading with only type and plate set. Each call returns its own instance, so tests
// can check pointer identity.
QSharedPointer<ZEZReading> reading(const QString& type, const QString& plate)
{
    auto r = ZEZReading::create();
    r->setType(type);
    r->setPlate(plate);
    return r;
}

} // namespace

class TestCameraPayloads : public QObject
{
    Q_OBJECT

private slots:
    void resultCopiesPerCallback();
    void lateCallbackGetsStoredMap();
    void refusedSecondResolveKeepsFirst();
    void chainFromTrigger();
    void chainFromFailedTrigger();
    void joinOverTriggers();
    void postedDeliveryToAnotherThread();
    void readingsReleasedWithLastHolder();
};

// Each done callback gets the Result by value. The first callback's changes to error and reading
// never reach the second, which sees an empty error and the resolved pointer.
void TestCameraPayloads::resultCopiesPerCallback()
{
    Deferred<ZEZCamera::Result> d;
    QString seenBySecond;
    QSharedPointer<ZEZReading> secondReading;
    d.done([](ZEZCamera::Result r) {
        r.error = "changed";
        r.reading.reset();
    });
    d.done([&](ZEZCamera::Result r) {
        seenBySecond = r.error;
        secondReading = r.reading;
    });
    const auto original = reading("alpr1", "ABC1");
    d.resolve(ZEZCamera::Result{ QString(), original });
    QVERIFY(seenBySecond.isEmpty());
    // Comparing the shared pointers checks identity: the reading object is shared between
    // callbacks, not duplicated.
    QCOMPARE(secondReading, original);
}

// The map is stored when resolve is called, so removing a key from the caller's map afterwards has
// no effect. A callback added after resolution still receives the stored map.
void TestCameraPayloads::lateCallbackGetsStoredMap()
{
    Deferred<Readings> d;
    Readings map{ { "alpr1", reading("alpr1", "ABC1") }, { "ccr1", reading("ccr1", "") } };
    d.resolve(map);
    map.remove("alpr1");
    Readings late;
    // late is read right after this call with nothing in between, so the callback runs inside
    // done() itself.
    d.done([&](Readings r) { late = r; });
    QCOMPARE(late.keys(), (QStringList{ "alpr1", "ccr1" }));
    QCOMPARE(late.value("alpr1")->plate(), QStringLiteral("ABC1"));
}

// A second resolve on an already resolved deferred logs the warning and is ignored. done still
// reports the first, one-element list.
void TestCameraPayloads::refusedSecondResolveKeepsFirst()
{
    Deferred<QList<ZEZCamera::Result> > d;
    d.resolve({ ZEZCamera::Result{ QString(), reading("alpr2", "B2") } });
    QTest::ignoreMessage(QtWarningMsg, "Cannot resolve already processed deferred object.");
    d.resolve({});
    int size = -1;
    d.done([&](QList<ZEZCamera::Result> list) { size = list.size(); });
    QCOMPARE(size, 1);
}

// chained stays pending (state 0) after trigger resolves, because it follows the deferred that the
// step returns. It becomes resolved (1) only when wait resolves, and passes that Result on.
void TestCameraPayloads::chainFromTrigger()
{
    Deferred<QString> trigger;
    Deferred<ZEZCamera::Result> wait;
    auto chained = trigger.thenAlias([wait](QString) { return wait; });
    ZEZCamera::Result got;
    chained.done([&](ZEZCamera::Result r) { got = r; });
    trigger.resolve(QString());
    QCOMPARE(chained.state(), 0);
    wait.resolve(ZEZCamera::Result{ QString(), reading("ccr2", "") });
    QCOMPARE(chained.state(), 1);
    QCOMPARE(got.reading->type(), QStringLiteral("ccr2"));
}

// When the trigger rejects, the step never runs and chained becomes rejected (state 2). Only
// failZero is called, once; the typed fail callback is not called.
void TestCameraPayloads::chainFromFailedTrigger()
{
    Deferred<QString> trigger;
    bool stepRan = false;
    auto chained = trigger.thenAlias([&](QString) {
        stepRan = true;
        return Deferred<ZEZCamera::Result>();
    });
    int typedFails = 0;
    int zeroFails = 0;
    chained.fail([&](ZEZCamera::Result) { ++typedFails; });
    chained.failZero([&]() { ++zeroFails; });
    trigger.reject(QStringLiteral("Error"));
    QVERIFY(!stepRan);
    QCOMPARE(chained.state(), 2);
    QCOMPARE(typedFails, 0);
    QCOMPARE(zeroFails, 1);
}

// The join is still pending after one resolve. A single rejection makes it rejected, and a later
// resolve does not change that.
void TestCameraPayloads::joinOverTriggers()
{
    QList<Deferred<QString> > triggers{ Deferred<QString>(), Deferred<QString>(), Deferred<QString>() };
    auto all = Deferred<>::when(triggers);
    triggers[0].resolve(QString());
    QCOMPARE(all.state(), 0);
    triggers[2].reject(QStringLiteral("Error"));
    QCOMPARE(all.state(), 2);
    triggers[1].resolve(QString());
    QCOMPARE(all.state(), 2);
}

// The callback is registered from the worker thread through a receiver living there. Resolving
// from the test thread then runs the callback in the worker, which is checked by thread id.
void TestCameraPayloads::postedDeliveryToAnotherThread()
{
    Deferred<Readings> d;
    QThread worker;
    QObject receiver;
    receiver.moveToThread(&worker);
    worker.start();

    // Semaphores whose ordering the thread sanitizer sees.
    TestSemaphore registered;
    TestSemaphore delivered;
    Qt::HANDLE deliveredIn = nullptr;
    QString plate;
    QMetaObject::invokeMethod(&receiver, [&]() {
        d.done([&](Readings r) {
            deliveredIn = QThread::currentThreadId();
            plate = r.value("alpr1")->plate();
            delivered.release();
        });
        registered.release();
    });
    // Waiting here ensures the callback is already attached before resolve is called.
    QVERIFY(registered.tryAcquire(1, 5000));
    d.resolve(Readings{ { "alpr1", reading("alpr1", "ABC1") } });
    QVERIFY(delivered.tryAcquire(1, 5000));
    // The worker is stopped and joined before deliveredIn and plate are read, so nothing still
    // writes them during the comparisons.
    worker.quit();
    QVERIFY(worker.wait(5000));
    QVERIFY(deliveredIn != QThread::currentThreadId());
    QCOMPARE(plate, QStringLiteral("ABC1"));
}

// The deferred keeps the resolved reading alive after the local pointer is gone, even after a done
// callback has run. The reading is freed only when the deferred itself is destroyed.
void TestCameraPayloads::readingsReleasedWithLastHolder()
{
    QWeakPointer<ZEZReading> weak;
    {
        Deferred<ZEZCamera::Result> d;
        {
            const auto r = reading("alpr1", "ABC1");
            weak = r;
            d.resolve(ZEZCamera::Result{ QString(), r });
        }
        QVERIFY(weak);
        d.done([](ZEZCamera::Result) {});
        QVERIFY(weak);
    }
    QVERIFY(!weak);
}

// Creates a QCoreApplication, which provides the event loops that QThread and the posted delivery
// use.
QTEST_GUILESS_MAIN(TestCameraPayloads)
#include "tst_camerapayloads.moc"

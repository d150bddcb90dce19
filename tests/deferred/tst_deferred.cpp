// Single-thread behaviour of Deferred: settling once, the lists and their
// order, registration after the settle, progress, payload copies.

#include "deferred/deferred.h"
#include "tests/deferred/eventthread.h"

#include <QJsonValue>
#include <QSharedPointer>
#include <QStringList>
#include <QtTest>

#if defined(__SANITIZE_ADDRESS__)
// Defined under GCC's AddressSanitizer macro or Clang's address or leak sanitizer features, so the
// leak check can be paused around selfReferencingPayload.
#define KVET_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define KVET_HAS_LSAN 1
#endif
#endif
#ifdef KVET_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// A self-test run as the GUI uses it: a value that carries its own deferred
// result, so resolving it with a copy of itself makes the state refer to
// itself.
struct Run
{
    QString name;
    int step = 0;
    // Copies of a Run share this state, so a Run stored in its own defer keeps that state
    // referenced from inside itself.
    Deferred<Run> defer;
};

// Applies one settle named in a test table to a Deferred<int>.
void settle(const Deferred<int>& d, const QString& op, int value)
{
    // A name other than the four known ones aborts the test run through qFatal instead of being
    // ignored.
    if (op == QLatin1String("resolve"))
        d.resolve(value);
    else if (op == QLatin1String("reject"))
        d.reject(value);
    else if (op == QLatin1String("rejectZero"))
        d.rejectZero();
    else if (op == QLatin1String("notify"))
        d.notify(value);
    else
        qFatal("unknown settle %s", qPrintable(op));
}

} // namespace

class TestDeferred : public QObject
{
    Q_OBJECT

private slots:
    void newResultIsPending();
    void settleOnce_data();
    void settleOnce();
    void registrationAfterSettle_data();
    void registrationAfterSettle();
    void settleRunsListsInOrder_data();
    void settleRunsListsInOrder();
    void notifyRunsProgressEachTime();
    void queuedRunsAfterResolveAheadOfNormalEvents();
    void unknownConnectionTypeNeverRunsOnSettle();
    void registerFromWithinCallback();
    void settleFromWithinCallbackIsRefused();
    void copiesShareOneState();
    void stateOutlivesHandlesWhileDeliveryQueued();
    void callbackGetsItsOwnCopy_data();
    void callbackGetsItsOwnCopy();
    void queuedProgressCarriesItsOwnValues();
    void selfReferencingPayload();
};

void TestDeferred::newResultIsPending()
{
    Deferred<> d;
    // State 0 is pending. The later checks read 1 as resolved and 2 as rejected, with or without
    // values.
    QCOMPARE(d.state(), 0);
    Deferred<int, QJsonValue> e;
    QCOMPARE(e.state(), 0);
}

void TestDeferred::settleOnce_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<int>("state");

    // Each warning belongs to the second call: rejectZero shares reject's message.
    const QString resolveWarning = QStringLiteral("Cannot resolve already processed deferred object.");
    const QString rejectWarning = QStringLiteral("Cannot reject already processed deferred object.");
    const QString notifyWarning = QStringLiteral("Cannot notify already processed deferred object.");
    const QStringList firsts { QStringLiteral("resolve"), QStringLiteral("reject"), QStringLiteral("rejectZero") };
    for (const QString& first : firsts) {
        // rejectZero counts as a rejection, so its state is 2, the same as reject.
        const int state = first == QLatin1String("resolve") ? 1 : 2;
        QTest::addRow("%s then resolve", qPrintable(first)) << first << "resolve" << resolveWarning << state;
        QTest::addRow("%s then reject", qPrintable(first)) << first << "reject" << rejectWarning << state;
        QTest::addRow("%s then rejectZero", qPrintable(first)) << first << "rejectZero" << rejectWarning << state;
        QTest::addRow("%s then notify", qPrintable(first)) << first << "notify" << notifyWarning << state;
    }
}

// The first settle wins; a later one logs its warning, changes nothing and
// runs no callback.
void TestDeferred::settleOnce()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, warning);
    QFETCH(int, state);

    Deferred<int> d;
    QList<int> done, fail, progress;
    int doneZero = 0, failZero = 0;
    d.done([&](int v) { done << v; })
        .fail([&](int v) { fail << v; })
        .progress([&](int v) { progress << v; })
        .doneZero([&]() { ++doneZero; })
        .failZero([&]() { ++failZero; });

    // The first settle passes 1 and the refused one 99, so any value from the second call would
    // show up in the lists.
    settle(d, first, 1);
    QCOMPARE(d.state(), state);
    // Snapshots are needed because the first settle has already run some of these callbacks.
    const QList<int> doneBefore = done, failBefore = fail;
    const int doneZeroBefore = doneZero, failZeroBefore = failZero;

    // ignoreMessage lets the expected warning pass, and the test fails if that warning is never
    // logged.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    settle(d, second, 99);
    QCOMPARE(d.state(), state);
    // Lets any queued delivery from the refused settle show up before the lists are compared.
    QCoreApplication::processEvents();
    QCOMPARE(done, doneBefore);
    QCOMPARE(fail, failBefore);
    QCOMPARE(doneZero, doneZeroBefore);
    QCOMPARE(failZero, failZeroBefore);
    // progress stays empty even in the notify rows, because a notify after a settle is refused.
    QVERIFY(progress.isEmpty());

    // Registrations after the refused settle still see the first outcome.
    QList<int> late;
    d.done([&](int v) { late << v; }).fail([&](int v) { late << -v; });
    if (first == QLatin1String("resolve"))
        QCOMPARE(late, QList<int> { 1 });
    else if (first == QLatin1String("reject"))
        QCOMPARE(late, QList<int> { -1 });
    else
        QVERIFY(late.isEmpty()); // rejectZero stores no values
}

void TestDeferred::registrationAfterSettle_data()
{
    QTest::addColumn<QString>("settleOp");
    QTest::addColumn<QString>("registration");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("runsAtOnce");

    const int autoType = Qt::AutoConnection;
    const int queued = Qt::QueuedConnection;
    QTest::newRow("done after resolve") << "resolve" << "done" << autoType << true;
    // Even a Queued registration runs synchronously when it is made after the settle.
    QTest::newRow("queued done after resolve") << "resolve" << "done" << queued << true;
    // UniqueConnection is not a delivery type. After the settle it still runs at once, unlike a
    // registration made before the settle.
    QTest::newRow("unknown-type done after resolve") << "resolve" << "done" << int(Qt::UniqueConnection) << true;
    QTest::newRow("doneZero after resolve") << "resolve" << "doneZero" << autoType << true;
    QTest::newRow("fail after resolve") << "resolve" << "fail" << autoType << false;
    QTest::newRow("failZero after resolve") << "resolve" << "failZero" << autoType << false;
    // Progress registered after a resolve never runs, because no notify is replayed to it.
    QTest::newRow("progress after resolve") << "resolve" << "progress" << autoType << false;
    QTest::newRow("fail after reject") << "reject" << "fail" << autoType << true;
    QTest::newRow("queued fail after reject") << "reject" << "fail" << queued << true;
    QTest::newRow("failZero after reject") << "reject" << "failZero" << autoType << true;
    QTest::newRow("done after reject") << "reject" << "done" << autoType << false;
    QTest::newRow("doneZero after reject") << "reject" << "doneZero" << autoType << false;
    QTest::newRow("failZero after rejectZero") << "rejectZero" << "failZero" << autoType << true;
    QTest::newRow("queued failZero after rejectZero") << "rejectZero" << "failZero" << queued << true;
    QTest::newRow("fail after rejectZero") << "rejectZero" << "fail" << autoType << false;
    QTest::newRow("done after rejectZero") << "rejectZero" << "done" << autoType << false;
}

// A registration after the settle either runs before it returns, in the
// registering thread and whatever its connection type, or never.
void TestDeferred::registrationAfterSettle()
{
    QFETCH(QString, settleOp);
    QFETCH(QString, registration);
    QFETCH(int, type);
    QFETCH(bool, runsAtOnce);

    Deferred<int> d;
    settle(d, settleOp, 5);

    int calls = 0;
    int value = 0;
    QThread* ranIn = nullptr;
    const auto typed = [&](int v) { ++calls; value = v; ranIn = QThread::currentThread(); };
    const auto zero = [&]() { ++calls; ranIn = QThread::currentThread(); };
    // Casts the int column back to a connection type.
    const auto connection = Qt::ConnectionType(type);
    if (registration == QLatin1String("done"))
        d.done(typed, connection);
    else if (registration == QLatin1String("fail"))
        d.fail(typed, connection);
    else if (registration == QLatin1String("progress"))
        d.progress(typed, connection);
    else if (registration == QLatin1String("doneZero"))
        d.doneZero(zero, connection);
    else
        d.failZero(zero, connection);

    QCOMPARE(calls, runsAtOnce ? 1 : 0);
    if (runsAtOnce) {
        // The callback ran in this thread before the registration returned. The processEvents
        // below then checks that no second, queued run follows.
        QCOMPARE(ranIn, QThread::currentThread());
        // Only typed callbacks receive the stored 5; the zero-argument ones take no value.
        if (registration == QLatin1String("done") || registration == QLatin1String("fail"))
            QCOMPARE(value, 5);
    }
    QCoreApplication::processEvents();
    QCOMPARE(calls, runsAtOnce ? 1 : 0);
}

void TestDeferred::settleRunsListsInOrder_data()
{
    QTest::addColumn<QString>("settleOp");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("resolve") << "resolve" << QStringList { "done1:3", "done2:3", "doneZero1", "doneZero2" };
    QTest::newRow("reject") << "reject" << QStringList { "fail1:3", "fail2:3", "failZero1", "failZero2" };
    QTest::newRow("rejectZero") << "rejectZero" << QStringList { "failZero1", "failZero2" };
}

// Within a thread the typed list runs before the no-argument list, each in
// the order of registration; rejectZero never runs typed fail callbacks.
void TestDeferred::settleRunsListsInOrder()
{
    QFETCH(QString, settleOp);
    QFETCH(QStringList, expected);

    Deferred<int> d;
    QStringList ran;
    d.doneZero([&]() { ran << "doneZero1"; });
    d.failZero([&]() { ran << "failZero1"; });
    d.done([&](int v) { ran << QStringLiteral("done1:%1").arg(v); });
    d.fail([&](int v) { ran << QStringLiteral("fail1:%1").arg(v); });
    // Half of each kind is registered Direct and half Auto. Within one thread both run during the
    // settle, so the order is typed before zero-argument, then registration order, whatever the
    // connection type.
    d.doneZero([&]() { ran << "doneZero2"; }, Qt::DirectConnection);
    d.failZero([&]() { ran << "failZero2"; }, Qt::DirectConnection);
    d.done([&](int v) { ran << QStringLiteral("done2:%1").arg(v); }, Qt::DirectConnection);
    d.fail([&](int v) { ran << QStringLiteral("fail2:%1").arg(v); }, Qt::DirectConnection);

    // For resolve with 3 the order is done1:3, done2:3, doneZero1, doneZero2, and the fail lists
    // stay untouched.
    settle(d, settleOp, 3);
    QCOMPARE(ran, expected);
    QCoreApplication::processEvents();
    // Nothing more runs after processEvents, because no delivery was queued.
    QCOMPARE(ran, expected);
}

void TestDeferred::notifyRunsProgressEachTime()
{
    Deferred<int, QJsonValue> d;
    QList<int> first, second;
    QStringList texts;
    d.progress([&](int p, QJsonValue text) { first << p; texts << text.toString(); });
    d.notify(10, QJsonValue(QStringLiteral("ten")));
    // Registered between the two notifies, so it sees only 50: progress is not replayed to later
    // registrations.
    d.progress([&](int p, QJsonValue) { second << p; });
    d.notify(50, QJsonValue(QStringLiteral("fifty")));
    QCOMPARE(first, (QList<int> { 10, 50 }));
    QCOMPARE(second, QList<int> { 50 });
    QCOMPARE(texts, (QStringList { "ten", "fifty" }));

    d.resolve(200, QJsonValue());
    QTest::ignoreMessage(QtWarningMsg, "Cannot notify already processed deferred object.");
    // After the resolve, this notify is refused with the warning, and no progress callback sees
    // the 90.
    d.notify(90, QJsonValue());
    QCoreApplication::processEvents();
    QCOMPARE(first, (QList<int> { 10, 50 }));
}

// A queued callback runs after resolve has returned, from the event loop,
// and ahead of normal-priority events that were already waiting.
void TestDeferred::queuedRunsAfterResolveAheadOfNormalEvents()
{
    QObject context;
    QStringList order;
    bool insideResolve = false;
    bool ranInsideResolve = false;

    // The normal-priority event is posted first, yet the expected order puts it last.
    QMetaObject::invokeMethod(&context, [&]() { order << "normal"; }, Qt::QueuedConnection);
    Deferred<QString> d;
    d.done([&](QString v) { order << v; ranInsideResolve = insideResolve; }, Qt::QueuedConnection);
    d.doneZero([&]() { order << "zero"; }, Qt::QueuedConnection);

    // insideResolve brackets the resolve so the done callback can record whether it ran during
    // that call.
    insideResolve = true;
    d.resolve(QStringLiteral("deferred"));
    insideResolve = false;
    QVERIFY(order.isEmpty());

    // Drives the event loop until all three entries have arrived or kWaitMs passes.
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 3, kWaitMs);
    QCOMPARE(order, (QStringList { "deferred", "zero", "normal" }));
    QVERIFY(!ranInsideResolve);
}

void TestDeferred::unknownConnectionTypeNeverRunsOnSettle()
{
    Deferred<int> d;
    int calls = 0;
    // BlockingQueued and Unique are not delivery types on settle, so only the Direct callback's 10
    // is counted. The processEvents shows that neither was queued either.
    d.done([&](int) { ++calls; }, Qt::BlockingQueuedConnection);
    d.doneZero([&]() { ++calls; }, Qt::UniqueConnection);
    d.done([&](int) { calls += 10; }, Qt::DirectConnection);
    d.resolve(1);
    QCoreApplication::processEvents();
    QCOMPARE(calls, 10);
}

// The lock is recursive: a callback run by the settle may register on the
// same result. A done registered from within runs at once; a progress
// callback appended during a notify is reached by that same notify.
void TestDeferred::registerFromWithinCallback()
{
    Deferred<int> d;
    QStringList ran;
    d.done([&](int v) {
        ran << QStringLiteral("outer:%1").arg(v);
        // Registered inside d's own done list while d is already resolved. It runs at once, nested
        // in the outer callback, so "inner:4" comes before "outer end".
        d.done([&](int w) { ran << QStringLiteral("inner:%1").arg(w); });
        ran << "outer end";
    });
    d.resolve(4);
    QCOMPARE(ran, (QStringList { "outer:4", "inner:4", "outer end" }));

    Deferred<int> p;
    QStringList progress;
    bool added = false;
    p.progress([&](int v) {
        progress << QStringLiteral("first:%1").arg(v);
        // The guard lets only the first notify append a callback; without it every notify would
        // add another one.
        if (!added) {
            added = true;
            p.progress([&](int w) { progress << QStringLiteral("added:%1").arg(w); });
        }
    });
    p.notify(1);
    // The callback appended during notify(1) runs in that same notify, so notify(1) yields two
    // entries and notify(2) two more.
    QCOMPARE(progress, (QStringList { "first:1", "added:1" }));
    p.notify(2);
    QCOMPARE(progress, (QStringList { "first:1", "added:1", "first:2", "added:2" }));
}

void TestDeferred::settleFromWithinCallbackIsRefused()
{
    Deferred<int> d;
    QList<int> values;
    d.done([&](int v) {
        values << v;
        // d is already resolved when its done runs, so this nested resolve is refused with the
        // warning. values holds only 1, and the state stays 1.
        d.resolve(v + 1);
    });
    QTest::ignoreMessage(QtWarningMsg, "Cannot resolve already processed deferred object.");
    d.resolve(1);
    QCOMPARE(values, QList<int> { 1 });
    QCOMPARE(d.state(), 1);
}

void TestDeferred::copiesShareOneState()
{
    Deferred<QString> a;
    Deferred<QString> b = a;
    Deferred<QString> c;
    // Copy construction and assignment both share one state, so a settle through b reaches the
    // callbacks registered via a and c, in registration order.
    c = b;
    QStringList seen;
    a.done([&](QString v) { seen << "a:" + v; });
    c.done([&](QString v) { seen << "c:" + v; });
    b.resolve(QStringLiteral("x"));
    QCOMPARE(seen, (QStringList { "a:x", "c:x" }));
    QCOMPARE(a.state(), 1);
    QCOMPARE(c.state(), 1);
}

// The handle held by a posted delivery keeps the state, and the stored
// values, alive until the delivery has run.
void TestDeferred::stateOutlivesHandlesWhileDeliveryQueued()
{
    QWeakPointer<int> watch;
    int seen = 0;
    {
        auto payload = QSharedPointer<int>::create(42);
        watch = payload;
        Deferred<QSharedPointer<int> > d;
        d.done([&](QSharedPointer<int> v) { seen = *v; }, Qt::QueuedConnection);
        d.resolve(payload);
    }
    // d and payload are both out of scope here, but the posted delivery still holds the state,
    // which keeps the payload alive.
    QVERIFY(!watch.isNull());
    QTRY_COMPARE_WITH_TIMEOUT(seen, 42, kWaitMs);
    // Once the delivery has run and dropped its handle, the last reference is gone and watch
    // becomes null.
    QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), kWaitMs);
}

void TestDeferred::callbackGetsItsOwnCopy_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("registerAfterSettle");
    QTest::newRow("direct") << int(Qt::DirectConnection) << false;
    QTest::newRow("auto") << int(Qt::AutoConnection) << false;
    QTest::newRow("queued") << int(Qt::QueuedConnection) << false;
    QTest::newRow("after settle") << int(Qt::AutoConnection) << true;
}

// A callback that changes its argument does not change what another
// callback, or a later registration, receives.
void TestDeferred::callbackGetsItsOwnCopy()
{
    QFETCH(int, type);
    QFETCH(bool, registerAfterSettle);
    const auto connection = Qt::ConnectionType(type);

    Deferred<QString, QList<int> > d;
    QStringList seen;
    // Both parameters are taken by value. changer modifies only its own copies, so each reader
    // must still see "value" with 2 elements.
    const auto changer = [&](QString text, QList<int> list) {
        text.append(QStringLiteral("!changed"));
        list.append(99);
        seen << text;
    };
    const auto reader = [&](QString text, QList<int> list) {
        seen << QStringLiteral("%1/%2").arg(text).arg(list.size());
    };
    if (registerAfterSettle) {
        d.resolve(QStringLiteral("value"), QList<int> { 1, 2 });
        d.done(changer, connection).done(reader, connection).done(reader, connection);
    } else {
        d.done(changer, connection).done(reader, connection);
        d.resolve(QStringLiteral("value"), QList<int> { 1, 2 });
        // Registered after the settle, so it runs before this call returns, ahead of any queued
        // delivery.
        d.done(reader, connection);
    }
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 3, kWaitMs);
    // Queued ones run after the one registered after the settle.
    seen.sort();
    // After sorting, "value!changed" comes first because '!' sorts below '/'.
    QCOMPARE(seen, (QStringList { "value!changed", "value/2", "value/2" }));
}

// Each queued progress delivery carries the values of its own notify.
void TestDeferred::queuedProgressCarriesItsOwnValues()
{
    Deferred<int, QJsonValue> d;
    QList<int> percents;
    QStringList texts;
    d.progress([&](int p, QJsonValue t) { percents << p; texts << t.toString(); }, Qt::QueuedConnection);
    d.notify(10, QJsonValue(QStringLiteral("a")));
    d.notify(60, QJsonValue(QStringLiteral("b")));
    // Nothing has arrived yet; both notifies only posted their deliveries.
    QVERIFY(percents.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(percents.size(), 2, kWaitMs);
    // Order and values match the two notifies, 10 with "a" and 60 with "b", even though the second
    // notify came before either delivery ran.
    QCOMPARE(percents, (QList<int> { 10, 60 }));
    QCOMPARE(texts, (QStringList { "a", "b" }));
}

// Resolving a run's deferred result with a copy of the run works, and a later
// registration receives that copy. The state then refers to itself and is
// never freed; that leak is accepted and hidden from LeakSanitizer here.
void TestDeferred::selfReferencingPayload()
{
#ifdef KVET_HAS_LSAN
    // Pauses leak detection so the self-referencing state is not reported; the matching
    // __lsan_enable resumes it.
    __lsan_disable();
#endif
    {
        Run run;
        run.name = QStringLiteral("card test");
        QList<int> steps;
        run.defer.progress([&](Run r) { steps << r.step; });
        // Each notify passes a copy of run holding the current step, 1 and then 2, and the
        // progress callback records the step from that copy.
        for (run.step = 1; run.step <= 2; ++run.step) {
            QCOMPARE(run.defer.state(), 0);
            run.defer.notify(run);
        }
        // Resolved after the loop ends, so the stored copy has step 3.
        run.defer.resolve(run);
        QCOMPARE(steps, (QList<int> { 1, 2 }));

        QString name;
        int step = 0;
        int stateSeen = -1;
        run.defer.done([&](Run r) {
            name = r.name;
            step = r.step;
            // The copy's defer shares the state, so reading it from inside the callback gives 1
            // (resolved).
            stateSeen = r.defer.state();
        });
        QCOMPARE(name, QStringLiteral("card test"));
        // 3 is the loop's exit value, which the resolve stored in its copy.
        QCOMPARE(step, 3);
        QCOMPARE(stateSeen, 1);
    }
#ifdef KVET_HAS_LSAN
    __lsan_enable();
#endif
}

QTEST_GUILESS_MAIN(TestDeferred)
#include "tst_deferred.moc"

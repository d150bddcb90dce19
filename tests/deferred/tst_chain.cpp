// Chaining (thenAlias) and joining (when) of deferred results.

#include "deferred/deferred.h"
#include "tests/deferred/eventthread.h"

#include <QJsonValue>
#include <QtTest>

class TestChain : public QObject
{
    Q_OBJECT

private slots:
    void chainFailureReachesOneFailCallback_data();
    void chainFailureReachesOneFailCallback();
    void thenAliasOnSettledSource_data();
    void thenAliasOnSettledSource();
    void onlyInnerProgressReachesResult();
    void thenAliasStepsRunInRegisteringThread();
    void chainOfEmptyPayloads();
    void when_data();
    void when();
    void whenOverEmptyListResolves();
    void whenOverSettledInputs();
    void whenInputsSettledInOtherThreads();
};

void TestChain::chainFailureReachesOneFailCallback_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("finalState");

    // With nothing failing, a resolves to 1, stepF returns innerF, which resolves with "one", and
    // stepG returns innerG, which resolves with 3. So done sees 3 and r2 ends in state 1
    // (resolved). Every failing row ends r2 in state 2 (rejected).
    QTest::newRow("nothing fails") << "" << QStringList { "stepF:1", "stepG:one", "done:3" } << 1;
    // a.reject(7) runs failA with 7. Neither step ever runs, so r1 and then r2 are rejected
    // without values, and only their failZero callbacks run, in that order.
    QTest::newRow("source rejected")
        << "source" << QStringList { "failA:7", "failZero1", "failZero2" } << 2;
    // innerF is rejected with "bad", which reaches r1's typed fail, and then r1's failZero runs.
    // stepG never runs, so r2 is rejected without values.
    QTest::newRow("first step fails")
        << "F" << QStringList { "stepF:1", "fail1:bad", "failZero1", "failZero2" } << 2;
    // Only innerG's rejection carries a value, 9, and it reaches fail2 through r2. failZero2 also
    // runs, after it, because the no-argument fail list runs after the typed one.
    QTest::newRow("second step fails")
        << "G" << QStringList { "stepF:1", "stepG:one", "fail2:9", "failZero2" } << 2;
}

// A -> F -> R1 -> G -> R2, each with a fail callback: a failure runs only
// the fail callback of the step that failed; later results are rejected
// without values, so only their failZero callbacks run.
void TestChain::chainFailureReachesOneFailCallback()
{
    QFETCH(QString, failing);
    QFETCH(QStringList, expected);
    QFETCH(int, finalState);

    QStringList ran;
    Deferred<int> a;
    Deferred<QString> innerF;
    Deferred<int> innerG;

    a.fail([&](int v) { ran << QStringLiteral("failA:%1").arg(v); });
    // The step runs only once a resolves. r1 then follows the outcome of the Deferred the step
    // returns (innerF), not the moment the step returns.
    Deferred<QString> r1 = a.thenAlias([&](int v) {
        ran << QStringLiteral("stepF:%1").arg(v);
        return innerF;
    });
    // failZero is chained on the handle that fail returns, so both register on r1.
    r1.fail([&](QString v) { ran << "fail1:" + v; }).failZero([&]() { ran << "failZero1"; });
    Deferred<int> r2 = r1.thenAlias([&](QString v) {
        ran << "stepG:" + v;
        return innerG;
    });
    r2.fail([&](int v) { ran << QStringLiteral("fail2:%1").arg(v); })
        .failZero([&]() { ran << "failZero2"; })
        .done([&](int v) { ran << QStringLiteral("done:%1").arg(v); });

    // Each inner result is settled only after the settle that makes its step run, which mirrors
    // the order a real chain would see.
    if (failing == QLatin1String("source")) {
        a.reject(7);
    } else {
        a.resolve(1);
        if (failing == QLatin1String("F")) {
            innerF.reject(QStringLiteral("bad"));
        } else {
            innerF.resolve(QStringLiteral("one"));
            if (failing == QLatin1String("G"))
                innerG.reject(9);
            else
                innerG.resolve(3);
        }
    }
    // Drains posted events so that any callback delivered through the event loop has run before
    // the lists are compared.
    QCoreApplication::processEvents();
    QCOMPARE(ran, expected);
    QCOMPARE(r2.state(), finalState);
    if (!failing.isEmpty()) {
        // When G fails, r1 has already resolved through innerF, so it stays at 1. In the other
        // failing rows r1 itself was rejected (2).
        QCOMPARE(r1.state(), failing == QLatin1String("G") ? 1 : 2);
        // A failZero registered now runs at once; a typed fail only where
        // r2 itself was rejected with values, never after a value-less one.
        int late = 0;
        r2.fail([&](int) { late += 10; }).failZero([&]() { ++late; });
        // For G, fail adds 10 and failZero adds 1, giving 11. In the other rows r2 holds no
        // values, so only failZero runs, giving 1.
        QCOMPARE(late, failing == QLatin1String("G") ? 11 : 1);
    }
}

void TestChain::thenAliasOnSettledSource_data()
{
    QTest::addColumn<bool>("sourceResolved");
    QTest::addColumn<bool>("innerResolved");
    QTest::newRow("source resolved, inner resolved") << true << true;
    QTest::newRow("source resolved, inner pending") << true << false;
    QTest::newRow("source rejected") << false << false;
}

void TestChain::thenAliasOnSettledSource()
{
    QFETCH(bool, sourceResolved);
    QFETCH(bool, innerResolved);

    Deferred<int> source;
    if (sourceResolved)
        source.resolve(2);
    else
        source.reject(2);

    bool stepRan = false;
    Deferred<QString> inner;
    if (innerResolved)
        inner.resolve(QStringLiteral("ready"));
    // On a source that is already settled, thenAlias runs the step before it returns, but only if
    // the source resolved.
    Deferred<QString> result = source.thenAlias([&](int) {
        stepRan = true;
        return inner;
    });
    QCOMPARE(stepRan, sourceResolved);

    QStringList ran;
    result.done([&](QString v) { ran << "done:" + v; })
        .fail([&](QString v) { ran << "fail:" + v; })
        .failZero([&]() { ran << "failZero"; });
    // A rejected source yields a result rejected without values, so only failZero runs even though
    // the source carried 2.
    if (!sourceResolved) {
        QCOMPARE(result.state(), 2);
        QCOMPARE(ran, QStringList { "failZero" });
    } else if (innerResolved) {
        QCOMPARE(result.state(), 1);
        QCOMPARE(ran, QStringList { "done:ready" });
    } else {
        // The step ran but inner is still pending, so the result stays 0. Resolving inner then
        // runs the registered done synchronously, with no processEvents needed.
        QCOMPARE(result.state(), 0);
        inner.resolve(QStringLiteral("later"));
        QCOMPARE(ran, QStringList { "done:later" });
    }
}

void TestChain::onlyInnerProgressReachesResult()
{
    Deferred<int, QJsonValue> source;
    Deferred<int, QJsonValue> inner;
    // The result follows only the inner Deferred, so progress from the source is never forwarded
    // to it.
    auto result = source.thenAlias([&](int, QJsonValue) { return inner; });
    QList<int> progress;
    result.progress([&](int p, QJsonValue) { progress << p; });

    // This notify comes before the step has run, so no callback of the result sees the 10.
    source.notify(10, QJsonValue());
    QVERIFY(progress.isEmpty());
    source.resolve(200, QJsonValue());
    // Once the source resolves, each notify of the inner result reaches the result's progress
    // callbacks, 40 and then 80.
    inner.notify(40, QJsonValue());
    inner.notify(80, QJsonValue());
    QCOMPARE(progress, (QList<int> { 40, 80 }));
    inner.resolve(200, QJsonValue(QStringLiteral("body")));
    QCOMPARE(result.state(), 1);
}

// A chain built in a worker runs its step function there, though the source
// is resolved from this thread; with Direct the step runs in the resolving
// thread.
void TestChain::thenAliasStepsRunInRegisteringThread()
{
    EventThread worker;
    Deferred<int> source;
    Deferred<int> autoResult, directResult;
    // Release stores and acquire loads pass the thread pointers between the worker and this thread
    // without a data race.
    QAtomicPointer<QThread> autoStep, directStep, autoDone;
    QVERIFY(worker.run([&]() {
        autoResult = source.thenAlias([&](int v) {
            autoStep.storeRelease(QThread::currentThread());
            Deferred<int> inner;
            inner.resolve(v * 2);
            return inner;
        });
        autoResult.done([&](int) { autoDone.storeRelease(QThread::currentThread()); });
        directResult = source.thenAlias([&](int v) {
            directStep.storeRelease(QThread::currentThread());
            Deferred<int> inner;
            inner.resolve(v * 3);
            return inner;
        }, Qt::DirectConnection);
    }));
    // Resolved from the test thread after both chains were built inside the worker.
    source.resolve(5);
    // The Direct step has already run inside resolve, in this thread, so it can be checked without
    // waiting.
    QCOMPARE(directStep.loadAcquire(), QThread::currentThread());
    // The auto step is delivered to the worker, so this waits up to kWaitMs for the done callback
    // to record its thread.
    QTRY_VERIFY_WITH_TIMEOUT(autoDone.loadAcquire(), kWaitMs);
    QCOMPARE(autoStep.loadAcquire(), worker.thread());
    QCOMPARE(autoDone.loadAcquire(), worker.thread());

    // Both results are resolved by now, so these registrations run at once in this thread: 5*2
    // gives 10 for the auto chain and 5*3 gives 15 for the direct one.
    int value = 0;
    autoResult.done([&](int v) { value = v; });
    QCOMPARE(value, 10);
    directResult.done([&](int v) { value = v; });
    QCOMPARE(value, 15);
}

void TestChain::chainOfEmptyPayloads()
{
    Deferred<> start;
    QStringList ran;
    // Steps of a Deferred<> take no arguments. Each step resolves its own Deferred before
    // returning it, so resolving start runs the whole chain synchronously and in order.
    Deferred<> end = start
                         .thenAlias([&]() {
                             ran << "one";
                             Deferred<> d;
                             d.resolve();
                             return d;
                         })
                         .thenAlias([&]() {
                             ran << "two";
                             Deferred<> d;
                             d.resolve();
                             return d;
                         });
    end.done([&]() { ran << "done"; });
    start.resolve();
    QCOMPARE(ran, (QStringList { "one", "two", "done" }));
}

void TestChain::when_data()
{
    QTest::addColumn<bool>("listForm");
    QTest::addColumn<int>("inputs");
    QTest::addColumn<QStringList>("events"); // rN resolve input N, jN reject it
    QTest::addColumn<int>("settledAfter");   // index of the event that settles, -1 never
    QTest::addColumn<int>("finalState");

    // Each row is added twice, once for the list overload of when and once for the two- or
    // three-argument overload.
    for (bool listForm : { false, true }) {
        const char* form = listForm ? "list" : "args";
        QTest::addRow("%s: both resolve", form) << listForm << 2 << QStringList { "r0", "r1" } << 1 << 1;
        QTest::addRow("%s: both resolve, reverse order", form)
            << listForm << 2 << QStringList { "r1", "r0" } << 1 << 1;
        // A rejection settles the join at once, so settledAfter is 0, the index of j0. The later
        // r1 changes nothing.
        QTest::addRow("%s: first rejected, second resolves", form)
            << listForm << 2 << QStringList { "j0", "r1" } << 0 << 2;
        QTest::addRow("%s: second rejected after first resolved", form)
            << listForm << 2 << QStringList { "r0", "j1" } << 1 << 2;
        QTest::addRow("%s: both rejected", form) << listForm << 2 << QStringList { "j1", "j0" } << 0 << 2;
        // Input 1 never settles, so the join stays pending (0) and settledAfter is -1.
        QTest::addRow("%s: three, one pending", form) << listForm << 3 << QStringList { "r2", "r0" } << -1 << 0;
        QTest::addRow("%s: three resolve", form)
            << listForm << 3 << QStringList { "r2", "r0", "r1" } << 2 << 1;
    }
}

// `when` resolves once after the last input resolves, is rejected once at
// the first rejection, and never warns.
void TestChain::when()
{
    QFETCH(bool, listForm);
    QFETCH(int, inputs);
    QFETCH(QStringList, events);
    QFETCH(int, settledAfter);
    QFETCH(int, finalState);

    // Collects the warnings logged during the test for the final comparison against an empty list.
    WarningCatcher catcher;
    QList<Deferred<QString> > list;
    for (int i = 0; i < inputs; ++i)
        list << Deferred<QString>();
    Deferred<> joined;
    if (listForm)
        joined = Deferred<>::when(list);
    else if (inputs == 2)
        joined = Deferred<>::when(list[0], list[1]);
    else
        joined = Deferred<>::when(list[0], list[1], list[2]);

    int done = 0, fail = 0, failZero = 0;
    joined.done([&]() { ++done; }).fail([&]() { ++fail; }).failZero([&]() { ++failZero; });

    for (int i = 0; i < events.size(); ++i) {
        // Before event i runs, the join must still be pending unless an earlier event settled it.
        // For example, with "r0", "j1" and settledAfter 1, the state is 0 before both events, and
        // 2 is checked only after the loop.
        QCOMPARE(joined.state(), (settledAfter >= 0 && i > settledAfter) ? finalState : 0);
        // mid(1) drops the r or j prefix, so "j1" names input 1.
        const int input = events[i].mid(1).toInt();
        if (events[i].startsWith(QLatin1Char('r')))
            list[input].resolve(QStringLiteral("text %1").arg(input));
        else
            list[input].reject(QStringLiteral("error %1").arg(input));
    }
    QCoreApplication::processEvents();
    QCOMPARE(joined.state(), finalState);
    // Each list runs at most once. A rejection runs fail and failZero once each, and done never
    // runs after it, even though the other inputs may still resolve.
    QCOMPARE(done, finalState == 1 ? 1 : 0);
    QCOMPARE(fail, finalState == 2 ? 1 : 0);
    QCOMPARE(failZero, finalState == 2 ? 1 : 0);
    QCOMPARE(catcher.warnings(), QStringList());
}

void TestChain::whenOverEmptyListResolves()
{
    int done = 0;
    // With no inputs there is nothing to wait for, so the join resolves inside when, and a done
    // registered on it runs at once.
    Deferred<>::when(QList<Deferred<QString> >()).done([&]() { ++done; });
    QCOMPARE(done, 1);
    QCOMPARE(Deferred<>::when(QVector<Deferred<> >()).state(), 1);
}

void TestChain::whenOverSettledInputs()
{
    Deferred<> a;
    Deferred<int, QJsonValue> b;
    a.resolve();
    b.resolve(1, QJsonValue());
    // The inputs may have different payload types. Since both are already resolved, the join is
    // resolved when when returns.
    QCOMPARE(Deferred<>::when(a, b).state(), 1);

    // The same input given twice counts twice.
    Deferred<QString> c;
    Deferred<> twice = Deferred<>::when(c, c);
    QCOMPARE(twice.state(), 0);
    c.resolve(QString());
    QCOMPARE(twice.state(), 1);

    Deferred<> rejected;
    rejected.reject();
    // One input that is already rejected rejects the join at once, even though a is resolved.
    QCOMPARE(Deferred<>::when(a, rejected).state(), 2);
}

// Inputs settled in other threads: the join's steps run in the thread that
// called `when`, so its counter is only touched there.
void TestChain::whenInputsSettledInOtherThreads()
{
    constexpr int count = 8;
    QList<Deferred<QString> > inputs;
    for (int i = 0; i < count; ++i)
        inputs << Deferred<QString>();
    // The join is built here, in the test thread, before any input is settled.
    Deferred<> joined = Deferred<>::when(inputs);
    QAtomicPointer<QThread> doneIn;
    joined.done([&]() { doneIn.storeRelease(QThread::currentThread()); });

    EventThread a, b;
    // Thread a resolves the even indices and thread b the odd ones, so the inputs settle
    // concurrently from two threads.
    a.post([&]() {
        for (int i = 0; i < count; i += 2)
            inputs.at(i).resolve(QString());
    });
    b.post([&]() {
        for (int i = 1; i < count; i += 2)
            inputs.at(i).resolve(QString());
    });
    // Waits, driving this thread's event loop, until the done callback has recorded a thread.
    QTRY_VERIFY_WITH_TIMEOUT(doneIn.loadAcquire(), kWaitMs);
    QCOMPARE(doneIn.loadAcquire(), QThread::currentThread());
}

// Generates main with a QCoreApplication instead of a GUI application.
QTEST_GUILESS_MAIN(TestChain)
#include "tst_chain.moc"

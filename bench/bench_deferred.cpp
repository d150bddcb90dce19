// Cost of deferred results against their raw equivalents:
//  1. resolving a Deferred<int> with one done callback in the same thread,
//     against calling a std::function<void(int)>;
//  2. delivering a resolve to a callback registered in another thread
//     (Auto, posted): latency back-to-back (the next resolve as soon as the
//     last callback ran), latency one-way from an idle receiver, and
//     throughput of a burst, against
//     QMetaObject::invokeMethod(obj, lambda, Qt::QueuedConnection) between
//     the same two threads;
//  3. a chain of 10 thenAlias steps resolved synchronously.
// After the runs it prints the ratios of 1 and 2 to their baselines.

#include "deferred/deferred.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// The second thread, with its event loop and an object living in it.
struct Receiver
{
    // The receiver's thread; its event loop runs every cross-thread callback. main starts it
    // before the benchmarks and quits and waits for it after them.
    QThread thread;
    // Created without a parent in main and moved into the thread. It is the target of every queued
    // invoke and of runInReceiver, so callbacks registered through it belong to the receiver
    // thread.
    QObject* context = nullptr;
};
// Set in main before RunSpecifiedBenchmarks; the cross-thread benchmarks dereference it without a
// check.
Receiver* g_receiver = nullptr;

// Callbacks run so far in the receiver thread. The main thread resets it before each timed batch,
// the receiver increments it with release, and waitDelivered reads it with acquire.
std::atomic<long> g_delivered { 0 };

// A blocking queued call: the caller waits until the function has run in the receiver thread, so
// captures by reference stay valid. Called from the receiver thread itself it would deadlock.
void runInReceiver(const std::function<void()>& function)
{
    QMetaObject::invokeMethod(g_receiver->context, function, Qt::BlockingQueuedConnection);
}

// Spins instead of sleeping, so the sender's own wake-up is not added to the measured delivery; it
// keeps a core busy while waiting.
void waitDelivered(long count)
{
    while (g_delivered.load(std::memory_order_acquire) < count) {
    }
}

// --- 1. same thread -------------------------------------------------------

void BM_StdFunctionCall(benchmark::State& state)
{
    int sink = 0;
    std::function<void(int)> callback = [&sink](int v) { sink += v; };
    // Keeps the compiler from seeing through the std::function and inlining the lambda, which
    // would leave no call to measure.
    benchmark::DoNotOptimize(callback);
    int i = 0;
    for (auto _ : state) {
        callback(++i);
        // Forces the write to sink on each iteration so the call is not merged or dropped.
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_StdFunctionCall);

// Only the resolve is timed; results are made and registered in batches.
void BM_DeferredResolveSameThread(benchmark::State& state)
{
    // Each timed iteration resolves 1000 results; main divides this benchmark's time by 1000 to
    // get the cost of one resolve.
    constexpr int batch = 1000;
    int sink = 0;
    std::vector<Deferred<int> > results;
    for (auto _ : state) {
        state.PauseTiming();
        results.resize(batch); // each one its own state
        // Registration runs with timing paused, so only the resolve loop below is counted.
        for (const auto& d : results)
            d.done([&sink](int v) { sink += v; });
        state.ResumeTiming();
        for (const auto& d : results)
            d.resolve(1);
        state.PauseTiming();
        // Destroying the 1000 results is untimed too, and it leaves the vector empty so the next
        // resize builds fresh ones.
        results.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_DeferredResolveSameThread)->Unit(benchmark::kMicrosecond);

// The whole life of one result: make, register, resolve, destroy.
void BM_DeferredFullCycleSameThread(benchmark::State& state)
{
    int sink = 0;
    int i = 0;
    for (auto _ : state) {
        // Construction, registration, resolve and destruction all fall inside the timed loop here,
        // unlike the batched variant above.
        Deferred<int> d;
        d.done([&sink](int v) { sink += v; });
        d.resolve(++i);
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_DeferredFullCycleSameThread);

// --- 2. across threads ------------------------------------------------------

constexpr int kLatencyBatch = 100;
constexpr int kThroughputBatch = 1000;

// Builds the results in the calling thread but registers their done callbacks from the receiver
// thread, so a resolve from the main thread has to reach the other thread. The lambda captures
// results by reference, which is fine only because runInReceiver blocks.
std::vector<Deferred<int> > registeredInReceiver(int count)
{
    std::vector<Deferred<int> > results(count);
    runInReceiver([&results]() {
        for (const auto& d : results)
            d.done([](int) { g_delivered.fetch_add(1, std::memory_order_release); });
    });
    return results;
}

// One resolve at a time, each waited for: the time to reach the other thread.
void BM_CrossThreadDeferredLatency(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Deferred<int> > results = registeredInReceiver(kLatencyBatch);
        // Reset after registration, so the count starts from zero for the timed resolves.
        g_delivered.store(0);
        state.ResumeTiming();
        long expected = 0;
        for (const auto& d : results) {
            // Each resolve waits for its own callback before the next one starts, so the 100
            // deliveries never overlap. main divides the iteration's time by kLatencyBatch.
            d.resolve(1);
            waitDelivered(++expected);
        }
        state.PauseTiming();
        // The results are destroyed with timing paused, after every callback has run.
        results.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLatencyBatch);
}
// Wall-clock time, because the delivery happens in the other thread while this one spins.
BENCHMARK(BM_CrossThreadDeferredLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CrossThreadInvokeLatency(benchmark::State& state)
{
    // The same receiver object as the Deferred variant, so both take the same path between the
    // same two threads.
    QObject* const context = g_receiver->context;
    for (auto _ : state) {
        state.PauseTiming();
        g_delivered.store(0);
        state.ResumeTiming();
        long expected = 0;
        for (int i = 0; i < kLatencyBatch; ++i) {
            QMetaObject::invokeMethod(context, []() { g_delivered.fetch_add(1, std::memory_order_release); },
                                      Qt::QueuedConnection);
            waitDelivered(++expected);
        }
    }
    state.SetItemsProcessed(state.iterations() * kLatencyBatch);
}
BENCHMARK(BM_CrossThreadInvokeLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One-way delivery time from a receiver that has gone idle: from just before
// the resolve (or invoke) to the start of the callback in the other thread.
// The pause between items lets the receiver's event loop fall asleep, as it
// does between real events, so each delivery includes its wake-up.
constexpr int kOneWayBatch = 20;
// The time at which the latest callback started, written by recordRun in the receiver thread.
std::atomic<long long> g_ranAtNs { 0 };

long long nowNs()
{
    // Both threads read the same steady clock, so a timestamp taken in one can be subtracted from
    // one taken in the other.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void idlePause()
{
    // A 50 µs spin before each item; the start time is taken after it, so the pause itself is
    // never counted.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (std::chrono::steady_clock::now() < until) {
    }
}

void recordRun()
{
    // This relaxed store comes before the release increment. Once waitDelivered's acquire load
    // sees the new count, the relaxed load in the sender sees this timestamp.
    g_ranAtNs.store(nowNs(), std::memory_order_relaxed);
    g_delivered.fetch_add(1, std::memory_order_release);
}

void BM_CrossThreadDeferredOneWay(benchmark::State& state)
{
    for (auto _ : state) {
        // Under UseManualTime only the total passed to SetIterationTime counts, so registration,
        // the pauses and the spinning wait need no PauseTiming.
        std::vector<Deferred<int> > results(kOneWayBatch);
        runInReceiver([&results]() {
            for (const auto& d : results)
                d.done([](int) { recordRun(); });
        });
        g_delivered.store(0);
        long long total = 0;
        long expected = 0;
        for (const auto& d : results) {
            idlePause();
            const long long start = nowNs();
            d.resolve(1);
            waitDelivered(++expected);
            // Measures from just before the resolve to the start of the callback. The time the
            // sender takes to notice the new count is left out.
            total += g_ranAtNs.load(std::memory_order_relaxed) - start;
        }
        // The total for 20 items, converted to seconds as the benchmark library expects. main
        // divides it by kOneWayBatch.
        state.SetIterationTime(double(total) / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * kOneWayBatch);
}
BENCHMARK(BM_CrossThreadDeferredOneWay)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_CrossThreadInvokeOneWay(benchmark::State& state)
{
    QObject* const context = g_receiver->context;
    for (auto _ : state) {
        g_delivered.store(0);
        long long total = 0;
        // Counts from 1 to kOneWayBatch, so expected is already the value to wait for.
        for (long expected = 1; expected <= kOneWayBatch; ++expected) {
            idlePause();
            const long long start = nowNs();
            QMetaObject::invokeMethod(context, []() { recordRun(); }, Qt::QueuedConnection);
            waitDelivered(expected);
            total += g_ranAtNs.load(std::memory_order_relaxed) - start;
        }
        state.SetIterationTime(double(total) / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * kOneWayBatch);
}
BENCHMARK(BM_CrossThreadInvokeOneWay)->Unit(benchmark::kMicrosecond)->UseManualTime();

// A burst of resolves, then wait until every callback has run.
void BM_CrossThreadDeferredThroughput(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Deferred<int> > results = registeredInReceiver(kThroughputBatch);
        g_delivered.store(0);
        state.ResumeTiming();
        // All 1000 resolves are issued without waiting, then one wait covers every delivery, so
        // deliveries can overlap.
        for (const auto& d : results)
            d.resolve(1);
        waitDelivered(kThroughputBatch);
        state.PauseTiming();
        results.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kThroughputBatch);
}
BENCHMARK(BM_CrossThreadDeferredThroughput)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CrossThreadInvokeThroughput(benchmark::State& state)
{
    QObject* const context = g_receiver->context;
    for (auto _ : state) {
        state.PauseTiming();
        g_delivered.store(0);
        state.ResumeTiming();
        for (int i = 0; i < kThroughputBatch; ++i) {
            QMetaObject::invokeMethod(context, []() { g_delivered.fetch_add(1, std::memory_order_release); },
                                      Qt::QueuedConnection);
        }
        waitDelivered(kThroughputBatch);
    }
    state.SetItemsProcessed(state.iterations() * kThroughputBatch);
}
BENCHMARK(BM_CrossThreadInvokeThroughput)->Unit(benchmark::kMicrosecond)->UseRealTime();

// --- 3. chain -------------------------------------------------------------

void BM_ThenAliasChain10(benchmark::State& state)
{
    int sink = 0;
    for (auto _ : state) {
        Deferred<int> source;
        Deferred<int> last = source;
        for (int step = 0; step < 10; ++step) {
            // Each step returns an already resolved result holding v + 1. From a source resolved
            // with 0, the ten steps give 10, so sink grows by 10 per iteration.
            last = last.thenAlias([](int v) {
                Deferred<int> inner;
                inner.resolve(v + 1);
                return inner;
            });
        }
        last.done([&sink](int v) { sink += v; });
        // Resolved only after the whole chain and its done callback exist, so the ten steps and
        // the callback run inside this call.
        source.resolve(0);
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_ThenAliasChain10);

// Keeps the real time per iteration of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // Keeps only per-iteration runs that had no error, not aggregates such as mean or median,
    // keyed by function name. With repetitions, the last run overwrites earlier ones. The time is
    // converted from the run's unit to nanoseconds, and the runs are still printed by the console
    // reporter.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_nsPerIteration[run.run_name.function_name] =
                    run.GetAdjustedRealTime() * toNanoseconds(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Returns 0 for a benchmark that did not run, for example one excluded by a filter; printRatio
    // prints n/a for that.
    double ns(const std::string& name) const
    {
        const auto it = m_nsPerIteration.find(name);
        return it == m_nsPerIteration.end() ? 0.0 : it->second;
    }

private:
    // The default covers nanoseconds, where no scaling is needed.
    static double toNanoseconds(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        default:
            return 1.0;
        }
    }

    std::map<std::string, double> m_nsPerIteration;
};

void printRatio(const char* what, double value, double baseline, const char* unit = "ns")
{
    // A zero from a missing benchmark on either side would make the ratio meaningless or divide by
    // zero.
    if (value <= 0 || baseline <= 0) {
        std::printf("%-46s  n/a (benchmark filtered out)\n", what);
        return;
    }
    std::printf("%-46s %10.1f %s vs %10.1f %s  ratio %6.2fx\n", what, value, unit, baseline, unit,
                value / baseline);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Runs after QCoreApplication is built and takes the benchmark flags out of argc and argv.
    benchmark::Initialize(&argc, argv);

    Receiver receiver;
    receiver.context = new QObject;
    receiver.context->moveToThread(&receiver.thread);
    // The context is freed when the thread's event loop ends, in its own thread.
    QObject::connect(&receiver.thread, &QThread::finished, receiver.context, &QObject::deleteLater);
    receiver.thread.start();
    // Must be set before the benchmarks run, since they read g_receiver->context.
    g_receiver = &receiver;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nPer operation, against the raw baseline:\n");
    // One iteration resolves 1000 results: for example, 30000 ns per iteration gives 30 ns per
    // resolve against the per-call time of the std::function baseline.
    printRatio("1. resolve, same thread / std::function call",
               reporter.ns("BM_DeferredResolveSameThread") / 1000.0, reporter.ns("BM_StdFunctionCall"));
    printRatio("1. make+done+resolve / std::function call", reporter.ns("BM_DeferredFullCycleSameThread"),
               reporter.ns("BM_StdFunctionCall"));
    printRatio("2. latency, back-to-back / queued invoke",
               reporter.ns("BM_CrossThreadDeferredLatency") / kLatencyBatch,
               reporter.ns("BM_CrossThreadInvokeLatency") / kLatencyBatch);
    printRatio("2. latency, one-way from idle / queued invoke",
               reporter.ns("BM_CrossThreadDeferredOneWay") / kOneWayBatch,
               reporter.ns("BM_CrossThreadInvokeOneWay") / kOneWayBatch);
    printRatio("2. cross-thread throughput / queued invoke",
               reporter.ns("BM_CrossThreadDeferredThroughput") / kThroughputBatch,
               reporter.ns("BM_CrossThreadInvokeThroughput") / kThroughputBatch);
    // One iteration builds and resolves a full chain, so dividing by 10 gives an average per step.
    const double chain = reporter.ns("BM_ThenAliasChain10");
    if (chain > 0)
        std::printf("%-46s %10.1f ns (%.1f ns per step)\n", "3. chain of 10 thenAlias steps", chain, chain / 10);

    // Stops the event loop and waits for the thread, so the QThread is not destroyed while still
    // running when main returns.
    receiver.thread.quit();
    receiver.thread.wait();
    benchmark::Shutdown();
    return 0;
}

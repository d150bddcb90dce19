// Vehicle passes through an issuing lane against instant simulators (no
// movement or search delay, barrier without motion, service bus answering at
// once): the terminal's time per pass from the loop report to the barrier's
// open command, next to the sum of the raw round trips that pass needed
// (each MQTT request of the pass as one raw request/response to the same
// simulated services, each service-bus call as one raw HTTP exchange, the
// barrier's open command as one raw Modbus write), measured in the same run.
// Also the resident memory and the heap in use after 10 passes and after all
// of them, with SQLite's share (its page cache follows the growing
// transaction table) shown apart, and the main thread's CPU time per pass
// (the simulators run on that thread too).
//
// The cameras are left out (a camera that answers instantly overtakes the
// terminal and its reading is dropped by design); the return to Idle is
// taken through stop and start, not the 2000 ms screen time, once the pass's
// transaction is stored and delivered (in a lane that happens during the
// final screen, not on the next vehicle's way to the barrier). The
// simulators' own records are emptied after each pass.
//
// Under callgrind only the passes are counted:
//   valgrind --tool=callgrind --instr-atstart=no bench_pass 30
//
//   bench_pass [passes, default 1000]
//   BENCH_EVERY=n  progress line every n passes (default 10)
//   BENCH_PREPARED=0 the vehicle comes as soon as Idle is entered, so the
//                  card preparation of Idle falls into the pass (default 1:
//                  the card is ready, as it is long before a vehicle comes)
//   BENCH_STATES=1 each pass's session states and when they came (ms)
//   BENCH_LOG=1    every log line (also debug) with its time in ms
//   BENCH_EXIT_NOW=1 leaves at the end without destroying anything (for a
//                  heap profiler: what is still held shows as not freed)
//   BENCH_TRIM=1   also the resident memory once the allocator has returned
//                  its free memory to the system
#include "tests/support/procstatus.h"
#include "tests/support/settingssandbox.h"
#include "tests/support/terminallane.h"
#include "backend/cardbo.h"
#include "backend/database.h"
#include "core/logger.h"
#include "terminal/issueengine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QModbusTcpClient>
#include <QTcpSocket>
#include <QTimer>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <dlfcn.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

QElapsedTimer logClock;

void dropChatter(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (qEnvironmentVariableIsSet("BENCH_LOG")) {
        std::fprintf(stderr, "%9.3f %s\n", logClock.nsecsElapsed() / 1e6, qPrintable(msg));
        return;
    }
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(msg));
}

// Bytes the allocator hands out now (not what it keeps from the system).
long heapInUseKb()
{
    const struct mallinfo2 info = mallinfo2();
    return long((info.uordblks + info.hblkhd) / 1024);
}

double threadCpuUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// What SQLite holds now (its page cache grows with the database file, one
// transaction row per pass, up to its cache size), or -1 when the library
// is not loaded or does not tell.
long sqliteKb()
{
    void* lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (!lib)
        return -1;
    using MemoryUsed = long long (*)();
    const auto used = reinterpret_cast<MemoryUsed>(dlsym(lib, "sqlite3_memory_used"));
    const long kb = used ? long(used() / 1024) : -1;
    dlclose(lib);
    return kb;
}

long residentKb()
{
    return procStatusKb(0, "VmRSS:");
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One request to a simulated service and its answer. The requests used here
// are refused at once and move nothing (no card on the reader, none in the
// mouth once the driver has taken it).
double rawMqtt(manager::MqttClient& client, const QString& topic)
{
    bool done = false;
    QElapsedTimer clock;
    clock.start();
    client.executeRpc(topic, QUuid::createUuid().toString(QUuid::WithoutBraces), QJsonObject(), 2000)
        .done([&done](QJsonValue) { done = true; })
        .fail([&done](QJsonValue) { done = true; });
    while (!done && clock.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done ? clock.nsecsElapsed() / 1000.0 : -1;
}

// One HTTP exchange on a fresh connection, answered and closed by the peer.
// The simulated service bus lives on this thread, so the exchange is driven
// by the event loop; the blocking waits of QTcpSocket would starve the peer
// until they time out. Returns -1 when the exchange does not complete.
double rawHttp(quint16 port, const QByteArray& request)
{
    QTcpSocket socket;
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::connected, [&socket, &request]() { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&closed]() { closed = true; });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&socket]() { socket.readAll(); });
    QElapsedTimer clock;
    clock.start();
    socket.connectToHost(QHostAddress::LocalHost, port);
    while (!closed && socket.state() != QAbstractSocket::UnconnectedState && clock.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!closed)
        return -1;
    return clock.nsecsElapsed() / 1000.0;
}

double rawModbus(QModbusTcpClient& client)
{
    QModbusDataUnit unit(QModbusDataUnit::HoldingRegisters, 0, 1);
    unit.setValue(0, 2); // close: leaves the boom where it is
    QElapsedTimer clock;
    clock.start();
    QModbusReply* reply = client.sendWriteRequest(unit, 1);
    if (!reply)
        return -1;
    while (!reply->isFinished() && clock.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const bool finished = reply->isFinished();
    // At once: this loop runs outside exec(), where a deleteLater() from
    // here would wait for ever (about 2 kB per pass).
    delete reply;
    return finished ? clock.nsecsElapsed() / 1000.0 : -1;
}

// Waits for a condition with about a millisecond's resolution: the lane
// fixture's wait polls every 5 ms or more, which would be counted as the
// terminal's time several times per pass. Returns false after timeoutMs.
bool settle(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    QTimer tick;
    tick.start(1);
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    logClock.start();
    qInstallMessageHandler(dropChatter);
    // The terminal's own default level (information), so that the lines it
    // does not write cost what they cost in the field; BENCH_LOG writes all.
    if (!qEnvironmentVariableIsSet("BENCH_LOG"))
        QLoggingCategory::setFilterRules(manager::Logger::filterRules(manager::Logger::LogInfo));
    const int passes = argc > 1 ? std::max(20, atoi(argv[1])) : 1000;
    const int every = std::max(1, qEnvironmentVariableIntValue("BENCH_EVERY") > 0 ? qEnvironmentVariableIntValue("BENCH_EVERY") : 10);
    SettingsSandbox settings;

    TerminalLane::Options options;
    options.cameras = false;
    options.collectTimeoutSec = 10;
    options.moveDelayMs = 0;
    options.searchDelayMs = 0;
    TerminalLane lane;
    if (!lane.start(options)) {
        std::fprintf(stderr, "lane: %s\n", qPrintable(lane.error));
        return 1;
    }
    lane.barrier.setMotionMs(0);
    lane.barrier.setDwellMs(0);
    lane.terminal->start();
    auto engine = [&lane]() { return static_cast<IssueEngine*>(lane.terminal->engine()); };
    if (!lane.waitFor([&]() {
            return lane.terminal->state() == Terminal::Ready && engine() && !engine()->preparing()
                   && lane.terminal->esb()->state() == Backend::ESB::Online && lane.terminal->barrier()->active();
        }, 20000)) {
        std::fprintf(stderr, "the lane did not get ready\n");
        return 1;
    }

    int opens = 0;
    QObject::connect(&lane.barrier, &BarrierSim::commandReceived, [&opens](int command) {
        if (command == 1)
            ++opens;
    });

    std::vector<double> passUs, rawUs;
    long rssAfter10 = -1;
    long heapAfter10 = -1;
    long sqliteAfter10 = -1;
    QModbusTcpClient modbus;
    modbus.setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
    modbus.setConnectionParameter(QModbusDevice::NetworkPortParameter, lane.barrier.port());
    modbus.connectDevice();
    lane.waitFor([&modbus]() { return modbus.state() == QModbusDevice::ConnectedState; }, 5000);
    const QByteArray versionRequest = "GET /app/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

    QStringList processed;
    QObject::connect(lane.terminal->cardBO(), &Backend::CardBO::transactionProcessed,
                     [&processed](const QString& uuid, const QString&) { processed.append(uuid); });
    const bool preparedBefore = qEnvironmentVariableIntValue("BENCH_PREPARED") != 0
                                || !qEnvironmentVariableIsSet("BENCH_PREPARED");
    std::vector<double> cpuUs;
    // Reserved at once, so the figures' own storage does not show as growth.
    passUs.reserve(size_t(passes));
    rawUs.reserve(size_t(passes));
    cpuUs.reserve(size_t(passes));

    for (int i = 0; i < passes; ++i) {
        lane.sim->rfid().clearRequests();
        lane.sim->dispenser().clearRequests();
        lane.esb.clearRequests();
        const int openBefore = opens;
        lane.clearStates();
        const qint64 t0 = lane.clock.elapsed();
        QElapsedTimer clock;
        clock.start();
        const double cpu0 = threadCpuUs();
        // Under callgrind (--instr-atstart=no) only the passes are counted.
        CALLGRIND_START_INSTRUMENTATION;
        engine()->simLoopPresent();
        if (!settle([&]() { return lane.session->state() == Session::WaitUser; }))
            return std::fprintf(stderr, "pass %d: no WaitUser (state %d)\n", i, int(lane.session->state())), 1;
        engine()->simButtonPressed();
        if (!settle([&]() { return !lane.sim->world().mouth().isNull(); }) || lane.sim->takeCard().isNull())
            return std::fprintf(stderr, "pass %d: no card in the mouth (state %d)\n", i, int(lane.session->state())), 1;
        if (!settle([&]() { return opens > openBefore; }))
            return std::fprintf(stderr, "pass %d: no barrier command (state %d)\n", i, int(lane.session->state())), 1;
        CALLGRIND_STOP_INSTRUMENTATION;
        passUs.push_back(clock.nsecsElapsed() / 1000.0);
        cpuUs.push_back(threadCpuUs() - cpu0);
        const QString passUuid = lane.session->uuid();
        if (qEnvironmentVariableIsSet("BENCH_STATES")) {
            QString line;
            for (int k = 0; k < lane.states.size(); ++k)
                line += QStringLiteral(" %1@%2").arg(Session::stateToStr(lane.states[k])).arg(lane.stateTimes[k] - t0);
            std::fprintf(stderr, "pass %d %.0f:%s\n", i, passUs.back() / 1000, qPrintable(line));
        }

        // The raw round trips this pass needed.
        QStringList mqttTopics;
        for (int r = 0; r < lane.sim->rfid().requests().size(); ++r)
            mqttTopics << QStringLiteral("zarn/rfid/card/read");
        for (int r = 0; r < lane.sim->dispenser().requests().size(); ++r)
            mqttTopics << QStringLiteral("zarn/dispenser/accept");
        const int httpCalls = lane.esb.requestCount();
        double raw = 0;
        for (const QString& topic : mqttTopics) {
            const double us = rawMqtt(*lane.raw, topic);
            if (qEnvironmentVariableIsSet("BENCH_TRACE"))
                std::fprintf(stderr, "raw %s %.0f us\n", qPrintable(topic), us);
            if (us < 0)
                return std::fprintf(stderr, "pass %d: raw request on %s not answered\n", i, qPrintable(topic)), 1;
            raw += us;
        }
        for (int h = 0; h < httpCalls; ++h) {
            const double us = rawHttp(quint16(lane.esb.url().port()), versionRequest);
            if (us < 0)
                return std::fprintf(stderr, "pass %d: raw HTTP exchange not completed\n", i), 1;
            raw += us;
        }
        const double modbusUs = rawModbus(modbus);
        if (modbusUs < 0)
            return std::fprintf(stderr, "pass %d: raw Modbus write not answered\n", i), 1;
        raw += modbusUs;
        rawUs.push_back(raw);

        // End of the pass: the barrier closes, the pass is reported; back to
        // Idle at once instead of after the final screen's 2000 ms.
        // The transaction is stored and delivered during the final screen's
        // time, not on the next vehicle's way to the barrier.
        emit lane.terminal->barrier()->barrierClosed();
        if (!settle([&]() { return lane.session->state() == Session::PostExit && processed.contains(passUuid); }))
            return std::fprintf(stderr, "pass %d: no PostExit or no delivery after the barrier closed\n", i), 1;
        processed.clear();
        lane.terminal->stop();
        lane.terminal->start();
        // Idle's entry has run (a new pass uuid); with BENCH_PREPARED (the
        // default) also its card preparation, which a lane finishes long
        // before the next vehicle comes.
        if (!settle([&]() {
                return lane.session->state() == Session::Idle && lane.session->uuid() != passUuid
                       && (!preparedBefore || !engine()->preparing());
            }))
            return std::fprintf(stderr, "pass %d: not back in Idle\n", i), 1;
        // The driver drives off with the card; the simulated hand would
        // otherwise hold every card of the run and publish them all at each
        // change of the simulated lane.
        lane.sim->world().clearHand();
        // What an event loop does on its next turn: this loop runs outside
        // exec(), where objects deleted later from calls made here (stop,
        // start) would otherwise wait for ever and show as growth.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The simulators' records likewise keep only this pass: their growth
        // is not the terminal's.
        lane.cardBo.clearRequests();
        lane.cardBo.forgetTransactions();
        lane.barrier.clearCommands();
        if (lane.sim->world().cartridgeCount() < 5)
            lane.sim->world().setCartridge(100, 100);
        // Progress every `every` passes: a lane that slows down or grows
        // over many passes shows it here, not only in the medians.
        if ((i + 1) % every == 0) {
            const std::vector<double> recent(passUs.end() - every, passUs.end());
            const std::vector<double> recentRaw(rawUs.end() - every, rawUs.end());
            std::fprintf(stderr,
                         "passes %5d  last %d: pass %.0f us, raw %.0f us, idle again after %.0f us  RSS %ld kB  heap %ld kB"
                         "  SQLite %ld kB\n",
                         i + 1, every, median(recent), median(recentRaw), clock.nsecsElapsed() / 1000.0, residentKb(),
                         heapInUseKb(), sqliteKb());
        }
        if (i == 9) {
            rssAfter10 = residentKb();
            heapAfter10 = heapInUseKb();
            sqliteAfter10 = sqliteKb();
        }
    }
    // Every pass's transaction reaches the back office; one left pending
    // would be sent again and again.
    settle([&]() { return lane.terminal->database()->transCount(QStringLiteral("OK")) >= passes; }, 5000);
    const int delivered = lane.terminal->database()->transCount(QStringLiteral("OK"));
    const int pending = lane.terminal->database()->transCount(QStringLiteral("PENDING"));
    const int failed = lane.terminal->database()->transCount(QStringLiteral("FAILED"));
    const long rssAfterAll = residentKb();
    const long heapAfterAll = heapInUseKb();
    const long sqliteAfterAll = sqliteKb();
    const double terminal = median(passUs), raw = median(rawUs);
    std::printf("passes                       %d\n", passes);
    std::printf("terminal loop->barrier (med) %.0f us\n", terminal);
    std::printf("raw round trips sum   (med)  %.0f us\n", raw);
    std::printf("ratio                        %.2f\n", raw > 0 ? terminal / raw : -1.0);
    std::printf("main thread CPU in a pass    %.0f us (median; simulators included)\n", median(cpuUs));
    std::printf("transactions                 %d delivered, %d pending, %d failed\n", delivered, pending, failed);
    std::printf("RSS after 10 passes          %ld kB\n", rssAfter10);
    std::printf("RSS after %d passes        %ld kB (%+ld kB, %+.2f kB per pass)\n", passes, rssAfterAll,
                rssAfterAll - rssAfter10, double(rssAfterAll - rssAfter10) / (passes - 10));
    std::printf("heap in use after 10 passes  %ld kB\n", heapAfter10);
    std::printf("heap in use after %d passes %ld kB (%+ld kB, %+.2f kB per pass)\n", passes, heapAfterAll,
                heapAfterAll - heapAfter10, double(heapAfterAll - heapAfter10) / (passes - 10));
    if (sqliteAfter10 >= 0 && sqliteAfterAll >= 0) {
        std::printf("SQLite's own after 10 / %d   %ld kB / %ld kB (%+ld kB)\n", passes, sqliteAfter10, sqliteAfterAll,
                    sqliteAfterAll - sqliteAfter10);
        const long rest = (heapAfterAll - sqliteAfterAll) - (heapAfter10 - sqliteAfter10);
        std::printf("heap in use apart from SQLite %+ld kB (%+.2f kB per pass)\n", rest, double(rest) / (passes - 10));
    }
    // For a heap profiler: leave without destroying anything, so whatever
    // is still held shows as not freed.
    if (qEnvironmentVariableIsSet("BENCH_EXIT_NOW")) {
        std::fflush(stdout);
        _exit(0);
    }
    if (qEnvironmentVariableIsSet("BENCH_TRIM")) {
        malloc_trim(0);
        std::printf("RSS after malloc_trim        %ld kB\n", residentKb());
    }
    return 0;
}

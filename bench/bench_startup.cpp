// Start-up of the terminal program next to a minimal Qt Quick page started
// the same way in the same run: time from fork to the first frame presented,
// resident memory a few seconds after that frame, and the CPU each uses while
// it idles.
//
// Both programs run under one private X server (Xvfb, 1024x600x24, GLX by the
// Mesa software rasteriser: a real frame is drawn and swapped). The first
// frame is seen by a small preloaded hook (bench/startup/firstframehook.cpp)
// that writes the time of the first QQuickWindow::frameSwapped to a file; the
// programs themselves are unchanged. The terminal comes up as in a simulated
// lane: a private broker with the lane's device and board services, the
// barrier controller, the service bus, the card back office (it knows the
// terminal's API key) and, when port 80 of a loopback block can be bound, the
// cameras, all in this process. Each program works in its own folder of a
// temporary directory, with XDG_CONFIG_HOME and XDG_RUNTIME_DIR there too.
//
//   bench_startup [--quick] [runs]
//     runs     start-up runs of each program, alternating (default 10; 3 quick)
//     --quick  also BENCH_QUICK=1: 5 s idle windows instead of 60 s
//   BENCH_KEEP=1  keep the temporary directory (programs' logs) and name it
#include "core/mqttclient.h"
#include "sim/barriersim.h"
#include "sim/camerasimset.h"
#include "sim/cardbosim.h"
#include "sim/esbsim.h"
#include "sim/laneequipmentsim.h"
#include "sim/lanesim.h"
#include "sim/systemsim.h"
#include "tests/support/procstatus.h"
#include "tests/support/mosquittobroker.h"
#include "tests/support/tlsfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Every child this bench started; killed on every way out.
std::vector<pid_t> g_children;

// SIGTERM first (the X server then removes its lock and socket), SIGKILL to
// whatever has not ended within 3 s.
void killChildren()
{
    // SIGTERM goes to every live child first so they all shut down at the same time rather than
    // one after another; entries already set to -1 by alive() or stop() are skipped.
    for (pid_t pid : g_children)
        if (pid > 0)
            ::kill(pid, SIGTERM);
    // Polls up to 300 times with 10 ms sleeps, about 3 s in all, reaping each child that has
    // exited and leaving the loop as soon as none is left running.
    for (int i = 0; i < 300; ++i) {
        bool running = false;
        for (pid_t& pid : g_children) {
            // waitpid returns the pid once it is reaped and -1 if it was already reaped elsewhere;
            // either non-zero result marks the entry done, and only 0 means it is still running.
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) != 0)
                pid = -1;
            running = running || pid > 0;
        }
        if (!running)
            break;
        ::usleep(10000);
    }
    // Whatever outlived the grace period is killed outright, then reaped with a blocking wait so
    // no zombie remains behind.
    for (pid_t pid : g_children)
        if (pid > 0)
            ::kill(pid, SIGKILL);
    for (pid_t pid : g_children)
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    // Emptying the list makes a second call, such as the guard's destructor after fail(), do
    // nothing.
    g_children.clear();
}

// Runs inside a signal handler, so it only sends SIGKILL, with no waiting and no Qt calls;
// restoring the default action and raising the signal again ends the bench with that signal's own
// status.
void onSignal(int sig)
{
    for (pid_t pid : g_children)
        if (pid > 0)
            ::kill(pid, SIGKILL);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Scope guard for main: every return, the early error returns included, ends and reaps the
// children.
struct ChildGuard
{
    ~ChildGuard() { killChildren(); }
};

// Drops debug, info and warning output from Qt and the in-process simulators so stdout carries
// only the bench's table; critical and fatal messages still reach stderr.
void dropChatter(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(msg));
}

// The start of a run is subtracted from the number read from the frame file, so that number is
// read as nanoseconds on this same monotonic clock.
qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: 12 s and 345 ns give 12000000345.
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Runs the event loop (the simulators live on it) until the condition holds
// or timeoutMs passes.
bool pump(int timeoutMs, const std::function<bool()>& condition = [] { return false; })
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before each slice, so one that already holds returns true at once,
    // even with a timeout of 0.
    while (!condition()) {
        if (clock.elapsed() >= timeoutMs)
            return false;
        // Each slice handles events for at most 5 ms and then sleeps 2 ms, keeping the simulators
        // served while bounding the wait; the timeout is therefore met to within a few
        // milliseconds.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ::usleep(2000);
    }
    return true;
}

// fork/exec with the given environment, working directory and log (stdout
// and stderr). The child dies with this process. Returns -1 on failure.
pid_t spawn(const QStringList& args, const QStringList& env, const QString& dir, const QString& log,
            int keepFd = -1)
{
    // The strings are copied into owned storage first and argv/envp point into them, so both
    // stores must outlive execve and must not grow once pointers are taken.
    std::vector<std::string> argStore, envStore;
    for (const QString& a : args)
        argStore.push_back(a.toStdString());
    for (const QString& e : env)
        envStore.push_back(e.toStdString());
    std::vector<char*> argv, envp;
    for (std::string& a : argStore)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& e : envStore)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const std::string dirPath = dir.toStdString();
    // The parent's descriptors are close-on-exec; in the child, dup2 gives descriptors 1 and 2
    // without that flag, so only they survive exec.
    const int logFd = ::open(log.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0)
        return -1;
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The parent pid is read before fork so the child can tell whether the parent died before the
    // death signal was armed.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // Child side: every failure ends with _exit(127), so no destructors or exit handlers of the
    // parent run in the child.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent is already gone, getppid differs and the death signal will never arrive,
        // so the child quits instead of outliving the bench.
        if (::getppid() != parent)
            ::_exit(127);
        if (::chdir(dirPath.c_str()) != 0)
            ::_exit(127);
        ::dup2(nullFd, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        // Clearing close-on-exec lets this one descriptor survive exec; Xvfb receives the write
        // end of its display pipe this way.
        if (keepFd >= 0)
            ::fcntl(keepFd, F_SETFD, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(logFd);
    ::close(nullFd);
    // Only a successful fork is tracked for cleanup; a failed fork returns -1 to the caller.
    if (pid > 0)
        g_children.push_back(pid);
    return pid;
}

// Non-blocking check that also reaps: once the child is reaped its entry becomes -1, so
// killChildren never signals a pid that the system may have reused.
bool alive(pid_t pid)
{
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
        std::replace(g_children.begin(), g_children.end(), pid, pid_t(-1));
        return false;
    }
    // 0 means still running; -1, for instance on a child reaped earlier, counts as not alive.
    return done == 0;
}

// SIGTERM, up to 5 s to end, then SIGKILL.
void stop(pid_t pid)
{
    if (pid <= 0 || !alive(pid))
        return;
    ::kill(pid, SIGTERM);
    // Waits through pump so the simulators keep answering while the program shuts down; on success
    // alive() has already reaped it and cleared its entry.
    if (!pump(5000, [pid] { return !alive(pid); })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::replace(g_children.begin(), g_children.end(), pid, pid_t(-1));
    }
}

// utime + stime in clock ticks of a process or thread ("/proc/<pid>" or
// "/proc/<pid>/task/<tid>"); -1 when gone. The command name may hold spaces
// and parentheses: the fields start after its last ')'.
long cpuTicks(const QString& procDir, QString* name = nullptr)
{
    QFile stat(procDir + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The name runs from the first '(' to the last ')' because the command name may itself contain
    // ')'.
    const int open = text.indexOf('('), close = text.lastIndexOf(')');
    if (open < 0 || close < 0)
        return -1;
    if (name)
        *name = QString::fromLocal8Bit(text.mid(open + 1, close - open - 1));
    // close + 2 skips the ')' and the space after it, so fields[0] is the state.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // After the name: state(3) ... utime(14) stime(15), so index 11 and 12.
    if (fields.size() < 13)
        return -1;
    // Example: a stat whose 14th and 15th fields are 120 and 30 yields 150 ticks.
    return fields[11].toLong() + fields[12].toLong();
}

// Keys are "name [tid]", so threads sharing a name stay apart and a thread matches across two
// snapshots only by its own tid.
std::map<QString, long> threadTicks(pid_t pid)
{
    std::map<QString, long> ticks;
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QString name;
        const long t = cpuTicks(base + QLatin1Char('/') + tid, &name);
        // A thread that ends between the listing and the read gives -1 and is left out.
        if (t >= 0)
            ticks[name + QStringLiteral(" [") + tid + QLatin1Char(']')] = t;
    }
    return ticks;
}

// Takes a copy because sorting reorders it; an empty series yields -1, which the summary prints as
// is.
double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An odd count takes the middle value; an even count averages the two middle ones, e.g. {3, 5,
    // 8, 10} gives 6.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The last lines of a log for error messages, joined with a newline and indent so they line up
// under the message that embeds them.
QString tail(const QString& path, int lines = 15)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QStringList all = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'));
    // max(0, ...) covers files with fewer lines than asked; a trailing newline leaves an empty
    // last element that counts as one of them.
    return all.mid(std::max(0, all.size() - lines)).join(QStringLiteral("\n    "));
}

// args[0] must be a full path because execve does not search PATH; label names the log and frame
// files and the summary column, and dir is the working folder.
struct Program
{
    QString label;
    QStringList args;
    QString dir;
};

// Result of one start: startNs is taken just before fork, frameNs comes from the frame file (-1 if
// none), and pid is -1 after any failure.
struct Started
{
    pid_t pid = -1;
    qint64 startNs = 0;
    qint64 frameNs = -1;
    QString log;
};

class Bench
{
public:
    // Holds every file of the run; it is removed when the bench ends unless BENCH_KEEP turned
    // auto-removal off.
    QTemporaryDir root;
    // Text of the last failure, printed by fail() in main.
    QString error;
    QStringList env; // without the first-frame file
    // Rises by one on each start, so every run gets its own files, e.g. terminal-1, page-2,
    // terminal-3.
    int runIndex = 0;

    QString path(const QString& name) const { return root.filePath(name); }

    // Starts the program and waits (up to 60 s) for its first frame.
    Started start(const Program& program)
    {
        Started run;
        const QString tag = QStringLiteral("%1-%2").arg(program.label).arg(++runIndex);
        const QString frameFile = path(QStringLiteral("logs/") + tag + QStringLiteral(".frame"));
        run.log = path(QStringLiteral("logs/") + tag + QStringLiteral(".log"));
        // Removing any leftover file keeps a stale stamp from being taken as this run's frame.
        QFile::remove(frameFile);
        QStringList runEnv = env;
        runEnv << QStringLiteral("BENCH_FIRST_FRAME_FILE=") + frameFile;
        // Taken before spawn, so the measured time includes fork and exec.
        run.startNs = monotonicNs();
        run.pid = spawn(program.args, runEnv, program.dir, run.log);
        if (run.pid < 0) {
            error = program.label + QStringLiteral(": cannot start");
            return run;
        }
        QByteArray stamp;
        // Each poll reopens the file; the wait ends when it holds any non-blank text or the
        // program has exited.
        const bool framed = pump(60000, [&]() {
            QFile file(frameFile);
            if (file.open(QIODevice::ReadOnly))
                stamp = file.readAll().trimmed();
            return !stamp.isEmpty() || !alive(run.pid);
        });
        // framed with an empty stamp means the program ended without drawing a frame.
        if (!framed || stamp.isEmpty()) {
            error = QStringLiteral("%1: no first frame within 60 s (%2); its log (%3):\n    %4")
                        .arg(program.label, alive(run.pid) ? QStringLiteral("still running") : QStringLiteral("ended"),
                             run.log, tail(run.log));
            stop(run.pid);
            run.pid = -1;
            return run;
        }
        run.frameNs = stamp.toLongLong();
        return run;
    }
};

struct Figures
{
    std::vector<double> frameMs, rssKb, hwmKb;
    double idleCpuPercent = -1;
    long idleRssKb = -1;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropChatter);
    // Declared before any child starts, so every later return from main ends the children.
    ChildGuard guard;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);

    bool quick = qEnvironmentVariableIntValue("BENCH_QUICK") > 0;
    int runs = -1;
    // Any argument that is neither --quick nor a positive number is a usage error; a number above
    // 50 is capped, e.g. 80 becomes 50, and a later number replaces an earlier one.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::atoi(argv[i]) > 0)
            runs = std::min(50, std::atoi(argv[i]));
        else
            return std::fprintf(stderr, "usage: bench_startup [--quick] [runs]\n"), 2;
    }
    if (runs < 0)
        runs = quick ? 3 : 10;
    const int idleSec = quick ? 5 : 60;
    const int settleSec = quick ? 2 : 10; // after the first frame, before the idle window
    const int memoryDelayMs = 3000;       // after the first frame, before reading the memory

#ifndef BENCH_STARTUP_TERMINAL
    // Without the build-time paths of the programs and the hook there is nothing to start, so the
    // bench exits with status 1.
    std::fprintf(stderr, "the terminal program is not part of this build\n");
    return 1;
#else
    const QString terminalBinary = QStringLiteral(BENCH_STARTUP_TERMINAL);
    const QString sourceDir = QStringLiteral(BENCH_STARTUP_SOURCE);
    Bench bench;
    if (!bench.root.isValid())
        return std::fprintf(stderr, "no temporary directory\n"), 1;
    if (qEnvironmentVariableIntValue("BENCH_KEEP") > 0) {
        bench.root.setAutoRemove(false);
        std::printf("temporary directory: %s\n", qPrintable(bench.root.path()));
    }
    for (const char* sub : { "logs", "terminal", "page", "xdg-config", "xdg-runtime", "certs" })
        QDir(bench.root.path()).mkpath(QString::fromLatin1(sub));
    // Owner-only access, as an XDG runtime directory is expected to have.
    QFile::setPermissions(bench.path(QStringLiteral("xdg-runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // ---------------------------------------------------------- X server
    int displayPipe[2];
    // Xvfb writes the display number it picked into this pipe; close-on-exec keeps both ends out
    // of other children, while spawn's keepFd clears it for the write end in the Xvfb child alone.
    if (::pipe2(displayPipe, O_CLOEXEC) != 0)
        return std::fprintf(stderr, "pipe: %s\n", std::strerror(errno)), 1;
    const QString xvfbLog = bench.path(QStringLiteral("logs/xvfb.log"));
    const pid_t xvfb = spawn({ QStringLiteral("/usr/bin/Xvfb"), QStringLiteral("-displayfd"),
                               QString::number(displayPipe[1]), QStringLiteral("-screen"), QStringLiteral("0"),
                               QStringLiteral("1024x600x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                               QStringLiteral("-noreset") },
                             QProcessEnvironment::systemEnvironment().toStringList(), bench.root.path(), xvfbLog,
                             displayPipe[1]);
    ::close(displayPipe[1]);
    QByteArray display;
    {
        QElapsedTimer clock;
        clock.start();
        // Reads until a newline ends the number, for at most 10 s; the parent's write end is
        // closed, so if Xvfb exits early read returns 0 and the loop stops.
        while (!display.endsWith('\n') && clock.elapsed() < 10000) {
            pollfd p{ displayPipe[0], POLLIN, 0 };
            if (::poll(&p, 1, 200) > 0) {
                char buffer[32];
                const ssize_t n = ::read(displayPipe[0], buffer, sizeof buffer);
                if (n <= 0)
                    break;
                display.append(buffer, int(n));
            }
        }
        ::close(displayPipe[0]);
    }
    display = display.trimmed();
    if (xvfb < 0 || display.isEmpty())
        return std::fprintf(stderr, "Xvfb did not start; its log:\n    %s\n", qPrintable(tail(xvfbLog))), 1;

    // ---------------------------------------------------------- the lane
    MosquittoBroker broker;
    if (!broker.start())
        return std::fprintf(stderr, "broker: %s\n", qPrintable(broker.errorString())), 1;
    manager::MqttClient simClient;
    simClient.setHostname(QStringLiteral("127.0.0.1"));
    simClient.setPort(broker.port());
    simClient.setClientId(QStringLiteral("bench-startup-sim"));
    LaneSim::Options laneOptions;
    // Both this simulator and the system simulator publish through the one client, which connects
    // only after all are set up.
    LaneSim laneSim(simClient, laneOptions);
    laneSim.start();
    SystemSim systemSim(simClient, SystemSim::Options());
    systemSim.start();
    BarrierSim barrier;
    if (!barrier.start())
        return std::fprintf(stderr, "barrier simulator does not listen\n"), 1;
    LaneEquipmentSim::Options equipmentOptions;
    // The same board-inputs file is handed to the terminal through KVET_BOARD below, so both sides
    // use one file.
    equipmentOptions.boardFile = bench.path(QStringLiteral("terminal/board-inputs"));
    LaneEquipmentSim equipment(simClient, &barrier, equipmentOptions);
    equipment.start();
    EsbSim esb;
    if (!esb.start())
        return std::fprintf(stderr, "service bus simulator does not listen\n"), 1;
    TlsFixture tls;
    CardBOSim cardBo;
    if (!tls.create())
        return std::fprintf(stderr, "certificates: %s\n", qPrintable(tls.errorString())), 1;
    // The back office serves with the server pair and checks clients against the CA; the
    // terminal's configuration below points at the client pair of the same fixture.
    if (!cardBo.setCertificates(tls.path(QStringLiteral("server.crt")), tls.path(QStringLiteral("server.key")),
                                tls.path(QStringLiteral("ca.crt")))
        || !cardBo.start())
        return std::fprintf(stderr, "card back office simulator does not start\n"), 1;
    // The same key is written into the terminal's user settings below, so the terminal comes up as
    // already registered.
    const QString apiKey = QStringLiteral("bench-startup-api-key");
    cardBo.setApiKey(apiKey);
    cardBo.setCustoms({ QJsonObject{ { "id", 1234 }, { "name", "SIM-CUSTOMS-1234" } } });
    cardBo.setLocations({ QJsonObject{ { "id", 1 }, { "name", "SIM-LOCATION-1" } } });

    // Cameras on port 80 of the first free block of four loopback addresses.
    const quint16 cameraPushPort = MosquittoBroker::freePort();
    std::unique_ptr<CameraSimSet> cameras;
    // Tries up to 64 blocks; each one adds 256 to the base address, one step in its third octet,
    // until a set can bind port 80. If none can, cameras stays empty and the camera URLs are
    // written blank.
    for (int block = 0; block < 64 && !cameras; ++block) {
        cameras.reset(new CameraSimSet(QHostAddress(QHostAddress(QStringLiteral("127.0.120.1")).toIPv4Address()
                                                    + quint32(block) * 256u)));
        cameras->setPushTarget(QHostAddress::LocalHost, cameraPushPort);
        if (!cameras->start(80))
            cameras.reset();
    }

    // Connects only after every simulator has been set up on the shared client, and waits up to 10
    // s for the broker.
    simClient.connect();
    if (!pump(10000, [&]() { return simClient.isConnected(); }))
        return std::fprintf(stderr, "the simulators do not reach the broker\n"), 1;

    // The terminal's configuration, in its working folder.
    const QString terminalDir = bench.path(QStringLiteral("terminal"));
    {
        // A plain INI file in the terminal's working folder; sync writes it to disk before the
        // terminal is started.
        QSettings conf(terminalDir + QStringLiteral("/gui.conf"), QSettings::IniFormat);
        conf.setValue(QStringLiteral("log/stderr"), true);
        conf.setValue(QStringLiteral("log/syslog"), false);
        conf.setValue(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
        conf.setValue(QStringLiteral("mqtt/port"), int(broker.port()));
        conf.setValue(QStringLiteral("barrier/url"), barrier.url());
        conf.setValue(QStringLiteral("card-bo/url"), cardBo.url().toString());
        conf.setValue(QStringLiteral("card-bo/pubCert"), tls.path(QStringLiteral("client.crt")));
        conf.setValue(QStringLiteral("card-bo/privKey"), tls.path(QStringLiteral("client.key")));
        conf.setValue(QStringLiteral("card-bo/rootCA"), tls.path(QStringLiteral("ca.crt")));
        conf.setValue(QStringLiteral("esb/url"), esb.url().toString());
        conf.setValue(QStringLiteral("cameras/serverPort"), int(cameraPushPort));
        // Every camera key is written, with an empty value when no camera set started.
        for (const QString& key : CameraSimSet::Keys)
            conf.setValue(QStringLiteral("cameras/") + key, cameras ? cameras->url(key) : QString());
        conf.setValue(QStringLiteral("terminal/deviceId"), QStringLiteral("BENCH0001"));
        conf.setValue(QStringLiteral("terminal/customsId"), QStringLiteral("1234"));
        conf.setValue(QStringLiteral("terminal/locationId"), QStringLiteral("1"));
        conf.sync();
    }
    // A lane's terminal has been registered before: its user settings hold
    // the key that the back office knows.
    {
        // Lies under the XDG_CONFIG_HOME given to the programs below, so the terminal's user
        // settings are read from here.
        QSettings store(bench.path(QStringLiteral("xdg-config/zarn/kvet-card-bo.conf")), QSettings::IniFormat);
        store.setValue(QStringLiteral("apiKey"), apiKey);
        store.sync();
    }

    // ---------------------------------------------------------- environment
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removing Wayland and any forced Quick backend, and forcing xcb, puts both programs on the
    // private X server with the default GL renderer.
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QUICK_BACKEND"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Xvfb reports only the number, e.g. "3", which becomes ":3".
    environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display).prepend(QLatin1Char(':')));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), bench.path(QStringLiteral("xdg-config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), bench.path(QStringLiteral("xdg-runtime")));
    environment.insert(QStringLiteral("KVET_BOARD"), QStringLiteral("sim:") + equipmentOptions.boardFile);
    environment.insert(QStringLiteral("KVET_FAKE_XRANDR_STATE"), bench.path(QStringLiteral("terminal/xrandr-brightness")));
    // The source tree's sim/bin is placed first, so commands there win over the system's for the
    // started programs.
    environment.insert(QStringLiteral("PATH"), sourceDir + QStringLiteral("/sim/bin:") + environment.value(QStringLiteral("PATH")));
    // The on-screen keyboard's module comes with the board's image; elsewhere
    // the stand-in of sim/qml takes its place (as scripts/run does).
    const QString qmlDir = QLibraryInfo::location(QLibraryInfo::Qml2ImportsPath);
    // Falls back to sim/qml only when the system's QML imports lack the keyboard module; any
    // existing import path is kept after it.
    if (!QFile::exists(qmlDir + QStringLiteral("/QtQuick/FreeVirtualKeyboard/qmldir"))) {
        const QString previous = environment.value(QStringLiteral("QML2_IMPORT_PATH"));
        environment.insert(QStringLiteral("QML2_IMPORT_PATH"),
                           sourceDir + QStringLiteral("/sim/qml") + (previous.isEmpty() ? QString() : QLatin1Char(':') + previous));
    }
    // The hook is preloaded into every program started with this environment; the per-run frame
    // file variable is added in Bench::start.
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(BENCH_STARTUP_HOOK));
    bench.env = environment.toStringList();

    const Program terminal{ QStringLiteral("terminal"), { terminalBinary }, terminalDir };
    const Program page{ QStringLiteral("page"), { QStringLiteral(BENCH_STARTUP_PAGE) }, bench.path(QStringLiteral("page")) };

    std::printf("bench_startup: display :%s (Xvfb 1024x600x24, GLX), broker port %u, cameras %s\n",
                display.constData(), broker.port(),
                cameras ? qPrintable(cameras->url(CameraSimSet::Keys.first()) + QStringLiteral("...")) : "none (port 80 not free)");
    std::printf("%d start-up runs of each (alternating, after one unmeasured run each), %d s idle windows\n", runs,
                idleSec);
    std::fflush(stdout);

    // Keyed by label; operator[] creates an entry the first time a label is used.
    std::map<QString, Figures> figures;
    // One timed start: waits 3 s after the first frame, reads VmRSS and VmHWM, then stops the
    // program. With record false the run is printed but kept out of the figures.
    auto measureStart = [&](const Program& program, bool record) -> bool {
        Started run = bench.start(program);
        if (run.pid < 0)
            return false;
        // Waits the whole delay unless the program ends first, so memory is read only from a
        // running process.
        pump(memoryDelayMs, [&]() { return !alive(run.pid); });
        if (!alive(run.pid)) {
            bench.error = program.label + QStringLiteral(" ended after its first frame; its log:\n    ") + tail(run.log);
            return false;
        }
        // Example: a start at 1000000000 ns and a frame at 1450000000 ns give 450.0 ms.
        const double frameMs = (run.frameNs - run.startNs) / 1e6;
        const long rss = procStatusKb(run.pid, "VmRSS:"), hwm = procStatusKb(run.pid, "VmHWM:");
        stop(run.pid);
        std::printf("  %-8s first frame %8.1f ms   VmRSS %7ld kB   VmHWM %7ld kB%s\n", qPrintable(program.label),
                    frameMs, rss, hwm, record ? "" : "   (warm-up, not counted)");
        std::fflush(stdout);
        if (record) {
            Figures& f = figures[program.label];
            f.frameMs.push_back(frameMs);
            f.rssKb.push_back(rss);
            f.hwmKb.push_back(hwm);
        }
        return true;
    };

    auto fail = [&]() {
        std::fprintf(stderr, "bench_startup: %s\n", qPrintable(bench.error));
        killChildren();
        return 1;
    };

    // One unrecorded start of each comes first, so neither recorded series begins with a cold
    // start.
    if (!measureStart(terminal, false) || !measureStart(page, false))
        return fail();
    for (int i = 0; i < runs; ++i) {
        // Alternating, and each program first in every other pair.
        const Program& first = i % 2 ? page : terminal;
        const Program& second = i % 2 ? terminal : page;
        // Pairs run terminal then page, then page then terminal, and so on; with 3 runs the order
        // is T, P, P, T, T, P.
        if (!measureStart(first, true) || !measureStart(second, true))
            return fail();
    }

    // A separate start for the idle figures: settle, sample total CPU in windows of up to 10 s,
    // then compare per-thread snapshots and read RSS at the end.
    auto measureIdle = [&](const Program& program) -> bool {
        Started run = bench.start(program);
        if (run.pid < 0)
            return false;
        pump(settleSec * 1000, [&]() { return !alive(run.pid); });
        const long hz = ::sysconf(_SC_CLK_TCK);
        const QString proc = QStringLiteral("/proc/%1").arg(run.pid);
        const auto threadsBefore = threadTicks(run.pid);
        const long before = cpuTicks(proc);
        const qint64 t0 = monotonicNs();
        std::printf("  %-8s idle for %d s, CPU ticks (1/%ld s) per %d s:", qPrintable(program.label), idleSec, hz,
                    std::min(10, idleSec));
        long last = before;
        // Windows are min(10, idleSec) long: 60 s gives six windows of 10 s, 5 s gives one of 5 s.
        for (int s = 0; s < idleSec; s += std::min(10, idleSec)) {
            pump(std::min(10, idleSec - s) * 1000, [&]() { return !alive(run.pid); });
            const long now = cpuTicks(proc);
            // A process that is gone ends the sampling; the check after the loop reports it.
            if (now < 0)
                break;
            std::printf(" %ld", now - last);
            last = now;
            std::fflush(stdout);
        }
        const long after = cpuTicks(proc);
        const double seconds = (monotonicNs() - t0) / 1e9;
        const auto threadsAfter = threadTicks(run.pid);
        const long rss = procStatusKb(run.pid, "VmRSS:");
        // A missing reading before or after means the program ended during the window, which fails
        // the bench.
        if (before < 0 || after < 0) {
            std::printf("\n");
            bench.error = program.label + QStringLiteral(" ended while idle; its log:\n    ") + tail(run.log);
            stop(run.pid);
            return false;
        }
        stop(run.pid);
        // Ticks divided by ticks per second and by wall seconds; e.g. 30 ticks at 100 per second
        // over 60 s give 0.5 %.
        const double percent = 100.0 * (after - before) / double(hz) / seconds;
        std::printf("\n");
        std::printf("  %-8s idle CPU %.2f %% of one core over %.1f s, VmRSS then %ld kB\n", qPrintable(program.label),
                    percent, seconds, rss);
        // Where the time went, by thread.
        std::vector<std::pair<long, QString>> busy;
        // A thread found only in the later snapshot counts from zero; threads that ended in
        // between are not shown.
        for (const auto& t : threadsAfter) {
            const auto was = threadsBefore.find(t.first);
            const long used = t.second - (was == threadsBefore.end() ? 0 : was->second);
            if (used > 0)
                busy.emplace_back(used, t.first);
        }
        // Sorting through reverse iterators orders by ticks, highest first, with ties by name
        // descending; the top five are printed.
        std::sort(busy.rbegin(), busy.rend());
        for (size_t k = 0; k < busy.size() && k < 5; ++k)
            std::printf("             thread %-28s %5.2f %%\n", qPrintable(busy[k].second),
                        100.0 * busy[k].first / double(hz) / seconds);
        std::fflush(stdout);
        figures[program.label].idleCpuPercent = percent;
        figures[program.label].idleRssKb = rss;
        return true;
    };
    if (!measureIdle(terminal) || !measureIdle(page))
        return fail();

    // ---------------------------------------------------------- summary
    const Figures& t = figures[terminal.label];
    const Figures& p = figures[page.label];
    // -1 when the denominator is not positive, such as a median of an empty series.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : -1; };
    std::printf("\nmedians over %d runs each         terminal      minimal page   terminal/minimal\n", runs);
    std::printf("  start to first frame (ms)   %10.1f   %14.1f   %10.2f\n", median(t.frameMs), median(p.frameMs),
                ratio(median(t.frameMs), median(p.frameMs)));
    std::printf("  VmRSS %d s after it (kB)     %10.0f   %14.0f   %10.2f\n", memoryDelayMs / 1000, median(t.rssKb),
                median(p.rssKb), ratio(median(t.rssKb), median(p.rssKb)));
    std::printf("  VmHWM then (kB)             %10.0f   %14.0f   %10.2f\n", median(t.hwmKb), median(p.hwmKb),
                ratio(median(t.hwmKb), median(p.hwmKb)));
    // Idle CPU gets no ratio column, since the page's share may be zero.
    std::printf("  idle CPU over %2d s (%% core) %10.2f   %14.2f\n", idleSec, t.idleCpuPercent, p.idleCpuPercent);
    std::fflush(stdout);
    // Children are ended here before main returns; the guard's later call then finds the list
    // empty.
    killChildren();
    return 0;
#endif
}

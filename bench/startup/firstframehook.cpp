// Loaded into a Qt Quick program by LD_PRELOAD (by bench_startup only): when
// the first window presents its first frame, writes the CLOCK_MONOTONIC time
// in nanoseconds, one line, to the file that BENCH_FIRST_FRAME_FILE names.
// The program itself is not changed; the hook only connects to
// QQuickWindow::frameSwapped of every window it sees events for.
#include <QCoreApplication>
#include <QQuickWindow>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

std::atomic<bool> recorded{false};

// Runs on the render thread (threaded render loop): plain system calls only.
void recordFrame()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (recorded.exchange(true))
        return;
    const char* path = std::getenv("BENCH_FIRST_FRAME_FILE");
    if (!path || !*path)
        return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%lld\n",
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (::write(fd, line, size_t(n)) < 0) {
        // Nothing to do: the bench reports a missing frame.
    }
    ::close(fd);
}

class FirstFrameHook : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!recorded && watched->isWindowType()) {
            if (auto* window = qobject_cast<QQuickWindow*>(watched)) {
                if (!window->property("_benchFirstFrameHook").toBool()) {
                    window->setProperty("_benchFirstFrameHook", true);
                    QObject::connect(window, &QQuickWindow::frameSwapped, window, &recordFrame, Qt::DirectConnection);
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

void installHook()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(new FirstFrameHook(app));
}

// The programs the measured one starts (system commands) must not load the
// hook, nor Qt with it.
struct Unpreload
{
    Unpreload() { ::unsetenv("LD_PRELOAD"); }
} unpreload;

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installHook)

#include "core/exitguard.h"

#include "core/logger.h"

#include <QByteArray>
#include <QDebug>
#include <QGuiApplication>

#include <atomic>
#include <dlfcn.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace
{

std::atomic<bool> g_armed{false};
std::atomic<bool> g_ending{false};

// Code Qt's X11 platform hands to exit() on a broken connection.
const int LostExitCode = 1;

void onExit()
{
    if (g_armed.load())
        ExitGuard::endNow(LostExitCode);
}

// Xlib's own handler of a broken connection calls exit() too, from whichever
// thread noticed it (the render thread, say), at the same time as the main
// thread: two exit() calls at once corrupt the exit handler list. Xlib is
// reached through the library Qt already loaded, so the program does not
// depend on it.
int onXlibIOError(void*)
{
    ExitGuard::endNow(LostExitCode);
}

void takeXlibIOErrors()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!xlib)
        return; // not an X11 platform
    using Handler = int (*)(void*);
    using SetHandler = Handler (*)(Handler);
    const auto set = reinterpret_cast<SetHandler>(dlsym(xlib, "XSetIOErrorHandler"));
    if (set)
        set(onXlibIOError);
    dlclose(xlib);
}

QByteArray cause()
{
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return QByteArrayLiteral("[ExitGuard] ERROR: Lost the connection to the X display, exiting");
    return QByteArrayLiteral("[ExitGuard] ERROR: Ended from within the event loop, exiting");
}

} // namespace

void ExitGuard::arm()
{
    // Registered again on every call: exit handlers run in the reverse order
    // of registration, so the latest one runs before the destructors of
    // whatever was built up to the call. The first run ends the process.
    if (std::atexit(onExit) != 0)
        qWarning().noquote().nospace() << "[ExitGuard] WARN: Cannot register the exit handler";
    takeXlibIOErrors();
    g_armed.store(true);
}

void ExitGuard::disarm()
{
    g_armed.store(false);
}

bool ExitGuard::armed()
{
    return g_armed.load();
}

void ExitGuard::endNow(int code)
{
    // A second thread ending the process the same way waits for the first.
    if (!g_ending.exchange(true)) {
        const QByteArray text = cause();
        // Through the logger when nothing holds it (the exit may come from
        // a thread that is writing a line): never wait for it for long.
        QMutex* mutex = manager::Logger::instance()->getMutex();
        if (mutex->tryLock(500)) {
            mutex->unlock();
            qCritical().noquote().nospace() << text;
        } else {
            std::fprintf(stderr, "%s\n", text.constData());
        }
        std::fflush(stderr);
        std::_Exit(code);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::_Exit(code);
}

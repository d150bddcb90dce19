#pragma once

// Qt's X11 platform ends the process with exit() from inside the event loop
// when the display connection breaks. The static destructors then run under
// live windows, a render thread and a dead connection, and the process dies
// by a segmentation fault that hides the cause. While the guard is armed,
// such an exit writes a clear message and ends the process at once with a
// non-zero code, so that a supervisor restarts it cleanly. main arms it once
// the command line is handled (help, version and a bad command line end the
// process normally) and again right before the event loop.
class ExitGuard
{
public:
    static void arm();
    static void disarm();
    static bool armed();

    // What the guard does when the process is ended while it is armed: log
    // the cause and end at once with the code. Never returns.
    [[noreturn]] static void endNow(int code);
};

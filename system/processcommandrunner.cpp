/*
 * Runs one program as a child process with no stdin and discarded stderr, within a single time
 * budget shared by start-up and completion. The result is sorted into not started, timed out,
 * crashed, or finished with its exit code and captured stdout.
 */
#include "system/processcommandrunner.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

namespace manager {

CommandRunner::Result ProcessCommandRunner::run(const QString& program, const QStringList& arguments, int msec)
{
    Result result;
    QProcess process;
    // With a program folder set, /usr/bin/tool runs as <dir>/tool.
    process.setProgram(m_programDir.isEmpty() ? program
                                              : m_programDir + QLatin1Char('/') + QFileInfo(program).fileName());
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    // Nobody reads the error output: it must not fill a pipe and stall the child.
    process.setStandardErrorFile(QProcess::nullDevice());

    QElapsedTimer clock;
    clock.start();
    process.start();
    // qMax keeps the wait finite: a zero or negative budget waits 1 ms instead of passing a
    // non-positive timeout.
    if (!process.waitForStarted(qMax(1, msec))) {
        result.outcome = process.error() == QProcess::FailedToStart ? NotStarted : TimedOut;
        result.error = process.error();
        // The child is killed and briefly reaped so that none is left running.
        process.kill();
        process.waitForFinished(KillGrace);
        return result;
    }
    // This is the budget left after start-up: 1000 ms with a 300 ms start leaves 700, and it is
    // never below 1.
    const int left = int(qMax<qint64>(1, msec - clock.elapsed()));
    if (!process.waitForFinished(left)) {
        result.outcome = TimedOut;
        result.error = process.error();
        process.kill();
        process.waitForFinished(KillGrace);
        return result;
    }
    if (process.exitStatus() == QProcess::CrashExit) {
        result.outcome = Crashed;
        result.error = process.error();
        return result;
    }
    result.outcome = Finished;
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput();
    return result;
}

} // namespace manager

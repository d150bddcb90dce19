/*
 * Runs an external program synchronously and returns its standard output and exit code. One
 * timeout covers both starting and finishing.
 */
#include "lane/boardcommandrunner.h"

#include <QElapsedTimer>
#include <QProcess>

namespace manager {

BoardCommandRunner::Result BoardCommandRunner::run(const QString& program, const QStringList& arguments, int timeoutMs)
{
    Result result;
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    process.start(program, arguments, QIODevice::ReadOnly);
    // A program that fails to start returns the Result as default-constructed.
    if (!process.waitForStarted(timeoutMs))
        return result;
    // Time spent starting comes off the budget, at least 1 ms: 5000 ms with 4800 spent leaves 200.
    const int left = int(qMax<qint64>(1, timeoutMs - clock.elapsed()));
    if (process.waitForFinished(left)) {
        result.finished = true;
        result.output = process.readAllStandardOutput();
        // A crash leaves exitCode at its default, while finished is still true.
        if (process.exitStatus() == QProcess::NormalExit)
            result.exitCode = process.exitCode();
        return result;
    }
    // On timeout, the output produced so far is kept, then the process is killed and waited for up
    // to a second.
    result.output = process.readAllStandardOutput();
    process.kill();
    process.waitForFinished(1000);
    return result;
}

} // namespace manager

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace manager {

// Runs a system command as a child process and waits a bounded time for it.
// Components that drive the operating system through commands go through
// this one seam, so tests can record the command lines and script answers.
class BoardCommandRunner
{
public:
    struct Result
    {
        bool finished = false; // ended by itself within the time
        int exitCode = -1;     // -1 when it did not start, crashed or ran too long
        QByteArray output;     // what it wrote to standard output
    };

    virtual ~BoardCommandRunner() = default;

    // Starts `program` with `arguments` (no shell unless the program is one)
    // and gives it at most `timeoutMs` in all; a child still running then is
    // killed.
    virtual Result run(const QString& program, const QStringList& arguments, int timeoutMs);
};

} // namespace manager

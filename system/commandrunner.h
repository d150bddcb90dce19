#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace manager {

// Runs one system command as a child process and waits for it, bounded.
// The clock goes through it for everything it does to the system, so tests
// can record the commands instead of changing the machine. It also names
// the files those commands work on.
class CommandRunner
{
public:
    enum Outcome {
        Finished,   // ended on its own; see exitCode
        NotStarted, // could not be started
        TimedOut,   // still running at the limit; killed
        Crashed     // ended by a signal
    };

    struct Result
    {
        Outcome outcome = NotStarted;
        int error = 0;    // QProcess::ProcessError when not Finished
        int exitCode = 0;
        QByteArray output; // standard output
    };

    CommandRunner();
    virtual ~CommandRunner();

    // Never waits longer than msec for the program to end.
    virtual Result run(const QString& program, const QStringList& arguments, int msec) = 0;

    // The time synchronisation file and its scratch copy.
    QString configFile() const { return m_configFile; }
    QString scratchFile() const { return m_scratchFile; }
    void setConfigFile(const QString& path) { m_configFile = path; }
    void setScratchFile(const QString& path) { m_scratchFile = path; }

private:
    QString m_configFile;
    QString m_scratchFile;
};

} // namespace manager

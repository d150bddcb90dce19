#pragma once

#include "system/commandrunner.h"

namespace manager {

// Runs commands as real child processes (no shell).
class ProcessCommandRunner : public CommandRunner
{
public:
    // How long a killed child gets to be reaped.
    static constexpr int KillGrace = 200;

    Result run(const QString& program, const QStringList& arguments, int msec) override;

    // When set, every program is looked up by its file name in this folder
    // only, also one named with a full path: a sandbox of stand-ins.
    void setProgramDir(const QString& dir) { m_programDir = dir; }
    QString programDir() const { return m_programDir; }

private:
    QString m_programDir;
};

} // namespace manager

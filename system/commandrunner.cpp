/*
 * Starts every runner with the system synchronisation file and the scratch path.
 */
#include "system/commandrunner.h"

namespace manager {

CommandRunner::CommandRunner()
    : m_configFile(QStringLiteral("/etc/systemd/timesyncd.conf"))
    , m_scratchFile(QStringLiteral("/tmp/timesyncd.conf"))
{
}

CommandRunner::~CommandRunner() = default;

} // namespace manager

/*
 * Reads and changes the system time zone and NTP settings by running timedatectl, cat, cp, sed,
 * sync and systemctl through a CommandRunner, which also names the synchronisation file and its
 * scratch copy. Construction reads the zone list once. After that, a repeating timer calls
 * refresh(), which parses the status output and the file with regular expressions and signals only
 * the fields whose value changed. Setters never write the cached fields: each runs its command and
 * then reads the system back, so every property follows what the system reports. Each command runs
 * synchronously, bounded by CommandTimeout.
 */
#include "system/clock.h"

#include "system/processcommandrunner.h"

#include <QDebug>
#include <QHostAddress>
#include <QRegularExpression>

namespace manager {

// Default paths, used when the environment names no file of its own.
const QString Clock::ConfigFile = QStringLiteral("/etc/systemd/timesyncd.conf");
const QString Clock::ScratchFile = QStringLiteral("/tmp/timesyncd.conf");

namespace {

const QString Prefix = QStringLiteral("[Clock] ");

// For 'Time zone: Europe/Paris (CET, +0100)' the capture is 'Europe/Paris': everything between the
// label's blank and the blank before the opening parenthesis.
const QString PatternTimezone = QStringLiteral("Time zone:\\s(.+)\\s\\(");
// Patterns are unanchored and search the whole multi-line text; since '.' does not cross a line
// break, 'System clock synchronized: yes' followed by a newline captures 'yes', and a last line
// with no trailing whitespace does not match at all.
const QString PatternSynced = QStringLiteral("System clock synchronized:\\s(.+)\\s");
// Any '<name>.service active:' line counts, whatever the service name.
const QString PatternServiceActive = QStringLiteral(".+\\.service active:\\s(.+)\\s");
// What later timedatectl versions print in place of the line above.
const QString PatternNtpService = QStringLiteral("NTP service:\\s(.+)\\s");
// The first 'NTP=' anywhere in the text wins, and the capture runs to the end of its line.
const QString PatternNtpServer = QStringLiteral("NTP=(.+)");

// If the environment value is, for example, '/srv/t.conf', the runner uses that file with the
// scratch file '/srv/t.conf.new'; a blank or missing value falls back to the system paths.
std::shared_ptr<CommandRunner> defaultRunner()
{
    auto runner = std::make_shared<ProcessCommandRunner>();
    // A machine without the time service (the simulated lane) names a file of
    // its own; the scratch copy then lies beside it.
    const QString file = qEnvironmentVariable("KVET_TIMESYNCD_CONF").trimmed();
    runner->setConfigFile(file.isEmpty() ? Clock::ConfigFile : file);
    runner->setScratchFile(file.isEmpty() ? Clock::ScratchFile : file + QStringLiteral(".new"));
    return runner;
}

// Accepts dot-separated labels of 1 to 63 letters, digits or hyphens, none starting or ending with
// a hyphen, within 253 characters after one trailing dot is dropped. For example, 'a..b' fails on
// its empty middle label, and '.' alone becomes empty and fails.
bool isHostName(const QString& name)
{
    static const QRegularExpression label(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    QString host = name;
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.isEmpty() || host.size() > 253)
        return false;
    const QStringList labels = host.split(QLatin1Char('.'));
    for (const QString& l : labels)
        if (!label.match(l).hasMatch())
            return false;
    return true;
}

bool isAddress(const QString& text)
{
    static const QRegularExpression chars(QStringLiteral("^[0-9A-Fa-f:.]+$"));
    QHostAddress address;
    return chars.match(text).hasMatch() && address.setAddress(text);
}

} // namespace

// Delegates with the runner built by defaultRunner(), which runs real processes.
Clock::Clock(QObject* parent)
    : Clock(defaultRunner(), parent)
{
}

// The runner must be in place before readTimezones() and refresh() run, since both issue commands
// through it, so construction blocks for three commands: the zone list, the status and the file
// read.
Clock::Clock(std::shared_ptr<CommandRunner> runner, QObject* parent)
    : QObject(parent)
    , m_runner(std::move(runner))
{
    m_timezones = readTimezones();
    initTimer();
    refresh();
}

// From construction on, refresh() runs every RefreshInterval milliseconds until
// setRefreshInterval() changes or stops the timer.
void Clock::initTimer()
{
    connect(&m_timer, &QTimer::timeout, this, &Clock::refresh);
    m_timer.setSingleShot(false);
    m_timer.setInterval(RefreshInterval);
    m_timer.start();
}

// Trace: "sed -i 's/a b/c/' f" gives sed, -i, s/a b/c/ and f. There is no escape, so a quote
// character can never be part of an argument.
QStringList Clock::splitCommand(const QString& command)
{
    QStringList parts;
    QString current;
    bool inQuotes = false;
    bool pending = false; // a quoted empty text is an argument too
    for (const QChar c : command) {
        // Dropping the quote still sets pending, so '' alone yields an empty argument.
        if (c == QLatin1Char('\'')) {
            inQuotes = !inQuotes;
            pending = true;
        } else if (c == QLatin1Char(' ') && !inQuotes) {
            if (pending)
                parts << current;
            current.clear();
            pending = false;
        } else {
            current += c;
            pending = true;
        }
    }
    // An unclosed quote simply runs to the end; the text gathered so far becomes the last
    // argument.
    if (pending)
        parts << current;
    return parts;
}

// The first word becomes the program and the rest become its arguments; an empty command hands the
// runner an empty program name.
bool Clock::runCmd(const QString& command, int msec, QString* output)
{
    // Cleared first, so every failure path leaves the caller an empty string.
    if (output)
        output->clear();
    QStringList arguments = splitCommand(command);
    const QString program = arguments.isEmpty() ? QString() : arguments.takeFirst();
    const CommandRunner::Result result = m_runner->run(program, arguments, msec);
    switch (result.outcome) {
    case CommandRunner::NotStarted:
    case CommandRunner::TimedOut:
        qCritical().noquote().nospace() << Prefix
                                        << QStringLiteral("ERROR: Could not execute '%1' : error=%2")
                                               .arg(command)
                                               .arg(result.error);
        return false;
    case CommandRunner::Crashed:
        qCritical().noquote().nospace() << Prefix << QStringLiteral("ERROR: Command crashed '%1'").arg(command);
        return false;
    case CommandRunner::Finished:
        break;
    }
    // A nonzero exit counts as failure and its output is dropped, so a failing cat reads as an
    // empty file.
    if (result.exitCode != 0) {
        qCritical().noquote().nospace() << Prefix
                                        << QStringLiteral("ERROR: Command failed '%1' : exitCode=%2 ")
                                               .arg(command)
                                               .arg(result.exitCode);
        return false;
    }
    if (output) {
        // Decoding stops at the first NUL byte; 'abc' followed by NUL and 'x' becomes 'abc'.
        const int nul = result.output.indexOf('\0');
        *output = QString::fromUtf8(nul < 0 ? result.output : result.output.left(nul));
    }
    return true;
}

// Success is ignored: a failed command yields an empty string, which the capture patterns then
// fail to match.
QString Clock::executeCmd(const QString& command, int msec)
{
    QString output;
    runCmd(command, msec, &output);
    return output;
}

// Compiles the pattern on each call and returns group 1 of the first match, or a null string when
// nothing matches.
QString Clock::capture(const QString& text, const QString& pattern)
{
    const QRegularExpressionMatch match = QRegularExpression(pattern).match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}

// One zone per line; a trailing newline adds an empty last entry, and a failed command gives a
// list holding one empty string.
QStringList Clock::readTimezones()
{
    return executeCmd(QStringLiteral("timedatectl --no-pager list-timezones"), CommandTimeout)
        .split(QLatin1Char('\n'));
}

void Clock::refresh()
{
    refreshStatus();
    refreshConfig();
}

// Returns false when neither line appears, for instance when the status command failed.
bool Clock::serviceActive(const QString& status)
{
    const QRegularExpressionMatch old = QRegularExpression(PatternServiceActive).match(status);
    if (old.hasMatch())
        return old.captured(1).contains(QLatin1String("yes"));
    // "active" exactly: "inactive" contains it too.
    return capture(status, PatternNtpService).trimmed() == QLatin1String("active");
}

// A failed status command makes the zone empty and both flags false, and those are reported as
// changes like any other.
void Clock::refreshStatus()
{
    const QString status = executeCmd(QStringLiteral("timedatectl status"), CommandTimeout);

    const QString zone = capture(status, PatternTimezone);
    if (zone != m_timezone) {
        qInfo().noquote().nospace() << Prefix << "Timezone changed : " << zone;
        m_timezone = zone;
        emit timezoneChanged();
    }

    // Any captured text containing 'yes' counts as synced.
    const bool synced = capture(status, PatternSynced).contains(QLatin1String("yes"));
    if (synced != m_ntpSynced) {
        qInfo().noquote().nospace() << Prefix << "NTP sync changed : " << (synced ? "synced" : "not synced");
        m_ntpSynced = synced;
        emit ntpSyncedChanged();
    }

    const bool enabled = serviceActive(status);
    if (enabled != m_ntpEnabled) {
        qInfo().noquote().nospace() << Prefix << "NTP status changed : " << (enabled ? "enabled" : "disabled");
        m_ntpEnabled = enabled;
        emit ntpEnabledChanged();
    }
}

// The path is appended after a blank, so splitCommand makes it cat's single argument; a missing
// file or failed cat reports an empty server.
void Clock::refreshConfig()
{
    const QString text = executeCmd(QStringLiteral("cat ") + m_runner->configFile(), CommandTimeout);
    const QString server = capture(text, PatternNtpServer);
    if (server != m_ntpServer) {
        qInfo().noquote().nospace() << Prefix << "NTP server changed : " << server;
        m_ntpServer = server;
        emit ntpServerChanged();
    }
}

// Whether the zone took effect shows only through refreshStatus() afterwards; a zone the system
// rejects leaves the property and its signal unchanged.
void Clock::setTimezone(const QString& zone)
{
    if (zone == m_timezone)
        return;
    executeCmd(QStringLiteral("timedatectl set-timezone %1").arg(zone), CommandTimeout);
    refreshStatus();
}

// The early return compares with the last polled state, so a request right after an outside change
// is skipped until the next refresh.
void Clock::setNtpEnabled(bool on)
{
    if (on == m_ntpEnabled)
        return;
    qInfo().noquote().nospace() << Prefix << "Setting NTP : " << (on ? "enabled" : "disabled");
    executeCmd(QStringLiteral("timedatectl set-ntp %1").arg(on ? QStringLiteral("true") : QStringLiteral("false")),
               CommandTimeout);
    refreshStatus();
}

bool Clock::isValidNtpServer(const QString& server)
{
    if (server.isEmpty())
        return true; // no server at all
    const QStringList names = server.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (names.isEmpty() || server.startsWith(QLatin1Char(' ')) || server.endsWith(QLatin1Char(' ')))
        return false;
    for (const QString& name : names)
        if (!isHostName(name) && !isAddress(name))
            return false;
    return true;
}

// Both paths end in refreshConfig(), so ntpServer changes only when the value read back from the
// file differs.
void Clock::setNtpServer(const QString& server)
{
    if (server == m_ntpServer)
        return;
    // The text becomes part of an edit expression: anything beyond names
    // and addresses could turn it into a command.
    if (!isValidNtpServer(server)) {
        qWarning().noquote().nospace() << Prefix << "WARN: Refusing NTP server (not a list of host names or addresses) : "
                                       << server;
        refreshConfig();
        return;
    }
    qInfo().noquote().nospace() << Prefix << "Setting NTP server : " << server;
    writeNtpServer(server);
    refreshConfig();
}

// The edit turns every line beginning 'NTP=' or '#NTP=' into 'NTP=<server>'; an empty server
// writes 'NTP='. A file with no such line is copied back unchanged.
void Clock::writeNtpServer(const QString& server)
{
    const QString config = m_runner->configFile();
    const QString scratch = m_runner->scratchFile();
    // Only a fresh copy may be edited and put back: after a failed copy the
    // scratch file is stale or foreign, after a failed edit it is unchanged
    // or broken. Either way the system file and the service stay as they are.
    if (!runCmd(QStringLiteral("cp -f %1 %2").arg(config, scratch), CommandTimeout)) {
        qWarning().noquote().nospace() << Prefix << "WARN: NTP server not written : copy to " << scratch << " failed";
        return;
    }
    if (!runCmd(QStringLiteral("sed -i -E 's/^#?NTP=.*/NTP=%1/' %2").arg(server, scratch), CommandTimeout)) {
        qWarning().noquote().nospace() << Prefix << "WARN: NTP server not written : edit of " << scratch << " failed";
        return;
    }
    // From here on results are not checked: a failed copy back is still followed by the flush and
    // the restart.
    runCmd(QStringLiteral("cp -f %1 %2").arg(scratch, config), CommandTimeout);
    // A flush that hangs is killed at its limit; the restart still follows.
    runCmd(QStringLiteral("/bin/sync"), CommandTimeout);
    runCmd(QStringLiteral("systemctl restart systemd-timesyncd"), CommandTimeout);
}

// Switches synchronisation on if it is off, since setNtpEnabled() skips otherwise, then re-reads
// the status and the file; no separate sync command is sent.
void Clock::ntpSync()
{
    qInfo().noquote().nospace() << Prefix << "Requesting NTP sync";
    setNtpEnabled(true);
    refresh();
}

// Zero or less stops polling and stores interval 0. A positive value restarts the timer from now
// and refreshes at once; for example, 5000 polls every five seconds.
void Clock::setRefreshInterval(int msec)
{
    if (msec < 1) {
        m_timer.stop();
        m_timer.setInterval(0);
        return;
    }
    m_timer.setInterval(msec);
    m_timer.setSingleShot(false);
    m_timer.start();
    refresh();
}

} // namespace manager

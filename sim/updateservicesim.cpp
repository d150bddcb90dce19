/*
 * Simulates the update service as a small state machine. A check, a download started by "/trigger"
 * and an installation each play a list of progress steps, one per tick of a single-shot timer.
 * Along the way a version moves from the available slot into pending, and from pending into the
 * installed version. While a job runs, every request except "/status/get" is ignored; each state
 * change republishes the status and emits changed, and the end of each job emits scriptFinished.
 */
#include "sim/updateservicesim.h"

UpdateServiceSim::UpdateServiceSim(manager::MqttClient& client, const QString& baseTopic, QObject* parent)
    : ServiceSim(client, baseTopic, QStringLiteral("update"), parent)
{
    // Single-shot so that nextStep alone decides whether another tick follows; once a script ends,
    // the timer stays stopped and busy() turns false.
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &UpdateServiceSim::nextStep);
}

QList<UpdateServiceSim::Step> UpdateServiceSim::defaultInstallScript()
{
    return { { QStringLiteral("Preparing installation"), 10, Installing },
             { QStringLiteral("Installing"), 50, Installing },
             { QStringLiteral("Installing"), 90, Installing },
             { QStringLiteral("Installation complete"), 100, Installed } };
}

QJsonObject UpdateServiceSim::info() const
{
    return QJsonObject(); // the update service has no "/info"
}

QJsonObject UpdateServiceSim::status() const
{
    // An empty version is reported as "0" here, while toJson() shows it raw.
    return QJsonObject { { QStringLiteral("updateman"), true },
                         { QStringLiteral("service"), true },
                         { QStringLiteral("version"), m_version.isEmpty() ? QStringLiteral("0") : m_version },
                         { QStringLiteral("pending"), m_pending },
                         { QStringLiteral("state"), m_state } };
}

QJsonObject UpdateServiceSim::toJson() const
{
    return QJsonObject { { QStringLiteral("online"), !offline() },
                         { QStringLiteral("version"), m_version },
                         { QStringLiteral("pending"), m_pending },
                         { QStringLiteral("available"), m_available },
                         { QStringLiteral("state"), m_state },
                         { QStringLiteral("busy"), busy() } };
}

void UpdateServiceSim::setAvailable(const QString& version)
{
    m_available = version;
    emit changed();
}

void UpdateServiceSim::setVersion(const QString& version)
{
    m_version = version;
    publishStatus();
    emit changed();
}

// The step is clamped to at least 1, so failNext(104, 0) fails the first step; a code of 0
// disarms, since nextStep only acts on non-zero codes.
void UpdateServiceSim::failNext(int code, int atStep)
{
    m_failCode = code;
    m_failAt = qMax(1, atStep);
}

void UpdateServiceSim::reset()
{
    // Stopping the timer and clearing the job first keeps a pending tick from playing old steps
    // into the reset state; the step interval is kept.
    m_timer.stop();
    m_job = NoJob;
    m_version = QStringLiteral("1.0.0");
    m_pending.clear();
    m_available.clear();
    m_state = QStringLiteral("Idle");
    m_installScript.clear();
    m_failCode = 0;
    clearFaults();
    setOffline(false);
    publishStatus();
    emit changed();
}

void UpdateServiceSim::setState(const QString& state)
{
    m_state = state;
    publishStatus();
    emit changed();
}

bool UpdateServiceSim::isMessageTopic(const QString& suffix) const
{
    return suffix == QLatin1String("/status/get") || suffix == QLatin1String("/check")
        || suffix == QLatin1String("/install") || suffix == QLatin1String("/trigger");
}

void UpdateServiceSim::handleMessage(const Command& command, const QByteArray& payload, bool parsed)
{
    const QString& topic = command.method;
    if (topic == QLatin1String("/status/get")) {
        publishStatus();
        return;
    }
    // The test is on the job, not the timer, so commands stay refused until the final step has
    // been handled.
    if (m_job != NoJob) {
        log(QStringLiteral("busy, ignoring ") + topic);
        return;
    }
    if (topic == QLatin1String("/check")) {
        // Example: version 1.0.0 with available 1.1.0 makes 1.1.0 pending; available 1.0.0 or
        // empty leaves pending as it was.
        if (!m_available.isEmpty() && m_available != m_version)
            m_pending = m_available;
        play(CheckJob, { { QStringLiteral("Check complete"), 100, CheckDone } });
    } else if (topic == QLatin1String("/install")) {
        if (m_pending.isEmpty()) {
            log(QStringLiteral("nothing to install"));
            // The failure is only reported as progress; the state and the pending version stay as
            // they were.
            publishProgress({ QStringLiteral("No pending version"), 0, InstallFailed });
            return;
        }
        setState(QStringLiteral("Installing"));
        play(InstallJob, m_installScript.isEmpty() ? defaultInstallScript() : m_installScript);
    } else if (topic == QLatin1String("/trigger")) {
        const QString version = command.request.value(QStringLiteral("v")).toString();
        // The trigger needs a parsed payload with non-empty "v" and "uri"; the version waits in
        // m_downloading until the last download step.
        if (!parsed || version.isEmpty() || command.request.value(QStringLiteral("uri")).toString().isEmpty()) {
            log(QStringLiteral("malformed /trigger: ") + QString::fromUtf8(payload));
            return;
        }
        m_downloading = version;
        setState(QStringLiteral("Downloading"));
        play(DownloadJob, { { QStringLiteral("Downloading ") + version, 0, Downloading },
                            { QStringLiteral("Downloading ") + version, 50, Downloading },
                            { QStringLiteral("Download complete"), 100, Downloaded } });
    }
}

void UpdateServiceSim::play(Job job, const QList<Step>& steps)
{
    m_job = job;
    m_steps = steps;
    m_stepIndex = 0;
    // The first step comes one interval later, not at once.
    m_timer.start(m_stepMs);
}

void UpdateServiceSim::nextStep()
{
    if (m_job == NoJob || m_stepIndex >= m_steps.size())
        return;
    // The post-increment makes m_stepIndex the 1-based number of the step in hand, which is what
    // m_failAt is matched against.
    const Step step = m_steps.at(m_stepIndex++);
    // Example: failNext(104, 3) during the default install publishes 10 and 50, then "Installation
    // failed" at 90 with code 104 in place of the third step. Checks never fail, the code is
    // consumed so only one job fails, and an atStep beyond the script leaves it armed.
    if (m_failCode != 0 && m_job != CheckJob && m_stepIndex == m_failAt) {
        const Step failure { m_job == DownloadJob ? QStringLiteral("Download failed") : QStringLiteral("Installation failed"),
                             step.percent, m_failCode };
        m_failCode = 0;
        log(failure.description);
        // The state first, so that the failure is the last word.
        finishJob(failure);
        emit scriptFinished();
        return;
    }
    // Every step but the last is published here and schedules the next one; the last step goes
    // through the switch below.
    if (m_stepIndex < m_steps.size()) {
        publishProgress(step);
        m_timer.start(m_stepMs);
        return;
    }
    switch (m_job) {
    case CheckJob:
        publishProgress(step);
        m_job = NoJob;
        setState(m_pending.isEmpty() ? QStringLiteral("Idle") : QStringLiteral("Ready to install"));
        break;
    case DownloadJob:
        // Only a completed download makes the version pending; a failed one leaves pending
        // unchanged.
        m_pending = m_downloading;
        log(QStringLiteral("downloaded ") + m_pending);
        finishJob(step);
        break;
    case InstallJob:
        log(QStringLiteral("installed ") + m_pending);
        m_version = m_pending;
        m_pending.clear();
        finishJob(step);
        break;
    case NoJob:
        break;
    }
    emit scriptFinished();
}

void UpdateServiceSim::finishJob(const Step& last)
{
    // Codes 102 to 104 count as failure, and the state then returns to Idle even if a version is
    // still pending, as after a failed install.
    const bool failed = last.progress >= DownloadFailed && last.progress <= InstallFailed;
    m_job = NoJob;
    setState(!failed && !m_pending.isEmpty() ? QStringLiteral("Ready to install") : QStringLiteral("Idle"));
    publishProgress(last);
}

void UpdateServiceSim::publishProgress(const Step& step)
{
    publishEvent(QStringLiteral("/progress"), QJsonObject { { QStringLiteral("description"), step.description },
                                                            { QStringLiteral("percent"), step.percent },
                                                            { QStringLiteral("progress"), step.progress } });
}

void UpdateServiceSim::handleCommand(const Command& command)
{
    log(QStringLiteral("unknown request ") + command.method);
}

QJsonObject UpdateServiceSim::refusal(const SimFault& fault) const
{
    return QJsonObject { { QStringLiteral("error"), fault.text } };
}

QJsonObject UpdateServiceSim::invalidRequest() const
{
    return QJsonObject { { QStringLiteral("error"), QStringLiteral("Invalid request") } };
}

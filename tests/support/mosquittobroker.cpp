#include "tests/support/mosquittobroker.h"

#include "tests/support/procstatus.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// On the PATH, else where Debian puts the broker and its tools.
QString findProgram(const QString& name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(
            name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/usr/local/sbin")});
    return path;
}

QString brokerProgram()
{
    return findProgram(QStringLiteral("mosquitto"));
}

QString passwdProgram()
{
    return findProgram(QStringLiteral("mosquitto_passwd"));
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// The broker runs in a session of its own. In the test's process group a
// suspended broker would be woken by the kernel (SIGHUP, then SIGCONT) once
// that group became orphaned, as when the shell that started the suite in the
// background exits, and a silent broker would answer again.
class BrokerProcess : public QProcess
{
public:
    BrokerProcess() : m_parent(::getpid()) {}

protected:
    void setupChildProcess() override
    {
        ::setsid();
        // Outside the test's group a Ctrl-C no longer reaches the broker: it
        // goes when the test does, even a killed one. (The signal follows the
        // thread that started it; every user starts it from the main thread.)
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != m_parent)
            ::_exit(127);
    }

private:
    const pid_t m_parent;
};

} // namespace

MosquittoBroker::MosquittoBroker() = default;

MosquittoBroker::~MosquittoBroker()
{
    kill();
}

quint16 MosquittoBroker::freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

QString MosquittoBroker::configPath() const
{
    return m_dir.filePath(QStringLiteral("mosquitto.conf"));
}

bool MosquittoBroker::setCredentials(const QString& username, const QString& password)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    const QString program = passwdProgram();
    if (program.isEmpty()) {
        m_error = QStringLiteral("mosquitto_passwd not found");
        return false;
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, {QStringLiteral("-c"), QStringLiteral("-b"), m_dir.filePath(QStringLiteral("passwd")),
                      username, password});
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = QStringLiteral("mosquitto_passwd failed: ") + QString::fromLocal8Bit(p.readAll());
        p.kill();
        p.waitForFinished(1000);
        return false;
    }
    m_passwordFile = true;
    return true;
}

bool MosquittoBroker::writeConfig()
{
    QFile f(configPath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("cannot write ") + configPath();
        return false;
    }
    QStringList lines;
    lines << QStringLiteral("listener %1 127.0.0.1").arg(m_port);
    // Small messages must not wait for the delayed-ACK/Nagle dance.
    lines << QStringLiteral("set_tcp_nodelay true");
    lines << QStringLiteral("persistence false");
    lines << QStringLiteral("log_dest file %1").arg(m_dir.filePath(QStringLiteral("mosquitto.log")));
    lines << QStringLiteral("log_timestamp false");
    if (m_verbose)
        lines << QStringLiteral("log_type all");
    else
        lines << QStringLiteral("log_type error") << QStringLiteral("log_type warning")
              << QStringLiteral("log_type notice") << QStringLiteral("log_type information");
    if (m_passwordFile) {
        lines << QStringLiteral("allow_anonymous false");
        lines << QStringLiteral("password_file %1").arg(m_dir.filePath(QStringLiteral("passwd")));
    } else {
        lines << QStringLiteral("allow_anonymous true");
    }
    // Started as root, mosquitto would switch to its own user and could not
    // read our private temporary directory.
    if (::geteuid() == 0)
        lines << QStringLiteral("user root");
    lines << m_extraConfig;
    f.write(lines.join(QLatin1Char('\n')).toUtf8());
    f.write("\n");
    return f.flush();
}

bool MosquittoBroker::start(int timeoutMs)
{
    if (isRunning()) {
        m_error = QStringLiteral("already running");
        return false;
    }
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    // The port may be taken between probing and binding by a test running in
    // parallel; then the broker exits at once and another port is tried.
    QDeadlineTimer deadline(timeoutMs);
    for (int attempt = 0; attempt < 5 && !deadline.hasExpired(); ++attempt) {
        m_port = freePort();
        if (m_port == 0) {
            m_error = QStringLiteral("no free port");
            continue;
        }
        if (!writeConfig())
            return false;
        if (launch(int(qMax<qint64>(1, deadline.remainingTime()))))
            return true;
    }
    return false;
}

bool MosquittoBroker::restart(int timeoutMs)
{
    if (m_port == 0)
        return start(timeoutMs);
    if (isRunning())
        stop();
    // The old listener may still be going away: try again for a short while.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (launch(int(qMax<qint64>(1, deadline.remainingTime()))))
            return true;
        QThread::msleep(50);
    }
    return false;
}

bool MosquittoBroker::launch(int timeoutMs)
{
    const QString program = brokerProgram();
    if (program.isEmpty()) {
        m_error = QStringLiteral("mosquitto not found");
        return false;
    }
    m_process.reset(new BrokerProcess);
    m_process->setStandardOutputFile(m_dir.filePath(QStringLiteral("console.log")), QIODevice::Append);
    m_process->setStandardErrorFile(m_dir.filePath(QStringLiteral("console.log")), QIODevice::Append);
    m_process->start(program, {QStringLiteral("-c"), configPath()});
    if (!m_process->waitForStarted(qMin(timeoutMs, 5000))) {
        m_error = QStringLiteral("cannot start mosquitto: ") + m_process->errorString();
        reap(1000);
        return false;
    }
    if (!waitAccepting(timeoutMs)) {
        m_error = QStringLiteral("mosquitto not accepting on port %1: ").arg(m_port)
                + QString::fromLocal8Bit(readFile(m_dir.filePath(QStringLiteral("console.log"))).right(2000));
        reap(1000);
        return false;
    }
    m_error.clear();
    return true;
}

bool MosquittoBroker::waitAccepting(int timeoutMs)
{
    // Ready once the broker's own process listens on the port. A probe that
    // connects is no proof: another program may have taken the port between
    // the search for a free one and the broker's bind, and a loaded broker
    // is still starting then (it exits once its bind fails, and start()
    // tries another port).
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running)
            return false;
        if (procListensOn(m_process->processId(), m_port))
            return true;
        if (m_process->waitForFinished(int(qBound<qint64>(1, deadline.remainingTime(), 10))))
            return false;
    }
    return false;
}

void MosquittoBroker::reap(int timeoutMs)
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(timeoutMs);
    }
    m_process.reset();
}

void MosquittoBroker::stop(int timeoutMs)
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(timeoutMs))
            reap(timeoutMs);
    }
    m_process.reset();
}

void MosquittoBroker::kill(int timeoutMs)
{
    reap(timeoutMs);
}

bool MosquittoBroker::suspend(int timeoutMs)
{
    if (!isRunning()) {
        m_error = QStringLiteral("not running");
        return false;
    }
    ::kill(pid_t(m_process->processId()), SIGSTOP);
    // The stop takes effect once the kernel next looks at the broker, which a
    // loaded machine may put off.
    QDeadlineTimer deadline(timeoutMs);
    while (!isSuspended()) {
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("mosquitto not stopped, state '%1'")
                          .arg(QLatin1Char(procState(m_process->processId())));
            return false;
        }
        QThread::msleep(5);
    }
    return true;
}

bool MosquittoBroker::isSuspended() const
{
    return isRunning() && procState(m_process->processId()) == 'T';
}

void MosquittoBroker::resume()
{
    if (isRunning())
        ::kill(pid_t(m_process->processId()), SIGCONT);
}

bool MosquittoBroker::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

qint64 MosquittoBroker::pid() const
{
    return m_process ? m_process->processId() : 0;
}

QString MosquittoBroker::log() const
{
    QByteArray all = readFile(m_dir.filePath(QStringLiteral("mosquitto.log")));
    all = all.mid(int(qMin<qint64>(m_logOffset, all.size())));
    return QString::fromUtf8(all);
}

void MosquittoBroker::clearLog()
{
    m_logOffset = readFile(m_dir.filePath(QStringLiteral("mosquitto.log"))).size();
}

int MosquittoBroker::logCount(const QString& text) const
{
    return log().count(text);
}

bool MosquittoBroker::waitForLog(const QString& text, int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (logCount(text) >= count)
            return true;
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

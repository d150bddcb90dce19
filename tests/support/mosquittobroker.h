#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A private mosquitto broker for tests and benchmarks: listens on a free
// 127.0.0.1 port with a config of its own in a temporary directory, so tests
// can run in parallel and never touch a system broker.
//
//     MosquittoBroker broker;
//     QVERIFY2(broker.start(), qPrintable(broker.errorString()));
//     client.setPort(broker.port());
//     broker.kill();        // dies like a crash (SIGKILL)
//     broker.restart();     // same port, same config, fresh memory
//
// Every wait inside is bounded (see startTimeoutMs). The broker runs in a
// session of its own and is killed when the object goes away (or the
// program that started it dies).
class MosquittoBroker
{
public:
    MosquittoBroker();
    ~MosquittoBroker();

    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Before start(): require this user name and password (anonymous
    // clients are then refused with "not authorised"). Runs mosquitto_passwd.
    bool setCredentials(const QString& username, const QString& password);
    // Before start(): log every packet (SUBSCRIBE, PUBLISH...) to log().
    void setVerbose(bool verbose) { m_verbose = verbose; }
    // Before start(): extra lines for the config file.
    void addConfigLine(const QString& line) { m_extraConfig << line; }

    // Picks a free port, starts the broker and waits until it accepts TCP
    // connections. False (see errorString()) when that fails in time.
    bool start(int timeoutMs = 10000);
    // Starts the broker again on the port it had before (after stop/kill).
    bool restart(int timeoutMs = 10000);
    // SIGTERM: clients get their sockets closed, wills are published.
    void stop(int timeoutMs = 5000);
    // SIGKILL: like a crash.
    void kill(int timeoutMs = 5000);

    // SIGSTOP / SIGCONT: the broker's sockets stay open but nothing answers
    // (only keep-alive can tell). suspend() returns once the broker is seen
    // stopped (false, see errorString(), when not in time).
    bool suspend(int timeoutMs = 5000);
    void resume();
    // Stopped right now (by suspend() and not woken since).
    bool isSuspended() const;

    bool isRunning() const;
    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    qint64 pid() const;
    QString errorString() const { return m_error; }
    QString configPath() const;

    // The broker's log file (and anything it printed) so far.
    QString log() const;
    // Waits (processing events) until the log holds `text` at least `count`
    // times. Only meaningful with verbose logging for packet lines.
    bool waitForLog(const QString& text, int count = 1, int timeoutMs = 5000) const;
    int logCount(const QString& text) const;
    // Forgets the log so far (log() and waitForLog() see only later lines).
    void clearLog();

    // A port nobody listens on right now (127.0.0.1).
    static quint16 freePort();

private:
    bool writeConfig();
    bool launch(int timeoutMs);
    bool waitAccepting(int timeoutMs);
    void reap(int timeoutMs);

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    bool m_verbose = false;
    bool m_passwordFile = false;
    QStringList m_extraConfig;
    QString m_error;
    qint64 m_logOffset = 0;
};

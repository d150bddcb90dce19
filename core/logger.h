#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QVector>

#include <functional>

namespace manager
{

// Process-wide replacement of Qt's message output: every line gets the
// seconds since installation in front and goes to syslog and/or stderr.
class Logger
{
public:
    enum Level {
        LogError = 0,   // critical and fatal
        LogWarning = 1, // + warnings
        LogInfo = 2,    // + information (default)
        LogDebug = 3,   // + debug
        LogAll = 4      // everything, also Qt's own "qt." categories
    };

    // Where finished lines go. The defaults write to syslog(3) and stderr;
    // tests replace them to read the output without touching the system log.
    using SyslogSink = std::function<void(int priority, const QByteArray& line)>;
    using StderrSink = std::function<void(const QByteArray& line)>;
    // Wall-clock time in milliseconds.
    using Clock = std::function<double()>;

    // Not synchronised: the first call must happen before other threads log.
    static Logger* instance();

    QMutex* getMutex();
    bool getSyslog() const;
    bool getStderr() const;
    double getStartTime() const;

    void setSyslog(bool enabled);
    void setStderr(bool enabled);
    void setColor(bool enabled);
    void setLevel(Level level);
    void setLevel(int level);

    // An empty function restores the default output.
    void setSyslogSink(SyslogSink sink);
    void setStderrSink(StderrSink sink);
    // Replaces the time source and restarts the time base from it; an empty
    // function restores the wall clock.
    void setClock(Clock clock);

    // While the outputs are being chosen (the "log/" settings applied one by
    // one), messages are kept instead of written; release() writes them, in
    // order and with their own time stamps, through the outputs, pattern and
    // level then in force. A fatal message is never kept.
    void hold();
    void release();

    // Internal to the message handler (called with the mutex held).
    bool keep(QtMsgType type, const QMessageLogContext& context, const QString& message, double seconds);
    void writeSyslog(int priority, const QByteArray& line) const;
    void writeStderr(const QByteArray& line) const;
    double now() const;

    static const char* plainPattern();
    static QByteArray colorPattern();
    static QString filterRules(Level level);

private:
    Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void writeKept();

    QMutex mMutex;
    bool mSyslog;
    bool mStderr;
    double mStartTime;

    SyslogSink mSyslogSink;
    StderrSink mStderrSink;
    Clock mClock;

    struct Kept {
        QtMsgType type;
        QByteArray file;
        int line;
        QByteArray function;
        QByteArray category;
        QString message;
        double seconds;
    };
    bool mHolding = false;
    QVector<Kept> mKept;
    int mDropped = 0;

    static Logger* mInstance;
};

} // namespace manager

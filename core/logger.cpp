/*
 * Installs a process-wide Qt message handler that puts the seconds since start in front of each
 * formatted message and sends it to syslog and/or stderr, through replaceable sinks and clock. The
 * handler and every setter share one mutex. Under it the handler either keeps the message while
 * hold() is in force or writes it at once. release() replays kept messages under the category
 * filters, pattern and outputs then in force, and reports how many went over the limit. Levels
 * work through QLoggingCategory filter rules, colour through the message pattern.
 */
#include "core/logger.h"

#include <QLoggingCategory>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <syslog.h>

namespace manager
{

Logger* Logger::mInstance = nullptr;

namespace
{

// Example: 12 s and 500000000 ns give (12e9 + 5e8) / 1e6 = 12500 ms.
double millis()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double(ts.tv_sec) * 1e9 + double(ts.tv_nsec)) / 1e6;
}

// Three decimals, padded to nine columns: 12.5 gives "[   12.500] "; longer values widen the
// field.
QByteArray stamp(double seconds)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "[%9.03f] ", seconds);
    return QByteArray(buf);
}

// A kept message is no longer than this many: a setup that logs in a loop
// must not fill the memory.
const int MaxKept = 1000;

void write(Logger* logger, QtMsgType type, const QMessageLogContext& context, const QString& message,
           double seconds)
{
    // The pattern set by setColor is applied here.
    const QByteArray text = qFormatLogMessage(type, context, message).toUtf8();
    const QByteArray head = stamp(seconds);

    // Only syslog lines get a level tag; info lines carry none.
    if (logger->getSyslog()) {
        int priority = -1;
        const char* tag = "";
        switch (type) {
        case QtDebugMsg:
            priority = LOG_DEBUG;
            tag = "[debug] ";
            break;
        case QtWarningMsg:
            priority = LOG_WARNING;
            tag = "[warning] ";
            break;
        case QtCriticalMsg:
            priority = LOG_CRIT;
            tag = "[error] ";
            break;
        case QtFatalMsg:
            priority = LOG_ERR;
            tag = "[fatal] ";
            break;
        case QtInfoMsg:
            priority = LOG_INFO;
            break;
        }
        if (priority >= 0)
            logger->writeSyslog(priority, head + tag + text);
    }

    // Stderr lines get a newline and no tag.
    if (logger->getStderr())
        logger->writeStderr(head + text + '\n');
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    Logger* logger = Logger::instance();
    logger->getMutex()->lock();

    // Example: start at 1000 ms, now at 3500 ms, gives 2.5 s.
    const double seconds = (logger->now() - logger->getStartTime()) / 1000.0;
    // keep() returns true when the message was stored or counted as dropped; false means write it
    // now.
    if (!logger->keep(type, context, message, seconds))
        write(logger, type, context, message, seconds);

    if (type == QtFatalMsg)
        std::abort(); // the mutex stays locked: nothing else may log after this

    logger->getMutex()->unlock();
}

} // namespace

// Defaults: syslog on, stderr off, plain pattern, info level; the handler is installed last.
Logger::Logger() : mSyslog(true), mStderr(false), mStartTime(millis())
{
    setColor(false);
    setLevel(LogInfo);
    qInstallMessageHandler(handler);
}

Logger* Logger::instance()
{
    if (!mInstance)
        mInstance = new Logger();
    return mInstance;
}

QMutex* Logger::getMutex()
{
    return &mMutex;
}

bool Logger::getSyslog() const
{
    return mSyslog;
}

bool Logger::getStderr() const
{
    return mStderr;
}

double Logger::getStartTime() const
{
    return mStartTime;
}

void Logger::setSyslog(bool enabled)
{
    QMutexLocker lock(&mMutex);
    mSyslog = enabled;
}

void Logger::setStderr(bool enabled)
{
    QMutexLocker lock(&mMutex);
    mStderr = enabled;
}

const char* Logger::plainPattern()
{
    // Only fatal messages carry function, file, line and thread details; the rest are the bare
    // message.
    return "%{if-fatal}%{function} at %{file}:%{line} (%{pid}:%{threadid}:%{qthreadptr}) - %{endif}"
           "%{message}";
}

QByteArray Logger::colorPattern()
{
    // Puts the category in front and wraps all but info messages in ANSI colour escapes, each
    // closed by a reset to the default foreground.
    return QByteArray("%{if-category}[%{category}] %{endif}"
                      "%{if-info}%{message}%{endif}"
                      "%{if-warning}\x1b[33m%{message}\x1b[39m%{endif}"
                      "%{if-debug}\x1b[35m%{message}\x1b[39m%{endif}"
                      "%{if-critical}\x1b[31m%{message}\x1b[39m%{endif}"
                      "%{if-fatal}%{function} at %{file}:%{line} (%{pid}:%{threadid}:%{qthreadptr}) - "
                      "\x1b[31m%{message}\x1b[39m%{endif}");
}

void Logger::setColor(bool enabled)
{
    QMutexLocker lock(&mMutex);
    qSetMessagePattern(enabled ? QString::fromLatin1(colorPattern()) : QString::fromLatin1(plainPattern()));
}

// QLoggingCategory applies rules in order, a later one overriding an earlier: everything is
// enabled, then lower levels and the "qt." categories are turned off. Critical is never turned
// off, so errors pass at every level. Example, LogWarning: "*=true", "*.info=false",
// "*.debug=false", "qt.*=false".
QString Logger::filterRules(Level level)
{
    QStringList rules;
    switch (level) {
    case LogError:
        rules << "*=true"
              << "*.warning=false"
              << "*.info=false"
              << "*.debug=false"
              << "qt.*=false";
        break;
    case LogWarning:
        rules << "*=true"
              << "*.info=false"
              << "*.debug=false"
              << "qt.*=false";
        break;
    case LogInfo:
        rules << "*=true"
              << "*.debug=false"
              << "qt.*=false";
        break;
    case LogDebug:
        rules << "*=true"
              << "qt.*=false";
        break;
    case LogAll:
        rules << "*=true";
        break;
    }
    return rules.join('\n');
}

void Logger::setLevel(Level level)
{
    // An out-of-range value leaves the level unchanged.
    if (level < LogError || level > LogAll)
        return;
    QMutexLocker lock(&mMutex);
    QLoggingCategory::setFilterRules(filterRules(level));
}

void Logger::setLevel(int level)
{
    // LogInfo and any unknown number fall to the default; a level of 7 gives info.
    switch (level) {
    case LogError:
    case LogWarning:
    case LogDebug:
    case LogAll:
        setLevel(static_cast<Level>(level));
        break;
    default:
        setLevel(LogInfo);
        break;
    }
}

void Logger::setSyslogSink(SyslogSink sink)
{
    QMutexLocker lock(&mMutex);
    mSyslogSink = std::move(sink);
}

void Logger::setStderrSink(StderrSink sink)
{
    QMutexLocker lock(&mMutex);
    mStderrSink = std::move(sink);
}

void Logger::setClock(Clock clock)
{
    QMutexLocker lock(&mMutex);
    mClock = std::move(clock);
    // Set after the new clock so the base comes from it; the messages that follow are stamped
    // relative to it.
    mStartTime = now();
}

void Logger::hold()
{
    QMutexLocker lock(&mMutex);
    mHolding = true;
}

void Logger::release()
{
    QMutexLocker lock(&mMutex);
    writeKept();
}

// Called with the mutex held.
void Logger::writeKept()
{
    // Holding ends here, also when reached from keep() for a fatal message.
    mHolding = false;
    for (const Kept& kept : qAsConst(mKept)) {
        // Kept under the level in force when it was logged: the level in
        // force now decides.
        const QLoggingCategory category(kept.category.constData());
        if (!category.isEnabled(kept.type))
            continue;
        // A null array stands for a null pointer in the original context, so the pattern sees the
        // same absent fields.
        const QMessageLogContext context(kept.file.isNull() ? nullptr : kept.file.constData(), kept.line,
                                         kept.function.isNull() ? nullptr : kept.function.constData(),
                                         kept.category.constData());
        write(this, kept.type, context, kept.message, kept.seconds);
    }
    mKept.clear();
    if (mDropped > 0) {
        // Stamped with the current time, after the replayed messages.
        write(this, QtWarningMsg, QMessageLogContext(),
              QStringLiteral("[Logger] WARN: Early messages dropped : %1").arg(mDropped),
              (now() - mStartTime) / 1000.0);
        mDropped = 0;
    }
}

bool Logger::keep(QtMsgType type, const QMessageLogContext& context, const QString& message, double seconds)
{
    if (!mHolding)
        return false;
    if (type == QtFatalMsg) {
        // Kept messages go out first so the order holds; the handler then writes the fatal message
        // and aborts.
        writeKept(); // then the fatal message itself, at once
        return false;
    }
    // Past the limit messages are only counted: 1005 messages while held replay 1000 and the note
    // reports 5.
    if (mKept.size() >= MaxKept) {
        ++mDropped;
        return true;
    }
    // The context's strings are copied into owned arrays, since the record outlives this call; a
    // missing category is stored as "default" so writeKept can rebuild it by name.
    mKept.append({type, QByteArray(context.file), context.line, QByteArray(context.function),
                  QByteArray(context.category ? context.category : "default"), message, seconds});
    return true;
}

void Logger::writeSyslog(int priority, const QByteArray& line) const
{
    if (mSyslogSink)
        mSyslogSink(priority, line);
    else
        ::syslog(priority, "%s", line.constData());
}

void Logger::writeStderr(const QByteArray& line) const
{
    if (mStderrSink) {
        mStderrSink(line);
    } else {
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        // Flushed after each line so stderr output appears at once.
        std::fflush(stderr);
    }
}

double Logger::now() const
{
    return mClock ? mClock() : millis();
}

} // namespace manager

/*
 * Routes Qt log messages into the innermost live LogCapture through one process-wide handler.
 * Captures nest as a stack via s_current and m_outer, guarded by s_lock, so they must be destroyed
 * innermost first. Non-debug messages are passed on to the handler that was installed before the
 * outermost capture. Queries work on a copy of the list taken under the lock.
 */
#include "tests/support/logcapture.h"

#include <QMutexLocker>

QMutex LogCapture::s_lock;
LogCapture* LogCapture::s_current = nullptr;

LogCapture::LogCapture()
{
    QMutexLocker locker(&s_lock);
    m_outer = s_current;
    s_current = this;
    // For a nested capture, the returned handler is LogCapture::handler itself. Forwarding to it
    // would recurse, which is why the next line uses the outer capture's target instead.
    m_replaced = qInstallMessageHandler(&LogCapture::handler);
    // Nested: pass messages on to what the outer capture passes them to.
    m_previous = m_outer ? m_outer->m_previous : m_replaced;
}

LogCapture::~LogCapture()
{
    QMutexLocker locker(&s_lock);
    // For an inner capture this reinstalls the same handler, so the outer capture keeps receiving
    // messages.
    qInstallMessageHandler(m_replaced);
    s_current = m_outer;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // The forwarding target is read under the lock but called after the lock is released. A
    // forwarding handler that logs again therefore cannot block on the non-recursive mutex.
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker locker(&s_lock);
        if (!s_current)
            return;
        s_current->m_messages.append(qMakePair(type, text));
        previous = s_current->m_previous;
    }
    // Debug messages are recorded but never forwarded.
    if (previous && type != QtDebugMsg)
        previous(type, context, text);
}

QString LogCapture::levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("debug");
    case QtInfoMsg:
        return QStringLiteral("info");
    case QtWarningMsg:
        return QStringLiteral("warning");
    case QtCriticalMsg:
        return QStringLiteral("critical");
    case QtFatalMsg:
        return QStringLiteral("fatal");
    }
    return QStringLiteral("unknown");
}

// The helpers below all iterate this locked copy rather than the live list.
QList<QPair<QtMsgType, QString>> LogCapture::messages() const
{
    QMutexLocker locker(&s_lock);
    return m_messages;
}

QStringList LogCapture::all() const
{
    QStringList out;
    for (const auto& m : messages())
        out << m.second;
    return out;
}

QStringList LogCapture::lines(QtMsgType type) const
{
    QStringList out;
    for (const auto& m : messages())
        if (m.first == type)
            out << m.second;
    return out;
}

// A warning with the text "disk full" becomes "warning disk full".
QStringList LogCapture::tagged() const
{
    QStringList out;
    for (const auto& m : messages())
        out << levelName(m.first) + QLatin1Char(' ') + m.second;
    return out;
}

int LogCapture::count(QtMsgType type, const QString& text) const
{
    int n = 0;
    for (const auto& m : messages())
        if (m.first == type && m.second == text)
            ++n;
    return n;
}

QStringList LogCapture::startingWith(const QString& prefix) const
{
    QStringList out;
    for (const auto& m : messages())
        if (m.second.startsWith(prefix))
            out << m.second;
    return out;
}

// The filter runs over tagged lines, so part can also match a level name such as "warning".
QStringList LogCapture::matching(const QString& part) const
{
    return tagged().filter(part);
}

void LogCapture::clear()
{
    QMutexLocker locker(&s_lock);
    m_messages.clear();
}

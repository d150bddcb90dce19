/*
 * Captures Qt log messages so tests can look for them. Constructing a capture installs a static
 * handler and keeps the previous one; destroying it restores that handler. Only the most recent
 * capture is current, through s_current. The handler appends each message's type and text to it
 * and forwards non-debug messages to the previous handler. count matches type and full text
 * exactly, while startingWith ignores the type.
 */
#pragma once

// Records every log message while it lives (and still passes them on), so
// tests can look for exact log lines.

#include <QList>
#include <QPair>
#include <QString>
#include <QtGlobal>

class LogCapture
{
public:
    LogCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }

    // Copying is disabled because s_current points at this very instance and the destructor
    // reinstalls the saved handler.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool contains(QtMsgType type, const QString& text) const { return count(type, text) > 0; }
    int count(QtMsgType type, const QString& text) const
    {
        int n = 0;
        for (const auto& m : m_messages)
            if (m.first == type && m.second == text)
                ++n;
        return n;
    }
    // Messages that start with `prefix`, any level.
    QStringList startingWith(const QString& prefix) const
    {
        QStringList list;
        for (const auto& m : m_messages)
            if (m.second.startsWith(prefix))
                list << m.second;
        return list;
    }
    void clear() { m_messages.clear(); }
    const QList<QPair<QtMsgType, QString>>& messages() const { return m_messages; }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (s_current) {
            s_current->m_messages.append(qMakePair(type, text));
            // Debug messages are recorded but not forwarded, so they appear only in the capture.
            if (s_current->m_previous && type != QtDebugMsg)
                s_current->m_previous(type, context, text);
        }
    }

    static inline LogCapture* s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QList<QPair<QtMsgType, QString>> m_messages;
};

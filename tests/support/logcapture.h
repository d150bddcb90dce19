#pragma once

#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records every log message of the process while it lives, so tests can look
// for exact log lines. Messages other than debug still go on to the handler
// that was installed before (QtTest's, or a test's own quiet handler), so
// QTest::ignoreMessage keeps working for them. Messages may come from any
// thread. Captures may nest; the innermost one records.
//
//     LogCapture log;
//     ... code under test ...
//     QVERIFY(log.contains(QtWarningMsg, "[X] WARN: exact text"));
//     QCOMPARE(log.matching("[X]"), QStringList{"warning [X] WARN: exact text"});
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every message so far, in order, with its level.
    QList<QPair<QtMsgType, QString>> messages() const;
    // The texts of every message, or of one level only.
    QStringList all() const;
    QStringList lines(QtMsgType type) const;
    // Each message as "<level> <text>", the level being one of "debug",
    // "info", "warning", "critical", "fatal".
    QStringList tagged() const;

    // Exact text at one level.
    bool contains(QtMsgType type, const QString& text) const { return count(type, text) > 0; }
    int count(QtMsgType type, const QString& text) const;
    // Texts that start with `prefix`, any level.
    QStringList startingWith(const QString& prefix) const;
    // Tagged lines that contain `part` anywhere; `part` may begin with the
    // level word ("info [MqttClient] Connected"), or be any piece of a text.
    QStringList matching(const QString& part) const;
    int count(const QString& part) const { return matching(part).size(); }

    void clear();

    static QString levelName(QtMsgType type);

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);

    // Guards s_current and every capture's messages: the handler may run in
    // any thread while the capture is being read or destroyed.
    static QMutex s_lock;
    static LogCapture* s_current;
    LogCapture* m_outer = nullptr;
    QtMessageHandler m_replaced = nullptr; // reinstalled at the end
    QtMessageHandler m_previous = nullptr; // where messages go on to
    QList<QPair<QtMsgType, QString>> m_messages;
};

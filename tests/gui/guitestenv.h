#pragma once

// What a GUI manager under test needs around it: a folder of its own as
// working directory (the lane's database lies there), the simulated board,
// a clock that runs no system command, the event log in that folder, and
// every log line of the process kept for reading. Header only.

#include "core/config.h"
#include "core/logger.h"
#include "gui/guimanager.h"
#include "system/commandrunner.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QTemporaryDir>

#include <memory>

namespace guitest
{

struct NoCommands : manager::CommandRunner
{
    Result run(const QString&, const QStringList&, int) override { return Result(); }
};

inline QMutex& logMutex()
{
    static QMutex mutex;
    return mutex;
}

inline QList<QByteArray>& logLines()
{
    static QList<QByteArray> lines;
    return lines;
}

// Sends the logger's output to the list above (never to the machine's log).
inline void captureLog()
{
    manager::Logger* logger = manager::Logger::instance();
    logger->setSyslogSink([](int, const QByteArray& line) {
        QMutexLocker lock(&logMutex());
        logLines() << line;
    });
    logger->setStderrSink([](const QByteArray& line) {
        QMutexLocker lock(&logMutex());
        logLines() << line.trimmed();
    });
}

inline void clearLog()
{
    QMutexLocker lock(&logMutex());
    logLines().clear();
}

inline QByteArray logText()
{
    QMutexLocker lock(&logMutex());
    QByteArray all;
    for (const QByteArray& line : qAsConst(logLines()))
        all += line + '\n';
    return all;
}

inline int logCount(const QByteArray& text)
{
    QMutexLocker lock(&logMutex());
    int n = 0;
    for (const QByteArray& line : qAsConst(logLines()))
        n += line.contains(text) ? 1 : 0;
    return n;
}

class Env
{
public:
    Env()
    {
        m_previous = QDir::currentPath();
        QDir::setCurrent(m_dir.path());
        QFile board(boardFile());
        if (board.open(QIODevice::WriteOnly))
            board.write("0=0\n1=0\n");
        qputenv("KVET_BOARD", ("sim:" + boardFile()).toLocal8Bit());
    }
    ~Env() { QDir::setCurrent(m_previous); }

    bool isValid() const { return m_dir.isValid(); }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString configPath() const { return path(QStringLiteral("gui.conf")); }
    QString boardFile() const { return path(QStringLiteral("board-inputs")); }

    // The configuration file: logging into the capture, the given broker,
    // English screens, a free camera push port (test programs run side by
    // side), and whatever else the test adds.
    void writeConfig(quint16 port, const QByteArray& extra = QByteArray(), int level = 3) const
    {
        QFile file(configPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        file.write("[log]\nlevel=" + QByteArray::number(level)
                   + "\nsyslog=true\nstderr=false\n[gui]\nlocale=en_US\n[cameras]\nserverPort=0\n[mqtt]\nhost=127.0.0.1\nport="
                   + QByteArray::number(port) + "\nbase=test/ui\n" + extra);
    }

    GUIManager::Options options() const
    {
        GUIManager::Options options;
        options.platform.clockRunner = std::make_shared<NoCommands>();
        options.eventDirectory = m_dir.path();
        return options;
    }

private:
    QTemporaryDir m_dir;
    QString m_previous;
};

} // namespace guitest

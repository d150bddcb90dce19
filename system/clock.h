#pragma once

#include "system/commandrunner.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace manager {

// Shows and changes the time zone and the NTP time synchronisation of the
// Linux system through its commands. The properties mirror what the system
// reports: requests never set them directly.
//
// Each command blocks the event loop, for at most CommandTimeout.
class Clock : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList timezones READ timezones NOTIFY timezonesChanged)
    Q_PROPERTY(QString timezone READ timezone WRITE setTimezone NOTIFY timezoneChanged)
    Q_PROPERTY(QString ntpServer READ ntpServer WRITE setNtpServer NOTIFY ntpServerChanged)
    Q_PROPERTY(bool ntpEnabled READ ntpEnabled WRITE setNtpEnabled NOTIFY ntpEnabledChanged)
    Q_PROPERTY(bool ntpSynced READ ntpSynced NOTIFY ntpSyncedChanged)
    Q_PROPERTY(int refreshInterval READ refreshInterval WRITE setRefreshInterval NOTIFY ntpSyncedChanged)

public:
    static const QString ConfigFile;
    static const QString ScratchFile;
    static constexpr int CommandTimeout = 1000;
    static constexpr int RefreshInterval = 10000;

    explicit Clock(QObject* parent = nullptr);
    // Runs every command through `runner`, on the files it names. (No
    // default parent: Clock(nullptr) stays the plain constructor.)
    Clock(std::shared_ptr<CommandRunner> runner, QObject* parent);

    QStringList timezones() const { return m_timezones; }
    QString timezone() const { return m_timezone; }
    QString ntpServer() const { return m_ntpServer; }
    bool ntpEnabled() const { return m_ntpEnabled; }
    bool ntpSynced() const { return m_ntpSynced; }
    int refreshInterval() const { return m_timer.interval() / 1000; }

    void setTimezone(const QString& zone);
    void setNtpServer(const QString& server);
    void setNtpEnabled(bool on);
    void setRefreshInterval(int msec);

    // A blank-separated list of host names and addresses (possibly empty):
    // the only text that may go into the edit of the synchronisation file.
    static bool isValidNtpServer(const QString& server);
    // The command line split at blanks; a text in single quotes is one
    // argument without its quotes.
    static QStringList splitCommand(const QString& command);
    static QString capture(const QString& text, const QString& pattern);

public slots:
    void ntpSync();
    void refresh();

signals:
    void timezonesChanged();
    void timezoneChanged();
    void ntpServerChanged();
    void ntpEnabledChanged();
    void ntpSyncedChanged();

private:
    QString executeCmd(const QString& command, int msec);
    // True when the command ended with exit code 0.
    bool runCmd(const QString& command, int msec, QString* output = nullptr);
    QStringList readTimezones();
    void refreshStatus();
    void refreshConfig();
    void writeNtpServer(const QString& server);
    void initTimer();
    static bool serviceActive(const QString& status);

    std::shared_ptr<CommandRunner> m_runner;
    QStringList m_timezones;
    QString m_timezone;
    QString m_ntpServer;
    bool m_ntpEnabled = false;
    bool m_ntpSynced = false;
    QTimer m_timer;
};

} // namespace manager

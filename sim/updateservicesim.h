#pragma once

#include "sim/servicesim.h"

#include <QList>
#include <QTimer>

// Simulated software update service.
//
// Topics under the base (e.g. "zarn/update"): retained "/status"
// {"updateman", "service", "version", "pending", "state"} (no "/info");
// "/progress" {"description", "percent", "progress"}. Plain messages
// "/status/get", "/check", "/install" (empty) and "/trigger" {"v", "uri",
// "md5", "at"}. A check, a download and an installation play a script of
// progress steps, one every stepMs; see sim/README.md for the codes.
class UpdateServiceSim : public ServiceSim
{
    Q_OBJECT

public:
    struct Step
    {
        QString description;
        int percent = 0;
        int progress = 0; // code
    };

    // The simulator's progress codes; the terminal knows 102-104 (failed)
    // and 204 (installed).
    enum Code {
        CheckDone = 200,
        Downloading = 201,
        Downloaded = 202,
        Installing = 203,
        Installed = 204,
        DownloadFailed = 102,
        ChecksumFailed = 103,
        InstallFailed = 104
    };

    explicit UpdateServiceSim(manager::MqttClient& client, const QString& baseTopic = QStringLiteral("zarn/update"),
                              QObject* parent = nullptr);

    QString version() const { return m_version; }
    QString pending() const { return m_pending; }
    QString state() const { return m_state; }
    // The version the next check finds ("" none).
    QString available() const { return m_available; }
    void setAvailable(const QString& version);
    void setVersion(const QString& version);
    void setStepMs(int msec) { m_stepMs = qMax(0, msec); }
    int stepMs() const { return m_stepMs; }
    // Replaces the steps of the next installation (the last one decides);
    // an empty list brings back the default script.
    void setInstallScript(const QList<Step>& steps) { m_installScript = steps; }
    // The next download or installation fails with this code (102-104) at
    // step `atStep`; 0 clears.
    void failNext(int code, int atStep = 1);
    bool busy() const { return m_timer.isActive(); }
    void reset();

    QJsonObject info() const override;
    QJsonObject status() const override;
    QJsonObject toJson() const;

    static QList<Step> defaultInstallScript();

signals:
    void changed();
    void scriptFinished();

protected:
    void handleCommand(const Command& command) override;
    QJsonObject refusal(const SimFault& fault) const override;
    QJsonObject invalidRequest() const override;
    bool isMessageTopic(const QString& suffix) const override;
    void handleMessage(const Command& command, const QByteArray& payload, bool parsed) override;

private:
    enum Job { NoJob, CheckJob, DownloadJob, InstallJob };
    void play(Job job, const QList<Step>& steps);
    void nextStep();
    // Reports the end: the status first, then the last progress step.
    void finishJob(const Step& last);
    void publishProgress(const Step& step);
    void setState(const QString& state);

    QString m_version = QStringLiteral("1.0.0");
    QString m_pending;
    QString m_available;
    QString m_state = QStringLiteral("Idle");
    QString m_downloading; // version of the download in progress
    int m_stepMs = 300;
    QList<Step> m_installScript;
    int m_failCode = 0;
    int m_failAt = 1;

    Job m_job = NoJob;
    QList<Step> m_steps;
    int m_stepIndex = 0;
    QTimer m_timer;
};

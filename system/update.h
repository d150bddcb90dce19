#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

namespace manager {

class MqttClient;

// Client of the board's software update service: mirrors installed and
// pending versions, status and progress; asks for a check or an install and
// passes on download orders.
class Update : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString current READ current NOTIFY currentChanged)
    Q_PROPERTY(QString pending READ pending NOTIFY pendingChanged)
    Q_PROPERTY(QString progressMessage READ progressMessage NOTIFY progressMessageChanged)
    Q_PROPERTY(int progressPercent READ progressPercent NOTIFY progressPercentChanged)

public:
    // How long a check waits for the service's first progress report.
    static constexpr int CheckTimeout = 10000;

    Update(MqttClient& client, const QString& base, QObject* parent = nullptr);

    QString status() const { return m_status; }
    QString current() const { return m_current; }
    QString pending() const { return m_pending; }
    QString progressMessage() const { return m_progressMessage; }
    int progressPercent() const { return m_progressPercent; }
    bool checking() const { return m_checkTimer.isActive(); }
    // How long a check waits (CheckTimeout unless a test shortens it).
    int checkTimeout() const { return m_checkTimeout; }
    void setCheckTimeout(int msec) { m_checkTimeout = msec; }

public slots:
    void check();
    void install();
    void trigger(const QString& version, const QString& uri, const QString& checksum = QString());

    void refresh();
    void onMqttDisconnected();
    void onMqttReceived(const QByteArray& payload, const QString& topic);
    void checkTimerExpired();

signals:
    void statusChanged();
    void currentChanged();
    void pendingChanged();
    void progressMessageChanged();
    void progressPercentChanged();

private:
    void onStatusReceived(const QJsonObject& obj, const QString& topic);
    void onProgressReceived(const QJsonObject& obj, const QString& topic);
    void setStatus(const QString& status);
    void setCurrent(const QString& current);
    void setPending(const QString& pending);
    void setProgressMessage(const QString& message);
    void setProgressPercent(int percent);

    MqttClient& m_client;
    const QString m_base;
    QString m_status = QStringLiteral("Disconnected");
    QString m_current;
    QString m_pending;
    QString m_progressMessage;
    int m_progressPercent = 0;
    QTimer m_checkTimer;
    int m_checkTimeout = CheckTimeout;
};

} // namespace manager

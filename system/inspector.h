/*
 * Declares a QObject client of the board's inspector service that exposes info, status, memory,
 * CPU and disk maps and the audio volume as QML properties, each with its own change signal.
 * Public slots ask for fresh data, start or stop periodic monitoring, set the volume, play a sound
 * file and request reboot or shutdown. Private handlers take each MQTT payload together with its
 * topic. Two QTimers hold the only timed state: monitoring() and shutdownScheduled() just report
 * whether each one is active.
 */
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

namespace manager {

class MqttClient;

// Client of the board's system inspector: service version and state, the
// volume of the internal sound card, sound playback, reboot and shutdown.
class Inspector : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantMap info READ info NOTIFY infoChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QVariantMap memory READ memory NOTIFY memoryChanged)
    Q_PROPERTY(QVariantMap cpu READ cpu NOTIFY cpuChanged)
    Q_PROPERTY(QVariantMap disks READ disks NOTIFY disksChanged)
    Q_PROPERTY(int audioVolume READ audioVolume WRITE setAudioVolume NOTIFY audioVolumeChanged)

public:
    // Time the screens get to show the announcement before the request.
    static constexpr int PowerRequestDelay = 2000;

    // The client is taken by reference and kept, so it must outlive this object; topic is the base
    // under which the service is addressed.
    Inspector(MqttClient& client, const QString& topic, QObject* parent = nullptr);

    QVariantMap info() const { return m_info; }
    QString status() const { return m_status; }
    QVariantMap memory() const { return m_memory; }
    QVariantMap cpu() const { return m_cpu; }
    QVariantMap disks() const { return m_disks; }
    int audioVolume() const;
    // True only between the shutdown timer's start and its timeout or stop.
    bool shutdownScheduled() const { return m_shutdownTimer.isActive(); }
    bool monitoring() const { return m_monitorTimer.isActive(); }

signals:
    void infoChanged();
    void statusChanged();
    void memoryChanged();
    void cpuChanged();
    void disksChanged();
    void audioVolumeChanged();
    void systemRebootStarted();
    void systemShutdownStarted();

public slots:
    void refresh();
    void monitor(int msec);
    // audioVolume is the one writable property; this slot is its WRITE accessor.
    void setAudioVolume(int value);
    void audioPlay(const QString& file);
    void systemReboot();
    void systemShutdown();
    void scheduleShutdown(int sec);
    void abortShutdown();

private:
    void subscribe();
    void onMqttReceived(const QByteArray& payload, const QString& topic);
    void onInfoReceived(const QJsonObject& obj, const QString& topic);
    void onStatusReceived(const QJsonObject& obj, const QString& topic);
    void onAudioReceived(const QJsonObject& obj, const QString& topic);
    void setStatus(const QString& status);
    void publishLater(const QString& suffix);

    // Held by reference: destroying the client first leaves this dangling.
    MqttClient& m_client;
    // Fixed at construction; it cannot be retargeted later.
    const QString m_topic;
    QVariantMap m_info;
    QString m_status;
    QVariantMap m_memory;
    QVariantMap m_cpu;
    QVariantMap m_disks;
    // Kept apart from the other maps and not exposed as a property; audioVolume() is read through
    // its own accessor.
    QVariantMap m_audio;
    QTimer m_monitorTimer;
    QTimer m_shutdownTimer;
};

} // namespace manager

/*
 * Declares the GPS client and the three plain records it hands out. Info carries device and
 * service identity, Status carries fix, state and error, and Telemetry carries position and
 * motion. Records are copied by value through the getters and signals. The metatype declarations
 * at the end, with the registrations in the constructor, let them pass through queued connections.
 */
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Client of a GPS service: switches it on and off and turns its
// information, status and position messages into records.
class GPSManager : public QObject
{
    Q_OBJECT

public:
    struct Info
    {
        QString firmware;
        QString manufacturer;
        QString model;
        QString imei;
        bool assisted = false;
        QString version;
        QString type;
    };

    struct Status
    {
        int fix = 0;
        // -1 only in the offline record; otherwise read from the device, with 0 when missing.
        int state = 0;
        bool simulation = false;
        QString error;
    };

    struct Telemetry
    {
        double latitude = 0;
        double longitude = 0;
        double altitude = 0;
        double direction = 0;
        double groundSpeed = 0;
        double magneticVariation = 0;
        double verticalSpeed = 0;
        double verticalAccuracy = 0;
        double horizontalAccuracy = 0;
        // Left null by the handler that fills the other fields.
        QDateTime timestamp;
    };

    GPSManager(MqttClient& client, const QString& base, QObject* parent = nullptr);

    bool enable();
    bool disable();

    Info info() const { return m_info; }
    Status status() const { return m_status; }
    Telemetry telemetry() const { return m_telemetry; }

signals:
    void infoChanged(manager::GPSManager::Info info);
    void statusChanged(manager::GPSManager::Status status);
    void telemetryChanged(manager::GPSManager::Telemetry data);

public slots:
    // Public, so messages can also be fed in directly rather than only through the client's
    // received signal.
    void onMqttReceived(const QByteArray& payload, const QString& topic);

private:
    void onInfoReceived(const QJsonObject& obj, const QString& topic);
    void onStatusReceived(const QJsonObject& obj, const QString& topic);
    void onTelemetryReceived(const QJsonObject& obj, const QString& topic);

    MqttClient& m_client;
    const QString m_base;
    Info m_info;
    Status m_status;
    Telemetry m_telemetry;
};

} // namespace manager

Q_DECLARE_METATYPE(manager::GPSManager::Info)
Q_DECLARE_METATYPE(manager::GPSManager::Status)
Q_DECLARE_METATYPE(manager::GPSManager::Telemetry)

/*
 * Declares Network, which holds the network service's state for QML. That state is made of strings
 * for connection state, connectivity and host name, a Connection held by value and an Ethernet
 * client that the object owns. Private handlers fill the state from MQTT messages. refresh() and
 * monitor() are slots meant for periodic polling, and status/setStatus keep one further string
 * outside the property system.
 */
#pragma once

#include "system/connection.h"
#include "system/ethernet.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

namespace manager {

class MqttClient;

// Follows the device's network service: overall connection state,
// connectivity, host name and the primary connection. Only listens; the
// Ethernet settings client it owns does the talking.
class Network : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(QString connectionState READ connectionState NOTIFY connectionStateChanged)
    Q_PROPERTY(QString connectivity READ connectivity NOTIFY connectivityChanged)
    Q_PROPERTY(QString hostname READ hostname NOTIFY hostnameChanged)
    Q_PROPERTY(manager::Connection* primaryConnection READ primaryConnection NOTIFY primaryConnectionChanged)
    Q_PROPERTY(manager::Ethernet* ethernet READ ethernet NOTIFY ethernetChanged)

public:
    Network(MqttClient& client, const QString& base, QObject* parent = nullptr);

    bool isConnected() const { return m_isConnected; }
    QString connectionState() const { return m_connectionState; }
    QString connectivity() const { return m_connectivity; }
    QString hostname() const { return m_hostname; }
    // Points into this object itself, so the pointer is valid only as long as the Network lives.
    Connection* primaryConnection() { return &m_primaryConnection; }
    // Created with this Network as parent, so Qt deletes it along with the Network.
    Ethernet* ethernet() const { return m_ethernet; }
    // The service version of the last info message (not a property).
    QString version() const { return m_version; }
    QString status() const { return m_status; }

    void setStatus(const QString& status);

public slots:
    void refresh();
    void monitor(int msec);

signals:
    void isConnectedChanged();
    void connectionStateChanged();
    void connectivityChanged();
    void hostnameChanged();
    void primaryConnectionChanged();
    void ethernetChanged();

private:
    void onMqttReceived(const QByteArray& data, const QString& topic);
    void onInfoReceived(const QJsonObject& obj, const QString& topic);
    void onStatusReceived(const QJsonObject& obj, const QString& topic);

    // Held by reference: the client must outlive this object.
    MqttClient& m_client;
    // Topic prefix; the service's topics are this prefix plus /info and /status.
    const QString m_base;
    // Repeats while monitoring is on; each timeout calls refresh().
    QTimer m_timer;
    bool m_isConnected = false;
    QString m_status;
    QString m_connectionState;
    QString m_connectivity;
    QString m_version;
    QString m_hostname;
    Connection m_primaryConnection;
    Ethernet* m_ethernet = nullptr;
};

} // namespace manager

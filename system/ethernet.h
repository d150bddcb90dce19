/*
 * Declares the Ethernet client: read-only properties for the live state, one writable method, and
 * two IPv4 records exposed as pointers to members. Callers edit the config record in place before
 * calling save(). Both pointers stay valid for the lifetime of the Ethernet object.
 */
#pragma once

#include "system/ipv4.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Follows and changes the Ethernet interface through the network service:
// the live state of the interface with its IPv4 record, and an editable
// configuration that save() sends to the service. Works under the network
// base topic + "/ethernet".
class Ethernet : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString interface READ interface NOTIFY interfaceChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY reasonChanged)
    Q_PROPERTY(QString mac READ mac NOTIFY macChanged)
    Q_PROPERTY(QString method READ method WRITE setMethod NOTIFY methodChanged)
    Q_PROPERTY(IPv4* ipv4 READ ipv4 NOTIFY ipv4Changed)
    Q_PROPERTY(IPv4* config READ config NOTIFY configChanged)

public:
    // The client is held by reference and must outlive this object.
    Ethernet(MqttClient& client, const QString& base, QObject* parent = nullptr);

    QString interface() const { return m_interface; }
    QString type() const { return m_type; }
    QString state() const { return m_state; }
    QString reason() const { return m_reason; }
    QString mac() const { return m_mac; }
    QString method() const { return m_method; }
    IPv4* ipv4() { return &m_ipv4; }
    // Non-const pointer: edits through it change what save() publishes, until the next config
    // message overwrites them.
    IPv4* config() { return &m_config; }
    const QString& topic() const { return m_topic; }

    void setMethod(const QString& method);

public slots:
    void save();
    void reset();

signals:
    void interfaceChanged();
    void typeChanged();
    void stateChanged();
    void reasonChanged();
    void macChanged();
    void methodChanged();
    void ipv4Changed();
    void configChanged();

private:
    void onMqttReceived(const QByteArray& data, const QString& topic);
    void onStateReceived(const QJsonObject& obj, const QString& topic);
    void onConfigReceived(const QJsonObject& obj, const QString& topic);

    MqttClient& m_client;
    // Base plus '/ethernet', fixed at construction; every subscribe, publish and topic match is
    // built from it.
    const QString m_topic;
    QString m_interface;
    QString m_type;
    QString m_state;
    QString m_reason;
    QString m_mac;
    QString m_method;
    IPv4 m_ipv4;
    IPv4 m_config;
};

} // namespace manager

#pragma once

#include <QObject>
#include <QString>

namespace manager {
class MqttClient;
}
class CardBOSim;

// Control topics of the simulated card back office (see sim/README.md): a
// person or a test takes the back office away and brings it back on the
// same port, and reads a retained report of it.
//
//     <base>/down    boolean: true stops it (connections dropped, nothing
//                    listening), false listens again on the same port
//     <base>/stop, <base>/start   the same without a payload
//     <base>/state   retained {"listening", "port", "accepted"}
//
// A payload that cannot be understood is logged as a warning and ignored.
class CardBOSimControl : public QObject
{
    Q_OBJECT

public:
    CardBOSimControl(manager::MqttClient& client, CardBOSim& backOffice,
                     const QString& base = QStringLiteral("sim/card-bo"), QObject* parent = nullptr);

    // Subscribes the control topics; the report goes out on every
    // (re)connection and after every change.
    void start();

    void setDown(bool down);
    QString base() const { return m_base; }

signals:
    void controlError(const QString& topic, const QString& error);
    void stateChanged();

private:
    void onReceived(const QByteArray& payload, const QByteArray& topic);
    void fail(const QString& topic, const QString& error);
    void publishState();

    manager::MqttClient& m_client;
    CardBOSim& m_backOffice;
    QString m_base;
};

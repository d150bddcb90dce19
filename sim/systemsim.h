#pragma once

#include "sim/inspectorservicesim.h"
#include "sim/networkservicesim.h"
#include "sim/updateservicesim.h"

#include <QCommandLineOption>
#include <QList>
#include <QObject>
#include <QString>

class QCommandLineParser;

// The board's system services: inspector, network (with Ethernet) and
// software update, driven over control topics under `controlBase`
// (default "sim/system"; see sim/README.md) or through the C++ API.
class SystemSim : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString inspectorBase = QStringLiteral("zarn/inspector");
        QString networkBase = QStringLiteral("zarn/network");
        QString updateBase = QStringLiteral("zarn/update");
        QString controlBase = QStringLiteral("sim/system");
        int updateStepMs = 300;
    };

    // Everything on one connection.
    SystemSim(manager::MqttClient& client, const Options& options, QObject* parent = nullptr);
    // Each service on a connection of its own (for its last will); `control`
    // carries the control and snapshot topics.
    SystemSim(manager::MqttClient& control, manager::MqttClient& inspectorClient, manager::MqttClient& networkClient,
              manager::MqttClient& updateClient, const Options& options, QObject* parent = nullptr);

    // The command-line options of lane-sim for these services, and the
    // options they give.
    static QList<QCommandLineOption> commandLineOptions();
    static Options options(const QCommandLineParser& parser);

    void start();
    void armOfflineWills();
    void reset();

    InspectorServiceSim& inspector() { return m_inspector; }
    NetworkServiceSim& network() { return m_network; }
    UpdateServiceSim& update() { return m_update; }
    const Options& options() const { return m_options; }

    QJsonObject toJson() const;

signals:
    void controlError(const QString& topic, const QString& error);

private:
    void onReceived(const QByteArray& payload, const QByteArray& topic);
    void handleControl(const QString& command, const QByteArray& payload);
    void publishWorld();

    manager::MqttClient& m_client;
    Options m_options;
    InspectorServiceSim m_inspector;
    NetworkServiceSim m_network;
    UpdateServiceSim m_update;
    bool m_started = false;
};

// A client that dies without disconnecting: the broker must then publish its
// will. Started by the MQTT tests and killed with SIGKILL.
//   mqttwillpeer <port> <client id> <will topic> <ready topic>
#include "core/mqttclient.h"

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5)
        return 2;
    manager::MqttClient client;
    client.setHostname(QStringLiteral("127.0.0.1"));
    client.setPort(args.at(1).toUInt());
    client.setClientId(args.at(2));
    client.setWillTopic(args.at(3));
    client.setWillMessage(QByteArrayLiteral("{\"service\": false}"));
    const QString ready = args.at(4);
    QObject::connect(&client, &manager::MqttClient::connected, &client,
                     [&client, ready] { client.publish(QByteArrayLiteral("ready"), ready, 1); });
    client.connect();
    // Never outlive a test that forgot us.
    QTimer::singleShot(30000, &app, &QCoreApplication::quit);
    return app.exec();
}

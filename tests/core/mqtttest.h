#pragma once

// What the MQTT client suites share: clients on the private broker and a
// quiet default log output.

#include "core/mqttclient.h"
#include "tests/support/mosquittobroker.h"

#include <QSignalSpy>
#include <QString>

#include <cstdio>
#include <memory>

namespace mqtttest
{

// Keeps the test output readable: the client logs every payload at debug.
// KVET_TEST_VERBOSE=1 shows everything.
inline void quietHandler(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    static const bool verbose = qEnvironmentVariableIsSet("KVET_TEST_VERBOSE");
    if (!verbose && (type == QtDebugMsg || type == QtInfoMsg))
        return;
    fprintf(stderr, "%s\n", qPrintable(msg.left(300)));
}

inline std::unique_ptr<manager::MqttClient> makeClient(quint16 port, const QString& id,
                                                       unsigned retryMs = 300)
{
    auto c = std::make_unique<manager::MqttClient>();
    c->setHostname(QStringLiteral("127.0.0.1"));
    c->setPort(port);
    c->setClientId(id);
    c->setRetryMillis(retryMs);
    return c;
}

inline bool connectAndWait(manager::MqttClient& c, int timeoutMs = 5000)
{
    QSignalSpy spy(&c, &manager::MqttClient::connected);
    c.connect();
    return c.isConnected() || spy.wait(timeoutMs);
}

// The broker acknowledged `count` SUBSCRIBEs of client `id` (a publish from
// another connection could otherwise overtake them). Needs a verbose broker.
inline bool waitSubAck(const MosquittoBroker& broker, const QString& id, int count = 1)
{
    return broker.waitForLog(QStringLiteral("Sending SUBACK to ") + id, count, 5000);
}

} // namespace mqtttest

#pragma once

// What the MQTT client suites share: clients on the private broker and a
// quiet default log output.

#include "core/mqttclient.h"
#include "tests/support/mosquittobroker.h"

#include <QSignalSpy>
#include <QString>

#include <cstdio>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A port of 127.0.0.1 that refuses connections for as long as this lives: it
// is bound but never listened on, and without SO_REUSEADDR no other program
// (a broker of a test running beside) can take it meanwhile.
class RefusingPort
{
public:
    RefusingPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RefusingPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // 0 when no port could be bound.
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

} // namespace mqtttest

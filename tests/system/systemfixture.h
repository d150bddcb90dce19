#pragma once

// A private broker with the simulated system services on it, the
// terminal's client for the managers under test, and a raw client that
// publishes by hand (malformed payloads, services that do not exist).

#include "sim/systemsim.h"
#include "tests/card/lanefixture.h"
#include "tests/support/logcapture.h"

#include <QJsonDocument>
#include <QSignalSpy>

#include <memory>

struct SystemFixture
{
    MosquittoBroker broker;
    std::unique_ptr<manager::MqttClient> simClient;
    std::unique_ptr<manager::MqttClient> client; // the terminal's side
    std::unique_ptr<manager::MqttClient> raw;
    std::unique_ptr<SystemSim> sim;
    // Every message the raw client sees under "zarn/", in order.
    QList<QPair<QString, QByteArray>> seen;

    bool start(bool withSim = true)
    {
        if (!broker.start()) {
            qWarning("broker: %s", qPrintable(broker.errorString()));
            return false;
        }
        simClient = makeClient(broker, QStringLiteral("systemsim"));
        client = makeClient(broker, QStringLiteral("terminal"));
        raw = makeClient(broker, QStringLiteral("raw"));
        if (withSim) {
            SystemSim::Options options;
            options.updateStepMs = 20;
            sim.reset(new SystemSim(*simClient, options));
            sim->start();
        }
        QObject::connect(raw.get(), &manager::MqttClient::received,
                         [this](const QByteArray& data, const QByteArray& topic) {
                             if (topic.startsWith("zarn/"))
                                 seen.append(qMakePair(QString::fromUtf8(topic), data));
                         });
        raw->subscribe(QStringLiteral("zarn/#"), 1);
        return connectClient(*simClient) && connectClient(*raw);
    }

    // Connects the terminal's client (after the managers were built, so
    // that they see the connection as the terminal's do).
    bool connectTerminal() { return connectClient(*client) && sync(); }

    // Everything published so far by anyone has been handled everywhere.
    bool sync()
    {
        return syncThrough(*raw, *client) && syncThrough(*client, *raw) && syncThrough(*client, *simClient)
            && syncThrough(*simClient, *client) && syncThrough(*simClient, *raw);
    }

    bool publish(const QString& topic, const QByteArray& payload)
    {
        return raw->publish(payload, topic, 1, false) && sync();
    }

    // The topics the raw client saw that start with `prefix`, in order.
    QStringList topics(const QString& prefix) const
    {
        QStringList list;
        for (const auto& m : seen)
            if (m.first.startsWith(prefix))
                list << m.first;
        return list;
    }
    QList<QByteArray> payloads(const QString& topic) const
    {
        QList<QByteArray> list;
        for (const auto& m : seen)
            if (m.first == topic)
                list << m.second;
        return list;
    }
};

// Waits (bounded) until `done` holds, processing events.
template <typename Condition>
bool waitFor(Condition done, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

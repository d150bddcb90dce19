#pragma once

// A private broker with the simulated lane on it and a second client for
// the managers under test, as the terminal and the services meet on the
// real board. Also a raw client to publish or answer by hand.

#include "core/mqttclient.h"
#include "sim/lanesim.h"
#include "tests/support/mosquittobroker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QUuid>

#include <functional>
#include <memory>

inline std::unique_ptr<manager::MqttClient> makeClient(const MosquittoBroker& broker, const QString& name)
{
    std::unique_ptr<manager::MqttClient> client(new manager::MqttClient);
    client->setHostname(broker.host());
    client->setPort(broker.port());
    client->setRetryMillis(200);
    client->setClientId(name + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
    return client;
}

inline bool connectClient(manager::MqttClient& client, int timeoutMs = 5000)
{
    if (client.isConnected())
        return true;
    QSignalSpy spy(&client, &manager::MqttClient::connected);
    client.connect();
    return spy.wait(timeoutMs) || client.isConnected();
}

// Waits until everything `from` published so far has reached `to` and been
// handled, and every subscription `to` asked for so far is active: `to`
// subscribes a fresh topic (after all its earlier subscriptions) and `from`
// publishes a marker there until it arrives. The broker keeps the order of
// one client's packets.
inline bool syncThrough(manager::MqttClient& from, manager::MqttClient& to, int timeoutMs = 5000)
{
    const QString topic = QStringLiteral("sync/") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray marker = topic.toUtf8();
    bool seen = false;
    QMetaObject::Connection c = QObject::connect(&to, &manager::MqttClient::received,
                                                 [&seen, marker](const QByteArray& data, const QByteArray&) {
                                                     if (data == marker)
                                                         seen = true;
                                                 });
    to.subscribe(topic, 1);
    QElapsedTimer timer;
    timer.start();
    qint64 lastPublish = -1000;
    while (!seen && timer.elapsed() < timeoutMs) {
        if (timer.elapsed() - lastPublish >= 100) {
            from.publish(marker, topic, 1, false);
            lastPublish = timer.elapsed();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QObject::disconnect(c);
    return seen;
}

// Starts the lane-sim program on `broker`, its barrier controller on a free
// port of its own (the usual one may be another test's at that moment), and
// waits until the barrier listens. A port taken between the choice and the
// listen ends the program at once: it is started again on another.
inline bool startLaneSimProgram(QProcess& program, const MosquittoBroker& broker,
                                const QStringList& arguments = QStringList())
{
    program.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray output;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const quint16 barrierPort = MosquittoBroker::freePort();
        program.start(qEnvironmentVariable("KVET_BINARY_DIR") + QStringLiteral("/sim/lane-sim"),
                      QStringList { QStringLiteral("--port"), QString::number(broker.port()),
                                    QStringLiteral("--barrier-port"), QString::number(barrierPort) }
                          + arguments);
        if (!program.waitForStarted(5000)) {
            qWarning("lane-sim: %s", qPrintable(program.errorString()));
            return false;
        }
        output.clear();
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000 && program.state() == QProcess::Running
               && !output.contains("[Sim:barrier] Listening on")) {
            program.waitForReadyRead(100);
            output += program.readAll();
        }
        output += program.readAll();
        if (output.contains("[Sim:barrier] Listening on"))
            return true;
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(30000);
        }
        if (!output.contains("[Sim:barrier] WARN: Cannot listen"))
            break;
    }
    qWarning("lane-sim did not come up: %s", output.constData());
    return false;
}

struct LaneFixture
{
    MosquittoBroker broker;
    std::unique_ptr<manager::MqttClient> simClient;
    std::unique_ptr<manager::MqttClient> client; // the terminal's side
    std::unique_ptr<manager::MqttClient> raw;    // publishes and answers by hand
    std::unique_ptr<LaneSim> sim;

    // Starts the broker and connects the clients; the lane simulator only
    // with `withSim`. Managers may be made before or after.
    bool start(bool withSim = true, const LaneSim::Options& options = LaneSim::Options())
    {
        if (!broker.start()) {
            qWarning("broker: %s", qPrintable(broker.errorString()));
            return false;
        }
        simClient = makeClient(broker, QStringLiteral("sim"));
        client = makeClient(broker, QStringLiteral("terminal"));
        raw = makeClient(broker, QStringLiteral("raw"));
        if (withSim) {
            sim.reset(new LaneSim(*simClient, options));
            sim->start();
        }
        return connectClient(*simClient) && connectClient(*client) && connectClient(*raw);
    }

    // Everything `raw` and the simulator published so far has reached the
    // terminal's client and been handled, and all subscriptions made so far
    // (the managers' and the simulator's) are active.
    bool sync()
    {
        return syncThrough(*raw, *client) && (!sim || (syncThrough(*simClient, *client) &&
                                                      syncThrough(*client, *simClient)));
    }

    bool publish(const QString& topic, const QByteArray& payload, bool retain = false)
    {
        return raw->publish(payload, topic, 1, retain);
    }
    bool publishJson(const QString& topic, const QJsonObject& obj, bool retain = false)
    {
        return publish(topic, QJsonDocument(obj).toJson(QJsonDocument::Compact), retain);
    }

    // Answers every request under `base` with what `answer` makes of its
    // method and request; a null QByteArray leaves it unanswered.
    void answerRaw(const QString& base, std::function<QByteArray(const QString& method, const QByteArray& request)> answer)
    {
        raw->subscribe(base + QStringLiteral("/#"), 1);
        QObject::connect(raw.get(), &manager::MqttClient::received, raw.get(),
                         [this, base, answer](const QByteArray& data, const QByteArray& rawTopic) {
                             const QString topic = QString::fromUtf8(rawTopic);
                             if (!topic.startsWith(base))
                                 return;
                             const int at = topic.lastIndexOf(QLatin1String("/request/"));
                             if (at < 0)
                                 return;
                             const QString method = topic.mid(base.size(), at - base.size());
                             const QString id = topic.mid(at + 9);
                             const QByteArray reply = answer(method, data);
                             if (!reply.isNull())
                                 raw->publish(reply, base + method + QStringLiteral("/response/") + id, 1, false);
                         });
        syncThrough(*client, *raw);
    }
};

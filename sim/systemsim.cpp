/*
 * Wires the three simulated system services (inspector, network, update) to a control connection.
 * It reads their base topics and update step interval from the command line, subscribes to every
 * topic under the control base and turns each control message into a call on one service. It
 * republishes a combined JSON snapshot to "<controlBase>/world" whenever a service reports a
 * change or the control client connects. Control messages and snapshots flow only after start()
 * has run, and the services may share one client or each use their own.
 */
#include "sim/systemsim.h"

#include "core/mqttclient.h"
#include "sim/simpayload.h"

#include <QCommandLineParser>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

namespace {
const QString InspectorTopic = QStringLiteral("inspector-topic");
const QString NetworkTopic = QStringLiteral("network-topic");
const QString UpdateTopic = QStringLiteral("update-topic");
const QString SystemControlTopic = QStringLiteral("system-control-topic");
const QString UpdateStep = QStringLiteral("update-step");
} // namespace

// Delegates with the same client in all four roles, so control, snapshot and every service's
// traffic share one connection.
SystemSim::SystemSim(manager::MqttClient& client, const Options& options, QObject* parent)
    : SystemSim(client, client, client, client, options, parent)
{
}

SystemSim::SystemSim(manager::MqttClient& control, manager::MqttClient& inspectorClient,
                     manager::MqttClient& networkClient, manager::MqttClient& updateClient, const Options& options,
                     QObject* parent)
    : QObject(parent)
    , m_client(control)
    , m_options(options)
    , m_inspector(inspectorClient, options.inspectorBase, this)
    , m_network(networkClient, options.networkBase, this)
    , m_update(updateClient, options.updateBase, this)
{
    // The interval is passed on once here; later changes go through update/step or
    // update().setStepMs(), which clamps negative values to 0.
    m_update.setStepMs(options.updateStepMs);
}

QList<QCommandLineOption> SystemSim::commandLineOptions()
{
    return { { InspectorTopic, QStringLiteral("Base topic of the inspector service."), QStringLiteral("topic"),
               QStringLiteral("zarn/inspector") },
             { NetworkTopic, QStringLiteral("Base topic of the network service."), QStringLiteral("topic"),
               QStringLiteral("zarn/network") },
             { UpdateTopic, QStringLiteral("Base topic of the update service."), QStringLiteral("topic"),
               QStringLiteral("zarn/update") },
             { SystemControlTopic, QStringLiteral("Base of the system services' control topics."),
               QStringLiteral("topic"), QStringLiteral("sim/system") },
             { UpdateStep, QStringLiteral("Time between two update progress reports (ms)."), QStringLiteral("ms"),
               QStringLiteral("300") } };
}

SystemSim::Options SystemSim::options(const QCommandLineParser& parser)
{
    Options options;
    options.inspectorBase = parser.value(InspectorTopic);
    options.networkBase = parser.value(NetworkTopic);
    options.updateBase = parser.value(UpdateTopic);
    options.controlBase = parser.value(SystemControlTopic);
    // A step that is not an integer or is negative keeps the 300 ms default from Options:
    // "--update-step abc" and "--update-step -5" both log a warning and yield 300, while "0" is
    // accepted.
    bool ok = false;
    const int step = parser.value(UpdateStep).toInt(&ok);
    if (ok && step >= 0)
        options.updateStepMs = step;
    else
        qWarning().noquote() << "[Sim:system] WARN: invalid --update-step, keeping" << options.updateStepMs;
    return options;
}

void SystemSim::start()
{
    // Guards against a second call, which would connect every signal twice and publish each
    // snapshot twice per change.
    if (m_started)
        return;
    m_started = true;
    connect(&m_client, &manager::MqttClient::received, this, &SystemSim::onReceived);
    // The snapshot is sent again after every connect, and the signals are connected before the
    // services start so that changes they emit while starting also reach the snapshot.
    connect(&m_client, &manager::MqttClient::connected, this, &SystemSim::publishWorld);
    connect(&m_inspector, &InspectorServiceSim::changed, this, &SystemSim::publishWorld);
    connect(&m_network, &NetworkServiceSim::changed, this, &SystemSim::publishWorld);
    connect(&m_update, &UpdateServiceSim::changed, this, &SystemSim::publishWorld);
    // The subscription covers the whole control subtree, including the snapshot topic this object
    // publishes itself, which onReceived filters out.
    m_client.subscribe(m_options.controlBase + QStringLiteral("/#"), 1);
    m_inspector.start();
    m_network.start();
    m_update.start();
    // If the client is already connected, the connected signal has already fired, so the first
    // snapshot is sent here.
    if (m_client.isConnected())
        publishWorld();
}

void SystemSim::armOfflineWills()
{
    m_inspector.armOfflineWill();
    m_network.armOfflineWill();
    m_update.armOfflineWill();
}

void SystemSim::reset()
{
    m_inspector.reset();
    m_network.reset();
    m_update.reset();
}

QJsonObject SystemSim::toJson() const
{
    return QJsonObject { { QStringLiteral("inspector"), m_inspector.toJson() },
                         { QStringLiteral("network"), m_network.toJson() },
                         { QStringLiteral("update"), m_update.toJson() } };
}

// Serialises toJson() compactly, e.g. {"inspector":{...},"network":{...},"update":{...}}, to
// "<controlBase>/world".
void SystemSim::publishWorld()
{
    m_client.publish(QJsonDocument(toJson()).toJson(QJsonDocument::Compact),
                     m_options.controlBase + QStringLiteral("/world"), 0, true);
}

void SystemSim::onReceived(const QByteArray& payload, const QByteArray& rawTopic)
{
    // Example: with base "sim/system", the topic "sim/system/network/link" gives the command
    // "network/link"; topics outside the prefix are dropped.
    const QString topic = QString::fromUtf8(rawTopic);
    const QString prefix = m_options.controlBase + QLatin1Char('/');
    if (!topic.startsWith(prefix))
        return;
    const QString command = topic.mid(prefix.size());
    // Without this check, the published snapshot, received back through the "/#" subscription,
    // would be reported as an unknown control topic.
    if (command == QLatin1String("world"))
        return; // our own snapshot
    handleControl(command, payload);
}

void SystemSim::handleControl(const QString& command, const QByteArray& payload)
{
    // Each rejection both logs and emits controlError; the branches return its void result to stop
    // early.
    auto fail = [this, &command](const QString& error) {
        qWarning().noquote().nospace() << "[Sim:system] WARN: " << command << ": " << error;
        emit controlError(command, error);
    };
    bool ok = false;
    QJsonObject obj;
    const QString text = QString::fromUtf8(payload).trimmed();

    if (command.endsWith(QLatin1String("/offline"))) {
        // Takes the segment before the first slash, so "update/offline" selects the update
        // service. The slash count then rejects deeper topics such as "update/x/offline", and an
        // unknown service name is refused before the payload is judged.
        const QString service = command.section(QLatin1Char('/'), 0, 0);
        ServiceSim* sim = service == QLatin1String("inspector") ? static_cast<ServiceSim*>(&m_inspector)
            : service == QLatin1String("network")               ? static_cast<ServiceSim*>(&m_network)
            : service == QLatin1String("update")                ? static_cast<ServiceSim*>(&m_update)
                                                                : nullptr;
        const bool on = SimPayload::parseBool(payload, &ok);
        if (!sim || command.count(QLatin1Char('/')) != 1)
            return fail(QStringLiteral("unknown control topic"));
        if (!ok)
            return fail(QStringLiteral("expected a boolean"));
        sim->setOffline(on);
        publishWorld();
    } else if (command == QLatin1String("inspector/volume")) {
        // The payload is trimmed first, so " 42 " is accepted; anything outside 0 to 100 is
        // refused.
        const int volume = text.toInt(&ok);
        if (!ok || volume < 0 || volume > 100)
            return fail(QStringLiteral("expected a volume 0-100"));
        m_inspector.setVolume(volume);
    } else if (command == QLatin1String("network/link")) {
        const bool up = SimPayload::parseBool(payload, &ok);
        ok ? m_network.setLinkUp(up) : fail(QStringLiteral("expected a boolean"));
    } else if (command == QLatin1String("network/hostname")) {
        if (text.isEmpty() || text.contains(QLatin1Char(' ')))
            return fail(QStringLiteral("expected a host name"));
        m_network.setHostname(text);
    } else if (command == QLatin1String("network/usb0")) {
        m_network.publishUsbGadget();
    } else if (command == QLatin1String("update/available")) {
        // Any text is taken as is, including an empty payload, after which the next check finds
        // nothing.
        m_update.setAvailable(text);
    } else if (command == QLatin1String("update/version")) {
        m_update.setVersion(text);
    } else if (command == QLatin1String("update/fail")) {
        // Only "code" is checked to be a number, and any numeric code is passed on. A missing
        // "step" becomes 1, so {"code": 104} fails the first step.
        if (!SimPayload::parseObject(payload, &obj) || !obj.value(QStringLiteral("code")).isDouble())
            return fail(QStringLiteral("expected {\"code\": 102|103|104, \"step\": n}"));
        m_update.failNext(obj.value(QStringLiteral("code")).toInt(), obj.value(QStringLiteral("step")).toInt(1));
    } else if (command == QLatin1String("update/script")) {
        const QJsonDocument doc = QJsonDocument::fromJson(payload);
        // An empty payload yields an empty list, which brings back the default script; non-object
        // entries and missing fields become empty strings or zeros.
        if (!text.isEmpty() && !doc.isArray())
            return fail(QStringLiteral("expected an array of {\"description\", \"percent\", \"progress\"}"));
        QList<UpdateServiceSim::Step> steps;
        for (const QJsonValue& v : doc.array()) {
            const QJsonObject s = v.toObject();
            steps.append({ s.value(QStringLiteral("description")).toString(), s.value(QStringLiteral("percent")).toInt(),
                           s.value(QStringLiteral("progress")).toInt() });
        }
        m_update.setInstallScript(steps);
    } else if (command == QLatin1String("update/step")) {
        const int step = text.toInt(&ok);
        // Zero is accepted, so the steps follow one another as soon as the event loop runs.
        if (!ok || step < 0)
            return fail(QStringLiteral("expected milliseconds"));
        m_update.setStepMs(step);
    } else if (command == QLatin1String("reset")) {
        reset();
    } else {
        fail(QStringLiteral("unknown control topic"));
    }
}

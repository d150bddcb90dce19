/*
 * Bridges MQTT control topics to the simulated card back office. start routes the client's
 * messages to onReceived and republishes the report whenever the client connects or the back
 * office accepts a transaction. onReceived turns "down", "stop" and "start" into setDown, which
 * stops or restarts the back office and always ends by publishing the retained state report. Bad
 * payloads and unknown topics go through fail, which logs a warning and emits controlError.
 */
#include "sim/cardbosimcontrol.h"

#include "core/mqttclient.h"
#include "sim/cardbosim.h"
#include "sim/simpayload.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

CardBOSimControl::CardBOSimControl(manager::MqttClient& client, CardBOSim& backOffice, const QString& base,
                                   QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_backOffice(backOffice)
    , m_base(base)
{
}

// The wildcard subscription also delivers the base's own "/state" topic, which onReceived skips;
// the immediate report covers a client that is already connected, since the connected signal will
// not fire for it.
void CardBOSimControl::start()
{
    connect(&m_client, &manager::MqttClient::received, this, &CardBOSimControl::onReceived);
    connect(&m_client, &manager::MqttClient::connected, this, &CardBOSimControl::publishState);
    connect(&m_backOffice, &CardBOSim::transactionAccepted, this, &CardBOSimControl::publishState);
    m_client.subscribe(m_base + QStringLiteral("/#"), 1);
    if (m_client.isConnected())
        publishState();
}

void CardBOSimControl::setDown(bool down)
{
    if (down) {
        m_backOffice.stop();
        qInfo().noquote() << "[Sim:card-bo] down: port" << m_backOffice.port() << "closed";
    } else if (m_backOffice.start()) {
        qInfo().noquote() << "[Sim:card-bo] up: listening on port" << m_backOffice.port();
    } else {
        // Someone else took the port meanwhile: say so, stay down.
        fail(m_base + QStringLiteral("/down"),
             QStringLiteral("cannot listen again on port %1: %2").arg(m_backOffice.port()).arg(m_backOffice.errorString()));
    }
    // Published on every path, including a failed restart, so the retained report then shows
    // listening false.
    publishState();
}

void CardBOSimControl::onReceived(const QByteArray& payload, const QByteArray& rawTopic)
{
    const QString topic = QString::fromUtf8(rawTopic);
    const QString prefix = m_base + QLatin1Char('/');
    if (!topic.startsWith(prefix))
        return;
    const QString command = topic.mid(prefix.size());
    if (command == QLatin1String("state"))
        return; // our own report
    if (command == QLatin1String("down")) {
        bool ok = false;
        const bool down = SimPayload::parseBool(payload, &ok);
        if (!ok)
            return fail(topic, QStringLiteral("expected a boolean"));
        setDown(down);
    } else if (command == QLatin1String("stop")) {
        setDown(true);
    } else if (command == QLatin1String("start")) {
        setDown(false);
    } else {
        fail(topic, QStringLiteral("unknown control topic"));
    }
}

void CardBOSimControl::fail(const QString& topic, const QString& error)
{
    qWarning().noquote().nospace() << "[Sim:card-bo] WARN: " << topic << ": " << error;
    emit controlError(topic, error);
}

void CardBOSimControl::publishState()
{
    const QJsonObject state { { QStringLiteral("listening"), m_backOffice.isListening() },
                              { QStringLiteral("port"), m_backOffice.port() },
                              { QStringLiteral("accepted"), m_backOffice.acceptedTransactions().size() } };
    m_client.publish(QJsonDocument(state).toJson(QJsonDocument::Compact), m_base + QStringLiteral("/state"), 0, true);
    emit stateChanged();
}

#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace manager {
class MqttClient;
}

// How a simulated service misbehaves on a command.
struct SimFault
{
    enum Mode {
        Unanswered,  // the command is neither carried out nor answered
        Refuse,      // refused with `code` / `text`, nothing moves
        SensorFirst, // carried out, but events and status go out before the reply
        SensorLate,  // carried out and answered; events and status `delayMs` later
        SensorSilent // carried out and answered; events and status never go out
    };

    Mode mode = Refuse;
    QString method;   // "/issue", "/card/write"...; empty for any command
    int code = 0;     // dispenser refusal code
    QString text;     // refusal description (dispenser) or "what" (reader)
    int times = 1;    // how many commands it hits; < 0 for every one (0 is refused)
    int delayMs = 0;  // SensorLate: how long the events and status wait

    static bool modeFromString(const QString& text, Mode* mode);
};

// One request a simulated service received.
struct SimRequest
{
    QString method;
    QString id;
    QJsonObject request;
    QByteArray payload;
    bool parsed = false;
    QDateTime time;
};

// Common ground of the simulated device services: request/response topics
// under a base topic, retained information and status, events that are
// never retained, named faults and a trace of every request.
class ServiceSim : public QObject
{
    Q_OBJECT

public:
    ServiceSim(manager::MqttClient& client, const QString& baseTopic, const QString& name,
               QObject* parent = nullptr);
    ~ServiceSim() override;

    const QString& baseTopic() const { return m_baseTopic; }

    // Subscribes the request topics and publishes info and status (again
    // after every reconnection).
    void start();

    // Offline: the status says {"service": false} and nothing is answered.
    void setOffline(bool offline);

    // Has the broker publish that offline status, retained, when this
    // service's connection breaks off unannounced (the process killed), so
    // no retained status goes on saying the service is up. The client has
    // one will, so it must carry this service alone. Takes effect at the
    // client's next connect().
    void armOfflineWill();
    bool offline() const { return m_offline; }

    // False (and logged) for a fault that would hit nothing or every
    // command forever by mistake: "times" 0, a negative delay.
    bool addFault(const SimFault& fault);
    void clearFaults();
    const QList<SimFault>& faults() const { return m_faults; }

    const QList<SimRequest>& requests() const { return m_requests; }
    QList<SimRequest> requests(const QString& method) const;
    int requestCount(const QString& method = QString()) const;
    void clearRequests() { m_requests.clear(); }

    // An empty info() publishes nothing (a service without "/info").
    virtual QJsonObject info() const = 0;
    virtual QJsonObject status() const = 0;

public slots:
    void publishInfo();
    void publishStatus();

signals:
    void requestReceived(const QString& method, const QJsonObject& request);

protected:
    // Carries out one command. `answer` sends the reply (it may be called
    // later, e.g. after a movement); `after` queues publications that follow
    // the reply (or precede it under a SensorFirst fault).
    using Publication = std::function<void()>;
    struct Command
    {
        QString method;
        QString id;
        QJsonObject request;
        bool sensorFirst = false;
        int sensorDelayMs = -1;   // >= 0: publications that late after the reply
        bool sensorSilent = false; // publications dropped
    };
    virtual void handleCommand(const Command& command) = 0;
    virtual QJsonObject refusal(const SimFault& fault) const = 0;
    virtual QJsonObject invalidRequest() const = 0;

    // Services that take plain messages on fixed topics (no request/response
    // pair) name those topics' suffixes here. Such a message is traced like
    // a request (method = suffix, empty id); while offline, or when a fault
    // of any mode hits it (there is no answer to refuse with), it is dropped,
    // else it goes to handleMessage with its payload parsed as
    // handleCommand's requests are ("" reads as {}).
    virtual bool isMessageTopic(const QString& suffix) const;
    virtual void handleMessage(const Command& command, const QByteArray& payload, bool parsed);

    // Sends the reply and the publications in the order the command asks.
    void finish(const Command& command, const QJsonObject& reply, const QList<Publication>& pubs);
    void reply(const Command& command, const QJsonObject& reply);
    bool publishEvent(const QString& suffix, const QJsonObject& obj);
    bool publishRetained(const QString& suffix, const QJsonObject& obj);
    void log(const QString& text) const;

    manager::MqttClient& m_client;

private:
    void onReceived(const QByteArray& payload, const QByteArray& topic);
    bool takeFault(const QString& method, SimFault* fault);
    void onMessage(const QString& suffix, const QByteArray& payload);
    static QByteArray offlineStatus();

    const QString m_baseTopic;
    const QString m_name;
    bool m_offline = false;
    bool m_started = false;
    QList<SimFault> m_faults;
    QList<SimRequest> m_requests;
};

#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;
class QHostInfo;
struct mosquitto;
struct mosquitto_message;

namespace manager {

// One MQTT 3.1.1 connection built on libmosquitto and driven from the Qt
// event loop of the thread it lives in: socket notifiers for reading and
// writing, a timer for the keep-alive housekeeping, no library thread.
//
// Each connection attempt uses a fresh library session, so nothing published
// before a loss is ever resent after it and nothing is queued while offline.
// Library callbacks only record what happened; the records are turned into
// signals after the library call returns, so listeners may publish,
// subscribe, disconnect or reconnect from their slots.
//
// Signal order on every change: stateChanged, then connected/disconnected,
// then errorChanged.
class MqttTransport : public QObject
{
    Q_OBJECT
public:
    enum ClientState {
        Disconnected = 0,
        Connecting = 1,
        Connected = 2,
    };
    Q_ENUM(ClientState)

    // 1-5 are the broker's CONNACK refusal codes.
    enum ClientError {
        NoError = 0,
        InvalidProtocolVersion = 1,
        IdRejected = 2,
        ServerUnavailable = 3,
        BadUsernameOrPassword = 4,
        NotAuthorized = 5,
        TransportInvalid = 256,
        ProtocolViolation = 257,
        UnknownError = 258,
    };
    Q_ENUM(ClientError)

    explicit MqttTransport(QObject* parent = nullptr);
    ~MqttTransport() override;

    // Settings take effect at the next connectToHost(). Port 0 is refused
    // (TransportInvalid).
    void setHostname(const QString& host) { m_host = host; }
    void setPort(quint16 port) { m_port = port; }
    void setUsername(const QString& user) { m_username = user; }
    void setPassword(const QString& password) { m_password = password; }
    void setCleanSession(bool clean) { m_cleanSession = clean; }
    void setClientId(const QString& id) { m_clientId = id; }
    void setKeepAlive(quint16 seconds) { m_keepAlive = seconds; }
    void setWillTopic(const QString& topic) { m_willTopic = topic; }
    void setWillMessage(const QByteArray& message) { m_willMessage = message; }
    void setWillQoS(quint8 qos) { m_willQoS = qos; }
    void setWillRetain(bool retain) { m_willRetain = retain; }

    QString hostname() const { return m_host; }
    quint16 port() const { return m_port; }
    QString username() const { return m_username; }
    bool cleanSession() const { return m_cleanSession; }
    QString clientId() const { return m_clientId; }
    quint16 keepAlive() const { return m_keepAlive; }
    QString willTopic() const { return m_willTopic; }
    QByteArray willMessage() const { return m_willMessage; }
    quint8 willQoS() const { return m_willQoS; }
    bool willRetain() const { return m_willRetain; }
    // MQTT 3.1.1.
    int protocolVersion() const { return 4; }

    ClientState state() const { return m_state; }
    ClientError error() const { return m_error; }

    // How long an attempt waits for a connection handed over at a
    // disconnect to close before it opens its own socket.
    static constexpr int kHandoverWaitMs = 1500;

    // Starts an attempt (state Connecting) when Disconnected; ignored
    // otherwise. The host name is resolved without blocking. While a
    // connection closed by disconnectFromHost() is still finishing, the new
    // socket is opened once that one has closed (at most kHandoverWaitMs).
    void connectToHost();
    // Sends DISCONNECT when connected; ends any attempt in progress.
    void disconnectFromHost();
    // Drops the connection or attempt at once, without DISCONNECT (as if the
    // socket broke). Nothing happens when there is none.
    void abortConnection();

    // True when the SUBSCRIBE went out (or the filter is already subscribed
    // in this session); false when not connected, or the filter or the QoS
    // is invalid.
    bool subscribe(const QString& filter, quint8 qos);
    // Sends UNSUBSCRIBE for a filter subscribed in this session.
    void unsubscribe(const QString& filter);
    bool isSubscribed(const QString& filter) const { return m_active.contains(filter); }
    // The message id (0 for QoS 0), or -1 when not connected or refused.
    int publish(const QString& topic, const QByteArray& payload, quint8 qos = 0, bool retain = false);

    // Whether `topic` matches the subscription filter `filter`.
    static bool topicMatches(const QString& filter, const QString& topic);

signals:
    void stateChanged(manager::MqttTransport::ClientState state);
    void connected();
    void disconnected();
    void errorChanged(manager::MqttTransport::ClientError error);
    void messageReceived(const QByteArray& payload, const QString& topic);

private:
    enum class EventKind { ConnAck, Lost, Message, SubAck };
    struct Event {
        EventKind kind;
        quint64 session;
        int code;        // CONNACK code / disconnect reason / message id
        QString topic;
        QByteArray payload;
        QList<int> granted;
        int sysError = 0; // errno when the library reported it
    };

    static void onConnectCb(mosquitto*, void* self, int rc);
    static void onDisconnectCb(mosquitto*, void* self, int rc);
    static void onMessageCb(mosquitto*, void* self, const mosquitto_message* msg);
    static void onSubscribeCb(mosquitto*, void* self, int mid, int count, const int* granted);

    void beginAttempt();
    void trackHandover(QObject* handover);
    void lookedUp(quint64 session, const QHostInfo& info);
    void startSocket(quint64 session, const QStringList& addresses);
    void onReadable();
    void onWritable();
    void onHousekeeping();
    void afterLibraryCall();
    void dispatchEvents();
    void endSession(ClientError error);
    void dropSession();
    void setState(ClientState state);
    void setError(ClientError error);
    void updateWriteNotifier();
    // After a library call that may have written (`rc` its result, `sysError`
    // errno after it): a socket the library closed, or a write that found the
    // connection broken, ends the session at once. False when it is over.
    bool checkSocketAfterCall(int rc, int sysError);
    // For a session still connecting: false (session ended) when the
    // socket's connect failed.
    bool checkConnectOutcome();
    // Logs why a connection failed or was lost, with host and port, once
    // per distinct text until a connection comes up.
    void reportFailure(const QString& cause);

    QString m_host = QStringLiteral("127.0.0.1");
    quint16 m_port = 1883;
    QString m_username;
    QString m_password;
    bool m_cleanSession = true;
    QString m_clientId;
    quint16 m_keepAlive = 60;
    QString m_willTopic;
    QByteArray m_willMessage;
    quint8 m_willQoS = 0;
    bool m_willRetain = false;

    ClientState m_state = Disconnected;
    ClientError m_error = NoError;

    mosquitto* m_mosq = nullptr;
    quint64 m_session = 0;       // bumped whenever a session starts or ends
    int m_lookupId = -1;
    int m_refusal = 0;           // CONNACK code of the current session
    bool m_tcpUp = false;        // the current session's TCP connect succeeded
    QString m_lastFailure;       // last failure logged; cleared when connected
    int m_handovers = 0;         // connections closed at a disconnect, still closing
    bool m_awaitingHandover = false; // the current attempt waits for them
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer* m_housekeeping = nullptr;
    QList<Event> m_events;
    QHash<QString, int> m_active;        // filters subscribed this session -> QoS
    QHash<int, QString> m_pendingSubs;   // SUBSCRIBE message id -> filter
};

} // namespace manager

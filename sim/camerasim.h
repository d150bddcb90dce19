#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpServer;
class QTcpSocket;

// One simulated lane camera (plate or container code reader) on its own
// loopback address at port 80, as the terminal expects: it answers device
// information, trigger and reading-application configuration requests and
// pushes data messages and heartbeats to the terminal's push server from
// that same address. See sim/README.md.
class CameraSim : public QObject
{
    Q_OBJECT

public:
    enum Kind { Plate, Container };

    // How the camera misbehaves; all off by default.
    struct Faults {
        int answerDelayMs = 0;   // every answer goes out this much later
        int pushDelayMs = 0;     // data message this long after the trigger answer
        bool noPush = false;     // triggers accepted, no data message follows
        bool badJson = false;    // the data message body is no JSON
        int triggerFailures = 0; // the next N triggers are answered 500
        bool infoFailure = false; // device information answered 500
        // Non-empty: every request needs these Basic credentials, else 401.
        QString user;
        QString password;
    };

    struct Request {
        QByteArray method;
        QByteArray target; // with the query
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        int status = 0; // what the camera answered
    };

    CameraSim(Kind kind, const QHostAddress& address, QObject* parent = nullptr);
    ~CameraSim() override;

    // Listens on the camera's address; false with errorString() when the
    // address or port cannot be taken (port 80 needs root or
    // CAP_NET_BIND_SERVICE).
    bool start(quint16 port = 80);
    void stop();
    bool isListening() const;
    QString errorString() const { return m_error; }

    Kind kind() const { return m_kind; }
    QHostAddress address() const { return m_address; }
    // Path of the reading application on this kind of camera.
    QString applicationPath() const;

    // The terminal's push server.
    void setPushTarget(const QHostAddress& host, quint16 port);

    Faults& faults() { return m_faults; }
    void setFaults(const Faults& faults) { m_faults = faults; }

    // The data message pushed after each accepted trigger; by default a
    // sample of the camera's kind.
    void setData(const QJsonObject& message) { m_data = message; }
    QJsonObject data() const { return m_data; }
    static QJsonObject samplePlate(const QString& plate = QStringLiteral("ABC1234"));
    static QJsonObject sampleContainer(const QString& code = QStringLiteral("MSCU1234565"));
    // Path the data messages are pushed to ("/plate" or "/container").
    void setPushPath(const QString& path) { m_pushPath = path; }

    void setDeviceInfo(const QString& model, const QString& firmware, const QString& serial);
    QString serialNumber() const { return m_serial; }

    // The reading application's XML document, served and replaced over HTTP.
    void setConfiguration(const QByteArray& xml) { m_configuration = xml; }
    QByteArray configuration() const { return m_configuration; }
    int uploadCount() const { return m_uploads; }

    // Heartbeats every `msec` (0: none).
    void setHeartbeatInterval(int msec);

    // Pushes now; each push reports pushFinished when the terminal's answer
    // came or the attempt ended (bounded).
    void pushData();
    void pushHeartbeat();
    void push(const QString& path, const QByteArray& body);
    // Sends bytes as they are (broken requests, oversize bodies).
    void pushRaw(const QByteArray& bytes);

    QList<Request> requests() const { return m_requests; }
    // Requests whose path contains `part`.
    QList<Request> requests(const QString& part) const;
    int triggerCount() const { return requests(QStringLiteral("trigger.cgi")).size(); }
    // The id query item of every trigger so far.
    QStringList triggerIds() const;
    int pushCount() const { return m_pushes; }
    void clearRequests() { m_requests.clear(); }

signals:
    void requestReceived(const CameraSim::Request& request);
    // answered: the terminal answered the push with 200.
    void pushFinished(const QString& path, bool answered);

private:
    struct Answer {
        int status = 200;
        QByteArray reason = "OK";
        QByteArray contentType = "text/plain";
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
    };

    void onNewConnection();
    void onData(QTcpSocket* socket);
    Answer handle(Request& request, bool* pushAfter);
    bool authorized(const Request& request) const;
    void writeAnswer(QTcpSocket* socket, const Answer& answer, bool pushAfter);
    void sendPush(const QString& path, const QByteArray& bytes);
    void log(const QString& text) const;

    const Kind m_kind;
    const QHostAddress m_address;
    QTcpServer* m_server = nullptr;
    QString m_error;
    QHostAddress m_pushHost = QHostAddress(QHostAddress::LocalHost);
    quint16 m_pushPort = 8000;
    QString m_pushPath;
    Faults m_faults;
    QJsonObject m_data;
    QString m_model;
    QString m_firmware;
    QString m_serial;
    QByteArray m_configuration;
    int m_uploads = 0;
    int m_pushes = 0;
    QTimer m_heartbeat;
    QList<Request> m_requests;
};

Q_DECLARE_METATYPE(CameraSim::Request)

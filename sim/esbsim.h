#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QUrl>

class QCommandLineParser;
class QTcpSocket;

// One request the simulated service bus received.
struct EsbSimRequest
{
    QByteArray method;
    QByteArray target;                    // as sent, with the query
    QByteArray path;                      // as sent, without the query
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    QJsonObject json;                     // the body's object, if it is one
    bool authorized = true;               // passed the Basic challenge
    QDateTime time;
};

// A simulated enterprise service bus: HTTP or HTTPS on one port, JSON in and
// out, every answer with "Connection: close". Paths below the base path:
//   GET  /app/version                                  {"Deployed Version"}
//   POST /integration/internal/cardReader/request      {"code","description"}
//   POST /integration/internal/cardReader/truckAlprFront {"eventId"}
//   POST /integration/internal/cardReader/truckAlprBack  {"eventId"}
// With credentials set, a request without the right Basic authorization gets
// 401 and a challenge. Faults (error status, delay, silence) hit the next
// requests of a path; every request is recorded. See sim/README.md.
class EsbSim : public QTcpServer
{
    Q_OBJECT

public:
    static const QString VersionPath;
    static const QString PermissionPath;
    static const QString AlprFrontPath;
    static const QString AlprBackPath;

    struct Fault
    {
        enum Mode {
            Status, // answer `status` with `body` (e.g. 503)
            Delay,  // answer normally, `delayMs` later
            Silence // keep the connection open and never answer
        };
        Mode mode = Status;
        QString path; // below the base path; empty for any request
        int status = 500;
        QByteArray body = R"({"error":"Internal error"})";
        int delayMs = 0;
        int times = 1; // requests it hits; < 0 for every one

        static bool modeFromString(const QString& text, Mode* mode);
    };

    struct Verdict
    {
        QString code;
        QString description;
    };

    explicit EsbSim(QObject* parent = nullptr);
    ~EsbSim() override;

    // PEM files; call before start().
    bool enableTls(const QString& certFile, const QString& keyFile);
    bool tls() const { return m_tls; }

    // Listens on `address` (loopback by default); port 0 picks a free one.
    bool start(quint16 port = 0, const QHostAddress& address = QHostAddress::LocalHost);

    // The base URL (scheme, credentials, host, port, base path + "/").
    QUrl url() const;

    void setBasePath(const QString& path);
    QString basePath() const { return m_basePath; }
    // An empty user turns the challenge off.
    void setCredentials(const QString& user, const QString& password);

    void setVersion(const QString& version) { m_version = version; }
    QString version() const { return m_version; }

    // Answer to a permission request for one card; other cards get the
    // default verdict ("OPEN" unless set otherwise).
    void setPermission(const QString& cardId, const QString& code, const QString& description);
    void setDefaultPermission(const QString& code, const QString& description);
    void clearPermissions();

    // Every answer this much later (faults come on top).
    void setDelay(int msec) { m_delayMs = msec; }

    void addFault(const Fault& fault);
    void clearFaults() { m_faults.clear(); }

    // Back to a fresh bus: no faults, no scripted verdicts, no log; the
    // credentials, base path and TLS stay.
    void reset();

    QList<EsbSimRequest> requests() const { return m_requests; }
    // Requests to one path below the base path.
    QList<EsbSimRequest> requests(const QString& path) const;
    int requestCount(const QString& path = QString()) const;
    void clearRequests() { m_requests.clear(); }

    // lane-sim's options (--esb-port and friends). fromOptions starts the bus
    // they describe into *bus (left null without --esb-port); false, logged,
    // when the options are bad or the bus cannot start.
    static void addOptions(QCommandLineParser& parser);
    static bool fromOptions(const QCommandLineParser& parser, QObject* parent, EsbSim** bus);

signals:
    void requestReceived(const EsbSimRequest& request);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    struct Answer
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
    };

    void onData(QTcpSocket* socket);
    void handle(QTcpSocket* socket, EsbSimRequest request);
    Answer route(const EsbSimRequest& request, const QString& path);
    Answer control(const EsbSimRequest& request, const QString& path);
    bool takeFault(const QString& path, Fault* fault);
    void write(QTcpSocket* socket, const Answer& answer);
    void log(const QString& text) const;
    static Answer json(int status, const QJsonObject& object);

    bool m_tls = false;
    QSslCertificate m_cert;
    QSslKey m_key;
    QString m_basePath;
    QString m_user;
    QString m_password;
    QString m_version = QStringLiteral("1.4.2");
    QHash<QString, Verdict> m_verdicts;
    Verdict m_defaultVerdict{ QStringLiteral("OPEN"), QStringLiteral("Passage granted") };
    int m_delayMs = 0;
    QList<Fault> m_faults;
    QList<EsbSimRequest> m_requests;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    int m_events = 0;
};

Q_DECLARE_METATYPE(EsbSimRequest)

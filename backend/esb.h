#pragma once

#include "core/httpclient.h"
#include "deferred/deferred.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

class Config;
class QAuthenticator;
class QNetworkReply;

namespace Backend {

// Client of the enterprise service bus (JSON over HTTP or HTTPS, basic
// authentication from the user info of "esb/url"): polls its version to know
// whether it is reachable, asks it for permission to let a vehicle through,
// and hands it the plate and container data of a pass.
class ESB : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString version READ version NOTIFY versionChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastComms READ lastComms NOTIFY lastCommsChanged)

public:
    enum State { Init = 0, Online = 1, Error = 2, Stopped = 3 };
    Q_ENUM(State)

    // Request records that the lane engines fill. Every field goes out under
    // its own name; the time in UTC with "Z" ("" when null).
    struct Permission
    {
        QDateTime timestamp;
        QString cardReaderId;
        QString cardId;

        QJsonObject toJson() const;
    };

    struct TruckAlprFront
    {
        QDateTime timestamp;
        QString cardReaderId;
        QString alprId;
        QString cardId;
        QString frontPlateNumber;
        QString vehicleType;
        QString vehicleColour;
        QString vehicleBrand;
        int confidence = 0;
        QStringList frontImages;
        QString countryCode;

        QJsonObject toJson() const;
    };

    struct TruckAlprBack
    {
        QDateTime timestamp;
        QString cardReaderId;
        QString backAlprId;
        QString sideAlprId;
        QString cardId;
        QString backPlateNumber;
        QString vehicleType;
        QString vehicleColour;
        QString vehicleBrand;
        int confidence = 0;
        QStringList backImages;
        QString containerISOCode;
        QStringList containerImages;
        QString countryCode;

        QJsonObject toJson() const;
    };

    // Starts polling 1 to 10 s from now; until then the state is Init.
    ESB(Config& config, QObject* parent = nullptr);

    // Resolves with "OPEN" when the bus grants passage; rejected with the
    // bus's description of a refusal, or "Communication error" when no
    // valid answer came. permissionResponse follows the settling.
    Deferred<QString> permissionRequest(const Permission& p);
    // Resolve with the bus's event identifier; rejected with the failure
    // body's "error" text (often empty).
    Deferred<QString> sendAlprFront(const TruckAlprFront& r);
    Deferred<QString> sendAlprBack(const TruckAlprBack& r);

    QString version() const { return m_version; }
    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    QDateTime lastComms() const { return m_lastComms; }

    static QString stateToStr(State state);
    // The wire form of a time: UTC, whole seconds, "Z"; "" for a null time.
    static QString timeToJson(const QDateTime& time);

signals:
    void versionChanged();
    void stateChanged();
    void lastCommsChanged();
    void permissionResponse(QString code, QString desc);

private:
    void initClient();
    void initTimer();
    void checkState();
    Deferred<QString> requestVersion();
    Deferred<QJsonObject> getRequest(const QUrl& url);
    Deferred<QJsonObject> postRequest(const QUrl& url, const QJsonObject& body);
    Deferred<QString> postPlateData(const QString& path, const QJsonObject& body);
    QUrl createUrl(const QString& path) const;
    int responseTimeout() const;
    void setState(State state, const QString& reason);
    void setVersion(const QString& version);
    void setLastComms(const QDateTime& lastComms);
    void handleErrorResponse(int status, const QJsonValue& body);

    void onAuthRequired(QNetworkReply* reply, QAuthenticator* authenticator);
    void onConfigChanged(const QVariantMap& changes);

    Config& config;
    State m_state = Init;
    QString m_reason;
    QString m_version;
    QDateTime m_lastComms;
    HttpClient client;
    QTimer timer;
};

} // namespace Backend

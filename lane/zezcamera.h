#pragma once

#include "core/httpclient.h"
#include "deferred/deferred.h"
#include "lane/zezreading.h"

#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

// The terminal's proxy for one lane camera reached over HTTP: polls its
// device information, triggers readings, takes the heartbeats and data
// messages that the manager's push server routes to it and turns a data
// message into a reading with the parser of its kind (Plate, Container).
// Every request goes to port 80 of the camera URL's host.
class ZEZCamera : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString firmwareVersion READ firmwareVersion NOTIFY firmwareVersionChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString serialNumber READ serialNumber NOTIFY serialNumberChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    Q_PROPERTY(QDateTime lastCommunication READ lastCommunication NOTIFY statusChanged)

public:
    // The outcome of waiting for one data message: a reading, or an error
    // text with a null reading.
    struct Result {
        QString error;
        QSharedPointer<ZEZReading> reading;
    };

    // Reason of the triggers that were still open when the camera went away.
    static const QString RemovedReason;

    ZEZCamera(const QUrl& url, QObject* parent = nullptr);
    // Settles every trigger and wait still open as a failure, so that nobody
    // waits for a camera that no longer exists.
    ~ZEZCamera() override;

    const QString& type() const { return m_type; }
    const QString& title() const { return m_title; }
    const QUrl& url() const { return m_url; }
    const QString& model() const { return m_model; }
    const QString& firmwareVersion() const { return m_firmwareVersion; }
    const QString& serialNumber() const { return m_serialNumber; }
    const QString& status() const { return m_status; }
    const QDateTime& lastCommunication() const { return m_lastCommunication; }
    int responseTimeoutMsec() const { return m_responseTimeoutMsec; }
    int statusIntervalMsec() const { return m_statusIntervalMsec; }
    bool isPolling() const { return m_statusTimer.isActive(); }

    void setType(const QString& value);
    void setTitle(const QString& value);
    void setUrl(const QUrl& value);
    void setModel(const QString& value);
    void setFirmwareVersion(const QString& value);
    void setSerialNumber(const QString& value);
    void setStatus(const QString& value);
    void setLastCommunication(const QDateTime& value);
    void setResponseTimeoutMsec(int value);
    void setStatusIntervalMsec(int value);

    // Host of the camera URL, the only part of it that addresses requests.
    QString host() const { return m_url.host(); }
    // Path of the camera's reading application, by kind; empty for an
    // unknown type key.
    QString applicationPath() const;

    void stop();

    // Resolves with an empty text once one attempt was accepted; rejected
    // with "Error" when the first attempt and every re-send failed.
    Deferred<QString> startCameraProcess(QString triggerId, int retries);
    // Settles with the next data message of this camera, or with the time-out.
    Deferred<ZEZCamera::Result> waitTCPDataMessage(int timeoutMsec);
    void handleTCPMessage(const QString& path, const QByteArray& body);

    void updateCameraConfiguration(const QString& settingsFile);
    Deferred<int, QJsonValue> downloadConfiguration(const QUrl& url, const QString& settingsFile);
    QByteArray parseCameraXMLData(const QByteArray& xml, const QString& settingsFile);
    void uploadConfiguration(const QUrl& url, const QJsonValue& data);

    // The settings file as looked up: always under the executable's
    // directory, a leading "./" dropped.
    static QString settingsFilePath(const QString& configured);

public slots:
    virtual bool processData(const QByteArray& data, QSharedPointer<ZEZReading> reading) = 0;
    void retrieveCameraInfo();

signals:
    void retrieveTriggerDataSignal(QString type, const ZEZReading* cameraData);
    void typeChanged();
    void titleChanged();
    void urlChanged();
    void modelChanged();
    void firmwareVersionChanged();
    void serialNumberChanged();
    void statusChanged();
    void processDataFinished(ZEZCamera::Result result);

protected:
    // A whole number by the variant conversion (numbers rounded, numeric
    // texts, true/false); a number outside the int range gives 0 rather
    // than an undefined conversion.
    static int wholeNumber(const QVariant& value);

    // "[<type>] " in front of a message, after the class prefix.
    QString prefix() const;
    void logInfo(const QString& text) const;
    void logCritical(const QString& text) const;
    // The reading's summary line carries the class prefix only, as log
    // readers match it.
    static void logSummary(const QString& text);

private:
    QUrl requestUrl(const QString& path) const;
    // Time-out of each request; 0 (not configured yet) takes the client's
    // default, so that no request waits without bound.
    int requestTimeout() const;
    void sendCameraTrigger(const QUrl& baseUrl, Deferred<QString> outcome);
    void parseCameraInfo(const QJsonValue& answer);
    void parseHeartbeatMessage(const QByteArray& body);
    void pruneSettled();

    QString m_type;
    QUrl m_url;
    HttpClient m_client;
    int m_retries = 0;
    int m_responseTimeoutMsec = 0;
    int m_statusIntervalMsec = 0;
    QDateTime m_lastCommunication;
    QString m_firmwareVersion;
    QString m_model;
    QString m_serialNumber;
    QString m_status;
    QString m_title;
    QString m_triggerId;
    QTimer m_statusTimer;

    // Open triggers and waits, settled as failures when the camera goes.
    QList<Deferred<QString> > m_openTriggers;
    QList<Deferred<ZEZCamera::Result> > m_openWaits;
};

Q_DECLARE_METATYPE(ZEZCamera::Result)

#pragma once

#include "core/httpserver.h"
#include "deferred/deferred.h"
#include "lane/zezcamera.h"
#include "lane/zezreading.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

class Config;

namespace manager
{

class MqttClient;

// Owns the lane's cameras: builds them from the "cameras/" settings, runs
// the push server on which they deliver heartbeats and data messages, and
// performs a capture: trigger every camera, wait for each one's data
// message and merge the readings into one map keyed by camera type.
class CameraManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList camerasIPsList READ camerasIPsList NOTIFY camerasIPsChanged)

public:
    using Readings = QMap<QString, QSharedPointer<ZEZReading> >;

    static const QStringList CAMERA_TYPES;

    CameraManager(Config& config, manager::MqttClient& mqtt, QObject* parent = nullptr);
    ~CameraManager() override;

    // One capture; resolves with the readings map (empty when no camera
    // delivered), always from the event loop, never rejects.
    Deferred<QMap<QString, QSharedPointer<ZEZReading> > > cameraProcess(const QString& id);

    QList<ZEZCamera*> list() const;
    ZEZCamera* find(const QString& type) const;
    QVariantList camerasIPsList() const;

    void setPort(int port);
    int port() const { return m_port; }
    const QString& triggerId() const { return m_triggerId; }
    const Readings& readings() const { return m_cameraData; }
    // The push server, for its listening state and port.
    const HttpServer& pushServer() const { return m_server; }

    void subscribeToTopics();
    void onMqttMessageReceived(const QByteArray& data, const QString& topic);

public slots:
    void cameraDiagnosticsTrigger();

signals:
    void camerasResultsChanged(QList<ZEZCamera::Result> results);
    void portChanged(int port);
    void camerasIPsChanged();
    void diagnosticsTrigger(QString type, QString res);

private slots:
    void onConfigChanged(QVariantMap changes);

private:
    void initCameras();
    Deferred<QList<ZEZCamera::Result> > cameraTriggerReceived();
    void parseCameraResults(QList<ZEZCamera::Result> results);
    void onRequestReceived(const QHostAddress& peer, const HttpServer::Request& request);

    Config& m_config;
    manager::MqttClient& m_mqtt;
    // None yet: the first setPort always listens, also on port 0 (a free one).
    int m_port = -1;
    QHash<quint32, ZEZCamera*> m_cameras;
    Readings m_cameraData;
    QString m_triggerId;
    HttpServer m_server;
};

} // namespace manager

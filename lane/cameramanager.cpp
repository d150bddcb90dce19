/*
 * Builds the lane's cameras from the "cameras/" settings and keeps them in a hash keyed by IPv4
 * address, so pushes reaching the HTTP server are routed to the camera with the sender's address.
 * A capture stores a trigger id, then after a configured delay triggers every camera and waits for
 * each one's data message. It joins all those waits and parses the collected results into a map
 * keyed by reading type, which is returned and kept for readings(). Camera-related changes, from
 * Config or from the "ui/config" MQTT topic, rebuild every camera.
 */
#include "lane/cameramanager.h"

#include "core/config.h"
#include "core/mqttclient.h"
#include "lane/container.h"
#include "lane/plate.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <limits>

namespace manager
{

// Cameras are built in this order, so when two keys share an address the later key wins.
const QStringList CameraManager::CAMERA_TYPES = { QStringLiteral("alpr1"), QStringLiteral("alpr2"),
                                                  QStringLiteral("ccr1"), QStringLiteral("ccr2") };

namespace
{

void logInfo(const QString& text)
{
    qInfo().noquote().nospace() << "[CameraManager] " << text;
}

void logWarning(const QString& text)
{
    qWarning().noquote().nospace() << "[CameraManager] " << text;
}

} // namespace

CameraManager::CameraManager(Config& config, manager::MqttClient& mqtt, QObject* parent)
    : QObject(parent), m_config(config), m_mqtt(mqtt)
{
    // Registered by name so ZEZCamera::Result can travel in queued signal arguments and QVariant.
    qRegisterMetaType<ZEZCamera::Result>("ZEZCamera::Result");
    // Direct connection: the server starts listening inside setPort before it returns, including
    // during the initCameras call just below.
    connect(this, &CameraManager::portChanged, &m_server, &HttpServer::listen, Qt::DirectConnection);
    connect(&m_config, &Config::configChanged, this, &CameraManager::onConfigChanged);
    initCameras();
    connect(&m_server, &HttpServer::requestReceived, this, &CameraManager::onRequestReceived);
}

CameraManager::~CameraManager()
{
    // Cameras go first (they are children, but their destruction settles
    // what still waits on them, and that must find the manager whole).
    m_cameras.clear();
    // Also those displaced or scheduled for deletion by a rebuild.
    const QList<ZEZCamera*> cameras = findChildren<ZEZCamera*>(QString(), Qt::FindDirectChildrenOnly);
    qDeleteAll(cameras);
}

QList<ZEZCamera*> CameraManager::list() const
{
    return m_cameras.values();
}

ZEZCamera* CameraManager::find(const QString& type) const
{
    for (ZEZCamera* camera : m_cameras)
        if (camera->type() == type)
            return camera;
    return nullptr;
}

QVariantList CameraManager::camerasIPsList() const
{
    QVariantList cameras;
    for (ZEZCamera* camera : m_cameras)
        cameras.append(QVariant::fromValue(camera));
    return cameras;
}

void CameraManager::setPort(int port)
{
    logInfo(QStringLiteral("setPort value : %1").arg(port));
    if (m_port == port)
        return;
    m_port = port;
    emit portChanged(port);
}

void CameraManager::initCameras()
{
    logInfo(QStringLiteral("initCameras"));
    // Old cameras are stopped now but deleted only once control returns to the event loop; the
    // destructor also deletes any still pending.
    for (ZEZCamera* camera : qAsConst(m_cameras)) {
        camera->stop();
        camera->deleteLater();
    }
    m_cameras.clear();

    QMap<QString, QUrl> urls;
    for (const QString& key : CAMERA_TYPES)
        urls.insert(key, m_config.get(QStringLiteral("cameras/") + key).toUrl());
    setPort(m_config.get(QStringLiteral("cameras/serverPort")).toInt());
    const QString settingsFile = m_config.get(QStringLiteral("cameras/settingsFile")).toString();

    for (const QString& key : CAMERA_TYPES) {
        const QUrl url = urls.value(key);
        // An empty or malformed URL skips that key, so the lane may run with fewer than four
        // cameras, or none.
        if (url.isEmpty() || !url.isValid())
            continue;
        // No name resolution: a host name gives address 0.
        const quint32 address = QHostAddress(url.host()).toIPv4Address();
        // Such a camera is still built and stored under address 0; it can be triggered but is
        // never reached by a push.
        if (address == 0)
            logWarning(QStringLiteral("WARN: Camera host is not an IPv4 address, its pushes cannot be matched : ")
                       + url.host());

        ZEZCamera* camera = nullptr;
        if (key.contains(QLatin1String("alpr"))) {
            logInfo(QStringLiteral("ALPR camera : ") + Config::shownUrl(url));
            camera = new Plate(url, this);
        } else {
            logInfo(QStringLiteral("CCR camera : ") + Config::shownUrl(url));
            camera = new Container(url, this);
        }
        camera->setResponseTimeoutMsec(m_config.get(QStringLiteral("cameras/responseTimeoutMsec")).toInt());
        camera->setStatusIntervalMsec(m_config.get(QStringLiteral("cameras/statusIntervalMsec")).toInt());
        camera->setType(key);
        camera->updateCameraConfiguration(settingsFile);

        // One camera per address: a later key displaces an earlier one,
        // which nothing would address any more, so it goes.
        ZEZCamera* displaced = m_cameras.value(address);
        // Two cameras given by host name both map to address 0, so only the later one survives.
        if (displaced) {
            logWarning(QStringLiteral("WARN: Camera ") + displaced->type() + QStringLiteral(" replaced by ") + key
                       + QStringLiteral(" at the same address"));
            displaced->stop();
            displaced->deleteLater();
        }
        m_cameras.insert(address, camera);
        // Emitted once per built camera, so a rebuild with three cameras notifies three times.
        emit camerasIPsChanged();
    }
    // No camera left: the screens must drop the list of the deleted ones.
    if (m_cameras.isEmpty())
        emit camerasIPsChanged();
}

void CameraManager::onRequestReceived(const QHostAddress& peer, const HttpServer::Request& request)
{
    bool isIPv4 = false;
    const quint32 address = peer.toIPv4Address(&isIPv4);
    // Address 0 stands for the cameras known by name; no peer is one of them.
    ZEZCamera* camera = (isIPv4 && address != 0) ? m_cameras.value(address) : nullptr;
    if (!camera) {
        logWarning(QStringLiteral("Unknown peer address : ") + peer.toString());
        return;
    }
    camera->handleTCPMessage(request.path, request.body);
}

Deferred<QMap<QString, QSharedPointer<ZEZReading> > > CameraManager::cameraProcess(const QString& id)
{
    logInfo(QStringLiteral("cameraProcess"));
    // An empty id gets a fresh UUID without braces. The id is kept in m_triggerId and sent with
    // every camera's trigger, and later diagnostics triggers reuse it.
    m_triggerId = id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : id;

    Deferred<Readings> result;
    // If the manager is destroyed before the cameras answer, the capture resolves with an empty
    // map and touches no freed members.
    QPointer<CameraManager> self(this);
    cameraTriggerReceived().done([self, result](QList<ZEZCamera::Result> results) {
        if (!self) {
            result.resolve(Readings());
            return;
        }
        logInfo(QStringLiteral("Camera data received, check plates"));
        self->parseCameraResults(results);
        result.resolve(self->m_cameraData);
    });
    return result;
}

Deferred<QList<ZEZCamera::Result> > CameraManager::cameraTriggerReceived()
{
    logInfo(QStringLiteral("cameraTriggerReceived"));
    Deferred<QList<ZEZCamera::Result> > result;
    // Negative settings count as 0 ms. Cameras are listed only when the timer fires, so a rebuild
    // during the delay triggers the new set.
    const int delay = qMax(0, m_config.get(QStringLiteral("cameras/triggerDelayMsec")).toInt());

    QTimer::singleShot(delay, this, [this, result]() {
        const auto results = QSharedPointer<QList<ZEZCamera::Result> >::create();
        QList<Deferred<> > completions;
        const QList<ZEZCamera*> cameras = m_cameras.values();
        for (ZEZCamera* camera : cameras) {
            // Each camera adds one completion, which is resolved and never rejected on every path.
            // A failing camera therefore only leaves its result out.
            Deferred<> completion;
            completions.append(completion);
            const int retries = m_config.get(QStringLiteral("cameras/numberOfRetries")).toInt();
            // Both are read per camera on each capture. With 3 retries and 2000 ms the data wait
            // is 6000 ms; a product past INT_MAX is capped and negatives become 0.
            const int timeout = m_config.get(QStringLiteral("cameras/responseTimeoutMsec")).toInt();
            // Counted from the trigger's answer; kept within the timer's range.
            const int wait = int(qBound<qint64>(0, qint64(timeout) * retries, std::numeric_limits<int>::max()));
            const QString host = camera->host();
            // The camera may be destroyed while this runs; its destruction
            // settles the trigger or the wait, so only the host is kept.
            QPointer<ZEZCamera> guard(camera);

            camera->startCameraProcess(m_triggerId, retries)
                .done([guard, host, wait, results, completion](QString) {
                    logInfo(QStringLiteral("Successful trigger, wait data message : ") + host);
                    // The camera went away after answering the trigger, so no data is awaited and
                    // nothing is added.
                    if (!guard) {
                        completion.resolve();
                        return;
                    }
                    guard->waitTCPDataMessage(wait)
                        .done([host, results, completion](ZEZCamera::Result data) {
                            logInfo(QStringLiteral("Camera ") + host + QStringLiteral(" data received"));
                            // Only data messages that arrived are appended; a failed wait adds no
                            // entry, so results may hold fewer entries than there are cameras.
                            results->append(data);
                            completion.resolve();
                        })
                        .fail([host, completion](ZEZCamera::Result data) {
                            logWarning(QStringLiteral("WARN: Camera ") + host
                                       + QStringLiteral(" data message error : ") + data.error);
                            completion.resolve();
                        });
                })
                .fail([host, completion](QString reason) {
                    logWarning(QStringLiteral("WARN: Camera ") + host + QStringLiteral(" failed: ") + reason);
                    completion.resolve();
                });
        }

        // count is the number of cameras triggered, not of results received: four cameras with one
        // timeout log 4 while results hold 3.
        const int count = completions.size();
        Deferred<>::when(completions).done([results, result, count]() {
            logInfo(QStringLiteral("Received all cameras data. Number of cameras : %1").arg(count));
            result.resolve(*results);
        });
    });
    return result;
}

void CameraManager::parseCameraResults(QList<ZEZCamera::Result> results)
{
    // Cleared first, so a capture with no usable readings leaves an empty map rather than the
    // previous capture's.
    m_cameraData.clear();
    logInfo(QStringLiteral("parseCameraResults"));
    if (results.isEmpty()) {
        logWarning(QStringLiteral("WARN: No results received from cameras"));
        return;
    }
    logInfo(QStringLiteral("Received results from %1 cameras").arg(results.size()));
    for (const ZEZCamera::Result& item : qAsConst(results)) {
        // Results without a reading are skipped. When two readings share a type, the one later in
        // arrival order replaces the earlier.
        if (!item.reading)
            continue;
        m_cameraData.insert(item.reading->type(), item.reading);
    }
}

void CameraManager::cameraDiagnosticsTrigger()
{
    logInfo(QStringLiteral("cameraDiagnosticsTrigger"));
    const int retries = m_config.get(QStringLiteral("cameras/numberOfRetries")).toInt();
    QPointer<CameraManager> self(this);
    // Triggers every camera once with the last capture's trigger id, which is empty before any
    // capture. Each outcome is reported per camera type as "OK" or "Failed", and no data message
    // is awaited.
    for (ZEZCamera* camera : m_cameras.values()) {
        const QString type = camera->type();
        camera->startCameraProcess(m_triggerId, retries)
            .done([self, type](QString) {
                if (self)
                    emit self->diagnosticsTrigger(type, QStringLiteral("OK"));
            })
            .fail([self, type](QString) {
                if (self)
                    emit self->diagnosticsTrigger(type, QStringLiteral("Failed"));
            });
    }
}

void CameraManager::onConfigChanged(QVariantMap changes)
{
    // Any change that Config::contains matches against the "cameras/" pattern rebuilds every
    // camera, not only the one changed; other changes are ignored.
    if (!Config::contains(changes, QStringLiteral("cameras\\/.*")))
        return;
    logWarning(QStringLiteral("WARN: Configuration changed. Applying."));
    initCameras();
}

void CameraManager::subscribeToTopics()
{
    logInfo(QStringLiteral("subscribeToTopics"));
    m_mqtt.subscribe(QStringLiteral("ui/config"), 0);
}

void CameraManager::onMqttMessageReceived(const QByteArray& data, const QString& topic)
{
    if (topic != QLatin1String("ui/config"))
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    // Payloads that are not a JSON object are dropped; an object is handled exactly like a Config
    // change.
    if (doc.isObject())
        onConfigChanged(doc.object().toVariantMap());
}

} // namespace manager

/*
 * Builds one CameraSim per key on consecutive IPv4 addresses, giving each a distinct sample data
 * message. It forwards lane-wide settings (push target, heartbeat interval, push delay) to every
 * camera. start() starts each camera and gathers their failures into one error string.
 */
#include "sim/camerasimset.h"

// This order fixes each camera's address: alpr1 gets `first`, alpr2 the next one, then ccr1 and
// ccr2.
const QStringList CameraSimSet::Keys = { QStringLiteral("alpr1"), QStringLiteral("alpr2"), QStringLiteral("ccr1"),
                                         QStringLiteral("ccr2") };

CameraSimSet::CameraSimSet(const QHostAddress& first, QObject* parent) : QObject(parent)
{
    quint32 address = first.toIPv4Address();
    for (const QString& key : Keys) {
        const CameraSim::Kind kind = key.startsWith(QLatin1String("alpr")) ? CameraSim::Plate : CameraSim::Container;
        auto* camera = new CameraSim(kind, QHostAddress(address++), this);
        // The second camera of each kind gets a different plate or code, so their data messages
        // can be told apart.
        if (kind == CameraSim::Plate)
            camera->setData(CameraSim::samplePlate(key == QLatin1String("alpr1") ? QStringLiteral("ABC1234")
                                                                                  : QStringLiteral("ABC1235")));
        else
            camera->setData(CameraSim::sampleContainer(key == QLatin1String("ccr1") ? QStringLiteral("MSCU1234565")
                                                                                     : QStringLiteral("TGHU7654321")));
        m_cameras.insert(key, camera);
    }
}

bool CameraSimSet::start(quint16 port)
{
    m_error.clear();
    // A failing camera does not stop the loop, and the messages are joined with "; ".
    for (const QString& key : Keys) {
        if (!m_cameras.value(key)->start(port)) {
            if (!m_error.isEmpty())
                m_error += QStringLiteral("; ");
            m_error += key + QStringLiteral(": ") + m_cameras.value(key)->errorString();
        }
    }
    return m_error.isEmpty();
}

void CameraSimSet::setPushTarget(const QHostAddress& host, quint16 port)
{
    for (CameraSim* camera : qAsConst(m_cameras))
        camera->setPushTarget(host, port);
}

void CameraSimSet::setHeartbeatInterval(int msec)
{
    for (CameraSim* camera : qAsConst(m_cameras))
        camera->setHeartbeatInterval(msec);
}

void CameraSimSet::setPushDelay(int msec)
{
    for (CameraSim* camera : qAsConst(m_cameras))
        camera->faults().pushDelayMs = msec;
}

QString CameraSimSet::url(const QString& key) const
{
    const CameraSim* camera = m_cameras.value(key);
    // An unknown key gives an empty string. The URL carries no port.
    return camera ? QStringLiteral("http://") + camera->address().toString() : QString();
}

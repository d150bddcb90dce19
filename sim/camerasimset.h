#pragma once

#include "sim/camerasim.h"

#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

// The four cameras of a lane on consecutive loopback addresses from
// `first`: "alpr1" (front plate), "alpr2" (rear plate), "ccr1" and "ccr2"
// (container codes), each pushing to the same terminal.
class CameraSimSet : public QObject
{
    Q_OBJECT

public:
    static const QStringList Keys;

    CameraSimSet(const QHostAddress& first, QObject* parent = nullptr);

    // Starts every camera at `port`; false with errorString() when one of
    // them cannot listen (the others keep running).
    bool start(quint16 port = 80);
    QString errorString() const { return m_error; }

    void setPushTarget(const QHostAddress& host, quint16 port);
    void setHeartbeatInterval(int msec);
    void setPushDelay(int msec);

    CameraSim* camera(const QString& key) const { return m_cameras.value(key); }
    // "http://<address>" of a camera, as the terminal's "cameras/<key>" wants it.
    QString url(const QString& key) const;

private:
    QMap<QString, CameraSim*> m_cameras;
    QString m_error;
};

#pragma once

// A lane's cameras for the camera tests: simulated cameras on their own
// loopback addresses at port 80, a configuration store in a temporary
// directory, and the camera manager built over both.

#include "core/config.h"
#include "core/mqttclient.h"
#include "lane/cameramanager.h"
#include "sim/camerasim.h"
#include "sim/camerasimset.h"
#include "tests/support/mosquittobroker.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

namespace camtest
{

// The terminal's built-in camera settings, with time-outs that a loaded
// sanitizer run meets where a reading is expected.
inline QVariantMap cameraDefaults()
{
    return QVariantMap{
        { "cameras/alpr1", QString() },
        { "cameras/alpr2", QString() },
        { "cameras/ccr1", QString() },
        { "cameras/ccr2", QString() },
        { "cameras/serverPort", 8000 },
        { "cameras/numberOfRetries", 3 },
        { "cameras/triggerDelayMsec", 0 },
        { "cameras/responseTimeoutMsec", 3000 },
        { "cameras/statusIntervalMsec", 60000 },
        { "cameras/settingsFile", QStringLiteral("./no-such-camera-settings.json") },
    };
}

// Explains a camera that could not take its address, so that the test fails
// saying why instead of passing without cameras.
inline QByteArray startFailure(const QString& error)
{
    return QStringLiteral("simulated cameras need 127.0.0.N:80 (run as root, as CI does): %1").arg(error).toUtf8();
}

// A settings file under the test executable's directory (where the cameras
// look it up); removed again with the object.
class SettingsFile
{
public:
    SettingsFile(const QString& name, const QByteArray& content)
        : m_path(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name)
    {
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(content);
    }
    ~SettingsFile() { QFile::remove(m_path); }
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

// Four simulated cameras from `first` and a configuration whose camera URLs
// name the keys asked for. The manager is built by build(); its push server
// takes a free port, and the cameras push to it.
class CameraLane
{
public:
    CameraLane(const QString& first, const QStringList& keys, const QVariantMap& settings = QVariantMap())
        : sims(QHostAddress(first))
    {
        QVariantMap values = cameraDefaults();
        values.insert(QStringLiteral("cameras/serverPort"), 0);
        for (const QString& key : keys)
            values.insert(QStringLiteral("cameras/") + key, sims.url(key));
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            values.insert(it.key(), it.value());
        config.reset(new Config(dir.path() + QStringLiteral("/gui.conf"), values));
        // Realistic cameras take a moment to read; a push that overtook the
        // trigger answer would be dropped by the terminal.
        sims.setPushDelay(50);
    }

    bool start() { return sims.start(80); }

    manager::CameraManager& build()
    {
        manager.reset(new manager::CameraManager(*config, mqtt, nullptr));
        pushPort = manager->pushServer().serverPort();
        sims.setPushTarget(QHostAddress::LocalHost, pushPort);
        return *manager;
    }

    CameraSim& cam(const QString& key) { return *sims.camera(key); }

    QTemporaryDir dir;
    std::unique_ptr<Config> config;
    manager::MqttClient mqtt;
    CameraSimSet sims;
    quint16 pushPort = 0;
    std::unique_ptr<manager::CameraManager> manager;
};

} // namespace camtest

#pragma once

// A lane's cameras for the camera tests: simulated cameras on their own
// loopback addresses at port 80, a configuration store in a temporary
// directory, and the camera manager built over both.
//
// A camera is reached at port 80 whatever its URL says, so a test cannot
// take a free port: it takes free addresses instead. Another test program,
// or another copy of this one, may hold the first ones tried.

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

#include <functional>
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
    return QStringLiteral("simulated cameras need 127.0.N.M:80 (run as root, as CI does): %1").arg(error).toUtf8();
}

// What `make` builds at the place of `first` in one of 64 blocks of 256
// addresses, started at port 80 once it can be. Each process starts at a
// block of its own: an address another copy of the test just left may
// still get that copy's late requests. The last one tried when none starts
// (its errorString() says why), so a test that needs no listening camera
// still has one.
template <typename Cameras>
std::unique_ptr<Cameras> onFreeAddress(const QHostAddress& first,
                                       const std::function<Cameras*(const QHostAddress&)>& make)
{
    constexpr int Blocks = 64;
    const int own = int(QCoreApplication::applicationPid() % Blocks);
    std::unique_ptr<Cameras> cameras;
    for (int tried = 0; tried < Blocks; ++tried) {
        const quint32 block = quint32((own + tried) % Blocks);
        cameras.reset(make(QHostAddress(first.toIPv4Address() + block * 256u)));
        if (cameras->start(80))
            break;
    }
    return cameras;
}

// One simulated camera of that kind, listening when it could.
inline std::unique_ptr<CameraSim> startedCamera(CameraSim::Kind kind, const QString& first)
{
    return onFreeAddress<CameraSim>(QHostAddress(first), [kind](const QHostAddress& address) {
        return new CameraSim(kind, address);
    });
}

// A file name of this process's own: copies of a test that run at once do
// not write and remove each other's settings files.
inline QString ownName(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return name.left(dot) + QLatin1Char('-') + QString::number(QCoreApplication::applicationPid()) + name.mid(dot);
}

// A settings file under the test executable's directory (where the cameras
// look it up); removed again with the object.
class SettingsFile
{
public:
    SettingsFile(const QString& name, const QByteArray& content)
        : m_name(name), m_path(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name)
    {
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(content);
    }
    ~SettingsFile() { QFile::remove(m_path); }
    const QString& name() const { return m_name; }
    const QString& path() const { return m_path; }

private:
    QString m_name;
    QString m_path;
};

// Four simulated cameras from `first` (or a later free block) and a
// configuration whose camera URLs name the keys asked for. The manager is
// built by build(); its push server takes a free port, and the cameras push
// to it.
class CameraLane
{
public:
    CameraLane(const QString& first, const QStringList& keys, const QVariantMap& settings = QVariantMap())
        : owned(onFreeAddress<CameraSimSet>(QHostAddress(first),
                                            [](const QHostAddress& address) { return new CameraSimSet(address); }))
        , sims(*owned)
        , listening(sims.errorString().isEmpty())
    {
        QVariantMap values = cameraDefaults();
        values.insert(QStringLiteral("cameras/serverPort"), 0);
        for (const QString& key : keys)
            values.insert(QStringLiteral("cameras/") + key, sims.url(key));
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            values.insert(it.key(), it.value());
        config.reset(new Config(dir.path() + QStringLiteral("/gui.conf"), values));
        // Realistic cameras take a moment to read; a push that overtook the
        // trigger answer would be dropped by the terminal, and a loaded
        // machine is slow to handle that answer.
        sims.setPushDelay(200);
    }

    // Whether the cameras listen (they were started as the lane was made).
    bool start() const { return listening; }

    manager::CameraManager& build()
    {
        manager.reset(new manager::CameraManager(*config, mqtt, nullptr));
        pushPort = manager->pushServer().serverPort();
        sims.setPushTarget(QHostAddress::LocalHost, pushPort);
        return *manager;
    }

    CameraSim& cam(const QString& key) { return *sims.camera(key); }
    // The address of a camera, as the manager's log lines name it.
    QString address(const QString& key) { return cam(key).address().toString(); }

    std::unique_ptr<CameraSimSet> owned;
    CameraSimSet& sims;
    const bool listening;
    QTemporaryDir dir;
    std::unique_ptr<Config> config;
    manager::MqttClient mqtt;
    quint16 pushPort = 0;
    std::unique_ptr<manager::CameraManager> manager;
};

} // namespace camtest

// One lane capture with four instant simulated cameras (trigger delay 0,
// data pushed as soon as the trigger is answered): the terminal's time from
// cameraProcess to the joined readings map, next to the sum of the raw HTTP
// round trips the capture needs (per camera one trigger GET to the camera
// and one data POST to the push server, each on a bare socket), as a ratio.
// Triggers run in parallel, so a ratio below 1 is possible.
//
// Needs 127.0.0.61-64 at port 80 (root). A camera that pushes before the
// terminal has taken in its trigger answer loses that reading (the data wait
// starts with the answer); such captures are counted, not timed, and the
// data wait is kept short (1000 ms) so that they cost little.
//
//   bench_capture [rounds, default 50]
#include "core/config.h"
#include "core/mqttclient.h"
#include "lane/cameramanager.h"
#include "sim/camerasimset.h"
#include "tests/support/mosquittobroker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

void dropChatter(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(msg));
}

// One request on a fresh connection, answered and closed by the peer;
// microseconds, or -1 when it did not finish within a second.
double roundTrip(const QHostAddress& from, const QHostAddress& to, quint16 port, const QByteArray& request)
{
    QTcpSocket socket;
    if (!from.isNull() && !socket.bind(from, 0))
        return -1;
    QEventLoop loop;
    QByteArray answer;
    QObject::connect(&socket, &QTcpSocket::connected, [&]() { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&]() { answer += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    socket.connectToHost(to, port);
    loop.exec();
    const double us = clock.nsecsElapsed() / 1000.0;
    return answer.startsWith("HTTP/1.1 200") ? us : -1;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropChatter);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;

    CameraSimSet sims(QHostAddress(QStringLiteral("127.0.0.61")));
    if (!sims.start(80)) {
        std::fprintf(stderr, "simulated cameras: %s\n", qPrintable(sims.errorString()));
        return 1;
    }
    const quint16 pushPort = MosquittoBroker::freePort();
    sims.setPushTarget(QHostAddress::LocalHost, pushPort);
    sims.setPushDelay(0);

    QTemporaryDir dir;
    QVariantMap values{
        { "cameras/serverPort", int(pushPort) },         { "cameras/numberOfRetries", 1 },
        { "cameras/triggerDelayMsec", 0 },               { "cameras/responseTimeoutMsec", 1000 },
        { "cameras/statusIntervalMsec", 0 },             { "cameras/settingsFile", "./no-settings.json" },
    };
    for (const QString& key : CameraSimSet::Keys)
        values.insert(QStringLiteral("cameras/") + key, sims.url(key));
    Config config(dir.path() + QStringLiteral("/gui.conf"), values);
    manager::MqttClient mqtt;
    manager::CameraManager cameras(config, mqtt);

    // Let the start-up requests (device information, configuration) pass.
    {
        QEventLoop settle;
        QTimer::singleShot(300, &settle, &QEventLoop::quit);
        settle.exec();
    }

    std::vector<double> captures;
    int incomplete = 0;
    for (int i = 0; i < rounds; ++i) {
        QEventLoop loop;
        int keys = 0;
        QElapsedTimer clock;
        clock.start();
        cameras.cameraProcess(QStringLiteral("bench-%1").arg(i)).done([&](manager::CameraManager::Readings map) {
            keys = map.size();
            loop.quit();
        });
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
        // A data message that overtakes the terminal's reading of the trigger
        // answer is dropped and its wait runs out: counted apart.
        if (keys == 4)
            captures.push_back(clock.nsecsElapsed() / 1000.0);
        else
            ++incomplete;
    }

    std::vector<double> raws;
    bool rawFailed = false;
    for (int i = 0; i < rounds && !rawFailed; ++i) {
        double sum = 0;
        for (const QString& key : CameraSimSet::Keys) {
            CameraSim* camera = sims.camera(key);
            camera->faults().noPush = true; // the raw trigger alone
            const QByteArray get = "GET " + camera->applicationPath().toUtf8() + "trigger.cgi?id=raw HTTP/1.1\r\nHost: "
                                   + camera->address().toString().toUtf8() + "\r\n\r\n";
            const double trigger = roundTrip(QHostAddress(), camera->address(), 80, get);
            camera->faults().noPush = false;
            const QByteArray body = QJsonDocument(camera->data()).toJson(QJsonDocument::Compact);
            const QByteArray post = (camera->kind() == CameraSim::Plate ? "POST /plate" : "POST /container")
                                    + QByteArray(" HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: ")
                                    + QByteArray::number(body.size()) + "\r\n\r\n" + body;
            const double push = roundTrip(camera->address(), QHostAddress::LocalHost, pushPort, post);
            if (trigger < 0 || push < 0) {
                rawFailed = true;
                break;
            }
            sum += trigger + push;
        }
        raws.push_back(sum);
    }
    if (rawFailed) {
        std::fprintf(stderr, "a raw round trip failed\n");
        return 1;
    }

    const double capture = median(captures);
    const double raw = median(raws);
    std::printf("four-camera capture, %d rounds (medians)\n", rounds);
    std::printf("  cameraProcess -> joined map : %10.1f us\n", capture);
    std::printf("  sum of raw round trips (8)  : %10.1f us\n", raw);
    std::printf("  ratio capture / raw sum     : %10.2f\n", raw > 0 ? capture / raw : 0.0);
    std::printf("  captures without 4 readings : %d (not in the median)\n", incomplete);
    return 0;
}

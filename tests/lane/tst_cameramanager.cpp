// Captures through the camera manager against simulated cameras on their
// own loopback addresses: the readings map, silent and failing cameras, an
// empty camera set, push routing, bad pushes and configuration changes.

#include "tests/lane/camerafixture.h"
#include "core/httprequestparser.h"
#include "tests/support/logcapture.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

using namespace camtest;
using Readings = manager::CameraManager::Readings;

namespace
{

// Keeps what a capture settled with.
struct Capture {
    // Attaches its done callback on construction. settled counts the calls, so a test sees both
    // that the capture settled and that it settled only once.
    explicit Capture(Deferred<Readings> d)
    {
        d.done([this](Readings r) {
            readings = r;
            ++settled;
        });
    }
    Readings readings;
    int settled = 0;
};

// Shorthand for the full set of keys; fourCameras shows they are alpr1, alpr2, ccr1 and ccr2.
#define allKeys (CameraSimSet::Keys)

} // namespace

class TestCameraManager : public QObject
{
    Q_OBJECT

private slots:
    void fourCameras();
    void oneSilentOrBroken_data();
    void oneSilentOrBroken();
    void triggerFailsTwiceThenSucceeds();
    void triggerFailsEveryAttempt();
    void noCameraSettlesFromEventLoop();
    void generatedTriggerId();
    void zeroRetriesWaitsNoTime();
    void pushesFromUnknownPeersIgnored();
    void badPushes_data();
    void badPushes();
    void hostNameCamera();
    void sameAddressReplaces();
    void configChangeRebuilds();
    void configChangeDuringCaptureSettles();
    void diagnosticsTrigger();
    void heartbeatsReachPlateCameras();
};

void TestCameraManager::fourCameras()
{
    // start() must succeed before build(), so the simulated cameras are listening when the manager
    // first reaches them.
    CameraLane lane(QStringLiteral("127.0.0.31"), allKeys);
    if (!lane.start())
        QFAIL(startFailure(lane.sims.errorString()));
    LogCapture log;
    auto& cameras = lane.build();
    // Configured port 0: the push server listens on a free port.
    QCOMPARE(lane.config->get("cameras/serverPort").toInt(), 0);
    // The server starts listening asynchronously, hence the retry.
    QTRY_VERIFY_WITH_TIMEOUT(cameras.pushServer().isListening(), 5000);
    QVERIFY(cameras.pushServer().serverPort() != 0);
    // The lane reads back the real port, and the simulators push to it.
    QCOMPARE(lane.pushPort, cameras.pushServer().serverPort());
    QCOMPARE(cameras.list().size(), 4);
    // camerasIPsList wraps the same ZEZCamera pointers as QVariants; each must also be in list().
    QCOMPARE(cameras.camerasIPsList().size(), 4);
    for (const QVariant& entry : cameras.camerasIPsList())
        QVERIFY(cameras.list().contains(entry.value<ZEZCamera*>()));
    QCOMPARE(cameras.find("alpr2")->title(), QStringLiteral("ALPR Back"));
    // find() matches the key exactly: "ALPR1" finds nothing.
    QVERIFY(!cameras.find("ALPR1"));

    Capture capture(cameras.cameraProcess("pass-1"));
    // cameraProcess never settles inside the call, only later from the event loop.
    QCOMPARE(capture.settled, 0);
    QTRY_COMPARE_WITH_TIMEOUT(capture.settled, 1, 10000);

    QCOMPARE(capture.readings.keys(), allKeys);
    for (const QString& key : allKeys) {
        QCOMPARE(capture.readings.value(key)->type(), key);
        // Each reading names the type and loopback address of the simulator that produced it.
        QCOMPARE(capture.readings.value(key)->ip(), lane.cam(key).address().toString());
        // Each camera received exactly one trigger, carrying the given identifier.
        QCOMPARE(lane.cam(key).triggerIds(), QStringList{ "pass-1" });
    }
    QCOMPARE(capture.readings.value("alpr1")->plate(), QStringLiteral("ABC1234"));
    QCOMPARE(capture.readings.value("alpr2")->plate(), QStringLiteral("ABC1235"));
    QCOMPARE(capture.readings.value("ccr1")->containerCode(), QStringLiteral("MSCU1234565"));
    QCOMPARE(capture.readings.value("ccr2")->containerCode(), QStringLiteral("TGHU7654321"));
    // The manager also keeps the readings of the last capture.
    QCOMPARE(cameras.readings(), capture.readings);
    QVERIFY(log.contains(QtInfoMsg, "[CameraManager] Received all cameras data. Number of cameras : 4"));
    QVERIFY(log.contains(QtInfoMsg, "[CameraManager] Received results from 4 cameras"));
    QVERIFY(log.contains(QtInfoMsg, "[CameraManager] Camera " + lane.address("ccr1") + " data received"));
}

// Three ways ccr1 can yield nothing. In each, the capture must still settle with the other three
// readings.
void TestCameraManager::oneSilentOrBroken_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("warning"); // %1: the address ccr1 has
    QTest::newRow("no push") << "noPush" << "[CameraManager] WARN: Camera %1 data message error : [ccr1] Timeout";
    QTest::newRow("bad JSON") << "badJson" << "[CameraManager] WARN: Camera %1 data message error : Parse Error";
    QTest::newRow("not listening") << "down" << "[CameraManager] WARN: Camera %1 failed: Error";
}

void TestCameraManager::oneSilentOrBroken()
{
    QFETCH(QString, fault);
    QFETCH(QString, warning);
    // One retry and 2 s responses keep the failing case short.
    CameraLane lane(QStringLiteral("127.0.0.41"), allKeys,
                    { { "cameras/responseTimeoutMsec", 2000 }, { "cameras/numberOfRetries", 1 } });
    if (!lane.start())
        QFAIL(startFailure(lane.sims.errorString()));
    CameraSim& ccr1 = lane.cam("ccr1");
    QString address = ccr1.address().toString();
    if (fault == "noPush") {
        ccr1.faults().noPush = true;
    } else if (fault == "badJson") {
        ccr1.faults().badJson = true;
    } else {
        // The quiet address no test listens at: the address of a stopped
        // camera could be taken meanwhile by another copy's cameras.
        address = QStringLiteral("127.0.0.250");
        // Changed before build(), so the manager creates ccr1 at the quiet address.
        lane.config->set("cameras/ccr1", "http://" + address);
    }

    LogCapture log;
    auto& cameras = lane.build();
    Capture capture(cameras.cameraProcess("pass-2"));
    QTRY_COMPARE_WITH_TIMEOUT(capture.settled, 1, 10000);
    // The failed camera is left out of the map rather than stored as an empty entry.
    QCOMPARE(capture.readings.keys(), (QStringList{ "alpr1", "alpr2", "ccr2" }));
    // On failure every captured log line is printed, to show which warning came instead.
    QVERIFY2(log.contains(QtWarningMsg, warning.arg(address)), qPrintable(log.all().join('\n')));
    QVERIFY(log.contains(QtInfoMsg, "[CameraManager] Received results from 3 cameras"));
}

void TestCameraManager::triggerFailsTwiceThenSucceeds()
{
    CameraLane lane(QStringLiteral("127.0.0.31"), allKeys);
    if (!lane.start())
        QFAIL(startFailure(lane.sims.errorString()));
    // The first two triggers to alpr2 fail; the default retry budget allows a third.
    lane.cam("alpr2").faults().triggerFailures = 2;
    auto& cameras = lane.build();

    Capture capture(cameras.cameraProcess("pass-3"));
    QTRY_COMPARE_WITH_TIMEOUT(capture.settled, 1, 10000);
    // The third attempt is accepted and its reading counts.
    QCOMPARE(capture.readings.keys(), allKeys);
    // All three attempts carry the same identifier: re-sending does not create a new one.
    QCOMPARE(lane.cam("alpr2").triggerCount(), 3);
    QCOMPARE(lane.cam("alpr2").triggerIds(), (QStringList{ "pass-3", "pass-3", "pass-3" }));
    // The other cameras are unaffected and are triggered once.
    QCOMPARE(lane.cam("alpr1").triggerCount(), 1);
}

void TestCameraManager::triggerFailsEveryAttempt()
{
    // Worked case: a budget of 2 with ten failures queued gives 1 + 2 = 3 failed attempts, each
    // logging its 500 status.
    CameraLane lane(QStringLiteral("127.0.0.31"), { "alpr1" }, { { "cameras/numberOfRetries", 2 } });
    if (!lane.start())
        QFAIL(startFailure(lane.sims.errorString()));
    lane.cam("alpr1").faults().triggerFailures = 10;
    LogCapture log;
    auto& cameras = lane.build();

    Capture capture(cameras.cameraProcess("pass-4"));
    QTRY_COMPARE_WITH_TIMEOUT(capture.settled, 1, 10000);
    QVERIFY(capture.readings.isEmpty());
    // The first attempt and one re-send per unit of budget.
    QCOMPARE(lane.cam("alpr1").triggerCount(), 3);
    QCOMPARE(log.startingWith("[ZEZCamera] [alpr1] ERROR status : 500 ").size(), 3);
    QVERIFY(log.contains(QtWarningMsg, "[CameraManager] WARN: Camera " + lane.address("alpr1") + " failed: Error"));
    QVERIFY(log.contains(QtWarningMsg, "[CameraManager] WARN: No results received from cameras"));
}

// With no cameras, the capture must still settle empty, after the 100 ms trigger delay.
void TestCameraManager::noCameraSettlesFromEventLoop()
{
    CameraLane lane(QStringLiteral("127.0.0.31"), {}, { { "cameras/triggerDelayMsec", 100 } });
    LogCapture log;
    auto& cameras = lane.build();
    QVERIFY(cameras.list().isEmpty());
    QElapsedTimer clock;
    clock.start();
    Capture capture(cameras.cameraProcess("pass-0"));
    // Never inside the call: the caller attaches its callbacks first.
    QCOMPARE(capture.settled, 0);
    QTRY_COMPARE_WITH_TIMEOUT(capture.settled, 1, 5000);
    // 80 ms rather than 100 allows for timer imprecision.
    QVERIFY2(clock.elapsed() >= 80, "the trigger delay comes first");
    QVERIFY(capture.readings.isEmpty());
    QVERIFY(log.contains(QtInfoMsg, "[CameraManager] Received all cameras data. Number of cameras : 0"));
    QVERIFY(log.contains(QtWarningMsg, "[CameraManager] WARN: No results received from cameras"));

    // With no delay the capture still settles from the event loop, not inside the call.
    lane.config->set("cameras/triggerDelayMsec", 0);
    Capture again(cameras.cameraProcess("pass-0b"));
    QCOMPARE(again.settled, 0);
    QTRY_COMPARE_WITH_TIMEOUT(again.settled, 1, 5000);
}

// An empty identifier makes the manager generate one. It is lowercase hex in 8-4-4-4-12 groups
// without braces, exposed by triggerId() and sent to the camera.
void TestCameraManager::generatedTriggerId()
{
    CameraLane lane(QStringLiteral("127.0.0.31"), { "ccr2" });
    if (!lane.start())
        QFAIL(startFailure(lane.sims.errorString()));
    auto& cameras = lane.build();
    Capture capture(cameras.cameraProcess(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(capture.settled, 1, 10000);
    const QString id = cameras.triggerId();
    QVERIFY(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$").match(id).hasMatch());
    QCOMPARE(lane.cam("ccr2").triggerIds(), QStringList{ id });
    QCOMPARE(capture.readings.keys(), QStringList{ "ccr2" });
}

// With zero retries the trigger is accepted once, yet no time is left to wait for the pushed data.
// The reading times out and the map is empty.
void TestCameraManager::zeroRetriesWaitsNoTime()
{
    CameraLane lane(QStringLiteral("127.0.0.31"), { "alpr1" }, { { "cameras/numberOfRetries", 0 } });
    if (!lane.start())
        QFAIL(startFailure(lane.sims.errorString()));
    LogCapture log;
    auto& cameras = lane.build();
    Capture capture(cameras.cameraProcess("pass-5"));
    QTRY_COMPARE_WITH_TIMEOUT(capture.settled, 1, 10000);
    QVERIFY(capture.readings.isEmpty());
    QCOMPARE(lane.cam("alpr1").triggerCount(), 1);
    QVERIFY(log.contains(QtWarningMsg,
                         "[CameraManager] WARN: Camera " + lane.address("alpr1") + " data message error : [alpr1] Timeout"));
}

void TestCameraManager::pushesFromUnknownPeersIgnored()
{
    CameraLane lane(QStringLiteral("127.0.0.31"), { "alpr1" });
    if (!lane.start())
        QFAIL(startFailure(lane.sims.errorString()));
    // Holding alpr1's push for 600 ms lets the stranger's push arrive first.
    lane.cam("alpr1").faults().pushDelayMs = 600;
    auto& cameras = lane.build();
    QTRY_VERIFY_WITH_TIMEOUT(cameras.pushServer().isListening(), 5000);

    // Another simulated camera not in the set pushes a reading for the same
    // kind while the real one is being waited for.
    CameraSim stranger(CameraSim::Plate, QHostAddress("127.0.0.32"));
    stranger.setPushTarget(QHostAddress::LocalHost, lane.pushPort);
    stranger.setData(CameraSim::samplePlate("FAKE000"));

    LogCapture log;
    Capture capture(cameras.cameraProcess("pass-6"));
    // Waits for the trigger, so the manager is already waiting for alpr1's data.
    QTRY_COMPARE_WITH_TIMEOUT(lane.cam("alpr1").triggerCount(), 1, 5000);
    QSignalSpy pushed(&stranger, &CameraSim::pushFinished);
    stranger.pushData();
    QVERIFY(pushed.wait(5000));
    // Pushes are matched by peer address only, so a reading from the stranger is logged and
    // dropped.
    QVERIFY(log.contains(QtWarningMsg, "[CameraManager] Unknown peer address : 127.0.0.32"));
    // The stranger did not settle the capture. The real push does later, with ABC1234 rather than
    // FAKE000.
    QCOMPARE(capture.settled, 0);

    QTRY_COMPARE_WITH_TIMEOUT(capture.settled, 1, 10000);
    QCOMPARE(capture.readings.value("alpr1")->plate(), QStringLiteral("ABC1234"));
}

// Raw bytes pushed from alpr1's own address. Each row is rejected either by the HTTP server or by
// the manager's parsing.
void TestCameraManager::badPushes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("logged"); // %1: the address of alpr1
    // One byte past the largest body the parser accepts.
    const QByteArray huge(HttpRequestParser::MaxBodySize + 1, 'x');
    QTest::newRow("malformed request line")
        << QByteArray("\x01\x02 garbage\r\nContent-Length: 2\r\n\r\n{}") << "[HttpServer] WARN: Malformed request line";
    QTest::newRow("no content length") << QByteArray("POST /plate HTTP/1.1\r\n\r\n")
                                       << "[HttpServer] WARN: Request without a positive Content-Length";
    // The announced length alone exceeds the limit, though only one body byte follows.
    QTest::newRow("huge body announced")
        << QByteArray("POST /plate HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n{") << "exceeds";
    QTest::newRow("huge body sent") << QByteArray("POST /plate HTTP/1.1\r\nContent-Length: " + QByteArray::number(huge.size())
                                                  + "\r\n\r\n" + huge)
                                    << "exceeds";
    // Content-Length 9 covers the 8 characters of ["ABC1"] plus the newline. Valid HTTP and valid
    // JSON, but not an object, so parsing fails.
    QTest::newRow("array") << QByteArray("POST /plate HTTP/1.1\r\nContent-Length: 9\r\n\r\n[\"ABC1\"]\n")
                           << "[CameraManager] WARN: Camera %1 data message error : Parse Error";
    // Six bytes: the quoted ABC1. A JSON string is also rejected.
    QTest::newRow("string") << QByteArray("POST /plate HTTP/1.1\r\nContent-Length: 6\r\n\r\n\"ABC1\"")
                            << "[CameraManager] WARN: Camera %1 data message error : Parse Error";
    // Ten bytes: {"plate":" with its string never closed.
    QTest::newRow("truncated JSON") << QByteArray("POST /plate HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"plate\":\"")
                                    << "[CameraManager] WARN: Camera %1 data message error : Parse Error";
}

void TestCameraManager::badPushes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, logged);
    // A 500 ms response timeout bounds how long the wait for data runs.
    CameraLane lane(QStringLiteral("127.0.0.31"), { "alpr1" },
                    { { "cameras/responseTimeoutMsec", 500 }, { "cameras/numberOfRetries", 2 } });
    if (!lane.start())
        QFAIL(startFailure(lane.sims.errorString()));
    CameraSim& camera = lane.cam("alpr1");
    // alpr1 never pushes its own reading, so only the raw bytes arrive from its address.
    camera.faults().noPush = true;
    auto& cameras = lane.build();
    QTRY_VERIFY_WITH_TIMEOUT(cameras.pushServer().isListening(), 5000);

    LogCapture log;
    Capture capture(cameras.cameraProcess("pass-7"));
    QTRY_COMPARE_WITH_TIMEOUT(camera.triggerCount(), 1, 5000);
    // The raw push is sent only once the camera logs that it is waiting for pushed data.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QtInfoMsg, "[ZEZCamera] [alpr1] waitTCPDataMessage"), 5000);
    QSignalSpy pushed(&camera, &CameraSim::pushFinished);
    camera.pushRaw(bytes);
    QVERIFY(pushed.wait(10000));
    QTRY_COMPARE_WITH_TIMEOUT(capture.settled, 1, 10000);
    QVERIFY2(!log.matching(logged.arg(lane.address("alpr1"))).isEmpty(), qPrintable(log.all().join('\n')));
    QVERIFY(capture.readings.isEmpty());
    // A rejected push leaves the manager's readings empty too.
    QVERIFY(cameras.readings().isEmpty());
}

void TestCameraManager::hostNameCamera()
{
    // Neither host name is an IPv4 address, so both cameras get address 0, and the later key,
    // ccr1, takes the place.
    CameraLane lane(QStringLiteral("127.0.0.31"), {},
                    { { "cameras/alpr1", "http://localhost" },
                      { "cameras/ccr1", "http://localhost:8080/x" },
                      { "cameras/responseTimeoutMsec", 300 },
                      { "cameras/numberOfRetries", 1 } });
    LogCapture log;
    auto& cameras = lane.build();
    // Both names give address 0; the later key takes the place.
    QCOMPARE(cameras.list().size(), 1);
    QCOMPARE(cameras.list().first()->type(), QStringLiteral("ccr1"));
    QVERIFY(log.contains(QtWarningMsg, "[CameraManager] WARN: Camera host is not an IPv4 address, its pushes cannot be matched : localhost"));
    QTRY_VERIFY_WITH_TIMEOUT(cameras.pushServer().isListening(), 5000);

    // A push from loopback matches no camera, also not the named one.
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, lane.pushPort);
    QVERIFY(peer.waitForConnected(5000));
    // Content-Length 2 covers the body {}.
    peer.write("POST /container HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QtWarningMsg, "[CameraManager] Unknown peer address : 127.0.0.1"), 5000);

    Capture capture(cameras.cameraProcess("pass-8"));
    QTRY_COMPARE_WITH_TIMEOUT(capture.settled, 1, 10000);
    QVERIFY(capture.readings.isEmpty());
}

void TestCameraManager::sameAddressReplaces()
{
    // Cameras are keyed by address: same IP with a different port and path, so ccr2 replaces
    // alpr2.
    CameraLane lane(QStringLiteral("127.0.0.31"), {},
                    { { "cameras/alpr2", "http://127.0.0.31" }, { "cameras/ccr2", "http://127.0.0.31:81/path" } });
    auto& cameras = lane.build();
    QCOMPARE(cameras.list().size(), 1);
    QCOMPARE(cameras.list().first()->type(), QStringLiteral("ccr2"));
    QVERIFY(!cameras.find("alpr2"));
    // The displaced camera goes with the next pass of the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(cameras.findChildren<ZEZCamera*>().size(), 1, 5000);
}

void TestCameraManager::configChangeRebuilds()
{
    CameraLane lane(QStringLiteral("127.0.0.31"), { "alpr1" });
    if (!lane.start())
        QFAIL(startFailure(lane.sims.errorString()));
    auto& cameras = lane.build();
    QTRY_VERIFY_WITH_TIMEOUT(cameras.pushServer().isListening(), 5000);
    // QPointer becomes null once the old camera is deleted.
    QPointer<ZEZCamera> before = cameras.list().first();
    QSignalSpy listChanged(&cameras, &manager::CameraManager::camerasIPsChanged);

    // Outside the group: nothing happens.
    lane.config->set("log/level", 3);
    QCOMPARE(listChanged.count(), 0);
    QVERIFY(before);

    // A new push port alone rebuilds every camera and moves the server.
    const quint16 newPort = MosquittoBroker::freePort();
    LogCapture log;
    QSignalSpy portChanged(&cameras, &manager::CameraManager::portChanged);
    // Setting the port rebuilds within the call: the warning, portChanged and camerasIPsChanged
    // are all seen as soon as set() returns. The old camera is deleted later.
    lane.config->set("cameras/serverPort", int(newPort));
    QVERIFY(log.contains(QtWarningMsg, "[CameraManager] WARN: Configuration changed. Applying."));
    QCOMPARE(portChanged.count(), 1);
    QCOMPARE(cameras.pushServer().serverPort(), newPort);
    QCOMPARE(listChanged.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!before, 5000);

    // The simulators must now push to the new port.
    lane.sims.setPushTarget(QHostAddress::LocalHost, newPort);
    Capture capture(cameras.cameraProcess("pass-9"));
    QTRY_COMPARE_WITH_TIMEOUT(capture.settled, 1, 10000);
    QCOMPARE(capture.readings.keys(), QStringList{ "alpr1" });

    // The last camera removed: the list is announced once, empty, so the
    // screens drop the deleted cameras.
    QPointer<ZEZCamera> last = cameras.list().first();
    listChanged.clear();
    // An empty URL removes the only camera.
    lane.config->set("cameras/alpr1", QString());
    QCOMPARE(listChanged.count(), 1);
    // Read through the property system, the way the screens read it.
    QVERIFY(cameras.property("camerasIPsList").toList().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!last, 5000);
    // Still none after another rebuild: announced again, still empty.
    lane.config->set("cameras/triggerDelayMsec", 10);
    // Two announcements: one for the removal, one for this rebuild.
    QCOMPARE(listChanged.count(), 2);
    QVERIFY(cameras.list().isEmpty());
}

void TestCameraManager::configChangeDuringCaptureSettles()
{
    // Long waits: only the rebuild can end this capture in time.
    CameraLane lane(QStringLiteral("127.0.0.31"), { "alpr1", "alpr2" },
                    { { "cameras/responseTimeoutMsec", 20000 }, { "cameras/numberOfRetries", 3 } });
    if (!lane.start())
        QFAIL(startFailure(lane.sims.errorString()));
    lane.cam("alpr1").faults().noPush = true;      // will be waiting for its data
    lane.cam("alpr2").faults().answerDelayMs = 20000; // trigger still open
    auto& cameras = lane.build();

    LogCapture log;
    Capture capture(cameras.cameraProcess("pass-10"));
    QTRY_COMPARE_WITH_TIMEOUT(lane.cam("alpr1").triggerCount(), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QtInfoMsg, "[ZEZCamera] [alpr1] waitTCPDataMessage"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(lane.cam("alpr2").triggerCount(), 1, 5000);

    // Any change in the cameras group rebuilds, and the rebuild settles the open capture. This
    // happens within 5 s despite the 20 s waits.
    lane.config->set("cameras/statusIntervalMsec", 30000);
    QTRY_COMPARE_WITH_TIMEOUT(capture.settled, 1, 5000);
    QVERIFY(capture.readings.isEmpty());
    // The camera still answering its trigger fails, and the one waiting for data gets a data
    // error, both with "Camera removed".
    QVERIFY(log.contains(QtWarningMsg, "[CameraManager] WARN: Camera " + lane.address("alpr2") + " failed: Camera removed"));
    QVERIFY(log.contains(QtWarningMsg, "[CameraManager] WARN: Camera " + lane.address("alpr1")
                                           + " data message error : [alpr1] Camera removed"));
    // The rebuild creates both cameras again.
    QCOMPARE(cameras.list().size(), 2);
}

void TestCameraManager::diagnosticsTrigger()
{
    // With no retries, the single queued failure makes ccr1's trigger fail.
    CameraLane lane(QStringLiteral("127.0.0.31"), { "alpr1", "ccr1" }, { { "cameras/numberOfRetries", 0 } });
    if (!lane.start())
        QFAIL(startFailure(lane.sims.errorString()));
    lane.cam("ccr1").faults().triggerFailures = 1;
    auto& cameras = lane.build();
    QSignalSpy results(&cameras, &manager::CameraManager::diagnosticsTrigger);
    cameras.cameraDiagnosticsTrigger();
    QTRY_COMPARE_WITH_TIMEOUT(results.count(), 2, 5000);
    QMap<QString, QString> outcome;
    // Collected by camera type, so the order of emission does not matter.
    for (const auto& args : results)
        outcome.insert(args.at(0).toString(), args.at(1).toString());
    QCOMPARE(outcome, (QMap<QString, QString>{ { "alpr1", "OK" }, { "ccr1", "Failed" } }));
    // Before any capture the identifier is empty.
    QCOMPARE(lane.cam("alpr1").triggerIds(), QStringList{ QString() });
}

void TestCameraManager::heartbeatsReachPlateCameras()
{
    CameraLane lane(QStringLiteral("127.0.0.31"), allKeys);
    if (!lane.start())
        QFAIL(startFailure(lane.sims.errorString()));
    auto& cameras = lane.build();
    QTRY_VERIFY_WITH_TIMEOUT(cameras.pushServer().isListening(), 5000);
    // Waiting until ccr1 is ON means its serial number is already set before any heartbeat
    // arrives.
    QTRY_COMPARE_WITH_TIMEOUT(cameras.find("ccr1")->status(), QStringLiteral("ON"), 5000);
    const QString ccrSerial = cameras.find("ccr1")->serialNumber();

    lane.cam("alpr1").setDeviceInfo("m", "fw", "PLATE-HB");
    lane.cam("ccr1").setDeviceInfo("m", "fw", "CCR-HB");
    QSignalSpy a(&lane.cam("alpr1"), &CameraSim::pushFinished);
    QSignalSpy c(&lane.cam("ccr1"), &CameraSim::pushFinished);
    lane.cam("alpr1").pushHeartbeat();
    lane.cam("ccr1").pushHeartbeat();
    QVERIFY(a.wait(5000));
    // ccr1's push may have finished while the test waited on alpr1's, so an emission the spy
    // already holds counts.
    QVERIFY(c.count() == 1 || c.wait(5000));
    // alpr1 takes the serial number and firmware from its heartbeat, while ccr1 keeps the serial
    // it had.
    QTRY_COMPARE_WITH_TIMEOUT(cameras.find("alpr1")->serialNumber(), QStringLiteral("PLATE-HB"), 5000);
    QCOMPARE(cameras.find("alpr1")->firmwareVersion(), QStringLiteral("fw"));
    QVERIFY(cameras.find("alpr1")->lastCommunication().isValid());
    QCOMPARE(cameras.find("ccr1")->serialNumber(), ccrSerial);
}

QTEST_GUILESS_MAIN(TestCameraManager)
#include "tst_cameramanager.moc"

// The camera client against a simulated camera at port 80 of a free
// loopback address: device information, authentication, titles, trigger
// retries, data waits, heartbeats and the end of a camera mid-wait.

#include "lane/container.h"
#include "lane/plate.h"
#include "sim/camerasim.h"
#include "tests/lane/camerafixture.h"
#include "tests/support/logcapture.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using camtest::startedCamera;
using camtest::startFailure;

namespace
{

// Records how a deferred result settled.
template<typename T>
struct Outcome {
    explicit Outcome(Deferred<T> d)
    {
        d.done([this](T v) {
            value = v;
            state = 1;
        });
        d.fail([this](T v) {
            value = v;
            state = 2;
        });
    }
    T value{};
    int state = 0;
};

// Compact JSON body of the kind a plate message carries.
QByteArray plateBody(const QString& plate)
{
    return QJsonDocument(QJsonObject{ { "plate", plate } }).toJson(QJsonDocument::Compact);
}

} // namespace

class TestZEZCamera : public QObject
{
    Q_OBJECT

private slots:
    void deviceInformation();
    void deviceInformationFails_data();
    void deviceInformationFails();
    void credentialsFromUrl_data();
    void credentialsFromUrl();
    void addressWithoutSchemeLoggedMasked();
    void titles_data();
    void titles();
    void statusPoll();
    void triggerRetries_data();
    void triggerRetries();
    void triggerIdEncoded();
    void waitTimesOut();
    void oneMessageSettlesEveryWait();
    void messageBeforeWaitIsDropped();
    void destroyedCameraSettlesWhatWaits();
    void heartbeats_data();
    void heartbeats();
};

void TestZEZCamera::deviceInformation()
{
    const std::unique_ptr<CameraSim> owned = startedCamera(CameraSim::Plate, "127.0.0.11");
    CameraSim& sim = *owned;
    if (!sim.isListening())
        QFAIL(startFailure(sim.errorString()));
    sim.setDeviceInfo("Cam Q1700", "10.2.1", "ACCC8E000001");
    LogCapture log;
    // Port, path and query of the URL play no part.
    const QString url = "https://" + sim.address().toString() + ":8443/some/path?x=1";
    Plate camera{ QUrl(url) };
    QSignalSpy status(&camera, &ZEZCamera::statusChanged);
    // The first info request, sent on construction, turns the status ON.
    QTRY_COMPARE_WITH_TIMEOUT(camera.status(), QStringLiteral("ON"), 5000);
    QCOMPARE(camera.model(), QStringLiteral("Cam Q1700"));
    QCOMPARE(camera.firmwareVersion(), QStringLiteral("10.2.1"));
    QCOMPARE(camera.serialNumber(), QStringLiteral("ACCC8E000001"));
    QVERIFY(camera.lastCommunication().isValid());
    QVERIFY(status.count() >= 1);

    const auto requests = sim.requests();
    // Exactly one request goes out: the device info POST with its JSON body.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().method, QByteArray("POST"));
    QCOMPARE(requests.first().path, QByteArray("/axis-cgi/basicdeviceinfo.cgi"));
    QCOMPARE(requests.first().headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(requests.first().body, QByteArray(R"({"apiVersion":"1.3","method":"getAllProperties"})"));
    // The URL is logged whole, as given; it holds no password here.
    QVERIFY(log.contains(QtInfoMsg, "[ZEZCamera] Camera url : " + url));
    QVERIFY(log.contains(QtInfoMsg, "[ZEZCamera] [] retrieveCameraInfo"));
    // Empty brackets because no type has been set yet.
    QCOMPARE(log.startingWith("[ZEZCamera] [] Camera Name : Cam Q1700, FirmwareVersion : 10.2.1, SerialNumber : "
                              "ACCC8E000001, Last Communication : ")
                 .size(),
             1);
}

void TestZEZCamera::deviceInformationFails_data()
{
    QTest::addColumn<bool>("listening");
    QTest::newRow("server error") << true;
    QTest::newRow("nobody listening") << false;
}

void TestZEZCamera::deviceInformationFails()
{
    QFETCH(bool, listening);
    // Nobody listens at the quiet address the tests never start a camera on.
    const std::unique_ptr<CameraSim> owned =
        listening ? startedCamera(CameraSim::Container, "127.0.0.12")
                  : std::make_unique<CameraSim>(CameraSim::Container, QHostAddress("127.0.0.250"));
    CameraSim& sim = *owned;
    if (listening && !sim.isListening())
        QFAIL(startFailure(sim.errorString()));
    // infoFailure makes the listening camera answer 500; with no listener the status code is 0.
    sim.faults().infoFailure = true;
    LogCapture log;
    Container camera(QUrl("http://" + sim.address().toString()));
    QTRY_COMPARE_WITH_TIMEOUT(camera.status(), QStringLiteral("OFF"), 5000);
    QVERIFY(camera.model().isEmpty());
    QVERIFY(!camera.lastCommunication().isValid());
    const QStringList errors = log.startingWith("[ZEZCamera] [] ERROR status : ");
    // One error line in either case.
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(listening ? "[ZEZCamera] [] ERROR status : 500 - "
                                                 : "[ZEZCamera] [] ERROR status : 0 - "),
             qPrintable(errors.first()));
}

// A value without a scheme reads as scheme "admin" and a path, which the
// display form keeps whole: the password is masked there too, also while
// the camera tries the address.
void TestZEZCamera::addressWithoutSchemeLoggedMasked()
{
    LogCapture log;
    Plate camera{QUrl("admin:campass-Yt6vB1@127.0.0.14/axis?src=rtsp://cam")};
    // The password is masked with eight asterisks while the rest of the value stays whole.
    QVERIFY(log.contains(QtInfoMsg, "[ZEZCamera] Camera url : admin:********@127.0.0.14/axis?src=rtsp://cam"));
    // Its first request fails: there is no host.
    QTRY_VERIFY_WITH_TIMEOUT(!log.matching("[ZEZCamera] [] ERROR status : ").isEmpty(), 5000);
    // No line, the request failure included, shows the password.
    QVERIFY2(log.matching("campass-Yt6vB1").isEmpty(), qPrintable(log.all().join('\n')));
}

void TestZEZCamera::credentialsFromUrl_data()
{
    QTest::addColumn<QString>("url"); // %1: the camera's address
    QTest::addColumn<QString>("status");
    // User and password are percent-decoded before use: us%20er becomes "us er", and %40 and %3A
    // give @ and :.
    QTest::newRow("right, encoded") << "http://us%20er:zez-p%40ss%3Aw0rd-q7@%1" << "ON";
    QTest::newRow("wrong password") << "http://us%20er:nope@%1" << "OFF";
    QTest::newRow("none") << "http://%1" << "OFF";
}

void TestZEZCamera::credentialsFromUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, status);
    const std::unique_ptr<CameraSim> owned = startedCamera(CameraSim::Plate, "127.0.0.13");
    CameraSim& sim = *owned;
    if (!sim.isListening())
        QFAIL(startFailure(sim.errorString()));
    sim.faults().user = "us er";
    sim.faults().password = "zez-p@ss:w0rd-q7";
    LogCapture log;
    Plate camera{ QUrl(url.arg(sim.address().toString())) };
    // Wrong or missing credentials leave the camera OFF.
    QTRY_COMPARE_WITH_TIMEOUT(camera.status(), status, 5000);
    // The password never reaches the log.
    // Long and odd enough that nothing else logs it.
    QVERIFY(log.matching("zez-p@ss").isEmpty());
    QVERIFY(log.matching("zez-p%40ss").isEmpty());
    QVERIFY(log.matching("w0rd-q7").isEmpty());
    if (status == "ON") {
        camera.setType("alpr1");
        camera.setResponseTimeoutMsec(2000);
        // With the right credentials, a trigger with no re-sends succeeds.
        Outcome<QString> trigger(camera.startCameraProcess("t1", 0));
        QTRY_COMPARE_WITH_TIMEOUT(trigger.state, 1, 5000);
    }
}

void TestZEZCamera::titles_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("title");
    QTest::newRow("alpr1") << "alpr1" << "ALPR Front";
    QTest::newRow("alpr2") << "alpr2" << "ALPR Back";
    // Only alpr1 and alpr2 have titles of their own; any other type is its own title.
    QTest::newRow("ccr1") << "ccr1" << "ccr1";
    QTest::newRow("other") << "side" << "side";
}

void TestZEZCamera::titles()
{
    QFETCH(QString, type);
    QFETCH(QString, title);
    Plate camera(QUrl("http://127.0.0.250"));
    QSignalSpy typeChanged(&camera, &ZEZCamera::typeChanged);
    QSignalSpy titleChanged(&camera, &ZEZCamera::titleChanged);
    camera.setType(type);
    QCOMPARE(camera.type(), type);
    QCOMPARE(camera.title(), title);
    QCOMPARE(camera.property("title").toString(), title);
    // Setting the same type again sends no second typeChanged or titleChanged.
    camera.setType(type);
    QCOMPARE(typeChanged.count(), 1);
    QCOMPARE(titleChanged.count(), 1);
}

void TestZEZCamera::statusPoll()
{
    const std::unique_ptr<CameraSim> owned = startedCamera(CameraSim::Plate, "127.0.0.14");
    CameraSim& sim = *owned;
    if (!sim.isListening())
        QFAIL(startFailure(sim.errorString()));
    Plate camera(QUrl("http://" + sim.address().toString()));
    QTRY_COMPARE_WITH_TIMEOUT(sim.requests().size(), 1, 5000);
    // Zero or negative intervals stop polling, and any positive one starts it.
    camera.setStatusIntervalMsec(0);
    QVERIFY(!camera.isPolling());
    camera.setStatusIntervalMsec(50);
    QVERIFY(camera.isPolling());
    // At 50 ms, at least three info requests arrive.
    QTRY_VERIFY_WITH_TIMEOUT(sim.requests("basicdeviceinfo").size() >= 3, 5000);
    camera.setStatusIntervalMsec(0);
    QVERIFY(!camera.isPolling());
    camera.setStatusIntervalMsec(-5);
    QVERIFY(!camera.isPolling());
    camera.setStatusIntervalMsec(60000);
    QVERIFY(camera.isPolling());
    // stop ends polling whatever the interval.
    camera.stop();
    QVERIFY(!camera.isPolling());
}

void TestZEZCamera::triggerRetries_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("budget");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("gets");
    // budget counts re-sends after the first attempt, so at most budget + 1 GETs go out. With
    // failures 2 and budget 3, two 500s come back and the third GET is accepted. With failures 9
    // and budget 3, four GETs all get 500 and the trigger fails with "Error". With budget 0, only
    // one GET goes out.
    QTest::newRow("first accepted") << 0 << 3 << 1 << 1;
    QTest::newRow("third accepted") << 2 << 3 << 1 << 3;
    QTest::newRow("last re-send accepted") << 3 << 3 << 1 << 4;
    QTest::newRow("every attempt fails") << 9 << 3 << 2 << 4;
    QTest::newRow("no budget") << 1 << 0 << 2 << 1;
}

void TestZEZCamera::triggerRetries()
{
    QFETCH(int, failures);
    QFETCH(int, budget);
    QFETCH(int, state);
    QFETCH(int, gets);
    const std::unique_ptr<CameraSim> owned = startedCamera(CameraSim::Container, "127.0.0.15");
    CameraSim& sim = *owned;
    if (!sim.isListening())
        QFAIL(startFailure(sim.errorString()));
    // No data push follows, so only the trigger's own answer is measured.
    sim.faults().noPush = true;
    sim.faults().triggerFailures = failures;
    Container camera(QUrl("http://" + sim.address().toString()));
    camera.setType("ccr1");
    camera.setResponseTimeoutMsec(2000);
    LogCapture log;
    Outcome<QString> trigger(camera.startCameraProcess("T-1", budget));
    QTRY_VERIFY_WITH_TIMEOUT(trigger.state != 0, 10000);
    QCOMPARE(trigger.state, state);
    QCOMPARE(trigger.value, state == 1 ? QString() : QStringLiteral("Error"));
    // Nothing more goes out after the outcome.
    QTRY_COMPARE_WITH_TIMEOUT(sim.triggerCount(), gets, 5000);
    QTest::qWait(100);
    QCOMPARE(sim.triggerCount(), gets);
    for (const auto& request : sim.requests("trigger.cgi")) {
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, QByteArray("/local/Durezoduvuvu/trigger.cgi"));
    }
    // One 500 line per failed attempt: 9 failures with budget 3 log 4.
    QCOMPARE(log.startingWith("[ZEZCamera] [ccr1] ERROR status : 500 ").size(), qMin(failures, budget + 1));
    QCOMPARE(log.count(QtInfoMsg, "[ZEZCamera] [ccr1] Successful trigger, wait for Camera Post"), state == 1 ? 1 : 0);
    QCOMPARE(log.count(QtInfoMsg, "[ZEZCamera] [ccr1] Trigger camera error : Error"), state == 2 ? 1 : 0);
}

void TestZEZCamera::triggerIdEncoded()
{
    const std::unique_ptr<CameraSim> owned = startedCamera(CameraSim::Plate, "127.0.0.16");
    CameraSim& sim = *owned;
    if (!sim.isListening())
        QFAIL(startFailure(sim.errorString()));
    sim.faults().noPush = true;
    Plate camera(QUrl("http://" + sim.address().toString() + "/ignored"));
    camera.setType("alpr2");
    // Space, &, =, /, é, # and ? must reach the camera as one unchanged id, so the id has to be
    // encoded in the request.
    const QString id = QStringLiteral("a b&c=d/é#?");
    Outcome<QString> trigger(camera.startCameraProcess(id, 0));
    QTRY_COMPARE_WITH_TIMEOUT(trigger.state, 1, 5000);
    QCOMPARE(sim.triggerIds(), QStringList{ id });
    // The trigger path comes from the camera, not from the URL's path.
    QCOMPARE(sim.requests("trigger.cgi").first().path, QByteArray("/local/Rurodiraz/trigger.cgi"));
}

void TestZEZCamera::waitTimesOut()
{
    Plate camera(QUrl("http://127.0.0.250"));
    camera.setType("alpr1");
    LogCapture log;
    Outcome<ZEZCamera::Result> wait(camera.waitTCPDataMessage(0));
    // Even a zero timeout does not settle before the event loop runs.
    QCOMPARE(wait.state, 0);
    QTRY_COMPARE_WITH_TIMEOUT(wait.state, 2, 5000);
    QCOMPARE(wait.value.error, QStringLiteral("[alpr1] Timeout"));
    QVERIFY(!wait.value.reading);
    QVERIFY(log.contains(QtInfoMsg, "[ZEZCamera] [alpr1] Timeout"));
}

void TestZEZCamera::oneMessageSettlesEveryWait()
{
    Plate camera(QUrl("http://127.0.0.250"));
    camera.setType("alpr1");
    Outcome<ZEZCamera::Result> first(camera.waitTCPDataMessage(5000));
    // Both waits are pending when the message arrives.
    Outcome<ZEZCamera::Result> second(camera.waitTCPDataMessage(5000));
    camera.handleTCPMessage("/plate", plateBody("ABC1"));
    QCOMPARE(first.state, 1);
    QCOMPARE(second.state, 1);
    // Both waits receive the same reading object.
    QCOMPARE(first.value.reading, second.value.reading);
    QCOMPARE(first.value.reading->plate(), QStringLiteral("ABC1"));

    // A later unreadable message meets no wait; the next wait fails on it.
    Outcome<ZEZCamera::Result> third(camera.waitTCPDataMessage(5000));
    camera.handleTCPMessage("/plate", "[1]");
    QCOMPARE(third.state, 2);
    QCOMPARE(third.value.error, QStringLiteral("Parse Error"));
    // The failed parse leaves the earlier reading untouched.
    QCOMPARE(first.value.reading->plate(), QStringLiteral("ABC1"));
}

void TestZEZCamera::messageBeforeWaitIsDropped()
{
    Plate camera(QUrl("http://127.0.0.250"));
    camera.setType("alpr1");
    // No wait is pending yet, so the message is not kept and the wait after it times out.
    camera.handleTCPMessage("/plate", plateBody("EARLY1"));
    Outcome<ZEZCamera::Result> wait(camera.waitTCPDataMessage(50));
    QTRY_COMPARE_WITH_TIMEOUT(wait.state, 2, 5000);
    QCOMPARE(wait.value.error, QStringLiteral("[alpr1] Timeout"));
}

void TestZEZCamera::destroyedCameraSettlesWhatWaits()
{
    const std::unique_ptr<CameraSim> owned = startedCamera(CameraSim::Plate, "127.0.0.17");
    CameraSim& sim = *owned;
    if (!sim.isListening())
        QFAIL(startFailure(sim.errorString()));
    sim.faults().answerDelayMs = 30000; // the trigger stays open
    auto camera = std::make_unique<Plate>(QUrl("http://" + sim.address().toString()));
    camera->setType("alpr1");
    camera->setResponseTimeoutMsec(30000);
    Outcome<QString> trigger(camera->startCameraProcess("gone", 3));
    Outcome<ZEZCamera::Result> wait(camera->waitTCPDataMessage(30000));
    // The trigger request is in flight and the wait is pending before the camera goes.
    QTRY_COMPARE_WITH_TIMEOUT(sim.triggerCount(), 1, 5000);
    QCOMPARE(trigger.state, 0);
    QCOMPARE(wait.state, 0);

    // Destruction settles both at once: the trigger fails with RemovedReason and the wait with
    // "Camera removed".
    camera.reset();
    QCOMPARE(trigger.state, 2);
    QCOMPARE(trigger.value, ZEZCamera::RemovedReason);
    QCOMPARE(wait.state, 2);
    QCOMPARE(wait.value.error, QStringLiteral("[alpr1] Camera removed"));
    QVERIFY(!wait.value.reading);
}

void TestZEZCamera::heartbeats_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QDateTime>("date");
    const QByteArray good = R"({"SerialNumber":"HB-1","FirmwareVersion":"9.9","Date":"2026-12-12T10:00:00Z"})";
    const QDateTime when(QDate(2026, 12, 12), QTime(10, 0), Qt::UTC);
    QTest::newRow("plate camera") << "alpr1" << good << "HB-1" << when;
    // With type ccr1, the heartbeat updates nothing.
    QTest::newRow("container camera") << "ccr1" << good << "" << QDateTime();
    QTest::newRow("not an object") << "alpr2" << QByteArray("[1,2]") << "" << QDateTime();
    // The serial is taken even when the date does not parse, and the date is then invalid.
    QTest::newRow("bad date") << "alpr2" << QByteArray(R"({"SerialNumber":"HB-2","Date":"soon"})") << "HB-2"
                              << QDateTime();
}

void TestZEZCamera::heartbeats()
{
    QFETCH(QString, type);
    QFETCH(QByteArray, body);
    QFETCH(QString, serial);
    QFETCH(QDateTime, date);
    Plate camera(QUrl("http://127.0.0.250"));
    camera.setType(type);
    // No camera answers at that address, so the status settles OFF, and a heartbeat must not
    // change it.
    QTRY_COMPARE_WITH_TIMEOUT(camera.status(), QStringLiteral("OFF"), 5000);
    QSignalSpy finished(&camera, &ZEZCamera::processDataFinished);
    // Heartbeat wins over the data words in the path.
    camera.handleTCPMessage("/heartbeat/plate", body);
    // A heartbeat is no data message, so processDataFinished stays silent.
    QCOMPARE(finished.count(), 0);
    QCOMPARE(camera.serialNumber(), serial);
    QCOMPARE(camera.lastCommunication(), date);
    QCOMPARE(camera.status(), QStringLiteral("OFF"));
}

QTEST_GUILESS_MAIN(TestZEZCamera)
#include "tst_zezcamera.moc"

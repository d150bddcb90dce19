/*
 * Tests the ESB backend client against a local simulated bus. Each test gets a fresh temporary
 * config and simulator from init, creates the client through makeEsb, and then drives it by
 * changing config keys. It checks the client's state, its signals, captured log lines and the
 * requests the simulator recorded. Deferred results are observed through watch, which records
 * whether and how each one settled. Data-driven tests run one body over a table of server
 * behaviours and expected outcomes.
 */
#include "backend/esb.h"
#include "core/config.h"
#include "sim/esbsim.h"
#include "tests/support/logcapture.h"
#include "tests/support/tlsfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <memory>

using Backend::ESB;

// Registering the fault mode as a metatype lets it be a QTest data column and be read back with
// QFETCH.
Q_DECLARE_METATYPE(EsbSim::Fault::Mode)

namespace
{

// The outcome of a Deferred<QString>, filled by its callbacks.
struct Outcome {
    int state = 0; // 0 pending, 1 resolved, 2 rejected
    QString value;
};

// Both callbacks capture the same shared Outcome by value, so the returned pointer and the lambdas
// keep it alive even after the caller drops the Deferred. Tests then poll state until it leaves 0.
std::shared_ptr<Outcome> watch(const Deferred<QString>& deferred)
{
    auto outcome = std::make_shared<Outcome>();
    deferred.done([outcome](const QString& v) {
        outcome->state = 1;
        outcome->value = v;
    });
    deferred.fail([outcome](const QString& v) {
        outcome->state = 2;
        outcome->value = v;
    });
    return outcome;
}

// Local time with 400 ms. With TZ two hours east, it is expected on the wire as 08:15:30Z, so the
// client converts to UTC and drops the milliseconds.
const QDateTime PassTime(QDate(2026, 3, 4), QTime(10, 15, 30, 400), Qt::LocalTime);

} // namespace

class TestEsb : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void defaultUrlStopsThenConfigStarts();
    void pollsBasePathWithCredentials();
    void wrongCredentialsAreAnError();
    void urlPaths_data();
    void urlPaths();
    void errorThenRecovery();
    void silentBusTimesOut();
    void stoppedEndsPollingUntilChange();
    void otherGroupsLeaveItAlone();
    void badIntervalAndTimeoutValues();
    void https_data();
    void https();
    void permission_data();
    void permission();
    void permissionBody();
    void permissionBeforeFirstPoll();
    void plateDataBodies();
    void plateDataFailures_data();
    void plateDataFailures();

private:
    // Settings are written into the config before the client is built, so it sees them from
    // construction; any earlier client in esb is replaced.
    ESB* makeEsb(const QVariantMap& settings = QVariantMap());
    // Changing esb/url is what makes a running client log "Configuration changed" and apply the
    // new settings.
    void setUrl(const QUrl& url) { config->set(QStringLiteral("esb/url"), url.toString()); }

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Config> config;
    std::unique_ptr<EsbSim> sim;
    // Held here rather than on the stack so that cleanup controls the teardown order.
    std::unique_ptr<ESB> esb;
};

void TestEsb::initTestCase()
{
    // Two hours east of UTC, so the "Z" times on the wire are known.
    qputenv("TZ", "EET-2");
    // The C library rereads TZ only when tzset is called, so the zone change takes effect for
    // local-time conversions in this process.
    tzset();
}

void TestEsb::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // An empty URL by default makes a fresh client end in Stopped on its first poll.
    // ignoreSslErrors defaults to true, which the https "(default)" row relies on.
    const QVariantMap defaults{
        { "esb/responseTimeoutMsec", 5000 },
        { "esb/hbIntervalSec", 60 },
        { "esb/ignoreSslErrors", true },
        { "esb/url", QString() },
    };
    // The config file lives in the per-test temporary directory, so nothing written by one test
    // reaches the next.
    config = std::make_unique<Config>(dir->filePath("gui.conf"), defaults);
    sim = std::make_unique<EsbSim>();
}

void TestEsb::cleanup()
{
    // The client goes first, before the config it was built from and the simulator it talks to.
    esb.reset();
    sim.reset();
    config.reset();
    dir.reset();
}

ESB* TestEsb::makeEsb(const QVariantMap& settings)
{
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        config->set(it.key(), it.value());
    esb = std::make_unique<ESB>(*config);
    return esb.get();
}

// With the empty default URL the client leaves Init only at its first poll. That poll yields
// Stopped with one state change and no request sent; setting the URL then brings it Online.
void TestEsb::defaultUrlStopsThenConfigStarts()
{
    QVERIFY(sim->start());
    LogCapture log;
    ESB* bus = makeEsb();
    QSignalSpy changed(bus, &ESB::stateChanged);
    QCOMPARE(bus->state(), ESB::Init);
    QVERIFY(bus->reason().isEmpty());

    // The first poll comes 1 to 10 s after construction.
    QElapsedTimer clock;
    clock.start();
    // 12 s is above the 10 s upper bound for the first poll.
    QTRY_COMPARE_WITH_TIMEOUT(bus->state(), ESB::Stopped, 12000);
    // 900 ms leaves slack under the 1 s lower bound for timer coarseness.
    QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(bus->reason(), QString("Invalid URL"));
    QCOMPARE(changed.count(), 1);
    QVERIFY(log.contains(QtInfoMsg, "[Backend::ESB] State changed : (3) Stopped (reason=Invalid URL)"));
    QCOMPARE(log.count("Sending ESB"), 0);

    setUrl(sim->url());
    QVERIFY(log.contains(QtWarningMsg, "[Backend::ESB] WARN: Configuration changed. Applying."));
    QTRY_COMPARE_WITH_TIMEOUT(bus->state(), ESB::Online, 5000);
    // Exactly one version poll, because the 60 s default interval keeps a second poll outside the
    // test.
    QCOMPARE(sim->requestCount(EsbSim::VersionPath), 1);
}

void TestEsb::pollsBasePathWithCredentials()
{
    sim->setBasePath("/base");
    // The user name has an @ and the password has a colon, a space and a slash, to test encoding
    // in the URL and in the header.
    sim->setCredentials("op@esb", "p:ss w/rd");
    sim->setVersion("2.7.1");
    QVERIFY(sim->start());
    QUrl url = sim->url();
    QCOMPARE(url.path(), QString("/base/"));
    // The @ in the user name must be percent-encoded inside the URL's user info.
    QVERIFY(url.toString().contains("op%40esb"));

    // Interval 0 makes polls follow one another, so several arrive within the test.
    ESB* bus = makeEsb({ { "esb/hbIntervalSec", 0 } });
    QSignalSpy changed(bus, &ESB::stateChanged);
    QSignalSpy version(bus, &ESB::versionChanged);
    QSignalSpy comms(bus, &ESB::lastCommsChanged);
    LogCapture log;
    const QDateTime before = QDateTime::currentDateTime();
    setUrl(url);

    QTRY_COMPARE_WITH_TIMEOUT(bus->state(), ESB::Online, 5000);
    QCOMPARE(bus->version(), QString("2.7.1"));
    QCOMPARE(bus->lastComms().timeSpec(), Qt::LocalTime);
    QVERIFY(bus->lastComms() >= before);
    // With interval 0 the next poll follows the end of the previous one.
    QTRY_VERIFY_WITH_TIMEOUT(comms.count() >= 3, 5000);
    // Many polls but one state change and one version signal: these fire only when the value
    // changes.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(version.count(), 1);
    QVERIFY(log.contains(QtInfoMsg, "[Backend::ESB] State changed : (1) Online "));
    QVERIFY(log.contains(QtInfoMsg, "[Backend::ESB] Sending ESB GET request"));
    QVERIFY(log.contains(QtInfoMsg, R"([Backend::ESB] Received response : {"Deployed Version":"2.7.1"})"));

    const QList<EsbSimRequest> polls = sim->requests(EsbSim::VersionPath);
    QVERIFY(!polls.isEmpty());
    int authorized = 0;
    for (const EsbSimRequest& r : polls) {
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.path, QByteArray("/base/app/version"));
        QCOMPARE(r.headers.value("user-agent"), QByteArray("kvet/terminal"));
        QCOMPARE(r.headers.value("content-type"), QByteArray("application/json"));
        // Only requests the simulator marks as authorized are checked for the header; at least
        // three are required.
        if (r.authorized) {
            ++authorized;
            // The expected header encodes the raw user and password, split at the first colon. So
            // the client must decode the percent-encoded user info before encoding it.
            QCOMPARE(r.headers.value("authorization"), "Basic " + QByteArray("op@esb:p:ss w/rd").toBase64());
        }
    }
    QVERIFY(authorized >= 3);
}

// A 401 from the bus becomes Error with the generic reason, while the log keeps the status code.
void TestEsb::wrongCredentialsAreAnError()
{
    sim->setCredentials("op", "right");
    QVERIFY(sim->start());
    QUrl url = sim->url();
    url.setPassword("wrong");
    ESB* bus = makeEsb();
    LogCapture log;
    setUrl(url);
    QTRY_COMPARE_WITH_TIMEOUT(bus->state(), ESB::Error, 5000);
    QCOMPARE(bus->reason(), QString("Communication error"));
    // On failure the whole captured log is printed to aid diagnosis.
    QVERIFY2(!log.matching("ERROR: Operation failed : (401)").isEmpty(), qPrintable(log.all().join('\n')));
    for (const EsbSimRequest& r : sim->requests())
        QVERIFY(!r.authorized);

    // No credentials at all: the challenge is answered with empty ones.
    url.setUserInfo(QString());
    setUrl(url);
    // At least two, since the first attempt with the wrong password already logged one.
    QTRY_VERIFY_WITH_TIMEOUT(log.count("ERROR: Operation failed : (401)") >= 2, 5000);
    QCOMPARE(bus->state(), ESB::Error);
}

// Each base path and the poll path expected for it. A path without a trailing slash is still
// extended, not replaced, and an encoded blank stays encoded.
void TestEsb::urlPaths_data()
{
    QTest::addColumn<QString>("basePath");
    QTest::addColumn<QByteArray>("polled");
    QTest::newRow("empty") << "" << QByteArray("/app/version");
    QTest::newRow("slash") << "/" << QByteArray("/app/version");
    QTest::newRow("trailing slash") << "/esb/" << QByteArray("/esb/app/version");
    QTest::newRow("no trailing slash") << "/a/b" << QByteArray("/a/b/app/version");
    QTest::newRow("encoded blank") << "/my%20bus/" << QByteArray("/my%20bus/app/version");
}

void TestEsb::urlPaths()
{
    QFETCH(QString, basePath);
    QFETCH(QByteArray, polled);
    QVERIFY(sim->start());
    // Built by hand instead of taken from sim->url(), so that any base path and an extra query can
    // be set.
    const QString url = QStringLiteral("http://127.0.0.1:%1%2?tenant=7").arg(sim->serverPort()).arg(basePath);
    ESB* bus = makeEsb();
    config->set("esb/url", url);
    QTRY_VERIFY_WITH_TIMEOUT(sim->requestCount() >= 1, 5000);
    QCOMPARE(sim->requests().first().path, polled);
    // The query of the configured URL stays.
    QCOMPARE(sim->requests().first().target, polled + "?tenant=7");
    // Also requires the poll to settle the client out of Init.
    QTRY_VERIFY_WITH_TIMEOUT(bus->state() != ESB::Init, 5000);
}

void TestEsb::errorThenRecovery()
{
    QVERIFY(sim->start());
    ESB* bus = makeEsb({ { "esb/hbIntervalSec", 0 } });
    QList<QPair<ESB::State, QString>> seen;
    // Records state and reason at each signal so the exact sequence can be compared.
    connect(bus, &ESB::stateChanged, this, [&seen, bus]() { seen << qMakePair(bus->state(), bus->reason()); });
    LogCapture log;
    setUrl(sim->url());
    QTRY_COMPARE_WITH_TIMEOUT(bus->state(), ESB::Online, 5000);

    EsbSim::Fault fault;
    fault.path = EsbSim::VersionPath;
    fault.status = 503;
    fault.body = R"({"error":"Down for maintenance"})";
    fault.times = 1;
    sim->addFault(fault);
    QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 3, 5000);
    QCOMPARE(seen.mid(0, 3), (QList<QPair<ESB::State, QString>>{ { ESB::Online, "" },
                                                               { ESB::Error, "Communication error" },
                                                               { ESB::Online, "" } }));
    QVERIFY(log.contains(QtInfoMsg, "[Backend::ESB] State changed : (2) Error (reason=Communication error)"));
    QVERIFY(log.contains(QtCriticalMsg, R"([Backend::ESB] ERROR: Operation failed : (503) {"error":"Down for maintenance"})"));
    // Online is logged twice: once at start and once after recovery.
    QCOMPARE(log.count(QtInfoMsg, "[Backend::ESB] State changed : (1) Online "), 2);
}

// In Silence mode the simulator never answers, so only the 300 ms response time-out can end the
// poll. The failure is logged with status 0, as no HTTP reply came.
void TestEsb::silentBusTimesOut()
{
    QVERIFY(sim->start());
    ESB* bus = makeEsb({ { "esb/responseTimeoutMsec", 300 } });
    EsbSim::Fault fault;
    fault.mode = EsbSim::Fault::Silence;
    sim->addFault(fault);
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    setUrl(sim->url());
    QTRY_COMPARE_WITH_TIMEOUT(bus->state(), ESB::Error, 5000);
    // 250 ms rather than 300 allows for timer slack.
    QVERIFY(clock.elapsed() >= 250);
    QVERIFY2(!log.matching("ERROR: Operation failed : (0)").isEmpty(), qPrintable(log.all().join('\n')));
}

// Clearing the URL must stop polling, and restoring it must resume polling.
void TestEsb::stoppedEndsPollingUntilChange()
{
    QVERIFY(sim->start());
    ESB* bus = makeEsb({ { "esb/hbIntervalSec", 0 } });
    setUrl(sim->url());
    QTRY_COMPARE_WITH_TIMEOUT(bus->state(), ESB::Online, 5000);

    config->set("esb/url", QString());
    QTRY_COMPARE_WITH_TIMEOUT(bus->state(), ESB::Stopped, 5000);
    QCOMPARE(bus->reason(), QString("Invalid URL"));
    // A poll under way may still finish and come back to Stopped; then
    // nothing more is asked.
    QTest::qWait(300);
    QCOMPARE(bus->state(), ESB::Stopped);
    const int asked = sim->requestCount();
    QTest::qWait(300);
    QCOMPARE(sim->requestCount(), asked);

    setUrl(sim->url());
    QTRY_COMPARE_WITH_TIMEOUT(bus->state(), ESB::Online, 5000);
    QVERIFY(sim->requestCount() > asked);
}

// Keys in other groups, and a key that merely starts with "esb" without the slash, must neither
// trigger an apply nor cause extra polls.
void TestEsb::otherGroupsLeaveItAlone()
{
    QVERIFY(sim->start());
    ESB* bus = makeEsb();
    setUrl(sim->url());
    QTRY_COMPARE_WITH_TIMEOUT(bus->state(), ESB::Online, 5000);
    const int asked = sim->requestCount();
    LogCapture log;
    config->set("card-bo/url", "http://127.0.0.1:1/");
    config->set("esbx", 1);
    QCOMPARE(log.count("Configuration changed"), 0);
    QTest::qWait(100);
    QCOMPARE(sim->requestCount(), asked);
}

// A non-numeric interval and a zero time-out are each replaced by the default, with a warning
// naming the bad value and the value used.
void TestEsb::badIntervalAndTimeoutValues()
{
    QVERIFY(sim->start());
    LogCapture log;
    ESB* bus = makeEsb({ { "esb/hbIntervalSec", "often" }, { "esb/responseTimeoutMsec", 0 } });
    setUrl(sim->url());
    QTRY_COMPARE_WITH_TIMEOUT(bus->state(), ESB::Online, 5000);
    QVERIFY(!log.matching("WARN: Invalid esb/hbIntervalSec : often, using 60").isEmpty());
    QVERIFY(!log.matching("WARN: Invalid esb/responseTimeoutMsec : 0, using 5000").isEmpty());

    // Far too large: the longest interval a timer can take, no overflow.
    log.clear();
    config->set("esb/hbIntervalSec", "99999999999999999");
    // Exactly two version polls: the change causes one new poll, and the clamped interval puts the
    // next far beyond the test.
    QTRY_COMPARE_WITH_TIMEOUT(sim->requestCount(EsbSim::VersionPath), 2, 5000);
    // One "Invalid" warning only, so the clamped interval is taken without a warning of its own.
    QCOMPARE(log.count("WARN: Invalid"), 1); // the time-out is still 0
    QCOMPARE(bus->state(), ESB::Online);
}

// The client should end Online with SSL errors ignored and in Error without.
void TestEsb::https_data()
{
    QTest::addColumn<bool>("ignoreSslErrors");
    QTest::addColumn<ESB::State>("state");
    QTest::newRow("errors ignored (default)") << true << ESB::Online;
    QTest::newRow("errors not ignored") << false << ESB::Error;
}

void TestEsb::https()
{
    QFETCH(bool, ignoreSslErrors);
    QFETCH(ESB::State, state);
    // The simulator serves TLS with the fixture's certificate. Whether the poll succeeds then
    // depends only on esb/ignoreSslErrors.
    TlsFixture tls;
    QVERIFY2(tls.create(), qPrintable(tls.errorString()));
    QVERIFY(sim->enableTls(tls.serverCert(), tls.serverKey()));
    sim->setCredentials("op", "pw");
    QVERIFY(sim->start());
    QCOMPARE(sim->url().scheme(), QString("https"));

    ESB* bus = makeEsb({ { "esb/ignoreSslErrors", ignoreSslErrors } });
    setUrl(sim->url());
    QTRY_COMPARE_WITH_TIMEOUT(bus->state(), state, 10000);
    if (state == ESB::Online)
        QVERIFY(!sim->requests(EsbSim::VersionPath).isEmpty());
}

// kind 0 scripts an answer for card C-1, and kind 1 injects a fault on the permission path.
// outcome and value describe how the Deferred settles; signalCode and signalDesc are the
// permissionResponse arguments. Only exactly "OPEN" resolves, with the code as value. Other codes
// reject with the description. A body without a code rejects with its description. A non-object
// body rejects with empty strings. A 500, even with an OPEN body, and silence both reject with
// "Communication error".
void TestEsb::permission_data()
{
    QTest::addColumn<int>("kind"); // 0 scripted answer, 1 fault
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("description");
    QTest::addColumn<EsbSim::Fault::Mode>("faultMode");
    QTest::addColumn<int>("faultStatus");
    QTest::addColumn<QByteArray>("faultBody");
    QTest::addColumn<int>("outcome"); // 1 resolved, 2 rejected
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("signalCode");
    QTest::addColumn<QString>("signalDesc");

    // For kind 0 rows no fault is added, so this mode and the zero status go unused.
    const auto none = EsbSim::Fault::Status;
    QTest::newRow("granted") << 0 << "OPEN" << "Welcome" << none << 0 << QByteArray() << 1 << "OPEN" << "OPEN"
                             << "Welcome";
    QTest::newRow("lower-case open is a refusal")
        << 0 << "open" << "Not quite" << none << 0 << QByteArray() << 2 << "Not quite" << "open" << "Not quite";
    QTest::newRow("refused") << 0 << "DENY" << "Card blacklisted" << none << 0 << QByteArray() << 2
                             << "Card blacklisted" << "DENY" << "Card blacklisted";
    QTest::newRow("refused without text") << 0 << "CLOSED" << "" << none << 0 << QByteArray() << 2 << ""
                                          << "CLOSED" << "";
    QTest::newRow("answer without code") << 1 << "" << "" << EsbSim::Fault::Status << 200
                                         << QByteArray(R"({"description":"Ask at the gate"})") << 2
                                         << "Ask at the gate" << "" << "Ask at the gate";
    QTest::newRow("answer not an object") << 1 << "" << "" << EsbSim::Fault::Status << 200 << QByteArray("[1,2]")
                                          << 2 << "" << "" << "";
    QTest::newRow("server error") << 1 << "" << "" << EsbSim::Fault::Status << 500
                                  << QByteArray(R"({"code":"OPEN"})") << 2 << "Communication error" << ""
                                  << "Communication error";
    QTest::newRow("silence") << 1 << "" << "" << EsbSim::Fault::Silence << 0 << QByteArray() << 2
                             << "Communication error" << "" << "Communication error";
}

void TestEsb::permission()
{
    QFETCH(int, kind);
    QFETCH(QString, code);
    QFETCH(QString, description);
    QFETCH(EsbSim::Fault::Mode, faultMode);
    QFETCH(int, faultStatus);
    QFETCH(QByteArray, faultBody);
    QFETCH(int, outcome);
    QFETCH(QString, value);
    QFETCH(QString, signalCode);
    QFETCH(QString, signalDesc);

    QVERIFY(sim->start());
    // Another card is scripted with a refusal, so the answer must be picked by the cardId sent.
    sim->setPermission("OTHER-CARD", "DENY", "Not this one");
    if (kind == 0) {
        sim->setPermission("C-1", code, description);
    } else {
        EsbSim::Fault fault;
        fault.mode = faultMode;
        fault.path = EsbSim::PermissionPath;
        fault.status = faultStatus;
        fault.body = faultBody;
        sim->addFault(fault);
    }
    // 500 ms lets the "silence" row reject well within the wait.
    ESB* bus = makeEsb({ { "esb/responseTimeoutMsec", 500 } });
    setUrl(sim->url());

    ESB::Permission p;
    p.timestamp = PassTime;
    p.cardReaderId = "KVET-0042";
    p.cardId = "C-1";
    // Sent straight after setting the URL, before any poll.
    Deferred<QString> deferred = bus->permissionRequest(p);
    const auto result = watch(deferred);
    // The signal follows the settling of the deferred result.
    int stateAtSignal = -1;
    QSignalSpy responses(bus, &ESB::permissionResponse);
    // The lambda keeps its own copy of the deferred to read its state at emission. stateAtSignal
    // equal to outcome shows it settled before the signal fired.
    connect(bus, &ESB::permissionResponse, this, [&stateAtSignal, deferred]() { stateAtSignal = deferred.state(); });

    QTRY_VERIFY_WITH_TIMEOUT(result->state != 0, 5000);
    QCOMPARE(result->state, outcome);
    QCOMPARE(result->value, value);
    QCOMPARE(responses.count(), 1);
    QCOMPARE(stateAtSignal, outcome);
    QCOMPARE(responses.at(0).at(0).toString(), signalCode);
    QCOMPARE(responses.at(0).at(1).toString(), signalDesc);
}

// The body is JSON with keys in alphabetical order, as QJsonObject keeps them. PassTime,
// 10:15:30.400 local, goes out as 08:15:30Z.
void TestEsb::permissionBody()
{
    QVERIFY(sim->start());
    ESB* bus = makeEsb();
    setUrl(sim->url());
    LogCapture log;

    ESB::Permission p;
    p.timestamp = PassTime;
    p.cardReaderId = "KVET-0042";
    p.cardId = "04A1B2C3";
    const auto granted = watch(bus->permissionRequest(p));
    QTRY_COMPARE_WITH_TIMEOUT(granted->state, 1, 5000);
    QVERIFY(log.contains(QtInfoMsg, "[Backend::ESB] Sending ESB request"));

    const auto requests = sim->requests(EsbSim::PermissionPath);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().method, QByteArray("POST"));
    QCOMPARE(requests.first().body,
             QByteArray(R"({"cardId":"04A1B2C3","cardReaderId":"KVET-0042","timestamp":"2026-03-04T08:15:30Z"})"));
    QCOMPARE(requests.first().headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(requests.first().headers.value("user-agent"), QByteArray("kvet/terminal"));

    // Empty fields and a null time go out as empty strings.
    const auto empty = watch(bus->permissionRequest(ESB::Permission()));
    QTRY_COMPARE_WITH_TIMEOUT(empty->state, 1, 5000);
    QCOMPARE(sim->requests(EsbSim::PermissionPath).last().body,
             QByteArray(R"({"cardId":"","cardReaderId":"","timestamp":""})"));
}

void TestEsb::permissionBeforeFirstPoll()
{
    // A lane may ask in the first seconds, before the first poll: the
    // request already carries the bus's headers.
    QVERIFY(sim->start());
    // The URL is in the config before the client exists, so it is read at construction without any
    // change event.
    config->set("esb/url", sim->url().toString());
    ESB* bus = makeEsb();
    QCOMPARE(bus->state(), ESB::Init);
    ESB::Permission p;
    p.cardId = "C-1";
    const auto granted = watch(bus->permissionRequest(p));
    QTRY_COMPARE_WITH_TIMEOUT(granted->state, 1, 5000);
    // Still Init: answering a permission request does not move the state, and the first poll is at
    // least 1 s away.
    QCOMPARE(bus->state(), ESB::Init);
    const EsbSimRequest r = sim->requests(EsbSim::PermissionPath).value(0);
    QCOMPARE(r.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(r.headers.value("user-agent"), QByteArray("kvet/terminal"));
}

// Every set field appears in the body, with confidence as a number and images as an array. Each
// send resolves with an event id starting "evt-".
void TestEsb::plateDataBodies()
{
    QVERIFY(sim->start());
    ESB* bus = makeEsb();
    setUrl(sim->url());
    LogCapture log;

    ESB::TruckAlprFront front;
    front.timestamp = PassTime;
    front.cardReaderId = "KVET-0042";
    front.alprId = "CAM-F-1";
    front.cardId = "04A1";
    front.frontPlateNumber = "IKZ1234";
    front.vehicleType = "TRUCK";
    front.vehicleColour = "WHITE";
    front.vehicleBrand = "VOLVO";
    front.confidence = 87;
    front.frontImages = QStringList{ "f1.jpg", "f2.jpg" };
    front.countryCode = "GR";
    const auto sentFront = watch(bus->sendAlprFront(front));
    QTRY_COMPARE_WITH_TIMEOUT(sentFront->state, 1, 5000);
    QVERIFY(sentFront->value.startsWith("evt-"));
    QVERIFY(log.contains(QtInfoMsg, "[Backend::ESB] Sending 'Truck ALPR Front' data"));
    QCOMPARE(sim->requests(EsbSim::AlprFrontPath).first().body,
             QByteArray(R"({"alprId":"CAM-F-1","cardId":"04A1","cardReaderId":"KVET-0042","confidence":87,)"
                        R"("countryCode":"GR","frontImages":["f1.jpg","f2.jpg"],"frontPlateNumber":"IKZ1234",)"
                        R"("timestamp":"2026-03-04T08:15:30Z","vehicleBrand":"VOLVO","vehicleColour":"WHITE",)"
                        R"("vehicleType":"TRUCK"})"));

    ESB::TruckAlprBack back;
    back.timestamp = PassTime;
    back.cardReaderId = "KVET-0042";
    back.backAlprId = "CAM-B-1";
    back.cardId = "04A1";
    back.backPlateNumber = "IKZ1234";
    // A negative confidence is sent unchanged.
    back.confidence = -1;
    back.containerISOCode = "MSCU1234565";
    back.containerImages = QStringList{ "c1.jpg" };
    const auto sentBack = watch(bus->sendAlprBack(back));
    QTRY_COMPARE_WITH_TIMEOUT(sentBack->state, 1, 5000);
    QVERIFY(sentBack->value.startsWith("evt-"));
    // The two sends get distinct event ids.
    QVERIFY(sentBack->value != sentFront->value);
    // Fields left unset go out as empty strings, and backImages as an empty array, so all 14 keys
    // are always present.
    QCOMPARE(sim->requests(EsbSim::AlprBackPath).first().body,
             QByteArray(R"({"backAlprId":"CAM-B-1","backImages":[],"backPlateNumber":"IKZ1234","cardId":"04A1",)"
                        R"("cardReaderId":"KVET-0042","confidence":-1,"containerISOCode":"MSCU1234565",)"
                        R"("containerImages":["c1.jpg"],"countryCode":"","sideAlprId":"",)"
                        R"("timestamp":"2026-03-04T08:15:30Z","vehicleBrand":"","vehicleColour":"","vehicleType":""})"));
    QCOMPARE(sim->requests(EsbSim::AlprBackPath).first().json.keys().size(), 14);
}

// value is the rejection text: the body's "error" member if there is one, otherwise empty. A 200
// answer without eventId still resolves, with an empty string.
void TestEsb::plateDataFailures_data()
{
    QTest::addColumn<bool>("front");
    QTest::addColumn<EsbSim::Fault::Mode>("mode");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("value");

    QTest::newRow("front refused") << true << EsbSim::Fault::Status << 422
                                   << QByteArray(R"({"error":"Unknown reader"})") << 2 << "Unknown reader";
    QTest::newRow("back, 5xx without error member") << false << EsbSim::Fault::Status << 502
                                                    << QByteArray(R"({"message":"bad gateway"})") << 2 << "";
    QTest::newRow("back, text body") << false << EsbSim::Fault::Status << 500 << QByteArray("oops") << 2 << "";
    QTest::newRow("front, time-out") << true << EsbSim::Fault::Silence << 0 << QByteArray() << 2 << "";
    QTest::newRow("front, answer without eventId") << true << EsbSim::Fault::Status << 200 << QByteArray("{}") << 1
                                                   << "";
}

void TestEsb::plateDataFailures()
{
    QFETCH(bool, front);
    QFETCH(EsbSim::Fault::Mode, mode);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, outcome);
    QFETCH(QString, value);

    QVERIFY(sim->start());
    EsbSim::Fault fault;
    fault.mode = mode;
    fault.path = front ? EsbSim::AlprFrontPath : EsbSim::AlprBackPath;
    fault.status = status;
    fault.body = body;
    sim->addFault(fault);
    // 300 ms makes the time-out row reject quickly.
    ESB* bus = makeEsb({ { "esb/responseTimeoutMsec", 300 } });
    setUrl(sim->url());
    LogCapture log;
    // Default-constructed records are enough, since only the failure handling is under test.
    const auto result = watch(front ? bus->sendAlprFront(ESB::TruckAlprFront()) : bus->sendAlprBack(ESB::TruckAlprBack()));
    QTRY_VERIFY_WITH_TIMEOUT(result->state != 0, 5000);
    QCOMPARE(result->state, outcome);
    QCOMPARE(result->value, value);
    // Each failure is logged exactly once.
    if (outcome == 2)
        QCOMPARE(log.count("ERROR: Operation failed : ("), 1);
}

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestEsb)
#include "tst_esb.moc"

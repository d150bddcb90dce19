/*
 * Tests HttpClient against a TestHttpServer that runs in the same process and a TlsFixture of
 * generated certificates. Each test gets a fresh server and client from init(). It issues requests
 * and passes each Deferred result to watch(), which records what the progress, done and fail
 * callbacks report into a shared Outcome; WAIT_SETTLED polls that Outcome while events run.
 * ProbeClient lifts the protected helpers and the manager lookup into reach. Expected log lines
 * are registered with QTest::ignoreMessage before the request that emits them, so a missing line
 * fails the test just as a wrong result does.
 */
#include "core/httpclient.h"

#include "tests/support/testhttpserver.h"
#include "tests/support/tlsfixture.h"

#include <QAuthenticator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cstdlib>
#endif

namespace
{

// Exposes the helpers and the manager lookup to the tests.
class ProbeClient : public HttpClient
{
public:
    using HttpClient::bytesToStr;
    using HttpClient::createPayload;
    using HttpClient::parsePayload;
    using HttpClient::qnam;
};

// What a request's deferred result reported.
struct Outcome {
    // Atomic because the callbacks can run on a worker thread (see workerThreadUsesOwnManager)
    // while the main thread polls it. The callbacks store it last, so the other fields are
    // complete once a reader sees true.
    std::atomic<bool> settled{false};
    bool resolved = false;
    int status = 0;
    QJsonValue body;
    // Every progress report in arrival order, as percent and text.
    QList<QPair<int, QJsonValue>> progress;
    QThread* thread = nullptr; // where the callback ran
};

// Hooks all three callbacks of a deferred result to one Outcome. Each lambda captures the
// shared_ptr by value, so the Outcome stays alive for as long as the callbacks are kept, even
// after a test has dropped its own copy.
std::shared_ptr<Outcome> watch(Deferred<int, QJsonValue> result)
{
    auto outcome = std::make_shared<Outcome>();
    result.progress(
        [outcome](int percent, QJsonValue text) { outcome->progress << qMakePair(percent, text); });
    result.done([outcome](int status, QJsonValue body) {
        outcome->resolved = true;
        outcome->status = status;
        outcome->body = body;
        outcome->thread = QThread::currentThread();
        // Set after status, body and thread so that a poller seeing settled never reads a
        // half-filled Outcome.
        outcome->settled = true;
    });
    result.fail([outcome](int status, QJsonValue body) {
        outcome->resolved = false;
        outcome->status = status;
        outcome->body = body;
        outcome->thread = QThread::currentThread();
        outcome->settled = true;
    });
    return outcome;
}

// Compact JSON of an object or array, for byte comparison with the bodies the server recorded. Any
// value that is not an array goes through toObject(), so a scalar would compare as "{}".
QByteArray compact(const QJsonValue& value)
{
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// Upper bound, 15 s, for every wait on a result or on a manager's deletion. It is generous so that
// slow machines do not fail the tests.
const int settleMs = 15000;

#ifdef Q_OS_LINUX
// This process's TCP sockets whose peer is 127.0.0.1:port.
QList<int> tcpSocketsTo(quint16 port)
{
    // The scan walks /proc/self/fd and keeps the descriptors whose peer, found with getpeername,
    // is IPv4 loopback at the given port. Descriptors that are not sockets fail getpeername and
    // are skipped.
    QList<int> found;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return found;
    while (const dirent* entry = readdir(dir)) {
        // atoi returns 0 for "." and "..", but the check below rejects names that do not start
        // with a digit before fd is used.
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer {};
        socklen_t length = sizeof(peer);
        // The conditions short-circuit, so getpeername only sees numeric entries and never the
        // descriptor of the directory being read.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == dirfd(dir)
            || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        // The port is compared in host order after ntohs, and the address is compared with
        // loopback converted to network order.
        if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port
            && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            found << fd;
    }
    closedir(dir);
    return found;
}
#endif

// A thread with an event loop that is stopped even when a check fails.
class Worker : public QThread
{
public:
    // Starts at once. The default run() spins an event loop, so objects moved here receive queued
    // calls.
    Worker() { start(); }
    ~Worker() override
    {
        // Quitting and waiting in the destructor stops the thread even when a failed check returns
        // from the test early, so the QThread is never destroyed while it is still running.
        quit();
        wait(10000);
    }
};

} // namespace

// Spins the event loop until the result has settled, and fails the test after settleMs otherwise.
#define WAIT_SETTLED(outcome) QTRY_VERIFY_WITH_TIMEOUT((outcome)->settled, settleMs)

class TestHttpClient : public QObject
{
    Q_OBJECT
private slots:
    // Builds the TLS material once for the whole run.
    void initTestCase();
    // init() and cleanup() run around every test, so routes, recorded requests, headers and TLS
    // settings never carry over from one test to the next.
    void init();
    void cleanup();

    // helpers
    void bytesToStr_data();
    void bytesToStr();
    void parsePayload_data();
    void parsePayload();
    void createPayload_data();
    void createPayload();

    // plain HTTP
    void answerBodies_data();
    void answerBodies();
    void errorStatus_data();
    void errorStatus();
    void headersAndBodiesAsSent();
    void logTexts();
    void invalidUrl();
    void connectionRefused();
    void timeout();
    void zeroTimeoutWaits();
    void redirectKeepsBodyAndTimeout();
    void redirectRelativeGetAndDelete();
    void redirectChainBounded();
    void redirectToLocalFileRefused();
    void redirectElsewhereDropsCredentials_data();
    void redirectElsewhereDropsCredentials();
    void progress_data();
    void progress();
    void authRequired();

    // TLS
    void clientCertificateAccepted();
    void clientCertificateFromOtherCaRefused();
    void serverCertificateFromOtherCa_data();
    void serverCertificateFromOtherCa();
    void tlsFilesReadForEachRequest();
    void tlsConnectionSendsWithoutDelay();
    void identityChangeKeepsRunningRequests();
    void missingTlsFile();
    void redirectFromHttpsToHttpRefused();

    // threads and lifetime
    void workerThreadUsesOwnManager();
    void destroyedClientDropsLateRedirect();
    void workerManagerGoesWithClient();
    void ownerDropsClientInCallback();

private:
    void useTls(HttpClient& client) const;

    // Certificates created once and shared by all tests: a CA, a server and client pair it issued,
    // and "other" pairs that it did not issue.
    TlsFixture tls;
    std::unique_ptr<TestHttpServer> server;
    // A ProbeClient rather than a plain HttpClient, so tests can call the helpers and qnam().
    std::unique_ptr<ProbeClient> client;
};

void TestHttpClient::initTestCase()
{
    // If the certificates cannot be made, every test fails here with the fixture's reason.
    QVERIFY2(tls.create(), qPrintable(tls.errorString()));
}

void TestHttpClient::init()
{
    server = std::make_unique<TestHttpServer>();
    client = std::make_unique<ProbeClient>();
}

void TestHttpClient::cleanup()
{
    // The client is destroyed before the server, the reverse of their creation order in init().
    client.reset();
    server.reset();
}

// Gives a client the fixture's client certificate, key and CA. Servers enabled with tls.caCert()
// accept this identity.
void TestHttpClient::useTls(HttpClient& c) const
{
    c.setTLSCert(tls.clientCert());
    c.setTLSKey(tls.clientKey());
    c.setTLSRootCA(tls.caCert());
}

void TestHttpClient::bytesToStr_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    // Units are decimal (1000), with one decimal place. A value moves up a unit only when it
    // exceeds 1000 of the lower one: 1000000 stays "1000.0 KB", while 1500000 becomes "1.5 MB".
    // 2250000000 bytes is 2.25 GB, shown rounded as "2.3 GB". A negative count means the total is
    // unknown.
    QTest::newRow("unknown") << qint64(-1) << "-- KB";
    QTest::newRow("zero") << qint64(0) << "0.0 KB";
    QTest::newRow("300 B") << qint64(300) << "0.3 KB";
    QTest::newRow("2000 B") << qint64(2000) << "2.0 KB";
    QTest::newRow("exactly 1 MB stays KB") << qint64(1000000) << "1000.0 KB";
    QTest::newRow("1.5 MB") << qint64(1500000) << "1.5 MB";
    QTest::newRow("exactly 1 GB stays MB") << qint64(1000000000) << "1000.0 MB";
    QTest::newRow("2.25 GB") << qint64(2250000000) << "2.3 GB";
}

void TestHttpClient::bytesToStr()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(ProbeClient::bytesToStr(bytes), text);
}

void TestHttpClient::parsePayload_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QJsonValue>("value");
    // As the rows show, text opening with a brace or bracket is parsed as JSON, and broken JSON
    // gives an empty object. Anything else stays a string, even a number. The bytes are decoded as
    // UTF-8, and an embedded NUL cuts the text short.
    QTest::newRow("object") << QByteArray(R"({"a":1})") << QJsonValue(QJsonObject{{"a", 1}});
    QTest::newRow("array") << QByteArray("[1,\"x\"]") << QJsonValue(QJsonArray{1, "x"});
    QTest::newRow("broken brace") << QByteArray("{not json") << QJsonValue(QJsonObject());
    QTest::newRow("broken bracket") << QByteArray("[1,") << QJsonValue(QJsonObject());
    QTest::newRow("text") << QByteArray("plain text") << QJsonValue("plain text");
    QTest::newRow("json-looking number stays text") << QByteArray("42") << QJsonValue("42");
    QTest::newRow("empty") << QByteArray() << QJsonValue("");
    QTest::newRow("nul ends text") << QByteArray("ab\0cd", 5) << QJsonValue("ab");
    QTest::newRow("utf-8") << QByteArray("\xce\xb1\xce\xb2")
                           << QJsonValue(QString::fromUtf8("\xce\xb1\xce\xb2"));
}

void TestHttpClient::parsePayload()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QJsonValue, value);
    QCOMPARE(ProbeClient::parsePayload(bytes), value);
}

void TestHttpClient::createPayload_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QByteArray>("bytes");
    // Keys come out sorted, because QJsonObject keeps them in order: {b, a} is sent as
    // {"a":1,"b":true}. A string is sent as its raw text with no quotes, and null, bool and number
    // values give an empty body.
    QTest::newRow("object") << QJsonValue(QJsonObject{{"b", true}, {"a", 1}})
                            << QByteArray(R"({"a":1,"b":true})");
    QTest::newRow("array") << QJsonValue(QJsonArray{1, 2}) << QByteArray("[1,2]");
    QTest::newRow("string raw") << QJsonValue("raw \"text\"") << QByteArray("raw \"text\"");
    QTest::newRow("null") << QJsonValue() << QByteArray();
    QTest::newRow("bool") << QJsonValue(true) << QByteArray();
    QTest::newRow("number") << QJsonValue(3.5) << QByteArray();
}

void TestHttpClient::createPayload()
{
    QFETCH(QJsonValue, value);
    QFETCH(QByteArray, bytes);
    QCOMPARE(ProbeClient::createPayload(value), bytes);
}

void TestHttpClient::answerBodies_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QJsonValue>("body");
    // A response body goes through the same conversion as parsePayload: parsed JSON, an empty
    // object for broken JSON, otherwise a string.
    QTest::newRow("object") << QByteArray(R"({"status":"ok","n":2})")
                            << QJsonValue(QJsonObject{{"status", "ok"}, {"n", 2}});
    QTest::newRow("array") << QByteArray(R"([{"id":1},{"id":2}])")
                           << QJsonValue(QJsonArray{QJsonObject{{"id", 1}}, QJsonObject{{"id", 2}}});
    QTest::newRow("broken object") << QByteArray("{\"a\":") << QJsonValue(QJsonObject());
    QTest::newRow("plain text") << QByteArray("1.2.3") << QJsonValue("1.2.3");
    QTest::newRow("empty") << QByteArray() << QJsonValue("");
}

void TestHttpClient::answerBodies()
{
    QFETCH(QByteArray, answer);
    QFETCH(QJsonValue, body);
    QVERIFY(server->start());
    server->route("/data", TestHttpServer::json(200, answer));
    const auto outcome = watch(client->get(server->url("/data")));
    WAIT_SETTLED(outcome);
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->status, 200);
    QCOMPARE(outcome->body, body);
}

void TestHttpClient::errorStatus_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("objectBody");
    // On an error status, fail receives that status. The body is the parsed answer only when the
    // answer is a JSON object. Plain text and even a JSON array give Qt's error text instead.
    QTest::newRow("404 object") << 404 << QByteArray(R"({"error":"no such device"})") << true;
    QTest::newRow("404 text") << 404 << QByteArray("Not Found") << false;
    QTest::newRow("500 array") << 500 << QByteArray("[1]") << false;
    QTest::newRow("401 object") << 401 << QByteArray(R"({"error":"key"})") << true;
}

void TestHttpClient::errorStatus()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(bool, objectBody);
    QVERIFY(server->start());
    server->route("/x", TestHttpServer::json(status, answer));
    const auto outcome = watch(client->get(server->url("/x")));
    WAIT_SETTLED(outcome);
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->status, status);
    if (objectBody) {
        QCOMPARE(outcome->body, QJsonValue(QJsonDocument::fromJson(answer).object()));
    } else {
        // Qt's error text, not the body.
        QVERIFY(outcome->body.isString());
        // Qt's error text for an HTTP error status contains "server replied".
        QVERIFY2(outcome->body.toString().contains(QLatin1String("server replied")),
                 qPrintable(outcome->body.toString()));
    }
}

void TestHttpClient::headersAndBodiesAsSent()
{
    QVERIFY(server->start());
    // One handler answers every path, so each request below resolves with 200.
    server->setHandler([](const TestHttpServer::Request&) { return TestHttpServer::json(200, "{}"); });
    client->setHeader(QStringLiteral("X-Api-Key"), QStringLiteral("secret-1"));
    client->setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    client->setHeader(QStringLiteral("User-Agent"), QStringLiteral("kvet-test"));
    // Setting a name again replaces its value, so three distinct headers remain.
    client->setHeader(QStringLiteral("X-Api-Key"), QStringLiteral("secret-2")); // replaces
    QCOMPARE(client->headers().size(), 3);

    const QJsonObject object{{"plate", "ABC123"}, {"lane", 2}};
    const QJsonArray array{1, "two", QJsonObject{{"three", 3}}};
    QList<std::shared_ptr<Outcome>> outcomes;
    outcomes << watch(client->get(server->url("/get?x=1")));
    outcomes << watch(client->del(server->url("/del")));
    outcomes << watch(client->put(server->url("/put"), object));
    outcomes << watch(client->post(server->url("/post"), array));
    // A string body goes out raw, and a number body goes out empty; the server's record below
    // shows both.
    outcomes << watch(client->post(server->url("/text"), QJsonValue("raw text, not JSON")));
    outcomes << watch(client->put(server->url("/number"), QJsonValue(7)));
    for (const auto& outcome : outcomes) {
        WAIT_SETTLED(outcome);
        QVERIFY(outcome->resolved);
    }

    // Keyed by path, which excludes the query; target keeps it, as the "/get" entry checks.
    QMap<QByteArray, TestHttpServer::Request> byPath;
    for (const auto& request : server->requests()) {
        byPath.insert(request.path, request);
        // The server's header map is looked up by lower-case names, whatever case the client used.
        QCOMPARE(request.headers.value("x-api-key"), QByteArray("secret-2"));
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(request.headers.value("user-agent"), QByteArray("kvet-test"));
    }
    QCOMPARE(byPath.size(), 6);
    QCOMPARE(byPath["/get"].method, QByteArray("GET"));
    QCOMPARE(byPath["/get"].target, QByteArray("/get?x=1"));
    QCOMPARE(byPath["/del"].method, QByteArray("DELETE"));
    QCOMPARE(byPath["/put"].method, QByteArray("PUT"));
    QCOMPARE(byPath["/put"].body, compact(object));
    QCOMPARE(byPath["/post"].method, QByteArray("POST"));
    QCOMPARE(byPath["/post"].body, compact(array));
    QCOMPARE(byPath["/text"].body, QByteArray("raw text, not JSON"));
    QCOMPARE(byPath["/number"].body, QByteArray());
}

void TestHttpClient::logTexts()
{
    QVERIFY(server->start());
    server->setHandler([](const TestHttpServer::Request&) { return TestHttpServer::json(200, "{}"); });
    const QUrl url = server->url("/log?a=1");
    const QString shown = url.toDisplayString();

    // The request line is logged with the display form of the URL, and the response line with
    // toString(). For PUT the data is logged in QJsonValue's debug form, while the POST below logs
    // an array as compact JSON.
    QTest::ignoreMessage(QtInfoMsg, qPrintable("[HttpClient] Performing PUT request : " + shown));
    QTest::ignoreMessage(QtInfoMsg, R"([HttpClient] Data : QJsonValue(object, QJsonObject({"a":1})))");
    QTest::ignoreMessage(QtDebugMsg, qPrintable("[HttpClient] Received response for : " + url.toString()));
    auto outcome = watch(client->put(url, QJsonObject{{"a", 1}}));
    WAIT_SETTLED(outcome);

    QTest::ignoreMessage(QtInfoMsg, qPrintable("[HttpClient] Performing POST request : " + shown));
    QTest::ignoreMessage(QtInfoMsg, R"([HttpClient] Data : [1,"b"])");
    outcome = watch(client->post(url, QJsonArray{1, "b"}));
    WAIT_SETTLED(outcome);

    // A string is sent raw but logged as the object it is not: empty.
    QTest::ignoreMessage(QtInfoMsg, qPrintable("[HttpClient] Performing POST request : " + shown));
    QTest::ignoreMessage(QtInfoMsg, "[HttpClient] Data : {}");
    outcome = watch(client->post(url, QJsonValue("text")));
    WAIT_SETTLED(outcome);

    // GET and DELETE log no Data line.
    QTest::ignoreMessage(QtInfoMsg, qPrintable("[HttpClient] Performing GET request : " + shown));
    outcome = watch(client->get(url));
    WAIT_SETTLED(outcome);
    QTest::ignoreMessage(QtInfoMsg, qPrintable("[HttpClient] Performing DELETE request : " + shown));
    outcome = watch(client->del(url));
    WAIT_SETTLED(outcome);

    // The password of a URL's user info is never logged; the user is.
    QUrl secret = url;
    secret.setUserName("esbuser");
    secret.setPassword("s3cret");
    QUrl withoutPassword = secret;
    withoutPassword.setPassword(QString());
    // The expected texts are built from a copy with the password removed, so the test fails if the
    // password appears in either line.
    QTest::ignoreMessage(QtInfoMsg, qPrintable("[HttpClient] Performing GET request : " + withoutPassword.toDisplayString()));
    QTest::ignoreMessage(QtDebugMsg, qPrintable("[HttpClient] Received response for : " + withoutPassword.toString()));
    outcome = watch(client->get(secret));
    WAIT_SETTLED(outcome);
    // Makes sure the comparison above really included the user name.
    QVERIFY(withoutPassword.toString().contains("esbuser@"));
}

void TestHttpClient::invalidUrl()
{
    // An empty URL fails inside the call: the result has settled by the time watch() returns, with
    // status 0 and body "Invalid URL".
    QTest::ignoreMessage(QtCriticalMsg, "[HttpClient] ERROR: Invalid URL : ");
    const auto outcome = watch(client->get(QUrl()));
    QVERIFY(outcome->settled); // at once
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->status, 0);
    QCOMPARE(outcome->body, QJsonValue("Invalid URL"));

    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[HttpClient\\] ERROR: Invalid URL : "));
    // Port 99999 is above 65535, so QUrl rejects it; the log line's tail is matched by pattern.
    const auto post = watch(client->post(QUrl(QStringLiteral("http://127.0.0.1:99999/x")), QJsonObject()));
    QVERIFY(post->settled);
    QCOMPARE(post->body, QJsonValue("Invalid URL"));
}

void TestHttpClient::connectionRefused()
{
    QVERIFY(server->start());
    const QUrl url = server->url("/gone");
    // Closing the server after taking its URL leaves the port with no listener. The failure
    // carries status 0 and some non-empty network error text.
    server->close();
    const auto outcome = watch(client->get(url));
    WAIT_SETTLED(outcome);
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->status, 0);
    QVERIFY(outcome->body.isString());
    QVERIFY(!outcome->body.toString().isEmpty());
}

void TestHttpClient::timeout()
{
    QVERIFY(server->start());
    TestHttpServer::Response silent;
    // The server accepts the request but never answers, so only the client's 300 ms time-out can
    // end it.
    silent.never = true;
    server->route("/silent", silent);
    QTest::ignoreMessage(QtCriticalMsg,
                         "[HttpClient] ERROR: Request timed-out (timeout=300 msec). Aborting.");
    QElapsedTimer clock;
    clock.start();
    const auto outcome = watch(client->get(server->url("/silent"), 300));
    WAIT_SETTLED(outcome);
    // A slightly lower bound (250) allows for coarse timers while still proving the result did not
    // come early. The abort surfaces as status 0 with QNetworkReply's "Operation canceled".
    QVERIFY(clock.elapsed() >= 250);
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->status, 0);
    QCOMPARE(outcome->body, QJsonValue("Operation canceled"));
}

void TestHttpClient::zeroTimeoutWaits()
{
    QVERIFY(server->start());
    TestHttpServer::Response late = TestHttpServer::json(200, R"({"late":true})");
    late.delayMs = 400;
    server->route("/late", late);
    // A time-out of 0 means no limit: the answer, held back 400 ms, still resolves the request.
    const auto outcome = watch(client->get(server->url("/late"), 0));
    WAIT_SETTLED(outcome);
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->body, QJsonValue(QJsonObject{{"late", true}}));
}

void TestHttpClient::redirectKeepsBodyAndTimeout()
{
    QVERIFY(server->start());
    // The client follows the 307 itself and logs a warning. The second request repeats the method
    // and body, as the checks on requests[1] show.
    server->route("/old", TestHttpServer::redirect(307, server->url("/new").toString().toUtf8()));
    server->route("/new", TestHttpServer::json(201, R"({"stored":true})"));
    const QJsonObject data{{"uid", "04AABBCC"}};

    QTest::ignoreMessage(QtWarningMsg, qPrintable("[HttpClient] WARN: Request was redirected to : " +
                                                  server->url("/new").toString()));
    const auto outcome = watch(client->post(server->url("/old"), data));
    WAIT_SETTLED(outcome);
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->status, 201);
    QCOMPARE(outcome->body, QJsonValue(QJsonObject{{"stored", true}}));
    const auto requests = server->requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[1].method, QByteArray("POST"));
    QCOMPARE(requests[1].path, QByteArray("/new"));
    QCOMPARE(requests[1].body, compact(data));

    // The redirected request keeps the first one's time-out.
    TestHttpServer::Response silent;
    silent.never = true;
    // With /new now silent, the 400 ms limit given to the PUT to /old ends the redirected request
    // too. The log text shows that same value.
    server->route("/new", silent);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("redirected to"));
    QTest::ignoreMessage(QtCriticalMsg,
                         "[HttpClient] ERROR: Request timed-out (timeout=400 msec). Aborting.");
    const auto timed = watch(client->put(server->url("/old"), data, 400));
    WAIT_SETTLED(timed);
    QCOMPARE(timed->status, 0);
    QCOMPARE(server->requests().last().method, QByteArray("PUT"));
    QCOMPARE(server->requests().last().body, compact(data));
}

void TestHttpClient::redirectRelativeGetAndDelete()
{
    QVERIFY(server->start());
    // A relative Location is resolved against the request URL: "new?q=1" from /a/old gives
    // /a/new?q=1, as the expected warning shows.
    server->route("/a/old", TestHttpServer::redirect(302, "new?q=1"));
    server->route("/a/new", TestHttpServer::json(200, R"({"where":"new"})"));
    QTest::ignoreMessage(QtWarningMsg, qPrintable("[HttpClient] WARN: Request was redirected to : " +
                                                  server->url("/a/new?q=1").toString()));
    const auto got = watch(client->get(server->url("/a/old")));
    WAIT_SETTLED(got);
    QVERIFY(got->resolved);
    QCOMPARE(got->body, QJsonValue(QJsonObject{{"where", "new"}}));

    // A 308 with an absolute path is followed, and the request is still a DELETE.
    server->route("/d/old", TestHttpServer::redirect(308, "/a/new"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("redirected to"));
    const auto deleted = watch(client->del(server->url("/d/old")));
    WAIT_SETTLED(deleted);
    QVERIFY(deleted->resolved);
    QCOMPARE(server->requests().last().method, QByteArray("DELETE"));
}

void TestHttpClient::redirectChainBounded()
{
    QVERIFY(server->start());
    server->route("/loop", TestHttpServer::redirect(307, "/loop"));
    const QString target = server->url("/loop").toString();
    // Every request to /loop is redirected back to /loop. For a limit of N, the server gets N+1
    // requests and the client logs N+1 redirect warnings. It then gives up with status -1 and the
    // "Cannot redirect" body instead of sending another request.
    for (int i = 0; i <= HttpClient::MaxRedirects; ++i)
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable("[HttpClient] WARN: Request was redirected to : " + target));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Too many redirects"));
    const auto outcome = watch(client->post(server->url("/loop"), QJsonObject{{"n", 1}}));
    WAIT_SETTLED(outcome);
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->status, -1);
    QCOMPARE(outcome->body, QJsonValue("Cannot redirect request to : " + target));
    QCOMPARE(server->requests().size(), HttpClient::MaxRedirects + 1);
}

void TestHttpClient::redirectElsewhereDropsCredentials_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("credentialsKept");
    // "port" goes to a second server on another port, which redirects back to the first. "host"
    // keeps the port but swaps the host name for localhost, which counts as another server.
    QTest::newRow("same server") << "same" << true;
    QTest::newRow("another port, and back") << "port" << false;
    QTest::newRow("another host name") << "host" << false;
}

// The owner's credential headers are for the server it asked: a redirect to
// another scheme, host or port is still followed, with the body and the
// other headers, but without them, also on the hops after it.
void TestHttpClient::redirectElsewhereDropsCredentials()
{
    QFETCH(QString, target);
    QFETCH(bool, credentialsKept);
    QVERIFY(server->start());
    TestHttpServer other;
    QVERIFY(other.start());
    server->route("/final", TestHttpServer::json(201, R"({"stored":true})"));
    QUrl next = server->url("/final");
    if (target == "port") {
        other.route("/hop", TestHttpServer::redirect(307, server->url("/final").toString().toUtf8()));
        next = other.url("/hop");
    } else if (target == "host") {
        next.setHost("localhost");
    }
    server->route("/old", TestHttpServer::redirect(307, next.toString().toUtf8()));
    client->setHeader("X-API-Key", "secret-key");
    client->setHeader("Authorization", "Bearer secret-token");
    client->setHeader("X-Trace", "trace-1");
    const QJsonObject data{{"uid", "04AABBCC"}};

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("redirected to"));
    // The port case passes two redirects, so two warnings are expected.
    if (target == "port")
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("redirected to"));
    if (!credentialsKept)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^\\[HttpClient\\] WARN: Redirected to another server, credential headers not sent"));
    const auto outcome = watch(client->post(server->url("/old"), data));
    WAIT_SETTLED(outcome);
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->status, 201);

    QList<TestHttpServer::Request> seen = server->requests();
    seen += other.requests();
    // seen lists the first server's requests, then the other's. For "port" that is /old, /final,
    // /hop, so the first entry is always the original request.
    QCOMPARE(seen.size(), target == "port" ? 3 : 2);
    // The original request always carries the credentials; only the later hops depend on the row.
    QCOMPARE(seen.first().headers.value("x-api-key"), QByteArray("secret-key"));
    for (int i = 1; i < seen.size(); ++i) {
        const TestHttpServer::Request& r = seen.at(i);
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.body, compact(data));
        QCOMPARE(r.headers.value("x-trace"), QByteArray("trace-1"));
        QCOMPARE(r.headers.contains("x-api-key"), credentialsKept);
        QCOMPARE(r.headers.contains("authorization"), credentialsKept);
    }
    // The owner's settings are untouched for its next request.
    QCOMPARE(client->headers().value("X-API-Key"), QStringLiteral("secret-key"));
}

void TestHttpClient::redirectToLocalFileRefused()
{
    // The file stands for a local secret that a redirect tries to point at.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile secret(dir.filePath(QStringLiteral("device.key")));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("not for the server");
    secret.close();
    const QUrl target = QUrl::fromLocalFile(secret.fileName());
    QVERIFY(server->start());
    server->route("/file", TestHttpServer::redirect(302, target.toEncoded()));

    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable("[HttpClient] WARN: Request was redirected to : " + target.toString()));
    // A file: target is refused by scheme after the redirect is logged. The result fails with -1
    // and nothing is read from the file.
    QTest::ignoreMessage(QtWarningMsg, "[HttpClient] WARN: Refusing to redirect to scheme : file");
    const auto outcome = watch(client->get(server->url("/file")));
    WAIT_SETTLED(outcome);
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->status, -1);
    QCOMPARE(outcome->body, QJsonValue("Cannot redirect request to : " + target.toString()));
}

void TestHttpClient::progress_data()
{
    QTest::addColumn<bool>("knownTotal");
    QTest::addColumn<QString>("totalText");
    QTest::newRow("known total") << true << "2.0 KB";
    QTest::newRow("unknown total") << false << "-- KB";
}

void TestHttpClient::progress()
{
    QFETCH(bool, knownTotal);
    QFETCH(QString, totalText);
    QVERIFY(server->start());
    // 2000 bytes, sent in four 500-byte chunks 150 ms apart, so several progress reports get
    // through.
    TestHttpServer::Response big = TestHttpServer::text(200, QByteArray(2000, 'p'));
    // Without Content-Length the total is unknown and the text ends in "-- KB".
    big.sendContentLength = knownTotal;
    // Slower than the network stack's choke on progress reports (100 ms).
    big.chunkSize = 500;
    big.chunkIntervalMs = 150;
    server->route("/big", big);
    const auto outcome = watch(client->get(server->url("/big")));
    WAIT_SETTLED(outcome);
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->body.toString().size(), 2000);

    // Reports while the body grows, against the announced total or none.
    QList<QPair<int, QJsonValue>> during;
    // Reports made while the body grows end with " / total"; only those are checked further.
    for (const auto& step : outcome->progress) {
        QVERIFY(step.first >= 0 && step.first <= 100);
        if (step.second.toString().endsWith(" / " + totalText))
            during << step;
    }
    QVERIFY2(during.size() >= 2, qPrintable(QString::number(outcome->progress.size())));
    for (const auto& step : during) {
        const QString text = step.second.toString();
        QVERIFY2(QRegularExpression("^Downloaded \\d+\\.\\d KB / ").match(text).hasMatch(), qPrintable(text));
        if (knownTotal) {
            // "Downloaded " is 11 characters, so mid() takes the number before " KB". The percent
            // must be that many bytes out of 2000: "1.0 KB" gives 1.0*1000*100/2000 = 50.
            const double received = text.mid(11, text.indexOf(" KB") - 11).toDouble();
            QCOMPARE(step.first, int(received * 1000 * 100 / 2000));
        } else {
            // With no known total, the percent stays 0.
            QCOMPARE(step.first, 0);
        }
    }
    // Either of the two later sizes is accepted as a report during an unknown-total download. With
    // a known total, the final report is 100 at 2.0 of 2.0 KB.
    if (!knownTotal)
        QVERIFY(outcome->progress.contains(qMakePair(0, QJsonValue("Downloaded 2.0 KB / -- KB"))) ||
                outcome->progress.contains(qMakePair(0, QJsonValue("Downloaded 1.5 KB / -- KB"))));
    else
        QCOMPARE(outcome->progress.last(), qMakePair(100, QJsonValue("Downloaded 2.0 KB / 2.0 KB")));
}

void TestHttpClient::authRequired()
{
    QVERIFY(server->start());
    // Basic credentials are the base64 of "user:password". Any other request gets a 401 challenge.
    const QByteArray expected = "Basic " + QByteArray("camera:pass").toBase64();
    server->setHandler([expected](const TestHttpServer::Request& request) {
        if (request.headers.value("authorization") == expected)
            return TestHttpServer::json(200, R"({"auth":"ok"})");
        TestHttpServer::Response challenge = TestHttpServer::text(401, "who are you");
        challenge.headers << qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"cam\""));
        return challenge;
    });
    int asked = 0;
    // The client forwards the challenge through its authRequired signal, and this slot fills in
    // the authenticator. One call shows that the retry with these credentials was accepted.
    connect(client.get(), &HttpClient::authRequired, this, [&asked](QNetworkReply*, QAuthenticator* auth) {
        ++asked;
        auth->setUser(QStringLiteral("camera"));
        auth->setPassword(QStringLiteral("pass"));
    });
    const auto outcome = watch(client->get(server->url("/isapi")));
    WAIT_SETTLED(outcome);
    QVERIFY(outcome->resolved);
    QCOMPARE(outcome->body, QJsonValue(QJsonObject{{"auth", "ok"}}));
    QCOMPARE(asked, 1);
}

void TestHttpClient::clientCertificateAccepted()
{
    QVERIFY(server->enableTls(tls.serverCert(), tls.serverKey(), tls.caCert()));
    QVERIFY(server->start());
    server->route("/api/v1/device/heartbeat", TestHttpServer::json(200, R"({"ok":true})"));
    useTls(*client);
    const auto outcome =
        watch(client->post(server->url("/api/v1/device/heartbeat"), QJsonObject{{"state", "Ready"}}));
    WAIT_SETTLED(outcome);
    QVERIFY2(outcome->resolved, qPrintable(outcome->body.toString()));
    QCOMPARE(outcome->status, 200);
    QCOMPARE(server->requests().size(), 1);
    // The server saw exactly the fixture's client certificate.
    QCOMPARE(server->requests()[0].peerCertificate, QSslCertificate::fromPath(tls.clientCert()).value(0));
    QCOMPARE(server->requests()[0].protocol, QSsl::TlsV1_2); // though the server would take 1.3
    QCOMPARE(server->handshakeFailures(), 0);
}

void TestHttpClient::clientCertificateFromOtherCaRefused()
{
    QVERIFY(server->enableTls(tls.serverCert(), tls.serverKey(), tls.caCert()));
    QVERIFY(server->start());
    server->route("/x", TestHttpServer::json(200, "{}"));
    // This client certificate was not issued by the CA the server trusts, so the handshake fails
    // before any request is read. The result fails with status 0.
    client->setTLSCert(tls.otherClientCert());
    client->setTLSKey(tls.otherClientKey());
    client->setTLSRootCA(tls.caCert());
    const auto outcome = watch(client->get(server->url("/x")));
    WAIT_SETTLED(outcome);
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->status, 0);
    QVERIFY(outcome->body.isString());
    // QTRY, because the server may count the failed handshake after the client's failure has
    // already been reported.
    QTRY_VERIFY(server->handshakeFailures() >= 1);
    QVERIFY(server->requests().isEmpty());
}

void TestHttpClient::serverCertificateFromOtherCa_data()
{
    QTest::addColumn<bool>("ignore");
    QTest::newRow("refused") << false;
    QTest::newRow("ignored") << true;
}

void TestHttpClient::serverCertificateFromOtherCa()
{
    QFETCH(bool, ignore);
    // The server's certificate is not issued by the CA the client trusts. Both rows log the SSL
    // errors; only setIgnoreSslErrors(true) lets the request through.
    QVERIFY(server->enableTls(tls.otherServerCert(), tls.otherServerKey(), tls.caCert()));
    QVERIFY(server->start());
    server->route("/x", TestHttpServer::json(200, R"({"through":true})"));
    useTls(*client);
    client->setIgnoreSslErrors(ignore);
    QCOMPARE(client->ignoreSslErrors(), ignore);

    QTest::ignoreMessage(QtWarningMsg, "[HttpClient] SSL Error(s) occured : ");
    // Each error is logged on its own line starting with " - "; one such line is required.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^\\[HttpClient\\]  - .+"));
    if (ignore)
        QTest::ignoreMessage(
            QtWarningMsg,
            "[HttpClient] Ignoring SSL Errors ('ignoreSslErrors' is set to 'true' in configuration)");
    const auto outcome = watch(client->get(server->url("/x")));
    WAIT_SETTLED(outcome);
    if (ignore) {
        QVERIFY2(outcome->resolved, qPrintable(outcome->body.toString()));
        QCOMPARE(outcome->body, QJsonValue(QJsonObject{{"through", true}}));
    } else {
        QVERIFY(!outcome->resolved);
        QCOMPARE(outcome->status, 0);
        QVERIFY(server->requests().isEmpty());
    }
}

void TestHttpClient::tlsFilesReadForEachRequest()
{
    QVERIFY(server->enableTls(tls.serverCert(), tls.serverKey(), tls.caCert()));
    QVERIFY(server->start());
    server->route("/x", TestHttpServer::json(200, "{}"));

    // The client's files hold the wrong identity first, the right one later.
    const QString cert = tls.path(QStringLiteral("device.crt"));
    const QString key = tls.path(QStringLiteral("device.key"));
    QVERIFY(QFile::copy(tls.otherClientCert(), cert));
    QVERIFY(QFile::copy(tls.otherClientKey(), key));
    client->setTLSCert(cert);
    client->setTLSKey(key);
    client->setTLSRootCA(tls.caCert());

    const auto refused = watch(client->get(server->url("/x")));
    WAIT_SETTLED(refused);
    QVERIFY(!refused->resolved);
    // Remembers the manager used with the wrong identity.
    QPointer<QNetworkAccessManager> first(client->qnam());

    // Renewed files: the connection kept from the first request must not
    // be reused with the old identity.
    QVERIFY(QFile::remove(cert) && QFile::copy(tls.clientCert(), cert));
    QVERIFY(QFile::remove(key) && QFile::copy(tls.clientKey(), key));
    const auto accepted = watch(client->get(server->url("/x")));
    WAIT_SETTLED(accepted);
    QVERIFY2(accepted->resolved, qPrintable(accepted->body.toString()));
    // Only the second request reached the server; the first was stopped in the handshake.
    QCOMPARE(server->requests().size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), settleMs); // the replaced manager is dropped

    // The same identity again keeps its manager.
    QNetworkAccessManager* second = client->qnam();
    const auto again = watch(client->get(server->url("/x")));
    WAIT_SETTLED(again);
    QVERIFY(again->resolved);
    QCOMPARE(client->qnam(), second);
}

// A body written after its header must not wait for the server to
// acknowledge the header (some 40 msec per request on a quiet peer).
void TestHttpClient::tlsConnectionSendsWithoutDelay()
{
#ifndef Q_OS_LINUX
    QSKIP("reads the process's sockets from /proc");
#else
    QVERIFY(server->enableTls(tls.serverCert(), tls.serverKey(), tls.caCert()));
    QVERIFY(server->start());
    TestHttpServer::Response held;
    held.never = true; // the connection stays open to be looked at
    server->route("/held", held);
    useTls(*client);
    const QJsonObject body{{"transactionUid", "t-1"}, {"cardUid", "04A1B2C3"}};
    const auto outcome = watch(client->post(server->url("/held"), body));
    QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), 1, settleMs);
    QCOMPARE(server->requests()[0].body, compact(body));

    // The held request keeps exactly one connection to the server port open. That socket must have
    // TCP_NODELAY set, which getsockopt reports as 1.
    const QList<int> sockets = tcpSocketsTo(server->serverPort());
    QCOMPARE(sockets.size(), 1);
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    QCOMPARE(getsockopt(sockets[0], IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    QCOMPARE(noDelay, 1);
    // The server never answers, so the request must still be pending.
    QVERIFY(!outcome->settled);
#endif
}

void TestHttpClient::identityChangeKeepsRunningRequests()
{
    // No client certificate asked for: both identities get through.
    QVERIFY(server->enableTls(tls.serverCert(), tls.serverKey()));
    QVERIFY(server->start());
    TestHttpServer::Response slow = TestHttpServer::json(200, R"({"slow":true})");
    slow.delayMs = 400;
    server->route("/slow", slow);
    server->route("/fast", TestHttpServer::json(200, R"({"fast":true})"));

    const QString cert = tls.path(QStringLiteral("running.crt"));
    const QString key = tls.path(QStringLiteral("running.key"));
    QVERIFY(QFile::copy(tls.otherClientCert(), cert));
    QVERIFY(QFile::copy(tls.otherClientKey(), key));
    client->setTLSCert(cert);
    client->setTLSKey(key);
    client->setTLSRootCA(tls.caCert());

    // The slow request starts under the other identity. Waiting until the server has it ensures it
    // runs on the old manager's connection before the files change.
    const auto running = watch(client->get(server->url("/slow")));
    QPointer<QNetworkAccessManager> old(client->qnam());
    QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), 1, settleMs);

    QVERIFY(QFile::remove(cert) && QFile::copy(tls.clientCert(), cert));
    QVERIFY(QFile::remove(key) && QFile::copy(tls.clientKey(), key));
    // The renewed files give a new manager, while the old one is kept alive by its running
    // request.
    const auto renewed = watch(client->get(server->url("/fast")));
    WAIT_SETTLED(renewed);
    QVERIFY(renewed->resolved);
    QVERIFY(client->qnam() != old.data());
    QVERIFY(!running->settled);
    QVERIFY(!old.isNull()); // still carrying the slow request

    WAIT_SETTLED(running);
    QVERIFY(running->resolved);
    QCOMPARE(running->body, QJsonValue(QJsonObject{{"slow", true}}));
    // Once the slow reply is done, the old manager is deleted.
    QTRY_VERIFY_WITH_TIMEOUT(old.isNull(), settleMs);
    // The peer certificates show that each request went out with the identity current when it was
    // issued.
    QCOMPARE(server->requests()[0].peerCertificate,
             QSslCertificate::fromPath(tls.otherClientCert()).value(0));
    QCOMPARE(server->requests()[1].peerCertificate, QSslCertificate::fromPath(tls.clientCert()).value(0));
}

void TestHttpClient::missingTlsFile()
{
    QVERIFY(server->enableTls(tls.serverCert(), tls.serverKey(), tls.caCert()));
    QVERIFY(server->start());
    server->route("/x", TestHttpServer::json(200, "{}"));
    const QString missing = tls.path(QStringLiteral("missing.key"));
    client->setTLSCert(tls.clientCert());
    client->setTLSRootCA(tls.caCert());
    // The key path names no file. Each request logs the open failure and fails with status 0
    // without contacting the server.
    client->setTLSKey(missing);

    // Once per request: the files are read again each time.
    for (int i = 0; i < 2; ++i) {
        QTest::ignoreMessage(QtCriticalMsg,
                             qPrintable("[HttpClient] ERROR: Could not open file : " + missing));
        const auto outcome = watch(client->get(server->url("/x")));
        WAIT_SETTLED(outcome);
        QVERIFY(!outcome->resolved);
        QCOMPARE(outcome->status, 0);
    }
    QVERIFY(server->requests().isEmpty());
}

void TestHttpClient::redirectFromHttpsToHttpRefused()
{
    TestHttpServer plain;
    QVERIFY(plain.start());
    plain.route("/x", TestHttpServer::json(200, "{}"));
    QVERIFY(server->enableTls(tls.serverCert(), tls.serverKey(), tls.caCert()));
    QVERIFY(server->start());
    const QString target = plain.url("/x").toString();
    // The TLS server redirects to a plain http URL. The client refuses to leave https, fails with
    // -1, and the plain server receives nothing.
    server->route("/down", TestHttpServer::redirect(302, target.toUtf8()));
    useTls(*client);

    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable("[HttpClient] WARN: Request was redirected to : " + target));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Refusing to leave https"));
    const auto outcome = watch(client->post(server->url("/down"), QJsonObject{{"secret", 1}}));
    WAIT_SETTLED(outcome);
    QVERIFY(!outcome->resolved);
    QCOMPARE(outcome->status, -1);
    QCOMPARE(outcome->body, QJsonValue("Cannot redirect request to : " + target));
    QVERIFY(plain.requests().isEmpty());
}

void TestHttpClient::workerThreadUsesOwnManager()
{
    QVERIFY(server->enableTls(tls.serverCert(), tls.serverKey(), tls.caCert()));
    QVERIFY(server->start());
    server->route("/x", TestHttpServer::json(200, R"({"thread":"worker"})"));
    useTls(*client);

    // The first qnam() on the main thread creates its manager; the second call returns that same
    // one.
    QTest::ignoreMessage(QtDebugMsg, "[HttpClient] Creating new Network Access Manager for thread ");
    QNetworkAccessManager* mainManager = client->qnam();
    QCOMPARE(client->qnam(), mainManager);

    Worker worker;
    QObject context;
    context.moveToThread(&worker);
    QNetworkAccessManager* workerManager = nullptr;
    std::shared_ptr<Outcome> outcome;
    QTest::ignoreMessage(QtDebugMsg, "[HttpClient] Creating new Network Access Manager for thread ");
    // BlockingQueuedConnection runs the lambda on the worker's event loop and blocks until it
    // returns. There qnam() builds a second manager that belongs to the worker thread, and the
    // request is issued from that thread.
    QVERIFY(QMetaObject::invokeMethod(
        &context,
        [&]() {
            workerManager = client->qnam();
            outcome = watch(client->get(server->url("/x")));
        },
        Qt::BlockingQueuedConnection));
    QVERIFY(workerManager && workerManager != mainManager);
    QCOMPARE(workerManager->thread(), &worker);
    QPointer<QNetworkAccessManager> workerManagerAlive(workerManager);

    WAIT_SETTLED(outcome);
    QVERIFY2(outcome->resolved, qPrintable(outcome->body.toString()));
    // The done callback ran on the worker thread, not on the main one.
    QCOMPARE(outcome->thread, &worker);

    // The worker's manager ends with the worker; the main one stays.
    worker.quit();
    QVERIFY(worker.wait(10000));
    // The worker's manager was deleted once its thread ended, while the main thread's manager
    // stayed in place.
    QVERIFY(workerManagerAlive.isNull());
    QCOMPARE(client->qnam(), mainManager);
}

// A redirect that arrives after its client has gone must neither reach the
// client nor go out.
void TestHttpClient::destroyedClientDropsLateRedirect()
{
    QVERIFY(server->start());
    // The redirect is answered 200 ms after the request, giving time to destroy the client first.
    TestHttpServer::Response slowRedirect = TestHttpServer::redirect(307, "/target");
    slowRedirect.delayMs = 200;
    server->route("/slow", slowRedirect);
    server->route("/target", TestHttpServer::json(200, "{}"));
    TestHttpServer::Response later = TestHttpServer::json(200, "{}");
    later.delayMs = 600;
    server->route("/later", later);

    QPointer<QNetworkAccessManager> manager(client->qnam());
    const auto outcome = watch(client->post(server->url("/slow"), QJsonObject{{"a", 1}}));
    QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), 1, settleMs);
    client.reset();
    // Destroying the client deletes its manager while the request is still waiting for its answer.
    QTRY_VERIFY_WITH_TIMEOUT(manager.isNull(), settleMs);

    // A second client whose answer comes after the redirect would have.
    ProbeClient witness;
    // /later answers after 600 ms, well after the 200 ms redirect, so by then any follow-up would
    // already have shown up at the server.
    const auto marker = watch(witness.get(server->url("/later")));
    WAIT_SETTLED(marker);
    QVERIFY(marker->resolved);
    QVERIFY(!outcome->settled);
    for (const auto& request : server->requests())
        QVERIFY(request.path != "/target");
}

void TestHttpClient::workerManagerGoesWithClient()
{
    Worker worker;
    QObject context;
    context.moveToThread(&worker);
    QNetworkAccessManager* workerManager = nullptr;
    // The manager is created on the worker thread and lives there.
    QVERIFY(QMetaObject::invokeMethod(
        &context, [&]() { workerManager = client->qnam(); }, Qt::BlockingQueuedConnection));
    QPointer<QNetworkAccessManager> alive(workerManager);
    QVERIFY(!alive.isNull());
    // The client is destroyed on the main thread while its manager belongs to the worker.
    client.reset();
    // Deleted in its own thread, by that thread's event loop.
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), settleMs);
    worker.quit();
    QVERIFY(worker.wait(10000));
}

// An owner may drop its client from a result's callback, which runs inside
// the reply's own signal.
void TestHttpClient::ownerDropsClientInCallback()
{
    QVERIFY(server->start());
    server->route("/x", TestHttpServer::json(200, "{}"));
    TestHttpServer::Response slow = TestHttpServer::json(200, "{}");
    slow.delayMs = 300;
    server->route("/slow", slow);

    // Plain new, because the callback below deletes the client. The /slow request gets a 100 s
    // limit and is still pending at that moment.
    auto* owned = new ProbeClient;
    QPointer<QNetworkAccessManager> manager(owned->qnam());
    const auto pending = watch(owned->get(server->url("/slow"), 100000));
    bool dropped = false;
    // The client is deleted from inside the done callback of its own request. The test passes only
    // if this neither crashes nor leaves the manager behind.
    owned->get(server->url("/x")).done([&](int, QJsonValue) {
        delete owned;
        dropped = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(dropped, settleMs);
    QTRY_VERIFY_WITH_TIMEOUT(manager.isNull(), settleMs);

    // The other request went with the client, time-out timer and all.
    ProbeClient witness;
    TestHttpServer::Response later = TestHttpServer::json(200, "{}");
    later.delayMs = 500;
    server->route("/later", later);
    // The marker's 500 ms wait outlasts the 300 ms delay of /slow, so an answer that could still
    // reach pending would have arrived by then.
    const auto marker = watch(witness.get(server->url("/later")));
    WAIT_SETTLED(marker);
    QVERIFY(!pending->settled);
}

// A QCoreApplication-based test main: no GUI is needed.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_httpclient.moc"

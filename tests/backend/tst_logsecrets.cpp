// The ways a secret could reach a log line of the back-office links: what
// they send, what the back office answers, and the error text of a failed
// request. Each way runs against a real local server; the captured log, at
// every level, holds none of the secrets, while what is sent and stored
// keeps them.
#include "backend/esb.h"
#include "tests/backend/cardbofixture.h"
#include "tests/support/logcapture.h"
#include "tests/support/testhttpserver.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using Backend::CardBO;
using Backend::ESB;

namespace
{

enum Way {
    HeartbeatBody,       // the heartbeat's configuration list, as sent
    ConfigAnswer,        // a heartbeat answer whose "config" sets keys
    BusAnswer,           // an answer of the service bus
    BusErrorPage,        // a proxy's 503 page in front of the service bus
    BackOfficeErrorPage, // the same in front of the back office
};

// What a proxy answers while the service behind it is down.
TestHttpServer::Response errorPage()
{
    TestHttpServer::Response page;
    page.status = 503;
    page.reason = "Service Unavailable";
    page.headers << qMakePair(QByteArray("Content-Type"), QByteArray("text/html"));
    page.body = "<html><body><h1>503 Service Unavailable</h1></body></html>";
    return page;
}

QJsonObject entry(const QString& name, const QJsonValue& value)
{
    return QJsonObject{{"name", name}, {"value", value}};
}

} // namespace

class TestLogSecrets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void noSecretInTheLog_data();
    void noSecretInTheLog();

private:
    TlsFixture m_tls;
};

void TestLogSecrets::initTestCase()
{
    QVERIFY2(m_tls.create(), qPrintable(m_tls.errorString()));
}

void TestLogSecrets::noSecretInTheLog_data()
{
    QTest::addColumn<int>("way");
    // Keys and values: set before the run, or (ConfigAnswer) sent by the
    // back office.
    QTest::addColumn<QJsonArray>("values");
    QTest::addColumn<QStringList>("secrets");
    // A piece of a log line that shows the masked copy was logged.
    QTest::addColumn<QString>("masked");

    QTest::newRow("heartbeat with camera passwords")
        << int(HeartbeatBody)
        << QJsonArray{entry("cameras/alpr1", "http://cam:campass1@127.0.0.2"),
                      entry("cameras/ccr2", "http://admin:campass2@127.0.0.3/axis")}
        << QStringList{"campass1", "campass2"}
        << R"({"name":"cameras/ccr2","type":"STR","value":"http://admin:********@127.0.0.3/axis"})";
    QTest::newRow("answer sets mqtt/password")
        << int(ConfigAnswer) << QJsonArray{entry("mqtt/password", "mqtt-s3cret")}
        << QStringList{"mqtt-s3cret"} << R"({"name":"mqtt/password","value":"********"})";
    QTest::newRow("answer sets gui/settingsPin")
        << int(ConfigAnswer) << QJsonArray{entry("gui/settingsPin", "7305918264")}
        << QStringList{"7305918264"} << R"({"name":"gui/settingsPin","value":"********"})";
    QTest::newRow("answer sets esb/url")
        << int(ConfigAnswer) << QJsonArray{entry("esb/url", "http://esbuser:esb-s3cret@127.0.0.1:9/esb")}
        << QStringList{"esb-s3cret"} << R"("value":"http://esbuser:********@127.0.0.1:9/esb")";
    QTest::newRow("answer sets a camera URL")
        << int(ConfigAnswer) << QJsonArray{entry("cameras/alpr2", "http://cam:cam-s3cret@127.0.0.4")}
        << QStringList{"cam-s3cret"} << R"("value":"http://cam:********@127.0.0.4")";
    QTest::newRow("heartbeat with a barrier URL without a scheme")
        << int(HeartbeatBody) << QJsonArray{entry("barrier/url", "op:barrier-s3cret@127.0.0.5:502")}
        << QStringList{"barrier-s3cret"}
        << R"({"name":"barrier/url","type":"STR","value":"op:********@127.0.0.5:502"})";
    QTest::newRow("answer sets a barrier URL without a scheme")
        << int(ConfigAnswer) << QJsonArray{entry("barrier/url", "op:barrier-s3cret@127.0.0.5:502")}
        << QStringList{"barrier-s3cret"} << R"("value":"op:********@127.0.0.5:502")";
    QTest::newRow("heartbeat with a barrier URL without a scheme, :// later")
        << int(HeartbeatBody) << QJsonArray{entry("barrier/url", "op:barrier-s3cret-Wd2@127.0.0.5:502/a://b")}
        << QStringList{"barrier-s3cret-Wd2"}
        << R"({"name":"barrier/url","type":"STR","value":"op:********@127.0.0.5:502/a://b"})";
    QTest::newRow("answer sets a barrier URL without a scheme, // later")
        << int(ConfigAnswer) << QJsonArray{entry("barrier/url", "op:barrier-s3cret-Wd2@127.0.0.5:502?a//b")}
        << QStringList{"barrier-s3cret-Wd2"} << R"("value":"op:********@127.0.0.5:502?a//b")";
    QTest::newRow("answer with an entry no key names")
        << int(ConfigAnswer)
        << QJsonArray{QJsonObject{{"name", QJsonArray{"mqtt/password"}}, {"value", "entry-s3cret"}},
                      entry("mqtt/password", "mqtt-s3cret")}
        << QStringList{"entry-s3cret", "mqtt-s3cret"}
        << R"([Backend::CardBO] WARN: Ignoring configuration entry : [{"name":["mqtt/password"],"value":"********"}])";
    QTest::newRow("service bus answer with a URL")
        << int(BusAnswer) << QJsonArray{entry("esb/url", "http://esbuser:esbpass@127.0.0.1")}
        << QStringList{"esbpass", "mirror-s3cret"} << R"("mirror":"http://op:********@127.0.0.9/m")";
    QTest::newRow("503 page from the service bus")
        << int(BusErrorPage) << QJsonArray{entry("esb/url", "http://esbuser:esbpass@127.0.0.1")}
        << QStringList{"esbpass"}
        << "[Backend::ESB] ERROR: Operation failed : (503) Error transferring "
           "http://esbuser:********@127.0.0.1:";
    QTest::newRow("503 page from the back office")
        << int(BackOfficeErrorPage) << QJsonArray{entry("card-bo/url", "https://bouser:bopass@127.0.0.1")}
        << QStringList{"bopass"}
        << "[Backend::CardBO] ERROR: Operation failed : (503) Error transferring "
           "https://bouser:********@127.0.0.1:";
}

void TestLogSecrets::noSecretInTheLog()
{
    QFETCH(int, way);
    QFETCH(QJsonArray, values);
    QFETCH(QStringList, secrets);
    QFETCH(QString, masked);

    CardBOFixture f;
    QVERIFY(f.setUp(m_tls));
    // Typed as the terminal's own defaults.
    f.config->addDefaults({{"mqtt/password", QString()},
                           {"gui/settingsPin", QStringLiteral("8642")},
                           {"esb/url", QString()},
                           {"esb/responseTimeoutMsec", 5000},
                           {"esb/hbIntervalSec", 60},
                           {"esb/ignoreSslErrors", true},
                           {"cameras/alpr2", QString()}});

    // The URLs point at a local server, at a free port of its own.
    TestHttpServer server;
    if (way == BackOfficeErrorPage)
        QVERIFY(server.enableTls(m_tls.serverCert(), m_tls.serverKey()));
    QVERIFY(server.start());
    const QByteArray mirror = "http://op:mirror-s3cret@127.0.0.9/m";
    server.setHandler([way, mirror](const TestHttpServer::Request&) {
        return way == BusAnswer
                   ? TestHttpServer::json(200, R"({"Deployed Version":"2.0","mirror":")" + mirror + "\"}")
                   : errorPage();
    });

    LogCapture log;
    if (way == ConfigAnswer) {
        // The back office's configuration is newer than the file.
        QFile file(f.config->filename());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(
            file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        file.close();
        f.sim.setConfig(values, QDateTime::currentDateTime().addSecs(-60));
    }
    // A URL of the service bus or the back office goes to the server's port.
    const QString port = way == HeartbeatBody ? QString() : QStringLiteral(":%1/").arg(server.serverPort());

    std::unique_ptr<ESB> bus;
    if (way == BusAnswer || way == BusErrorPage)
        bus.reset(new ESB(*f.config));
    // A changed URL makes the service bus client ask at once.
    if (way != ConfigAnswer) {
        for (const QJsonValue& value : qAsConst(values))
            f.config->set(value[QStringLiteral("name")].toString(),
                          value[QStringLiteral("value")].toString() + port);
    }

    if (bus) {
        QTRY_VERIFY_WITH_TIMEOUT(bus->state() == (way == BusAnswer ? ESB::Online : ESB::Error), 10000);
        QCOMPARE(server.requests().value(0).path, QByteArray("/app/version"));
    } else if (way == BackOfficeErrorPage) {
        f.bo->start();
        QVERIFY(f.advanceUntil([&] { return !server.requests().isEmpty(); }, 5000, 500));
    } else {
        f.bo->start();
        QVERIFY(f.advanceUntil([&] { return f.bo->state() == CardBO::Online; }, 1000, 500));
    }

    // The way was taken, and the secrets went where they belong unmasked.
    QVERIFY2(!log.matching(masked).isEmpty(), qPrintable(log.all().join('\n')));
    if (way == HeartbeatBody) {
        const QByteArray sent = f.sim.requests("heartbeat").value(0).body;
        for (const QString& secret : qAsConst(secrets))
            QVERIFY2(sent.contains(secret.toUtf8()), qPrintable(secret));
    } else if (way == ConfigAnswer) {
        for (const QJsonValue& value : qAsConst(values)) {
            const QJsonValue name = value[QStringLiteral("name")];
            if (name.isString())
                QCOMPARE(f.config->get(name.toString()).toString(),
                         value[QStringLiteral("value")].toString());
        }
    }

    for (const QString& line : log.tagged()) {
        for (const QString& secret : qAsConst(secrets))
            QVERIFY2(!line.contains(secret), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(TestLogSecrets)
#include "tst_logsecrets.moc"

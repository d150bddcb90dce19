// What the back-office link reads of the terminal: the software version is
// the one the update service reports as installed, not the program's own,
// and an update order reaches the update service.

#include "system/update.h"
#include "terminal/terminalreport.h"
#include "tests/support/settingssandbox.h"
#include "tests/support/terminallane.h"

#include <QJsonDocument>
#include <QtTest>

// Test cases check that TerminalReport reports the update service's installed version and never
// the application version, and that an update order is published on the trigger topic.
class TestTerminalReport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void softwareVersionIsInstalledOne_data();
    void softwareVersionIsInstalledOne();
    void updateOrderReachesUpdateService();

private:
    // Lane options with cameras, esb and cardBo switched off, shared by both tests so each lane
    // starts with the same reduced setup.
    static TerminalLane::Options plain();
    // The sandbox must be valid before any lane starts, so initTestCase verifies it first.
    SettingsSandbox m_settings;
};

TerminalLane::Options TestTerminalReport::plain()
{
    TerminalLane::Options options;
    options.cameras = false;
    options.esb = false;
    options.cardBo = false;
    return options;
}

void TestTerminalReport::initTestCase()
{
    QVERIFY(m_settings.isValid());
    // Differs from every installed version below.
    QCoreApplication::setApplicationVersion(QStringLiteral("0.0.7-6-d1od1ur8"));
}

void TestTerminalReport::softwareVersionIsInstalledOne_data()
{
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<QString>("version");
    // The baseline status: the service is up and reports version 0.0.8, which is the expected
    // result whenever it is the last accepted status.
    const QString installed = R"({"updateman":true,"service":true,"version":"0.0.8","state":"Idle"})";
    QTest::newRow("not reported yet") << QStringList() << QString();
    QTest::newRow("installed") << QStringList{installed} << QStringLiteral("0.0.8");
    // A reported version of "0" must come out as an empty string, the same as when nothing has
    // been reported.
    QTest::newRow("reported as 0") << QStringList{R"({"updateman":true,"service":true,"version":"0"})"} << QString();
    // A later status from a running service replaces the earlier version, so 0.0.9 wins over
    // 0.0.8.
    QTest::newRow("newer installed")
        << QStringList{installed, R"({"updateman":true,"service":true,"version":"0.0.9"})"} << QStringLiteral("0.0.9");
    // A service that is down keeps the version last reported.
    QTest::newRow("service down afterwards")
        << QStringList{installed, R"({"updateman":false,"version":"1.0"})"} << QStringLiteral("0.0.8");
}

void TestTerminalReport::softwareVersionIsInstalledOne()
{
    QFETCH(QStringList, statuses);
    QFETCH(QString, version);

    TerminalLane lane;
    QVERIFY2(lane.start(plain()), qPrintable(lane.error));
    lane.terminal->start();
    TerminalReport report(*lane.terminal);
    // Before any status arrives the version is empty; it does not fall back to the application
    // version.
    QCOMPARE(report.softwareVersion(), QString());

    for (const QString& status : statuses)
        QVERIFY(lane.remote(QStringLiteral("zarn/update/status"), status.toUtf8()));
    // A marker status after the others: once it is in, so are they.
    const QString marker = R"({"updateman":false,"version":"marker"})";
    QVERIFY(lane.remote(QStringLiteral("zarn/update/status"), marker.toUtf8()));
    // The marker sets updateman to false, and the update status then reads "Service not running".
    // The marker's own version must not be taken, just as in the "service down afterwards" row.
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->update()->status(), QStringLiteral("Service not running"), 5000);

    QCOMPARE(report.softwareVersion(), version);
    // This also holds for the empty cases, because the application version set in initTestCase is
    // never empty.
    QVERIFY(report.softwareVersion() != QCoreApplication::applicationVersion());
}

void TestTerminalReport::updateOrderReachesUpdateService()
{
    TerminalLane lane;
    QVERIFY2(lane.start(plain()), qPrintable(lane.error));
    lane.terminal->start();
    // Each payload on the trigger topic is parsed as a JSON object and appended in arrival order.
    QList<QJsonObject> orders;
    connect(lane.raw.get(), &manager::MqttClient::received, this,
            [&orders](const QByteArray& payload, const QByteArray& topic) {
                if (topic == "zarn/update/trigger")
                    orders.append(QJsonDocument::fromJson(payload).object());
            });
    lane.raw->subscribe(QStringLiteral("zarn/update/trigger"), 1);
    // The subscription is in once a message on it comes back.
    QVERIFY(lane.remote(QStringLiteral("zarn/update/trigger"), "{}"));
    QTRY_COMPARE_WITH_TIMEOUT(orders.size(), 1, 5000);

    TerminalReport report(*lane.terminal);
    report.triggerUpdate(QStringLiteral("0.0.9"), QStringLiteral("https://updates.example/0.0.9"),
                         QStringLiteral("abc123"));
    // Two orders are expected: the "{}" probe echoed back, then the order from triggerUpdate.
    QTRY_COMPARE_WITH_TIMEOUT(orders.size(), 2, 5000);
    // The three arguments of triggerUpdate arrive as the keys v, uri and md5.
    QCOMPARE(orders.last().value("v").toString(), QStringLiteral("0.0.9"));
    QCOMPARE(orders.last().value("uri").toString(), QStringLiteral("https://updates.example/0.0.9"));
    QCOMPARE(orders.last().value("md5").toString(), QStringLiteral("abc123"));
}

// A QCoreApplication is enough here, since no GUI is needed to run the lanes and the MQTT client.
QTEST_GUILESS_MAIN(TestTerminalReport)
#include "tst_terminalreport.moc"

// The GPS service client over a real broker, with the service's messages
// published by hand (nothing simulates a GPS service).
#include "system/gpsmanager.h"
#include "tests/system/systemfixture.h"

#include <QLoggingCategory>
#include <QtTest>

// Each test starts the fixture's broker and client, builds a GPSManager under base, publishes the
// service's messages by hand and checks the signals and values that follow.
class TestGPSManager : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SystemFixture> f;
    std::unique_ptr<manager::GPSManager> gps;
    const QString base = QStringLiteral("zarn/gps");

    // Returns false when the fixture fails to start; the manager is built before connectTerminal,
    // so it is in place when the connection comes up.
    bool startAll()
    {
        f.reset(new SystemFixture);
        if (!f->start(false))
            return false;
        gps.reset(new manager::GPSManager(*f->client, base));
        return f->connectTerminal();
    }

private slots:
    // Turns off debug output of the default category to keep test logs short.
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false")); }

    void cleanup()
    {
        gps.reset();
        f.reset();
    }

    // Unlike the other clients it asks nothing on connection.
    void connectionAndCommands()
    {
        QVERIFY(startAll());
        // No topic under base has been published before the commands.
        QVERIFY(f->topics(base).isEmpty());
        QVERIFY(gps->enable());
        QVERIFY(gps->disable());
        QVERIFY(f->sync());
        QCOMPARE(f->topics(base), (QStringList { base + "/enable", base + "/disable" }));
        // The enable command carries an empty payload.
        QCOMPARE(f->payloads(base + "/enable"), QList<QByteArray> { QByteArray() });
        f->client->disconnect();
        // After the client disconnects, a command reports failure.
        QVERIFY(!gps->enable());
    }

    // An identical message signals again, and an empty object resets the fields to empty text and
    // assisted to false.
    void info()
    {
        QVERIFY(startAll());
        QSignalSpy spy(gps.get(), &manager::GPSManager::infoChanged);
        const QByteArray msg = R"({"device": {"firmware": "F1", "manufacturer": "M", "model": "X", "imei": "35", "assisted": true},
                                   "service": {"version": "1.0", "type": "gpsd"}})";
        QVERIFY(f->publish(base + "/info", msg));
        QVERIFY(f->publish(base + "/info", msg));
        QCOMPARE(spy.count(), 2); // every time
        const auto i = spy.last().at(0).value<manager::GPSManager::Info>();
        QCOMPARE((QStringList { i.firmware, i.manufacturer, i.model, i.imei, i.version, i.type }),
                 (QStringList { "F1", "M", "X", "35", "1.0", "gpsd" }));
        QVERIFY(i.assisted);
        QVERIFY(f->publish(base + "/info", "{}"));
        QCOMPARE(gps->info().model, QString());
        QVERIFY(!gps->info().assisted);
    }

    // Fields are read only while service is true; a missing or false service, or a payload that is
    // not an object, gives state -1 and "Manager is offline" whatever else is there.
    void status_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("fix");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("simulation");
        QTest::addColumn<QString>("error");

        QTest::newRow("running") << QByteArray(R"({"service": true, "simulation": true, "device": {"fix": 3, "state": 2, "error": null}})") << 3 << 2 << true << "";
        QTest::newRow("device error") << QByteArray(R"({"service": true, "device": {"fix": 0, "state": 5, "error": "No antenna"}})") << 0 << 5 << false << "No antenna";
        // A fraction for fix and text for state both read as 0.
        QTest::newRow("fraction fix") << QByteArray(R"({"service": true, "device": {"fix": 2.5, "state": "2"}})") << 0 << 0 << false << "";
        QTest::newRow("service missing") << QByteArray(R"({"simulation": true, "device": {"fix": 3, "state": 2}})") << 0 << -1 << false << "Manager is offline";
        QTest::newRow("service false") << QByteArray(R"({"service": false})") << 0 << -1 << false << "Manager is offline";
        QTest::newRow("array") << QByteArray("[1]") << 0 << -1 << false << "Manager is offline";
    }

    // Exactly one signal per status message.
    void status()
    {
        QFETCH(QByteArray, payload);
        QVERIFY(startAll());
        QSignalSpy spy(gps.get(), &manager::GPSManager::statusChanged);
        QVERIFY(f->publish(base + "/status", payload));
        QCOMPARE(spy.count(), 1);
        const auto s = spy.at(0).at(0).value<manager::GPSManager::Status>();
        QTEST(s.fix, "fix");
        QTEST(s.state, "state");
        QTEST(s.simulation, "simulation");
        QTEST(s.error, "error");
    }

    // Coordinates may come as text or as JSON numbers; missing, null, non-numeric text or a
    // boolean gives 0.
    void telemetry_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<double>("latitude");
        QTest::addColumn<double>("longitude");

        QTest::newRow("texts") << QByteArray(R"({"latitude": "37.9838", "longitude": "23.7275"})") << 37.9838 << 23.7275;
        // A JSON number is taken as it is (not read as 0).
        QTest::newRow("numbers") << QByteArray(R"({"latitude": 37.9838, "longitude": -23.5})") << 37.9838 << -23.5;
        QTest::newRow("missing and null") << QByteArray(R"({"longitude": null})") << 0.0 << 0.0;
        QTest::newRow("not a number") << QByteArray(R"({"latitude": "north", "longitude": true})") << 0.0 << 0.0;
    }

    // The same payload twice still signals twice; fields absent from the message leave altitude at
    // 0 and the timestamp invalid.
    void telemetry()
    {
        QFETCH(QByteArray, payload);
        QVERIFY(startAll());
        QSignalSpy spy(gps.get(), &manager::GPSManager::telemetryChanged);
        QVERIFY(f->publish(base + "/data", payload));
        QVERIFY(f->publish(base + "/data", payload));
        QCOMPARE(spy.count(), 2);
        const auto t = gps->telemetry();
        QTEST(t.latitude, "latitude");
        QTEST(t.longitude, "longitude");
        QCOMPARE(t.altitude, 0.0);
        QVERIFY(!t.timestamp.isValid());
    }

    // An empty message is no JSON here, and the log shows the payload.
    void unparsable_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("empty status") << "/status" << QByteArray();
        QTest::newRow("empty data") << "/data" << QByteArray();
        QTest::newRow("broken info") << "/info" << QByteArray("{\"device\":");
    }

    // A message that fails to parse emits none of the three signals and logs the raw payload at
    // critical level.
    void unparsable()
    {
        QFETCH(QString, suffix);
        QFETCH(QByteArray, payload);
        QVERIFY(startAll());
        QSignalSpy info(gps.get(), &manager::GPSManager::infoChanged);
        QSignalSpy status(gps.get(), &manager::GPSManager::statusChanged);
        QSignalSpy data(gps.get(), &manager::GPSManager::telemetryChanged);
        LogCapture log;
        QVERIFY(f->publish(base + suffix, payload));
        QCOMPARE(info.count() + status.count() + data.count(), 0);
        QVERIFY(log.contains(QtCriticalMsg, "[GPSManager] Failed to parse JSON message: " + QString::fromUtf8(payload)));
    }

    // Only the exact status topic under base counts; a deeper subtopic or another base is ignored.
    void otherTopicsIgnored()
    {
        QVERIFY(startAll());
        QSignalSpy status(gps.get(), &manager::GPSManager::statusChanged);
        QVERIFY(f->publish(base + "/status/extra", R"({"service": true})"));
        QVERIFY(f->publish("zarn/other/status", R"({"service": true})"));
        QCOMPARE(status.count(), 0);
    }
};

// Runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestGPSManager)
#include "tst_gpsmanager.moc"

// The simulated system services as a person or a test drives them: their
// control topics, and their place in the lane-sim program.
#include "tests/system/systemfixture.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QtTest>

namespace {

QJsonObject parse(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

class TestSystemSim : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SystemFixture> f;

    bool control(const QString& command, const QByteArray& payload)
    {
        return f->publish("sim/system/" + command, payload);
    }
    QByteArray lastWorld;
    bool start()
    {
        f.reset(new SystemFixture);
        if (!f->start())
            return false;
        lastWorld.clear();
        QObject::connect(f->raw.get(), &manager::MqttClient::received,
                         [this](const QByteArray& data, const QByteArray& topic) {
                             if (topic == "sim/system/world")
                                 lastWorld = data;
                         });
        f->raw->subscribe("sim/system/world", 1);
        return f->connectTerminal();
    }
    // The simulator's last published snapshot.
    QJsonObject world()
    {
        f->sync();
        return parse(lastWorld);
    }

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false")); }
    void cleanup() { f.reset(); }

    void controls_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("path"); // service/key in the world snapshot
        QTest::addColumn<QVariant>("value");

        QTest::newRow("inspector offline") << "inspector/offline" << QByteArray("1") << "inspector/online" << QVariant(false);
        QTest::newRow("network offline") << "network/offline" << QByteArray(R"({"value": true})") << "network/online" << QVariant(false);
        QTest::newRow("update offline") << "update/offline" << QByteArray("yes") << "update/online" << QVariant(false);
        QTest::newRow("volume") << "inspector/volume" << QByteArray("35") << "inspector/volume" << QVariant(35);
        QTest::newRow("link") << "network/link" << QByteArray("off") << "network/link" << QVariant(false);
        QTest::newRow("host name") << "network/hostname" << QByteArray("lane-7") << "network/hostname" << QVariant("lane-7");
        QTest::newRow("available") << "update/available" << QByteArray("3.0") << "update/available" << QVariant("3.0");
        QTest::newRow("version") << "update/version" << QByteArray("0.9") << "update/version" << QVariant("0.9");
    }

    void controls()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, payload);
        QFETCH(QString, path);
        QFETCH(QVariant, value);
        QVERIFY(start());
        QSignalSpy errors(f->sim.get(), &SystemSim::controlError);
        QVERIFY(control(command, payload));
        QCOMPARE(errors.count(), 0);
        const QJsonValue got = world().value(path.section('/', 0, 0)).toObject().value(path.section('/', 1));
        QCOMPARE(got.toVariant(), value);

        QVERIFY(control("reset", QByteArray()));
        QCOMPARE(world(), f->sim->toJson());
        QVERIFY(f->sim->inspector().volume() == 60 && !f->sim->update().offline() && f->sim->network().linkUp());
    }

    void badControls_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("volume text") << "inspector/volume" << QByteArray("loud");
        QTest::newRow("volume range") << "inspector/volume" << QByteArray("101");
        QTest::newRow("offline text") << "network/offline" << QByteArray("maybe");
        QTest::newRow("unknown service") << "gps/offline" << QByteArray("1");
        QTest::newRow("unknown") << "update/explode" << QByteArray();
        QTest::newRow("fail without code") << "update/fail" << QByteArray("{}");
        QTest::newRow("script not array") << "update/script" << QByteArray("{\"a\":1}");
    }

    void badControls()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, payload);
        QVERIFY(start());
        const QJsonObject before = f->sim->toJson();
        QSignalSpy errors(f->sim.get(), &SystemSim::controlError);
        LogCapture log;
        QVERIFY(control(command, payload));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(log.startingWith("[Sim:system] WARN: " + command + ": ").size(), 1);
        QCOMPARE(f->sim->toJson(), before);
    }

    void scriptedInstallation()
    {
        QVERIFY(start());
        f->sim->update().setAvailable("2.0");
        QVERIFY(control("update/script", R"([{"description": "a", "percent": 30, "progress": 203},
                                             {"description": "b", "percent": 100, "progress": 204}])"));
        QVERIFY(f->publish("zarn/update/check", QByteArray()));
        QTRY_COMPARE_WITH_TIMEOUT(f->sim->update().pending(), QStringLiteral("2.0"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!f->sim->update().busy(), 5000);
        // The check's last report and status went out before it stopped
        // being busy: past a round trip through the simulator's client they
        // are in, and the list holds the installation's alone.
        QVERIFY(f->sync());
        QCOMPARE(f->payloads("zarn/update/progress").size(), 1);
        f->seen.clear();
        QSignalSpy finished(&f->sim->update(), &UpdateServiceSim::scriptFinished);
        QVERIFY(f->publish("zarn/update/install", QByteArray()));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
        QVERIFY(f->sync());
        QList<int> codes;
        for (const QByteArray& p : f->payloads("zarn/update/progress"))
            codes << parse(p).value("progress").toInt();
        QCOMPARE(codes, (QList<int> { 203, 204 }));
        // The status with the new version comes before the last report.
        QCOMPARE(f->topics("zarn/update/").filter(QRegularExpression("/(status|progress)$")).mid(1),
                 (QStringList { "zarn/update/progress", "zarn/update/status", "zarn/update/progress" }));
        QCOMPARE(parse(f->payloads("zarn/update/status").last()).value("version").toString(), QStringLiteral("2.0"));
    }

    // lane-sim carries the system services beside the lane; when it is
    // killed, their wills mark them offline.
    void inLaneSim()
    {
        f.reset(new SystemFixture);
        QVERIFY(f->start(false) && f->connectTerminal());
        QProcess program;
        QVERIFY(startLaneSimProgram(program, f->broker, { "--update-step", "10" }));
        auto service = [this](const QString& name) {
            const QList<QByteArray> all = f->payloads("zarn/" + name + "/status");
            return all.isEmpty() ? QJsonValue() : parse(all.last()).value("service");
        };
        QTRY_VERIFY_WITH_TIMEOUT(service("inspector") == QJsonValue(true) && service("network").isUndefined()
                                     && service("update") == QJsonValue(true)
                                     && !f->payloads("zarn/network/status").isEmpty(),
                                 10000);
        f->raw->publish("{}", "zarn/inspector/audio/get", 1, false);
        QTRY_VERIFY_WITH_TIMEOUT(!f->payloads("zarn/inspector/audio").isEmpty(), 5000);
        f->raw->publish(QByteArray(), "zarn/inspector/power/reboot/request/1", 1, false);
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += program.readAll()).contains("reboot requested (simulated: nothing happens)"), 5000);

        program.kill();
        QVERIFY(program.waitForFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(service("inspector") == QJsonValue(false) && service("network") == QJsonValue(false)
                                     && service("update") == QJsonValue(false),
                                 10000);
    }
};

QTEST_GUILESS_MAIN(TestSystemSim)
#include "tst_systemsim.moc"

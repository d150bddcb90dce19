// The inspector client against the simulated inspector service on a real
// broker: what it asks for, how each message changes it, what it sends.
#include "system/inspector.h"
#include "tests/system/systemfixture.h"

#include <QLoggingCategory>
#include <QtTest>

class TestInspector : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SystemFixture> f;
    std::unique_ptr<manager::Inspector> inspector;
    // Topic prefix shared by the inspector and every topic the tests build here; the "other base"
    // row in messages_data publishes outside it to show such messages are ignored.
    const QString base = QStringLiteral("zarn/inspector");

    // Rebuilds the fixture and creates a new inspector on it, then connects the terminal last, so
    // the inspector already exists when that connection comes up; a failed start returns false
    // before any inspector is created.
    bool startAll(bool withSim = true)
    {
        f.reset(new SystemFixture);
        if (!f->start(withSim))
            return false;
        inspector.reset(new manager::Inspector(*f->client, base));
        return f->connectTerminal();
    }

private slots:
    // Debug messages of the default logging category stay off for the whole run.
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false")); }

    // Each test function gets a fresh fixture and inspector, so no state or spy carries over from
    // one row or function to the next.
    void cleanup()
    {
        // The inspector goes first, while the client it was handed by reference still exists.
        inspector.reset();
        f.reset();
    }

    // Checks that the inspector requests audio and the three stats, each with payload "{}", that
    // the service's answers are applied, and that a reconnect repeats the same requests.
    void asksOnEveryConnection()
    {
        QVERIFY(startAll());
        const QStringList gets { base + "/audio/get", base + "/stats/memory/get", base + "/stats/disk/get",
                                 base + "/stats/cpu/get" };
        // Comparing whole lists checks both which /get topics were sent and their order, not only
        // that they appeared.
        QTRY_COMPARE_WITH_TIMEOUT(f->topics(base + "/").filter("/get"), gets, 5000);
        for (const QString& topic : gets)
            QCOMPARE(f->payloads(topic), QList<QByteArray> { "{}" });
        // The service's retained state and its answer are in.
        QCOMPARE(inspector->status(), QStringLiteral("online"));
        QCOMPARE(inspector->info().value("version").toString(), QStringLiteral("1.3.0-sim"));
        QTRY_COMPARE_WITH_TIMEOUT(inspector->audioVolume(), 60, 5000);
        // The stats requests leave memory, cpu and disks empty here.
        QVERIFY(inspector->memory().isEmpty() && inspector->cpu().isEmpty() && inspector->disks().isEmpty());

        // Every request of the first connection has come back to the raw
        // client before its list starts again.
        QVERIFY(f->sync());
        // After sync the list still holds exactly the four requests, so nothing was sent twice on
        // the first connection.
        QCOMPARE(f->topics(base + "/").filter("/get"), gets);

        // A new connection: asked again, "/audio/get" first.
        f->seen.clear();
        QSignalSpy lost(f->client.get(), &manager::MqttClient::disconnected);
        // The same client object is disconnected and reconnected, so the inspector sees a second
        // connection rather than a new client.
        f->client->disconnect();
        // The signal may already have fired during disconnect(), so the test waits only if the spy
        // is still empty.
        QVERIFY(lost.count() == 1 || lost.wait(5000));
        QVERIFY(connectClient(*f->client));
        QTRY_COMPARE_WITH_TIMEOUT(f->topics(base + "/").filter("/get"), gets, 5000);
    }

    // Each row publishes one message, then gives the expected status, version and volume, the
    // counts of infoChanged, statusChanged and audioVolumeChanged, and whether one parse error is
    // logged.
    void messages_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("volume");
        QTest::addColumn<int>("infoSignals");
        QTest::addColumn<int>("statusSignals");
        QTest::addColumn<int>("volumeSignals");
        QTest::addColumn<bool>("parseError");

        // Starting from status "online", version "1.3.0-sim", volume 60.
        QTest::newRow("status false") << "/status" << QByteArray(R"({"service": false})") << "offline" << "1.3.0-sim" << 60 << 0 << 1 << 0 << false;
        // An empty payload sets offline just like an explicit false; across these rows only a JSON
        // boolean true gives "online".
        QTest::newRow("status empty payload") << "/status" << QByteArray() << "offline" << "1.3.0-sim" << 60 << 0 << 1 << 0 << false;
        // The text "true" is not a boolean, so it reads as offline.
        QTest::newRow("status text true") << "/status" << QByteArray(R"({"service": "true"})") << "offline" << "1.3.0-sim" << 60 << 0 << 1 << 0 << false;
        // Already online, so the status does not change and statusChanged stays silent.
        QTest::newRow("status true again") << "/status" << QByteArray(R"({"service": true})") << "online" << "1.3.0-sim" << 60 << 0 << 0 << 0 << false;
        QTest::newRow("status array") << "/status" << QByteArray("[true]") << "offline" << "1.3.0-sim" << 60 << 0 << 1 << 0 << false;
        // infoChanged fires even when the version is unchanged, unlike status and volume, which
        // signal only on a real change.
        QTest::newRow("info same") << "/info" << QByteArray(R"({"service": {"version": "1.3.0-sim"}})") << "online" << "1.3.0-sim" << 60 << 1 << 0 << 0 << false;
        QTest::newRow("info new") << "/info" << QByteArray(R"({"service": {"version": "2.0"}})") << "online" << "2.0" << 60 << 1 << 0 << 0 << false;
        // An info object without a version reads back as an empty version.
        QTest::newRow("info without version") << "/info" << QByteArray("{}") << "online" << "" << 60 << 1 << 0 << 0 << false;
        QTest::newRow("audio new") << "/audio" << QByteArray(R"({"internal": {"volume": 35}})") << "online" << "1.3.0-sim" << 35 << 0 << 0 << 1 << false;
        QTest::newRow("audio same") << "/audio" << QByteArray(R"({"internal": {"volume": 60}})") << "online" << "1.3.0-sim" << 60 << 0 << 0 << 0 << false;
        // Only the "internal" device is read; with no internal volume the value becomes 0, which
        // differs from 60 and so signals once.
        QTest::newRow("audio without volume") << "/audio" << QByteArray(R"({"external": {"volume": 10}})") << "online" << "1.3.0-sim" << 0 << 0 << 0 << 1 << false;
        // Stats messages change none of the values checked here, and cpuChanged is not emitted for
        // this one either.
        QTest::newRow("stats ignored") << "/stats/cpu" << QByteArray(R"({"load": 9})") << "online" << "1.3.0-sim" << 60 << 0 << 0 << 0 << false;
        // Broken JSON leaves every value as it was, emits no signal and logs exactly one parse
        // failure.
        QTest::newRow("malformed status") << "/status" << QByteArray("{service: false") << "online" << "1.3.0-sim" << 60 << 0 << 0 << 0 << true;
        QTest::newRow("malformed audio") << "/audio" << QByteArray("{\"internal\":") << "online" << "1.3.0-sim" << 60 << 0 << 0 << 0 << true;
        // This suffix has no leading slash, so messages() publishes to it as a full topic outside
        // the base.
        QTest::newRow("other base") << "zarn/other/status" << QByteArray(R"({"service": false})") << "online" << "1.3.0-sim" << 60 << 0 << 0 << 0 << false;
    }

    void messages()
    {
        QFETCH(QString, suffix);
        QFETCH(QByteArray, payload);
        QVERIFY(startAll());
        // Waiting for volume 60 ensures the service's first answers are applied before the spies
        // attach, so they count only the row's own message.
        QTRY_COMPARE_WITH_TIMEOUT(inspector->audioVolume(), 60, 5000);
        QSignalSpy info(inspector.get(), &manager::Inspector::infoChanged);
        QSignalSpy status(inspector.get(), &manager::Inspector::statusChanged);
        QSignalSpy volume(inspector.get(), &manager::Inspector::audioVolumeChanged);
        // Spied only to show that no row, the cpu stats row included, emits cpuChanged.
        QSignalSpy none(inspector.get(), &manager::Inspector::cpuChanged);
        LogCapture log;

        const QString topic = suffix.startsWith('/') ? base + suffix : suffix;
        // The checks below run with no further waiting, relying on publish returning after the
        // inspector has handled the message.
        QVERIFY(f->publish(topic, payload));

        QTEST(inspector->status(), "status");
        QTEST(inspector->info().value("version").toString(), "version");
        QTEST(inspector->audioVolume(), "volume");
        QTEST(int(info.count()), "infoSignals");
        QTEST(int(status.count()), "statusSignals");
        QTEST(int(volume.count()), "volumeSignals");
        QCOMPARE(none.count(), 0);
        QFETCH(bool, parseError);
        // One log line with that prefix for the malformed rows, none for the others.
        QCOMPARE(log.startingWith("[Inspector] Failed to parse JSON message: ").size(), parseError ? 1 : 0);
    }

    // Without the simulated service no state arrives, so status stays empty, and a first reported
    // volume of 0 emits nothing because it equals the value already held.
    void firstZeroVolumeIsNoChange()
    {
        QVERIFY(startAll(false));
        QSignalSpy volume(inspector.get(), &manager::Inspector::audioVolumeChanged);
        QVERIFY(f->publish(base + "/audio", R"({"internal": {"volume": 0}})"));
        QCOMPARE(volume.count(), 0);
        QCOMPARE(inspector->status(), QString());
    }

    void setsVolumeThroughTheService()
    {
        QVERIFY(startAll());
        // Wait for the service's first audio report before setting, so the later count covers only
        // the set.
        QTRY_COMPARE_WITH_TIMEOUT(inspector->audioVolume(), 60, 5000);
        QSignalSpy volume(inspector.get(), &manager::Inspector::audioVolumeChanged);
        inspector->setAudioVolume(70);
        QCOMPARE(inspector->audioVolume(), 60); // only the service's report changes it
        QVERIFY(f->sync());
        // value(0) on an empty list gives an empty array, which parses to an empty object and
        // fails the comparison if nothing was sent.
        const QJsonObject sent = QJsonDocument::fromJson(f->payloads(base + "/audio/set").value(0)).object();
        QCOMPARE(sent, QJsonObject({ { "internal", QJsonObject { { "volume", 70 } } } }));
        QVERIFY(f->payloads(base + "/audio/set").value(0).contains('\n')); // indented
        // The volume reaches 70 only when the service reports it back, and that report is the
        // single audioVolumeChanged.
        QTRY_COMPARE_WITH_TIMEOUT(inspector->audioVolume(), 70, 5000);
        QCOMPARE(volume.count(), 1);
        QCOMPARE(f->sim->inspector().volume(), 70);
    }

    void playsSound()
    {
        QVERIFY(startAll());
        // audioPlay sends the "internal" device and the given path; the simulated service records
        // each played path.
        inspector->audioPlay("/opt/zarn/kvet-terminal-ui/Valid.wav");
        QTRY_COMPARE_WITH_TIMEOUT(f->sim->inspector().played(), QStringList { "/opt/zarn/kvet-terminal-ui/Valid.wav" }, 5000);
        QVERIFY(f->sync());
        const QJsonObject sent = QJsonDocument::fromJson(f->payloads(base + "/audio/play").value(0)).object();
        QCOMPARE(sent, QJsonObject({ { "device", "internal" }, { "filepath", "/opt/zarn/kvet-terminal-ui/Valid.wav" } }));
    }

    void powerRequests_data()
    {
        QTest::addColumn<bool>("reboot");
        QTest::newRow("reboot") << true;
        QTest::newRow("shutdown") << false;
    }

    // The request reaches the simulated service 2000 ms after the
    // announcement, not before; a second call sends a second request.
    void powerRequests()
    {
        QFETCH(bool, reboot);
        QVERIFY(startAll());
        // Both calls publish on the same topic ending in "/request/1"; the simulated service
        // counts them under the method path without that suffix.
        const QString topic = base + (reboot ? "/power/reboot/request/1" : "/power/shutdown/request/1");
        const QString method = reboot ? "/power/reboot" : "/power/shutdown";
        QSignalSpy started(inspector.get(), reboot ? &manager::Inspector::systemRebootStarted
                                                   : &manager::Inspector::systemShutdownStarted);
        QElapsedTimer clock;
        clock.start();
        reboot ? inspector->systemReboot() : inspector->systemShutdown();
        // The started signal is emitted at once on each call, while the request itself waits for
        // PowerRequestDelay.
        QCOMPARE(started.count(), 1);
        reboot ? inspector->systemReboot() : inspector->systemShutdown();
        QCOMPARE(started.count(), 2);
        // Both delayed requests must reach the simulated service within 6 s.
        QVERIFY(waitFor([&] { return f->sim->inspector().requestCount(method) == 2; }, 6000));
        // The elapsed time is printed on failure so a too-early request shows by how much.
        QVERIFY2(clock.elapsed() >= manager::Inspector::PowerRequestDelay, qPrintable(QString::number(clock.elapsed())));
        // The test's own client gets its copies on a connection of its own.
        QVERIFY(f->sync());
        // Each power request carries an empty payload.
        QCOMPARE(f->payloads(topic), (QList<QByteArray> { QByteArray(), QByteArray() }));
        QCOMPARE(reboot ? f->sim->inspector().reboots() : f->sim->inspector().shutdowns(), 2);
    }

    // A reboot still waiting out its delay is not sent once the inspector is destroyed.
    void powerRequestDroppedWithTheInspector()
    {
        QVERIFY(startAll());
        inspector->systemReboot();
        inspector.reset();
        // 300 ms past the delay, to give a request that was still sent time to arrive.
        QTest::qWait(manager::Inspector::PowerRequestDelay + 300);
        QVERIFY(f->sync());
        QCOMPARE(f->sim->inspector().reboots(), 0);
    }

    // A scheduled shutdown repeats until it is aborted.
    void scheduledShutdownRepeats()
    {
        QVERIFY(startAll());
        QSignalSpy started(inspector.get(), &manager::Inspector::systemShutdownStarted);
        // With an argument of 1, two systemShutdownStarted signals must arrive within 5 s for the
        // test to pass.
        inspector->scheduleShutdown(1);
        QVERIFY(inspector->shutdownScheduled());
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 2, 5000);
        // Aborting stops further repeats but not requests already announced: both shutdowns still
        // reach the service.
        inspector->abortShutdown();
        QVERIFY(!inspector->shutdownScheduled());
        QTRY_COMPARE_WITH_TIMEOUT(f->sim->inspector().shutdowns(), 2, 6000);
        // Another 1.3 s with no third signal shows the repetition has stopped.
        QTest::qWait(1300);
        QCOMPARE(started.count(), 2);
    }

    void monitorRefreshes()
    {
        QVERIFY(startAll());
        QVERIFY(f->sync());
        // The baseline is read after sync, so the connection's own audio request is already
        // counted.
        const int before = f->sim->inspector().requestCount("/audio/get");
        // With monitor(100) audio is re-requested repeatedly; at least three more requests must
        // arrive within 5 s.
        inspector->monitor(100);
        QVERIFY(inspector->monitoring());
        QTRY_VERIFY_WITH_TIMEOUT(f->sim->inspector().requestCount("/audio/get") >= before + 3, 5000);
        // monitor(0) switches monitoring off.
        inspector->monitor(0);
        QVERIFY(!inspector->monitoring());
    }

    void serviceGoesOffline()
    {
        QVERIFY(startAll());
        QSignalSpy status(inspector.get(), &manager::Inspector::statusChanged);
        // Payload "1" on this topic makes the simulated service go offline and "0" brings it back,
        // as the status checks below show.
        f->raw->publish("1", "sim/system/inspector/offline", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(inspector->status(), QStringLiteral("offline"), 5000);
        inspector->setAudioVolume(10);
        QVERIFY(f->sync());
        // The inspector still publishes the set; the simulated service keeps 60 while offline.
        QCOMPARE(f->sim->inspector().volume(), 60); // an offline service does nothing
        f->raw->publish("0", "sim/system/inspector/offline", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(inspector->status(), QStringLiteral("online"), 5000);
        // One statusChanged for each transition, offline and back.
        QCOMPARE(status.count(), 2);
    }
};

QTEST_GUILESS_MAIN(TestInspector)
#include "tst_inspector.moc"

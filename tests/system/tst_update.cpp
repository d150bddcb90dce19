// The update client against the simulated update service on a real
// broker: status, check, installation with scripted progress, downloads.
#include "system/update.h"
#include "tests/system/systemfixture.h"

#include <QLoggingCategory>
#include <QtTest>

class TestUpdate : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SystemFixture> f;
    std::unique_ptr<manager::Update> update;
    const QString base = QStringLiteral("zarn/update");

    bool startAll(bool withSim = true)
    {
        f.reset(new SystemFixture);
        if (!f->start(withSim))
            return false;
        update.reset(new manager::Update(*f->client, base));
        update->setCheckTimeout(400);
        return f->connectTerminal();
    }
    // Every status the client took, in order.
    QStringList statuses;
    void trackStatus()
    {
        statuses.clear();
        connect(update.get(), &manager::Update::statusChanged, this, [this] { statuses << update->status(); });
    }

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false")); }

    void cleanup()
    {
        update.reset();
        f.reset();
    }

    void asksForStatusOnConnection()
    {
        QVERIFY(startAll());
        QCOMPARE(f->payloads(base + "/status/get"), QList<QByteArray> { QByteArray() });
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QStringLiteral("Idle"), 5000);
        QCOMPARE(update->current(), QStringLiteral("1.0.0"));
        QCOMPARE(update->pending(), QString());
        QCOMPARE(update->progressMessage(), QStringLiteral("Idle"));

        // A lost connection says so; the values stay.
        QSignalSpy lost(f->client.get(), &manager::MqttClient::disconnected);
        f->client->disconnect();
        QVERIFY(lost.count() == 1 || lost.wait(5000));
        QCOMPARE(update->status(), QStringLiteral("Disconnected"));
        QCOMPARE(update->current(), QStringLiteral("1.0.0"));
        QVERIFY(connectClient(*f->client));
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QStringLiteral("Idle"), 5000);
        QVERIFY(f->sync());
        QCOMPARE(f->payloads(base + "/status/get").size(), 2);
    }

    void disconnectedUntilConnected()
    {
        f.reset(new SystemFixture);
        QVERIFY(f->start(false));
        update.reset(new manager::Update(*f->client, base));
        QCOMPARE(update->status(), QStringLiteral("Disconnected"));
        update->check(); // publishes nothing without a connection, and says nothing of it
        QCOMPARE(update->status(), QStringLiteral("Checking for updates"));
    }

    void status_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("pending");
        QTest::addColumn<QString>("message");

        // Starting from current "5", pending "6", status "Busy", message "Working".
        QTest::newRow("updateman false") << QByteArray(R"({"updateman": false, "version": "9"})") << "Service not running" << "5" << "6" << "Working";
        QTest::newRow("service false") << QByteArray(R"({"updateman": true, "service": false, "version": "9"})") << "Service not running" << "5" << "6" << "Working";
        QTest::newRow("service text") << QByteArray(R"({"service": "yes"})") << "Service not running" << "5" << "6" << "Working";
        QTest::newRow("neither key") << QByteArray(R"({"version": "7", "pending": "8", "state": "Ready"})") << "Ready" << "7" << "8" << "Idle";
        QTest::newRow("version 0") << QByteArray(R"({"updateman": true, "service": true, "version": "0", "state": "Idle"})") << "Idle" << "" << "" << "Idle";
        QTest::newRow("empty") << QByteArray() << "" << "" << "" << "Idle";
        QTest::newRow("array") << QByteArray("[]") << "" << "" << "" << "Idle";
        QTest::newRow("malformed") << QByteArray("{\"version\"") << "Busy" << "5" << "6" << "Working";
    }

    void status()
    {
        QFETCH(QByteArray, payload);
        QVERIFY(startAll(false));
        QVERIFY(f->publish(base + "/status", R"({"version": "5", "pending": "6", "state": "Busy"})"));
        QVERIFY(f->publish(base + "/progress", R"({"description": "Working", "percent": 40, "progress": 1})"));
        QCOMPARE(update->status(), QStringLiteral("Busy"));
        LogCapture log;
        QVERIFY(f->publish(base + "/status", payload));
        QTEST(update->status(), "status");
        QTEST(update->current(), "current");
        QTEST(update->pending(), "pending");
        QTEST(update->progressMessage(), "message");
        QFETCH(QString, message);
        QCOMPARE(update->progressPercent(), message == "Idle" ? 0 : 40);
        QCOMPARE(log.startingWith("[Update] Failed to parse JSON message: ").size(), payload == "{\"version\"" ? 1 : 0);
    }

    void progress_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("percent");

        QTest::newRow("102") << QByteArray(R"({"description": "d", "percent": 5, "progress": 102})") << "Installation failed" << "d" << 5;
        QTest::newRow("104") << QByteArray(R"({"description": "d", "percent": 5, "progress": 104})") << "Installation failed" << "d" << 5;
        QTest::newRow("204") << QByteArray(R"({"description": "done", "percent": 100, "progress": 204})") << "Installation success" << "done" << 100;
        QTest::newRow("200 keeps status") << QByteArray(R"({"description": "x", "percent": 20, "progress": 200})") << "Idle" << "x" << 20;
        QTest::newRow("101 keeps status") << QByteArray(R"({"percent": 20, "progress": 101})") << "Idle" << "" << 20;
        QTest::newRow("fraction percent") << QByteArray(R"({"description": "x", "percent": 20.5, "progress": 204.5})") << "Idle" << "x" << 0;
        QTest::newRow("text code") << QByteArray(R"({"description": "x", "percent": "30", "progress": "103"})") << "Idle" << "x" << 0;
        QTest::newRow("empty") << QByteArray() << "Idle" << "" << 0;
    }

    // Progress without a check still updates the values.
    void progress()
    {
        QFETCH(QByteArray, payload);
        QVERIFY(startAll());
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QStringLiteral("Idle"), 5000);
        QVERIFY(f->publish(base + "/progress", payload));
        QTEST(update->status(), "status");
        QTEST(update->progressMessage(), "message");
        QTEST(update->progressPercent(), "percent");
    }

    void checkFindsVersion()
    {
        QVERIFY(startAll());
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QStringLiteral("Idle"), 5000);
        f->sim->update().setAvailable("1.1.0");
        trackStatus();
        update->check();
        QVERIFY(update->checking());
        QTRY_COMPARE_WITH_TIMEOUT(update->pending(), QStringLiteral("1.1.0"), 5000);
        QCOMPARE(statuses, (QStringList { "Checking for updates", "Ready to install" }));
        QVERIFY(!update->checking()); // the progress report ended the wait
        QVERIFY(f->sync()); // the test's own client gets its copies on a connection of its own
        QCOMPARE(f->payloads(base + "/check"), QList<QByteArray> { QByteArray() });
        QTest::qWait(update->checkTimeout() + 100);
        QCOMPARE(statuses.size(), 2);
    }

    void checkUnanswered_data()
    {
        QTest::addColumn<QString>("pending");
        QTest::addColumn<QString>("status");
        QTest::newRow("nothing pending") << "" << "No pending updates";
        QTest::newRow("pending") << "2.0" << "Ready to install";
    }

    void checkUnanswered()
    {
        QFETCH(QString, pending);
        QVERIFY(startAll(false));
        QVERIFY(f->publish(base + "/status", QJsonDocument(QJsonObject { { "version", "1" }, { "pending", pending }, { "state", "Idle" } }).toJson()));
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        update->check();
        QTRY_VERIFY_WITH_TIMEOUT(update->status() != QStringLiteral("Checking for updates"), 5000);
        QVERIFY(clock.elapsed() >= update->checkTimeout() - 50);
        QTEST(update->status(), "status");
        QVERIFY(log.contains(QtInfoMsg, "[Update] No pedning updates"));
    }

    void secondCheckRestartsTheWait()
    {
        QVERIFY(startAll(false));
        update->setCheckTimeout(600);
        update->check();
        QTest::qWait(400);
        QElapsedTimer clock;
        clock.start();
        update->check();
        QTRY_VERIFY_WITH_TIMEOUT(update->status() == QStringLiteral("No pending updates"), 5000);
        QVERIFY2(clock.elapsed() >= 550, qPrintable(QString::number(clock.elapsed())));
    }

    void installs()
    {
        QVERIFY(startAll());
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QStringLiteral("Idle"), 5000);
        f->sim->update().setAvailable("1.1.0");
        update->check();
        QTRY_COMPARE_WITH_TIMEOUT(update->pending(), QStringLiteral("1.1.0"), 5000);
        QList<int> percents;
        connect(update.get(), &manager::Update::progressPercentChanged, this,
                [&] { percents << update->progressPercent(); });
        LogCapture log;
        update->install();
        QVERIFY(log.contains(QtInfoMsg, "[Update] Installing pending update : 1.1.0"));
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QStringLiteral("Installation success"), 5000);
        QCOMPARE(update->current(), QStringLiteral("1.1.0"));
        QCOMPARE(update->pending(), QString());
        QCOMPARE(update->progressPercent(), 100);
        QVERIFY2(percents.contains(50) && percents.contains(90), qPrintable(QString::number(percents.size())));
        QVERIFY(f->sync()); // the test's own client gets its copies on a connection of its own
        QCOMPARE(f->payloads(base + "/install"), QList<QByteArray> { QByteArray() });
    }

    void installFails()
    {
        QVERIFY(startAll());
        f->sim->update().setAvailable("1.2.0");
        update->check();
        QTRY_COMPARE_WITH_TIMEOUT(update->pending(), QStringLiteral("1.2.0"), 5000);
        f->raw->publish(R"({"code": 104, "step": 2})", "sim/system/update/fail", 1, false);
        QVERIFY(f->sync());
        update->install();
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QStringLiteral("Installation failed"), 5000);
        QCOMPARE(update->current(), QStringLiteral("1.0.0"));
        QCOMPARE(update->pending(), QStringLiteral("1.2.0"));
    }

    void installWithoutPendingSendsNothing()
    {
        QVERIFY(startAll());
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QStringLiteral("Idle"), 5000);
        LogCapture log;
        update->install();
        QVERIFY(f->sync());
        QVERIFY(f->payloads(base + "/install").isEmpty());
        QVERIFY(log.contains(QtWarningMsg, "[Update] WARN: Cannot install. There are no pending versions"));
    }

    void trigger_data()
    {
        QTest::addColumn<bool>("withChecksum");
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("logged");
        QTest::newRow("with checksum") << true << "https://127.0.0.1/fw.bin" << "https://127.0.0.1/fw.bin";
        QTest::newRow("without checksum") << false << "https://127.0.0.1/fw.bin" << "https://127.0.0.1/fw.bin";
        // Sent as given, logged without its password.
        QTest::newRow("with credentials") << true << "https://fw:fw-s3cret-x9q@127.0.0.1/fw.bin"
                                          << "https://fw:********@127.0.0.1/fw.bin";
    }

    void trigger()
    {
        QFETCH(bool, withChecksum);
        QFETCH(QString, uri);
        QFETCH(QString, logged);
        QVERIFY(startAll());
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QStringLiteral("Idle"), 5000);
        // Every level, the client's copy of what it publishes too.
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=true"));
        LogCapture log;
        if (withChecksum)
            update->trigger("2.0.0", uri, "abc123");
        else
            update->trigger("2.0.0", uri);
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        QVERIFY(!log.matching("[MqttClient]").isEmpty());
        QVERIFY2(log.matching("s3cret-x9q").isEmpty(), qPrintable(log.matching("s3cret-x9q").join('\n')));
        const QString md5 = withChecksum ? "abc123" : "";
        QVERIFY(log.contains(QtInfoMsg, "[Update] Triggerring download : v=2.0.0, uri=" + logged + ", checksum=" + md5));
        QCOMPARE(update->status(), QStringLiteral("Idle")); // nothing changes until the service reports
        QVERIFY(f->sync());
        const QByteArray sent = f->payloads(base + "/trigger").value(0);
        QVERIFY(sent.contains('\n'));
        QCOMPARE(QJsonDocument::fromJson(sent).object(),
                 (QJsonObject { { "v", "2.0.0" }, { "uri", uri }, { "md5", md5 }, { "at", 0 } }));
        QTRY_COMPARE_WITH_TIMEOUT(update->pending(), QStringLiteral("2.0.0"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(update->progressMessage(), QStringLiteral("Download complete"), 5000);
        QCOMPARE(update->status(), QStringLiteral("Ready to install"));
    }

    void serviceOffline()
    {
        QVERIFY(startAll());
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QStringLiteral("Idle"), 5000);
        f->raw->publish("yes", "sim/system/update/offline", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QStringLiteral("Service not running"), 5000);
        QCOMPARE(update->current(), QStringLiteral("1.0.0"));
        update->check(); // an offline service does not answer
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QStringLiteral("No pending updates"), 5000);
        f->raw->publish("no", "sim/system/update/offline", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(update->status(), QStringLiteral("Idle"), 5000);
    }
};

QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"

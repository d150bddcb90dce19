// The clock with real child processes: stand-ins of the system commands
// (tests/system/fakebin), first on PATH and the only programs the runner
// may start, work on a sandbox copy of the synchronisation file and a
// pretend system state. Nothing here reaches the machine's own clock,
// files or services.
#include "system/clock.h"
#include "system/processcommandrunner.h"
#include "tests/support/logcapture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

// The sandbox file starts as this text; tests compare the file with it to tell whether a change
// reached it.
const QByteArray Config = "[Time]\n#NTP=\n#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n";

// True only if the file opened and every byte was written; an existing file is truncated first.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Gives empty bytes when the file cannot be opened, so a missing log or restarts file counts as no
// calls and no restarts.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Each test gets a new temporary sandbox; the programs found first on PATH log every call to
// calls.log with its words joined by '|', keep zone, sync and switch state in files under state,
// and fail at the steps named in KVET_FAKE_FAIL.
class TestClockSystem : public QObject
{
    Q_OBJECT

private:
    QString fakes;
    QByteArray originalPath;
    std::unique_ptr<QTemporaryDir> sandbox;
    std::shared_ptr<manager::ProcessCommandRunner> runner;
    std::unique_ptr<manager::Clock> clock;

    // Joins a relative path onto the sandbox root; valid only after init has made the sandbox.
    QString path(const QString& relative) const { return sandbox->path() + QLatin1Char('/') + relative; }
    // Empty lines are skipped, so a trailing newline adds no entry.
    QStringList calls() const
    {
        const QString text = QString::fromUtf8(readFile(path("calls.log")));
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void clearCalls() { QFile::remove(path("calls.log")); }
    // One line per service restart, as the expectations read the file.
    int restarts() const { return readFile(path("state/restarts")).count('\n'); }
    void fail(const QByteArray& tokens) { qputenv("KVET_FAKE_FAIL", tokens); }

    // Like make() in the unit tests: interval 0 and the call log removed, so a test sees only its
    // own calls.
    void makeClock()
    {
        clock.reset(new manager::Clock(runner, nullptr));
        clock->setRefreshInterval(0);
        clearCalls();
    }

private slots:
    // The program directory goes before the saved PATH, so its programs win over the system ones
    // of the same name; cleanupTestCase puts the saved PATH back.
    void initTestCase()
    {
        fakes = QFileInfo(QFINDTESTDATA("fakebin/timedatectl")).absolutePath();
        QVERIFY(!fakes.isEmpty());
        originalPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(fakes) + ':' + originalPath);
    }

    void cleanupTestCase()
    {
        qputenv("PATH", originalPath);
        qunsetenv("KVET_SANDBOX");
        qunsetenv("KVET_FAKE_LOG");
        qunsetenv("KVET_FAKE_FAIL");
    }

    // Builds a fresh sandbox for each test with the config file and a system state of
    // Europe/Berlin, synced and active, and tells the programs where the sandbox and the call log
    // are through the environment.
    void init()
    {
        sandbox.reset(new QTemporaryDir);
        QVERIFY(sandbox->isValid());
        QDir root(sandbox->path());
        QVERIFY(root.mkpath("etc/systemd") && root.mkpath("tmp") && root.mkpath("state"));
        QVERIFY(writeFile(path("etc/systemd/timesyncd.conf"), Config));
        QVERIFY(writeFile(path("state/timezone"), "Europe/Berlin\n"));
        QVERIFY(writeFile(path("state/synced"), "yes\n"));
        QVERIFY(writeFile(path("state/ntp"), "active\n"));
        qputenv("KVET_SANDBOX", QFile::encodeName(sandbox->path()));
        qputenv("KVET_FAKE_LOG", QFile::encodeName(path("calls.log")));
        fail("");
        runner = std::make_shared<manager::ProcessCommandRunner>();
        // The runner may start programs only from this directory, and its config and scratch files
        // point into the sandbox.
        runner->setProgramDir(fakes);
        runner->setConfigFile(path("etc/systemd/timesyncd.conf"));
        runner->setScratchFile(path("tmp/timesyncd.conf"));
    }

    // The sandbox goes last, after the clock and runner that use its paths.
    void cleanup()
    {
        clock.reset();
        runner.reset();
        sandbox.reset();
    }

    // The zone comes from state/timezone, and the three reads match the unit tests' order with
    // real processes.
    void readsTheSystem()
    {
        clock.reset(new manager::Clock(runner, nullptr));
        QCOMPARE(calls(), (QStringList { "timedatectl|--no-pager|list-timezones", "timedatectl|status",
                                         "cat|" + path("etc/systemd/timesyncd.conf") }));
        QCOMPARE(clock->timezones(), (QStringList { "Europe/Athens", "Europe/Berlin", "UTC", "" }));
        QCOMPARE(clock->timezone(), QStringLiteral("Europe/Berlin"));
        QVERIFY(clock->ntpSynced());
        QVERIFY(clock->ntpEnabled());
        QCOMPARE(clock->ntpServer(), QStringLiteral("0.debian.pool.ntp.org 1.debian.pool.ntp.org"));
    }

    // A zone the system refuses leaves the property at Athens, and set-ntp false writes "inactive"
    // to the state file the next status reads.
    void changesTimezoneAndSwitch()
    {
        makeClock();
        clock->setTimezone("Europe/Athens");
        QCOMPARE(clock->timezone(), QStringLiteral("Europe/Athens"));
        clock->setTimezone("Nowhere/Land"); // refused by the system
        QCOMPARE(clock->timezone(), QStringLiteral("Europe/Athens"));

        clock->setNtpEnabled(false);
        QVERIFY(!clock->ntpEnabled());
        QCOMPARE(readFile(path("state/ntp")), QByteArray("inactive\n"));
        clock->ntpSync();
        QVERIFY(clock->ntpEnabled());
        QCOMPARE(calls(), (QStringList { "timedatectl|set-timezone|Europe/Athens", "timedatectl|status",
                                         "timedatectl|set-timezone|Nowhere/Land", "timedatectl|status",
                                         "timedatectl|set-ntp|false", "timedatectl|status",
                                         "timedatectl|set-ntp|true", "timedatectl|status", "timedatectl|status",
                                         "cat|" + path("etc/systemd/timesyncd.conf") }));
    }

    void writesTheServer()
    {
        makeClock();
        QSignalSpy changed(clock.get(), &manager::Clock::ntpServerChanged);
        clock->setNtpServer("ntp1.example.org 10.0.0.1");
        const QString etc = path("etc/systemd/timesyncd.conf");
        const QString tmp = path("tmp/timesyncd.conf");
        QCOMPARE(calls(), (QStringList { "cp|-f|" + etc + "|" + tmp,
                                         "sed|-i|-E|s/^#?NTP=.*/NTP=ntp1.example.org 10.0.0.1/|" + tmp,
                                         "cp|-f|" + tmp + "|" + etc, "sync", "systemctl|restart|systemd-timesyncd",
                                         "cat|" + etc }));
        // Only the #NTP= line was replaced; the fallback line is kept as it was.
        QCOMPARE(readFile(etc), QByteArray("[Time]\nNTP=ntp1.example.org 10.0.0.1\n#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n"));
        QCOMPARE(clock->ntpServer(), QStringLiteral("ntp1.example.org 10.0.0.1"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(restarts(), 1);
    }

    // GNU sed's e flag would run the text as a command; it never gets there.
    void refusesACommandAsServer()
    {
        makeClock();
        const QString witness = path("F/e");
        QVERIFY(QDir(sandbox->path()).mkpath("F"));
        LogCapture log;
        clock->setNtpServer("x;touch " + path("F") + "/e;#");
        QCOMPARE(calls(), QStringList { "cat|" + path("etc/systemd/timesyncd.conf") });
        QVERIFY(!QFile::exists(witness));
        QCOMPARE(readFile(path("etc/systemd/timesyncd.conf")), Config);
        QCOMPARE(restarts(), 0);
        QCOMPARE(log.startingWith("[Clock] WARN: Refusing NTP server").size(), 1);
    }

    // Each token fails one step; fileChanged and restarted give the expected state of the system
    // file and the restart count, and logLine the start of the one expected error.
    void failingSteps_data()
    {
        QTest::addColumn<QByteArray>("tokens");
        QTest::addColumn<bool>("fileChanged");
        QTest::addColumn<int>("restarted");
        QTest::addColumn<QString>("logLine");

        // A stale scratch file from earlier is there each time.
        QTest::newRow("copy to scratch fails") << QByteArray("cp-scratch") << false << 0 << "[Clock] ERROR: Command failed 'cp -f ";
        QTest::newRow("edit fails") << QByteArray("sed") << false << 0 << "[Clock] ERROR: Command failed 'sed -i -E ";
        QTest::newRow("edit killed") << QByteArray("sed-crash") << false << 0 << "[Clock] ERROR: Command crashed 'sed -i -E ";
        // A failed copy back leaves the file as it was, yet the restart still happens once.
        QTest::newRow("copy back fails") << QByteArray("cp-back") << false << 1 << "[Clock] ERROR: Command failed 'cp -f ";
        QTest::newRow("flush fails") << QByteArray("sync") << true << 1 << "[Clock] ERROR: Command failed '/bin/sync' : exitCode=1 ";
        // A failed restart leaves the count at 0, since the file only counts restarts that
        // happened.
        QTest::newRow("restart fails") << QByteArray("restart") << true << 0 << "[Clock] ERROR: Command failed 'systemctl restart systemd-timesyncd' : exitCode=1 ";
    }

    void failingSteps()
    {
        QFETCH(QByteArray, tokens);
        QFETCH(bool, fileChanged);
        QFETCH(int, restarted);
        QFETCH(QString, logLine);
        QVERIFY(writeFile(path("tmp/timesyncd.conf"), "[Time]\nNTP=stale.example.org\n"));
        makeClock();
        fail(tokens);
        LogCapture log;
        clock->setNtpServer("ntp2.example.org");
        const QByteArray now = readFile(path("etc/systemd/timesyncd.conf"));
        QCOMPARE(now != Config, fileChanged);
        // Holds in every row: when the copy to scratch fails, the stale scratch file never reaches
        // the system file.
        QVERIFY(!now.contains("stale"));
        QCOMPARE(restarts(), restarted);
        QCOMPARE(log.startingWith(logLine).size(), 1);
        // The property follows the file on disk after the re-read.
        QCOMPARE(clock->ntpServer(), fileChanged ? QStringLiteral("ntp2.example.org")
                                                 : QStringLiteral("0.debian.pool.ntp.org 1.debian.pool.ntp.org"));
    }

    // A flush that hangs is killed at its limit and the restart follows.
    void hangingFlushIsKilled()
    {
        makeClock();
        fail("sync-hang");
        LogCapture log;
        QElapsedTimer timer;
        timer.start();
        clock->setNtpServer("ntp3.example.org");
        // At least 950 ms passed, in line with the 1000 ms limit on the flush, with some slack for
        // timer accuracy.
        QVERIFY2(timer.elapsed() >= 950, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(log.startingWith("[Clock] ERROR: Could not execute '/bin/sync' : error=").size(), 1);
        QCOMPARE(restarts(), 1);
        QCOMPARE(clock->ntpServer(), QStringLiteral("ntp3.example.org"));
        const pid_t pid = pid_t(readFile(path("state/sync.pid")).trimmed().toInt());
        QVERIFY(pid > 0);
        // kill with signal 0 only probes; a nonzero result means the hung process no longer
        // exists.
        QVERIFY(::kill(pid, 0) != 0); // gone, not left running
    }

    // With an empty program directory nothing can start, so the list is one empty entry, the zone
    // is empty, and status is logged as not executed with error=0.
    void missingProgram()
    {
        QTemporaryDir empty;
        runner->setProgramDir(empty.path());
        LogCapture log;
        clock.reset(new manager::Clock(runner, nullptr));
        QCOMPARE(clock->timezones(), QStringList { QString() });
        QCOMPARE(clock->timezone(), QString());
        QVERIFY(log.contains(QtCriticalMsg, "[Clock] ERROR: Could not execute 'timedatectl status' : error=0"));
    }
};

QTEST_GUILESS_MAIN(TestClockSystem)
#include "tst_clocksystem.moc"

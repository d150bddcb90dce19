// The clock through a recording command runner: which commands it runs,
// with which arguments and limits, and what it makes of their output.
#include "system/clock.h"
#include "tests/support/logcapture.h"
#include "tests/system/fakecommandrunner.h"

#include <QSignalSpy>
#include <QtTest>

using Result = manager::CommandRunner::Result;
using Runner = FakeCommandRunner;

Q_DECLARE_METATYPE(manager::CommandRunner::Result)

namespace {

// Status text in the older layout, where the switch is an "NTP enabled" line and sync an "NTP
// synchronized" line; the status rows expect Europe/Athens with both flags on.
const QByteArray OldStatus = "      Local time: Sat 2026-12-12 17:23:40 EET\n"
                             "  Universal time: Sat 2026-12-12 15:23:40 UTC\n"
                             "        Time zone: Europe/Athens (EET, +0200)\n"
                             "     NTP enabled: yes\n"
                             "NTP synchronized: yes\n"
                             "System clock synchronized: yes\n"
                             "systemd-timesyncd.service active: yes\n"
                             " RTC in local TZ: no\n";

// Status text in the Debian 12 layout, where the switch is an "NTP service" line and sync is
// "System clock synchronized"; make() uses it by default, so a new clock reads Etc/UTC, synced and
// enabled.
const QByteArray Debian12Status = "               Local time: Sat 2026-12-12 17:23:40 UTC\n"
                                  "           Universal time: Sat 2026-12-12 17:23:40 UTC\n"
                                  "                 RTC time: Sat 2026-12-12 17:23:40\n"
                                  "                Time zone: Etc/UTC (UTC, +0000)\n"
                                  "System clock synchronized: yes\n"
                                  "              NTP service: active\n"
                                  "          RTC in local TZ: no\n";

// Builds a short Debian 12 style status with a chosen zone, sync word and service word; for
// example debian12("UTC", true, "n/a") gives "System clock synchronized: yes" and "NTP service:
// n/a", which the status rows expect to read as synced but not enabled.
QByteArray debian12(const QString& zone, bool synced, const QString& service)
{
    return QStringLiteral("                Time zone: %1 (XYZ, +0100)\n"
                          "System clock synchronized: %2\n"
                          "              NTP service: %3\n"
                          "          RTC in local TZ: no\n")
        .arg(zone, synced ? "yes" : "no", service)
        .toUtf8();
}

// Both NTP lines are commented out; the tests expect the server to come from the #FallbackNTP list
// when #NTP= holds nothing, so a commented fallback is still read.
const QByteArray ConfigFile = "[Time]\n#NTP=\n#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n";

} // namespace

// Drives manager::Clock through a Runner that records each call (its line, arguments and msec
// limit) and answers with its status and config text, or with an entry from failures, which these
// tests key by the start of the command line.
class TestClock : public QObject
{
    Q_OBJECT

private:
    // Shared with the clock; the test keeps its own hold to change status, config and failures
    // between calls and to read what was run.
    std::shared_ptr<Runner> runner;
    std::unique_ptr<manager::Clock> clock;

    // Builds a clock that reads the given status and config, then sets the interval to 0 and
    // clears the calls, so each test sees only the commands run by its own steps and not the
    // constructor's three reads.
    void make(const QByteArray& status = Debian12Status, const QByteArray& config = ConfigFile)
    {
        runner = std::make_shared<Runner>();
        runner->status = status;
        runner->config = config;
        clock.reset(new manager::Clock(runner, nullptr));
        // Only what follows matters to each test.
        clock->setRefreshInterval(0);
        // Cleared after setRefreshInterval as well, since setting an interval can itself run a
        // refresh, as refreshInterval() shows for 10000.
        runner->calls.clear();
    }

private slots:
    // Drops the clock first and then the test's hold on the runner, so every test starts from a
    // fresh pair.
    void cleanup()
    {
        clock.reset();
        runner.reset();
    }

    // Builds the clock by hand rather than through make(), so the constructor's own reads stay
    // recorded: the zone list, then status, then the config file, each limited to 1000 ms.
    void construction()
    {
        runner = std::make_shared<Runner>();
        runner->status = Debian12Status;
        runner->config = ConfigFile;
        LogCapture log;
        clock.reset(new manager::Clock(runner, nullptr));
        // The file read is under /sandbox and differs from Clock::ConfigFile, so these tests never
        // read the system file.
        QCOMPARE(runner->lines(), (QStringList { "timedatectl --no-pager list-timezones", "timedatectl status",
                                                 "cat /sandbox/etc/timesyncd.conf" }));
        for (const auto& call : runner->calls)
            QCOMPARE(call.msec, 1000);
        // The list as read ends with an empty entry.
        QCOMPARE(clock->timezones(), (QStringList { "Europe/Athens", "Europe/Berlin", "UTC", "" }));
        // The zone is the name before the parenthesis on the "Time zone" line of Debian12Status.
        QCOMPARE(clock->timezone(), QStringLiteral("Etc/UTC"));
        QVERIFY(clock->ntpSynced());
        QVERIFY(clock->ntpEnabled());
        QCOMPARE(clock->ntpServer(), QStringLiteral("0.debian.pool.ntp.org 1.debian.pool.ntp.org"));
        // setRefreshInterval(10000) reads back 10 in refreshInterval(), so this default of 10 is
        // in the getter's unit, not milliseconds.
        QCOMPARE(clock->refreshInterval(), 10);
        // Each property starts empty or off, so its first reading is logged as a change at info
        // level.
        QVERIFY(log.contains(QtInfoMsg, "[Clock] Timezone changed : Etc/UTC"));
        QVERIFY(log.contains(QtInfoMsg, "[Clock] NTP sync changed : synced"));
        QVERIFY(log.contains(QtInfoMsg, "[Clock] NTP status changed : enabled"));
        QVERIFY(log.contains(QtInfoMsg, "[Clock] NTP server changed : 0.debian.pool.ntp.org 1.debian.pool.ntp.org"));
    }

    void defaultFilesAreTheSystemOnes()
    {
        QCOMPARE(manager::Clock::ConfigFile, QStringLiteral("/etc/systemd/timesyncd.conf"));
        QCOMPARE(manager::Clock::ScratchFile, QStringLiteral("/tmp/timesyncd.conf"));
    }

    // With list-timezones not started the list holds one empty entry, the same empty entry that
    // ends a list read normally.
    void failedListIsOneEmptyEntry()
    {
        runner = std::make_shared<Runner>();
        // The key matches only the list command, so status and the config file are still read from
        // the runner's unset texts.
        runner->failures.insert("timedatectl --no-pager", Runner::failed(manager::CommandRunner::NotStarted, 0));
        clock.reset(new manager::Clock(runner, nullptr));
        QCOMPARE(clock->timezones(), QStringList { QString() });
    }

    // Rows for both status layouts; enabled only when the service value is exactly "active", and
    // empty output leaves zone empty with both flags off.
    void status_data()
    {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QString>("zone");
        QTest::addColumn<bool>("synced");
        QTest::addColumn<bool>("enabled");

        QTest::newRow("older output, yes") << OldStatus << "Europe/Athens" << true << true;
        // Turning every ": yes" into ": no" switches off both the NTP lines and the sync line, so
        // both flags read false.
        QTest::newRow("older output, no") << QByteArray(OldStatus).replace(": yes", ": no") << "Europe/Athens" << false << false;
        QTest::newRow("Debian 12 active") << Debian12Status << "Etc/UTC" << true << true;
        QTest::newRow("Debian 12 inactive") << debian12("America/New_York", false, "inactive") << "America/New_York" << false << false;
        QTest::newRow("Debian 12 n/a") << debian12("UTC", true, "n/a") << "UTC" << true << false;
        // A value with more after "active" is not taken as enabled, though the sync line still
        // reads yes.
        QTest::newRow("Debian 12 active extra") << debian12("UTC", true, "active (running)") << "UTC" << true << false;
        QTest::newRow("empty output") << QByteArray() << "" << false << false;
    }

    // Starts from a different zone so each row must change the property; a refresh then runs only
    // status and the config file, never the zone list.
    void status()
    {
        QFETCH(QByteArray, status);
        // The lines here carry no leading blanks, which shows the parser does not depend on the
        // indentation timedatectl prints.
        make(QByteArray("Time zone: Antarctica/Troll (+00, +0000)\nSystem clock synchronized: yes\nNTP service: active\n"));
        QCOMPARE(clock->timezone(), QStringLiteral("Antarctica/Troll"));
        runner->status = status;
        clock->refresh();
        QTEST(clock->timezone(), "zone");
        QTEST(clock->ntpSynced(), "synced");
        QTEST(clock->ntpEnabled(), "enabled");
        QCOMPARE(runner->lines(), (QStringList { "timedatectl status", "cat /sandbox/etc/timesyncd.conf" }));
    }

    // Starts from Debian12Status, where all three properties are set, then makes status exit with
    // code 1.
    void failingStatusClearsEverything()
    {
        make();
        QSignalSpy zone(clock.get(), &manager::Clock::timezoneChanged);
        QSignalSpy synced(clock.get(), &manager::Clock::ntpSyncedChanged);
        QSignalSpy enabled(clock.get(), &manager::Clock::ntpEnabledChanged);
        runner->failures.insert("timedatectl status", Runner::failed(manager::CommandRunner::Finished, 0, 1));
        clock->refresh();
        QCOMPARE(clock->timezone(), QString());
        QVERIFY(!clock->ntpSynced() && !clock->ntpEnabled());
        // A total of 3 means each of the three properties emitted its change signal once when
        // cleared.
        QCOMPARE(zone.count() + synced.count() + enabled.count(), 3);
    }

    // An uncommented NTP= line gives its value; a commented NTP= with no fallback, or a file that
    // yields no bytes, gives an empty server.
    void ntpServer_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("server");
        QTest::newRow("commented empty, then fallback") << ConfigFile << "0.debian.pool.ntp.org 1.debian.pool.ntp.org";
        QTest::newRow("set line") << QByteArray("[Time]\nNTP=ntp.example.org\n") << "ntp.example.org";
        QTest::newRow("nothing") << QByteArray("[Time]\n#NTP=\n") << "";
        QTest::newRow("file unreadable") << QByteArray() << "";
    }

    void ntpServer()
    {
        QFETCH(QByteArray, file);
        make(Debian12Status, file);
        QTEST(clock->ntpServer(), "server");
    }

    // Each way the status command can end and the single critical log line expected; the second
    // argument of failed appears as error= for NotStarted and TimedOut, the third as exitCode= for
    // Finished.
    void commandOutcomes_data()
    {
        QTest::addColumn<Result>("result");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QString>("zone");

        QTest::newRow("not started") << Runner::failed(manager::CommandRunner::NotStarted, 0) << "[Clock] ERROR: Could not execute 'timedatectl status' : error=0" << "";
        QTest::newRow("timed out") << Runner::failed(manager::CommandRunner::TimedOut, 2) << "[Clock] ERROR: Could not execute 'timedatectl status' : error=2" << "";
        // Crashed logs no error number, only the command.
        QTest::newRow("crashed") << Runner::failed(manager::CommandRunner::Crashed, 1) << "[Clock] ERROR: Command crashed 'timedatectl status'" << "";
        // The expected line ends with a blank after the exit code.
        QTest::newRow("exit code") << Runner::failed(manager::CommandRunner::Finished, 0, 3) << "[Clock] ERROR: Command failed 'timedatectl status' : exitCode=3 " << "";
        // The length is passed explicitly so the bytes after the embedded NUL are kept; the clock
        // reads only up to the NUL, giving A/B and logging nothing.
        QTest::newRow("NUL ends the output") << Runner::finished(QByteArray("Time zone: A/B (X)\n\0Time zone: C/D (Y)\n", 40)) << "" << "A/B";
    }

    // The row's result replaces the status answer; after the refresh the zone is what the row says
    // and the critical log holds exactly the row's line, or nothing for an empty one.
    void commandOutcomes()
    {
        QFETCH(Result, result);
        QFETCH(QString, logLine);
        make();
        runner->failures.insert("timedatectl status", result);
        LogCapture log;
        clock->refresh();
        QTEST(clock->timezone(), "zone");
        const QStringList critical = log.lines(QtCriticalMsg);
        QCOMPARE(critical, logLine.isEmpty() ? QStringList() : QStringList { logLine });
    }

    // Asking for the current zone runs nothing; a new zone runs set-timezone and re-reads status
    // only, without the config file.
    void setTimezone()
    {
        make();
        clock->setTimezone("Etc/UTC"); // the current one
        QVERIFY(runner->calls.isEmpty());

        QSignalSpy changed(clock.get(), &manager::Clock::timezoneChanged);
        // Set before the call so the status re-read after set-timezone already sees the new zone.
        runner->status = debian12("Europe/Athens", true, "active");
        clock->setTimezone("Europe/Athens");
        QCOMPARE(runner->lines(), (QStringList { "timedatectl set-timezone Europe/Athens", "timedatectl status" }));
        QCOMPARE(runner->calls.first().msec, 1000);
        QCOMPARE(clock->timezone(), QStringLiteral("Europe/Athens"));
        // One signal, from the re-read status, not from the request itself.
        QCOMPARE(changed.count(), 1);

        // Refused by the system: the property stays what the system says.
        runner->calls.clear();
        // set-timezone exits with 1, yet status is still re-read and the property keeps what the
        // system reports.
        runner->failures.insert("timedatectl set-timezone", Runner::failed(manager::CommandRunner::Finished, 0, 1));
        clock->setTimezone("Mars/Olympus");
        QCOMPARE(runner->lines(), (QStringList { "timedatectl set-timezone Mars/Olympus", "timedatectl status" }));
        QCOMPARE(clock->timezone(), QStringLiteral("Europe/Athens"));
    }

    // The switch works with the output of Debian 12 in both directions.
    void setNtpEnabled()
    {
        // The clock starts enabled, so setNtpEnabled(true) runs nothing.
        make();
        QVERIFY(clock->ntpEnabled());
        clock->setNtpEnabled(true);
        QVERIFY(runner->calls.isEmpty());

        LogCapture log;
        // Prepared before the call so the re-read after set-ntp false sees the switch off.
        runner->status = debian12("Etc/UTC", false, "inactive");
        clock->setNtpEnabled(false);
        QCOMPARE(runner->lines(), (QStringList { "timedatectl set-ntp false", "timedatectl status" }));
        QVERIFY(!clock->ntpEnabled());
        QVERIFY(log.contains(QtInfoMsg, "[Clock] Setting NTP : disabled"));
        QVERIFY(log.contains(QtInfoMsg, "[Clock] NTP status changed : disabled"));

        runner->calls.clear();
        runner->status = Debian12Status;
        // While off, ntpSync runs set-ntp true and its status re-read, then a full refresh of
        // status and the config file, hence status twice.
        clock->ntpSync();
        QCOMPARE(runner->lines(), (QStringList { "timedatectl set-ntp true", "timedatectl status", "timedatectl status",
                                                 "cat /sandbox/etc/timesyncd.conf" }));
        QVERIFY(clock->ntpEnabled());

        // Already on: only the refresh.
        runner->calls.clear();
        clock->ntpSync();
        QCOMPARE(runner->lines(), (QStringList { "timedatectl status", "cat /sandbox/etc/timesyncd.conf" }));
    }

    // The whole change, with each step failing in turn. A failed copy to the
    // scratch file or a failed edit leaves the system file and the service
    // alone; any later failure (a flush killed at its limit included) stops
    // nothing.
    void ntpServerChange_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<Result>("result");
        QTest::addColumn<QStringList>("expected");

        // The change is a copy of the system file to the scratch file, an edit of the scratch
        // copy, a copy back, a flush, a service restart, and last a re-read of the system file,
        // which every row runs.
        const QString cp1 = "cp -f /sandbox/etc/timesyncd.conf /sandbox/tmp/timesyncd.conf";
        const QString sed = "sed -i -E s/^#?NTP=.*/NTP=ntp1.example.org 10.0.0.1/ /sandbox/tmp/timesyncd.conf";
        const QString cp2 = "cp -f /sandbox/tmp/timesyncd.conf /sandbox/etc/timesyncd.conf";
        const QString sync = "/bin/sync";
        const QString restart = "systemctl restart systemd-timesyncd";
        const QString cat = "cat /sandbox/etc/timesyncd.conf";
        const Result exit1 = Runner::failed(manager::CommandRunner::Finished, 0, 1);
        const Result timeout = Runner::failed(manager::CommandRunner::TimedOut, 2);

        QTest::newRow("nothing fails") << "" << Result() << QStringList { cp1, sed, cp2, sync, restart, cat };
        // The two copies are told apart by their source path, /sandbox/etc for the copy out and
        // /sandbox/tmp for the copy back.
        QTest::newRow("copy to scratch fails") << "cp -f /sandbox/etc" << exit1 << QStringList { cp1, cat };
        QTest::newRow("copy to scratch times out") << "cp -f /sandbox/etc" << timeout << QStringList { cp1, cat };
        QTest::newRow("edit fails") << "sed" << exit1 << QStringList { cp1, sed, cat };
        QTest::newRow("edit crashes") << "sed" << Runner::failed(manager::CommandRunner::Crashed, 1) << QStringList { cp1, sed, cat };
        // A failed copy back still runs the flush and the restart, as the existing comment states.
        QTest::newRow("copy back fails") << "cp -f /sandbox/tmp" << exit1 << QStringList { cp1, sed, cp2, sync, restart, cat };
        QTest::newRow("flush killed") << "/bin/sync" << timeout << QStringList { cp1, sed, cp2, sync, restart, cat };
        QTest::newRow("restart fails") << "systemctl" << exit1 << QStringList { cp1, sed, cp2, sync, restart, cat };
        QTest::newRow("reading back fails") << "cat" << exit1 << QStringList { cp1, sed, cp2, sync, restart, cat };
    }

    // Sets runner->config to the edited file before the call, so the final read gives the new
    // server even in rows where the edit stopped early; only a failing read leaves the server
    // empty.
    void ntpServerChange()
    {
        QFETCH(QString, failing);
        QFETCH(Result, result);
        make();
        // The "nothing fails" row has an empty key and inserts no failure.
        if (!failing.isEmpty())
            runner->failures.insert(failing, result);
        // The file as the system would have it afterwards.
        runner->config = "[Time]\nNTP=ntp1.example.org 10.0.0.1\n";
        LogCapture log;
        clock->setNtpServer("ntp1.example.org 10.0.0.1");
        QTEST(runner->lines(), "expected");
        for (const auto& call : runner->calls)
            QCOMPARE(call.msec, 1000);
        // The edit expression is one argument, blanks and all.
        QCOMPARE(runner->calls.at(0).arguments, (QStringList { "-f", "/sandbox/etc/timesyncd.conf", "/sandbox/tmp/timesyncd.conf" }));
        // Rows that stop after the first copy record just two calls, the copy and the read, so the
        // edit's arguments are checked only where it ran.
        if (runner->calls.size() > 2)
            QCOMPARE(runner->calls.at(1).arguments,
                     (QStringList { "-i", "-E", "s/^#?NTP=.*/NTP=ntp1.example.org 10.0.0.1/", "/sandbox/tmp/timesyncd.conf" }));
        // The request is logged before any step runs, so every row has this line.
        QVERIFY(log.contains(QtInfoMsg, "[Clock] Setting NTP server : ntp1.example.org 10.0.0.1"));
        // The property is what the file says afterwards.
        QCOMPARE(clock->ntpServer(), failing == "cat" ? QString() : QStringLiteral("ntp1.example.org 10.0.0.1"));
    }

    // The value equals the one read from the fallback list, so nothing runs, not even a re-read of
    // the file.
    void sameServerRunsNothing()
    {
        make();
        clock->setNtpServer("0.debian.pool.ntp.org 1.debian.pool.ntp.org");
        QVERIFY(runner->calls.isEmpty());
    }

    // Only host names and addresses reach the edit expression.
    void ntpServerText_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("host name") << "pool.ntp.org" << true;
        // A trailing dot, as in a fully qualified name, is accepted.
        QTest::newRow("host name with dot") << "pool.ntp.org." << true;
        QTest::newRow("list") << "a.example.org b.example.org 192.168.1.1" << true;
        QTest::newRow("IPv6") << "2001:db8::1" << true;
        QTest::newRow("single label") << "timeserver" << true;
        // An empty value is accepted and stands for no server.
        QTest::newRow("empty (no server)") << "" << true;
        // A semicolon and a slash, neither a host-name character, are refused.
        QTest::newRow("command through the e flag") << "x;touch F/e;#" << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("ampersand") << "a&b" << false;
        QTest::newRow("backslash") << "a\\1" << false;
        QTest::newRow("quote") << "a' b" << false;
        QTest::newRow("newline") << "a\nb" << false;
        QTest::newRow("tab") << "a\tb" << false;
        // A leading hyphen is refused.
        QTest::newRow("leading hyphen") << "-x" << false;
        QTest::newRow("leading blank") << " pool.ntp.org" << false;
        QTest::newRow("trailing blank") << "pool.ntp.org " << false;
        QTest::newRow("double dot") << "a..b" << false;
        // A 64-character label is refused, since a DNS label holds at most 63.
        QTest::newRow("label too long") << QString(64, 'a') + ".org" << false;
        // A zone index after % is refused even though the address before it is valid.
        QTest::newRow("scoped IPv6") << "fe80::1%eth0" << false;
    }

    // Checks isValidNtpServer directly; for refused text it then checks that setNtpServer runs
    // only the file re-read, logs one warning, and keeps the fallback server.
    void ntpServerText()
    {
        QFETCH(QString, server);
        QFETCH(bool, accepted);
        QCOMPARE(manager::Clock::isValidNtpServer(server), accepted);
        if (accepted)
            return;
        make();
        LogCapture log;
        clock->setNtpServer(server);
        // Nothing run but the re-reading of the file.
        QCOMPARE(runner->lines(), QStringList { "cat /sandbox/etc/timesyncd.conf" });
        QCOMPARE(log.startingWith("[Clock] WARN: Refusing NTP server").size(), 1);
        QCOMPARE(clock->ntpServer(), QStringLiteral("0.debian.pool.ntp.org 1.debian.pool.ntp.org"));
    }

    // Splitting follows shell-like rules: runs of blanks separate words, single quotes group text
    // and are dropped, empty quotes give an empty word, and quoted parts join with the text around
    // them, so "x'y z'w" becomes "xy zw".
    void splitCommand_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("parts");
        QTest::newRow("plain") << "timedatectl status" << QStringList { "timedatectl", "status" };
        QTest::newRow("quoted blank") << "sed -i 's/a b/c/' f" << QStringList { "sed", "-i", "s/a b/c/", "f" };
        QTest::newRow("double blank") << "a  b" << QStringList { "a", "b" };
        QTest::newRow("empty quotes") << "a '' b" << QStringList { "a", "", "b" };
        QTest::newRow("quote inside a word") << "a x'y z'w" << QStringList { "a", "xy zw" };
    }

    void splitCommand()
    {
        QFETCH(QString, command);
        QTEST(manager::Clock::splitCommand(command), "parts");
    }

    // The setter takes milliseconds and the getter reports seconds, as 10000 reading back 10
    // shows; setting an interval runs one refresh of status and the config file at once.
    void refreshInterval()
    {
        make();
        QCOMPARE(clock->refreshInterval(), 0);
        clock->setRefreshInterval(10000);
        QCOMPARE(clock->refreshInterval(), 10);
        QCOMPARE(runner->lines(), (QStringList { "timedatectl status", "cat /sandbox/etc/timesyncd.conf" }));
        clock->setRefreshInterval(30);
        // Calls are not cleared after the 10000 setting, so 8 recorded calls, its two included,
        // means at least three more rounds of status and config under the 30 ms interval.
        QTRY_VERIFY_WITH_TIMEOUT(runner->calls.size() >= 8, 5000);
        clock->setRefreshInterval(0);
        QCOMPARE(clock->refreshInterval(), 0);
        const int calls = runner->calls.size();
        QTest::qWait(100);
        // An unchanged count after 100 ms shows that an interval of 0 stops the repeated refresh.
        QCOMPARE(runner->calls.size(), calls);
    }
};

// Runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"

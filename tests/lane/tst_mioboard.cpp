// Board I/O over the simulated board, and the display brightness through a
// scripted command runner and, once, through the stand-in display tool.

#include "lane/boardcommandrunner.h"
#include "lane/mioboard.h"
#include "lane/simulatedboardsdk.h"
#include "tests/support/logcapture.h"

#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using manager::BoardCommandRunner;
using manager::MIOBoard;
using manager::SimulatedBoardSdk;

namespace {

// Records each command line and answers from a script per program.
class ScriptedRunner : public BoardCommandRunner
{
public:
    // Tests the board class over a simulated board SDK and a command runner. ScriptedRunner
    // replaces process launching: it records each run call with its program, arguments and
    // timeout, and it looks up the answer by program name. This lets the brightness query, run
    // through /bin/sh, and the brightness set, run as xrandr, be scripted apart. The board polls
    // watched pins on the test thread, so only waits that spin the event loop let polls happen,
    // and waitPolls counts reads on the simulated board to know how many have passed. Press counts
    // in the inputs file let a press made between two polls still reach the board.
    struct Call
    {
        QString program;
        QStringList arguments;
        int timeoutMs;
    };

    // A program with no scripted answer gets the QMap's default-constructed Result.
    Result run(const QString& program, const QStringList& arguments, int timeoutMs) override
    {
        calls.append({ program, arguments, timeoutMs });
        return answers.value(program);
    }

    // exitCode is forced to -1 when the command did not finish, which is what commandTimeout shows
    // the real runner reporting.
    static Result answer(const QByteArray& output, int exitCode = 0, bool finished = true)
    {
        Result r;
        r.finished = finished;
        r.exitCode = finished ? exitCode : -1;
        r.output = output;
        return r;
    }

    QList<Call> calls;
    QMap<QString, Result> answers;
};

const QString shell = QStringLiteral("/bin/sh");
// The exact command line the board must send to read brightness; brightnessQuery compares it
// argument by argument.
const QStringList queryArgs { QStringLiteral("-c"),
                              QStringLiteral("xrandr --verbose | grep -A 10 HDMI-1 | grep Brightness") };

} // namespace

class TestMIOBoard : public QObject
{
    Q_OBJECT

private slots:
    void identification();
    void sdkInitFailure();
    void firstPollAnnouncesLowInput_data();
    void firstPollAnnouncesLowInput();
    void changesAnnouncedOncePerChange();
    void setGpioDir_data();
    void setGpioDir();
    void inputFile();
    void pressCounts_data();
    void pressCounts();
    void pressBetweenTwoPolls_data();
    void pressBetweenTwoPolls();
    void brightnessQuery_data();
    void brightnessQuery();
    void setBrightness_data();
    void setBrightness();
    void stand_inDisplayTool();
    void commandTimeout();

private:
    // Polls until the pin has been read `polls` more times.
    static void waitPolls(SimulatedBoardSdk& sdk, int pin, int polls)
    {
        // Counted from the reads made so far, so earlier polls add nothing toward this wait.
        const int start = sdk.levelReads(pin);
        QTRY_VERIFY_WITH_TIMEOUT(sdk.levelReads(pin) >= start + polls, 2000);
    }
};

void TestMIOBoard::identification()
{
    auto sdk = std::make_shared<SimulatedBoardSdk>();
    // Model and firmware come from the SDK strings unchanged, non-ASCII included.
    sdk->setStrings("EPC-R3720", "V1.02 \u00e9");
    LogCapture log;
    MIOBoard board(sdk, std::make_shared<ScriptedRunner>());
    QCOMPARE(board.manufacturer(), QString("Advantech"));
    QCOMPARE(board.model(), QString("EPC-R3720"));
    QCOMPARE(board.firmware(), QString("V1.02 \u00e9"));
    QVERIFY(log.contains(QtDebugMsg, "[MIOBoard] SUSI library initialized"));
    // firmware is also readable as a Qt property, with the same value.
    QCOMPARE(board.property("firmware").toString(), board.firmware());
}

void TestMIOBoard::sdkInitFailure()
{
    auto sdk = std::make_shared<SimulatedBoardSdk>();
    // A failing init status; the log prints it as its unsigned decimal value.
    sdk->setInitStatus(0xFFFFF0FFu);
    LogCapture log;
    MIOBoard board(sdk, std::make_shared<ScriptedRunner>());
    QVERIFY(log.contains(QtCriticalMsg, "[MIOBoard] ERROR: Failed to initialize Susi4 library, code 4294963455"));
    // With no library the mode can't be read, so the state is -1 and an error is logged.
    QCOMPARE(board.gpioState(0), -1);
    QVERIFY(log.contains(QtCriticalMsg, "[MIOBoard] ERROR: Failed to get mode for GPIO-0"));

    // The pin stays unwatched: no poll ever reads it.
    QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
    board.setGpioDir(0, 1);
    // Across the gpioState call and this setGpioDir only one line of this form appears.
    QVERIFY(log.startingWith("[MIOBoard] ERROR: Failed to get mode for GPIO-0, SUSI_STATUS code").size() == 1);
    QVERIFY(!changes.wait(350));
    // Zero reads: a pin whose mode could not be read never enters the poll set.
    QCOMPARE(sdk->levelReads(0), 0);
}

void TestMIOBoard::firstPollAnnouncesLowInput_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("signals");
    // Only a first read of 0 counts as a change. Level 0 gives one signal carrying (3, 0), and
    // level 1 gives none.
    QTest::newRow("reads 0: one change") << 0 << 1;
    QTest::newRow("reads 1: nothing") << 1 << 0;
}

void TestMIOBoard::firstPollAnnouncesLowInput()
{
    QFETCH(int, level);
    auto sdk = std::make_shared<SimulatedBoardSdk>();
    sdk->setLevel(3, level);
    MIOBoard board(sdk, std::make_shared<ScriptedRunner>());
    QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
    board.setGpioDir(3, 1);
    // Three polls give the first read plus two more that must add nothing.
    waitPolls(*sdk, 3, 3);
    QTEST(changes.count(), "signals");
    if (changes.count())
        QCOMPARE(changes.first(), (QVariantList { 3, 0 }));
    // Pins nobody asked for are never read.
    for (int pin : { 0, 1, 2, 4, 5, 6, 7 })
        QCOMPARE(sdk->levelReads(pin), 0);
}

void TestMIOBoard::changesAnnouncedOncePerChange()
{
    auto sdk = std::make_shared<SimulatedBoardSdk>();
    sdk->setLevel(1, 1);
    MIOBoard board(sdk, std::make_shared<ScriptedRunner>());
    board.setGpioDir(1, 1);
    QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
    LogCapture log;

    sdk->setLevel(1, 0);
    // 1 to 0 and back to 1: each change is signalled once, and the three polls after it add none.
    QVERIFY(changes.wait(1000));
    sdk->setLevel(1, 1);
    QVERIFY(changes.wait(1000));
    waitPolls(*sdk, 1, 3);
    QCOMPARE(changes.count(), 2);
    QCOMPARE(changes.at(0), (QVariantList { 1, 0 }));
    QCOMPARE(changes.at(1), (QVariantList { 1, 1 }));
    QVERIFY(log.contains(QtInfoMsg, "[MIOBoard] GPIO-1 state change from 1 to 0"));
    QVERIFY(log.contains(QtInfoMsg, "[MIOBoard] GPIO-1 state change from 0 to 1"));

    // A failed read is skipped without a message and read again later.
    sdk->setFailing(1, true);
    sdk->setLevel(1, 0);
    // A failing read keeps the old state, so the drop to 0 stays unseen until reads succeed again.
    QVERIFY(!changes.wait(300));
    sdk->setFailing(1, false);
    QVERIFY(changes.wait(1000));
    QCOMPARE(changes.count(), 3);
}

void TestMIOBoard::setGpioDir_data()
{
    QTest::addColumn<int>("current");
    QTest::addColumn<bool>("dirSignal");
    QTest::addColumn<QString>("logged");
    // A new direction signals gpioDirChanged once, while an unchanged one only logs; the pin is
    // watched in both cases.
    QTest::newRow("new direction") << 0 << true << "[MIOBoard] Succesfully set GPIO-2 to direction 1";
    QTest::newRow("already set") << 1 << false << "[MIOBoard] GPIO-2 already set to direction 1";
}

void TestMIOBoard::setGpioDir()
{
    QFETCH(int, current);
    QFETCH(bool, dirSignal);
    QFETCH(QString, logged);
    auto sdk = std::make_shared<SimulatedBoardSdk>();
    sdk->gpioSetDirection(2, 0, quint32(current));
    MIOBoard board(sdk, std::make_shared<ScriptedRunner>());
    QSignalSpy dirs(&board, &MIOBoard::gpioDirChanged);
    LogCapture log;
    board.setGpioDir(2, 1);
    QVERIFY(log.contains(QtInfoMsg, logged));
    QCOMPARE(dirs.count(), dirSignal ? 1 : 0);
    QCOMPARE(sdk->direction(2), 1);
    QCOMPARE(board.gpioDir(2), 1);
    waitPolls(*sdk, 2, 1); // watched either way
}

void TestMIOBoard::inputFile()
{
    QVector<int> levels(8, 0);
    // Comment lines, blank lines and spaces around pin and level are accepted, so pins 0 and 1 go
    // to 1.
    QVERIFY(SimulatedBoardSdk::parseInputs("0=1\n# loop\n 1 = 1 \n\n", &levels));
    QCOMPARE(levels, (QVector<int> { 1, 1, 0, 0, 0, 0, 0, 0 }));
    QVERIFY(!SimulatedBoardSdk::parseInputs("9=1\nx\n2=y\n3=1", &levels));
    QCOMPARE(levels, (QVector<int> { 1, 1, 0, 1, 0, 0, 0, 0 }));
    // Press counts are no levels, good or bad.
    QVERIFY(SimulatedBoardSdk::parseInputs("0.presses=4\n1.presses=x\n2=1", &levels));
    QCOMPARE(levels, (QVector<int> { 1, 1, 1, 1, 0, 0, 0, 0 }));

    QTemporaryDir dir;
    const QString path = dir.filePath("inputs");
    auto sdk = std::make_shared<SimulatedBoardSdk>();
    sdk->setInputFile(path); // missing: levels stay
    MIOBoard board(sdk, std::make_shared<ScriptedRunner>());
    // The file is missing, so the default level 0 is kept.
    QCOMPARE(board.gpioState(1), 0);
    board.setGpioDir(1, 1);
    QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
    QVERIFY(changes.wait(1000)); // the first poll's 0
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("1=1\n");
    file.close();
    // The next poll rereads the file and finds pin 1 high.
    QVERIFY(changes.wait(1000));
    QCOMPARE(changes.last(), (QVariantList { 1, 1 }));
}

namespace {

// QSaveFile writes to a temporary file and renames it into place on commit, so a reader finds a
// whole file.
void writeFile(const QString& path, const QByteArray& text)
{
    QSaveFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    QVERIFY(file.commit());
}

} // namespace

void TestMIOBoard::pressCounts_data()
{
    // The file as each read of pin 0 finds it, whatever was written between
    // two reads, and what the reads give.
    QTest::addColumn<QList<QByteArray>>("files");
    QTest::addColumn<QList<int>>("reads");
    QTest::addColumn<QStringList>("logged"); // the board's own lines; %1 the file

    using Files = QList<QByteArray>;
    using Reads = QList<int>;
    // Warning prefix; the rejected lines follow it, joined by ", ".
    const QString bad = "warning [MIOBoard] WARN: Ignoring bad press counts in %1: ";
    // Without counts a read gives the level as written, 5 included. A file with a line only for
    // pin 1 leaves pin 0 at its last level, 5.
    QTest::newRow("levels only: plain meaning") << Files { "0=1", "0=0", "0=5", "1=1" } << Reads { 1, 0, 5, 5 }
                                                << QStringList();
    QTest::newRow("levels only: down and up between two reads is lost")
        << Files { "0=0", "0=0" } << Reads { 0, 0 } << QStringList();
    // Mark 0, then count 1 at level 0. The read gives 1 once for the press, and the next read,
    // with the count unchanged, gives the level 0.
    QTest::newRow("count: down and up between two reads is seen")
        << Files { "0=0\n0.presses=0", "0=0\n0.presses=1", "0=0\n0.presses=1" } << Reads { 0, 1, 0 }
        << QStringList();
    // The count rose together with the level, so the read of level 1 already stands for that
    // press. No extra 1 follows once the level is 0.
    QTest::newRow("count rises with the level down: one press")
        << Files { "0=0\n0.presses=0", "0=1\n0.presses=1", "0=1\n0.presses=1", "0=0\n0.presses=1",
                   "0=0\n0.presses=1" }
        << Reads { 0, 1, 1, 0, 0 } << QStringList();
    QTest::newRow("held, then up and down again between two reads: one press")
        << Files { "0=1\n0.presses=1", "0=1\n0.presses=2", "0=1\n0.presses=2", "0=0\n0.presses=2" }
        << Reads { 1, 1, 1, 0 } << QStringList();
    // A count going from 0 to 5 in one step gives one read of 1, not five.
    QTest::newRow("several presses between two reads make one")
        << Files { "0=0\n0.presses=0", "0=0\n0.presses=5", "0=0\n0.presses=5" } << Reads { 0, 1, 0 }
        << QStringList();
    QTest::newRow("the first count seen is only the mark")
        << Files { "0=0\n0.presses=7", "0=0\n0.presses=7" } << Reads { 0, 0 } << QStringList();
    // Mark 3 survives a file without a count line. A later 3 is no press, and 4 is one.
    QTest::newRow("a count line left out keeps the mark")
        << Files { "0=0\n0.presses=3", "0=0", "0=0\n0.presses=3", "0=0\n0.presses=4" } << Reads { 0, 0, 0, 1 }
        << QStringList();
    // A drop from 7 to 2 resets the mark to 2 with one info line, so 3 is then one press.
    QTest::newRow("count went down: writer started again, the mark only")
        << Files { "0=0\n0.presses=7", "0=0\n0.presses=2", "0=0\n0.presses=2", "0=0\n0.presses=3" }
        << Reads { 0, 0, 0, 1 }
        << QStringList { "info [MIOBoard] Press count of GPIO-0 went down from 7 to 2: counting from there" };
    // The largest signed 64-bit count is accepted as a press.
    QTest::newRow("largest count")
        << Files { "0=0\n0.presses=0", "0=0\n0.presses=9223372036854775807", "0=0\n0.presses=9223372036854775807" }
        << Reads { 0, 1, 0 } << QStringList();
    // A count past 63 bits is rejected, and the warning appears once although two reads find the
    // same line.
    QTest::newRow("count past 63 bits: said once, no press")
        << Files { "0=0\n0.presses=0", "0=0\n0.presses=99999999999999999999", "0=0\n0.presses=99999999999999999999" }
        << Reads { 0, 0, 0 } << QStringList { bad + "0.presses=99999999999999999999" };
    // Signs, hex, a missing value, pin 9 and a non-numeric pin are all rejected in one warning,
    // and the level 1 still reads. The third read gives 1 because count 1 is above the mark 0 kept
    // from the first file.
    QTest::newRow("malformed count lines: levels still read")
        << Files { "0=0\n0.presses=0",
                   "0=1\n0.presses=-1\n0.presses=+2\n0.presses=0x10\n0.presses\n0.presses=\n9.presses=1\nx.presses=1",
                   "0=0\n0.presses=1" }
        << Reads { 0, 1, 1 }
        << QStringList { bad + "0.presses=-1, 0.presses=+2, 0.presses=0x10, 0.presses, 0.presses=, 9.presses=1, "
                               "x.presses=1" };
    // Pin 1's count rising is no press of pin 0.
    QTest::newRow("another pin's count is not this pin's press")
        << Files { "0=0\n0.presses=0\n1.presses=0", "0=0\n0.presses=0\n1.presses=1" } << Reads { 0, 0 }
        << QStringList();
}

void TestMIOBoard::pressCounts()
{
    QFETCH(QList<QByteArray>, files);
    QFETCH(QList<int>, reads);
    QFETCH(QStringList, logged);
    QCOMPARE(files.size(), reads.size());
    QTemporaryDir dir;
    const QString path = dir.filePath("inputs");
    SimulatedBoardSdk sdk;
    LogCapture log;
    QList<int> got;
    for (const QByteArray& text : qAsConst(files)) {
        writeFile(path, text);
        sdk.setInputFile(path); // read again now, not 50 ms later
        quint32 value = 0;
        // A zero return is success. The value is the level or, once per rise of the count, 1 for a
        // counted press.
        QCOMPARE(sdk.gpioGetLevel(0, 0, &value), 0u);
        got.append(int(value));
    }
    QCOMPARE(got, reads);
    for (QString& line : logged)
        line.replace("%1", path);
    // Compared whole, so any extra board line fails the row.
    QCOMPARE(log.matching("[MIOBoard]"), logged);
}

void TestMIOBoard::pressBetweenTwoPolls_data()
{
    QTest::addColumn<bool>("counted");
    QTest::newRow("levels only: lost") << false;
    QTest::newRow("with the count: seen") << true;
}

void TestMIOBoard::pressBetweenTwoPolls()
{
    // The board polls on this thread, so nothing reads while this test
    // writes down and up: as on a machine too busy to poll in time.
    QFETCH(bool, counted);
    QTemporaryDir dir;
    const QString path = dir.filePath("inputs");
    // Without counts the count line becomes a comment, "# 0" or "# 1", so the files differ only in
    // the level.
    const QByteArray count = counted ? "\n0.presses=" : "\n# ";
    writeFile(path, "0=0" + count + "0");
    auto sdk = std::make_shared<SimulatedBoardSdk>();
    sdk->setInputFile(path);
    MIOBoard board(sdk, std::make_shared<ScriptedRunner>());
    board.setGpioDir(0, 1);
    QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
    QVERIFY(changes.wait(1000)); // the first poll's 0
    // Two more polls after the first change, then the spy is cleared so only the press is
    // measured.
    waitPolls(*sdk, 0, 2);
    changes.clear();

    writeFile(path, "0=1" + count + "1");
    // Both writes happen with no event processing between them, so no poll sees level 1.
    writeFile(path, "0=0" + count + "1");
    if (counted)
        QTRY_COMPARE_WITH_TIMEOUT(changes.count(), 2, 2000);
    // More polls change nothing: no press made up, none left over.
    waitPolls(*sdk, 0, 3);
    // With levels alone the press is lost; with the count it arrives as 1 then 0.
    QCOMPARE(changes.count(), counted ? 2 : 0);
    if (counted) {
        QCOMPARE(changes.at(0), (QVariantList { 0, 1 }));
        QCOMPARE(changes.at(1), (QVariantList { 0, 0 }));
    }
}

void TestMIOBoard::brightnessQuery_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("logged");

    // Logged whenever the query yields no text: empty output, white space only, a failed exit or a
    // time-out.
    const QString empty = "[MIOBoard] ERROR: xrandr query returned empty result. Is HDMI-1 connected?";
    QTest::newRow("0.80") << QByteArray("\tBrightness: 0.80\n") << 0 << true << 80 << "";
    QTest::newRow("1.0") << QByteArray("\tBrightness: 1.0") << 0 << true << 100 << "";
    // 0.53 and 0.59 must come back as 53 and 59, not one less.
    QTest::newRow("0.53 rounds") << QByteArray("\tBrightness: 0.53") << 0 << true << 53 << "";
    QTest::newRow("0.59 rounds") << QByteArray("\tBrightness: 0.59") << 0 << true << 59 << "";
    // This row starts like a reading but has no number, and it gives 0 with no error logged.
    QTest::newRow("no number after the colon") << QByteArray("Brightness: bright") << 0 << true << 0 << "";
    QTest::newRow("empty") << QByteArray() << 0 << true << -1 << empty;
    QTest::newRow("white space only") << QByteArray(" \n\t") << 0 << true << -1 << empty;
    QTest::newRow("garbage") << QByteArray("garbage") << 0 << true << -1
                             << "[MIOBoard] ERROR: Failed to parse xrandr response: garbage";
    // Sixteen bytes with a NUL inside. The board's text ends at the NUL, so the message echoes
    // only "Bright".
    QTest::newRow("NUL ends the text") << QByteArray("Bright\0ness: 0.5", 16) << 0 << true << -1
                                       << "[MIOBoard] ERROR: Failed to parse xrandr response: Bright";
    QTest::newRow("exit 1") << QByteArray() << 1 << true << -1 << empty;
    QTest::newRow("time-out") << QByteArray() << -1 << false << -1 << empty;
}

void TestMIOBoard::brightnessQuery()
{
    QFETCH(QByteArray, output);
    QFETCH(int, exitCode);
    QFETCH(bool, finished);
    QFETCH(QString, logged);
    auto runner = std::make_shared<ScriptedRunner>();
    runner->answers.insert(shell, ScriptedRunner::answer(output, exitCode, finished));
    MIOBoard board(std::make_shared<SimulatedBoardSdk>(), runner);
    LogCapture log;
    QTEST(board.displayBrightness(), "percent");
    QCOMPARE(runner->calls.size(), 1);
    QCOMPARE(runner->calls[0].program, shell);
    QCOMPARE(runner->calls[0].arguments, queryArgs);
    // The query runs with a 1000 ms timeout.
    QCOMPARE(runner->calls[0].timeoutMs, 1000);
    if (logged.isEmpty())
        QVERIFY(log.lines(QtCriticalMsg).isEmpty());
    else
        QCOMPARE(log.lines(QtCriticalMsg), QStringList { logged });
}

void TestMIOBoard::setBrightness_data()
{
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<int>("percent");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<QString>("fraction"); // empty: no set command
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QString>("logged");

    // The set command takes a two-decimal fraction: 75 becomes 0.75, 5 becomes 0.05 and 100
    // becomes 1.00.
    QTest::newRow("set") << QByteArray("\tBrightness: 0.80") << 75 << 0 << true << "0.75" << true
                         << "info [MIOBoard] Succesfully changed brighness to: 75";
    // When the queried value equals the request, no set command runs and no signal is sent.
    QTest::newRow("already set") << QByteArray("\tBrightness: 0.75") << 75 << 0 << true << "" << false
                                 << "info [MIOBoard] Display brightness already set to: 75";
    QTest::newRow("a value just set reads back equal")
        << QByteArray("\tBrightness: 0.53") << 53 << 0 << true << "" << false
        << "info [MIOBoard] Display brightness already set to: 53";
    // A failed or timed-out set logs its code, -1 for the time-out, and sends no signal.
    QTest::newRow("exit 1") << QByteArray("\tBrightness: 0.80") << 5 << 1 << true << "0.05" << false
                            << "critical [MIOBoard] ERROR: Failed to set brightness to: 5 code: 1";
    QTest::newRow("set command time-out") << QByteArray("\tBrightness: 0.80") << 100 << -1 << false << "1.00"
                                          << false
                                          << "critical [MIOBoard] ERROR: Failed to set brightness to: 100 code: -1";
    // With no brightness read, no set is tried.
    QTest::newRow("no brightness known") << QByteArray() << 50 << 0 << true << "" << false
                                         << "critical [MIOBoard] ERROR: Failed to find Brightness value in xrandr output";
}

void TestMIOBoard::setBrightness()
{
    QFETCH(QByteArray, current);
    QFETCH(int, percent);
    QFETCH(int, exitCode);
    QFETCH(bool, finished);
    QFETCH(QString, fraction);
    QFETCH(bool, changed);
    QFETCH(QString, logged);
    auto runner = std::make_shared<ScriptedRunner>();
    // The query is answered under /bin/sh and the set under xrandr, so the two calls get different
    // scripts.
    runner->answers.insert(shell, ScriptedRunner::answer(current));
    runner->answers.insert("xrandr", ScriptedRunner::answer(QByteArray(), exitCode, finished));
    MIOBoard board(std::make_shared<SimulatedBoardSdk>(), runner);
    QSignalSpy spy(&board, &MIOBoard::displayBrightnessChanged);
    LogCapture log;
    // Goes through the displayBrightness property's write path.
    board.setProperty("displayBrightness", percent);

    QCOMPARE(spy.count(), changed ? 1 : 0);
    QVERIFY2(log.count(logged) == 1, qPrintable(log.tagged().join('\n')));
    // One call for the query alone, two when a set command followed.
    QCOMPARE(runner->calls.size(), fraction.isEmpty() ? 1 : 2);
    if (!fraction.isEmpty()) {
        QCOMPARE(runner->calls[1].program, QString("xrandr"));
        QCOMPARE(runner->calls[1].arguments,
                 (QStringList { "--output", "HDMI-1", "--brightness", fraction }));
        QCOMPARE(runner->calls[1].timeoutMs, 1000);
    }
}

void TestMIOBoard::stand_inDisplayTool()
{
    // The real child processes against the stand-in tool that whole-program
    // runs put first on PATH.
    const QByteArray source = qgetenv("KVET_SOURCE_DIR");
    // Needs the source tree's sim/bin, which ctest supplies through KVET_SOURCE_DIR.
    if (source.isEmpty())
        QSKIP("KVET_SOURCE_DIR not set (run through ctest)");
    QTemporaryDir dir;
    const QByteArray oldPath = qgetenv("PATH");
    // Prepended so this xrandr is found before any other; the state file in the temporary
    // directory starts out absent.
    qputenv("PATH", source + "/sim/bin:" + oldPath);
    qputenv("KVET_FAKE_XRANDR_STATE", dir.filePath("brightness").toUtf8());
    MIOBoard board(std::make_shared<SimulatedBoardSdk>(), std::make_shared<BoardCommandRunner>());
    // With a fresh state the tool reports 100.
    QCOMPARE(board.displayBrightness(), 100);
    QSignalSpy spy(&board, &MIOBoard::displayBrightnessChanged);
    // Real child processes set the value, and the query then reads 53 back from the tool's state.
    board.setDisplayBrightness(53);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(board.displayBrightness(), 53);
    qputenv("PATH", oldPath);
    qunsetenv("KVET_FAKE_XRANDR_STATE");
}

void TestMIOBoard::commandTimeout()
{
    BoardCommandRunner runner;
    QElapsedTimer clock;
    clock.start();
    // Prints, then sleeps 10 s. With a 300 ms timeout the call must return well within 3 s,
    // unfinished and with exit code -1.
    const BoardCommandRunner::Result slow = runner.run("/bin/sh", { "-c", "echo partial; exec sleep 10" }, 300);
    QVERIFY(clock.elapsed() < 3000);
    QCOMPARE(slow.finished, false);
    QCOMPARE(slow.exitCode, -1);

    // A program that can't be started also counts as unfinished.
    const BoardCommandRunner::Result missing = runner.run("/nonexistent/program", {}, 300);
    QCOMPARE(missing.finished, false);

    // A normal exit keeps its code and its output, even without a trailing newline.
    const BoardCommandRunner::Result failed = runner.run("/bin/sh", { "-c", "printf out; exit 3" }, 1000);
    QCOMPARE(failed.finished, true);
    QCOMPARE(failed.exitCode, 3);
    QCOMPARE(failed.output, QByteArray("out"));
}

QTEST_GUILESS_MAIN(TestMIOBoard)
#include "tst_mioboard.moc"

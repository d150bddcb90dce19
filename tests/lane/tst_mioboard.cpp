// Board I/O over the simulated board, and the display brightness through a
// scripted command runner and, once, through the stand-in display tool.

#include "lane/boardcommandrunner.h"
#include "lane/mioboard.h"
#include "lane/simulatedboardsdk.h"
#include "tests/support/logcapture.h"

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
    struct Call
    {
        QString program;
        QStringList arguments;
        int timeoutMs;
    };

    Result run(const QString& program, const QStringList& arguments, int timeoutMs) override
    {
        calls.append({ program, arguments, timeoutMs });
        return answers.value(program);
    }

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
        const int start = sdk.levelReads(pin);
        QTRY_VERIFY_WITH_TIMEOUT(sdk.levelReads(pin) >= start + polls, 2000);
    }
};

void TestMIOBoard::identification()
{
    auto sdk = std::make_shared<SimulatedBoardSdk>();
    sdk->setStrings("EPC-R3720", "V1.02 \u00e9");
    LogCapture log;
    MIOBoard board(sdk, std::make_shared<ScriptedRunner>());
    QCOMPARE(board.manufacturer(), QString("Advantech"));
    QCOMPARE(board.model(), QString("EPC-R3720"));
    QCOMPARE(board.firmware(), QString("V1.02 \u00e9"));
    QVERIFY(log.contains(QtDebugMsg, "[MIOBoard] SUSI library initialized"));
    QCOMPARE(board.property("firmware").toString(), board.firmware());
}

void TestMIOBoard::sdkInitFailure()
{
    auto sdk = std::make_shared<SimulatedBoardSdk>();
    sdk->setInitStatus(0xFFFFF0FFu);
    LogCapture log;
    MIOBoard board(sdk, std::make_shared<ScriptedRunner>());
    QVERIFY(log.contains(QtCriticalMsg, "[MIOBoard] ERROR: Failed to initialize Susi4 library, code 4294963455"));
    QCOMPARE(board.gpioState(0), -1);
    QVERIFY(log.contains(QtCriticalMsg, "[MIOBoard] ERROR: Failed to get mode for GPIO-0"));

    // The pin stays unwatched: no poll ever reads it.
    QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
    board.setGpioDir(0, 1);
    QVERIFY(log.startingWith("[MIOBoard] ERROR: Failed to get mode for GPIO-0, SUSI_STATUS code").size() == 1);
    QVERIFY(!changes.wait(350));
    QCOMPARE(sdk->levelReads(0), 0);
}

void TestMIOBoard::firstPollAnnouncesLowInput_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("signals");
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
    QVERIFY(SimulatedBoardSdk::parseInputs("0=1\n# loop\n 1 = 1 \n\n", &levels));
    QCOMPARE(levels, (QVector<int> { 1, 1, 0, 0, 0, 0, 0, 0 }));
    QVERIFY(!SimulatedBoardSdk::parseInputs("9=1\nx\n2=y\n3=1", &levels));
    QCOMPARE(levels, (QVector<int> { 1, 1, 0, 1, 0, 0, 0, 0 }));

    QTemporaryDir dir;
    const QString path = dir.filePath("inputs");
    auto sdk = std::make_shared<SimulatedBoardSdk>();
    sdk->setInputFile(path); // missing: levels stay
    MIOBoard board(sdk, std::make_shared<ScriptedRunner>());
    QCOMPARE(board.gpioState(1), 0);
    board.setGpioDir(1, 1);
    QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
    QVERIFY(changes.wait(1000)); // the first poll's 0
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("1=1\n");
    file.close();
    QVERIFY(changes.wait(1000));
    QCOMPARE(changes.last(), (QVariantList { 1, 1 }));
}

void TestMIOBoard::brightnessQuery_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("logged");

    const QString empty = "[MIOBoard] ERROR: xrandr query returned empty result. Is HDMI-1 connected?";
    QTest::newRow("0.80") << QByteArray("\tBrightness: 0.80\n") << 0 << true << 80 << "";
    QTest::newRow("1.0") << QByteArray("\tBrightness: 1.0") << 0 << true << 100 << "";
    QTest::newRow("0.53 rounds") << QByteArray("\tBrightness: 0.53") << 0 << true << 53 << "";
    QTest::newRow("0.59 rounds") << QByteArray("\tBrightness: 0.59") << 0 << true << 59 << "";
    QTest::newRow("no number after the colon") << QByteArray("Brightness: bright") << 0 << true << 0 << "";
    QTest::newRow("empty") << QByteArray() << 0 << true << -1 << empty;
    QTest::newRow("white space only") << QByteArray(" \n\t") << 0 << true << -1 << empty;
    QTest::newRow("garbage") << QByteArray("garbage") << 0 << true << -1
                             << "[MIOBoard] ERROR: Failed to parse xrandr response: garbage";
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

    QTest::newRow("set") << QByteArray("\tBrightness: 0.80") << 75 << 0 << true << "0.75" << true
                         << "info [MIOBoard] Succesfully changed brighness to: 75";
    QTest::newRow("already set") << QByteArray("\tBrightness: 0.75") << 75 << 0 << true << "" << false
                                 << "info [MIOBoard] Display brightness already set to: 75";
    QTest::newRow("a value just set reads back equal")
        << QByteArray("\tBrightness: 0.53") << 53 << 0 << true << "" << false
        << "info [MIOBoard] Display brightness already set to: 53";
    QTest::newRow("exit 1") << QByteArray("\tBrightness: 0.80") << 5 << 1 << true << "0.05" << false
                            << "critical [MIOBoard] ERROR: Failed to set brightness to: 5 code: 1";
    QTest::newRow("set command time-out") << QByteArray("\tBrightness: 0.80") << 100 << -1 << false << "1.00"
                                          << false
                                          << "critical [MIOBoard] ERROR: Failed to set brightness to: 100 code: -1";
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
    runner->answers.insert(shell, ScriptedRunner::answer(current));
    runner->answers.insert("xrandr", ScriptedRunner::answer(QByteArray(), exitCode, finished));
    MIOBoard board(std::make_shared<SimulatedBoardSdk>(), runner);
    QSignalSpy spy(&board, &MIOBoard::displayBrightnessChanged);
    LogCapture log;
    board.setProperty("displayBrightness", percent);

    QCOMPARE(spy.count(), changed ? 1 : 0);
    QVERIFY2(log.count(logged) == 1, qPrintable(log.tagged().join('\n')));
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
    if (source.isEmpty())
        QSKIP("KVET_SOURCE_DIR not set (run through ctest)");
    QTemporaryDir dir;
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", source + "/sim/bin:" + oldPath);
    qputenv("KVET_FAKE_XRANDR_STATE", dir.filePath("brightness").toUtf8());
    MIOBoard board(std::make_shared<SimulatedBoardSdk>(), std::make_shared<BoardCommandRunner>());
    QCOMPARE(board.displayBrightness(), 100);
    QSignalSpy spy(&board, &MIOBoard::displayBrightnessChanged);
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
    const BoardCommandRunner::Result slow = runner.run("/bin/sh", { "-c", "echo partial; exec sleep 10" }, 300);
    QVERIFY(clock.elapsed() < 3000);
    QCOMPARE(slow.finished, false);
    QCOMPARE(slow.exitCode, -1);

    const BoardCommandRunner::Result missing = runner.run("/nonexistent/program", {}, 300);
    QCOMPARE(missing.finished, false);

    const BoardCommandRunner::Result failed = runner.run("/bin/sh", { "-c", "printf out; exit 3" }, 1000);
    QCOMPARE(failed.finished, true);
    QCOMPARE(failed.exitCode, 3);
    QCOMPARE(failed.output, QByteArray("out"));
}

QTEST_GUILESS_MAIN(TestMIOBoard)
#include "tst_mioboard.moc"

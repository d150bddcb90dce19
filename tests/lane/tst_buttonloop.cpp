// The push button and the induction loop on the simulated board: the board
// polls every 100 ms, so each level set here reaches them within a poll.

#include "lane/button.h"
#include "lane/boardcommandrunner.h"
#include "lane/loop.h"
#include "lane/mioboard.h"
#include "lane/simulatedboardsdk.h"
#include "tests/support/logcapture.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using manager::Button;
using manager::Loop;
using manager::MIOBoard;
using manager::SimulatedBoardSdk;

namespace {
// Pin numbers on the simulated board. The "other input" row of levelChanges drives pin 5, which
// neither the button nor the loop watches.
constexpr int buttonPin = 0;
constexpr int loopPin = 1;

// The signals of both objects, by name, in the order they came.
class Recorder : public QObject
{
public:
    // Connects every signal of both objects to a slot that appends the signal's name. A test can
    // then check the exact order of emissions with one QStringList comparison.
    Recorder(Button& button, Loop& loop)
    {
        // The outer lambda captures the name and returns the slot. The name points at a string
        // literal, so it stays valid for as long as the connection does.
        auto record = [this](const char* name) { return [this, name]() { names.append(name); }; };
        connect(&button, &Button::isEnabledChanged, this, record("isEnabledChanged"));
        connect(&button, &Button::isPressedChanged, this, record("isPressedChanged"));
        connect(&button, &Button::lastPressChanged, this, record("lastPressChanged"));
        connect(&button, &Button::pressed, this, record("pressed"));
        connect(&button, &Button::released, this, record("released"));
        connect(&loop, &Loop::isOccupiedChanged, this, record("isOccupiedChanged"));
        connect(&loop, &Loop::vehiclePresent, this, record("vehiclePresent"));
        connect(&loop, &Loop::vehicleLeft, this, record("vehicleLeft"));
    }
    // Tests clear this before the step they check, so earlier emissions from setup or start-up are
    // not part of the comparison.
    QStringList names;
};
} // namespace

class TestButtonLoop : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startUp_data();
    void startUp();
    void levelChanges_data();
    void levelChanges();
    void enableDisable();
    void waitPress();
    void twoWaitsOnePress();

private:
    // Sets a level and waits until the board has announced it.
    void setLevel(int pin, int level);

    // Shared because MIOBoard takes the SDK as a shared pointer, while the test keeps driving
    // levels through the same object.
    std::shared_ptr<SimulatedBoardSdk> m_sdk;
    std::unique_ptr<MIOBoard> m_board;
    std::unique_ptr<Button> m_button;
    std::unique_ptr<Loop> m_loop;
    std::unique_ptr<Recorder> m_recorder;
};

// Builds board, button, loop and recorder, then drives both inputs from 1 to 0. Every test
// therefore starts from an announced rest level and an empty record.
void TestButtonLoop::init()
{
    m_sdk = std::make_shared<SimulatedBoardSdk>();
    // Both levels start at 1 before the board exists. The later drop to 0 is then a real change
    // that the board announces, and setLevel waits for that announcement.
    m_sdk->setLevel(buttonPin, 1);
    m_sdk->setLevel(loopPin, 1);
    m_board.reset(new MIOBoard(m_sdk, std::make_shared<manager::BoardCommandRunner>()));
    m_button.reset(new Button(*m_board, buttonPin));
    m_loop.reset(new Loop(*m_board, loopPin));
    // The recorder exists before the drop, so the falling edges are recorded and then discarded by
    // the clear below.
    m_recorder.reset(new Recorder(*m_button, *m_loop));
    // Both inputs rest at 0 from here on.
    setLevel(buttonPin, 0);
    setLevel(loopPin, 0);
    m_recorder->names.clear();
}

// Releases in reverse order of dependence, recorder first and SDK last, so no object outlives the
// board or objects it holds references to.
void TestButtonLoop::cleanup()
{
    m_recorder.reset();
    m_loop.reset();
    m_button.reset();
    m_board.reset();
    m_sdk.reset();
}

// The spy is created before the level changes so the announcement cannot be missed. One second
// leaves room for about ten 100 ms polls. The last emission must carry exactly this pin and level.
void TestButtonLoop::setLevel(int pin, int level)
{
    QSignalSpy changes(m_board.get(), &MIOBoard::gpioStateChanged);
    m_sdk->setLevel(pin, level);
    QVERIFY(changes.wait(1000));
    QCOMPARE(changes.last(), (QVariantList { pin, level }));
}

// Each row gives the level both pins read when the board is built, whether the button and loop
// report active, and the names recorded over the following polls.
void TestButtonLoop::startUp_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QStringList>("firstPoll");
    // Reading 1 from the start, nothing changes on later polls, so nothing is recorded.
    QTest::newRow("inputs read 1") << 1 << true << QStringList();
    // The board's stored level starts at 1, so a 0 is announced once.
    QTest::newRow("inputs read 0") << 0 << false
                                   << QStringList { "isPressedChanged", "released", "isOccupiedChanged", "vehicleLeft" };
}

// Builds its own SDK, board and objects on the stack, so the level under test is the one read at
// construction.
void TestButtonLoop::startUp()
{
    QFETCH(int, level);
    QFETCH(bool, active);
    QFETCH(QStringList, firstPoll);
    // Drops the fixture built by init, so only this test's board is polling. The cleanup that
    // follows resets pointers that are already empty, which does nothing.
    cleanup();
    auto sdk = std::make_shared<SimulatedBoardSdk>();
    sdk->setLevel(buttonPin, level);
    sdk->setLevel(loopPin, level);
    MIOBoard board(sdk, std::make_shared<manager::BoardCommandRunner>());
    Button button(board, buttonPin);
    Loop loop(board, loopPin);
    // Constructing Button and Loop sets the direction of each pin to 1.
    QCOMPARE(sdk->direction(buttonPin), 1);
    QCOMPARE(sdk->direction(loopPin), 1);
    QCOMPARE(button.isPressed(), active);
    QCOMPARE(loop.isOccupied(), active);
    QCOMPARE(button.isEnabled(), true);
    QVERIFY(!button.lastPress().isValid());

    Recorder recorder(button, loop);
    // Reads of the loop pin count polls. Waiting for three more reads means several polls have
    // passed since the recorder was attached, so any change announcement has come.
    const int reads = sdk->levelReads(loopPin);
    QTRY_VERIFY_WITH_TIMEOUT(sdk->levelReads(loopPin) >= reads + 3, 2000);
    // For the row "inputs read 0", the button's signals come before the loop's, each with the
    // state change first.
    QCOMPARE(recorder.names, firstPoll);
    QCOMPARE(button.isPressed(), active);
    QCOMPARE(loop.isOccupied(), active);
}

// Columns: whether the button is enabled, the pin driven, the names expected on the rise to 1 and
// on the fall to 0, and an info line expected once on the rise. An empty line means no log check.
void TestButtonLoop::levelChanges_data()
{
    QTest::addColumn<bool>("buttonEnabled");
    QTest::addColumn<int>("pin");
    QTest::addColumn<QStringList>("onHigh");
    QTest::addColumn<QStringList>("onLow");
    QTest::addColumn<QString>("loggedHigh");

    QTest::newRow("press and release") << true << buttonPin
                                       << QStringList { "lastPressChanged", "isPressedChanged", "pressed" }
                                       << QStringList { "isPressedChanged", "released" }
                                       << "info [Button] User Button state changed : pressed";
    // A disabled button reports neither edge and never counts as pressed.
    QTest::newRow("disabled button ignored") << false << buttonPin << QStringList() << QStringList() << "";
    QTest::newRow("vehicle present and left")
        << true << loopPin << QStringList { "isOccupiedChanged", "vehiclePresent" }
        << QStringList { "isOccupiedChanged", "vehicleLeft" } << "info [Loop] Magnetic Loop state changed : occupied";
    // Disabling acts on the button only; the loop still reports both edges.
    QTest::newRow("loop still reports with the button disabled")
        << false << loopPin << QStringList { "isOccupiedChanged", "vehiclePresent" }
        << QStringList { "isOccupiedChanged", "vehicleLeft" } << "";
    QTest::newRow("other input") << true << 5 << QStringList() << QStringList() << "";
}

void TestButtonLoop::levelChanges()
{
    QFETCH(bool, buttonEnabled);
    QFETCH(int, pin);
    QFETCH(QStringList, onHigh);
    QFETCH(QStringList, onLow);
    QFETCH(QString, loggedHigh);
    // Pin 5 is given a direction and a known 0 first, so the rise below is a change the board
    // announces. The comma operator keeps both calls under the if.
    if (pin != buttonPin && pin != loopPin)
        m_board->setGpioDir(pin, 1), setLevel(pin, 0);
    // Disabled before the clear, so the isEnabledChanged this emits is not part of the comparison.
    if (!buttonEnabled)
        m_button->disable();
    m_recorder->names.clear();
    // Taken before the rise: lastPress and lastChange must not be earlier than this.
    const QDateTime before = QDateTime::currentDateTime();

    LogCapture log;
    setLevel(pin, 1);
    QCOMPARE(m_recorder->names, onHigh);
    if (!loggedHigh.isEmpty())
        QCOMPARE(log.count(loggedHigh), 1);
    // Pressed only for an enabled button on its own pin; occupied only when the loop pin was
    // driven.
    const bool button = pin == buttonPin && buttonEnabled;
    const bool loop = pin == loopPin;
    QCOMPARE(m_button->isPressed(), button);
    QCOMPARE(m_loop->isOccupied(), loop);
    QCOMPARE(m_button->lastPress().isValid(), button);
    if (button)
        QVERIFY(m_button->lastPress() >= before);
    if (loop)
        QVERIFY(m_loop->lastChange() >= before);
    const QDateTime lastPress = m_button->lastPress();
    const QDateTime lastChange = m_loop->lastChange();

    m_recorder->names.clear();
    setLevel(pin, 0);
    QCOMPARE(m_recorder->names, onLow);
    QCOMPARE(m_button->isPressed(), false);
    QCOMPARE(m_loop->isOccupied(), false);
    QCOMPARE(m_button->lastPress(), lastPress); // a release keeps it
    if (loop)
        QVERIFY(m_loop->lastChange() >= lastChange);
}

// enable() on an enabled button emits nothing and logs nothing. Two disable() calls emit
// isEnabledChanged once.
void TestButtonLoop::enableDisable()
{
    LogCapture log;
    m_button->enable(); // already enabled
    QCOMPARE(m_recorder->names, QStringList());
    m_button->disable();
    m_button->disable();
    QCOMPARE(m_recorder->names, QStringList { "isEnabledChanged" });
    QVERIFY(log.contains(QtInfoMsg, "[Button] User button disabled"));
    QCOMPARE(m_button->isEnabled(), false);

    // Pressed while disabled: enabling does not read the input again, the
    // next change decides.
    setLevel(buttonPin, 1);
    m_button->enable();
    QVERIFY(log.contains(QtInfoMsg, "[Button] User button enabled"));
    QCOMPARE(m_button->isPressed(), false);
    m_recorder->names.clear();
    setLevel(buttonPin, 0);
    // The release is reported with both signals even though the press before it never was.
    QCOMPARE(m_recorder->names, (QStringList { "isPressedChanged", "released" }));
}

// The test reads state() as 0 while pending, 1 once resolved and 2 once rejected.
void TestButtonLoop::waitPress()
{
    // A press resolves, and the timer never fires afterwards.
    Deferred<> pressed = m_button->waitPress(1);
    setLevel(buttonPin, 1);
    // Resolved within the same poll announcement that setLevel waited for.
    QCOMPARE(pressed.state(), 1);

    // Without a press it is rejected when its time runs out.
    QElapsedTimer clock;
    clock.start();
    // The input is already at 1, so no rising edge follows and only the 1 s timer can settle this
    // wait.
    Deferred<> timedOut = m_button->waitPress(1);
    QTRY_COMPARE_WITH_TIMEOUT(timedOut.state(), 2, 3000);
    // 900 ms rather than 1000 allows for timer imprecision while still showing the timeout was
    // honoured.
    QVERIFY(clock.elapsed() >= 900);
    // The first wait, already resolved, is left as it was.
    QCOMPARE(pressed.state(), 1);

    // Below 1 second: only a press settles it.
    Deferred<> untimed = m_button->waitPress(0);
    // A fall is not a press, so the wait stays pending.
    setLevel(buttonPin, 0);
    QCOMPARE(untimed.state(), 0);
    setLevel(buttonPin, 1);
    QCOMPARE(untimed.state(), 1);
    // Every wait's timer is gone.
    QTRY_COMPARE_WITH_TIMEOUT(m_button->findChildren<QTimer*>().size(), 0, 1000);
}

void TestButtonLoop::twoWaitsOnePress()
{
    // With 0 the first wait has no timer, so only a press can settle it.
    Deferred<> first = m_button->waitPress(0);
    Deferred<> second = m_button->waitPress(1);
    setLevel(buttonPin, 1);
    QCOMPARE(first.state(), 1);
    // The press handlers went with the first press: the second wait ends by
    // its own timer.
    QCOMPARE(second.state(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), 2, 3000);
}

QTEST_GUILESS_MAIN(TestButtonLoop)
#include "tst_buttonloop.moc"

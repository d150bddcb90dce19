// The simulated lane's equipment controls over a private broker: board
// inputs reaching the terminal's simulated board through the inputs file,
// and the barrier controller's fault injection.

#include "lane/button.h"
#include "lane/boardcommandrunner.h"
#include "lane/loop.h"
#include "lane/mioboard.h"
#include "lane/simulatedboardsdk.h"
#include "sim/barriersim.h"
#include "sim/laneequipmentsim.h"
#include "tests/card/lanefixture.h"
#include "tests/support/logcapture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using BarrierCheck = std::function<bool(const BarrierSim&)>;
// Drives the lane equipment simulator over a private MQTT broker and checks two effects. Messages
// under sim/board reach a terminal-side board that polls the inputs file the simulator writes.
// Messages under sim/barrier change the barrier simulator's state or its server. initTestCase
// builds one broker, two clients, the barrier and the equipment for the whole run, and every test
// shares them, so state left by one test or data row is seen by the next. Each control is
// published by the raw client and synced through the simulator's client before any check, which is
// why results are compared at once with no wait.
Q_DECLARE_METATYPE(BarrierCheck)

class TestLaneEquipment : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void boardInputsReachTheBoard();
    void barrierControls_data();
    void barrierControls();
    void barrierServerStopStart();

private:
    // Publishes at QoS 1, not retained, then syncs through the simulator's client, and is true
    // only if both succeed. Callers compare errors and barrier state right after, so the sync step
    // is what lets those checks see the control already handled.
    bool control(const QString& topic, const QByteArray& payload)
    {
        return m_raw->publish(payload, topic, 1, false) && syncThrough(*m_raw, *m_simClient);
    }

    MosquittoBroker m_broker;
    QTemporaryDir m_dir;
    std::unique_ptr<manager::MqttClient> m_simClient;
    std::unique_ptr<manager::MqttClient> m_raw;
    std::unique_ptr<BarrierSim> m_barrier;
    // Holds the simulator client by reference and the barrier by pointer, so it must be reset
    // before either of them.
    std::unique_ptr<LaneEquipmentSim> m_equipment;
};

void TestLaneEquipment::initTestCase()
{
    QVERIFY2(m_broker.start(), qPrintable(m_broker.errorString()));
    m_simClient = makeClient(m_broker, "equipment");
    m_raw = makeClient(m_broker, "raw");
    m_barrier.reset(new BarrierSim);
    // No motion time, so open and close reach their phase before the check that follows the
    // control.
    m_barrier->setMotionMs(0);
    QVERIFY(m_barrier->start());
    LaneEquipmentSim::Options options;
    // The same path the board test gives its simulated board, so levels and press counts written
    // here are what that board reads.
    options.boardFile = m_dir.filePath("board-inputs");
    m_equipment.reset(new LaneEquipmentSim(*m_simClient, m_barrier.get(), options));
    m_equipment->start();
    QVERIFY(connectClient(*m_simClient));
    QVERIFY(connectClient(*m_raw));
    // A round trip through both clients, so the simulator's subscriptions are in place before the
    // first test publishes.
    QVERIFY(syncThrough(*m_raw, *m_simClient));
}

void TestLaneEquipment::cleanupTestCase()
{
    // Equipment goes first because it refers to the simulator client and the barrier, which must
    // outlive it.
    m_equipment.reset();
    m_barrier.reset();
    m_raw.reset();
    m_simClient.reset();
    m_broker.stop();
}

void TestLaneEquipment::boardInputsReachTheBoard()
{
    // What the terminal builds with KVET_BOARD=sim:<file>.
    auto sdk = std::make_shared<manager::SimulatedBoardSdk>();
    sdk->setInputFile(m_dir.filePath("board-inputs"));
    manager::MIOBoard board(sdk, std::make_shared<manager::BoardCommandRunner>());
    manager::Button button(board, LaneEquipmentSim::buttonPin);
    manager::Loop loop(board, LaneEquipmentSim::loopPin);
    QSignalSpy left(&loop, &manager::Loop::vehicleLeft);
    QVERIFY(left.wait(1000)); // the first poll's 0

    QSignalSpy present(&loop, &manager::Loop::vehiclePresent);
    // The loop takes "1" and "false" and the button "on" and "off". Each reaches the board only on
    // its next read of the file, hence the timed waits.
    QVERIFY(control("sim/board/loop", "1"));
    QTRY_COMPARE_WITH_TIMEOUT(present.count(), 1, 2000);
    QSignalSpy pressed(&button, &manager::Button::pressed);
    QVERIFY(control("sim/board/button", "on"));
    QTRY_COMPARE_WITH_TIMEOUT(pressed.count(), 1, 2000);
    QVERIFY(control("sim/board/loop", "false"));
    QTRY_COMPARE_WITH_TIMEOUT(left.count(), 2, 2000);
    QCOMPARE(m_equipment->input(LaneEquipmentSim::buttonPin), 1);
    QCOMPARE(m_equipment->input(LaneEquipmentSim::loopPin), 0);
    QSignalSpy released(&button, &manager::Button::released);
    QVERIFY(control("sim/board/button", "off"));
    QTRY_COMPARE_WITH_TIMEOUT(released.count(), 1, 2000);

    // Down and up before the board polls again (it polls on this thread): the
    // count in the file still carries the press, once.
    QVERIFY(m_equipment->setInput(LaneEquipmentSim::buttonPin, 1));
    QVERIFY(m_equipment->setInput(LaneEquipmentSim::buttonPin, 0));
    QVERIFY(m_equipment->setInput(LaneEquipmentSim::buttonPin, 0)); // no rise, no press
    // One press from the "on" control and one from this rise give 2; the repeated 0 adds none.
    QCOMPARE(m_equipment->presses(LaneEquipmentSim::buttonPin), 2);
    QFile file(m_dir.filePath("board-inputs"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // Pin 0 reads low yet carries two presses, and pin 1 carries the loop's single rise.
    QVERIFY2(text.contains("\n0=0\n") && text.contains("\n0.presses=2\n") && text.contains("\n1.presses=1\n"),
             text.constData());
    // The board finds the count up by one and reports a press it never saw as a level, then the
    // low level as a release.
    QTRY_COMPARE_WITH_TIMEOUT(released.count(), 2, 2000);
    QCOMPARE(pressed.count(), 2);

    QSignalSpy errors(m_equipment.get(), &LaneEquipmentSim::controlError);
    // Pin 9 is refused and "maybe" is no boolean. Each raises one controlError while the publish
    // itself still succeeds.
    QVERIFY(control("sim/board/gpio/9", "1"));
    QVERIFY(control("sim/board/loop", "maybe"));
    QCOMPARE(errors.count(), 2);
}

void TestLaneEquipment::barrierControls_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("accepted");
    // Rows run in order against the one shared barrier, so a row may rest on the row before.
    // "homing cleared" follows "homing", and "bad loop word" expects loopA still at the 0x1000
    // that the short-circuit row set.
    QTest::addColumn<BarrierCheck>("check");

    using Check = BarrierCheck;
    QTest::newRow("homing") << "homing" << QByteArray("1") << true
                            << Check([](const BarrierSim& b) { return b.statusWord() & BarrierSim::HomingBit; });
    QTest::newRow("homing cleared") << "homing" << QByteArray("off") << true << Check([](const BarrierSim& b) {
        return !(b.statusWord() & BarrierSim::HomingBit) && (b.statusWord() & BarrierSim::ReadyBit);
    });
    QTest::newRow("loop A short-circuit") << "loopA" << QByteArray("short") << true
                                          << Check([](const BarrierSim& b) { return b.loopA() == 0x1000; });
    QTest::newRow("loop B word") << "loopB" << QByteArray("0x3001") << true
                                 << Check([](const BarrierSim& b) { return b.loopB() == 0x3001; });
    QTest::newRow("open") << "open" << QByteArray() << true
                          << Check([](const BarrierSim& b) { return b.phase() == BarrierSim::Open; });
    QTest::newRow("close") << "close" << QByteArray() << true
                           << Check([](const BarrierSim& b) { return b.phase() == BarrierSim::Closed; });
    QTest::newRow("bad loop word") << "loopA" << QByteArray("sideways") << false
                                   << Check([](const BarrierSim& b) { return b.loopA() == 0x1000; });
    QTest::newRow("unknown topic") << "jump" << QByteArray() << false << Check([](const BarrierSim&) { return true; });
}

void TestLaneEquipment::barrierControls()
{
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(bool, accepted);
    QFETCH(BarrierCheck, check);
    QSignalSpy errors(m_equipment.get(), &LaneEquipmentSim::controlError);
    QVERIFY(control("sim/barrier/" + topic, payload));
    // An accepted row must raise no controlError; a rejected one must raise at least one.
    QCOMPARE(errors.isEmpty(), accepted);
    // Checked on the shared barrier, so a rejected control has to leave the previous row's state
    // in place.
    QVERIFY(check(*m_barrier));
}

void TestLaneEquipment::barrierServerStopStart()
{
    QVERIFY(control("sim/barrier/stop", QByteArray()));
    QVERIFY(!m_barrier->isListening());
    // Taken while stopped, because start must listen again on this same port.
    const quint16 port = m_barrier->port();
    QVERIFY(control("sim/barrier/start", QByteArray()));
    QVERIFY(m_barrier->isListening());
    QCOMPARE(m_barrier->port(), port);
}

QTEST_GUILESS_MAIN(TestLaneEquipment)
#include "tst_laneequipment.moc"

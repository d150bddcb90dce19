// The barrier against the simulated controller on a loopback Modbus TCP port.

#include "core/config.h"
#include "lane/barrier.h"
#include "sim/barriersim.h"
#include "tests/support/logcapture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using manager::Barrier;

namespace {
constexpr quint32 closedReady = BarrierSim::ClosedBit | BarrierSim::ReadyBit;
}

class TestBarrier : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void parseUrl_data();
    void parseUrl();
    void readWords_data();
    void readWords();
    void statusWords_data();
    void statusWords();
    void openAndClose();
    void openWhileDisconnected();
    void serverRestartReconnects();
    void failedReadsKeepState_data();
    void failedReadsKeepState();
    void invalidUrl_data();
    void invalidUrl();
    void invalidUrlWhileConnected();
    void addressLoggedWithoutPassword_data();
    void addressLoggedWithoutPassword();
    void settingsChangeKeepsConnection();

private:
    // A barrier connected to a fresh simulator.
    void connectBarrier();
    // Puts words into the controller and returns once the barrier has read
    // them (the loop B occupied bit flips with every call as a marker).
    void apply(quint32 status, quint16 loopA = 0);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<BarrierSim> m_sim;
    std::unique_ptr<Barrier> m_barrier;
    quint16 m_marker = 0;
};

void TestBarrier::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_sim.reset(new BarrierSim);
    m_sim->setMotionMs(200);
    m_sim->setDwellMs(300);
    QVERIFY(m_sim->start());
    const QVariantMap defaults { { "barrier/url", m_sim->url() },
                                 { "barrier/timeout", 300 },
                                 { "barrier/retries", 0 },
                                 { "barrier/unitId", 1 } };
    m_config.reset(new Config(m_dir->filePath("gui.conf"), defaults));
    m_marker = 0;
}

void TestBarrier::cleanup()
{
    m_barrier.reset();
    m_sim.reset();
    m_config.reset();
    m_dir.reset();
}

void TestBarrier::connectBarrier()
{
    m_barrier.reset(new Barrier(*m_config));
    QTRY_COMPARE_WITH_TIMEOUT(m_barrier->state(), Barrier::Ready, 5000);
    // The first poll has the closed boom.
    apply(closedReady);
}

void TestBarrier::apply(quint32 status, quint16 loopA)
{
    QSignalSpy marker(m_barrier.get(), &Barrier::loopBChanged);
    m_marker ^= BarrierSim::LoopOccupied;
    m_sim->setStatusOverride(status);
    m_sim->setLoopA(loopA);
    m_sim->setLoopB(m_marker);
    QVERIFY(marker.wait(3000));
}

void TestBarrier::parseUrl_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("host and port") << "10.0.0.5:502" << "10.0.0.5" << 502;
    QTest::newRow("scheme kept") << "modbus://gate:1502" << "gate" << 1502;
    QTest::newRow("no port") << "10.0.0.5" << "10.0.0.5" << -1;
}

void TestBarrier::parseUrl()
{
    QFETCH(QString, text);
    const QUrl url = Barrier::parseUrl(text);
    QTEST(url.host(), "host");
    QTEST(url.port(), "port");
}

void TestBarrier::readWords_data()
{
    QTest::addColumn<QVector<quint16>>("values");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("count");
    QTest::addColumn<quint32>("word");
    const QVector<quint16> six { 0x0080, 0x0001, 0, 0, 0x1001, 0x0001 };
    QTest::newRow("status word") << six << 0 << 2 << 0x00800001u;
    QTest::newRow("single value") << six << 4 << 1 << 0x1001u;
    QTest::newRow("count 0") << six << 0 << 0 << 0u;
    QTest::newRow("short reply: loop words missing") << QVector<quint16> { 0x0080, 0x0001 } << 4 << 1 << 0u;
    QTest::newRow("short reply: half a status word") << QVector<quint16> { 0x0080 } << 0 << 2 << 0u;
    QTest::newRow("empty unit") << QVector<quint16>() << 0 << 2 << 0u;
}

void TestBarrier::readWords()
{
    QFETCH(QVector<quint16>, values);
    QFETCH(int, index);
    QFETCH(int, count);
    const QModbusDataUnit unit(QModbusDataUnit::HoldingRegisters, 1, values);
    QTEST(Barrier::readWords(unit, index, count), "word");
}

void TestBarrier::statusWords_data()
{
    QTest::addColumn<quint32>("status");
    QTest::addColumn<quint16>("loopA");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("isOpen");
    QTest::addColumn<int>("stateChanges");
    QTest::addColumn<QString>("logged");

    const int ready = Barrier::Ready, busy = Barrier::Busy, error = Barrier::Error;
    QTest::newRow("ready, open") << 0x00800001u << quint16(0) << ready << "" << true << 0 << "";
    QTest::newRow("closed wins over open") << 0x00900001u << quint16(0) << ready << "" << false << 0 << "";
    QTest::newRow("error present, then ready") << 0x00100003u << quint16(0) << ready << "" << false << 2 << "";
    QTest::newRow("error present") << 0x00100002u << quint16(0) << error << "Error present" << false << 1 << "";
    QTest::newRow("error and homing: the later wins")
        << 0x00100006u << quint16(0) << error << "Homing not performed" << false << 2 << "";
    QTest::newRow("temperature") << 0x00100010u << quint16(0) << error << "Control temperature exceeded" << false
                                 << 1 << "";
    QTest::newRow("closing at 45 degrees") << 0x2D200000u << quint16(0) << busy << "Closing" << false << 1
                                           << "info [Barrier] Boom is closing : 45 degrees";
    QTest::newRow("opening at 30 degrees") << 0x1E400000u << quint16(0) << busy << "Opening" << false << 1
                                           << "info [Barrier] Boom is opening : 30 degrees";
    QTest::newRow("loop A short-circuit") << closedReady << quint16(0x1000) << error << "Loop A short-circuit"
                                          << false << 1 << "info [Barrier] Loop A changed : 1000";
    QTest::newRow("loop A short-circuit and error")
        << closedReady << quint16(0x9000) << error << "Loop A error" << false << 2 << "";
    QTest::newRow("loop A inactive hides its faults")
        << closedReady << quint16(0x3001) << ready << "" << false << 0 << "warning [Barrier] WARN: Loop A is inactive";
}

void TestBarrier::statusWords()
{
    QFETCH(quint32, status);
    QFETCH(quint16, loopA);
    QFETCH(QString, reason);
    QFETCH(int, stateChanges);
    QFETCH(QString, logged);

    connectBarrier();
    QCOMPARE(m_barrier->state(), Barrier::Ready);
    QCOMPARE(m_barrier->isOpen(), false);

    LogCapture log;
    QSignalSpy states(m_barrier.get(), &Barrier::stateChanged);
    QSignalSpy opened(m_barrier.get(), &Barrier::barrierOpened);
    QSignalSpy loopAChanged(m_barrier.get(), &Barrier::loopAChanged);
    apply(status, loopA);

    QTEST(int(m_barrier->state()), "state");
    QCOMPARE(m_barrier->reason(), reason);
    QTEST(m_barrier->isOpen(), "isOpen");
    QCOMPARE(m_barrier->active(), m_barrier->state() == Barrier::Ready || m_barrier->state() == Barrier::Busy);
    QCOMPARE(states.count(), stateChanges);
    QCOMPARE(opened.count(), m_barrier->isOpen() ? 1 : 0);
    QCOMPARE(m_barrier->loopA(), bool(loopA & 1));
    QCOMPARE(loopAChanged.count(), (loopA & 1) ? 1 : 0);
    if (!logged.isEmpty())
        QCOMPARE(log.count(logged), 1);

    // The same words again change nothing, even after the state moved on.
    states.clear();
    log.clear();
    QSignalSpy marker(m_barrier.get(), &Barrier::loopBChanged);
    m_marker ^= BarrierSim::LoopOccupied;
    m_sim->setLoopB(m_marker);
    QVERIFY(marker.wait(3000));
    QCOMPARE(states.count(), 0);
    QVERIFY(log.matching("[Barrier] Boom").isEmpty());
}

void TestBarrier::openAndClose()
{
    m_sim->clearStatusOverride();
    m_barrier.reset(new Barrier(*m_config));
    QTRY_COMPARE_WITH_TIMEOUT(m_barrier->state(), Barrier::Ready, 5000);
    QSignalSpy opened(m_barrier.get(), &Barrier::barrierOpened);
    QSignalSpy closed(m_barrier.get(), &Barrier::barrierClosed);

    Deferred<> result = m_barrier->open();
    QTRY_COMPARE_WITH_TIMEOUT(result.state(), 1, 3000);
    QCOMPARE(m_barrier->isOpen(), true);
    QVERIFY(m_barrier->lastChange().isValid());
    QCOMPARE(opened.count(), 1);
    QCOMPARE(m_sim->commands(), QList<int> { 1 });

    // The controller closes the boom after its dwell; the poll reports it.
    QVERIFY(closed.wait(6000));
    QCOMPARE(m_barrier->isOpen(), false);
    QCOMPARE(opened.count(), 1);
    QCOMPARE(m_barrier->state(), Barrier::Ready);

    // A close command is written as 2 and leaves isOpen to the poll.
    m_sim->setDwellMs(-1);
    m_barrier->open();
    QTRY_COMPARE_WITH_TIMEOUT(m_sim->phase(), BarrierSim::Open, 3000);
    // Let a poll see the open boom: an unchanged word would be ignored.
    const int replies = m_sim->repliesSent();
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->repliesSent() >= replies + 2, 5000);
    Deferred<> closing = m_barrier->close();
    QTRY_COMPARE_WITH_TIMEOUT(closing.state(), 1, 3000);
    QCOMPARE(m_sim->commands(), (QList<int> { 1, 1, 2 }));
    QVERIFY(closed.wait(6000));
    QCOMPARE(closed.count(), 2);
}

void TestBarrier::openWhileDisconnected()
{
    m_sim->stop();
    LogCapture log;
    m_barrier.reset(new Barrier(*m_config));
    QTRY_COMPARE_WITH_TIMEOUT(m_barrier->state(), Barrier::Error, 5000);
    QCOMPARE(m_barrier->reason(), QString("Disconnected"));
    QSignalSpy opened(m_barrier.get(), &Barrier::barrierOpened);

    Deferred<> result = m_barrier->open();
    QCOMPARE(result.state(), 2); // at once
    QVERIFY(log.contains(QtCriticalMsg, "[Barrier] ERROR: Not connected"));
    QCOMPARE(m_barrier->isOpen(), false);
    QCOMPARE(opened.count(), 0);
    QCOMPARE(m_sim->commands(), QList<int>());
}

void TestBarrier::serverRestartReconnects()
{
    connectBarrier();
    // A fault the controller keeps reporting across the outage.
    apply(BarrierSim::ClosedBit | BarrierSim::HomingBit);
    QCOMPARE(m_barrier->reason(), QString("Homing not performed"));

    LogCapture log;
    m_sim->stop();
    QTRY_COMPARE_WITH_TIMEOUT(m_barrier->reason(), QString("Disconnected"), 5000);
    QCOMPARE(m_barrier->state(), Barrier::Error);
    QVERIFY(log.count("info [Barrier] Disconnected from : tcp://" + m_sim->url()) >= 1);

    QVERIFY(m_sim->start());
    // Ready lasts only until the first poll brings the fault back: looked
    // for among the states passed through, which a slow machine may pass
    // between two looks.
    QList<Barrier::State> states;
    connect(m_barrier.get(), &Barrier::stateChanged, this, [&]() { states.append(m_barrier->state()); });
    QTRY_VERIFY_WITH_TIMEOUT(states.contains(Barrier::Ready), 8000);
    QVERIFY(log.count("info [Barrier] Connected to : tcp://" + m_sim->url()) >= 1);
    // The same word as before the outage is applied again: the fault shows.
    QTRY_COMPARE_WITH_TIMEOUT(m_barrier->reason(), QString("Homing not performed"), 3000);
    QCOMPARE(m_barrier->state(), Barrier::Error);

    apply(closedReady);
    QCOMPARE(m_barrier->state(), Barrier::Ready);
    QCOMPARE(m_barrier->reason(), QString());
    QVERIFY(states.count() >= 3);
    disconnect(m_barrier.get(), &Barrier::stateChanged, this, nullptr);
}

void TestBarrier::failedReadsKeepState_data()
{
    QTest::addColumn<bool>("delayed");
    QTest::newRow("reply past the time-out") << true;
    QTest::newRow("exception reply") << false;
}

void TestBarrier::failedReadsKeepState()
{
    QFETCH(bool, delayed);
    connectBarrier();
    apply(BarrierSim::OpenBit | BarrierSim::ReadyBit, BarrierSim::LoopOccupied);
    QCOMPARE(m_barrier->isOpen(), true);
    QCOMPARE(m_barrier->loopA(), true);

    LogCapture log;
    QSignalSpy states(m_barrier.get(), &Barrier::stateChanged);
    QSignalSpy openChanges(m_barrier.get(), &Barrier::isOpenChanged);
    QSignalSpy loopChanges(m_barrier.get(), &Barrier::loopAChanged);
    if (delayed)
        m_sim->setReplyDelayMs(800);
    else
        m_sim->setExceptionReplies(true);
    // Two failed reads in a row: the poll goes on after a failure.
    QTRY_VERIFY_WITH_TIMEOUT(log.startingWith("[Barrier] ERROR: Read failed : ").size() >= 2, 8000);
    QCOMPARE(m_barrier->state(), Barrier::Ready);
    QCOMPARE(m_barrier->isOpen(), true);
    QCOMPARE(m_barrier->loopA(), true);
    QCOMPARE(states.count(), 0);
    QCOMPARE(openChanges.count(), 0);
    QCOMPARE(loopChanges.count(), 0);

    m_sim->setReplyDelayMs(0);
    m_sim->setExceptionReplies(false);
    apply(closedReady);
    QCOMPARE(m_barrier->isOpen(), false);
}

void TestBarrier::invalidUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("logged");
    QTest::newRow("empty") << "" << "[Barrier] ERROR: Invalid URL :  (no host)";
    QTest::newRow("no port") << "127.0.0.1" << "[Barrier] ERROR: Invalid URL : 127.0.0.1 (no valid port)";
    QTest::newRow("port too big") << "127.0.0.1:70000"
                                  << "[Barrier] ERROR: Invalid URL : 127.0.0.1:70000 (Invalid port or port number out of range";
    QTest::newRow("no host") << "tcp://:502" << "[Barrier] ERROR: Invalid URL : tcp://:502 (no host)";
    QTest::newRow("port 0") << "127.0.0.1:0" << "[Barrier] ERROR: Invalid URL : 127.0.0.1:0 (no valid port)";
    // The password of the user info never reaches the log, nor does the
    // parser's own error text, which repeats it.
    QTest::newRow("password, no port") << "tcp://op:secret@127.0.0.1"
                                       << "[Barrier] ERROR: Invalid URL : tcp://op:********@127.0.0.1 (no valid port)";
    QTest::newRow("password without a scheme, port too big")
        << "op:secret@127.0.0.1:70000"
        << "[Barrier] ERROR: Invalid URL : op:********@127.0.0.1:70000 (Invalid port or port number out of range)";
    QTest::newRow("password, bad host") << "tcp://op:secret@127.0 0.1:502"
                                        << "[Barrier] ERROR: Invalid URL : tcp://op:********@127.0 0.1:502 (Invalid "
                                           "hostname (contains invalid characters))";
}

void TestBarrier::invalidUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, logged);
    m_config->set("barrier/url", url);
    LogCapture log;
    m_barrier.reset(new Barrier(*m_config));
    QCOMPARE(m_barrier->state(), Barrier::Error);
    QCOMPARE(m_barrier->reason(), QString("Invalid URL"));
    QVERIFY2(log.startingWith(logged).size() == 1, qPrintable(log.all().join('\n')));
    QVERIFY(log.matching("secret").isEmpty());
    QCOMPARE(m_barrier->open().state(), 2);

    // A usable address later connects.
    m_config->set("barrier/url", m_sim->url());
    QTRY_COMPARE_WITH_TIMEOUT(m_barrier->state(), Barrier::Ready, 5000);
}

void TestBarrier::invalidUrlWhileConnected()
{
    connectBarrier();
    LogCapture log;
    m_config->set("barrier/url", "");
    // The working connection stays until it breaks; then no reconnection to
    // an address that cannot work.
    QCOMPARE(log.startingWith("[Barrier] ERROR: Invalid URL : ").size(), 1);
    QCOMPARE(m_barrier->state(), Barrier::Ready);
    m_sim->stop();
    QTRY_COMPARE_WITH_TIMEOUT(m_barrier->reason(), QString("Invalid URL"), 5000);
    QCOMPARE(m_barrier->state(), Barrier::Error);
    QVERIFY(m_sim->start());
    QVERIFY(!QTest::qWaitFor([this]() { return m_barrier->state() != Barrier::Error; }, 6000));
    QCOMPARE(m_sim->connectionCount(), 0);
}

void TestBarrier::addressLoggedWithoutPassword_data()
{
    // "%1" stands for the simulator's "127.0.0.1:port".
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("address"); // as the barrier's lines show it
    QTest::addColumn<bool>("connects");
    QTest::newRow("no scheme") << "op:barpass-Jq7sK4@%1" << "tcp://%1" << true;
    QTest::newRow("scheme") << "tcp://op:barpass-Jq7sK4@%1" << "tcp://%1" << true;
    QTest::newRow("authority first") << "//op:barpass-Jq7sK4@%1" << "//%1" << true;
    QTest::newRow("scheme, :// in the path") << "tcp://op:barpass-Jq7sK4@%1/a://b" << "tcp://%1/a://b" << true;
    // With a "//" and no "://" the value is parsed as it stands: "op" reads
    // as the scheme and the rest as a path, so there is no host.
    QTest::newRow("no scheme, // in the path")
        << "op:barpass-Jq7sK4@%1/x//y" << "op:********@%1/x//y" << false;
    QTest::newRow("no scheme, // in the query")
        << "op:barpass-Jq7sK4@%1?a//b" << "op:********@%1?a//b" << false;
    QTest::newRow("no scheme, :// in the path")
        << "op:barpass-Jq7sK4@%1/a://b" << "op:********@%1/a://b" << false;
}

// Whatever form the address has, the barrier's own lines never show the
// password: not while it sets up, connects and loses the controller, nor
// when it cannot use the address.
void TestBarrier::addressLoggedWithoutPassword()
{
    QFETCH(QString, url);
    QFETCH(QString, address);
    QFETCH(bool, connects);
    url = url.arg(m_sim->url());
    address = address.arg(m_sim->url());
    m_config->set("barrier/url", url);
    LogCapture log;
    m_barrier.reset(new Barrier(*m_config));
    QVERIFY2(log.contains(QtInfoMsg, "[Barrier] Initializing client : address=" + address
                                         + ", timeout=300 msec, retries=0"),
             qPrintable(log.all().join('\n')));
    if (connects) {
        QTRY_COMPARE_WITH_TIMEOUT(m_barrier->state(), Barrier::Ready, 5000);
        QVERIFY(log.contains(QtInfoMsg, "[Barrier] Connecting to : " + address));
        QVERIFY(log.contains(QtInfoMsg, "[Barrier] Connected to : " + address));
        m_sim->stop();
        QTRY_COMPARE_WITH_TIMEOUT(m_barrier->reason(), QString("Disconnected"), 5000);
        QVERIFY(log.contains(QtInfoMsg, "[Barrier] Disconnected from : " + address));
    } else {
        QCOMPARE(m_barrier->reason(), QString("Invalid URL"));
        QVERIFY2(log.contains(QtCriticalMsg, "[Barrier] ERROR: Invalid URL : " + address + " (no host)"),
                 qPrintable(log.all().join('\n')));
    }
    QVERIFY2(log.matching("barpass-Jq7sK4").isEmpty(), qPrintable(log.all().join('\n')));
}

void TestBarrier::settingsChangeKeepsConnection()
{
    connectBarrier();
    LogCapture log;
    QSignalSpy states(m_barrier.get(), &Barrier::stateChanged);
    m_config->set("barrier/timeout", 500);
    QVERIFY(log.contains(QtWarningMsg, "[Barrier] WARN: Configuration changed. Applying."));
    QVERIFY(log.contains(QtInfoMsg, "[Barrier] Initializing client : address=tcp://" + m_sim->url()
                                        + ", timeout=500 msec, retries=0"));
    apply(BarrierSim::OpenBit | BarrierSim::ReadyBit);
    QCOMPARE(states.count(), 0);
    QCOMPARE(m_sim->connectionCount(), 1);
}

QTEST_GUILESS_MAIN(TestBarrier)
#include "tst_barrier.moc"

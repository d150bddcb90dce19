// lane-soak: vehicle passes through a whole simulated lane while things go
// wrong around the terminal, then checks that nothing was lost.
//
// The simulators run in this process (lane with its reader and dispenser,
// barrier controller, board inputs, card back office, service bus, cameras)
// so their state can be read directly; the broker and the terminal are child
// processes, because they are what gets killed and restarted. Faults, at
// seeded random points of the passes: broker restart, back office down and
// up, barrier controller down and up, an operator's open/close cycle, the
// terminal killed (SIGKILL) and started again. At the end: every transaction
// the terminal recorded reached the back office exactly once, none recorded
// before a kill went missing, the lane's cards add up, and the terminal's
// resident memory did not grow. See scripts/soak.

#include "core/mqttclient.h"
#include "sim/barriersim.h"
#include "sim/camerasimset.h"
#include "sim/cardbosim.h"
#include "sim/esbsim.h"
#include "sim/laneequipmentsim.h"
#include "sim/lanesim.h"
#include "tests/support/procstatus.h"
#include "tests/support/mosquittobroker.h"
#include "tests/support/tlsfixture.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>
#include <QTimer>

#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

QFile* g_log = nullptr;

// The children to take along when the driver is ended (scripts/soak's time
// limit, Ctrl-C) or crashes: a broker or terminal left behind would hold its
// port and the lane's files.
volatile sig_atomic_t g_terminalPid = 0;
volatile sig_atomic_t g_brokerPid = 0;

void endChildren(int sig)
{
    if (g_terminalPid > 0)
        ::kill(pid_t(g_terminalPid), SIGKILL);
    if (g_brokerPid > 0)
        ::kill(pid_t(g_brokerPid), SIGKILL);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void logLine(const QString& line)
{
    if (g_log) {
        g_log->write(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz ")).toUtf8()
                     + line.toUtf8() + '\n');
        g_log->flush();
    }
}

// The simulators' chatter goes to the driver's log only; the driver's own
// lines (say) also to the console.
void toLog(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    static const char* const names[] = { "debug", "warning", "critical", "fatal", "info" };
    logLine(QStringLiteral("[%1] ").arg(QLatin1String(names[qBound(0, int(type), 4)])) + msg);
}

void say(const QString& line)
{
    std::fprintf(stdout, "soak: %s\n", qPrintable(line));
    std::fflush(stdout);
    logLine(QStringLiteral("SOAK ") + line);
}

// A broken invariant or a lane that did not do what it must: ends the run.
struct Failure
{
    QString what;
};

[[noreturn]] void fail(const QString& what)
{
    throw Failure { what };
}

enum Fault { BrokerRestart, BackOfficeDown, BackOfficeUp, BarrierDown, OperatorCycle, Kill };

const char* faultName(Fault fault)
{
    switch (fault) {
    case BrokerRestart: return "broker restart";
    case BackOfficeDown: return "back office down";
    case BackOfficeUp: return "back office up";
    case BarrierDown: return "barrier disconnected";
    case OperatorCycle: return "operator barrier cycle";
    case Kill: return "terminal SIGKILL";
    }
    return "?";
}

// Points of a pass where a fault can strike.
enum Point { BeforeVehicle, VehicleOnLoop, CardAsked, CardTaken, BarrierOpened, PassDone, PointCount };

const char* pointName(int point)
{
    static const char* const names[] = { "before the vehicle", "vehicle on the loop", "button/card given",
                                         "card taken", "barrier opened", "pass done" };
    return names[qBound(0, point, PointCount - 1)];
}

struct Scheduled
{
    int pass;
    int point;
    Fault fault;
};

struct Instance
{
    qint64 pid = 0;
    int passes = 0;       // passes it completed
    bool sawVending = false;
    bool sawCollecting = false;
    long baselineKb = -1; // resident memory once warmed up
    int baselinePass = -1;
    long lastKb = -1;
    int passesAfterBaseline = 0;
};

class Soak
{
public:
    struct Options
    {
        int passes = 20;
        quint32 seed = 0;
        QString dir;
        QString terminal;
        QString simBin;
        int deadlineSec = 780;
        int memoryToleranceKb = 8192;
        bool planOnly = false;
    };

    explicit Soak(const Options& options) : m_opt(options), m_rng(options.seed) {}

    int run()
    {
        m_clock.start();
        try {
            if (m_opt.planOnly) {
                schedule();
                return 0;
            }
            setUp();
            schedule();
            startTerminal();
            for (int i = 0; i < m_opt.passes; ++i)
                pass(i);
            finish();
        } catch (const Failure& failure) {
            report(failure.what);
            tearDown();
            return 1;
        }
        tearDown();
        return m_broken.isEmpty() ? 0 : 1;
    }

private:
    // ------------------------------------------------------------ set-up

    QString lanePath(const QString& name) const { return QDir(m_opt.dir).filePath(QStringLiteral("lane/") + name); }

    void setUp()
    {
        QDir(lanePath(QString())).removeRecursively();
        QDir().mkpath(lanePath(QStringLiteral("config/zarn")));
        QFile::remove(QDir(m_opt.dir).filePath(QStringLiteral("terminal.log")));
        QFile::remove(QDir(m_opt.dir).filePath(QStringLiteral("broker.log")));

        if (!m_broker.start())
            fail(QStringLiteral("broker: ") + m_broker.errorString());
        g_brokerPid = sig_atomic_t(m_broker.pid());
        say(QStringLiteral("broker on 127.0.0.1:%1").arg(m_broker.port()));

        // Each service on a connection of its own with its offline will,
        // as lane-sim runs them.
        const QString id = QStringLiteral("lane-soak_%1").arg(QCoreApplication::applicationPid());
        int n = 0;
        for (manager::MqttClient* c : { &m_control, &m_rfidClient, &m_dispenserClient, &m_observer }) {
            c->setHostname(QStringLiteral("127.0.0.1"));
            c->setPort(m_broker.port());
            c->setClientId(id + QStringLiteral("_%1").arg(n++));
            c->setRetryMillis(500);
        }
        LaneSim::Options laneOptions;
        laneOptions.moveDelayMs = 100;
        laneOptions.searchDelayMs = 50;
        m_sim.reset(new LaneSim(m_control, m_rfidClient, m_dispenserClient, laneOptions));
        m_sim->rfid().armOfflineWill();
        m_sim->dispenser().armOfflineWill();
        m_sim->start();
        QObject::connect(&m_sim->world(), &LaneWorld::rfidArrived, [this](SimCardPtr card) {
            if (card)
                m_seenOnRfid.insert(card->uid);
        });

        // Open a little longer than the terminal's 1000 ms barrier poll, so
        // it sees the boom open and then closed.
        m_barrier.setMotionMs(300);
        m_barrier.setDwellMs(1500);
        if (!m_barrier.start())
            fail(QStringLiteral("barrier simulator does not listen"));
        QObject::connect(&m_barrier, &BarrierSim::commandReceived, [this](int command) {
            if (command == 1)
                ++m_openCommands;
        });
        LaneEquipmentSim::Options equipment;
        equipment.boardFile = lanePath(QStringLiteral("board-inputs"));
        m_equipment.reset(new LaneEquipmentSim(m_control, &m_barrier, equipment));
        m_equipment->start();

        if (!m_tls.create())
            fail(QStringLiteral("certificates: ") + m_tls.errorString());
        if (!m_bo.setCertificates(m_tls.serverCert(), m_tls.serverKey(), m_tls.caCert()) || !m_bo.start())
            fail(QStringLiteral("card back office simulator does not start"));
        m_bo.setApiKey(QStringLiteral("soak-api-key"));
        m_bo.setCustoms({ QJsonObject { { "id", 1234 }, { "name", "SOAK-CUSTOMS-1234" } } });
        m_bo.setLocations({ QJsonObject { { "id", 1 }, { "name", "SOAK-LOCATION-1" } } });
        QObject::connect(&m_bo, &CardBOSim::requestReceived, [](const CardBOSim::Request& request) {
            if (request.endpoint == QLatin1String("transaction"))
                logLine(QStringLiteral("[card-bo] POST transaction %1 -> %2")
                            .arg(request.json.toObject().value(QStringLiteral("transactionUid")).toString())
                            .arg(request.status));
        });
        if (!m_esb.start())
            fail(QStringLiteral("service bus simulator does not listen"));

        // Cameras on port 80 of a block of loopback addresses nobody else
        // holds (needs root, as CI runs); without them the lane runs on.
        // They push to the port the terminal's push server took (it is
        // given 0, a free one), once the terminal runs.
        QString why;
        for (int block = 0; block < 32 && !m_cameras; ++block) {
            m_cameras.reset(new CameraSimSet(QHostAddress(QHostAddress(QStringLiteral("127.0.200.101")).toIPv4Address()
                                                          + quint32(block) * 256u)));
            m_cameras->setPushDelay(200);
            if (!m_cameras->start(80)) {
                why = m_cameras->errorString();
                m_cameras.reset();
            }
        }
        if (!m_cameras)
            say(QStringLiteral("WARNING: no cameras (%1); the lane runs without them").arg(why));

        // The terminal's configuration, as scripts/run writes it; the API
        // key is stored beforehand so the first registration's wait is
        // skipped.
        {
            QSettings conf(lanePath(QStringLiteral("gui.conf")), QSettings::IniFormat);
            conf.setValue(QStringLiteral("barrier/url"), m_barrier.url());
            conf.setValue(QStringLiteral("card-bo/url"), m_bo.url().toString());
            conf.setValue(QStringLiteral("card-bo/pubCert"), m_tls.clientCert());
            conf.setValue(QStringLiteral("card-bo/privKey"), m_tls.clientKey());
            conf.setValue(QStringLiteral("card-bo/rootCA"), m_tls.caCert());
            conf.setValue(QStringLiteral("esb/url"), m_esb.url().toString());
            conf.setValue(QStringLiteral("cameras/serverPort"), 0);
            for (const QString& key : CameraSimSet::Keys)
                conf.setValue(QStringLiteral("cameras/") + key, m_cameras ? m_cameras->url(key) : QString());
            conf.setValue(QStringLiteral("terminal/deviceId"), QStringLiteral("SOAKLANE0001"));
            conf.setValue(QStringLiteral("terminal/customsId"), QStringLiteral("1234"));
            conf.setValue(QStringLiteral("terminal/locationId"), QStringLiteral("1"));
            conf.setValue(QStringLiteral("terminal/collectTimeoutSec"), 20);
        }
        {
            QSettings key(lanePath(QStringLiteral("config/zarn/kvet-card-bo.conf")), QSettings::IniFormat);
            key.setValue(QStringLiteral("apiKey"), QStringLiteral("soak-api-key"));
        }

        m_observer.subscribe(QStringLiteral("zarn/ui/status"));
        m_observer.subscribe(QStringLiteral("zarn/ui/info"));
        QObject::connect(&m_observer, &manager::MqttClient::received, [this](QByteArray data, QByteArray topic) {
            const QJsonObject obj = QJsonDocument::fromJson(data).object();
            if (topic == "zarn/ui/status") {
                m_status = obj;
                ++m_statusSeq;
            } else if (topic == "zarn/ui/info") {
                m_type = obj.value(QStringLiteral("terminal")).toObject().value(QStringLiteral("type")).toString();
            }
        });
        for (manager::MqttClient* c : { &m_control, &m_rfidClient, &m_dispenserClient, &m_observer })
            c->connect();
        m_tick.start(10);
        if (!waitFor([this]() { return m_observer.isConnected() && m_control.isConnected(); }, 10000))
            fail(QStringLiteral("the simulators do not reach the broker"));
    }

    void tearDown()
    {
        if (m_terminal && m_terminal->state() != QProcess::NotRunning) {
            m_terminal->terminate();
            if (!m_terminal->waitForFinished(5000)) {
                m_terminal->kill();
                m_terminal->waitForFinished(3000);
            }
        }
        saveBrokerLog();
        m_broker.stop();
    }

    void saveBrokerLog()
    {
        QFile out(QDir(m_opt.dir).filePath(QStringLiteral("broker.log")));
        if (out.open(QIODevice::Append))
            out.write(m_broker.log().toUtf8());
        m_broker.clearLog();
    }

    // ------------------------------------------------------------ faults

    // Every kind of fault at least once, at random points; the kills in the
    // first third of the run, so that one terminal lives through most
    // passes and its memory can be compared.
    void schedule()
    {
        const int n = m_opt.passes;
        auto at = [this](int from, int to) { return from + int(m_rng.bounded(quint32(qMax(1, to - from)))); };
        auto point = [this]() { return int(m_rng.bounded(quint32(PointCount))); };
        const int first = n > 3 ? 1 : 0;
        m_faults.append({ at(first, n), point(), BrokerRestart });
        m_faults.append({ at(first, n), point(), BarrierDown });
        m_faults.append({ at(first, n), point(), OperatorCycle });
        m_faults.append({ at(first, qMax(first + 1, n / 3)), point(), Kill });
        // The back office is away for a pass or three, well before the end,
        // so that deliveries retried after 60 s fall inside the run.
        const int down = at(0, qMax(1, n * 2 / 3));
        m_faults.append({ down, point(), BackOfficeDown });
        m_faults.append({ qMin(n - 1, down + 1 + int(m_rng.bounded(3u))), point(), BackOfficeUp });
        // And more at random, about one pass in four.
        for (int i = first; i < n; ++i) {
            if (m_rng.bounded(4u) != 0)
                continue;
            const Fault extra[] = { BrokerRestart, BarrierDown, OperatorCycle, Kill };
            const Fault fault = extra[m_rng.bounded(4u)];
            if (fault == Kill && i >= qMax(first + 1, n / 3))
                continue;
            m_faults.append({ i, point(), fault });
        }
        std::stable_sort(m_faults.begin(), m_faults.end(), [](const Scheduled& a, const Scheduled& b) {
            return a.pass != b.pass ? a.pass < b.pass : a.point < b.point;
        });
        for (const Scheduled& s : m_faults)
            say(QStringLiteral("planned: pass %1, %2: %3").arg(s.pass + 1).arg(QLatin1String(pointName(s.point)),
                                                                                   QLatin1String(faultName(s.fault))));
    }

    // Strikes the faults planned up to this point of the pass (those of
    // points a cut pass skipped as well).
    void strike(int pass, int point)
    {
        const int from = m_struck;
        m_struck = qMax(m_struck, point + 1);
        for (const Scheduled& s : m_faults) {
            if (s.pass != pass || s.point < from || s.point > point)
                continue;
            if (s.fault == BackOfficeUp && pass == m_opt.passes - 1 && point == PassDone)
                continue; // finish() brings it up
            say(QStringLiteral("pass %1, %2: %3").arg(pass + 1).arg(QLatin1String(pointName(s.point)),
                                                                     QLatin1String(faultName(s.fault))));
            ++m_faultCount[s.fault];
            switch (s.fault) {
            case BrokerRestart: restartBroker(); break;
            case BackOfficeDown: m_bo.stop(); break;
            case BackOfficeUp: startBackOffice(); break;
            case BarrierDown: barrierDown(); break;
            case OperatorCycle: operatorCycle(); break;
            case Kill: killTerminal(s.point > BeforeVehicle && s.point < PassDone); break;
            }
        }
    }

    void startBackOffice()
    {
        if (!m_bo.isListening() && !m_bo.start())
            fail(QStringLiteral("the back office simulator does not listen again on port %1").arg(m_bo.port()));
    }

    void restartBroker()
    {
        if (m_rng.bounded(2u))
            m_broker.kill();
        else
            m_broker.stop();
        pause(200 + int(m_rng.bounded(1800u)));
        saveBrokerLog();
        if (!m_broker.restart())
            fail(QStringLiteral("the broker does not start again: ") + m_broker.errorString());
        g_brokerPid = sig_atomic_t(m_broker.pid());
        if (!waitFor([this]() { return m_observer.isConnected() && m_control.isConnected(); }, 10000))
            fail(QStringLiteral("the simulators do not reach the restarted broker"));
    }

    void barrierDown()
    {
        m_barrier.stop();
        ++m_barrierDowns;
        const int ms = 1000 + int(m_rng.bounded(3000u));
        QTimer::singleShot(ms, [this]() {
            if (--m_barrierDowns == 0 && !m_barrier.start())
                m_barrierFailed = true;
            say(QStringLiteral("barrier controller listening again"));
        });
    }

    void operatorCycle()
    {
        const int opensBefore = m_openCommands;
        remote(QStringLiteral("zarn/ui/barrier/open"));
        const bool opened = waitFor([this]() { return m_barrier.phase() == BarrierSim::Open; }, 6000);
        remote(QStringLiteral("zarn/ui/barrier/close"));
        const bool closed = waitFor([this]() { return m_barrier.phase() == BarrierSim::Closed; }, 6000);
        m_operatorOpens += m_openCommands - opensBefore;
        say(QStringLiteral("operator cycle: %1, %2").arg(opened ? "opened" : "did not open",
                                                          closed ? "closed" : "did not close"));
    }

    // `midPass`: the pass in progress is cut short (the driver does not go
    // on with it).
    void killTerminal(bool midPass)
    {
        // Somewhere in what the lane does next: reading, writing or moving
        // the card, talking to the back office.
        if (midPass)
            pause(int(m_rng.bounded(2500u)));
        const QSet<QString> before = databaseUuids();
        for (const QString& uuid : before)
            m_beforeKills.insert(uuid);
        noteMemory();
        ::kill(pid_t(m_terminal->processId()), SIGKILL);
        if (!m_terminal->waitForFinished(5000))
            fail(QStringLiteral("the terminal did not end on SIGKILL"));
        ++m_kills;
        m_cut = m_cut || midPass;
        say(QStringLiteral("killed with %1 transactions on file").arg(before.size()));
        // The driver pulls back a card the dead lane left in the mouth; the
        // vehicle backs off.
        if (m_sim->world().mouth())
            m_sim->takeCard();
        m_equipment->setInput(LaneEquipmentSim::buttonPin, 0);
        m_equipment->setInput(LaneEquipmentSim::loopPin, 0);
        startTerminal();
        const QSet<QString> after = databaseUuids();
        for (const QString& uuid : before)
            if (!after.contains(uuid))
                fail(QStringLiteral("transaction %1 recorded before the kill is gone after the restart").arg(uuid));
    }

    // ------------------------------------------------------------ terminal

    void startTerminal()
    {
        m_terminal.reset(new QProcess);
        m_terminal->setWorkingDirectory(lanePath(QString()));
        m_terminal->setProcessChannelMode(QProcess::MergedChannels);
        m_terminal->setStandardOutputFile(QDir(m_opt.dir).filePath(QStringLiteral("terminal.log")), QIODevice::Append);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), lanePath(QStringLiteral("config")));
        env.insert(QStringLiteral("KVET_BOARD"), QStringLiteral("sim:") + lanePath(QStringLiteral("board-inputs")));
        env.insert(QStringLiteral("KVET_FAKE_XRANDR_STATE"), lanePath(QStringLiteral("xrandr-brightness")));
        env.insert(QStringLiteral("PATH"), m_opt.simBin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        m_terminal->setProcessEnvironment(env);
        {
            QFile log(QDir(m_opt.dir).filePath(QStringLiteral("terminal.log")));
            if (log.open(QIODevice::Append))
                log.write(QStringLiteral("===== lane-soak: terminal started %1 =====\n")
                              .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs))
                              .toUtf8());
        }
        m_terminal->start(m_opt.terminal, { QStringLiteral("-H"), QStringLiteral("127.0.0.1"), QStringLiteral("-P"),
                                            QString::number(m_broker.port()), QStringLiteral("-e") });
        if (!m_terminal->waitForStarted(10000))
            fail(QStringLiteral("the terminal does not start: ") + m_terminal->errorString());
        g_terminalPid = sig_atomic_t(m_terminal->processId());
        m_instances.append(Instance());
        m_instances.last().pid = m_terminal->processId();
        say(QStringLiteral("terminal started, pid %1").arg(m_terminal->processId()));
        m_status = QJsonObject();
        m_type.clear();
        if (!waitReady(60000))
            fail(QStringLiteral("the terminal did not get ready within 60 s after its start (status: %1)")
                     .arg(QString::fromUtf8(QJsonDocument(m_status).toJson(QJsonDocument::Compact))));
        if (m_cameras) {
            // The only socket the terminal listens on is its camera push server.
            const QList<quint16> ports = procListeningPorts(m_terminal->processId());
            if (ports.size() != 1)
                fail(QStringLiteral("cannot tell the terminal's camera push port (listening on %1 ports)").arg(ports.size()));
            m_cameras->setPushTarget(QHostAddress::LocalHost, ports.first());
            say(QStringLiteral("camera push port %1").arg(ports.first()));
        }
    }

    void checkAlive()
    {
        if (m_terminal && m_terminal->state() == QProcess::NotRunning)
            fail(QStringLiteral("the terminal ended on its own (exit code %1, %2)")
                     .arg(m_terminal->exitCode())
                     .arg(m_terminal->exitStatus() == QProcess::CrashExit ? "crashed" : "exited"));
    }

    bool remote(const QString& topic) { return m_observer.publish(QByteArray(), topic, 1, false); }
    // The terminal answers with its status (it is not republished on every
    // session change).
    void askStatus() { m_observer.publish(QByteArray(), QStringLiteral("zarn/ui/status/get"), 0, false); }

    // The terminal's status, asked for afresh (it is not republished on
    // every session change).
    bool freshStatus(int timeoutMs = 3000)
    {
        const quint64 seq = m_statusSeq;
        askStatus();
        return waitFor([this, seq]() { return m_statusSeq > seq; }, timeoutMs);
    }

    QString wantedType() const
    {
        return m_vending ? QStringLiteral("CARD_VENDING_MACHINE") : QStringLiteral("CARD_COLLECTION_MACHINE");
    }

    bool ready() const
    {
        return m_status.value(QStringLiteral("service")).toBool()
               && m_status.value(QStringLiteral("state")).toString() == QLatin1String("Ready") && m_type == wantedType();
    }

    bool idle() const { return ready() && !m_status.value(QStringLiteral("occupied")).toBool(true); }

    bool waitReady(int timeoutMs)
    {
        QElapsedTimer asked;
        asked.start();
        return waitFor([this, &asked]() {
            driverTakes();
            if (idle())
                return true;
            if (asked.elapsed() > 500) {
                asked.restart();
                askStatus();
            }
            return false;
        }, timeoutMs);
    }

    // ------------------------------------------------------------ database

    QSet<QString> databaseUuids(QMap<QString, QString>* statuses = nullptr)
    {
        QSet<QString> uuids;
        const QString name = QStringLiteral("soak-read");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(lanePath(QStringLiteral("terminal.db")));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
            if (!db.open())
                fail(QStringLiteral("cannot open the terminal's database: ") + db.lastError().text());
            QSqlQuery query(db);
            if (!query.exec(QStringLiteral("SELECT uuid, sendStatus FROM Transactions")))
                fail(QStringLiteral("cannot read the terminal's transactions: ") + query.lastError().text());
            while (query.next()) {
                uuids.insert(query.value(0).toString());
                if (statuses)
                    statuses->insert(query.value(0).toString(), query.value(1).toString());
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return uuids;
    }

    // ------------------------------------------------------------ memory

    long residentKb() const
    {
        if (!m_terminal || m_terminal->state() == QProcess::NotRunning)
            return -1;
        return procStatusKb(m_terminal->processId(), "VmRSS:");
    }

    void noteMemory()
    {
        const long kb = residentKb();
        if (kb > 0 && !m_instances.isEmpty())
            m_instances.last().lastKb = kb;
    }

    // After a completed pass: the baseline is taken once the terminal has
    // run three passes and both kinds of lane (their screens and engines
    // are made on first use).
    void passMemory()
    {
        Instance& in = m_instances.last();
        ++in.passes;
        (m_vending ? in.sawVending : in.sawCollecting) = true;
        const long kb = residentKb();
        if (kb <= 0)
            return;
        in.lastKb = kb;
        if (in.baselineKb < 0 && in.passes >= 3 && in.sawVending && in.sawCollecting) {
            in.baselineKb = kb;
            in.baselinePass = m_passIndex + 1;
        } else if (in.baselineKb >= 0) {
            ++in.passesAfterBaseline;
        }
    }

    // ------------------------------------------------------------ waiting

    bool waitFor(const std::function<bool()>& condition, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (m_clock.elapsed() > qint64(m_opt.deadlineSec) * 1000)
                fail(QStringLiteral("the overall deadline of %1 s passed").arg(m_opt.deadlineSec));
            if (m_barrierFailed)
                fail(QStringLiteral("the barrier simulator does not listen again on port %1").arg(m_barrier.port()));
            if (timer.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    void pause(int ms)
    {
        QElapsedTimer timer;
        timer.start();
        waitFor([&timer, ms]() { return timer.elapsed() >= ms; }, ms + 1000);
    }

    // What a driver does with a card in the mouth: takes the one the lane
    // handed out (it has been on the reader since it went in, or came from
    // the cartridge), and gives up on one the lane does not take in.
    void driverTakes()
    {
        const SimCardPtr mouth = m_sim->world().mouth();
        if (!mouth) {
            m_mouthSince.invalidate();
            return;
        }
        if (!m_mouthSince.isValid() || m_mouthUid != mouth->uid) {
            m_mouthUid = mouth->uid;
            m_mouthSince.start();
        }
        if (m_seenOnRfid.contains(mouth->uid) || m_mouthSince.elapsed() > 15000) {
            if (!m_seenOnRfid.contains(mouth->uid)) {
                // A ready collecting lane takes every card in (a kill or
                // lost broker may cost one card its pass, not the lane).
                const SimCardPtr onReader = m_sim->world().rfid();
                say(QStringLiteral("card %1 was not taken in (reader holds %2): the driver takes it back")
                        .arg(mouth->uid, onReader ? onReader->uid : QStringLiteral("nothing")));
                if (!m_vending && ready()) {
                    const QString what = QStringLiteral("pass %1: the ready collecting lane did not take in card %2 "
                                                        "within 15 s (reader holds %3)")
                                             .arg(m_passIndex + 1)
                                             .arg(mouth->uid, onReader ? onReader->uid : QStringLiteral("nothing"));
                    // A card whose insertion went unheard holds the reader
                    // until the lane hands it back (checked once idle).
                    if (!onReader)
                        check(false, what);
                    else
                        say(what + QStringLiteral(": a stray card, which the lane is to hand back"));
                }
            }
            m_sim->takeCard();
            m_seenOnRfid.remove(mouth->uid);
            ++m_cardsTaken;
        }
    }

    // ------------------------------------------------------------ passes

    void setLaneType(bool vending)
    {
        if (vending == m_vending && m_type == wantedType())
            return;
        m_vending = vending;
        say(QStringLiteral("the lane becomes %1").arg(vending ? "vending (ELR19093)" : "collecting (ELG0909)"));
        m_sim->dispenser().setModel(vending ? DispenserServiceSim::vendingModel()
                                            : DispenserServiceSim::collectingModel());
        if (!waitReady(30000))
            fail(QStringLiteral("the terminal did not take the new lane type within 30 s"));
        // Changing the dispenser is a technician's job: a card the vending
        // lane had made ready on the reader goes to the storage box (a
        // collecting dispenser could not take a card in over it).
        if (!vending) {
            pause(1500); // a card the vending lane was still issuing
            if (m_sim->world().rfidToBox())
                say(QStringLiteral("the technician clears the reader into the storage box"));
        }
    }

    void pass(int index)
    {
        m_passIndex = index;
        m_cut = false;
        m_struck = 0;
        const int block = qMax(1, qMin(5, m_opt.passes / 4));
        setLaneType((index / block) % 2 == 0);
        checkAlive();
        if (!waitReady(30000))
            fail(QStringLiteral("pass %1: the lane is not idle and ready").arg(index + 1));
        if (m_vending) // the card for the next vehicle is made ready on the reader
            waitFor([this]() { return !m_sim->world().rfid().isNull(); }, 10000);
        const int opensBefore = m_openCommands - m_operatorOpens;
        const int takenBefore = m_cardsTaken;
        QElapsedTimer passClock;
        passClock.start();

        strike(index, BeforeVehicle);
        m_equipment->setInput(LaneEquipmentSim::loopPin, 1);
        waitFor([this]() { return m_status.value("loop").toObject().value("isOccupied").toBool(); }, 5000);
        strike(index, VehicleOnLoop);
        QString inserted;
        if (!m_cut) {
            if (m_vending) {
                pressButton();
            } else {
                waitFor([this]() { return !m_sim->world().mouth(); }, 5000);
                const SimCardPtr card = m_sim->makeCard(1234, 1);
                inserted = card->uid;
                m_seenOnRfid.remove(inserted);
                m_sim->insertCard(card);
            }
            strike(index, CardAsked);
        }
        if (!m_cut) {
            // The card comes out (a collecting lane hands the driver's card
            // back) or stays in the machine; a person presses again once.
            QElapsedTimer clock;
            clock.start();
            bool pressedAgain = false;
            waitFor([&]() {
                checkAlive();
                driverTakes();
                if (m_cardsTaken > takenBefore || m_cut)
                    return true;
                if (!inserted.isEmpty()) {
                    const LaneWorld::Place place = m_sim->world().placeOf(inserted);
                    if (place == LaneWorld::StorageBox)
                        return true;
                }
                if (m_vending && !pressedAgain && clock.elapsed() > 12000) {
                    pressedAgain = true;
                    say(QStringLiteral("pass %1: no card after 12 s, the driver presses again").arg(index + 1));
                    pressButton();
                }
                return false;
            }, 25000);
            strike(index, CardTaken);
        }
        bool opened = false;
        if (!m_cut) {
            // The barrier opens for the vehicle; when the lane waits for it
            // after the barrier came back, the operator opens it.
            QElapsedTimer clock;
            clock.start();
            QElapsedTimer activeFor;
            bool operatorOpened = false;
            opened = waitFor([&]() {
                checkAlive();
                driverTakes();
                if (m_openCommands - m_operatorOpens > opensBefore)
                    return true;
                if (m_cut || m_cardsTaken == takenBefore)
                    return m_cut; // nothing taken: the pass failed, no barrier
                const bool active = m_barrier.isListening() && m_barrier.connectionCount() > 0;
                if (!active)
                    activeFor.invalidate();
                else if (!activeFor.isValid())
                    activeFor.start();
                if (!operatorOpened && clock.elapsed() > 6000 && activeFor.isValid() && activeFor.elapsed() > 2500) {
                    operatorOpened = true;
                    say(QStringLiteral("pass %1: the barrier stays shut, the operator opens it").arg(index + 1));
                    remote(QStringLiteral("zarn/ui/barrier/open"));
                }
                return false;
            }, m_cardsTaken > takenBefore ? 25000 : 6000);
            if (opened && !m_cut)
                strike(index, BarrierOpened);
        }
        settle(index);
        strike(index, PassDone);
        if (!m_cut && m_instances.size())
            passMemory();
        ++m_passesDone;
        if (opened)
            ++m_passesThrough;
        m_sim->world().clearHand();
        say(QStringLiteral("pass %1 (%2) done in %3 ms%4%5")
                .arg(index + 1)
                .arg(m_vending ? "vending" : "collecting")
                .arg(passClock.elapsed())
                .arg(opened ? ", barrier opened" : ", barrier did not open")
                .arg(m_cut ? ", cut by the kill" : ""));
    }

    void pressButton()
    {
        m_equipment->setInput(LaneEquipmentSim::buttonPin, 1);
        waitFor([this]() { return m_status.value("button").toObject().value("isPressed").toBool(); }, 3000);
        m_equipment->setInput(LaneEquipmentSim::buttonPin, 0);
    }

    // The vehicle leaves; the lane must come back to idle with nothing in
    // its mouth and the boom down.
    void settle(int index)
    {
        m_equipment->setInput(LaneEquipmentSim::loopPin, 0);
        m_equipment->setInput(LaneEquipmentSim::buttonPin, 0);
        QElapsedTimer asked;
        asked.start();
        QElapsedTimer waiting;
        waiting.start();
        int operatorOpens = 0;
        const bool settled = waitFor([&]() {
            checkAlive();
            driverTakes();
            // A lane that still waits for its barrier with the vehicle gone
            // (its open or close went unseen while the controller was
            // away): the operator opens the barrier, which closes again.
            if (waiting.elapsed() > 10000 && operatorOpens < 2 && !m_sim->world().mouth()
                && m_barrier.phase() == BarrierSim::Closed && m_barrier.connectionCount() > 0) {
                waiting.restart();
                ++operatorOpens;
                say(QStringLiteral("pass %1: the lane still waits with the vehicle gone, the operator opens the "
                                   "barrier")
                        .arg(index + 1));
                remote(QStringLiteral("zarn/ui/barrier/open"));
            }
            if (asked.elapsed() > 400) {
                asked.restart();
                askStatus();
            }
            return idle() && !m_sim->world().mouth() && m_barrier.phase() == BarrierSim::Closed
                   && !m_status.value("loop").toObject().value("isOccupied").toBool(true);
        }, 45000);
        if (settled && !m_vending && m_sim->world().rfid()) {
            // A collecting lane keeps no card on its reader between
            // vehicles: one left there blocks every card after it.
            // One whose insertion went unheard (broker restart, kill) is
            // handed back by the lane after its stray card delay (15 s).
            const QString uid = m_sim->world().rfid()->uid;
            say(QStringLiteral("pass %1: card %2 lies on the reader of the idle collecting lane").arg(index + 1).arg(uid));
            if (!waitFor([this]() {
                    driverTakes();
                    return !m_sim->world().rfid() && !m_sim->world().mouth();
                }, 30000)) {
                // The lane cannot take in another card over it; the
                // technician clears the reader so the run goes on.
                check(false, QStringLiteral("pass %1: card %2 stays on the reader of the idle collecting lane "
                                            "(no card can be taken in over it)")
                                 .arg(index + 1)
                                 .arg(uid));
                m_sim->world().rfidToBox();
            }
        }
        if (!settled)
            fail(QStringLiteral("pass %1: the lane did not come back to idle within 45 s (stuck): status %2, "
                                "mouth %3, barrier %4")
                     .arg(index + 1)
                     .arg(QString::fromUtf8(QJsonDocument(m_status).toJson(QJsonDocument::Compact)))
                     .arg(m_sim->world().mouth() ? m_sim->world().mouth()->uid : QStringLiteral("empty"))
                     .arg(int(m_barrier.phase())));
    }

    // ------------------------------------------------------------ the end

    void finish()
    {
        for (const Scheduled& s : m_faults) // a fault type that never struck would be a gap in the run
            if (s.fault != BackOfficeUp && !m_faultCount.value(s.fault))
                fail(QStringLiteral("fault %1 planned but never struck").arg(faultName(s.fault)));
        startBackOffice();
        waitFor([this]() { return m_barrierDowns == 0; }, 10000);
        noteMemory();

        // Deliveries: a transaction whose send failed is tried again 60 s
        // later, at the terminal's next look at its store (every 120 s, or
        // when a pass adds one).
        say(QStringLiteral("waiting for the terminal to deliver every transaction (up to 200 s)"));
        QMap<QString, QString> statuses;
        QElapsedTimer lastRead;
        QSet<QString> uuids;
        auto delivered = [&]() {
            if (lastRead.isValid() && lastRead.elapsed() < 1000)
                return false;
            lastRead.start();
            statuses.clear();
            uuids = databaseUuids(&statuses);
            const QStringList list = m_bo.acceptedTransactions();
            const QSet<QString> accepted(list.begin(), list.end());
            for (const QString& uuid : uuids)
                if (!accepted.contains(uuid) || statuses.value(uuid) != QLatin1String("OK"))
                    return false;
            return true;
        };
        QElapsedTimer waited;
        waited.start();
        waitFor([&]() {
            checkAlive();
            return delivered();
        }, 200000);
        say(QStringLiteral("delivery wait: %1 s").arg(waited.elapsed() / 1000));
        lastRead.invalidate();
        delivered();

        // 1. Recorded transactions, delivered exactly once.
        const QStringList accepted = m_bo.acceptedTransactions();
        const QSet<QString> acceptedSet(accepted.begin(), accepted.end());
        int repeatedPosts = 0;
        QStringList missing, unknown, twice, notOk;
        for (const QString& uuid : uuids) {
            if (!acceptedSet.contains(uuid))
                missing << uuid;
            if (statuses.value(uuid) != QLatin1String("OK"))
                notOk << uuid + QLatin1Char('=') + statuses.value(uuid);
            repeatedPosts += qMax(0, m_bo.transactionPosts(uuid) - 1);
        }
        for (const QString& uuid : accepted) {
            if (!uuids.contains(uuid))
                unknown << uuid;
            if (accepted.count(uuid) > 1)
                twice << uuid;
        }
        say(QStringLiteral("transactions: %1 recorded, %2 accepted by the back office, %3 repeated posts "
                           "(answered as repeats: %4)")
                .arg(uuids.size())
                .arg(accepted.size())
                .arg(repeatedPosts)
                .arg(m_bo.repeatedTransactions()));
        check(missing.isEmpty(), QStringLiteral("recorded transactions never delivered: ") + missing.join(", "));
        check(notOk.isEmpty(), QStringLiteral("recorded transactions not marked delivered: ") + notOk.join(", "));
        check(unknown.isEmpty(), QStringLiteral("delivered transactions missing from the terminal's database: ")
                                     + unknown.join(", "));
        check(twice.isEmpty(), QStringLiteral("transactions accepted twice: ") + twice.join(", "));
        say(QStringLiteral("passes: %1, through the barrier: %2").arg(m_passesDone).arg(m_passesThrough));

        // 2. Nothing recorded before a kill went missing.
        QStringList lost;
        for (const QString& uuid : qAsConst(m_beforeKills))
            if (!uuids.contains(uuid) || !acceptedSet.contains(uuid))
                lost << uuid;
        say(QStringLiteral("kills: %1, transactions on file before them: %2").arg(m_kills).arg(m_beforeKills.size()));
        check(lost.isEmpty(), QStringLiteral("transactions recorded before a kill lost or never delivered: ")
                                  + lost.join(", "));

        // 3. Cards: issued + inserted = taken + storage box + still in the machine.
        const LaneWorld& world = m_sim->world();
        const int inMachine = (world.mouth() ? 1 : 0) + (world.rfid() ? 1 : 0);
        say(QStringLiteral("cards: issued %1 + inserted %2 = %3; taken %4 + storage box %5 + in the machine %6 = %7")
                .arg(world.issuedCount())
                .arg(world.insertedCount())
                .arg(world.issuedCount() + world.insertedCount())
                .arg(world.takenCount())
                .arg(world.storageBox().size())
                .arg(inMachine)
                .arg(world.takenCount() + world.storageBox().size() + inMachine));
        check(world.issuedCount() + world.insertedCount() == world.takenCount() + world.storageBox().size() + inMachine,
              QStringLiteral("the cards do not balance"));

        // 4. Memory of the longest-lived terminal.
        const Instance* longest = nullptr;
        for (const Instance& in : m_instances)
            if (!longest || in.passesAfterBaseline > longest->passesAfterBaseline)
                longest = &in;
        if (!longest || longest->baselineKb < 0 || longest->passesAfterBaseline < 4) {
            say(QStringLiteral("memory: no terminal ran long enough for a comparison (needs 3 passes, both lane "
                               "types, then 4 more)"));
        } else {
            const long growth = longest->lastKb - longest->baselineKb;
            say(QStringLiteral("memory: terminal pid %1: %2 kB after pass %3, %4 kB at its end, %5 passes later "
                               "(%6%7 kB; tolerance %8 kB)")
                    .arg(longest->pid)
                    .arg(longest->baselineKb)
                    .arg(longest->baselinePass)
                    .arg(longest->lastKb)
                    .arg(longest->passesAfterBaseline)
                    .arg(growth >= 0 ? "+" : "")
                    .arg(growth)
                    .arg(m_opt.memoryToleranceKb));
            check(growth <= m_opt.memoryToleranceKb, QStringLiteral("the terminal's memory grew by %1 kB").arg(growth));
        }
        if (!m_broken.isEmpty())
            report(m_broken.join(QStringLiteral("; ")));
    }


    void check(bool ok, const QString& what)
    {
        if (!ok) {
            m_broken << what;
            say(QStringLiteral("BROKEN: ") + what);
        }
    }

    void report(const QString& what)
    {
        say(QStringLiteral("FAILED (seed %1): %2").arg(m_opt.seed).arg(what));
        say(QStringLiteral("replay: scripts/soak %1 --seed %2").arg(m_opt.passes).arg(m_opt.seed));
        const QDir dir(m_opt.dir);
        say(QStringLiteral("logs: %1, %2, %3 (lane files in %4)")
                .arg(dir.filePath(QStringLiteral("terminal.log")), dir.filePath(QStringLiteral("broker.log")),
                     dir.filePath(QStringLiteral("driver.log")), lanePath(QString())));
        QFile log(dir.filePath(QStringLiteral("terminal.log")));
        if (log.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> lines = log.readAll().split('\n');
            std::fprintf(stdout, "soak: last lines of the terminal's log:\n");
            for (int i = qMax(0, lines.size() - 41); i < lines.size(); ++i)
                std::fprintf(stdout, "    %s\n", lines.at(i).constData());
            std::fflush(stdout);
        }
    }

    Options m_opt;
    QRandomGenerator m_rng;
    QElapsedTimer m_clock;
    QTimer m_tick; // wakes the waits' event loop

    MosquittoBroker m_broker;
    manager::MqttClient m_control;
    manager::MqttClient m_rfidClient;
    manager::MqttClient m_dispenserClient;
    manager::MqttClient m_observer;
    std::unique_ptr<LaneSim> m_sim;
    BarrierSim m_barrier;
    std::unique_ptr<LaneEquipmentSim> m_equipment;
    TlsFixture m_tls;
    CardBOSim m_bo;
    EsbSim m_esb;
    std::unique_ptr<CameraSimSet> m_cameras;
    std::unique_ptr<QProcess> m_terminal;

    QJsonObject m_status;
    quint64 m_statusSeq = 0;
    QString m_type;
    bool m_vending = true;

    QList<Scheduled> m_faults;
    QMap<int, int> m_faultCount;
    int m_barrierDowns = 0;
    bool m_barrierFailed = false;
    int m_openCommands = 0;
    int m_cardsTaken = 0;
    QSet<QString> m_seenOnRfid;
    QString m_mouthUid;
    QElapsedTimer m_mouthSince;
    bool m_cut = false;
    int m_struck = 0; // points of the pass whose faults struck
    int m_operatorOpens = 0;
    int m_passIndex = 0;
    int m_passesDone = 0;
    int m_passesThrough = 0;
    int m_kills = 0;
    QSet<QString> m_beforeKills;
    QList<Instance> m_instances;
    QStringList m_broken;
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lane-soak"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Vehicle passes through a simulated lane under faults."));
    parser.addHelpOption();
    const QCommandLineOption passes(QStringLiteral("passes"), QStringLiteral("Number of passes."), QStringLiteral("n"),
                                    QStringLiteral("20"));
    const QCommandLineOption seed(QStringLiteral("seed"), QStringLiteral("Seed of the fault plan (default: random)."),
                                  QStringLiteral("seed"));
    const QCommandLineOption dir(QStringLiteral("dir"), QStringLiteral("Folder for the lane and the logs."),
                                 QStringLiteral("dir"), QStringLiteral("build/soak"));
    const QCommandLineOption terminal(QStringLiteral("terminal"), QStringLiteral("The terminal program."),
                                      QStringLiteral("path"), QStringLiteral("build/kvet-terminal-ui"));
    const QCommandLineOption simBin(QStringLiteral("sim-bin"), QStringLiteral("Stand-in tools put first on PATH."),
                                    QStringLiteral("dir"), QStringLiteral("sim/bin"));
    const QCommandLineOption deadline(QStringLiteral("deadline"), QStringLiteral("Overall time limit (s)."),
                                      QStringLiteral("s"), QStringLiteral("780"));
    const QCommandLineOption tolerance(QStringLiteral("memory-tolerance"),
                                       QStringLiteral("Resident memory growth allowed (kB)."), QStringLiteral("kB"),
                                       QStringLiteral("8192"));
    const QCommandLineOption planOnly(QStringLiteral("plan-only"), QStringLiteral("Print the fault plan and end."));
    parser.addOptions({ passes, seed, dir, terminal, simBin, deadline, tolerance, planOnly });
    parser.process(app);

    Soak::Options options;
    bool ok = true;
    options.passes = parser.value(passes).toInt(&ok);
    if (!ok || options.passes < 1) {
        std::fprintf(stderr, "lane-soak: --passes wants a positive number\n");
        return 2;
    }
    options.seed = parser.isSet(seed) ? parser.value(seed).toUInt(&ok) : QRandomGenerator::global()->generate();
    if (!ok) {
        std::fprintf(stderr, "lane-soak: --seed wants an unsigned number\n");
        return 2;
    }
    options.dir = QDir(parser.value(dir)).absolutePath();
    options.terminal = QFileInfo(parser.value(terminal)).absoluteFilePath();
    options.simBin = QDir(parser.value(simBin)).absolutePath();
    options.deadlineSec = qMax(30, parser.value(deadline).toInt());
    options.memoryToleranceKb = qMax(0, parser.value(tolerance).toInt());
    options.planOnly = parser.isSet(planOnly);
    QDir().mkpath(options.dir);

    QFile log(QDir(options.dir).filePath(QStringLiteral("driver.log")));
    if (log.open(QIODevice::WriteOnly | QIODevice::Truncate))
        g_log = &log;
    qInstallMessageHandler(toLog);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    say(QStringLiteral("%1 passes, seed %2, logs in %3").arg(options.passes).arg(options.seed).arg(options.dir));

    for (int sig : { SIGTERM, SIGINT, SIGHUP, SIGSEGV, SIGABRT, SIGBUS })
        ::signal(sig, endChildren);
    Soak soak(options);
    const int code = soak.run();
    say(code == 0 ? QStringLiteral("PASSED") : QStringLiteral("FAILED"));
    return code;
}

#pragma once

// A whole simulated lane around one Terminal, for tests that run vehicle
// passes: a private broker with the RFID reader and dispenser services, the
// barrier controller on Modbus TCP, the four cameras on their own loopback
// addresses, the service bus and the card back office over HTTPS with client
// certificates; on request the board's system services (inspector, network,
// update) as well. The terminal works in a temporary folder (its database lies
// there) on a simulated board whose inputs come from a file, and its clock
// runs no system command (unless `systemClock` asks for the machine's).
//
// Header only: link kvet_terminal and kvet_sim beside kvet_testsupport, and
// keep a SettingsSandbox alive in the test (the back office's API key and the
// storage box count live in settings stores).
//
//     TerminalLane lane;
//     QVERIFY2(lane.start(), qPrintable(lane.error));
//     TerminalLane::Mark since = lane.mark();
//     lane.terminal->start();
//     QVERIFY(lane.waitState(Session::Idle, since));
//     lane.remote("zarn/ui/loop/present");
//     QVERIFY(lane.waitState(Session::WaitUser, since));

#include "core/config.h"
#include "backend/cardbo.h"
#include "backend/database.h"
#include "backend/esb.h"
#include "backend/transaction.h"
#include "core/mqttclient.h"
#include "sim/barriersim.h"
#include "sim/camerasim.h"
#include "sim/camerasimset.h"
#include "sim/cardbosim.h"
#include "sim/esbsim.h"
#include "sim/lanesim.h"
#include "sim/systemsim.h"
#include "system/commandrunner.h"
#include "terminal/engine.h"
#include "terminal/session.h"
#include "terminal/terminal.h"
#include "tests/support/mosquittobroker.h"
#include "tests/support/tlsfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonObject>
#include <QStringList>
#include <QList>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QVariantMap>

#include <functional>
#include <memory>

class TerminalLane
{
public:
    // The clock asks the system nothing: every command "does not start".
    struct NoCommands : manager::CommandRunner
    {
        Result run(const QString&, const QStringList&, int) override { return Result(); }
    };

    struct Options
    {
        LaneSim::LaneType lane = LaneSim::Vending;
        bool cameras = true;  // needs 127.0.0.N:80 (root, as CI runs)
        bool esb = true;      // off: "esb/url" empty, the service bus is Stopped
        bool cardBo = true;   // off: "card-bo/url" empty
        bool registered = true; // an API key is stored (and known to the back office)
        // First address tried for the cameras; later blocks step by 256.
        QString cameraBase = QStringLiteral("127.0.100.1");
        int collectTimeoutSec = 3;
        // How long the simulated dispenser takes to move a card and the
        // reader to find one.
        int moveDelayMs = 20;
        int searchDelayMs = 20;
        // Settings on top of the lane's (identifiers, time-outs ...).
        QVariantMap settings;
        // The clock runs the commands that PATH finds, as the program does:
        // for a caller that puts the stand-in tools of sim/bin first on it.
        bool systemClock = false;
        // The inspector, network and update services beside the lane, as
        // lane-sim runs them: the network reports the lane's address.
        bool systemServices = false;
    };

    // Identifiers of the lane's terminal.
    static QString deviceId() { return QStringLiteral("SN4711"); }
    static int customsId() { return 120; }
    static QString locationId() { return QStringLiteral("7"); }

    ~TerminalLane()
    {
        terminal.reset();
        // The simulators take in the terminal's goodbyes (closed connections)
        // before they go themselves.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 100)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!previousDir.isEmpty())
            QDir::setCurrent(previousDir);
    }

    bool start() { return start(Options()); }

    bool start(const Options& opts)
    {
        options = opts;
        if (!dir.isValid())
            return fail(QStringLiteral("no temporary folder"));
        previousDir = QDir::currentPath();
        QDir::setCurrent(dir.path());
        boardFile = dir.filePath(QStringLiteral("board-inputs"));
        setBoardInput(0, 0);
        setBoardInput(1, 0);
        qputenv("KVET_BOARD", ("sim:" + boardFile).toLocal8Bit());

        if (!broker.start())
            return fail(QStringLiteral("broker: ") + broker.errorString());
        simClient = makeClient(QStringLiteral("sim"));
        client = makeClient(QStringLiteral("terminal"));
        raw = makeClient(QStringLiteral("raw"));
        LaneSim::Options simOptions;
        simOptions.lane = opts.lane;
        simOptions.moveDelayMs = opts.moveDelayMs;
        simOptions.searchDelayMs = opts.searchDelayMs;
        sim.reset(new LaneSim(*simClient, simOptions));
        sim->start();
        if (opts.systemServices) {
            system.reset(new SystemSim(*simClient, SystemSim::Options()));
            system->start();
        }

        // Open for longer than the barrier's 1000 ms status poll, so the
        // terminal sees it open and then closed.
        barrier.setMotionMs(200);
        barrier.setDwellMs(1500);
        if (!barrier.start())
            return fail(QStringLiteral("barrier simulator does not listen"));

        QVariantMap values = defaults();
        values.insert(QStringLiteral("barrier/url"), barrier.url());
        values.insert(QStringLiteral("terminal/collectTimeoutSec"), opts.collectTimeoutSec);

        if (opts.cameras) {
            // Cameras listen on port 80 of their own addresses: the first
            // block of four that nobody else (another test program) holds.
            // The terminal's push server takes a free port (0); the cameras
            // learn it once the terminal is built.
            QString why;
            for (int block = 0; block < 64; ++block) {
                const QHostAddress first(QHostAddress(opts.cameraBase).toIPv4Address() + quint32(block) * 256u);
                cameras.reset(new CameraSimSet(first));
                // Well after the trigger answer: a push that overtakes the
                // terminal's handling of that answer is dropped by design,
                // and a loaded (sanitizer) run is slow to handle it.
                cameras->setPushDelay(200);
                if (cameras->start(80))
                    break;
                why = cameras->errorString();
                cameras.reset();
            }
            if (!cameras)
                return fail(QStringLiteral("simulated cameras need 127.0.N.M:80 (run as root, as CI does): ") + why);
            for (const QString& key : CameraSimSet::Keys)
                values.insert(QStringLiteral("cameras/") + key, cameras->url(key));
        }
        if (opts.esb) {
            if (!esb.start())
                return fail(QStringLiteral("service bus simulator does not listen"));
            values.insert(QStringLiteral("esb/url"), esb.url().toString());
        }
        if (opts.cardBo) {
            if (!tls.create())
                return fail(QStringLiteral("certificates: ") + tls.errorString());
            if (!cardBo.setCertificates(tls.path(QStringLiteral("server.crt")), tls.path(QStringLiteral("server.key")),
                                        tls.path(QStringLiteral("ca.crt")))
                || !cardBo.start())
                return fail(QStringLiteral("card back office simulator does not start"));
            values.insert(QStringLiteral("card-bo/url"), cardBo.url().toString());
            values.insert(QStringLiteral("card-bo/pubCert"), tls.path(QStringLiteral("client.crt")));
            values.insert(QStringLiteral("card-bo/privKey"), tls.path(QStringLiteral("client.key")));
            values.insert(QStringLiteral("card-bo/rootCA"), tls.path(QStringLiteral("ca.crt")));
        }
        for (auto it = opts.settings.cbegin(); it != opts.settings.cend(); ++it)
            values.insert(it.key(), it.value());
        config.reset(new Config(dir.filePath(QStringLiteral("gui.conf")), values));

        if (!connectClient(*simClient) || !connectClient(*client) || !connectClient(*raw))
            return fail(QStringLiteral("MQTT clients do not connect"));
        Terminal::Platform platform;
        if (!opts.systemClock)
            platform.clockRunner = std::make_shared<NoCommands>();
        // The board's first poll reports both inputs at rest; a press or a
        // vehicle set before it would go unseen.
        terminal.reset(new Terminal(*config, *client, platform));
        QSignalSpy rest(terminal->board(), &manager::MIOBoard::gpioStateChanged);
        session = terminal->session();
        if (cameras) {
            const HttpServer& push = terminal->cameras()->pushServer();
            if (!push.isListening())
                return fail(QStringLiteral("the terminal's camera push server does not listen"));
            cameras->setPushTarget(QHostAddress::LocalHost, push.serverPort());
        }
        if (!waitFor([&rest]() { return rest.count() >= 2; }, 5000))
            return fail(QStringLiteral("the simulated board reports no inputs"));
        // The terminal subscribes its remote-control topics as it is made; a
        // message published before the broker took them would be lost.
        if (!subscriptionsActive(*client, 15000))
            return fail(QStringLiteral("the terminal's subscriptions are not active"));
        const QString key = opts.registered ? QStringLiteral("test-api-key") : QString();
        terminal->database()->setParam(QStringLiteral("apiKey"), key);
        if (opts.registered)
            cardBo.setApiKey(key);
        QObject::connect(session, &Session::stateChanged, session, [this](Session::State, Session::State curr) {
            states.append(curr);
            stateTimes.append(clock.elapsed());
        });
        clock.start();
        return true;
    }

    // The configuration the lane's terminal starts from. Request time-outs
    // are sized for a loaded sanitizer run (the simulators share the test's
    // event loop); no test waits for one to run out.
    static QVariantMap defaults()
    {
        return QVariantMap {
            { "topics/update", QStringLiteral("zarn/update") },
            { "topics/network", QStringLiteral("zarn/network") },
            { "topics/rfid", QStringLiteral("zarn/rfid") },
            { "topics/dispenser", QStringLiteral("zarn/dispenser") },
            { "cameras/alpr1", QString() },
            { "cameras/alpr2", QString() },
            { "cameras/ccr1", QString() },
            { "cameras/ccr2", QString() },
            { "cameras/serverPort", 0 },
            { "cameras/numberOfRetries", 1 },
            { "cameras/triggerDelayMsec", 0 },
            { "cameras/responseTimeoutMsec", 8000 },
            { "cameras/statusIntervalMsec", 60000 },
            { "cameras/settingsFile", QStringLiteral("./no-camera-settings.json") },
            { "barrier/url", QString() },
            { "barrier/timeout", 3000 },
            { "barrier/retries", 1 },
            { "barrier/unitId", 1 },
            { "card-bo/url", QString() },
            { "card-bo/ignoreSslErrors", false },
            { "card-bo/hbIntervalSec", 60 },
            { "terminal/deviceId", deviceId() },
            { "terminal/customsId", QString::number(customsId()) },
            { "terminal/locationId", locationId() },
            { "terminal/collectTimeoutSec", 60 },
            { "terminal/storageBoxCapacity", 250 },
            { "esb/responseTimeoutMsec", 5000 },
            { "esb/hbIntervalSec", 60 },
            { "esb/ignoreSslErrors", true },
            { "esb/url", QString() },
        };
    }

    // One board input of the simulated board ("1" is the loop, "0" the
    // button); the board reads the file at its next poll.
    void setBoardInput(int pin, int level)
    {
        inputs[pin] = level;
        QFile file(boardFile);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        for (auto it = inputs.cbegin(); it != inputs.cend(); ++it)
            file.write(QByteArray::number(it.key()) + '=' + QByteArray::number(it.value()) + '\n');
    }

    // A place in the record of session states. Take it before the action
    // that leads to the states a test waits for: a wait looks only at the
    // states entered after it, so neither a state an earlier pass went
    // through nor the state the session merely still is in answers for the
    // action, and a state passed through quickly on a slow machine is not
    // missed. Only the lane makes one.
    class Mark
    {
    public:
        Mark() = delete;

    private:
        friend class TerminalLane;
        explicit Mark(int at) : index(at) { }
        int index;
    };

    Mark mark() const { return Mark(forgotten + states.size()); }

    // The states entered after `since`, in order, and when (ms on `clock`).
    QList<Session::State> statesSince(const Mark& since) const { return states.mid(recordIndex(since)); }
    QList<qint64> timesSince(const Mark& since) const { return stateTimes.mid(recordIndex(since)); }

    // Forgets the states recorded so far, so that a long run keeps its record
    // small. Marks stay valid: a wait never finds a state entered before its
    // mark.
    void clearStates()
    {
        forgotten += states.size();
        states.clear();
        stateTimes.clear();
    }

    // Waits until every subscription `c` asked for so far is active: it
    // subscribes a fresh topic (after the others) and publishes a marker
    // there until the marker comes back.
    static bool subscriptionsActive(manager::MqttClient& c, int timeoutMs = 5000)
    {
        const QString topic = QStringLiteral("sync/") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        bool seen = false;
        const QMetaObject::Connection watch = QObject::connect(
            &c, &manager::MqttClient::received,
            [&seen, topic](const QByteArray&, const QByteArray& on) { seen = seen || on == topic.toUtf8(); });
        c.subscribe(topic, 0);
        QElapsedTimer timer;
        timer.start();
        qint64 lastPublish = -1000;
        while (!seen && timer.elapsed() < timeoutMs) {
            if (timer.elapsed() - lastPublish >= 100) {
                c.publish(QByteArray("marker"), topic, 0, false);
                lastPublish = timer.elapsed();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        QObject::disconnect(watch);
        return seen;
    }

    // A message on one of the lane's remote-control topics.
    bool remote(const QString& topic, const QByteArray& payload = QByteArray())
    {
        return raw->publish(payload, topic, 1, false);
    }

    // Waits until the session has entered `state` after `since`, and moves
    // `since` past it: a chain of waits on one mark follows the states in the
    // order they came.
    bool waitState(Session::State state, Mark& since, int timeoutMs = 10000)
    {
        int found = -1;
        const bool entered = waitFor([this, state, &since, &found]() {
            found = states.indexOf(state, recordIndex(since));
            return found >= 0;
        }, timeoutMs);
        if (entered)
            since = Mark(forgotten + found + 1);
        return entered;
    }

    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QTest::qWait(5);
        }
        return true;
    }

    // The driver takes the card from the mouth once it lies there.
    bool takeCard(int timeoutMs = 10000)
    {
        return waitFor([this]() { return !sim->world().mouth().isNull(); }, timeoutMs) && !sim->takeCard().isNull();
    }

    // A round trip through the terminal's back-office delivery: a marker
    // transaction stored now goes after everything stored before it (the
    // delivery sends in the order stored). Its uuid once the back office took
    // it; empty without a back-office link or on time-out.
    QString markerTransaction(int timeoutMs = 10000)
    {
        Backend::CardBO* link = terminal ? terminal->cardBO() : nullptr;
        if (!link)
            return QString();
        const Backend::Transaction::Ptr marker = Backend::Transaction::create(
            Backend::Transaction::ErrorReport, deviceId(), QString(), QStringLiteral("test marker"));
        link->sendTransaction(marker);
        const QString uuid = marker->uuid();
        if (!waitFor([this, uuid]() { return cardBo.acceptedTransactions().contains(uuid); }, timeoutMs))
            return QString();
        return uuid;
    }

    // The transactions the back office took, in order: their JSON bodies.
    QList<QJsonObject> transactions() const
    {
        QList<QJsonObject> found;
        QStringList seen;
        for (const CardBOSim::Request& request : cardBo.requests(QStringLiteral("transaction"))) {
            const QJsonObject body = request.json.toObject();
            const QString uuid = body.value(QStringLiteral("transactionUid")).toString();
            if (cardBo.acceptedTransactions().contains(uuid) && !seen.contains(uuid)) {
                seen.append(uuid);
                found.append(body);
            }
        }
        return found;
    }

    Options options;
    QTemporaryDir dir;
    QString previousDir;
    QString boardFile;
    QMap<int, int> inputs;
    MosquittoBroker broker;
    std::unique_ptr<manager::MqttClient> simClient;
    std::unique_ptr<manager::MqttClient> client;
    std::unique_ptr<manager::MqttClient> raw;
    std::unique_ptr<LaneSim> sim;
    std::unique_ptr<SystemSim> system;
    BarrierSim barrier;
    std::unique_ptr<CameraSimSet> cameras;
    EsbSim esb;
    TlsFixture tls;
    CardBOSim cardBo;
    std::unique_ptr<Config> config;
    std::unique_ptr<Terminal> terminal;
    Session* session = nullptr;
    // Every state the session entered since the lane started (or since
    // `clearStates`), in order, and when (ms on `clock`).
    QList<Session::State> states;
    QList<qint64> stateTimes;
    QElapsedTimer clock;
    QString error;

private:
    // States recorded before the last `clearStates`.
    int forgotten = 0;

    // Where the states after `since` begin in the record.
    int recordIndex(const Mark& since) const { return qMax(0, since.index - forgotten); }

    bool fail(const QString& why)
    {
        error = why;
        return false;
    }

    std::unique_ptr<manager::MqttClient> makeClient(const QString& name)
    {
        std::unique_ptr<manager::MqttClient> c(new manager::MqttClient);
        c->setHostname(broker.host());
        c->setPort(broker.port());
        c->setRetryMillis(200);
        c->setClientId(name + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
        return c;
    }

    static bool connectClient(manager::MqttClient& c, int timeoutMs = 5000)
    {
        if (c.isConnected())
            return true;
        QSignalSpy spy(&c, &manager::MqttClient::connected);
        c.connect();
        return spy.wait(timeoutMs) || c.isConnected();
    }
};

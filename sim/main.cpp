// lane-sim: the simulated RFID reader and dispenser services of one lane,
// and the board's system services, for running the terminal without
// hardware. See sim/README.md.

#include "core/mqttclient.h"
#include "sim/barriersim.h"
#include "sim/camerasimset.h"
#include "sim/cardbosim.h"
#include "sim/cardbosimcontrol.h"
#include "sim/esbsim.h"
#include "sim/laneequipmentsim.h"
#include "sim/lanesim.h"
#include "sim/systemsim.h"
#include "tests/support/tlsfixture.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QLoggingCategory>
#include <QPair>

#include <memory>

// Parses the command line, builds the simulated services of one lane and the board on six MQTT
// connections, and runs them in the Qt event loop. It can also start an HTTPS card back office, a
// service bus, simulated cameras and a Modbus barrier controller. Every numeric option goes
// through one range-checking helper that ends the process on a bad value. The shared control
// connection is handed to LaneSim, SystemSim, LaneEquipmentSim and CardBOSimControl. Each
// simulator is built, armed and started before any client connects, and connections open only at
// the end, just before the event loop starts.
int main(int argc, char* argv[])
{
    // The application object must exist first: parser.process takes it, and the simulators built
    // below run in the event loop that app.exec() starts at the end.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lane-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulated RFID reader and card dispenser services of a lane."));
    parser.addHelpOption();
    // Default broker is the local host; the option takes both -H and --host.
    const QCommandLineOption host({ QStringLiteral("H"), QStringLiteral("host") },
                                  QStringLiteral("MQTT broker host."), QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port({ QStringLiteral("p"), QStringLiteral("port") },
                                  QStringLiteral("MQTT broker port."), QStringLiteral("port"), QStringLiteral("1883"));
    const QCommandLineOption lane(QStringLiteral("lane"), QStringLiteral("Lane type: vending or collecting."),
                                  QStringLiteral("type"), QStringLiteral("vending"));
    const QCommandLineOption rfidBase(QStringLiteral("rfid-topic"), QStringLiteral("Base topic of the RFID reader service."),
                                      QStringLiteral("topic"), QStringLiteral("zarn/rfid"));
    const QCommandLineOption dispenserBase(QStringLiteral("dispenser-topic"),
                                           QStringLiteral("Base topic of the dispenser service."),
                                           QStringLiteral("topic"), QStringLiteral("zarn/dispenser"));
    const QCommandLineOption controlBase(QStringLiteral("control-topic"), QStringLiteral("Base of the control topics."),
                                         QStringLiteral("topic"), QStringLiteral("sim/lane"));
    // The -1 defaults pass the range check below, whose minimum is also -1, and reach LaneSim
    // unchanged.
    const QCommandLineOption cards(QStringLiteral("cards"), QStringLiteral("Cards in the cartridge."),
                                   QStringLiteral("count"), QStringLiteral("-1"));
    const QCommandLineOption capacity(QStringLiteral("capacity"), QStringLiteral("Cartridge capacity (0: none)."),
                                      QStringLiteral("count"), QStringLiteral("-1"));
    const QCommandLineOption moveDelay(QStringLiteral("move-delay"), QStringLiteral("Time of a card movement (ms)."),
                                       QStringLiteral("ms"), QStringLiteral("400"));
    const QCommandLineOption searchDelay(QStringLiteral("search-delay"),
                                         QStringLiteral("Time the reader takes to find a card (ms)."),
                                         QStringLiteral("ms"), QStringLiteral("100"));
    const QCommandLineOption verbose({ QStringLiteral("V"), QStringLiteral("verbose") },
                                     QStringLiteral("Also log every MQTT message."));
    const QCommandLineOption cardBoPort(QStringLiteral("card-bo-port"),
                                        QStringLiteral("Also run the card back office on this HTTPS port (0: off)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption cardBoCerts(QStringLiteral("card-bo-certs"),
                                         QStringLiteral("Folder of the back office's TLS files (made when missing)."),
                                         QStringLiteral("dir"), QStringLiteral("card-bo-certs"));
    parser.addOptions({ host, port, lane, rfidBase, dispenserBase, controlBase, cards, capacity, moveDelay, searchDelay,
                        verbose, cardBoPort, cardBoCerts });
    // SystemSim and EsbSim add their own options to the same parser, so a single process() call
    // accepts all of them; their values are read later through SystemSim::options(parser) and
    // EsbSim::fromOptions.
    parser.addOptions(SystemSim::commandLineOptions());
    EsbSim::addOptions(parser);
    // Lane equipment: the barrier controller and the board's inputs.
    const QCommandLineOption barrierPort(QStringLiteral("barrier-port"),
                                         QStringLiteral("Modbus TCP port of the simulated barrier controller (0: none)."),
                                         QStringLiteral("port"), QStringLiteral("5020"));
    // This option has no default, so parser.value gives an empty path when it is not given.
    const QCommandLineOption boardFile(QStringLiteral("board-file"),
                                       QStringLiteral("File for the simulated board's input levels (KVET_BOARD=sim:<file>)."),
                                       QStringLiteral("path"));
    parser.addOption(barrierPort);
    parser.addOption(boardFile);
    // Simulated lane cameras (off unless --cameras names the first address).
    const QCommandLineOption cameras(QStringLiteral("cameras"),
                                     QStringLiteral("First of four loopback addresses for the simulated cameras "
                                                    "(alpr1, alpr2, ccr1, ccr2) at port 80; needs root."),
                                     QStringLiteral("address"));
    const QCommandLineOption cameraPush(QStringLiteral("camera-push-port"),
                                        QStringLiteral("The terminal's camera push port (cameras/serverPort)."),
                                        QStringLiteral("port"), QStringLiteral("8000"));
    const QCommandLineOption cameraDelay(QStringLiteral("camera-push-delay"),
                                         QStringLiteral("Time from a trigger answer to its data message (ms)."),
                                         QStringLiteral("ms"), QStringLiteral("200"));
    const QCommandLineOption cameraHeartbeat(QStringLiteral("camera-heartbeat"),
                                             QStringLiteral("Heartbeat interval of the cameras (ms, 0: none)."),
                                             QStringLiteral("ms"), QStringLiteral("0"));
    parser.addOptions({ cameras, cameraPush, cameraDelay, cameraHeartbeat });
    // QCommandLineParser::process prints help or an error and exits on its own for --help or an
    // unknown option.
    parser.process(app);
    // Without --verbose, only debug output of the default category is filtered; qInfo and
    // qCritical lines still print.
    if (!parser.isSet(verbose))
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    // Parses an option as int and ends the process with status 1 when it is not a number or lies
    // outside [min, max]; e.g. --port 70000 parses but exceeds 65535 and prints "Invalid value for
    // --port: 70000". The message uses the option's last name, the long one for {"p", "port"}.
    // ::exit does not run the destructors of main's locals.
    auto number = [&parser](const QCommandLineOption& option, int min, int max) {
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        if (!ok || value < min || value > max) {
            qCritical().noquote().nospace() << "Invalid value for --" << option.names().last() << ": "
                                            << parser.value(option);
            ::exit(1);
        }
        return value;
    };

    LaneSim::Options options;
    // Lower-casing makes the lane type case-insensitive, so "Vending" selects the vending lane.
    const QString laneType = parser.value(lane).toLower();
    if (laneType == QLatin1String("vending"))
        options.lane = LaneSim::Vending;
    else if (laneType == QLatin1String("collecting"))
        options.lane = LaneSim::Collecting;
    else {
        qCritical().noquote() << "Invalid lane type:" << parser.value(lane) << "(vending or collecting)";
        return 1;
    }
    options.rfidBase = parser.value(rfidBase);
    options.dispenserBase = parser.value(dispenserBase);
    options.controlBase = parser.value(controlBase);
    // Card counts allow -1 to 100000; delays allow 0 to 60000 ms.
    options.cartridgeCount = number(cards, -1, 100000);
    options.cartridgeCapacity = number(capacity, -1, 100000);
    options.moveDelayMs = number(moveDelay, 0, 60000);
    options.searchDelayMs = number(searchDelay, 0, 60000);

    // One connection per service, each with a last will that marks the
    // service offline when this process dies without saying goodbye.
    const unsigned int brokerPort = static_cast<unsigned int>(number(port, 1, 65535));
    manager::MqttClient control;
    manager::MqttClient rfidClient;
    manager::MqttClient dispenserClient;
    manager::MqttClient inspectorClient;
    manager::MqttClient networkClient;
    manager::MqttClient updateClient;
    // The process ID makes the client IDs differ between two lane-sim processes on one broker, and
    // the suffixes keep the six connections of one process apart, since an MQTT broker drops an
    // existing session when another connects with the same ID.
    const QString clientId = QStringLiteral("lane-sim_%1").arg(QCoreApplication::applicationPid());
    const QList<QPair<manager::MqttClient*, QString>> clients = {
        { &control, clientId },
        { &rfidClient, clientId + QStringLiteral("_rfid") },
        { &dispenserClient, clientId + QStringLiteral("_dispenser") },
        { &inspectorClient, clientId + QStringLiteral("_inspector") },
        { &networkClient, clientId + QStringLiteral("_network") },
        { &updateClient, clientId + QStringLiteral("_update") },
    };
    // Connections are only configured here; they are opened at the end of main.
    for (const auto& c : clients) {
        c.first->setHostname(parser.value(host));
        c.first->setPort(brokerPort);
        c.first->setClientId(c.second);
    }

    // The card back office, when asked for: HTTPS with client certificates
    // of the folder's CA. Missing files are made once and then kept, so the
    // terminal can be pointed at ca.crt, client.crt and client.key there.
    CardBOSim cardBo;
    // Port 0, the default, leaves the back office off; cardBo is still constructed but never
    // started.
    const int cardBoListen = number(cardBoPort, 0, 65535);
    if (cardBoListen > 0) {
        const QDir dir(parser.value(cardBoCerts));
        const QStringList files = { QStringLiteral("ca.crt"), QStringLiteral("server.crt"), QStringLiteral("server.key"),
                                    QStringLiteral("client.crt"), QStringLiteral("client.key") };
        // If even one of the five files is missing, all five are replaced from one new TlsFixture,
        // so the folder never mixes certificates from two runs of it.
        bool present = true;
        for (const QString& file : files)
            present = present && QFile::exists(dir.filePath(file));
        if (!present) {
            TlsFixture tls;
            if (!QDir().mkpath(dir.path()) || !tls.create()) {
                qCritical().noquote() << "Cannot make the card back office certificates:" << tls.errorString();
                return 1;
            }
            for (const QString& file : files) {
                // QFile::copy does not overwrite an existing file, hence the remove first.
                QFile::remove(dir.filePath(file));
                QFile::copy(tls.path(file), dir.filePath(file));
            }
        }
        // Short-circuit: start is not tried when setCertificates fails, and both failures give the
        // same message and status 1.
        if (!cardBo.setCertificates(dir.filePath(QStringLiteral("server.crt")), dir.filePath(QStringLiteral("server.key")),
                                    dir.filePath(QStringLiteral("ca.crt")))
            || !cardBo.start(quint16(cardBoListen))) {
            qCritical().noquote() << "Cannot start the card back office on port" << cardBoListen;
            return 1;
        }
        qInfo().noquote() << "Card back office:" << cardBo.url().toString() << "certificates in"
                          << dir.absolutePath();
        // Reference data of the lane's own customs office and location, so a
        // terminal configured with them finds them in its lists.
        // One key for every run: a terminal registered once stays registered
        // across restarts of the lane.
        cardBo.setApiKey(QStringLiteral("lane-sim-api-key"));
        cardBo.setCustoms({ QJsonObject{ { "id", 1234 }, { "name", "SIM-CUSTOMS-1234" } } });
        cardBo.setLocations({ QJsonObject{ { "id", 1 }, { "name", "SIM-LOCATION-1" } } });
        // One line per request, so a person driving the lane sees what the
        // terminal sent and what was answered.
        QObject::connect(&cardBo, &CardBOSim::requestReceived, &app, [](const CardBOSim::Request& request) {
            // For the "transaction" endpoint the body's type, transactionUid and cardUid are
            // appended; a missing field prints as an empty string. Other endpoints show only
            // method and endpoint.
            QString what = QString::fromLatin1(request.method) + QLatin1Char(' ') + request.endpoint;
            const QJsonObject body = request.json.toObject();
            if (request.endpoint == QLatin1String("transaction"))
                what += QLatin1Char(' ') + body.value(QStringLiteral("type")).toString() + QLatin1Char(' ')
                        + body.value(QStringLiteral("transactionUid")).toString() + QStringLiteral(" card ")
                        + body.value(QStringLiteral("cardUid")).toString();
            qInfo().noquote() << "[Sim:card-bo]" << what << "->" << request.status;
        });
    }

    EsbSim* esb = nullptr; // the service bus, when asked for (--esb-port)
    // fromOptions is given the parser and the application; false from it ends the program with
    // status 1.
    if (!EsbSim::fromOptions(parser, &app, &esb))
        return 1;

    std::unique_ptr<CameraSimSet> cameraSims;
    if (parser.isSet(cameras)) {
        const QHostAddress first(parser.value(cameras));
        if (first.protocol() != QAbstractSocket::IPv4Protocol || !first.isLoopback()) {
            qCritical().noquote() << "Invalid value for --cameras (a 127.x.y.z address):" << parser.value(cameras);
            return 1;
        }
        cameraSims.reset(new CameraSimSet(first));
        // The data messages always go to the local host, at the port the terminal listens on.
        cameraSims->setPushTarget(QHostAddress::LocalHost, quint16(number(cameraPush, 1, 65535)));
        cameraSims->setPushDelay(number(cameraDelay, 0, 60000));
        cameraSims->setHeartbeatInterval(number(cameraHeartbeat, 0, 3600000));
        // The lane runs on without the cameras that cannot take their address.
        if (!cameraSims->start(80))
            qCritical().noquote() << "Simulated cameras:" << cameraSims->errorString();
        // The URL of every camera key is printed even when start failed.
        for (const QString& key : CameraSimSet::Keys)
            qInfo().noquote() << "camera" << key << cameraSims->url(key);
    }

    LaneSim sim(control, rfidClient, dispenserClient, options);
    // The wills are armed before connect is called at the end, because an MQTT will is sent in the
    // CONNECT packet.
    sim.rfid().armOfflineWill();
    sim.dispenser().armOfflineWill();
    sim.start();
    // The board's system services (inspector, network, update) beside the lane.
    SystemSim system(control, inspectorClient, networkClient, updateClient, SystemSim::options(parser));
    system.armOfflineWills();
    system.start();

    BarrierSim barrier;
    // Port 0 means no barrier: LaneEquipmentSim then gets a null barrier. A failed start on a
    // nonzero port ends the program with status 1.
    const int barrierPortNumber = number(barrierPort, 0, 65535);
    if (barrierPortNumber > 0 && !barrier.start(quint16(barrierPortNumber)))
        return 1;
    LaneEquipmentSim::Options equipmentOptions;
    equipmentOptions.boardFile = parser.value(boardFile);
    LaneEquipmentSim equipment(control, barrierPortNumber > 0 ? &barrier : nullptr, equipmentOptions);
    equipment.start();

    // The back office's control topics (sim/card-bo/...): down and up again.
    std::unique_ptr<CardBOSimControl> cardBoControl;
    // The control topics act on cardBo, so they run only when the back office was started above.
    if (cardBoListen > 0) {
        cardBoControl.reset(new CardBOSimControl(control, cardBo));
        cardBoControl->start();
    }

    // Only now, after all wills are armed and every simulator has started, do the six connections
    // open.
    for (const auto& c : clients)
        c.first->connect();
    // The event loop runs until the application quits; its return value is the exit status.
    return app.exec();
}

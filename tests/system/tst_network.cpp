// The network state client and its Ethernet settings client against the
// simulated network service on a real broker.
#include "system/network.h"
#include "tests/system/systemfixture.h"

#include <QLoggingCategory>
#include <QtTest>

namespace {

// Invalid JSON or a non-object document yields an empty object, so the comparisons below then fail
// rather than crash.
QJsonObject parse(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

class TestNetwork : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SystemFixture> f;
    std::unique_ptr<manager::Network> network;
    const QString base = QStringLiteral("zarn/network");

    // Builds a fresh fixture and network client, then connects the terminal last; a failed start
    // returns false before the client is created.
    bool startAll(bool withSim = true)
    {
        f.reset(new SystemFixture);
        if (!f->start(withSim))
            return false;
        network.reset(new manager::Network(*f->client, base));
        return f->connectTerminal();
    }
    // Shortcut to the network client's Ethernet client, used throughout.
    manager::Ethernet* eth() { return network->ethernet(); }

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false")); }

    // The network client goes before the fixture, while the client it was handed by reference
    // still exists.
    void cleanup()
    {
        network.reset();
        f.reset();
    }

    // The network client asks nothing; the Ethernet client asks for its
    // state, then its configuration, on every connection.
    void asksOnConnection()
    {
        QVERIFY(startAll());
        // Waiting for the Ethernet state ensures the service's first answers are in before
        // anything is compared.
        QTRY_COMPARE_WITH_TIMEOUT(eth()->state(), QStringLiteral("Connected"), 5000);
        QVERIFY(f->sync()); // the test's own client gets its copies on a connection of its own
        // Only topics ending in /get or /set are kept; comparing the list checks that just these
        // two were sent, in this order.
        QCOMPARE(f->topics(base + "/").filter(QRegularExpression("/(get|set)$")),
                 (QStringList { base + "/ethernet/state/get", base + "/ethernet/config/get" }));
        QCOMPARE(f->payloads(base + "/ethernet/state/get"), QList<QByteArray> { "{}" });

        // What the simulated service reports arrived everywhere.
        QCOMPARE(network->connectionState(), QStringLiteral("connected"));
        QCOMPARE(network->connectivity(), QStringLiteral("full"));
        QCOMPARE(network->hostname(), QStringLiteral("kvet-sim"));
        QCOMPARE(network->version(), QStringLiteral("2.1.0-sim"));
        QCOMPARE(network->primaryConnection()->interface(), QStringLiteral("eth0"));
        QCOMPARE(network->primaryConnection()->ipv4()->address(), QStringLiteral("192.168.50.23"));
        QCOMPARE(eth()->interface(), QStringLiteral("eth0"));
        QCOMPARE(eth()->mac(), QStringLiteral("02:00:5e:10:00:01"));
        QCOMPARE(eth()->ipv4()->gateway(), QStringLiteral("192.168.50.1"));
        QCOMPARE(eth()->method(), QStringLiteral("auto"));
        // isConnected stays false even though the reported state text is "connected".
        QVERIFY(!network->isConnected());

        f->seen.clear();
        QSignalSpy lost(f->client.get(), &manager::MqttClient::disconnected);
        f->client->disconnect();
        QVERIFY(lost.count() == 1 || lost.wait(5000));
        // Reconnecting the same client must repeat both requests in the same order.
        QVERIFY(connectClient(*f->client));
        QTRY_COMPARE_WITH_TIMEOUT(f->topics(base + "/").filter("/get"),
                                  (QStringList { base + "/ethernet/state/get", base + "/ethernet/config/get" }), 5000);
    }

    // Each row publishes one status message; texts are the network state, connectivity and
    // hostname, connection holds the primary connection's interface, state, type and IPv4 address,
    // and signalsSeen lists the emitted signals in order.
    void status_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QStringList>("texts");     // state, connectivity, hostname
        QTest::addColumn<QStringList>("connection"); // interface, state, type, address
        QTest::addColumn<QStringList>("signalsSeen");

        const QByteArray full = R"({"stateStr":"connected","connectivityStr":"full","hostname":"kvet-sim",
            "primaryConnection":{"interface":"eth0","stateStr":"activated","typeStr":"ethernet",
            "ipv4":{"address":"192.168.50.23","netmask":"255.255.255.0","gateway":"192.168.50.1","dns0":"192.168.50.1","dns1":"9.9.9.9"}}})";
        // Even an identical message emits primaryConnectionChanged, while the unchanged fields
        // stay silent.
        QTest::newRow("identical") << full << QStringList { "connected", "full", "kvet-sim" }
                                   << QStringList { "eth0", "activated", "ethernet", "192.168.50.23" }
                                   << QStringList { "primaryConnection" };
        // A missing hostname clears it to empty and signals.
        QTest::newRow("host name missing")
            << QByteArray(R"({"stateStr":"connected","connectivityStr":"full","primaryConnection":{"interface":"eth0","stateStr":"activated","typeStr":"ethernet","ipv4":{"address":"192.168.50.23","netmask":"255.255.255.0","gateway":"192.168.50.1","dns0":"192.168.50.1","dns1":"9.9.9.9"}}})")
            << QStringList { "connected", "full", "" } << QStringList { "eth0", "activated", "ethernet", "192.168.50.23" }
            << QStringList { "hostname", "primaryConnection" };
        // A numeric stateStr reads as empty at network level but as "100" on the connection.
        QTest::newRow("numeric states")
            << QByteArray(R"({"stateStr":100,"connectivityStr":"full","hostname":"kvet-sim","primaryConnection":{"interface":"eth0","stateStr":100,"typeStr":"ethernet","ipv4":{"address":"192.168.50.23","netmask":"255.255.255.0","gateway":"192.168.50.1","dns0":"192.168.50.1","dns1":"9.9.9.9"}}})")
            << QStringList { "", "full", "kvet-sim" } << QStringList { "eth0", "100", "ethernet", "192.168.50.23" }
            << QStringList { "connectionState", "state", "primaryConnection" };
        // An empty payload clears every field, so every tracked signal fires, in this order.
        QTest::newRow("empty payload") << QByteArray() << QStringList { "", "", "" } << QStringList { "", "", "", "" }
                                       << QStringList { "connectionState", "connectivity", "hostname", "interface", "state",
                                                        "type", "ipv4", "primaryConnection" };
        // A JSON array is handled like an empty payload.
        QTest::newRow("array") << QByteArray("[1,2]") << QStringList { "", "", "" } << QStringList { "", "", "", "" }
                               << QStringList { "connectionState", "connectivity", "hostname", "interface", "state",
                                                "type", "ipv4", "primaryConnection" };
        // The extra "prefix" key emits ipv4Changed even though the shown address is unchanged.
        QTest::newRow("extra ipv4 key")
            << QByteArray(R"({"stateStr":"connected","connectivityStr":"full","hostname":"kvet-sim","primaryConnection":{"interface":"eth0","stateStr":"activated","typeStr":"ethernet","ipv4":{"address":"192.168.50.23","netmask":"255.255.255.0","gateway":"192.168.50.1","dns0":"192.168.50.1","dns1":"9.9.9.9","prefix":24}}})")
            << QStringList { "connected", "full", "kvet-sim" } << QStringList { "eth0", "activated", "ethernet", "192.168.50.23" }
            << QStringList { "ipv4", "primaryConnection" };
        // Malformed JSON changes nothing and emits nothing; only the critical log line appears.
        QTest::newRow("malformed") << QByteArray("{\"stateStr\":") << QStringList { "connected", "full", "kvet-sim" }
                                   << QStringList { "eth0", "activated", "ethernet", "192.168.50.23" } << QStringList {};
    }

    void status()
    {
        QFETCH(QByteArray, payload);
        QVERIFY(startAll());
        // The hostname from the first status message must be in before tracking starts.
        QTRY_COMPARE_WITH_TIMEOUT(network->hostname(), QStringLiteral("kvet-sim"), 5000);
        manager::Connection* c = network->primaryConnection();
        QStringList seen;
        // Each tracked signal appends its name to one shared list, so the order across the network
        // and connection objects is recorded.
        auto track = [&seen](auto* o, auto signal, const char* name) {
            // With o as the context object, each connection goes away with the object it watches.
            QObject::connect(o, signal, o, [&seen, name] { seen << name; });
        };
        track(network.get(), &manager::Network::connectionStateChanged, "connectionState");
        track(network.get(), &manager::Network::connectivityChanged, "connectivity");
        track(network.get(), &manager::Network::hostnameChanged, "hostname");
        track(c, &manager::Connection::interfaceChanged, "interface");
        track(c, &manager::Connection::stateChanged, "state");
        track(c, &manager::Connection::typeChanged, "type");
        track(c, &manager::Connection::ipv4Changed, "ipv4");
        track(network.get(), &manager::Network::primaryConnectionChanged, "primaryConnection");
        LogCapture log;

        QVERIFY(f->publish(base + "/status", payload));

        QTEST((QStringList { network->connectionState(), network->connectivity(), network->hostname() }), "texts");
        QTEST((QStringList { c->interface(), c->state(), c->type(), c->ipv4()->address() }), "connection");
        QTEST(seen, "signalsSeen");
        // The critical line is expected only for the malformed row, recognised as starting with
        // the stateStr key and lacking any closing brace.
        QCOMPARE(log.count(QtCriticalMsg, "[Network] Failed to parse JSON message: unterminated object"),
                 payload.startsWith("{\"stateStr\":") && !payload.contains('}') ? 1 : 0);
    }

    void ethernetTopicsLeaveTheNetworkAlone()
    {
        QVERIFY(startAll());
        QTRY_COMPARE_WITH_TIMEOUT(network->hostname(), QStringLiteral("kvet-sim"), 5000);
        QSignalSpy primary(network.get(), &manager::Network::primaryConnectionChanged);
        QSignalSpy ethState(eth(), &manager::Ethernet::stateChanged);
        LogCapture log;
        // A malformed Ethernet state message is parsed by both clients; neither the primary
        // connection nor the Ethernet state changes.
        QVERIFY(f->publish(base + "/ethernet/state", "{\"stateStr\""));
        QCOMPARE(primary.count(), 0);
        QCOMPARE(ethState.count(), 0);
        // Logged once by each of the two clients.
        QCOMPARE(log.startingWith("[Network] Failed to parse JSON message: ").size(), 1);
        QCOMPARE(log.startingWith("[Network][Ethernet] Failed to parse JSON message: ").size(), 1);

        // The base inside another topic passes the test and is then ignored.
        QVERIFY(f->publish("site/" + base + "/status", R"({"hostname": "intruder"})"));
        // The hostname stays unchanged, so the message on the longer topic was not applied.
        QCOMPARE(network->hostname(), QStringLiteral("kvet-sim"));
    }

    void ethernetState_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("changes"); // signals of the Ethernet client

        // A lowercase "usb0" interface is ignored completely: the values stay as before and no
        // signal fires.
        QTest::newRow("usb0 ignored") << QByteArray(R"({"interface":"usb0","stateStr":"Connected","ipv4":{"address":"10.42.0.1"}})")
                                      << "eth0" << "Connected" << "192.168.50.23" << 0;
        // Uppercase "USB0" is accepted; every other field matches the current state, so only
        // interfaceChanged fires.
        QTest::newRow("USB0 accepted") << QByteArray(R"({"interface":"USB0","typeStr":"ethernet","stateStr":"Connected","reasonStr":"None","mac":"02:00:5e:10:00:01","ipv4":{"address":"192.168.50.23","netmask":"255.255.255.0","gateway":"192.168.50.1","dns0":"192.168.50.1","dns1":"9.9.9.9"}})")
                                       << "USB0" << "Connected" << "192.168.50.23" << 1;
        // Link down changes state, reason and IPv4, giving three signals.
        QTest::newRow("link down") << QByteArray(R"({"interface":"eth0","typeStr":"ethernet","stateStr":"Disconnected","reasonStr":"Carrier changed","mac":"02:00:5e:10:00:01","ipv4":{}})")
                                   << "eth0" << "Disconnected" << "" << 3;
        // An empty payload clears interface, type, state, reason, mac and IPv4, giving six of the
        // eight counted signals; methodChanged and configChanged stay silent.
        QTest::newRow("empty") << QByteArray() << "" << "" << "" << 6;
        // Malformed JSON leaves everything as it was.
        QTest::newRow("malformed") << QByteArray("{") << "eth0" << "Connected" << "192.168.50.23" << 0;
    }

    void ethernetState()
    {
        QFETCH(QByteArray, payload);
        QVERIFY(startAll());
        QTRY_COMPARE_WITH_TIMEOUT(eth()->state(), QStringLiteral("Connected"), 5000);
        // sync ensures the first state and config messages are handled before counting starts.
        QVERIFY(f->sync());
        int changes = 0;
        // All eight Ethernet signals add to one counter.
        for (auto signal : { &manager::Ethernet::interfaceChanged, &manager::Ethernet::typeChanged,
                             &manager::Ethernet::stateChanged, &manager::Ethernet::reasonChanged,
                             &manager::Ethernet::macChanged, &manager::Ethernet::ipv4Changed,
                             &manager::Ethernet::methodChanged, &manager::Ethernet::configChanged })
            connect(eth(), signal, this, [&changes] { ++changes; });
        QVERIFY(f->publish(base + "/ethernet/state", payload));
        QTEST(eth()->interface(), "interface");
        QTEST(eth()->state(), "state");
        QTEST(eth()->ipv4()->address(), "address");
        QTEST(changes, "changes");
    }

    void usbGadgetFromTheServiceIsIgnored()
    {
        QVERIFY(startAll());
        QTRY_COMPARE_WITH_TIMEOUT(eth()->state(), QStringLiteral("Connected"), 5000);
        QVERIFY(f->sync());
        QSignalSpy iface(eth(), &manager::Ethernet::interfaceChanged);
        QSignalSpy config(eth(), &manager::Ethernet::configChanged);
        // The empty payload on this simulated-service topic leads to a message on ethernet/config,
        // yet the client's interface and method stay as they were.
        f->raw->publish(QByteArray(), "sim/system/network/usb0", 1, false);
        QVERIFY(f->sync());
        QVERIFY(f->topics(base + "/ethernet/").contains(base + "/ethernet/config"));
        QCOMPARE(iface.count(), 0);
        QCOMPARE(config.count(), 0);
        QCOMPARE(eth()->interface(), QStringLiteral("eth0"));
        QCOMPARE(eth()->method(), QStringLiteral("auto"));
    }

    void configMessage()
    {
        QVERIFY(startAll());
        QTRY_COMPARE_WITH_TIMEOUT(eth()->method(), QStringLiteral("auto"), 5000);
        QVERIFY(f->sync());
        QSignalSpy method(eth(), &manager::Ethernet::methodChanged);
        QSignalSpy config(eth(), &manager::Ethernet::configChanged);
        QSignalSpy address(eth()->config(), &IPv4::addressChanged);
        LogCapture log;
        // Only the method changes: both signals, no log line.
        QVERIFY(f->publish(base + "/ethernet/config", R"({"interface":"eth0","method":"manual","address":"","netmask":"","gateway":"","dns0":"","dns1":""})"));
        // Exactly one methodChanged and one configChanged for the method change.
        QCOMPARE(method.count(), 1);
        QCOMPARE(config.count(), 1);
        QCOMPARE(address.count(), 0);
        QVERIFY(log.startingWith("[Network][Ethernet] Method changed").isEmpty());
        // A later message with an address and mask updates the config record; the method is still
        // manual, so no second methodChanged.
        QVERIFY(f->publish(base + "/ethernet/config", R"({"interface":"eth0","method":"manual","address":"10.1.1.5","netmask":"255.0.0.0"})"));
        QCOMPARE(eth()->config()->address(), QStringLiteral("10.1.1.5"));
        QCOMPARE(eth()->config()->mask(), QStringLiteral("255.0.0.0"));
        QCOMPARE(address.count(), 1);
        QCOMPARE(method.count(), 1);
    }

    // Rows choose the method passed to setMethod and whether save is expected to send the record's
    // values.
    void save_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("sendsRecord");
        QTest::newRow("auto") << "auto" << false;
        QTest::newRow("manual") << "manual" << true;
        // Matching is case-sensitive: "Manual" is sent as typed but without record values, and the
        // service refuses it.
        QTest::newRow("Manual") << "Manual" << false;
    }

    void save()
    {
        QFETCH(QString, method);
        QFETCH(bool, sendsRecord);
        QVERIFY(startAll());
        QTRY_COMPARE_WITH_TIMEOUT(eth()->interface(), QStringLiteral("eth0"), 5000);
        QVERIFY(f->sync());
        QSignalSpy config(eth(), &manager::Ethernet::configChanged);
        LogCapture log;
        eth()->setMethod(method);
        // setMethod logs the new method for every value except "auto".
        QCOMPARE(log.count(QtInfoMsg, "[Network][Ethernet] Method changed : " + method), method == "auto" ? 0 : 1);
        eth()->config()->setAddress("10.20.30.40");
        eth()->config()->setMask("255.255.255.0");
        eth()->config()->setDns0("10.20.30.1");
        QVERIFY(f->sync());
        QVERIFY(f->payloads(base + "/ethernet/config/set").isEmpty()); // writing the record sends nothing
        // Changing the record's fields does not emit configChanged either.
        QCOMPARE(config.count(), 0);
        // save sends the interface, the method and the record fields, the field values only for
        // "manual"; gateway and dns1 stay empty in every row.
        eth()->save();
        QVERIFY(f->sync());
        const QByteArray sent = f->payloads(base + "/ethernet/config/set").value(0);
        QVERIFY(sent.contains('\n'));
        const QJsonObject expected { { "interface", "eth0" }, { "method", method },
                                     { "address", sendsRecord ? "10.20.30.40" : "" },
                                     { "netmask", sendsRecord ? "255.255.255.0" : "" },
                                     { "gateway", "" }, { "dns0", sendsRecord ? "10.20.30.1" : "" }, { "dns1", "" } };
        QCOMPARE(parse(sent), expected);
        // The record is logged in all three rows, even when its values are not sent.
        QVERIFY(log.contains(QtInfoMsg, "[Network][Ethernet] Address : 10.20.30.40"));
        // dns1 is empty, so the DNS line ends in a comma and a space.
        QVERIFY(log.contains(QtInfoMsg, "[Network][Ethernet] DNS     : 10.20.30.1, "));
        // The logged block has two separator lines.
        QCOMPARE(log.count(QtInfoMsg, "[Network][Ethernet] -------------------------"), 2);

        // The service's answer: the live record follows a manual address.
        if (method == "manual") {
            QTRY_COMPARE_WITH_TIMEOUT(eth()->ipv4()->address(), QStringLiteral("10.20.30.40"), 5000);
            QTRY_COMPARE_WITH_TIMEOUT(network->primaryConnection()->ipv4()->address(), QStringLiteral("10.20.30.40"), 5000);
            QCOMPARE(f->sim->network().method(), QStringLiteral("manual"));
        } else if (method == "Manual") {
            QCOMPARE(f->sim->network().method(), QStringLiteral("auto")); // refused by the service
        }
    }

    void saveBeforeAnyState()
    {
        // Without the simulated service no state arrives, so the interface is still empty, yet
        // save still sends.
        QVERIFY(startAll(false));
        eth()->setMethod("manual");
        eth()->config()->setAddress("10.0.0.9");
        eth()->save();
        QVERIFY(f->sync());
        const QJsonObject sent = parse(f->payloads(base + "/ethernet/config/set").value(0));
        QCOMPARE(sent.value("interface").toString(), QString());
        QCOMPARE(sent.value("address").toString(), QStringLiteral("10.0.0.9"));
    }

    void linkAndOffline()
    {
        QVERIFY(startAll());
        QTRY_COMPARE_WITH_TIMEOUT(eth()->state(), QStringLiteral("Connected"), 5000);
        // "off" on the link topic makes the simulated service report Disconnected with reason
        // "Carrier changed".
        f->raw->publish("off", "sim/system/network/link", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(eth()->state(), QStringLiteral("Disconnected"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(network->connectionState(), QStringLiteral("disconnected"), 5000);
        QCOMPARE(eth()->reason(), QStringLiteral("Carrier changed"));
        // "on" on the offline topic clears the hostname and the primary connection's interface.
        f->raw->publish("on", "sim/system/network/offline", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(network->hostname(), QString(), 5000);
        QCOMPARE(network->primaryConnection()->interface(), QString());
    }
};

QTEST_GUILESS_MAIN(TestNetwork)
#include "tst_network.moc"

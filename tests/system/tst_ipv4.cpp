// The IPv4 record: its map, its setters and what fromMap emits.
#include "system/ipv4.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// The names of the signals a record emits, in order.
struct Emitted
{
    // Filled by the lambdas below in the order the signals are emitted.
    QStringList names;
    // Only signals emitted after construction are recorded; the lambdas capture this, so the
    // Emitted must outlive every emission it should see.
    explicit Emitted(IPv4& r)
    {
        QObject::connect(&r, &IPv4::addressChanged, [this] { names << "address"; });
        QObject::connect(&r, &IPv4::maskChanged, [this] { names << "mask"; });
        QObject::connect(&r, &IPv4::gatewayChanged, [this] { names << "gateway"; });
        QObject::connect(&r, &IPv4::dns0Changed, [this] { names << "dns0"; });
        QObject::connect(&r, &IPv4::dns1Changed, [this] { names << "dns1"; });
    }
};

// The map key is "netmask" while the accessor and signal use "mask".
const QVariantMap Full { { "address", "10.0.0.2" }, { "netmask", "255.255.255.0" }, { "gateway", "10.0.0.1" },
                         { "dns0", "10.0.0.1" }, { "dns1", "9.9.9.9" } };

// Expected texts of address, mask, gateway, dns0 and dns1 when nothing is set.
const QStringList Blank5 { "", "", "", "", "" };

} // namespace

class TestIPv4 : public QObject
{
    Q_OBJECT

private slots:
    void newRecordIsEmpty()
    {
        IPv4 r;
        // A new record holds no keys at all, unlike one that has been through fromMap.
        QVERIFY(r.toMap().isEmpty());
        QCOMPARE((QStringList { r.address(), r.mask(), r.gateway(), r.dns0(), r.dns1() }),
                 Blank5);
    }

    void fromMap_data()
    {
        QTest::addColumn<QVariantMap>("before"); // applied first, signals not counted
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<QStringList>("emitted");
        QTest::addColumn<QStringList>("texts");

        // An empty map on a new record changes no text, so nothing is emitted.
        QTest::newRow("empty on new") << QVariantMap() << QVariantMap() << QStringList() << Blank5;
        QTest::newRow("address and mask") << QVariantMap() << QVariantMap { { "address", "10.0.0.2" }, { "netmask", "255.255.255.0" } }
                                          << QStringList { "address", "mask" }
                                          << QStringList { "10.0.0.2", "255.255.255.0", "", "", "" };
        QTest::newRow("all, in order") << QVariantMap() << Full << QStringList { "address", "mask", "gateway", "dns0", "dns1" }
                                       << QStringList { "10.0.0.2", "255.255.255.0", "10.0.0.1", "10.0.0.1", "9.9.9.9" };
        // Applying identical values again emits nothing.
        QTest::newRow("same again") << Full << Full << QStringList() << QStringList { "10.0.0.2", "255.255.255.0", "10.0.0.1", "10.0.0.1", "9.9.9.9" };
        QVariantMap noDns1 = Full;
        noDns1.remove("dns1");
        // A key missing from the map clears that field and signals, rather than keeping the
        // earlier value.
        QTest::newRow("dns1 missing later") << Full << noDns1 << QStringList { "dns1" }
                                            << QStringList { "10.0.0.2", "255.255.255.0", "10.0.0.1", "10.0.0.1", "" };
        // A number is stored as its text, here "8".
        QTest::newRow("number") << QVariantMap() << QVariantMap { { "dns0", 8 } } << QStringList { "dns0" }
                                << QStringList { "", "", "", "8", "" };
        // A nested map converts to an empty string, which equals the current text: no change, no
        // signal.
        QTest::newRow("object reads empty") << QVariantMap() << QVariantMap { { "address", QVariantMap { { "a", 1 } } } }
                                            << QStringList() << Blank5;
        // Only "netmask" is read for the mask; "mask" and unknown keys such as "prefix" are
        // dropped.
        QTest::newRow("mask key ignored") << QVariantMap() << QVariantMap { { "mask", "255.0.0.0" }, { "prefix", 8 } }
                                          << QStringList() << Blank5;
    }

    void fromMap()
    {
        QFETCH(QVariantMap, before);
        QFETCH(QVariantMap, map);
        IPv4 r;
        r.fromMap(before);
        // Attached after the first fromMap, so only the second map's signals are counted.
        Emitted emitted(r);
        r.fromMap(map);
        QTEST(emitted.names, "emitted");
        QTEST((QStringList { r.address(), r.mask(), r.gateway(), r.dns0(), r.dns1() }), "texts");
        // Only the five keys are ever held, each present after fromMap.
        QCOMPARE(r.toMap().keys(), (QStringList { "address", "dns0", "dns1", "gateway", "netmask" }));
    }

    // fromMap of an empty map stores every key, each with an invalid value rather than an empty
    // string.
    void emptyFromMapHoldsKeysWithoutValue()
    {
        IPv4 r;
        r.fromMap(QVariantMap());
        for (const QVariant& v : r.toMap())
            QVERIFY(!v.isValid());
    }

    void setters()
    {
        IPv4 r;
        Emitted emitted(r);
        r.setMask("255.255.0.0");
        // A setter writes only its own key into the map.
        QCOMPARE(r.toMap(), (QVariantMap { { "netmask", "255.255.0.0" } }));
        r.setMask("255.255.0.0");
        // Neither call emits: the mask is unchanged and the gateway text was already empty, yet
        // the gateway key is still written.
        r.setGateway("");
        QCOMPARE(emitted.names, QStringList { "mask" });
        QVERIFY(r.toMap().contains("gateway")); // written, though empty
        r.setDns1("1.1.1.1");
        // Each different value signals again.
        r.setDns1("1.0.0.1");
        QCOMPARE(emitted.names, (QStringList { "mask", "dns1", "dns1" }));
        // The mask is only ever stored under "netmask".
        QVERIFY(!r.toMap().contains("mask"));
    }

    void qmlProperties()
    {
        IPv4 r;
        // Writing the "mask" property lands under "netmask", just as setMask does.
        QVERIFY(r.setProperty("mask", "255.0.0.0"));
        QCOMPARE(r.property("mask").toString(), QStringLiteral("255.0.0.0"));
        QCOMPARE(r.toMap().value("netmask").toString(), QStringLiteral("255.0.0.0"));
    }
};

QTEST_GUILESS_MAIN(TestIPv4)
#include "tst_ipv4.moc"

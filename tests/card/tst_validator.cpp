// SAM and validator records filled from the reader's JSON objects.
#include "card/validatorrfid.h"
#include "tests/card/signalorder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Returns an empty object when the text is not valid JSON or is not a JSON object at the top
// level, so every literal passed here must be a well-formed object.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Hooks each of the eleven change signals of ValidatorRfid to a short label, so a test can compare
// the labels SignalOrder collected against an expected list. Tests call it only after their setup,
// so signals from that setup are not recorded.
void watchAll(SignalOrder& order, ValidatorRfid* v)
{
    order.watch(v, &ValidatorRfid::activeChanged, "active");
    order.watch(v, &ValidatorRfid::enabledChanged, "enabled");
    order.watch(v, &ValidatorRfid::numberOfSlotsChanged, "numberOfSlots");
    order.watch(v, &ValidatorRfid::stateChanged, "state");
    order.watch(v, &ValidatorRfid::errorChanged, "error");
    order.watch(v, &ValidatorRfid::firmwareChanged, "firmware");
    order.watch(v, &ValidatorRfid::versionChanged, "version");
    order.watch(v, &ValidatorRfid::manufacturerChanged, "manufacturer");
    order.watch(v, &ValidatorRfid::modelChanged, "model");
    order.watch(v, &ValidatorRfid::deviceUidChanged, "deviceUid");
    order.watch(v, &ValidatorRfid::samChanged, "sam");
}

} // namespace

// Each slot builds its own ValidatorRfid or SAM, so no state carries over from one case to the
// next.
class TestValidator : public QObject
{
    Q_OBJECT

private slots:
    // First checks every field read from a full object. The production text becomes a QDate, which
    // can also be read through the property system. Then the same SAM is filled again from an
    // object holding only atr.
    void samFromJson()
    {
        SAM sam(parse(R"({"slot":2,"enabled":true,"unlocked":true,"atr":"3B8F","batch":"B7","mode":"AV2",
                          "name":"SAM-A","production":"2023-06-30","uid":"04DE","vendor":"NXP","version":"3.1"})"));
        QCOMPARE(sam.slot(), 2);
        QCOMPARE(sam.enabled(), true);
        QCOMPARE(sam.unlocked(), true);
        QCOMPARE(sam.atr(), QStringLiteral("3B8F"));
        QCOMPARE(sam.batch(), QStringLiteral("B7"));
        QCOMPARE(sam.mode(), QStringLiteral("AV2"));
        QCOMPARE(sam.name(), QStringLiteral("SAM-A"));
        QCOMPARE(sam.production(), QDate(2023, 6, 30));
        QCOMPARE(sam.uid(), QStringLiteral("04DE"));
        QCOMPARE(sam.vendor(), QStringLiteral("NXP"));
        QCOMPARE(sam.version(), QStringLiteral("3.1"));
        QCOMPARE(sam.property("production").toDate(), QDate(2023, 6, 30));

        // A missing key resets its field and signals the change.
        QSignalSpy slot(&sam, &SAM::slotChanged);
        QSignalSpy vendor(&sam, &SAM::vendorChanged);
        QSignalSpy atr(&sam, &SAM::atrChanged);
        // fromJson returns the object itself. slot falls back to 0 and vendor to an empty string,
        // and each emits its signal once. atr keeps its value and emits nothing, so a signal is
        // sent only when a value really changes.
        QCOMPARE(sam.fromJson(parse(R"({"atr":"3B8F"})")), &sam);
        QCOMPARE(sam.slot(), 0);
        QCOMPARE(sam.vendor(), QString());
        QCOMPARE(slot.count(), 1);
        QCOMPARE(vendor.count(), 1);
        QCOMPARE(atr.count(), 0);
    }

    // Only a year-month-day string that names a real date gives a date. Month 13, 29 February in
    // 2023, another layout, a trailing time and a number all give a null QDate, and so does an
    // absent key.
    void samProduction_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QDate>("date");
        QTest::newRow("valid") << QJsonValue("2024-02-29") << QDate(2024, 2, 29);
        QTest::newRow("thirteenth month") << QJsonValue("2024-13-01") << QDate();
        QTest::newRow("no leap day") << QJsonValue("2023-02-29") << QDate();
        QTest::newRow("other form") << QJsonValue("01.02.2024") << QDate();
        QTest::newRow("with time") << QJsonValue("2024-02-01T10:00:00") << QDate();
        QTest::newRow("number") << QJsonValue(20240201) << QDate();
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << QDate();
    }
    void samProduction()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QDate, date);
        QJsonObject obj;
        // The missing row leaves the key out of the object instead of storing an undefined value.
        if (!value.isUndefined())
            obj.insert("production", value);
        SAM sam(obj);
        QCOMPARE(sam.production(), date);
        QCOMPARE(sam.production().isNull(), date.isNull());
    }

    // Codes 0 to 5 each have a name, and any other code, -1 included, maps to Unknown. enabled is
    // true only for 2 (Searching) and 3 (CardFound).
    void stateNames_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("0") << 0 << "Init" << false;
        QTest::newRow("1") << 1 << "Idle" << false;
        QTest::newRow("2") << 2 << "Searching" << true;
        QTest::newRow("3") << 3 << "CardFound" << true;
        QTest::newRow("4") << 4 << "Updating" << false;
        QTest::newRow("5") << 5 << "Error" << false;
        QTest::newRow("6") << 6 << "Unknown" << false;
        QTest::newRow("-1") << -1 << "Unknown" << false;
    }
    void stateNames()
    {
        QFETCH(int, state);
        QFETCH(QString, name);
        QFETCH(bool, enabled);
        QCOMPARE(ValidatorRfid::mapState(state), name);
        ValidatorRfid v;
        // A status holding only a state must give the same name as the static mapState and set
        // enabled from that state.
        v.parseStatus(QJsonObject { { "state", state } });
        QCOMPARE(v.state(), name);
        QCOMPARE(v.enabled(), enabled);
    }

    // An absent state key reads as Init, and the other keys, such as active, are still applied.
    void missingStateIsInit()
    {
        ValidatorRfid v;
        v.parseStatus(parse(R"({"active":true})"));
        QCOMPARE(v.state(), QStringLiteral("Init"));
        QCOMPARE(v.active(), true);
    }

    // enabled is already true at state 2 and stays true at 3, yet its signal is still expected
    // after state. numberOfSlots and sam are removed from the list so the check covers only these
    // two signals.
    void searchingToFoundSignalsEnabledToo()
    {
        ValidatorRfid v;
        v.parseStatus(parse(R"({"state":2})"));
        SignalOrder order;
        watchAll(order, &v);
        v.parseStatus(parse(R"({"state":3})"));
        QVERIFY(v.enabled());
        QStringList names = order.names();
        names.removeAll("numberOfSlots");
        names.removeAll("sam");
        QCOMPARE(names, QStringList({ "state", "enabled" }));
    }

    // Device keys change only firmware, model, manufacturer and deviceUid (taken from uid),
    // signalled in that order. version is ignored, and the status fields set before stay as they
    // were.
    void infoOnlyTouchesInfo()
    {
        ValidatorRfid v;
        v.parseStatus(parse(R"({"active":true,"state":2,"error":"E","slots":[true]})"));
        SignalOrder order;
        watchAll(order, &v);
        v.fromJson(parse(R"({"firmware":"1.2","model":"M","manufacturer":"X","uid":"U","version":"9"})"));
        QCOMPARE(order.names(), QStringList({ "firmware", "model", "manufacturer", "deviceUid" }));
        QCOMPARE(v.firmware(), QStringLiteral("1.2"));
        QCOMPARE(v.deviceUid(), QStringLiteral("U"));
        QCOMPARE(v.version(), QString()); // only setVersion sets it
        QCOMPARE(v.state(), QStringLiteral("Searching"));
        QCOMPARE(v.error(), QStringLiteral("E"));

        order.clear();
        v.fromJson(parse(R"({"state":2,"active":true,"error":"E","slots":[true,false]})"));
        QVERIFY(!order.names().contains("firmware"));
        QCOMPARE(v.numberOfSlots(), 2);
        QCOMPARE(v.slotFlags(), QVector<bool>({ true, false }));

        order.clear();
        // model together with active gives no signal at all, leaves the model at M and does not
        // apply active=false.
        v.fromJson(parse(R"({"model":"other","active":false})"));
        QCOMPARE(order.names(), QStringList());
        QCOMPARE(v.model(), QStringLiteral("M"));

        QSignalSpy version(&v, &ValidatorRfid::versionChanged);
        // Setting the same version twice emits versionChanged only once.
        v.setVersion("2.0");
        v.setVersion("2.0");
        QCOMPARE(version.count(), 1);
    }

    void statusOrder()
    {
        ValidatorRfid v;
        SignalOrder order;
        watchAll(order, &v);
        // The "x" in slots still counts as a slot and reads as false, giving three flags.
        v.fromJson(parse(R"({"active":true,"error":"oops","state":5,"slots":[true,"x",false],"sams":[{"slot":1}]})"));
        QCOMPARE(order.names(), QStringList({ "active", "error", "state", "enabled", "numberOfSlots", "sam" }));
        QCOMPARE(v.slotFlags(), QVector<bool>({ true, false, false }));
        QCOMPARE(v.property("sam").value<SAM*>(), v.sam());
    }

    void samsAreReplaced()
    {
        ValidatorRfid v;
        // The first element of sams becomes sam(), and the validator is its parent.
        v.parseStatus(parse(R"({"state":1,"sams":[{"slot":1,"name":"first"},{"slot":2,"name":"second"}]})"));
        QVERIFY(v.sam());
        QCOMPARE(v.sam()->name(), QStringLiteral("first"));
        QCOMPARE(v.sam()->parent(), &v);
        QCOMPARE(v.sams().size(), 2);
        QPointer<SAM> old = v.sam();

        QSignalSpy samChanged(&v, &ValidatorRfid::samChanged);
        // Emptying the list clears sam() and signals once. The old SAM is deleted later, so old is
        // still set right after the call and becomes null only while QTRY processes events, within
        // 5 seconds.
        v.parseStatus(parse(R"({"state":1,"sams":[]})"));
        QVERIFY(v.sam() == nullptr);
        QCOMPARE(samChanged.count(), 1);
        // Released later, not at once: a holder may still be using it.
        QVERIFY(old);
        QTRY_VERIFY_WITH_TIMEOUT(old.isNull(), 5000);

        // Elements that are not objects give SAMs with defaults.
        v.parseStatus(parse(R"({"state":1,"sams":[5,"x"]})"));
        QCOMPARE(v.sams().size(), 2);
        QCOMPARE(v.sam()->slot(), 0);
        QCOMPARE(v.sam()->name(), QString());

        // The same status again still signals.
        v.parseStatus(parse(R"({"state":1,"sams":[5,"x"]})"));
        // One signal from emptying, one from [5,"x"] and one from its repeat make 3.
        QCOMPARE(samChanged.count(), 3);
    }

    // An unknown key next to active gives no signal, and active keeps its default of false.
    void nothingKnownChangesNothing()
    {
        ValidatorRfid v;
        SignalOrder order;
        watchAll(order, &v);
        v.fromJson(parse(R"({"foo":1,"active":true})"));
        QCOMPARE(order.names(), QStringList());
        QCOMPARE(v.active(), false);
    }
};

// QTEST_GUILESS_MAIN runs the cases under a QCoreApplication, whose event loop
// QTRY_VERIFY_WITH_TIMEOUT spins.
QTEST_GUILESS_MAIN(TestValidator)
#include "tst_validator.moc"

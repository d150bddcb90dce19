// The camera reading: defaults, change signals and the one-line text form.

#include "lane/zezreading.h"

#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

namespace
{

// One field: its change signal, a setter call with a non-default value and
// the getter.
struct Field {
    // Compared by name with each signal the reading's class declares, so it must be the bare
    // method name without parentheses or arguments; a name matching no signal makes fields() fail
    // its own >= 0 check.
    const char* signal;
    // Called twice by fields(): the first call must move the value off the default and emit once,
    // and the second call, with the same fixed value, must emit nothing.
    std::function<void(ZEZReading&)> set;
    // Wraps the getter's result in a QVariant so that one comparison in fields() covers int,
    // double, QString and QDateTime fields alike.
    std::function<QVariant(const ZEZReading&)> get;
};

} // namespace

// Lets Field travel through QTest's data columns, which hold each cell as a QVariant.
Q_DECLARE_METATYPE(Field)

class TestZEZReading : public QObject
{
    Q_OBJECT

private slots:
    void fields_data();
    void fields();
    void vehicleAccessHasOnlyASignal();
    void toText_data();
    void toText();
    void clearValues();
    void readOnlyProperties();
};

// One row per property that has a setter: its Field, plus the value a newly created reading must
// report before anything is set.
void TestZEZReading::fields_data()
{
    // QFETCH in fields() reads this column back by the same name and type.
    QTest::addColumn<Field>("field");
    // Numeric defaults are -1 except where a row says otherwise; text fields start as an empty
    // QString and dates as an invalid QDateTime.
    QTest::addColumn<QVariant>("initial");
    // Doubles are set to 2.5, which differs from the -1.0 default, so the getter check after the
    // first set can see the change.
    QTest::newRow("confidence") << Field{ "confidenceChanged", [](ZEZReading& r) { r.setConfidence(2.5); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.confidence()); } }
                           << QVariant(-1.0);
    QTest::newRow("processingTime") << Field{ "processingTimeChanged", [](ZEZReading& r) { r.setProcessingTime(2.5); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.processingTime()); } }
                           << QVariant(-1.0);
    QTest::newRow("image") << Field{ "imageChanged", [](ZEZReading& r) { r.setImage(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.image()); } }
                           << QVariant(QString());
    QTest::newRow("plateImage") << Field{ "plateImageChanged", [](ZEZReading& r) { r.setPlateImage(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.plateImage()); } }
                           << QVariant(QString());
    // Any fixed valid date works here: it only has to differ from the invalid default and compare
    // equal to itself when set a second time.
    QTest::newRow("date") << Field{ "dateChanged", [](ZEZReading& r) { r.setDate(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5))); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.date()); } }
                           << QVariant(QDateTime());
    QTest::newRow("utcDate") << Field{ "utcDateChanged", [](ZEZReading& r) { r.setUtcDate(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5))); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.utcDate()); } }
                           << QVariant(QDateTime());
    QTest::newRow("direction") << Field{ "directionChanged", [](ZEZReading& r) { r.setDirection(7); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.direction()); } }
                           << QVariant(-1);
    QTest::newRow("multiPlate") << Field{ "multiPlateChanged", [](ZEZReading& r) { r.setMultiPlate(7); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.multiPlate()); } }
                           << QVariant(-1);
    QTest::newRow("roiId") << Field{ "roiIdChanged", [](ZEZReading& r) { r.setRoiId(7); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.roiId()); } }
                           << QVariant(-1);
    QTest::newRow("signalEd") << Field{ "signalEdChanged", [](ZEZReading& r) { r.setSignalEd(7); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.signalEd()); } }
                           << QVariant(-1);
    QTest::newRow("tag") << Field{ "tagChanged", [](ZEZReading& r) { r.setTag(7); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.tag()); } }
                           << QVariant(-1);
    // vehicleSpeed is the one integer field whose default is -3 rather than -1.
    QTest::newRow("vehicleSpeed") << Field{ "vehicleSpeedChanged", [](ZEZReading& r) { r.setVehicleSpeed(7); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.vehicleSpeed()); } }
                           << QVariant(-3);
    QTest::newRow("blacklist") << Field{ "blacklistChanged", [](ZEZReading& r) { r.setBlacklist(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.blacklist()); } }
                           << QVariant(QString());
    QTest::newRow("category") << Field{ "categoryChanged", [](ZEZReading& r) { r.setCategory(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.category()); } }
                           << QVariant(QString());
    QTest::newRow("country") << Field{ "countryChanged", [](ZEZReading& r) { r.setCountry(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.country()); } }
                           << QVariant(QString());
    QTest::newRow("countryCode") << Field{ "countryCodeChanged", [](ZEZReading& r) { r.setCountryCode(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.countryCode()); } }
                           << QVariant(QString());
    QTest::newRow("directionStr") << Field{ "directionStrChanged", [](ZEZReading& r) { r.setDirectionStr(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.directionStr()); } }
                           << QVariant(QString());
    QTest::newRow("directionStr2") << Field{ "directionStr2Changed", [](ZEZReading& r) { r.setDirectionStr2(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.directionStr2()); } }
                           << QVariant(QString());
    QTest::newRow("directionStr3") << Field{ "directionStr3Changed", [](ZEZReading& r) { r.setDirectionStr3(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.directionStr3()); } }
                           << QVariant(QString());
    QTest::newRow("epoch") << Field{ "epochChanged", [](ZEZReading& r) { r.setEpoch(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.epoch()); } }
                           << QVariant(QString());
    QTest::newRow("formatted") << Field{ "formattedChanged", [](ZEZReading& r) { r.setFormatted(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.formatted()); } }
                           << QVariant(QString());
    QTest::newRow("id") << Field{ "idChanged", [](ZEZReading& r) { r.setId(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.id()); } }
                           << QVariant(QString());
    QTest::newRow("imageId") << Field{ "imageIdChanged", [](ZEZReading& r) { r.setImageId(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.imageId()); } }
                           << QVariant(QString());
    QTest::newRow("ip") << Field{ "ipChanged", [](ZEZReading& r) { r.setIp(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.ip()); } }
                           << QVariant(QString());
    QTest::newRow("plate") << Field{ "plateChanged", [](ZEZReading& r) { r.setPlate(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.plate()); } }
                           << QVariant(QString());
    QTest::newRow("plateUtf8") << Field{ "plateUtf8Changed", [](ZEZReading& r) { r.setPlateUtf8(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.plateUtf8()); } }
                           << QVariant(QString());
    QTest::newRow("safeDate") << Field{ "safeDateChanged", [](ZEZReading& r) { r.setSafeDate(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.safeDate()); } }
                           << QVariant(QString());
    QTest::newRow("state") << Field{ "stateChanged", [](ZEZReading& r) { r.setState(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.state()); } }
                           << QVariant(QString());
    QTest::newRow("stateCode") << Field{ "stateCodeChanged", [](ZEZReading& r) { r.setStateCode(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.stateCode()); } }
                           << QVariant(QString());
    QTest::newRow("type") << Field{ "typeChanged", [](ZEZReading& r) { r.setType(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.type()); } }
                           << QVariant(QString());
    QTest::newRow("uuid") << Field{ "uuidChanged", [](ZEZReading& r) { r.setUuid(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.uuid()); } }
                           << QVariant(QString());
    QTest::newRow("vehicleClass") << Field{ "vehicleClassChanged", [](ZEZReading& r) { r.setVehicleClass(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.vehicleClass()); } }
                           << QVariant(QString());
    QTest::newRow("vehicleColor") << Field{ "vehicleColorChanged", [](ZEZReading& r) { r.setVehicleColor(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.vehicleColor()); } }
                           << QVariant(QString());
    QTest::newRow("vehicleGenClass") << Field{ "vehicleGenClassChanged", [](ZEZReading& r) { r.setVehicleGenClass(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.vehicleGenClass()); } }
                           << QVariant(QString());
    QTest::newRow("vehicleMake") << Field{ "vehicleMakeChanged", [](ZEZReading& r) { r.setVehicleMake(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.vehicleMake()); } }
                           << QVariant(QString());
    QTest::newRow("vehicleModel") << Field{ "vehicleModelChanged", [](ZEZReading& r) { r.setVehicleModel(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.vehicleModel()); } }
                           << QVariant(QString());
    QTest::newRow("whitelist") << Field{ "whitelistChanged", [](ZEZReading& r) { r.setWhitelist(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.whitelist()); } }
                           << QVariant(QString());
    // containerProcessingTime takes an int and defaults to -1, unlike the double row for
    // processingTime above.
    QTest::newRow("containerProcessingTime") << Field{ "containerProcessingTimeChanged", [](ZEZReading& r) { r.setContainerProcessingTime(7); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.containerProcessingTime()); } }
                           << QVariant(-1);
    QTest::newRow("containerDate") << Field{ "containerDateChanged", [](ZEZReading& r) { r.setContainerDate(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5))); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.containerDate()); } }
                           << QVariant(QDateTime());
    QTest::newRow("containerCode") << Field{ "containerCodeChanged", [](ZEZReading& r) { r.setContainerCode(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.containerCode()); } }
                           << QVariant(QString());
    QTest::newRow("containerSizeCode") << Field{ "containerSizeCodeChanged", [](ZEZReading& r) { r.setContainerSizeCode(QStringLiteral("x")); },
                                  [](const ZEZReading& r) { return QVariant::fromValue(r.containerSizeCode()); } }
                           << QVariant(QString());
}

// For each row, checks the default, then checks that one set fires only this field's signal and
// that setting the same value again fires nothing.
void TestZEZReading::fields()
{
    QFETCH(Field, field);
    QFETCH(QVariant, initial);
    const auto reading = ZEZReading::create();
    // The reading from create() must have no QObject parent.
    QVERIFY(!reading->parent());
    QCOMPARE(field.get(*reading), initial);

    // One spy per signal of the reading: only this field's may fire.
    const QMetaObject* meta = reading->metaObject();
    // Each QSignalSpy is held through unique_ptr because a spy cannot be copied into the vector by
    // value.
    std::vector<std::unique_ptr<QSignalSpy> > spies;
    int own = -1;
    // Starting at methodOffset() skips inherited signals such as QObject's destroyed(), so only
    // signals declared by the reading's own class are watched.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal)
            continue;
        // own records this signal's position in spies, which is the vector's size just before the
        // push; e.g. with two signals already spied, own becomes 2.
        if (method.name() == field.signal)
            own = int(spies.size());
        spies.emplace_back(new QSignalSpy(reading.data(), method));
    }
    // Fails the row when Field::signal matches no signal of the class, for example after a typo in
    // the name.
    QVERIFY(own >= 0);
    // Sums the emissions over all watched signals, so a setter that also fires some other field's
    // signal pushes the total above 1.
    auto emitted = [&spies]() {
        int n = 0;
        for (const auto& spy : spies)
            n += spy->count();
        return n;
    };

    field.set(*reading);
    // The field's own signal fired exactly once.
    QCOMPARE(spies[own]->count(), 1);
    // No other signal of the reading fired during the set.
    QCOMPARE(emitted(), 1);
    // The setter stored a value that differs from the default.
    QVERIFY(field.get(*reading) != initial);
    // Setting the same value again must leave the total at 1, so setters have to compare the new
    // value with the stored one before they notify.
    field.set(*reading);
    QCOMPARE(emitted(), 1);
}
// vehicleAccess has a change signal but neither a getter nor an int setter in the meta-object.
// These lookups see only signals, slots and invokable methods, so they show only that no such
// method can be called through the meta-object. They do not show that a plain C++ member is
// absent.
void TestZEZReading::vehicleAccessHasOnlyASignal()
{
    const QMetaObject& meta = ZEZReading::staticMetaObject;
    QVERIFY(meta.indexOfSignal("vehicleAccessChanged()") >= 0);
    QCOMPARE(meta.indexOfMethod("vehicleAccess()"), -1);
    QCOMPARE(meta.indexOfMethod("setVehicleAccess(int)"), -1);
}

// Rows for toString(): a type string and a confidence, each paired with the expected line for a
// reading whose plate and container fields are all filled.
void TestZEZReading::toText_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<double>("confidence");
    QTest::addColumn<QString>("text");
    // Per these rows, a type that contains lowercase "alpr" anywhere gives this plate form, and
    // every other type gives the container form. vehicleModel never appears in either form.
    const QString plateForm = "AB123 (confidence=%1, country=GR, vehicleClass=truck, vehicleMake=Volvo, vehicleColor=red)";
    const QString containerForm = "MSCU1 (confidence=%1, sizeCode=45G1)";
    // Confidence is printed with trailing zeros dropped: 87.5 stays "87.5" and 90.0 becomes "90".
    QTest::newRow("alpr2") << "alpr2" << 87.5 << plateForm.arg("87.5");
    QTest::newRow("alpr1 whole") << "alpr1" << 90.0 << plateForm.arg("90");
    // 87.123456789 is cut to six significant digits, giving "87.1235"; the type "my-alpr" shows
    // that "alpr" need not start the string.
    QTest::newRow("alpr six digits") << "my-alpr" << 87.123456789 << plateForm.arg("87.1235");
    // The unset confidence of -1 is printed as is, with no placeholder text.
    QTest::newRow("alpr unset") << "alpr1" << -1.0 << plateForm.arg("-1");
    // Uppercase "ALPR1" falls to the container form, so the type match is case-sensitive.
    QTest::newRow("case matters") << "ALPR1" << 87.5 << containerForm.arg("87.5");
    QTest::newRow("ccr1") << "ccr1" << 91.0 << containerForm.arg("91");
    // An empty type also gives the container form.
    QTest::newRow("empty type") << "" << -1.0 << containerForm.arg("-1");
}

// Every field either form might print is set here, so the row's type and confidence alone decide
// the resulting line.
void TestZEZReading::toText()
{
    QFETCH(QString, type);
    QFETCH(double, confidence);
    QFETCH(QString, text);
    ZEZReading reading;
    reading.setType(type);
    reading.setConfidence(confidence);
    reading.setPlate("AB123");
    reading.setCountry("GR");
    reading.setVehicleClass("truck");
    reading.setVehicleMake("Volvo");
    reading.setVehicleColor("red");
    reading.setContainerCode("MSCU1");
    reading.setContainerSizeCode("45G1");
    QCOMPARE(reading.toString(), text);
}

// clearValues() resets plate, containerProcessingTime and date to their defaults and signals the
// plate change, but leaves vehicleClass and utcDate as they were.
void TestZEZReading::clearValues()
{
    ZEZReading reading;
    reading.setPlate("AB123");
    reading.setVehicleClass("truck");
    reading.setContainerProcessingTime(5);
    // Both dates are set to the current time so that each is valid before the clear; afterwards
    // only date has become invalid.
    reading.setDate(QDateTime::currentDateTime());
    reading.setUtcDate(QDateTime::currentDateTime());
    // The spy is attached after setup, so it counts only what clearValues() emits: plate goes from
    // "AB123" to empty, which gives one plateChanged.
    QSignalSpy plate(&reading, &ZEZReading::plateChanged);
    reading.clearValues();
    QCOMPARE(plate.count(), 1);
    QVERIFY(reading.plate().isEmpty());
    QCOMPARE(reading.containerProcessingTime(), -1);
    QVERIFY(!reading.date().isValid());
    // Not among the cleared fields.
    QCOMPARE(reading.vehicleClass(), QStringLiteral("truck"));
    QVERIFY(reading.utcDate().isValid());
}

// Values set through the C++ setters can be read by name through the property system. The listed
// properties have no WRITE accessor, so setProperty fails on them and QML can only read or bind to
// them.
void TestZEZReading::readOnlyProperties()
{
    ZEZReading reading;
    reading.setPlate("AB123");
    reading.setContainerCode("MSCU1");
    QCOMPARE(reading.property("plate").toString(), QStringLiteral("AB123"));
    QCOMPARE(reading.property("containerCode").toString(), QStringLiteral("MSCU1"));
    // setProperty returns false for a declared property that has no write accessor. Because
    // "plate" is declared, it is not added as a dynamic property either.
    QVERIFY(!reading.setProperty("plate", "X"));
    const QMetaObject& meta = ZEZReading::staticMetaObject;
    // Each name must exist, have a notify signal and not be writable.
    for (const char* name : { "containerCode", "containerSizeCode", "country", "plate", "vehicleColor", "vehicleMake", "vehicleModel" }) {
        // An unknown name gives index -1, and property(-1) is invalid, so isValid() turns a
        // misspelt or missing property into a failure labelled with its name.
        const QMetaProperty property = meta.property(meta.indexOfProperty(name));
        QVERIFY2(property.isValid() && property.hasNotifySignal() && !property.isWritable(), name);
    }
}

// Runs the slots under a QCoreApplication with no GUI. The .moc include supplies the meta-object
// code for the test class declared in this .cpp file.
QTEST_GUILESS_MAIN(TestZEZReading)
#include "tst_zezreading.moc"

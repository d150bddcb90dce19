/*
 * Unit tests for Backend::Transaction. They cover the defaults of a new record, the JSON object it
 * builds for the wire, its log string, and the mapping between Type values and their upper-case
 * names. They also check setters given equal values, the create factory with its shared-pointer
 * ownership, and that the meta-object properties are read-only. initTestCase pins the process time
 * zone before anything else, because the toJson and toString expectations are fixed UTC and local
 * strings. Each data-driven slot pairs a _data table with a test slot in the usual QtTest way.
 */
#include "backend/transaction.h"

#include <QJsonDocument>
#include <QMetaProperty>
#include <QUuid>
#include <QSignalSpy>
#include <QtTest>

#include <ctime>

using Backend::Transaction;

// Registers Transaction::Type as a metatype so it can serve as a QTest data column type and be
// read back with QFETCH.
Q_DECLARE_METATYPE(Transaction::Type)

class TestTransaction : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void freshRecord();
    void toJson_data();
    void toJson();
    void toStringForLogs();
    void typeNames_data();
    void typeNames();
    void strToType_data();
    void strToType();
    void settersKeepEqualValues();
    void create();
    void propertiesAreReadOnly();
};

void TestTransaction::initTestCase()
{
    // Two hours east of UTC all year, so local times have a known offset.
    qputenv("TZ", "EET-2");
    // tzset makes the C library reread TZ after qputenv. The check then confirms that Qt sees
    // UTC+2, so 10:15:30 local is 08:15:30 UTC.
    tzset();
    QCOMPARE(QDateTime(QDate(2026, 1, 15), QTime(10, 15, 30)).offsetFromUtc(), 7200);
}

void TestTransaction::freshRecord()
{
    // A default-constructed record has the Issuance type, a null timestamp, and send details in
    // their PENDING, zero-attempt, empty-response state.
    Transaction t;
    QCOMPARE(t.type(), Transaction::Issuance);
    QVERIFY(t.timestamp().isNull());
    QCOMPARE(t.sendDetails().status, QString("PENDING"));
    QVERIFY(t.sendDetails().sendDate.isNull());
    QVERIFY(t.sendDetails().schedDate.isNull());
    QCOMPARE(t.sendDetails().attempts, 0);
    QCOMPARE(t.sendDetails().respStatus, 0);
    QVERIFY(t.sendDetails().respData.isEmpty());

    // Compact output lists the keys alphabetically, as QJsonObject keeps them sorted. A null
    // timestamp becomes an empty string, absent error details become JSON null, and the send
    // details never appear.
    const QByteArray expected =
        R"({"cardUid":"","deviceSerial":"","errorDetails":null,"ruzivDbRecordId":"","timestamp":"",)"
        R"("transactionUid":"","type":"ISSUANCE"})";
    QCOMPARE(QJsonDocument(t.toJson()).toJson(QJsonDocument::Compact), expected);
}

// Each row gives an input type, timestamp and error text, plus the timestamp string and
// errorDetails value expected on the wire. Wire times are UTC with a Z suffix and whole seconds:
// local 10:15:30.789 at UTC+2 gives 08:15:30Z, and 01:00:05 at UTC-5 gives 06:00:05Z. Error text
// reaches the wire only for ErrorReport, where an empty text becomes "" rather than null.
void TestTransaction::toJson_data()
{
    QTest::addColumn<Transaction::Type>("type");
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<QString>("errorDetails");
    QTest::addColumn<QString>("wireTime");
    QTest::addColumn<QJsonValue>("wireError");

    const QDateTime local(QDate(2026, 3, 4), QTime(10, 15, 30, 789), Qt::LocalTime);
    const QDateTime utc(QDate(2026, 3, 4), QTime(23, 59, 59, 999), Qt::UTC);
    const QDateTime offset(QDate(2026, 3, 4), QTime(1, 0, 5), Qt::OffsetFromUTC, -5 * 3600);

    QTest::newRow("issuance, local time east of UTC")
        << Transaction::Issuance << local << QString() << "2026-03-04T08:15:30Z" << QJsonValue(QJsonValue::Null);
    QTest::newRow("scan keeps error details off the wire")
        << Transaction::Scan << local << "Card expired" << "2026-03-04T08:15:30Z" << QJsonValue(QJsonValue::Null);
    QTest::newRow("collection") << Transaction::Collection << utc << "x" << "2026-03-04T23:59:59Z"
                                << QJsonValue(QJsonValue::Null);
    QTest::newRow("error report with text")
        << Transaction::ErrorReport << offset << "Permission refused" << "2026-03-04T06:00:05Z"
        << QJsonValue("Permission refused");
    QTest::newRow("error report without text")
        << Transaction::ErrorReport << local << QString() << "2026-03-04T08:15:30Z" << QJsonValue("");
    QTest::newRow("null timestamp") << Transaction::Scan << QDateTime() << QString() << "" << QJsonValue(QJsonValue::Null);
}

void TestTransaction::toJson()
{
    QFETCH(Transaction::Type, type);
    QFETCH(QDateTime, timestamp);
    QFETCH(QString, errorDetails);
    QFETCH(QString, wireTime);
    QFETCH(QJsonValue, wireError);

    // Fills every field, checks the exact key set, then checks each value against the row.
    Transaction t;
    t.setType(type);
    t.setTimestamp(timestamp);
    t.setDeviceSerial("KVET-0042");
    t.setCardUid("04A1B2C3D4E5F6");
    t.setUuid("6f1c2a8e-7d0b-4b5e-9a51-1c0f3e2d4b6a");
    t.setRuzivDbId("6f1c2a8e-7d0b-4b5e-9a51-1c0f3e2d4b6a");
    t.setErrorDetails(errorDetails);
    // Send status and attempts are set only to show that they stay out of the JSON; the key list
    // checked below has no send fields.
    t.sendDetails().status = "FAILED";
    t.sendDetails().attempts = 7;

    const QJsonObject json = t.toJson();
    QCOMPARE(json.keys(), QStringList({ "cardUid", "deviceSerial", "errorDetails", "ruzivDbRecordId", "timestamp",
                                        "transactionUid", "type" }));
    QCOMPARE(json.value("type"), QJsonValue(Transaction::typeToStr(type)));
    QCOMPARE(json.value("timestamp"), QJsonValue(wireTime));
    QCOMPARE(json.value("deviceSerial"), QJsonValue("KVET-0042"));
    QCOMPARE(json.value("cardUid"), QJsonValue("04A1B2C3D4E5F6"));
    QCOMPARE(json.value("transactionUid"), QJsonValue("6f1c2a8e-7d0b-4b5e-9a51-1c0f3e2d4b6a"));
    QCOMPARE(json.value("ruzivDbRecordId"), QJsonValue("6f1c2a8e-7d0b-4b5e-9a51-1c0f3e2d4b6a"));
    QCOMPARE(json.value("errorDetails"), wireError);
}

void TestTransaction::toStringForLogs()
{
    // The log form is the uuid, then the type name, the card uid and the local creation time in
    // ISO form without milliseconds (the 250 ms are dropped). Empty fields leave their slots
    // blank, as the second record shows.
    Transaction t;
    t.setUuid("u-1");
    t.setType(Transaction::Scan);
    t.setCardUid("04AA");
    t.setTimestamp(QDateTime(QDate(2026, 3, 4), QTime(10, 15, 30, 250), Qt::LocalTime));
    QCOMPARE(t.toString(), QString("u-1 (type=SCAN, cardUid=04AA, created=2026-03-04T10:15:30)"));

    Transaction empty;
    QCOMPARE(empty.toString(), QString(" (type=ISSUANCE, cardUid=, created=)"));
}

void TestTransaction::typeNames_data()
{
    // Values 0 to 3 map to the four names. Any value outside that range gives an empty string.
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0 << "ISSUANCE";
    QTest::newRow("1") << 1 << "SCAN";
    QTest::newRow("2") << 2 << "COLLECTION";
    QTest::newRow("3") << 3 << "ERROR_REPORT";
    QTest::newRow("4 is outside") << 4 << "";
    QTest::newRow("-1 is outside") << -1 << "";
}

void TestTransaction::typeNames()
{
    QFETCH(int, value);
    QFETCH(QString, text);
    // The cast lets out-of-range ints such as 4 and -1 reach typeToStr.
    QCOMPARE(Transaction::typeToStr(static_cast<Transaction::Type>(value)), text);
}

void TestTransaction::strToType_data()
{
    // Parsing ignores case but not surrounding spaces. Anything it does not recognise, an empty
    // string included, falls back to Issuance, so " SCAN" yields Issuance.
    QTest::addColumn<QString>("text");
    QTest::addColumn<Transaction::Type>("type");
    QTest::newRow("ISSUANCE") << "ISSUANCE" << Transaction::Issuance;
    QTest::newRow("SCAN") << "SCAN" << Transaction::Scan;
    QTest::newRow("COLLECTION") << "COLLECTION" << Transaction::Collection;
    QTest::newRow("ERROR_REPORT") << "ERROR_REPORT" << Transaction::ErrorReport;
    QTest::newRow("lower case") << "error_report" << Transaction::ErrorReport;
    QTest::newRow("mixed case") << "Scan" << Transaction::Scan;
    QTest::newRow("unknown") << "REFUND" << Transaction::Issuance;
    QTest::newRow("padded") << " SCAN" << Transaction::Issuance;
    QTest::newRow("empty") << "" << Transaction::Issuance;
}

void TestTransaction::strToType()
{
    QFETCH(QString, text);
    QFETCH(Transaction::Type, type);
    QCOMPARE(Transaction::strToType(text), type);
}

void TestTransaction::settersKeepEqualValues()
{
    // An equal text set again keeps the stored (shared) string.
    Transaction t;
    const QString uid = QStringLiteral("04A1B2C3");
    t.setCardUid(uid);
    const QString before = t.cardUid();
    t.setCardUid(QString("04A1B2C3"));
    // Comparing data pointers shows that the stored string was not replaced by the equal copy
    // passed in.
    QCOMPARE(t.cardUid().constData(), before.constData());

    // Setting a time equal in value but of another zone is a change: the
    // stored text form differs.
    const QDateTime local(QDate(2026, 3, 4), QTime(10, 0), Qt::LocalTime);
    t.setTimestamp(local);
    // local and local.toUTC() are the same instant, so only the UTC time spec read back shows that
    // the setter stored the new value.
    t.setTimestamp(local.toUTC());
    QCOMPARE(t.timestamp().timeSpec(), Qt::UTC);
}

void TestTransaction::create()
{
    // The lower bound lies one second before the call, which gives the timestamp check below a
    // second of slack.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    // create stamps the record with the current local time and a brace-less random UUID. It sets
    // ruzivDbId to "0" and leaves the send status at PENDING.
    const Transaction::Ptr t = Transaction::create(Transaction::ErrorReport, "KVET-1", "04BB", "Card jammed");
    QVERIFY(t);
    QCOMPARE(t->type(), Transaction::ErrorReport);
    QCOMPARE(t->deviceSerial(), QString("KVET-1"));
    QCOMPARE(t->cardUid(), QString("04BB"));
    QCOMPARE(t->errorDetails(), QString("Card jammed"));
    QCOMPARE(t->ruzivDbId(), QString("0"));
    QCOMPARE(t->sendDetails().status, QString("PENDING"));
    QCOMPARE(t->timestamp().timeSpec(), Qt::LocalTime);
    QVERIFY(t->timestamp() >= before && t->timestamp() <= QDateTime::currentDateTime());
    QVERIFY(!t->uuid().startsWith('{'));
    QVERIFY(!QUuid(t->uuid()).isNull());
    // Two records created one after another must get different UUIDs.
    QVERIFY(t->uuid() != Transaction::create(Transaction::Scan, {}, {}, {})->uuid());

    // Handed around as a tracked QObject: a weak pointer sees it go with the
    // last strong one, and the object goes with it.
    Transaction::Ptr last = Transaction::create(Transaction::Scan, {}, {}, {});
    // Converting the Ptr into a QWeakPointer<QObject> needs Transaction to derive from QObject,
    // which is how the record is tracked.
    QWeakPointer<QObject> weak = last.toWeakRef();
    Transaction::Ptr second = last;
    QSignalSpy destroyed(last.data(), &QObject::destroyed);
    // Dropping one of the two strong references must leave the object alive and not destroyed.
    last.reset();
    QVERIFY(!weak.isNull());
    QCOMPARE(destroyed.count(), 0);
    second.reset();
    QVERIFY(weak.isNull());
    QVERIFY(weak.toStrongRef().isNull());
    QCOMPARE(destroyed.count(), 1);
}

void TestTransaction::propertiesAreReadOnly()
{
    // Each listed property must exist in the meta-object and have no WRITE accessor, so a record
    // changes only through its C++ setters.
    const QMetaObject& meta = Transaction::staticMetaObject;
    const QStringList names{ "type", "timestamp", "deviceSerial", "cardUid", "uuid", "ruzivDbId", "errorDetails" };
    for (const QString& name : names) {
        const int index = meta.indexOfProperty(qPrintable(name));
        QVERIFY2(index >= 0, qPrintable(name));
        QVERIFY2(!meta.property(index).isWritable(), qPrintable(name));
    }
    // Equal method counts mean Transaction declares no signals, slots or invokable methods beyond
    // QObject's.
    QCOMPARE(meta.methodCount(), QObject::staticMetaObject.methodCount()); // no signals of its own
}

// Runs the tests without a GUI application. The moc include supplies the meta-object for the
// Q_OBJECT class declared in this .cpp.
QTEST_GUILESS_MAIN(TestTransaction)
#include "tst_transaction.moc"

// The plate and container parsers: every key with its conversion, mistyped
// values, the empty object and bodies that are no JSON object.

#include "lane/container.h"
#include "lane/plate.h"
#include "tests/support/logcapture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>

namespace
{

using Getter = std::function<QVariant(const ZEZReading&)>;

// Nothing listens here: the cameras' own device-information requests fail
// at once and stay out of the way.
const QUrl quietUrl("http://127.0.0.250");

// Turns the object into compact JSON text. Each data row passes its single key and value through
// this, so processData gets a body holding only that key.
QByteArray body(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Expected value for a utcdate string ending in Z. It is the same clock time marked as UTC.
const QDateTime utc(QDate(2019, 5, 14), QTime(10, 22, 31), Qt::UTC);
// Same clock time with no zone given, so it is local time. Rows whose date string has no trailing
// Z expect this instead of the UTC value.
const QDateTime local(QDate(2019, 5, 14), QTime(10, 22, 31));

} // namespace

// Registers Getter with the meta-type system, so QTest::addColumn<Getter> and QFETCH can store and
// fetch it as a column.
Q_DECLARE_METATYPE(Getter)

class TestCameraParsers : public QObject
{
    Q_OBJECT

private slots:
    void plate_data();
    void plate();
    void container_data();
    void container();
    void emptyObject();
    void unreadable_data();
    void unreadable();
    void fullMessage();
    void eachKindReadsOnlyItsKeys();
    void pathSelectsHandling_data();
    void pathSelectsHandling();

private:
    // Appends a row in the order key, value, getter, expected. This order must match the addColumn
    // calls in plate_data and container_data, which both declare the same four columns.
    void addRow(const char* name, const char* key, const QJsonValue& value, Getter get, const QVariant& expected)
    {
        QTest::newRow(name) << QString(key) << value << get << expected;
    }
};

// Wraps the named accessor of a reading in a Getter that returns a QVariant. One test function can
// then check any field by comparing that variant with the expected column.
#define GET(field) Getter([](const ZEZReading& r) { return QVariant::fromValue(r.field()); })

// Rows show the conversions: numbers become their decimal text (3 gives "3"), while null and
// arrays give an empty string. Confidence accepts numeric text and a bool (true gives 1.0), but a
// word gives 0.0.
void TestCameraParsers::plate_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<Getter>("get");
    QTest::addColumn<QVariant>("expected");

    addRow("plate", "plate", "ABC1234", GET(plate), QString("ABC1234"));
    addRow("plate number", "plate", 3, GET(plate), QString("3"));
    addRow("plate null", "plate", QJsonValue::Null, GET(plate), QString());
    addRow("plate array", "plate", QJsonArray{ "A" }, GET(plate), QString());
    addRow("country", "country", "Greece", GET(country), QString("Greece"));
    addRow("countrycode", "countrycode", "GR", GET(countryCode), QString("GR"));
    addRow("confidence", "confidence", 87.5, GET(confidence), 87.5);
    addRow("confidence text", "confidence", "87.5", GET(confidence), 87.5);
    addRow("confidence bool", "confidence", true, GET(confidence), 1.0);
    addRow("confidence word", "confidence", "high", GET(confidence), 0.0);
    addRow("direction", "direction", 2, GET(direction), 2);
    // Direction is rounded, so 1.6 gives 2, and whole-number text is accepted ("3" gives 3).
    // Fractional text "1.5" and the out-of-range 1e30 both give 0.
    addRow("direction rounded", "direction", 1.6, GET(direction), 2);
    addRow("direction text", "direction", "3", GET(direction), 3);
    addRow("direction fraction text", "direction", "1.5", GET(direction), 0);
    addRow("direction out of range", "direction", 1e30, GET(direction), 0);
    addRow("directionstr", "directionstr", "approaching", GET(directionStr), QString("approaching"));
    addRow("id", "id", "r-1", GET(id), QString("r-1"));
    addRow("id number", "id", 1001, GET(id), QString("1001"));
    addRow("imageid", "imageid", "img", GET(imageId), QString("img"));
    // Boolean values for blacklist and whitelist come out as the text "false" and "true".
    addRow("blacklist bool", "blacklist", false, GET(blacklist), QString("false"));
    addRow("whitelist bool", "whitelist", true, GET(whitelist), QString("true"));
    addRow("make", "make", "Volvo", GET(vehicleMake), QString("Volvo"));
    addRow("model", "model", "FH16", GET(vehicleModel), QString("FH16"));
    addRow("color", "color", "white", GET(vehicleColor), QString("white"));
    addRow("class", "class", "truck", GET(vehicleClass), QString("truck"));
    // A utcdate with Z becomes UTC and one without a zone becomes local time. Unparseable text or
    // a number gives an invalid QDateTime.
    addRow("utcdate", "utcdate", "2019-05-14T10:22:31Z", GET(utcDate), utc);
    addRow("utcdate local", "utcdate", "2019-05-14T10:22:31", GET(utcDate), local);
    addRow("utcdate garbage", "utcdate", "yesterday", GET(utcDate), QDateTime());
    addRow("utcdate number", "utcdate", 5, GET(utcDate), QDateTime());
    addRow("image", "image", "aW1n", GET(image), QString("aW1n"));
    addRow("plateImage", "plateImage", "cGw=", GET(plateImage), QString("cGw="));
    // Key matching is case-sensitive: lower-case "plateimage" leaves plateImage empty.
    addRow("plateimage lower case", "plateimage", "cGw=", GET(plateImage), QString());
}

// Each row gets a fresh Plate camera that parses a body holding only that key. Besides the field
// itself, the test checks that the reading carries the camera's type and the host of its URL,
// whatever the key.
void TestCameraParsers::plate()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(Getter, get);
    QFETCH(QVariant, expected);
    Plate camera(quietUrl);
    camera.setType("alpr1");
    const auto reading = ZEZReading::create();
    // processData returns true for every row, mistyped values included. A bad value only yields a
    // default field, never a failed parse.
    QVERIFY(camera.processData(body(QJsonObject{ { key, value } }), reading));
    QCOMPARE(get(*reading), expected);
    QCOMPARE(reading->type(), QStringLiteral("alpr1"));
    QCOMPARE(reading->ip(), QStringLiteral("127.0.0.250"));
}

// The container parser rounds confidence to a whole number (87.4 gives 87.0, 87.6 gives 88.0). It
// accepts text only when it is whole ("87" gives 87.0, "87.4" gives 0.0), unlike the plate parser,
// which reads "87.5" as 87.5.
void TestCameraParsers::container_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<Getter>("get");
    QTest::addColumn<QVariant>("expected");

    addRow("containercode", "containercode", "MSCU1234565", GET(containerCode), QString("MSCU1234565"));
    addRow("containercode number", "containercode", 12, GET(containerCode), QString("12"));
    addRow("date", "date", "2019-05-14T10:22:31", GET(containerDate), local);
    addRow("date garbage", "date", "14/05/2019", GET(containerDate), QDateTime());
    addRow("confidence", "confidence", 91, GET(confidence), 91.0);
    addRow("confidence rounded down", "confidence", 87.4, GET(confidence), 87.0);
    addRow("confidence rounded up", "confidence", 87.6, GET(confidence), 88.0);
    addRow("confidence fraction text", "confidence", "87.4", GET(confidence), 0.0);
    addRow("confidence whole text", "confidence", "87", GET(confidence), 87.0);
    addRow("processingtime", "processingtime", 120, GET(containerProcessingTime), 120);
    // A processingtime that is an object converts to 0.
    addRow("processingtime object", "processingtime", QJsonObject{ { "ms", 1 } }, GET(containerProcessingTime), 0);
    addRow("sizecode", "sizecode", "45G1", GET(containerSizeCode), QString("45G1"));
    addRow("image", "image", "aW1n", GET(image), QString("aW1n"));
    // The container's "patch" key fills the same plateImage field that the plate parser fills from
    // "plateImage".
    addRow("patch", "patch", "cGF0", GET(plateImage), QString("cGF0"));
}

// Same procedure as plate() but with a Container camera. It checks the type stamp but not the IP.
void TestCameraParsers::container()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(Getter, get);
    QFETCH(QVariant, expected);
    Container camera(quietUrl);
    camera.setType("ccr2");
    const auto reading = ZEZReading::create();
    QVERIFY(camera.processData(body(QJsonObject{ { key, value } }), reading));
    QCOMPARE(get(*reading), expected);
    QCOMPARE(reading->type(), QStringLiteral("ccr2"));
}

// An empty object still counts as a successful parse for both kinds and still gets the type and IP
// stamps. The text fields stay empty.
void TestCameraParsers::emptyObject()
{
    Plate plate(quietUrl);
    plate.setType("alpr2");
    Container container(quietUrl);
    container.setType("ccr1");
    // The static_casts give both braced elements the type ZEZCamera*, so the range-for can deduce
    // a single initializer_list type.
    for (ZEZCamera* camera : { static_cast<ZEZCamera*>(&plate), static_cast<ZEZCamera*>(&container) }) {
        const auto reading = ZEZReading::create();
        QVERIFY(camera->processData("{}", reading));
        QCOMPARE(reading->type(), camera->type());
        QCOMPARE(reading->ip(), QStringLiteral("127.0.0.250"));
        QVERIFY(reading->plate().isEmpty());
        QVERIFY(reading->containerCode().isEmpty());
        // The missing key converts to 0, replacing the unset -1.
        QCOMPARE(reading->confidence(), 0.0);
    }
}

// Each body here is something other than one complete JSON object: empty input, a top-level array,
// string, number or null, truncated text, text after the object, or binary bytes.
void TestCameraParsers::unreadable_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("array") << QByteArray("[{\"plate\":\"A\"}]");
    QTest::newRow("string") << QByteArray("\"ABC\"");
    QTest::newRow("number") << QByteArray("42");
    QTest::newRow("null") << QByteArray("null");
    QTest::newRow("truncated") << QByteArray("{\"plate\":\"AB");
    QTest::newRow("trailing garbage") << QByteArray("{\"plate\":\"AB\"} x");
    // The explicit length 4 keeps the leading zero byte. Without a length, the const char*
    // constructor would stop at that byte.
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe{", 4);
}

// Checks both entry points. processData returns false and fills in nothing. handleTCPMessage on a
// data path emits processDataFinished once, with the error "Parse Error" and a null reading.
void TestCameraParsers::unreadable()
{
    QFETCH(QByteArray, data);
    Plate plate(quietUrl);
    plate.setType("alpr1");
    Container container(quietUrl);
    container.setType("ccr1");
    for (ZEZCamera* camera : { static_cast<ZEZCamera*>(&plate), static_cast<ZEZCamera*>(&container) }) {
        const auto reading = ZEZReading::create();
        QVERIFY(!camera->processData(data, reading));
        // Nothing is filled in, not even the camera's own stamps.
        QVERIFY(reading->type().isEmpty());
        QCOMPARE(reading->confidence(), -1.0);

        // The spy is created before the call and its count is read straight after, with no event
        // loop in between. The emission must therefore happen synchronously inside
        // handleTCPMessage.
        QSignalSpy finished(camera, &ZEZCamera::processDataFinished);
        camera->handleTCPMessage("/plate", data);
        QCOMPARE(finished.count(), 1);
        const auto result = finished.at(0).at(0).value<ZEZCamera::Result>();
        QCOMPARE(result.error, QStringLiteral("Parse Error"));
        QVERIFY(!result.reading);
    }
}

// Parses a message with every plate key and checks three outputs. The first is toString's summary,
// which lists only plate, confidence, country, vehicle class, make and colour. The others are an
// info line naming the type and exactly one detail line.
void TestCameraParsers::fullMessage()
{
    Plate camera(quietUrl);
    camera.setType("alpr1");
    LogCapture log;
    const QJsonObject message{
        { "plate", "ABC1234" },   { "country", "Greece" }, { "countrycode", "GR" },    { "confidence", 87.5 },
        { "direction", 1 },       { "directionstr", "in" }, { "id", "7" },           { "imageid", "i7" },
        { "blacklist", "false" }, { "whitelist", "true" },  { "make", "Volvo" },     { "model", "FH16" },
        { "color", "white" },     { "class", "truck" },     { "utcdate", "2019-05-14T10:22:31Z" },
        { "image", "abcd" },      { "plateImage", "ef" },
    };
    const auto reading = ZEZReading::create();
    QVERIFY(camera.processData(body(message), reading));
    QCOMPARE(reading->toString(),
             QStringLiteral("ABC1234 (confidence=87.5, country=Greece, vehicleClass=truck, vehicleMake=Volvo, "
                            "vehicleColor=white)"));
    QVERIFY(log.contains(QtInfoMsg, "[ZEZCamera] [alpr1] Plate::processData"));
    // Only the start and the end of the detail line are matched, so the text after "Utcdate : " up
    // to the IP is not checked. The end shows that the two image fields are logged by their
    // lengths, 4 and 2.
    QCOMPARE(log.startingWith("[ZEZCamera] Plate : ABC1234, Country : Greece, Country Code : GR, "
                              "Confidence : 87.5, Direction : 1, Directionstr : in, Id : 7, Imageid : i7, "
                              "Blacklist : false, Whitelist : true, Utcdate : ")
                 .size(),
             1);
    QVERIFY(log.startingWith("[ZEZCamera] Plate : ").first().endsWith(
        ", IP : 127.0.0.250, Image size : 4, Plate Image size : 2"));
}

// One body carries both a plate and a container code. Each camera kind reads only its own key and
// leaves the other field empty.
void TestCameraParsers::eachKindReadsOnlyItsKeys()
{
    const QByteArray both = body(QJsonObject{ { "plate", "ABC1" }, { "containercode", "MSCU1" } });
    Plate plate(quietUrl);
    plate.setType("alpr1");
    Container container(quietUrl);
    container.setType("ccr1");
    const auto p = ZEZReading::create();
    const auto c = ZEZReading::create();
    QVERIFY(plate.processData(both, p));
    QVERIFY(container.processData(both, c));
    QCOMPARE(p->plate(), QStringLiteral("ABC1"));
    QVERIFY(p->containerCode().isEmpty());
    QCOMPARE(c->containerCode(), QStringLiteral("MSCU1"));
    QVERIFY(c->plate().isEmpty());
}

// Only the exact paths "/plate" and "/api/container" lead to parsing, the latter even on a Plate
// camera. A path merely containing "plate", another path, or different letter case emits nothing.
void TestCameraParsers::pathSelectsHandling_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("data");
    QTest::newRow("plate") << "/plate" << true;
    QTest::newRow("container on a plate camera") << "/api/container" << true;
    QTest::newRow("heartbeat and plate") << "/heartbeat/plate" << false;
    QTest::newRow("other") << "/status" << false;
    QTest::newRow("case matters") << "/PLATE" << false;
}

// The count is read right after the call, so a matching path must emit synchronously. The emitted
// Result then carries the parsed plate.
void TestCameraParsers::pathSelectsHandling()
{
    QFETCH(QString, path);
    QFETCH(bool, data);
    Plate camera(quietUrl);
    camera.setType("alpr1");
    QSignalSpy finished(&camera, &ZEZCamera::processDataFinished);
    camera.handleTCPMessage(path, body(QJsonObject{ { "plate", "ABC1" } }));
    QCOMPARE(finished.count(), data ? 1 : 0);
    if (data)
        QCOMPARE(finished.at(0).at(0).value<ZEZCamera::Result>().reading->plate(), QStringLiteral("ABC1"));
}

// Creates a QCoreApplication rather than a GUI one, so the tests need no display.
QTEST_GUILESS_MAIN(TestCameraParsers)
#include "tst_cameraparsers.moc"

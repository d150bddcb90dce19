// The card data model: tags, cards and the "DOVOr1" template with its
// usage log, in both directions of their JSON forms.
#include "card/rfid.h"
#include "card/zirod1irid.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

// Returns an empty object when the text is not valid JSON or its top level is not an object,
// because QJsonDocument::fromJson then yields a null document. A typo in a test literal therefore
// shows up as a failed comparison, not a crash.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// A card with no data of its own, to see how an empty data object is written.
class EmptyCard : public Card
{
public:
    // Returning an empty object lets emptyDataIsWrittenAsNull check that toJson writes an empty
    // data object as JSON null, not as {}.
    QJsonObject data() const override { return QJsonObject(); }
    void setData(const QJsonObject&) override {}
};

// Builds one log entry with fixed device, location and time. The QDateTime has no explicit time
// spec, so it is local time and is written as "2024-03-01T09:05:03". Only type and counter vary
// between callers.
ZIROd1Irid::_Usage usage(const QString& type, int counter)
{
    ZIROd1Irid::_Usage u;
    u.type = type;
    u.deviceId = QStringLiteral("DEV");
    u.locationId = QStringLiteral("LOC");
    u.timestamp = QDateTime(QDate(2024, 3, 1), QTime(9, 5, 3));
    u.usageCounter = counter;
    return u;
}

} // namespace

// Covers tags, cards and log entries in both directions, plus the template check in the factory.
// Each *_data slot feeds rows to the slot of the same name without the suffix.
class TestCardModel : public QObject
{
    Q_OBJECT

private slots:
    // Each listed value is a single flag and maps to its own name. Row "two flags" (5 = 1 | 4)
    // expects "Unknown", so the lookup matches exact values, not bits. Values 1024 and -1 are not
    // listed and also give "Unknown".
    void typeNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::newRow("0") << 0 << "Unknown";
        QTest::newRow("1") << 1 << "ISO14443-4A";
        QTest::newRow("2") << 2 << "ISO14443-4B";
        QTest::newRow("4") << 4 << "MIFARE Classic 1K";
        QTest::newRow("8") << 8 << "MIFARE Classic 4K";
        QTest::newRow("16") << 16 << "MIFARE Plus 2K";
        QTest::newRow("32") << 32 << "MIFARE Plus 4K";
        QTest::newRow("64") << 64 << "MIFARE Ultralight";
        QTest::newRow("128") << 128 << "MIFARE Mini";
        QTest::newRow("256") << 256 << "MIFARE DESFire";
        QTest::newRow("512") << 512 << "EMV";
        QTest::newRow("32768") << 32768 << "Other";
        QTest::newRow("two flags") << 5 << "Unknown";
        QTest::newRow("1024") << 1024 << "Unknown";
        QTest::newRow("negative") << -1 << "Unknown";
    }
    void typeNames()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        // The cast turns any int into a Tag::Type, including values that are not enumerators, so
        // typeToStr must handle those too.
        QCOMPARE(Tag::typeToStr(static_cast<Tag::Type>(type)), name);
    }

    // A key with the wrong JSON type reads as its default: "type":"4" gives 0 and "uid":12 gives
    // "". Row "unlisted type kept" shows a number that is not an enumerator (70000) survives the
    // read unchanged.
    void tagFromJson_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<int>("type");
        QTest::newRow("full") << QByteArray(R"({"uid":"04A1B2","type":4})") << "04A1B2" << 4;
        QTest::newRow("no type") << QByteArray(R"({"uid":"04A1B2"})") << "04A1B2" << 0;
        QTest::newRow("type as text") << QByteArray(R"({"uid":"X","type":"4"})") << "X" << 0;
        QTest::newRow("uid as number") << QByteArray(R"({"uid":12,"type":8})") << "" << 8;
        QTest::newRow("empty") << QByteArray("{}") << "" << 0;
        QTest::newRow("unlisted type kept") << QByteArray(R"({"uid":"U","type":70000})") << "U" << 70000;
    }
    void tagFromJson()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, uid);
        QFETCH(int, type);
        // Tag::fromJson returns a pointer even for {}, so the QVERIFY below fails only if
        // construction itself fails.
        const Tag::Ptr tag = Tag::fromJson(QJsonDocument::fromJson(json).object());
        QVERIFY(tag);
        QCOMPARE(tag->uid(), uid);
        QCOMPARE(int(tag->type()), type);
        // And back: the tag object has exactly its two keys.
        const QJsonObject back = tag->toJson();
        // QJsonObject::keys() comes back sorted, hence "type" before "uid". The check fails if
        // toJson adds any third key, even for an empty input.
        QCOMPARE(back.keys(), QStringList({ "type", "uid" }));
        QCOMPARE(back.value("uid").toString(), uid);
        QCOMPARE(back.value("type").toInt(), type);
    }

    // A default-constructed card has status "available", and every number and the log start at
    // zero. Compare cardFromJson, where a card read without data ends up with status "" instead.
    void newCardDefaults()
    {
        ZIROd1Irid card;
        QCOMPARE(card.name(), QStringLiteral("DOVOr1"));
        QCOMPARE(ZIROd1Irid::Name, QStringLiteral("DOVOr1"));
        QCOMPARE(card.status(), QStringLiteral("available"));
        QCOMPARE(card.customsId(), 0);
        QCOMPARE(card.usageCounter(), 0);
        QVERIFY(card.lastUsage() == nullptr);

        // QJsonObject equality ignores key order, so the layout of this literal does not matter.
        // It does check that an empty log is written as [] and not omitted.
        QCOMPARE(card.data(), parse(R"({"info":{"version":0,"customsId":0,"status":"available"},
                                          "usageCounter":0,"usageLog":[]})"));
        const QJsonObject obj = card.toJson();
        QCOMPARE(obj.value("template").toString(), QStringLiteral("DOVOr1"));
        QCOMPARE(obj.value("uid").toString(), QString());
        // The default -1 tells a missing "type" key apart from a written 0.
        QCOMPARE(obj.value("type").toInt(-1), 0);
        QCOMPARE(obj.value("data").toObject(), card.data());
    }

    // A card type with an empty data object is still written with a "data" key whose value is
    // null. Its name appears as "template".
    void emptyDataIsWrittenAsNull()
    {
        EmptyCard card;
        card.setUid("U1");
        card.setName("OTHER");
        const QJsonObject obj = card.toJson();
        QVERIFY(obj.contains("data"));
        QVERIFY(obj.value("data").isNull());
        QCOMPARE(obj.value("template").toString(), QStringLiteral("OTHER"));
    }

    // Read entries stay apart from added ones; only added ones are written.
    void readEntriesAreNotWrittenBack()
    {
        // Three read entries and a counter of 3. The stored version 3 is read here, but data()
        // below writes version 0.
        const QJsonObject obj = parse(R"({"uid":"04AA","type":256,"template":"DOVOr1","data":{
            "info":{"version":3,"customsId":1234,"status":"active"},"usageCounter":3,
            "usageLog":[
              {"timestamp":"2024-03-01T09:05:03","type":"entry","usageCounter":0,"deviceId":"D1","locationId":"L1"},
              {"timestamp":"2024-03-02T10:00:00","type":"exit","usageCounter":1,"deviceId":"D2","locationId":"L2"},
              {"timestamp":"2024-03-03T23:59:59","type":"entry","usageCounter":2,"deviceId":"D3","locationId":"L3"}]}})");
        const QSharedPointer<ZIROd1Irid> card = ZIROd1Irid::fromJson(obj);
        QCOMPARE(card->uid(), QStringLiteral("04AA"));
        QCOMPARE(int(card->type()), 256);
        QCOMPARE(card->customsId(), 1234);
        QCOMPARE(card->status(), QStringLiteral("active"));
        QCOMPARE(card->usageCounter(), 3);
        QCOMPARE(card->usageLogs().size(), 3);
        QVERIFY(card->lastUsage());
        QCOMPARE(card->lastUsage()->deviceId, QStringLiteral("D3"));
        QCOMPARE(card->lastUsage()->timestamp, QDateTime(QDate(2024, 3, 3), QTime(23, 59, 59)));
        // A timestamp without a zone suffix is read as local time, matching how the usage helper
        // builds its times.
        QCOMPARE(card->lastUsage()->timestamp.timeSpec(), Qt::LocalTime);
        QCOMPARE(card->usageLogs().at(1).type, QStringLiteral("exit"));
        QCOMPARE(card->usageLogs().at(1).usageCounter, 1);

        // The added entry carries counter 3. incrUsageCounter(1) then moves the card counter from
        // 3 to 4. The written log holds just this one added entry, and the three read ones are
        // left out.
        card->addUsageLog(usage("exit", 3));
        card->incrUsageCounter(1);
        const QJsonObject data = card->data();
        const QJsonArray log = data.value("usageLog").toArray();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log.at(0).toObject(), parse(R"({"timestamp":"2024-03-01T09:05:03","type":"exit",
                                                 "usageCounter":3,"deviceId":"DEV","locationId":"LOC"})"));
        QCOMPARE(data.value("usageCounter").toInt(), 4);
        // The version read as 3 is not written back: the info object always gets version 0, while
        // customsId 1234 does carry through.
        QCOMPARE(data.value("info").toObject().value("version").toInt(-1), 0);
        QCOMPARE(data.value("info").toObject().value("customsId").toInt(), 1234);
        // The read entries are untouched and still the last one is the read one.
        QCOMPARE(card->usageLogs().size(), 3);
        QCOMPARE(card->lastUsage()->deviceId, QStringLiteral("D3"));
    }

    // lastUsage looks only at entries that were read. An entry added after the read leaves it
    // null, and the entry is kept in newUsageLogs instead.
    void lastUsageIgnoresAddedEntries()
    {
        const QSharedPointer<ZIROd1Irid> card = ZIROd1Irid::fromJson(
            parse(R"({"uid":"U","type":4,"template":"DOVOr1","data":{"info":{"status":"active"}}})"));
        QVERIFY(card->lastUsage() == nullptr);
        // This overload takes type, device and location and stamps the entry itself.
        // addUsageLogStampsAndCounts checks the time and counter it records.
        card->addUsageLog("entry", "D", "L");
        QVERIFY(card->lastUsage() == nullptr);
        QCOMPARE(card->newUsageLogs().size(), 1);
    }

    // The entry is added before the counter is incremented, so it records 0 while the card writes
    // 1. Swapping the two calls would change the expected entry counter.
    void addUsageLogStampsAndCounts()
    {
        ZIROd1Irid card;
        // One second of slack on each side makes the window at least three whole seconds, so the
        // seconds that currentDateTime() truncates cannot push the stamp out of range.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        card.addUsageLog("entry", "SN-1", "LOC-9");
        card.incrUsageCounter(1);
        const QDateTime after = QDateTime::currentDateTime().addSecs(1);

        const QJsonObject data = card.data();
        QCOMPARE(data.value("usageCounter").toInt(), 1);
        const QJsonObject entry = data.value("usageLog").toArray().at(0).toObject();
        QCOMPARE(entry.value("usageCounter").toInt(-1), 0);
        QCOMPARE(entry.value("type").toString(), QStringLiteral("entry"));
        QCOMPARE(entry.value("deviceId").toString(), QStringLiteral("SN-1"));
        QCOMPARE(entry.value("locationId").toString(), QStringLiteral("LOC-9"));
        const QString text = entry.value("timestamp").toString();
        QVERIFY2(QRegularExpression("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}$").match(text).hasMatch(),
                 qPrintable(text));
        // Local time without an offset is ambiguous in the hour after a
        // daylight saving change: compare the texts of the seconds around.
        QStringList around;
        // Each second from before to after inclusive is formatted the same way the entry's
        // timestamp is, so the check compares text, not QDateTime values.
        for (QDateTime second = before; second <= after; second = second.addSecs(1))
            around << second.toString("yyyy-MM-dd'T'hh:mm:ss");
        QVERIFY2(around.contains(text), qPrintable(text + " not in " + around.join(' ')));
    }

    // Milliseconds are dropped, so 00:00:00.999 is written as 00:00:00. An invalid QDateTime is
    // written as an empty string.
    void timestampForms_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("text");
        QTest::newRow("morning") << QDateTime(QDate(2024, 3, 1), QTime(9, 5, 3)) << "2024-03-01T09:05:03";
        QTest::newRow("evening") << QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59)) << "2023-12-31T23:59:59";
        QTest::newRow("fraction dropped") << QDateTime(QDate(2024, 1, 2), QTime(0, 0, 0, 999)) << "2024-01-02T00:00:00";
        QTest::newRow("invalid") << QDateTime() << "";
    }
    void timestampForms()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, text);
        ZIROd1Irid::_Usage u;
        u.timestamp = time;
        QCOMPARE(u.toJson().value("timestamp").toString(), text);
        // An invalid time must still be written as a string, not null or undefined, so readers
        // always find text under "timestamp".
        QVERIFY(u.toJson().value("timestamp").isString());
    }

    // Wrong types and missing keys read as defaults and never throw or crash.
    void usageFromJson_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("validTime");
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("counter");
        QTest::newRow("full") << QByteArray(R"({"timestamp":"2024-03-01T09:05:03","type":"entry","usageCounter":7,"deviceId":"D","locationId":"L"})")
                              << true << "entry" << 7;
        QTest::newRow("time with zone") << QByteArray(R"({"timestamp":"2024-03-01T09:05:03Z"})") << false << "" << 0;
        QTest::newRow("time as number") << QByteArray(R"({"timestamp":1700000000})") << false << "" << 0;
        QTest::newRow("thirteenth month") << QByteArray(R"({"timestamp":"2024-13-01T09:05:03"})") << false << "" << 0;
        QTest::newRow("counter as text") << QByteArray(R"({"usageCounter":"7","type":5})") << false << "" << 0;
        QTest::newRow("empty") << QByteArray("{}") << false << "" << 0;
    }
    void usageFromJson()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, validTime);
        QFETCH(QString, type);
        QFETCH(int, counter);
        ZIROd1Irid::_Usage u = usage("old", 99);
        // fromJson returns a reference to the same object, so calls can be chained. Comparing
        // addresses checks that no copy is returned.
        ZIROd1Irid::_Usage& same = u.fromJson(QJsonDocument::fromJson(json).object());
        QCOMPARE(&same, &u);
        QCOMPARE(u.timestamp.isValid(), validTime);
        QCOMPARE(u.type, type);
        QCOMPARE(u.usageCounter, counter);
    }

    // Card objects of every shape: right, wrong types, missing data.
    void cardFromJson_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("customsId");
        QTest::addColumn<int>("counter");
        QTest::addColumn<int>("entries");

        QTest::newRow("complete") << QByteArray(R"({"uid":"A","type":4,"template":"DOVOr1","data":{"info":{"customsId":77,"status":"active"},"usageCounter":2,"usageLog":[{},{}]}})")
                                  << "A" << 4 << "active" << 77 << 2 << 2;
        QTest::newRow("data null") << QByteArray(R"({"uid":"B","type":4,"template":"DOVOr1","data":null})")
                                   << "B" << 4 << "" << 0 << 0 << 0;
        QTest::newRow("data missing") << QByteArray(R"({"uid":"C","template":"DOVOr1"})")
                                      << "C" << 0 << "" << 0 << 0 << 0;
        QTest::newRow("data an array") << QByteArray(R"({"uid":"D","type":4,"data":[1,2]})")
                                       << "D" << 4 << "" << 0 << 0 << 0;
        QTest::newRow("info not an object") << QByteArray(R"({"uid":"E","data":{"info":"x","usageCounter":5}})")
                                            << "E" << 0 << "" << 0 << 5 << 0;
        QTest::newRow("wrong value types") << QByteArray(R"({"uid":1,"type":"4","data":{"info":{"customsId":"77","status":3},"usageCounter":"2","usageLog":{"a":1}}})")
                                           << "" << 0 << "" << 0 << 0 << 0;
        QTest::newRow("log of scalars") << QByteArray(R"({"uid":"F","data":{"info":{"status":"blocked"},"usageLog":[1,"x",null]}})")
                                        << "F" << 0 << "blocked" << 0 << 0 << 3;
        QTest::newRow("fractional counter") << QByteArray(R"({"uid":"G","data":{"usageCounter":2.5}})")
                                            << "G" << 0 << "" << 0 << 0 << 0;
    }
    void cardFromJson()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, uid);
        QFETCH(int, type);
        QFETCH(QString, status);
        QFETCH(int, customsId);
        QFETCH(int, counter);
        QFETCH(int, entries);
        const QSharedPointer<ZIROd1Irid> card = ZIROd1Irid::fromJson(QJsonDocument::fromJson(json).object());
        QVERIFY(card);
        QCOMPARE(card->uid(), uid);
        QCOMPARE(int(card->type()), type);
        QCOMPARE(card->status(), status);
        QCOMPARE(card->customsId(), customsId);
        QCOMPARE(card->usageCounter(), counter);
        QCOMPARE(card->usageLogs().size(), entries);
        // Whatever came in, what goes out is well formed.
        const QJsonObject data = card->data();
        // Whatever the input, data() writes info as an object and usageLog as an array. The log is
        // empty because nothing was added after the read.
        QVERIFY(data.value("info").isObject());
        QVERIFY(data.value("usageLog").isArray());
        QCOMPARE(data.value("usageLog").toArray().size(), 0);
    }

    // The template name is taken as it comes; only the factory checks it.
    void factoryChecksTemplate_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("made");
        QTest::newRow("DOVOr1") << QByteArray(R"({"uid":"A","type":4,"template":"DOVOr1","data":{}})") << true;
        QTest::newRow("other template") << QByteArray(R"({"uid":"A","type":4,"template":"TRANSIT","data":{}})") << false;
        QTest::newRow("wrong case") << QByteArray(R"({"uid":"A","template":"dovor1"})") << false;
        QTest::newRow("no template") << QByteArray(R"({"uid":"A","type":4})") << false;
        QTest::newRow("template not text") << QByteArray(R"({"uid":"A","template":1})") << false;
        QTest::newRow("empty") << QByteArray("{}") << false;
    }
    void factoryChecksTemplate()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, made);
        const Card::Ptr card = manager::RFID::cardFactory(QJsonDocument::fromJson(json).object());
        QCOMPARE(!card.isNull(), made);
        if (made) {
            // dynamicCast checks that the factory built the concrete template class, not just some
            // Card.
            QVERIFY(card.dynamicCast<ZIROd1Irid>());
            QCOMPARE(card->name(), QStringLiteral("DOVOr1"));
            QCOMPARE(card->uid(), QStringLiteral("A"));
        }
        // fromJson itself keeps whatever name it is given.
        const QSharedPointer<ZIROd1Irid> raw = ZIROd1Irid::fromJson(QJsonDocument::fromJson(json).object());
        // A missing or non-text "template" value gives "", so the raw card's name is "" in those
        // rows, while "TRANSIT" is kept as it stands.
        QCOMPARE(raw->name(), QJsonDocument::fromJson(json).object().value("template").toString());
    }

    // setData appends read entries; a second read adds to the first.
    void setDataAppends()
    {
        ZIROd1Irid card;
        card.addUsageLog(usage("entry", 0));
        const QJsonObject d = parse(R"({"info":{"customsId":1,"status":"active"},"usageCounter":1,"usageLog":[{"type":"a"}]})");
        card.setData(d);
        card.setData(d);
        QCOMPARE(card.usageLogs().size(), 2);
        QCOMPARE(card.newUsageLogs().size(), 1);
        QCOMPARE(card.data().value("usageLog").toArray().size(), 1);
    }

    // Write, read back, write again: the same data.
    void roundTrip()
    {
        ZIROd1Irid card;
        card.setUid("04FF");
        card.setType(Tag::MifareDesfire);
        card.setStatus("active");
        card.setCustomsId(4321);
        card.addUsageLog("entry", "SN", "LOC");
        card.incrUsageCounter(1);
        const QJsonObject written = card.toJson();

        const QSharedPointer<ZIROd1Irid> back = ZIROd1Irid::fromJson(written);
        QCOMPARE(back->uid(), QStringLiteral("04FF"));
        QCOMPARE(back->type(), Tag::MifareDesfire);
        QCOMPARE(back->status(), QStringLiteral("active"));
        QCOMPARE(back->customsId(), 4321);
        QCOMPARE(back->usageCounter(), 1);
        QCOMPARE(back->usageLogs().size(), 1);
        QCOMPARE(back->usageLogs().at(0).toJson(), card.newUsageLogs().at(0).toJson());
        // Nothing added since the read: nothing in the log to write.
        QCOMPARE(back->data().value("usageLog").toArray().size(), 0);
        QCOMPARE(back->data().value("info"), written.value("data").toObject().value("info"));
    }
};

// Tests run with a QCoreApplication and no GUI, which is enough for JSON and QDateTime.
QTEST_GUILESS_MAIN(TestCardModel)
#include "tst_cardmodel.moc"

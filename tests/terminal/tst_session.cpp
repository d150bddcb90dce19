// The vehicle session: its state names and change announcements, the pass
// data with their change signals, the reset between vehicles and the
// look-ups into the camera readings.
#include "card/zirod1irid.h"
#include "lane/zezreading.h"
#include "terminal/session.h"

#include <QMetaProperty>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

namespace {

using StateChange = QPair<Session::State, Session::State>;

// Records the names of the session's argument-less signals in the order
// they are emitted.
class SignalOrder
{
public:
    // Each notify signal is connected with m_context as the receiver context. Destroying the
    // SignalOrder drops the connections even if the session lives on.
    explicit SignalOrder(Session& session)
    {
        // The order of this table does not matter. names records the order of emission, not of
        // connection.
        const QList<QPair<const char*, void (Session::*)()>> all = {
            {"result", &Session::resultChanged},
            {"error", &Session::errorChanged},
            {"start", &Session::startChanged},
            {"end", &Session::endChanged},
            {"uuid", &Session::uuidChanged},
            {"type", &Session::typeChanged},
            {"deviceId", &Session::deviceIdChanged},
            {"customsId", &Session::customsIdChanged},
            {"locationId", &Session::locationIdChanged},
            {"readings", &Session::readingsChanged},
            {"cardId", &Session::cardIdChanged},
            {"cardReturned", &Session::cardReturnedChanged},
            {"buttonPressed", &Session::buttonPressedChanged},
        };
        for (const auto& entry : all) {
            const QString name = QString::fromLatin1(entry.first);
            // The name is captured by value, so each lambda keeps its own copy after the loop
            // variable changes.
            QObject::connect(&session, entry.second, &m_context, [this, name]() { names.append(name); });
        }
        // stateChanged is connected separately because it carries two arguments and does not fit
        // the argument-less member pointer type of the table.
        QObject::connect(&session, &Session::stateChanged, &m_context,
                         [this](Session::State, Session::State) { names.append(QStringLiteral("state")); });
    }

    QStringList names;

private:
    // This object exists only as a connection context; it is never used as a receiver otherwise.
    QObject m_context;
};

QSharedPointer<ZEZReading> reading(const QString& key)
{
    // The reading's type is set to its key, so a look-up result can be identified by type().
    QSharedPointer<ZEZReading> r(new ZEZReading);
    r->setType(key);
    return r;
}

// "alpr1" gives a reading of that key, "alpr1=null" an entry with a null
// handle.
Session::Readings readingsOf(const QStringList& entries)
{
    // For example { "alpr1=null", "alpr2" } gives alpr1 mapped to a null handle and alpr2 to a new
    // reading. chopped(5) drops exactly the five characters of "=null".
    Session::Readings map;
    for (const QString& entry : entries) {
        if (entry.endsWith(QLatin1String("=null")))
            map.insert(entry.chopped(5), QSharedPointer<ZEZReading>());
        else
            map.insert(entry, reading(entry));
    }
    return map;
}

} // namespace

class TestSession : public QObject
{
    Q_OBJECT

private slots:
    void initialValues()
    {
        // A new session starts in Stopped with every field empty, false or invalid. The later
        // signal tests rely on that starting point.
        Session session(nullptr);
        QCOMPARE(session.state(), Session::Stopped);
        QCOMPARE(session.result(), false);
        QVERIFY(session.error().isEmpty());
        QVERIFY(!session.start().isValid());
        QVERIFY(!session.end().isValid());
        QVERIFY(session.uuid().isEmpty());
        QVERIFY(session.type().isEmpty());
        QVERIFY(session.deviceId().isEmpty());
        QVERIFY(session.customsId().isEmpty());
        QVERIFY(session.locationId().isEmpty());
        QVERIFY(session.readings().isEmpty());
        QVERIFY(session.cardId().isEmpty());
        QVERIFY(session.card().isNull());
        QCOMPARE(session.cardReturned(), false);
        QCOMPARE(session.buttonPressed(), false);
    }

    void stateNames_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("name");
        // The names follow the enumeration values 0 to 9 in order. Then 10, -1 and 1000 check that
        // any value outside that range maps to "Unknown".
        const QStringList names = {"Stopped",     "Idle", "DataCollect", "WaitUser", "Permission",
                                   "CardProcess", "WaitCollect", "Exit", "PostExit", "Error"};
        for (int i = 0; i < names.size(); ++i)
            QTest::addRow("%d", i) << i << names.at(i);
        QTest::newRow("10") << 10 << "Unknown";
        QTest::newRow("-1") << -1 << "Unknown";
        QTest::newRow("1000") << 1000 << "Unknown";
    }
    void stateNames()
    {
        QFETCH(int, value);
        QFETCH(QString, name);
        // Out-of-range ints are cast into the enum on purpose, to check stateToStr's fall-back.
        QCOMPARE(Session::stateToStr(static_cast<Session::State>(value)), name);
        // Only 0 to 9 are checked against QMetaEnum, because valueToKey has no key for other
        // values.
        if (value >= 0 && value <= 9) {
            // The enumeration itself carries the same names, for the logs.
            const QMetaEnum meta = QMetaEnum::fromType<Session::State>();
            QCOMPARE(QString::fromLatin1(meta.valueToKey(value)), name);
        }
    }

    void stateChange()
    {
        Session session(nullptr);
        QList<StateChange> seen;
        QList<Session::State> current;
        connect(&session, &Session::stateChanged, this,
                [&](Session::State prev, Session::State curr) {
                    seen.append({prev, curr});
                    // Reading state() inside the receiver checks that the new state is stored
                    // before stateChanged is emitted.
                    current.append(session.state());
                });

        // The session already starts in Stopped, so setting it again emits nothing. Setting Idle
        // twice likewise produces a single change.
        session.setState(Session::Stopped);
        QVERIFY(seen.isEmpty());

        session.setState(Session::Idle);
        session.setState(Session::Idle);
        session.setState(Session::Error);
        session.setState(Session::Idle);
        QCOMPARE(seen, (QList<StateChange>{{Session::Stopped, Session::Idle},
                                           {Session::Idle, Session::Error},
                                           {Session::Error, Session::Idle}}));
        // A direct receiver already finds the new state stored.
        QCOMPARE(current, (QList<Session::State>{Session::Idle, Session::Error, Session::Idle}));
    }

    // A state set by a direct receiver is announced inside the outer
    // announcement, and the outer receivers still get their own values.
    void nestedStateChange()
    {
        Session session(nullptr);
        QList<StateChange> seen;
        connect(&session, &Session::stateChanged, this, [&](Session::State prev, Session::State curr) {
            // Recording before the nested setState puts the outer change first. The expected list
            // shows the nested emission coming after it, and the final state is DataCollect.
            seen.append({prev, curr});
            if (curr == Session::Idle)
                session.setState(Session::DataCollect);
        });
        session.setState(Session::Idle);
        QCOMPARE(seen, (QList<StateChange>{{Session::Stopped, Session::Idle},
                                           {Session::Idle, Session::DataCollect}}));
        QCOMPARE(session.state(), Session::DataCollect);
    }

    // Queued receivers get the values as they were at each emission.
    void queuedStateChange()
    {
        Session session(nullptr);
        QList<StateChange> seen;
        // A queued receiver sees nothing until the event loop runs. QTRY spins the loop until all
        // three changes arrive, each with the previous state current at its emission.
        connect(&session, &Session::stateChanged, this,
                [&](Session::State prev, Session::State curr) { seen.append({prev, curr}); },
                Qt::QueuedConnection);
        QSignalSpy spy(&session, &Session::stateChanged);

        session.setState(Session::Idle);
        session.setState(Session::DataCollect);
        session.setState(Session::WaitUser);
        QVERIFY(seen.isEmpty());

        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 3, 5000);
        QCOMPARE(seen, (QList<StateChange>{{Session::Stopped, Session::Idle},
                                           {Session::Idle, Session::DataCollect},
                                           {Session::DataCollect, Session::WaitUser}}));
        // The spy connects directly and sees all three at once. Its second entry's first argument
        // is Idle, the previous state of the second change.
        QCOMPARE(spy.count(), 3);
        QCOMPARE(spy.at(1).at(0).value<Session::State>(), Session::Idle);
    }

    // Every property is readable and writable through the meta-object, and
    // announces only a real change.
    void properties_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QVariant>("other");

        const QDateTime t1(QDate(2024, 5, 1), QTime(10, 0, 0));
        const QDateTime t2(QDate(2024, 5, 1), QTime(10, 0, 1));
        // Each row gives two different values. The cardId pair differs only in letter case, so the
        // compare is case-sensitive. For end and error the second value is an invalid or empty
        // one, so clearing also counts as a change.
        QTest::newRow("result") << QByteArray("result") << QVariant(true) << QVariant(false);
        QTest::newRow("error") << QByteArray("error") << QVariant("Card not collected") << QVariant("");
        QTest::newRow("start") << QByteArray("start") << QVariant(t1) << QVariant(t2);
        QTest::newRow("end") << QByteArray("end") << QVariant(t1) << QVariant(QDateTime());
        QTest::newRow("uuid") << QByteArray("uuid") << QVariant("a-b") << QVariant("c-d");
        QTest::newRow("type") << QByteArray("type") << QVariant("CARD_VENDING_MACHINE")
                              << QVariant("CARD_COLLECTION_MACHINE");
        QTest::newRow("deviceId") << QByteArray("deviceId") << QVariant("SN1") << QVariant("SN2");
        QTest::newRow("customsId") << QByteArray("customsId") << QVariant("1200") << QVariant("1201");
        QTest::newRow("locationId") << QByteArray("locationId") << QVariant("7") << QVariant("8");
        QTest::newRow("cardId") << QByteArray("cardId") << QVariant("04A1B2") << QVariant("04a1b2");
        QTest::newRow("cardReturned") << QByteArray("cardReturned") << QVariant(true) << QVariant(false);
        QTest::newRow("buttonPressed") << QByteArray("buttonPressed") << QVariant(true) << QVariant(false);
    }
    void properties()
    {
        QFETCH(QByteArray, name);
        QFETCH(QVariant, value);
        QFETCH(QVariant, other);

        Session session(nullptr);
        const QMetaObject* meta = session.metaObject();
        const int index = meta->indexOfProperty(name.constData());
        QVERIFY(index >= 0);
        const QMetaProperty property = meta->property(index);
        QVERIFY(property.isReadable());
        QVERIFY(property.isWritable());
        QVERIFY(property.hasNotifySignal());
        // The notify signal must be named after the property plus "Changed". SignalOrder then
        // records the property's own name for it.
        QCOMPARE(property.notifySignal().name(), name + "Changed");

        SignalOrder order(session);
        // The value and then the other value are each set twice. setProperty returns true even
        // when nothing changes, but only the first of each pair may announce, which gives exactly
        // two names.
        QVERIFY(session.setProperty(name, value));
        QCOMPARE(session.property(name), value);
        QVERIFY(session.setProperty(name, value));
        QVERIFY(session.setProperty(name, other));
        QCOMPARE(session.property(name), other);
        QVERIFY(session.setProperty(name, other));
        QCOMPARE(order.names, (QStringList{name, name}));
    }

    // The card is a plain handle: replaced on every call, never announced.
    void card()
    {
        // setCard emits none of the recorded signals. The card can be replaced by a new handle or
        // cleared to null without any announcement.
        Session session(nullptr);
        SignalOrder order(session);
        QSharedPointer<ZIROd1Irid> card(new ZIROd1Irid);
        session.setCard(card);
        QCOMPARE(session.card(), card);
        session.setCard(QSharedPointer<ZIROd1Irid>(new ZIROd1Irid));
        QVERIFY(session.card() != card);
        session.setCard(QSharedPointer<ZIROd1Irid>());
        QVERIFY(session.card().isNull());
        QVERIFY(order.names.isEmpty());
    }

    void readingsChange()
    {
        Session session(nullptr);
        QSignalSpy spy(&session, &Session::readingsChanged);

        // Setting an empty map on an empty session is no change, so nothing is emitted.
        session.setReadings({});
        QCOMPARE(spy.count(), 0);

        const Session::Readings first = readingsOf({"alpr1", "ccr1"});
        session.setReadings(first);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(session.readings(), first);

        // A copy of the map holds the same objects: nothing changes.
        session.setReadings(Session::Readings(first));
        QCOMPARE(spy.count(), 1);

        // Same keys, another reading object.
        Session::Readings replaced = first;
        // The keys stay the same but ccr1 now holds a different reading object. That counts as a
        // change.
        replaced.insert("ccr1", reading("ccr1"));
        session.setReadings(replaced);
        QCOMPARE(spy.count(), 2);

        // One key fewer.
        replaced.remove("ccr1");
        session.setReadings(replaced);
        QCOMPARE(spy.count(), 3);

        // Clearing to empty announces once, and clearing again stays silent. The count stays at 4.
        session.setReadings({});
        QCOMPARE(spy.count(), 4);
        QVERIFY(session.readings().isEmpty());
        session.setReadings({});
        QCOMPARE(spy.count(), 4);

        // The getter hands out a copy.
        session.setReadings(first);
        // Clearing the copy leaves the stored map's two entries in place.
        Session::Readings copy = session.readings();
        copy.clear();
        QCOMPARE(session.readings().size(), 2);
    }

    // One table for the three look-ups. `entries` are the map's keys
    // ("key=null" for an entry holding a null handle); `expected` the keys
    // of the readings returned, in order.
    void lookups_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("lookup");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("expected");

        // With an empty key, the alpr look-up prefers alpr1, then alpr2, skipping null entries. A
        // named key is looked up alone without fall-back, and any key works, ccr2 included. ccr
        // follows the same rule with ccr1 and ccr2.
        QTest::newRow("alpr: front first") << QStringList{"alpr1", "alpr2"} << "alpr" << "" << QStringList{"alpr1"};
        QTest::newRow("alpr: rear when no front") << QStringList{"alpr2", "ccr1"} << "alpr" << "" << QStringList{"alpr2"};
        QTest::newRow("alpr: rear when front null") << QStringList{"alpr1=null", "alpr2"} << "alpr" << ""
                                                     << QStringList{"alpr2"};
        QTest::newRow("alpr: none") << QStringList{"ccr1", "ccr2"} << "alpr" << "" << QStringList{};
        QTest::newRow("alpr: empty map") << QStringList{} << "alpr" << "" << QStringList{};
        QTest::newRow("alpr1: no fall-back") << QStringList{"alpr2"} << "alpr" << "alpr1" << QStringList{};
        QTest::newRow("alpr2: no fall-back") << QStringList{"alpr1"} << "alpr" << "alpr2" << QStringList{};
        QTest::newRow("alpr2: by key") << QStringList{"alpr1", "alpr2"} << "alpr" << "alpr2" << QStringList{"alpr2"};
        QTest::newRow("alpr1: null entry") << QStringList{"alpr1=null", "alpr2"} << "alpr" << "alpr1" << QStringList{};
        QTest::newRow("alpr: any key by name") << QStringList{"ccr2"} << "alpr" << "ccr2" << QStringList{"ccr2"};

        QTest::newRow("ccr: first first") << QStringList{"ccr1", "ccr2"} << "ccr" << "" << QStringList{"ccr1"};
        QTest::newRow("ccr: second when no first") << QStringList{"alpr1", "ccr2"} << "ccr" << "" << QStringList{"ccr2"};
        QTest::newRow("ccr: second when first null") << QStringList{"ccr1=null", "ccr2"} << "ccr" << ""
                                                      << QStringList{"ccr2"};
        QTest::newRow("ccr: none") << QStringList{"alpr1", "alpr2"} << "ccr" << "" << QStringList{};
        QTest::newRow("ccr1: no fall-back") << QStringList{"ccr2"} << "ccr" << "ccr1" << QStringList{};
        QTest::newRow("ccr2: by key") << QStringList{"ccr1", "ccr2"} << "ccr" << "ccr2" << QStringList{"ccr2"};

        // ccrs returns the non-null ccr entries in key order, so ccr1 comes before ccr2 whatever
        // order the list gives them in. The upper-case CCR1 is not one of them.
        QTest::newRow("ccrs: key order") << QStringList{"alpr1", "ccr2", "ccr1"} << "ccrs" << ""
                                         << QStringList{"ccr1", "ccr2"};
        QTest::newRow("ccrs: only one") << QStringList{"alpr2", "ccr2"} << "ccrs" << "" << QStringList{"ccr2"};
        QTest::newRow("ccrs: none") << QStringList{"alpr1", "alpr2"} << "ccrs" << "" << QStringList{};
        QTest::newRow("ccrs: empty map") << QStringList{} << "ccrs" << "" << QStringList{};
        QTest::newRow("ccrs: null entry skipped") << QStringList{"ccr1=null", "ccr2"} << "ccrs" << ""
                                                  << QStringList{"ccr2"};
        QTest::newRow("ccrs: case-sensitive") << QStringList{"CCR1", "ccr2"} << "ccrs" << ""
                                              << QStringList{"ccr2"};
    }
    void lookups()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, lookup);
        QFETCH(QString, key);
        QFETCH(QStringList, expected);

        Session session(nullptr);
        const Session::Readings map = readingsOf(entries);
        session.setReadings(map);

        QList<QSharedPointer<ZEZReading>> found;
        // The single-result look-ups are wrapped into a one-element list, so all three kinds
        // compare the same way.
        if (lookup == "alpr")
            found = {session.alprReading(key)};
        else if (lookup == "ccr")
            found = {session.ccrReading(key)};
        else
            found = session.ccrReadings();
        // Removing null handles turns a null single result into an empty list, which matches an
        // empty expected list.
        found.removeAll(QSharedPointer<ZEZReading>());

        QCOMPARE(found.size(), expected.size());
        for (int i = 0; i < found.size(); ++i)
            QCOMPARE(found.at(i), map.value(expected.at(i))); // the very object stored
    }

    // Calling the look-ups with no argument acts like an empty key. With only alpr2 and ccr2
    // present, they fall back to those.
    void lookupDefaultKey()
    {
        Session session(nullptr);
        session.setReadings(readingsOf({"alpr2", "ccr2"}));
        QCOMPARE(session.alprReading()->type(), QStringLiteral("alpr2"));
        QCOMPARE(session.ccrReading()->type(), QStringLiteral("ccr2"));
    }

    void reset()
    {
        Session session(nullptr);
        session.setState(Session::Error);
        session.setResult(true);
        session.setError("Card not collected");
        session.setStart(QDateTime::currentDateTime());
        session.setEnd(QDateTime::currentDateTime());
        session.setUuid("old");
        session.setType("CARD_COLLECTION_MACHINE");
        session.setDeviceId("SN0");
        session.setCustomsId("1");
        session.setLocationId("2");
        session.setCardId("04A1B2");
        session.setReadings(readingsOf({"alpr1", "ccr1"}));
        session.setCard(QSharedPointer<ZIROd1Irid>(new ZIROd1Irid));
        session.setCardReturned(true);
        session.setButtonPressed(true);

        SignalOrder order(session);
        // reset takes type, device id, customs id and location id. Every other pass field goes
        // back to its initial value, except the state.
        session.reset("CARD_VENDING_MACHINE", "SN1", "1200", "7");

        QCOMPARE(session.state(), Session::Error); // the state is the engine's to move
        QCOMPARE(session.result(), false);
        QVERIFY(session.error().isEmpty());
        QVERIFY(!session.start().isValid());
        QVERIFY(!session.end().isValid());
        QCOMPARE(session.type(), QStringLiteral("CARD_VENDING_MACHINE"));
        QCOMPARE(session.deviceId(), QStringLiteral("SN1"));
        QCOMPARE(session.customsId(), QStringLiteral("1200"));
        QCOMPARE(session.locationId(), QStringLiteral("7"));
        QVERIFY(session.cardId().isEmpty());
        QVERIFY(session.readings().isEmpty());
        QVERIFY(session.card().isNull());
        QCOMPARE(session.cardReturned(), false);
        QCOMPARE(session.buttonPressed(), false);

        // The new uuid must be lower-case hex in the 8-4-4-4-12 form.
        const QRegularExpression form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
        QVERIFY2(form.match(session.uuid()).hasMatch(), qPrintable(session.uuid()));

        // This is the exact order of announcements, with cardId before readings. The card handle
        // is cleared too but never announced.
        QCOMPARE(order.names, (QStringList{"result", "error", "start", "end", "uuid", "type", "deviceId",
                                           "customsId", "locationId", "cardId", "readings",
                                           "cardReturned", "buttonPressed"}));
    }

    // A second reset announces only what really changes: the identifier.
    void resetAgain()
    {
        Session session(nullptr);
        session.reset("CARD_VENDING_MACHINE", "SN1", "1200", "7");
        const QString first = session.uuid();

        SignalOrder order(session);
        // Only the uuid changes, since the other fields are already at their reset values.
        session.reset("CARD_VENDING_MACHINE", "SN1", "1200", "7");
        QCOMPARE(order.names, QStringList{"uuid"});
        QVERIFY(session.uuid() != first);

        // Fresh every time, over many passes.
        QSet<QString> seen;
        // 1000 resets must give 1000 distinct uuids, with no repeat over many passes.
        for (int i = 0; i < 1000; ++i) {
            session.reset("CARD_VENDING_MACHINE", "SN1", "1200", "7");
            seen.insert(session.uuid());
        }
        QCOMPARE(seen.size(), 1000);
    }

    void resetFromEmpty()
    {
        Session session(nullptr);
        SignalOrder order(session);
        // A new session already holds empty values, so resetting with empty strings announces only
        // the new uuid.
        session.reset(QString(), QString(), QString(), QString());
        QCOMPARE(order.names, QStringList{"uuid"});
        QVERIFY(!session.uuid().isEmpty());
    }
};

// A GUI-less application still runs an event loop, and the queued state test needs it.
QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"

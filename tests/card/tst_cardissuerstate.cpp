// The card issuer without a broker: the managers are fed service messages
// through the client's `received` signal, so the state derivation, the fail
// count, the card events and the operations' failure paths can be driven
// exactly.

#include "card/cardissuer.h"
#include "card/dispenser.h"
#include "card/rfid.h"
#include "card/zirod1irid.h"
#include "core/mqttclient.h"

#include "tests/support/logcapture.h"
#include "tests/card/outcome.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStringList>
#include <QtTest>

#include <memory>

using manager::CardIssuer;
using manager::Dispenser;
using manager::RFID;
using Result = CardIssuer::Result;

namespace {

struct DispenserStatus
{
    bool active = true;
    bool jammed = false;
    bool door = false;
    bool mouth = false;
    bool rfid = false;
    QString cartridge = QStringLiteral("full");
};

// A card issuer over managers whose client never connects.
struct Lane
{
    // The client is never connected, so any request the managers send over it fails with "Not
    // connected", as failuresWithoutBroker expects. It is declared first because the managers
    // below take it by reference. Members are destroyed in reverse order, so the issuer goes
    // before the managers and the client.
    manager::MqttClient client;
    // The reader and dispenser listen under these topic roots, so every message that send() builds
    // must start with "zarn/rfid" or "zarn/dispenser" to reach them.
    RFID rfid { client, QStringLiteral("zarn/rfid") };
    Dispenser dispenser { client, QStringLiteral("zarn/dispenser") };
    // The issuer gets pointers to the two managers declared above it, so it must be declared after
    // them.
    CardIssuer issuer { &rfid, &dispenser };

    // The message goes in as if it had come from the broker: compact JSON payload first, then the
    // topic as bytes. The tests check the issuer right after each call, so they rely on the
    // managers handling the message inside this emit.
    void send(const QString& topic, const QJsonObject& obj)
    {
        emit client.received(QJsonDocument(obj).toJson(QJsonDocument::Compact), topic.toUtf8());
    }
    // The reader status always reports service true, so only the device state number varies.
    // Callers pass either a named RFID value or a raw integer from the derivation table.
    void rfidState(int state)
    {
        send(QStringLiteral("zarn/rfid/status"),
             QJsonObject { { "service", true }, { "device", QJsonObject { { "state", state } } } });
    }
    // Reports a card with the given uid and a fixed type number. In cardEventsCarryTheCurrentCard
    // this alone makes the issuer hold that uid as its current card.
    void cardFound(const QString& uid)
    {
        send(QStringLiteral("zarn/rfid/card/found"), QJsonObject { { "uid", uid }, { "type", 4 } });
    }
    // Maps each DispenserStatus field to its device key. The cartridge percentage is always 50
    // here; only the cartridge word is varied by the tests.
    void status(const DispenserStatus& s)
    {
        send(QStringLiteral("zarn/dispenser/status"),
             QJsonObject { { "service", true },
                           { "device", QJsonObject { { "active", s.active },
                                                     { "isJammed", s.jammed },
                                                     { "isCartridgeDoorOpen", s.door },
                                                     { "cardInMouth", s.mouth },
                                                     { "cardInRfid", s.rfid },
                                                     { "cartridge", s.cartridge },
                                                     { "cartridgePercent", 50 } } } });
    }
    // Sends an empty object to the dispenser root plus a suffix. For example, "/card/removed"
    // becomes the topic "zarn/dispenser/card/removed".
    void event(const QString& suffix) { send(QStringLiteral("zarn/dispenser") + suffix, QJsonObject()); }
    // Idle reader, healthy dispenser with a full cartridge: Ready.
    void healthy()
    {
        // The dispenser is reported before the reader. initialStateIsInitUntilAManagerReports
        // expects exactly one stateChanged across both messages, ending in Ready.
        status(DispenserStatus());
        rfidState(RFID::Idle);
    }
};

} // namespace

class TestCardIssuerState : public QObject
{
    Q_OBJECT

private slots:
    // QSignalSpy stores signal arguments as QVariant, so these pointer types must be registered
    // before any spy records them. cardEventsCarryTheCurrentCard reads a Tag::Ptr back out of a
    // recorded argument.
    void initTestCase()
    {
        qRegisterMetaType<Tag::Ptr>();
        qRegisterMetaType<Card::Ptr>();
    }

    // Nothing has been sent yet, so the issuer must still be in Init with no reason, no card, a
    // zero fail count and no state signal.
    void initialStateIsInitUntilAManagerReports()
    {
        Lane lane;
        QSignalSpy changed(&lane.issuer, &CardIssuer::stateChanged);
        QCOMPARE(lane.issuer.state(), CardIssuer::Init);
        QVERIFY(lane.issuer.reason().isEmpty());
        QVERIFY(!lane.issuer.currCard());
        QCOMPARE(lane.issuer.failCount(), 0);
        QCOMPARE(changed.count(), 0);
        lane.healthy();
        QCOMPARE(lane.issuer.state(), CardIssuer::Ready);
        QCOMPARE(changed.count(), 1);
    }

    // A value outside the four named states, here 7, must map to "Unknown" and not fail.
    void stateNames()
    {
        QCOMPARE(CardIssuer::stateToStr(CardIssuer::Init), QStringLiteral("Init"));
        QCOMPARE(CardIssuer::stateToStr(CardIssuer::Busy), QStringLiteral("Busy"));
        QCOMPARE(CardIssuer::stateToStr(CardIssuer::Ready), QStringLiteral("Ready"));
        QCOMPARE(CardIssuer::stateToStr(CardIssuer::Error), QStringLiteral("Error"));
        QCOMPARE(CardIssuer::stateToStr(CardIssuer::State(7)), QStringLiteral("Unknown"));
    }

    // Each row gives one reader state, one dispenser status and a number of earlier failures, then
    // the expected state, reason and fail count. The rows fix the priorities. Reader error and
    // reader updating win over the dispenser. A reader update gives Init, not Error. An open door
    // wins over a jam. An open door or an inactive dispenser clears the count; a jam or a reader
    // error keeps it. A card on the reader wins over an empty cartridge and over a card in the
    // mouth. Four or more failures give "Too many failures".
    void derivation_data()
    {
        QTest::addColumn<int>("rfidState");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("jammed");
        QTest::addColumn<bool>("door");
        QTest::addColumn<bool>("mouth");
        QTest::addColumn<bool>("inRfid");
        QTest::addColumn<QString>("cartridge");
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("failCount");

        // Short aliases keep the rows aligned with the column header below; the state column is
        // int, so the enum values are stored as ints.
        const int E = CardIssuer::Error, B = CardIssuer::Busy, R = CardIssuer::Ready, I = CardIssuer::Init;
        //                                   rfid  active jam    door   mouth  inRfid cartridge fails state reason count
        QTest::newRow("healthy") << 1 << true << false << false << false << false << "full" << 0 << R << "" << 0;
        QTest::newRow("searching") << 2 << true << false << false << false << false << "full" << 0 << R << "" << 0;
        QTest::newRow("reader init") << 0 << true << false << false << false << false << "full" << 0 << R << "" << 0;
        QTest::newRow("reader state unknown") << 7 << true << false << false << false << false << "ok" << 0 << R << "" << 0;
        QTest::newRow("rfid error") << 5 << true << false << false << false << false << "full" << 0 << E << "RFID error" << 0;
        QTest::newRow("rfid error beats door, count kept")
            << 5 << true << false << true << false << false << "full" << 4 << E << "RFID error" << 4;
        // Unlike the other faults, an updating reader gives Init, not Error, and still carries a
        // reason.
        QTest::newRow("rfid updating") << 4 << true << false << false << false << false << "full" << 0 << I << "RFID updating" << 0;
        QTest::newRow("updating beats inactive dispenser")
            << 4 << false << false << false << false << false << "full" << 0 << I << "RFID updating" << 0;
        QTest::newRow("door open resets count")
            << 1 << true << false << true << false << false << "full" << 4 << E << "Cartridge door open" << 0;
        QTest::newRow("door beats jam") << 1 << true << true << true << false << false << "full" << 0 << E << "Cartridge door open" << 0;
        QTest::newRow("inactive resets count")
            << 1 << false << false << false << false << false << "full" << 3 << E << "Dispenser error" << 0;
        QTest::newRow("jammed keeps count") << 1 << true << true << false << false << false << "full" << 2 << E << "Dispenser jammed" << 2;
        QTest::newRow("no more cards") << 1 << true << false << false << false << false << "empty" << 0 << E << "No more cards" << 0;
        QTest::newRow("empty with card only in mouth")
            << 1 << true << false << false << true << false << "empty" << 0 << E << "No more cards" << 0;
        QTest::newRow("empty with card on rfid") << 1 << true << false << false << false << true << "empty" << 0 << B << "Card on RFID" << 0;
        QTest::newRow("empty with card on rfid, four failures")
            << 1 << true << false << false << false << true << "empty" << 4 << E << "Too many failures" << 4;
        // "Empty" with a capital letter is not taken as an empty cartridge, so the lane stays
        // Ready.
        QTest::newRow("cartridge word is case-sensitive") << 1 << true << false << false << false << false << "Empty" << 0 << R << "" << 0;
        QTest::newRow("three failures") << 1 << true << false << false << false << false << "full" << 3 << R << "" << 3;
        QTest::newRow("four failures") << 1 << true << false << false << false << false << "full" << 4 << E << "Too many failures" << 4;
        // The fifth increment is ignored, so five calls leave the count at 4.
        QTest::newRow("five failures stay four") << 1 << true << false << false << false << false << "full" << 5 << E << "Too many failures" << 4;
        QTest::newRow("reader found a card") << 3 << true << false << false << false << false << "full" << 0 << B << "Card on RFID" << 0;
        QTest::newRow("card on rfid") << 1 << true << false << false << false << true << "full" << 0 << B << "Card on RFID" << 0;
        QTest::newRow("card in mouth") << 1 << true << false << false << true << false << "full" << 0 << B << "Card in Mouth" << 0;
        // With both sensors set, the reason names the reader, not the mouth.
        QTest::newRow("rfid before mouth") << 1 << true << false << false << true << true << "full" << 0 << B << "Card on RFID" << 0;
    }

    // The lane is made Ready first, so the failures are counted from a known state. Then the
    // reader state is sent and the dispenser status last, so the checked result is what the issuer
    // derives on the dispenser message. Example: the "door open resets count" row makes four
    // increments (Error, count 4), then an open door leaves Error with the door reason and count
    // 0.
    void derivation()
    {
        QFETCH(int, rfidState);
        QFETCH(bool, active);
        QFETCH(bool, jammed);
        QFETCH(bool, door);
        QFETCH(bool, mouth);
        QFETCH(bool, inRfid);
        QFETCH(QString, cartridge);
        QFETCH(int, failures);
        QFETCH(int, state);
        QFETCH(QString, reason);
        QFETCH(int, failCount);

        Lane lane;
        lane.healthy();
        // Below four the increments leave the state Ready; the fourth turns it to Error, as
        // failCountSaturatesAndDoorClearsIt shows step by step.
        for (int i = 0; i < failures; ++i)
            lane.issuer.incrFailCount();
        lane.rfidState(rfidState);
        DispenserStatus s;
        s.active = active;
        s.jammed = jammed;
        s.door = door;
        s.mouth = mouth;
        s.rfid = inRfid;
        s.cartridge = cartridge;
        lane.status(s);

        // The state column holds ints, so the enum is cast for the comparison.
        QCOMPARE(int(lane.issuer.state()), state);
        QCOMPARE(lane.issuer.reason(), reason);
        QCOMPARE(lane.issuer.failCount(), failCount);
    }

    // A status with service false carries no device object at all, and the issuer must still treat
    // it as a dispenser fault.
    void dispenserServiceOfflineIsDispenserError()
    {
        Lane lane;
        lane.healthy();
        lane.send(QStringLiteral("zarn/dispenser/status"), QJsonObject { { "service", false } });
        QCOMPARE(lane.issuer.state(), CardIssuer::Error);
        QCOMPARE(lane.issuer.reason(), QStringLiteral("Dispenser error"));
    }

    // The spy is attached before healthy(), so the move from Init to Ready is counted. The log
    // lines show the numeric state, the name and, in Error, the reason in brackets.
    void stateChangeLogsAndEmitsOnRealChangeOnly()
    {
        LogCapture log;
        Lane lane;
        QSignalSpy changed(&lane.issuer, &CardIssuer::stateChanged);
        lane.healthy();
        QCOMPARE(changed.count(), 1);
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] State changed : (2) Ready ")));
        QVERIFY(log.contains(QtDebugMsg,
            QStringLiteral("[CardIssuer] checkState() : Dispenser(true) RFID(Idle) cardInRfid(false) "
                           "cardInMouth(false) cartridge(full)")));

        // Same state, same reason: nothing.
        lane.issuer.setState(CardIssuer::Ready, QString());
        QCOMPARE(changed.count(), 1);

        // A default status with only the jam flag set turns Ready into Error with the jam reason,
        // which is the second real change.
        DispenserStatus s;
        s.jammed = true;
        lane.status(s);
        QCOMPARE(changed.count(), 2);
        QVERIFY(log.contains(QtInfoMsg,
            QStringLiteral("[CardIssuer] State changed : (3) Error (reason=Dispenser jammed)")));

        // Same state, another reason: logged and announced.
        s.door = true;
        // The state stays Error but the reason changes from jammed to door open, and that still
        // counts as a change.
        lane.status(s);
        QCOMPARE(changed.count(), 3);
        QCOMPARE(lane.issuer.reason(), QStringLiteral("Cartridge door open"));
    }

    // The spy is attached after healthy(), so it sees only the changes the fail counter causes.
    void failCountSaturatesAndDoorClearsIt()
    {
        LogCapture log;
        Lane lane;
        lane.healthy();
        QSignalSpy changed(&lane.issuer, &CardIssuer::stateChanged);
        // Each of the first three increments logs the new value, for example "Incremented fail
        // counter : 2", and leaves the state Ready.
        for (int i = 1; i <= 3; ++i) {
            lane.issuer.incrFailCount();
            QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Incremented fail counter : %1").arg(i)));
            QCOMPARE(lane.issuer.state(), CardIssuer::Ready);
        }
        QCOMPARE(changed.count(), 0);
        // The fourth increment reaches the limit and turns Ready into Error, which is the first
        // state change.
        lane.issuer.incrFailCount();
        QCOMPARE(lane.issuer.state(), CardIssuer::Error);
        QCOMPARE(lane.issuer.reason(), QStringLiteral("Too many failures"));
        QCOMPARE(changed.count(), 1);

        log.clear();
        // At the limit a further increment neither logs nor changes the count or the state.
        lane.issuer.incrFailCount();
        QCOMPARE(lane.issuer.failCount(), 4);
        QCOMPARE(log.count(QStringLiteral("fail counter")), 0);
        QCOMPARE(changed.count(), 1);

        DispenserStatus s;
        s.door = true;
        // An open door clears the count from 4 to 0 and logs the reset once. The reason becomes
        // the door, not the failures.
        lane.status(s);
        QCOMPARE(lane.issuer.failCount(), 0);
        QCOMPARE(log.count(QStringLiteral("[CardIssuer] Reset fail counter : 0")), 1);
        QCOMPARE(lane.issuer.reason(), QStringLiteral("Cartridge door open"));
        // With the count cleared, a healthy status brings the lane back to Ready.
        lane.status(DispenserStatus());
        QCOMPARE(lane.issuer.state(), CardIssuer::Ready);

        // Resetting at 0 does nothing.
        log.clear();
        lane.issuer.resetFailCount();
        QCOMPARE(log.count(QStringLiteral("fail counter")), 0);
    }

    // The spies are attached after healthy() and before any card arrives, so they count only the
    // events sent below.
    void cardEventsCarryTheCurrentCard()
    {
        Lane lane;
        lane.healthy();
        QSignalSpy disposed(&lane.issuer, &CardIssuer::cardDisposed);
        QSignalSpy removed(&lane.issuer, &CardIssuer::cardRemoved);

        // The found message alone sets the current card, without any reader state change.
        lane.cardFound(QStringLiteral("04AA"));
        QVERIFY(lane.issuer.currCard());
        QCOMPARE(lane.issuer.currCard()->uid(), QStringLiteral("04AA"));

        // Receivers still see the card from inside the signal.
        QString seenInside;
        // This receiver runs during cardRemoved and records which card the issuer holds at that
        // moment, or "null" if none.
        auto c = connect(&lane.issuer, &CardIssuer::cardRemoved, &lane.issuer, [&]() {
            seenInside = lane.issuer.currCard() ? lane.issuer.currCard()->uid() : QStringLiteral("null");
        });
        lane.event(QStringLiteral("/card/removed"));
        // The connection is dropped so that later events cannot overwrite the recorded uid.
        disconnect(c);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.at(0).at(0).value<Tag::Ptr>()->uid(), QStringLiteral("04AA"));
        QCOMPARE(seenInside, QStringLiteral("04AA"));
        // After the signal has been delivered the issuer no longer holds the card.
        QVERIFY(!lane.issuer.currCard());

        // A disposal with no card known carries null.
        lane.event(QStringLiteral("/card/disposed"));
        // No card is held at this point, so the disposal signal must still fire, carrying a null
        // pointer.
        QCOMPARE(disposed.count(), 1);
        QVERIFY(!disposed.at(0).at(0).value<Tag::Ptr>());
    }

    // The reader is left holding a card while the issuer's own current card has been cleared. A
    // following dispenser status that yields Error must still set the current card to the reader's
    // active card.
    void checkAdoptsTheReadersCardEvenInError()
    {
        Lane lane;
        lane.healthy();
        lane.cardFound(QStringLiteral("04BB"));
        lane.rfidState(RFID::CardFound);
        lane.event(QStringLiteral("/card/disposed")); // clears the current card
        QVERIFY(!lane.issuer.currCard());
        DispenserStatus s;
        s.door = true;
        lane.status(s);
        QCOMPARE(lane.issuer.state(), CardIssuer::Error);
        QVERIFY(lane.issuer.currCard());
        QCOMPARE(lane.issuer.currCard(), lane.rfid.activeCard());
    }

    // No status has been sent, so the issuer is in Init. Setting a card must not emit
    // stateChanged.
    void setCurrCardIsSilent()
    {
        Lane lane;
        QSignalSpy changed(&lane.issuer, &CardIssuer::stateChanged);
        Tag::Ptr tag(new Tag(QStringLiteral("01"), Tag::MifareClassic1K));
        lane.issuer.setCurrCard(tag);
        QCOMPARE(lane.issuer.currCard(), tag);
        QCOMPARE(changed.count(), 0);
    }

    // An empty cartridge puts the issuer in Error with "No more cards" before prepareCard is
    // called.
    void prepareInErrorIsRefusedAtOnce()
    {
        LogCapture log;
        Lane lane;
        lane.healthy();
        DispenserStatus s;
        s.cartridge = QStringLiteral("empty");
        lane.status(s);
        QCOMPARE(lane.issuer.reason(), QStringLiteral("No more cards"));

        log.clear();
        // The result is settled already when the call returns, with no wait, and the error text
        // equals the current reason. Neither an ERROR log nor a card move appears.
        auto o = track(lane.issuer.prepareCard());
        QCOMPARE(o->settles, 1);
        QVERIFY(!o->ok);
        QCOMPARE(o->result.error, QStringLiteral("No more cards"));
        QVERIFY(!o->result.card);
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Preparing card")));
        QCOMPARE(log.count(QStringLiteral("ERROR")), 0);
        QCOMPARE(log.count(QStringLiteral("Moving card")), 0);
    }

    // Without a broker every request fails at once with "Not connected",
    // which shows each step's text and that a failure settles once.
    void failuresWithoutBroker_data()
    {
        // The failCount column gives the count expected after the failure. Only the two rows that
        // dispose a card as part of a failure, or on request, count one.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("cardKnown");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("failCount");

        QTest::newRow("prepare: issue fails, nothing disposed")
            << "prepare" << false << "Issue failed : Not connected" << 0;
        // With a current card known, issueCard goes straight to the step whose error names the
        // RFID enable. Its failure disposes the card and adds one failure.
        QTest::newRow("issue with a card: create fails, card disposed")
            << "issue" << true << "RFID enable failed : Not connected" << 1;
        QTest::newRow("issue without a card: preparation fails")
            << "issue" << false << "Issue failed : Not connected" << 0;
        QTest::newRow("read") << "read" << false << "RFID enable failed : Not connected" << 0;
        QTest::newRow("write") << "write" << false << "Write card failed : Not connected" << 0;
        // The present step wraps the eject error in its own prefix, so both texts appear.
        QTest::newRow("present") << "present" << false << "Eject failed: Failed to eject card : Not connected" << 0;
        QTest::newRow("eject") << "eject" << false << "Failed to eject card : Not connected" << 0;
        QTest::newRow("retract") << "retract" << false << "Accept failed : Not connected" << 0;
        QTest::newRow("counted dispose") << "dispose" << false << "Dispose failed : Not connected" << 1;
        // dispose(true) fails with the same text as dispose(false) but adds no failure.
        QTest::newRow("self-test dispose") << "disposeKeep" << false << "Dispose failed : Not connected" << 0;
        QTest::newRow("enable accept") << "enableAccept" << false << "Not connected" << 0;
        QTest::newRow("disable accept") << "disableAccept" << false << "Not connected" << 0;
        QTest::newRow("accept card") << "acceptCard" << false << "Not connected" << 0;
        QTest::newRow("collect card") << "collectCard" << false << "Not connected" << 0;
        QTest::newRow("return card") << "returnCard" << false << "Write card failed : Not connected" << 0;
        QTest::newRow("self-test dispense") << "testDispense" << false << "Issue failed : Not connected" << 0;
    }

    // Each row starts one operation on a Ready lane and expects exactly one failed settlement with
    // that row's text and fail count.
    void failuresWithoutBroker()
    {
        QFETCH(QString, operation);
        QFETCH(bool, cardKnown);
        QFETCH(QString, error);
        QFETCH(int, failCount);

        LogCapture log;
        Lane lane;
        lane.healthy();
        // Only the "issue with a card" row sets a current card; this decides which path issueCard
        // takes.
        if (cardKnown)
            lane.issuer.setCurrCard(Tag::Ptr(new Tag(QStringLiteral("04CC"), Tag::MifareClassic1K)));
        // Card data passed to the operations that take a card: issue, write and return.
        QSharedPointer<ZIROd1Irid> card(new ZIROd1Irid);

        Deferred<Result> d;
        if (operation == "prepare")
            d = lane.issuer.prepareCard();
        else if (operation == "issue")
            d = lane.issuer.issueCard(card);
        else if (operation == "read")
            d = lane.issuer.readCard();
        else if (operation == "write")
            d = lane.issuer.writeCard(card);
        else if (operation == "present")
            d = lane.issuer.presentCard(5);
        else if (operation == "eject")
            d = lane.issuer.eject();
        else if (operation == "retract")
            d = lane.issuer.retract();
        else if (operation == "dispose")
            d = lane.issuer.dispose(false);
        else if (operation == "disposeKeep")
            d = lane.issuer.dispose(true);
        else if (operation == "enableAccept")
            d = lane.issuer.enableAccept();
        else if (operation == "disableAccept")
            d = lane.issuer.disableAccept();
        else if (operation == "acceptCard")
            d = lane.issuer.acceptCard(5);
        else if (operation == "collectCard")
            d = lane.issuer.collectCard();
        else if (operation == "returnCard")
            d = lane.issuer.returnCard(card);
        else if (operation == "testDispense")
            d = lane.issuer.testDispense();
        else
            QFAIL("unknown operation");

        auto o = track(d);
        // Some failures settle later than the call, so this waits up to 5000 ms for the first
        // settlement.
        QTRY_COMPARE_WITH_TIMEOUT(o->settles, 1, 5000);
        QVERIFY(!o->ok);
        QCOMPARE(o->result.error, error);
        QVERIFY(!o->result.card);
        QCOMPARE(lane.issuer.failCount(), failCount);
        // Only the failing step reports: its rejection is logged once.
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[CardIssuer] ERROR: ") + error), 1);
        // The short wait gives any second settlement time to arrive; the count must still be 1.
        QTest::qWait(20);
        QCOMPARE(o->settles, 1);
    }

    // A Ready lane with both sensors clear makes testAcceptEject fail at once with "No card
    // found", before any eject is logged.
    void selfTestsWithoutCard()
    {
        LogCapture log;
        Lane lane;
        lane.healthy();
        auto o = track(lane.issuer.testAcceptEject());
        QCOMPARE(o->settles, 1);
        QVERIFY(!o->ok);
        QCOMPARE(o->result.error, QStringLiteral("No card found"));
        QVERIFY(log.contains(QtCriticalMsg, QStringLiteral("[CardIssuer] ERROR: No card found")));
        QCOMPARE(log.count(QStringLiteral("Ejecting")), 0);
    }

    // Each row sets the mouth and reader sensors and names the log line each self-test should
    // write. A card in the mouth wins over one on the reader.
    void selfTestBranchesFollowTheSensors_data()
    {
        QTest::addColumn<bool>("mouth");
        QTest::addColumn<bool>("inRfid");
        QTest::addColumn<QString>("ejectLog");
        QTest::addColumn<QString>("disposeLog");

        QTest::newRow("mouth first") << true << true << "Card in mouth. Retracting." << "Card in mouth. Retracting and disposing.";
        QTest::newRow("rfid") << false << true << "Card in RFID. Ejecting." << "Card in RFID. Disposing.";
        QTest::newRow("none") << false << false << "" << "No card found. Waiting insert.";
    }

    // The reader is reported first and the dispenser last, and both self-tests are started on the
    // same lane. Neither self-test may add a failure, whatever the outcome.
    void selfTestBranchesFollowTheSensors()
    {
        QFETCH(bool, mouth);
        QFETCH(bool, inRfid);
        QFETCH(QString, ejectLog);
        QFETCH(QString, disposeLog);

        LogCapture log;
        Lane lane;
        DispenserStatus s;
        s.mouth = mouth;
        s.rfid = inRfid;
        lane.rfidState(RFID::Idle);
        lane.status(s);
        auto e = track(lane.issuer.testAcceptEject());
        auto d = track(lane.issuer.testAcceptDispose());
        QTRY_COMPARE_WITH_TIMEOUT(e->settles, 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(d->settles, 1, 5000);
        // The "none" row has no eject text to look for, so only the dispose line is checked there.
        if (!ejectLog.isEmpty())
            QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] ") + ejectLog));
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] ") + disposeLog));
        QCOMPARE(lane.issuer.failCount(), 0);
    }

    // The wait is started after the card is set, so on success it must settle with that same card.
    void waitCardInRfidWaitsForTheRfidPosition()
    {
        Lane lane;
        lane.healthy();
        Tag::Ptr tag(new Tag(QStringLiteral("04DD"), Tag::MifareClassic1K));
        lane.issuer.setCurrCard(tag);

        // A card in the mouth has not arrived on the reader yet.
        DispenserStatus s;
        s.mouth = true;
        lane.status(s);
        // Long enough that its time-out never comes while the test looks.
        auto o = track(lane.issuer.waitCardInRfid(60));
        // Processing events for 50 ms must not settle the wait while the card is only in the
        // mouth.
        QTest::qWait(50);
        QCOMPARE(o->settles, 0);
        // Leaving the mouth without reaching the reader does not count either.
        lane.status(DispenserStatus());
        // Clearing the mouth without setting the reader sensor must also leave the wait open.
        QTest::qWait(20);
        QCOMPARE(o->settles, 0);
        s.mouth = false;
        s.rfid = true;
        // The status with the card on the reader settles the wait inside the call, with the held
        // card as its result.
        lane.status(s);
        QCOMPARE(o->settles, 1);
        QVERIFY(o->ok);
        QCOMPARE(o->result.card, tag);

        // Already on the reader: at once.
        auto now = track(lane.issuer.waitCardInRfid(60));
        // The last status still shows a card on the reader, so a new wait settles as soon as it
        // starts.
        QCOMPARE(now->settles, 1);
        QVERIFY(now->ok);
    }

    void waitCardInRfidTimesOut()
    {
        Lane lane;
        lane.healthy();
        QElapsedTimer t;
        t.start();
        // The time-out is 1 and the test expects at least 900 ms to pass before the "Timeout"
        // failure. That bounds the argument from below and leaves room for timer slack.
        auto o = track(lane.issuer.waitCardInRfid(1));
        QTRY_COMPARE_WITH_TIMEOUT(o->settles, 1, 5000);
        QVERIFY(!o->ok);
        QCOMPARE(o->result.error, QStringLiteral("Timeout"));
        QVERIFY(t.elapsed() >= 900);
    }

    void waitInserted()
    {
        Lane lane;
        Tag::Ptr tag(new Tag(QStringLiteral("04EE"), Tag::MifareClassic1K));
        lane.issuer.setCurrCard(tag);
        // Started with 0, the wait has not settled 20 ms later. It settles only when cardInserted
        // is emitted.
        auto o = track(lane.issuer.waitInserted(0));
        QTest::qWait(20);
        QCOMPARE(o->settles, 0);
        // The signal carries a null card, yet the wait resolves with the issuer's current card.
        emit lane.issuer.cardInserted(Card::Ptr());
        QCOMPARE(o->settles, 1);
        QVERIFY(o->ok);
        QCOMPARE(o->result.card, tag);

        // With 1 and no insertion the wait ends in "Timeout", within 5000 ms.
        auto late = track(lane.issuer.waitInserted(1));
        QTRY_COMPARE_WITH_TIMEOUT(late->settles, 1, 5000);
        QVERIFY(!late->ok);
        QCOMPARE(late->result.error, QStringLiteral("Timeout"));
    }

    // A null card makes both calls fail at once. Only the prefix is checked, so any text may
    // follow it.
    void missingCardDataIsRefused()
    {
        Lane lane;
        auto create = track(lane.issuer.createCard(Card::Ptr()));
        auto write = track(lane.issuer.writeCard(Card::Ptr()));
        QCOMPARE(create->settles, 1);
        QVERIFY(!create->ok);
        QVERIFY(create->result.error.startsWith(QStringLiteral("Create card failed : ")));
        QCOMPARE(write->settles, 1);
        QVERIFY(!write->ok);
        QVERIFY(write->result.error.startsWith(QStringLiteral("Write card failed : ")));
    }

    void operationsOutlivingTheIssuerAreHarmless()
    {
        auto lane = std::make_unique<Lane>();
        lane->healthy();
        DispenserStatus s;
        s.mouth = true;
        lane->status(s);
        // The wait for the reader is started while the card is still in the mouth, so it cannot
        // settle before the lane is destroyed.
        auto o = track(lane->issuer.waitCardInRfid(0));
        auto i = track(lane->issuer.waitInserted(1));
        // The issuer, the managers and the client are destroyed while both waits are still
        // pending.
        lane.reset();
        // This waits longer than the one-second time-out given to waitInserted. The wait on the
        // reader must not settle after its issuer is gone.
        QTest::qWait(1200);
        QCOMPARE(o->settles, 0);
    }
};

// The tests need an event loop for qWait, QTRY and the time-outs, but no GUI, so a core
// application is enough.
QTEST_GUILESS_MAIN(TestCardIssuerState)
#include "tst_cardissuerstate.moc"

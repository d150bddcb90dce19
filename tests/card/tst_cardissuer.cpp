// The card issuer end to end: the RFID reader and dispenser managers on a
// private broker, talking to the simulated lane. Each scenario checks the
// requests the simulated services saw, the issuer's results and texts, and
// where every card ended up.

#include "card/cardissuer.h"
#include "card/dispenser.h"
#include "card/rfid.h"
#include "card/zirod1irid.h"

#include "lanefixture.h"
#include "tests/support/logcapture.h"
#include "tests/card/outcome.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <memory>

using manager::CardIssuer;
using manager::Dispenser;
using manager::RFID;
using Result = CardIssuer::Result;

namespace {

// Lists the method of each request the service simulator saw, in the order it saw them, so tests
// can compare exact request sequences.
QStringList methods(const ServiceSim& service)
{
    QStringList list;
    for (const SimRequest& r : service.requests())
        list << r.method;
    return list;
}

QString uidOf(const Tag::Ptr& tag)
{
    // A null tag gives a placeholder, so comparisons can tell "no card" from a card with an empty
    // uid.
    return tag ? tag->uid() : QStringLiteral("<null>");
}

// The card data the issuing lane writes into a new card.
QSharedPointer<ZIROd1Irid> newCardData(int customsId)
{
    QSharedPointer<ZIROd1Irid> card(new ZIROd1Irid);
    card->setStatus(QStringLiteral("active"));
    card->setCustomsId(customsId);
    // Adds one usage log entry and one counter step. issueAndCollect later expects one stored
    // entry holding usageCounter 0 and a card counter of 1.
    card->addUsageLog(QStringLiteral("entry"), QStringLiteral("DEV-1"), QStringLiteral("LOC-1"));
    card->incrUsageCounter(1);
    return card;
}

// The managers and the card issuer on the terminal's client, beside the
// simulated lane.
struct IssuerLane
{
    LaneFixture f;
    std::unique_ptr<RFID> rfid;
    std::unique_ptr<Dispenser> dispenser;
    std::unique_ptr<CardIssuer> issuer;

    // Resets the issuer before the managers it holds raw pointers to, and all three before the
    // fixture's clients they were built on, which go when the body ends.
    ~IssuerLane()
    {
        issuer.reset();
        rfid.reset();
        dispenser.reset();
    }

    // Without the simulator the services are answered by hand (f.answerRaw).
    bool start(const LaneSim::Options& options = LaneSim::Options(), bool withSim = true)
    {
        if (!f.start(withSim, options))
            return false;
        // Both managers share the terminal's client and take their topic bases from the options,
        // so they talk to the services the simulator plays.
        rfid.reset(new RFID(*f.client, options.rfidBase));
        dispenser.reset(new Dispenser(*f.client, options.dispenserBase));
        // These command timeouts bound how long an unanswered request takes to fail. The
        // Unanswered fault rows and the broker restart settle through them.
        rfid->setCommandTimeout(2000);
        dispenser->setCommandTimeout(3000);
        issuer.reset(new CardIssuer(rfid.get(), dispenser.get()));
        // Generous: only the tests that starve the search wait it out.
        issuer->setCardSearchTimeout(3000);
        issuer->setSelfTestInsertTimeout(10);
        // sync makes sure every subscription the managers made is active before a test acts on the
        // lane.
        return f.sync();
    }

    // These accessors are usable only when the lane started with the simulator; without it f.sim
    // is null.
    LaneSim& sim() { return *f.sim; }
    LaneWorld& world() { return f.sim->world(); }
    RfidServiceSim& rfidSim() { return f.sim->rfid(); }
    DispenserServiceSim& dispenserSim() { return f.sim->dispenser(); }

    void clearRequests()
    {
        // Clears the request lists of both simulated services, so a later methods() check sees
        // only the requests of the step under test.
        rfidSim().clearRequests();
        dispenserSim().clearRequests();
    }

    // The driver takes every card handed out, `delayMs` after the issuer
    // reported it ejected.
    void driverTakesCards(int delayMs)
    {
        // The single shot is parented to the issuer, so a pending take is dropped if the lane is
        // torn down first.
        QObject::connect(issuer.get(), &CardIssuer::cardEjected, issuer.get(), [this, delayMs]() {
            QTimer::singleShot(delayMs, issuer.get(), [this]() { sim().takeCard(); });
        });
    }

    // Puts a card in the mouth or on the RFID position and lets the
    // managers see it.
    SimCardPtr placeCard(LaneWorld::Place place)
    {
        // -1 is the same argument insertedCard uses to make its blank card.
        SimCardPtr card = sim().makeCard(-1);
        if (place == LaneWorld::Mouth)
            world().putInMouth(card);
        else
            world().putOnRfid(card);
        // Changing the world alone is not seen by the managers; publishing the dispenser status is
        // what lets them notice the card.
        dispenserSim().publishStatus();
        return card;
    }
};

} // namespace

// Waits until the tracked deferred has settled at least once, either way. ok and result are
// checked afterwards.
#define AWAIT(outcome, ms) QTRY_VERIFY_WITH_TIMEOUT((outcome)->settles > 0, ms)
// QVERIFY2 returns from the test slot on failure, so no later step runs against a lane that did
// not come up.
#define START(lane, ...) QVERIFY2((lane).start(__VA_ARGS__), "lane did not start")
// The issuer reaches Ready asynchronously after start and after faults clear, so its state is
// polled for up to five seconds.
#define AWAIT_READY(lane) \
    QTRY_COMPARE_WITH_TIMEOUT((lane).issuer->state(), CardIssuer::Ready, 5000)

class TestCardIssuer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Registering these pointer types lets QSignalSpy store signal arguments of them and
        // value<>() read them back.
        qRegisterMetaType<Tag::Ptr>();
        qRegisterMetaType<Card::Ptr>();
    }

    // 1. A new card is prepared, written, handed out and taken.
    void issueAndCollect()
    {
        LogCapture log;
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        lane.driverTakesCards(200);
        QSignalSpy prepared(lane.issuer.get(), &CardIssuer::cardPrepared);
        QSignalSpy removed(lane.issuer.get(), &CardIssuer::cardRemoved);
        QSignalSpy disposed(lane.issuer.get(), &CardIssuer::cardDisposed);

        // Preparation issues one card from the cartridge to the reader position. The reader is
        // enabled only to find the card and is then disabled.
        auto prep = track(lane.issuer->prepareCard());
        AWAIT(prep, 10000);
        QVERIFY2(prep->ok, qPrintable(prep->result.error));
        QVERIFY(prep->result.card);
        const QString uid = prep->result.card->uid();
        QVERIFY(!uid.isEmpty());
        QCOMPARE(prepared.count(), 1);
        QCOMPARE(uidOf(prepared.at(0).at(0).value<Tag::Ptr>()), uid);
        QCOMPARE(methods(lane.dispenserSim()), QStringList({ "/issue" }));
        QCOMPARE(methods(lane.rfidSim()), QStringList({ "/enable", "/disable" }));
        // The enable request must carry autoread false. The default of true passed to toBool makes
        // a missing key fail the comparison.
        QCOMPARE(lane.rfidSim().requests("/enable").at(0).request.value("autoread").toBool(true), false);
        QCOMPARE(lane.world().placeOf(uid), LaneWorld::Rfid);
        // After preparation the issuer stays Busy, with the card on the reader as its reason.
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Card on RFID"), 5000);
        QCOMPARE(lane.issuer->state(), CardIssuer::Busy);

        lane.clearRequests();
        // Writing needs no dispenser movement: the reader is enabled, the card is created with the
        // DOVOr1 template and written, and the reader is switched off.
        auto issued = track(lane.issuer->issueCard(newCardData(4321)));
        AWAIT(issued, 10000);
        QVERIFY2(issued->ok, qPrintable(issued->result.error));
        QCOMPARE(methods(lane.dispenserSim()), QStringList());
        QCOMPARE(methods(lane.rfidSim()), QStringList({ "/enable", "/card/create", "/card/write", "/disable" }));
        QCOMPARE(lane.rfidSim().requests("/card/create").at(0).request.value("template").toString(),
                 QStringLiteral("DOVOr1"));
        const auto written = issued->result.card.dynamicCast<ZIROd1Irid>();
        QVERIFY(written);
        QCOMPARE(written->uid(), uid);
        QCOMPARE(written->customsId(), 4321);
        QCOMPARE(written->status(), QStringLiteral("active"));
        QCOMPARE(written->usageCounter(), 1);
        QCOMPARE(lane.issuer->currCard(), issued->result.card);
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Card present. Creating.")));
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Card written successfully : ") + uid));

        // What the card itself now holds.
        const SimCardPtr stored = lane.world().find(uid);
        QVERIFY(stored);
        QCOMPARE(stored->templateName, QStringLiteral("DOVOr1"));
        const QJsonObject info = stored->data.value("info").toObject();
        QCOMPARE(info.value("customsId").toInt(), 4321);
        QCOMPARE(info.value("status").toString(), QStringLiteral("active"));
        QCOMPARE(stored->data.value("usageCounter").toInt(), 1);
        const QJsonArray usage = stored->data.value("usageLog").toArray();
        QCOMPARE(usage.size(), 1);
        QCOMPARE(usage.at(0).toObject().value("type").toString(), QStringLiteral("entry"));
        // The entry holds 0 while the card counter is 1, matching newCardData, which adds the
        // entry before it increments the counter.
        QCOMPARE(usage.at(0).toObject().value("usageCounter").toInt(), 0);

        lane.clearRequests();
        log.clear();
        // presentCard(10) ejects the card to the mouth and waits for collection. The driver set up
        // above takes the card 200 ms after cardEjected.
        auto presented = track(lane.issuer->presentCard(10));
        AWAIT(presented, 15000);
        QVERIFY2(presented->ok, qPrintable(presented->result.error));
        QVERIFY(!presented->result.card);
        QCOMPARE(methods(lane.dispenserSim()), QStringList({ "/eject" }));
        QCOMPARE(lane.world().placeOf(uid), LaneWorld::Hand);
        QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 5000);
        QCOMPARE(uidOf(removed.at(0).at(0).value<Tag::Ptr>()), uid);
        // The card was taken by hand, so nothing may have been disposed of.
        QCOMPARE(disposed.count(), 0);
        QCOMPARE(log.count(QtInfoMsg, QStringLiteral("[CardIssuer] Waiting for card to be collected (timeout=10 sec)")), 2);
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Card ejected successfully")));
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Card collected successfully")));
        // Once the card is gone the issuer returns to Ready with no current card and no counted
        // failure.
        AWAIT_READY(lane);
        QVERIFY(!lane.issuer->currCard());
        QCOMPARE(lane.issuer->failCount(), 0);
    }

    // 2. The driver leaves the card: it is taken back and reused.
    void notCollectedCardIsReused()
    {
        LogCapture log;
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);

        // Issuing with no prepared card makes the issuer prepare one itself, as the warning
        // checked next shows.
        auto issued = track(lane.issuer->issueCard(newCardData(11)));
        AWAIT(issued, 10000);
        QVERIFY2(issued->ok, qPrintable(issued->result.error));
        const QString uid = issued->result.card->uid();
        QVERIFY(log.contains(QtWarningMsg, QStringLiteral("[CardIssuer] WARN: Card not present. Preparing.")));

        lane.clearRequests();
        // With a one-second wait and no driver the card is not taken. The issuer ejects it,
        // accepts it back onto the reader and reports the failure.
        auto presented = track(lane.issuer->presentCard(1));
        AWAIT(presented, 10000);
        QVERIFY(!presented->ok);
        QCOMPARE(presented->result.error, QStringLiteral("Card not collected"));
        QCOMPARE(methods(lane.dispenserSim()), QStringList({ "/eject", "/accept" }));
        QCOMPARE(lane.world().placeOf(uid), LaneWorld::Rfid);
        QVERIFY(log.contains(QtCriticalMsg, QStringLiteral("[CardIssuer] ERROR: Card not collected")));
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Retracted card : ") + uid));
        // The retracted card stays the current card, so the next issue writes over it instead of
        // fetching a new one.
        QCOMPARE(uidOf(lane.issuer->currCard()), uid);

        lane.clearRequests();
        auto again = track(lane.issuer->issueCard(newCardData(12)));
        AWAIT(again, 10000);
        QVERIFY2(again->ok, qPrintable(again->result.error));
        QCOMPARE(again->result.card->uid(), uid);
        QCOMPARE(methods(lane.dispenserSim()), QStringList());
        QCOMPARE(methods(lane.rfidSim()), QStringList({ "/enable", "/card/create", "/card/write", "/disable" }));
        // The second write replaced the customs id (11 became 12), and no card was disposed of.
        QCOMPARE(lane.world().find(uid)->data.value("info").toObject().value("customsId").toInt(), 12);
        QCOMPARE(lane.world().storageBox().size(), 0);
    }

    // The retract after a non-collection fails too: the lane still reads
    // "Card not collected", the inner wait names the failed retract.
    void notCollectedAndRetractFailed()
    {
        LogCapture log;
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        auto issued = track(lane.issuer->issueCard(newCardData(13)));
        AWAIT(issued, 10000);
        QVERIFY2(issued->ok, qPrintable(issued->result.error));
        const QString uid = issued->result.card->uid();
        // Refuses the /accept with code 7 and the text "Mouth blocked". The eject itself still
        // works, so the card is left in the mouth.
        lane.dispenserSim().addFault(SimFault { SimFault::Refuse, "/accept", 7, "Mouth blocked", 1 });

        auto presented = track(lane.issuer->presentCard(1));
        AWAIT(presented, 10000);
        QVERIFY(!presented->ok);
        // The outer error stays "Card not collected"; only the log names the failed accept and
        // retract.
        QCOMPARE(presented->result.error, QStringLiteral("Card not collected"));
        QVERIFY(log.contains(QtCriticalMsg, QStringLiteral("[CardIssuer] ERROR: Accept failed : Mouth blocked")));
        QVERIFY(log.contains(QtCriticalMsg,
                             QStringLiteral("[CardIssuer] ERROR: Card not collected and card retract failed")));
        QCOMPARE(lane.world().placeOf(uid), LaneWorld::Mouth);
    }

    // A reader that already holds a found card is not enabled again: the
    // preparation only switches it off and takes its card.
    void prepareWithReaderAlreadyOnTheCard()
    {
        LogCapture log;
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        const SimCardPtr card = lane.sim().makeCard(55, 1);
        lane.world().putOnRfid(card);
        lane.dispenserSim().publishStatus();
        auto read = track(lane.issuer->readCard()); // leaves the reader on
        AWAIT(read, 10000);
        QVERIFY2(read->ok, qPrintable(read->result.error));
        // Waits for the reader state that the preparation checks, so the already-present path is
        // the one taken.
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::CardFound, 5000);

        lane.clearRequests();
        auto prep = track(lane.issuer->prepareCard());
        AWAIT(prep, 10000);
        QVERIFY2(prep->ok, qPrintable(prep->result.error));
        QCOMPARE(uidOf(prep->result.card), card->uid);
        // Only /disable is sent: there is no enable and no dispenser issue, because the card is
        // already found on the reader.
        QCOMPARE(methods(lane.rfidSim()), QStringList({ "/disable" }));
        QCOMPARE(methods(lane.dispenserSim()), QStringList());
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Card already present : ") + card->uid));
        QVERIFY(log.contains(QtWarningMsg, QStringLiteral("[CardIssuer] WARN: Card already present. Skipping.")));
    }

    // 3. A card waiting in the mouth is taken back in, not a new one issued.
    void cardInMouthIsAccepted()
    {
        LogCapture log;
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        const SimCardPtr card = lane.placeCard(LaneWorld::Mouth);
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Card in Mouth"), 5000);

        // The card in the mouth is accepted onto the reader instead of a new one being issued, so
        // the cartridge still holds its 100 cards.
        auto prep = track(lane.issuer->prepareCard());
        AWAIT(prep, 10000);
        QVERIFY2(prep->ok, qPrintable(prep->result.error));
        QCOMPARE(uidOf(prep->result.card), card->uid);
        QCOMPARE(methods(lane.dispenserSim()), QStringList({ "/accept" }));
        QCOMPARE(lane.world().placeOf(card->uid), LaneWorld::Rfid);
        QCOMPARE(lane.world().cartridgeCount(), 100);
        QVERIFY(log.contains(QtWarningMsg, QStringLiteral("[CardIssuer] WARN: Card in mouth. Retracting.")));
    }

    // 4. The last card: "No more cards" once it has left the reader.
    void lastCard()
    {
        LogCapture log;
        IssuerLane lane;
        LaneSim::Options options;
        // One card in a cartridge of ten, so the cartridge reads empty once that card has been
        // issued.
        options.cartridgeCount = 1;
        options.cartridgeCapacity = 10;
        START(lane, options);
        AWAIT_READY(lane);
        lane.driverTakesCards(100);

        auto issued = track(lane.issuer->issueCard(newCardData(7)));
        AWAIT(issued, 10000);
        QVERIFY2(issued->ok, qPrintable(issued->result.error));
        // The cartridge is empty, but the card on the reader still counts.
        QTRY_COMPARE_WITH_TIMEOUT(lane.dispenser->cartridge(), QStringLiteral("empty"), 5000);
        QCOMPARE(lane.issuer->state(), CardIssuer::Busy);
        QCOMPARE(lane.issuer->reason(), QStringLiteral("Card on RFID"));

        auto presented = track(lane.issuer->presentCard(10));
        AWAIT(presented, 15000);
        QVERIFY2(presented->ok, qPrintable(presented->result.error));
        // Only after the last card leaves does the empty cartridge put the issuer into Error with
        // "No more cards".
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("No more cards"), 5000);
        QCOMPARE(lane.issuer->state(), CardIssuer::Error);

        // Syncing before and after the refused call means that any request it sent would have
        // reached the simulator, so the zero counts below are meaningful.
        QVERIFY(lane.f.sync());
        lane.clearRequests();
        log.clear();
        auto refused = track(lane.issuer->prepareCard());
        // The refusal settles synchronously inside prepareCard, before any event loop runs.
        QCOMPARE(refused->settles, 1);
        QVERIFY(!refused->ok);
        QCOMPARE(refused->result.error, QStringLiteral("No more cards"));
        QVERIFY(lane.f.sync());
        QCOMPARE(lane.dispenserSim().requestCount(), 0);
        QCOMPARE(lane.rfidSim().requestCount(), 0);
        QVERIFY(log.startingWith(QStringLiteral("[CardIssuer] ERROR")).isEmpty());
    }

    // 5. Device faults give the matching state and reason, and clear.
    void deviceFaults_data()
    {
        // Each row names a fault to switch on, the issuer state it must cause and the reason text.
        // RFID updating is the one fault that leaves the issuer in Init instead of Error.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("reason");

        QTest::newRow("jam") << "jam" << int(CardIssuer::Error) << "Dispenser jammed";
        QTest::newRow("door open") << "door" << int(CardIssuer::Error) << "Cartridge door open";
        QTest::newRow("dispenser inactive") << "inactive" << int(CardIssuer::Error) << "Dispenser error";
        QTest::newRow("dispenser service offline") << "dispenserOffline" << int(CardIssuer::Error) << "Dispenser error";
        QTest::newRow("rfid error") << "rfidError" << int(CardIssuer::Error) << "RFID error";
        QTest::newRow("rfid service offline") << "rfidOffline" << int(CardIssuer::Error) << "RFID error";
        QTest::newRow("rfid updating") << "rfidUpdating" << int(CardIssuer::Init) << "RFID updating";
    }

    void deviceFaults()
    {
        QFETCH(QString, fault);
        QFETCH(int, state);
        QFETCH(QString, reason);

        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);

        // Turns the named fault on or off. For "inactive" the device flag is the inverse of on.
        auto set = [&](bool on) {
            if (fault == "jam")
                lane.dispenserSim().setJammed(on);
            else if (fault == "door")
                lane.dispenserSim().setDoorOpen(on);
            else if (fault == "inactive")
                lane.dispenserSim().setDeviceActive(!on);
            else if (fault == "dispenserOffline")
                lane.dispenserSim().setOffline(on);
            else if (fault == "rfidError")
                on ? lane.rfidSim().setReaderFault(RfidServiceSim::Error, QStringLiteral("Antenna fault"))
                   : lane.rfidSim().clearReaderFault();
            else if (fault == "rfidOffline")
                lane.rfidSim().setOffline(on);
            else if (fault == "rfidUpdating")
                on ? lane.rfidSim().setReaderFault(RfidServiceSim::Updating, QString())
                   : lane.rfidSim().clearReaderFault();
        };

        set(true);
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), reason, 5000);
        QCOMPARE(int(lane.issuer->state()), state);

        // In Error a preparation is refused at once, with the reason as its error and no request
        // sent to either service.
        if (state == CardIssuer::Error) {
            QVERIFY(lane.f.sync());
            lane.clearRequests();
            auto refused = track(lane.issuer->prepareCard());
            QCOMPARE(refused->settles, 1);
            QCOMPARE(refused->result.error, reason);
            QVERIFY(lane.f.sync());
            QCOMPARE(lane.dispenserSim().requestCount() + lane.rfidSim().requestCount(), 0);
        }

        set(false);
        // Clearing the fault must bring the issuer back to Ready with an empty reason.
        AWAIT_READY(lane);
        QVERIFY(lane.issuer->reason().isEmpty());
    }

    // 6. The reader never finds the card: each one is disposed of and
    // counted, up to "Too many failures"; opening the door clears it.
    void noCardFoundRepeatedly()
    {
        LogCapture log;
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        // A 60 s search delay outlasts the 3 s card search timeout set in start, so every
        // preparation times out.
        lane.rfidSim().setSearchDelay(60000);
        QSignalSpy disposed(lane.issuer.get(), &CardIssuer::cardDisposed);

        // Each failed preparation issues a card, disposes of it into the storage box and
        // increments the fail counter. The fourth failure leaves the issuer in Error, so Ready is
        // awaited only after the first three.
        for (int i = 1; i <= 4; ++i) {
            lane.clearRequests();
            auto prep = track(lane.issuer->prepareCard());
            AWAIT(prep, 10000);
            QVERIFY(!prep->ok);
            QCOMPARE(prep->result.error, QStringLiteral("Failed to find card : Timeout"));
            QCOMPARE(methods(lane.dispenserSim()), QStringList({ "/issue", "/dispose" }));
            QCOMPARE(lane.issuer->failCount(), i);
            QCOMPARE(lane.world().storageBox().size(), i);
            QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), i, 5000);
            QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Incremented fail counter : %1").arg(i)));
            if (i < 4)
                AWAIT_READY(lane);
        }
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Too many failures"), 5000);
        QCOMPARE(lane.issuer->state(), CardIssuer::Error);
        // The last disposed card has left the reader position.
        QVERIFY(!lane.world().rfid());

        QVERIFY(lane.f.sync());
        lane.clearRequests();
        auto refused = track(lane.issuer->prepareCard());
        QCOMPARE(refused->settles, 1);
        QCOMPARE(refused->result.error, QStringLiteral("Too many failures"));
        QVERIFY(lane.f.sync());
        QCOMPARE(lane.dispenserSim().requestCount(), 0);
        // The refused preparation disposed of nothing further, so the box still holds four cards
        // and the counter stays at 4.
        QCOMPARE(lane.world().storageBox().size(), 4);
        QCOMPARE(lane.issuer->failCount(), 4);

        // Opening the cartridge door resets the fail counter to 0, and its own reason replaces
        // "Too many failures".
        lane.dispenserSim().setDoorOpen(true);
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Cartridge door open"), 5000);
        QCOMPARE(lane.issuer->failCount(), 0);
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Reset fail counter : 0")));
        lane.dispenserSim().setDoorOpen(false);
        AWAIT_READY(lane);
    }

    // 7. Refusals and silence of the services while a card is issued.
    void issueRefusals_data()
    {
        // Each row injects one fault into one service method and gives the resulting error, the
        // dispenser requests expected and the fail count. A fault in the issue itself counts
        // nothing and disposes of nothing. Faults after the card reached the reader dispose of it
        // and count one failure. disposeRefused refuses that disposal too.
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("disposeRefused");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("dispenserRequests");
        QTest::addColumn<int>("failCount");

        // Refuse answers the request with an error; Unanswered leaves it to time out.
        const int refuse = SimFault::Refuse, silent = SimFault::Unanswered;
        QTest::newRow("issue refused")
            << "dispenser" << "/issue" << refuse << 3 << "Dispenser jammed" << false
            << "Issue failed : Dispenser jammed" << QStringList({ "/issue" }) << 0;
        QTest::newRow("issue unanswered")
            << "dispenser" << "/issue" << silent << 0 << "" << false
            << "Issue failed : Timeout" << QStringList({ "/issue" }) << 0;
        QTest::newRow("reader enable refused")
            << "rfid" << "/enable" << refuse << 0 << "Reader busy" << false
            << "RFID enable failed : Reader busy" << QStringList({ "/issue", "/dispose" }) << 1;
        QTest::newRow("closing disable refused")
            << "rfid" << "/disable" << refuse << 0 << "Disable failed" << false
            << "Disable failed" << QStringList({ "/issue", "/dispose" }) << 1;
        QTest::newRow("create refused")
            << "rfid" << "/card/create" << refuse << 0 << "Card locked" << false
            << "Create card failed : Card locked" << QStringList({ "/issue", "/dispose" }) << 1;
        QTest::newRow("write refused")
            << "rfid" << "/card/write" << refuse << 0 << "Write error" << false
            << "Write card failed : Write error" << QStringList({ "/issue", "/dispose" }) << 1;
        QTest::newRow("write unanswered")
            << "rfid" << "/card/write" << silent << 0 << "" << false
            << "Write card failed : Timeout" << QStringList({ "/issue", "/dispose" }) << 1;
        QTest::newRow("create refused, disposal refused too")
            << "rfid" << "/card/create" << refuse << 0 << "Card locked" << true
            << "Create card failed : Card locked" << QStringList({ "/issue", "/dispose" }) << 1;
    }

    void issueRefusals()
    {
        QFETCH(QString, service);
        QFETCH(QString, method);
        QFETCH(int, mode);
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(bool, disposeRefused);
        QFETCH(QString, error);
        QFETCH(QStringList, dispenserRequests);
        QFETCH(int, failCount);

        LogCapture log;
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        QSignalSpy disposed(lane.issuer.get(), &CardIssuer::cardDisposed);

        SimFault fault;
        // Fields are set one by one because mode, code and text come from the row.
        fault.mode = SimFault::Mode(mode);
        fault.method = method;
        fault.code = code;
        fault.text = text;
        if (service == "rfid")
            lane.rfidSim().addFault(fault);
        else
            lane.dispenserSim().addFault(fault);
        // A second fault refuses the /dispose, so the failed card cannot leave the reader
        // position.
        if (disposeRefused)
            lane.dispenserSim().addFault(SimFault { SimFault::Refuse, "/dispose", 6, "Dispose blocked", 1 });

        auto issued = track(lane.issuer->issueCard(newCardData(5)));
        AWAIT(issued, 15000);
        QVERIFY(!issued->ok);
        QCOMPARE(issued->result.error, error);
        QVERIFY(!issued->result.card);
        // An unanswered request is settled by its time-out, not by its arrival.
        QVERIFY(lane.f.sync());
        QCOMPARE(methods(lane.dispenserSim()), dispenserRequests);
        QCOMPARE(lane.issuer->failCount(), failCount);
        // Each error must be logged exactly once, even when a disposal follows it.
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[CardIssuer] ERROR: ") + error), 1);

        const bool disposal = dispenserRequests.contains("/dispose");
        if (disposal && !disposeRefused) {
            QCOMPARE(lane.world().storageBox().size(), 1);
            QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, 5000);
            // Before the reader has named the card, the disposal carries none.
            QCOMPARE(uidOf(disposed.at(0).at(0).value<Tag::Ptr>()),
                     method == "/enable" ? QStringLiteral("<null>") : lane.world().storageBox().at(0)->uid);
        } else {
            QCOMPARE(lane.world().storageBox().size(), 0);
            QVERIFY(lane.f.sync());
            QCOMPARE(disposed.count(), 0);
        }
        // A refused disposal leaves the card on the reader position and logs its own error.
        if (disposeRefused) {
            QVERIFY(lane.world().rfid());
            QVERIFY(log.contains(QtCriticalMsg, QStringLiteral("[CardIssuer] ERROR: Dispose failed : Dispose blocked")));
        }
    }

    // A card on the reader that the dispenser did not report: the issue is
    // refused with 14, which counts as a card in place.
    void issueRefusedWith14UsesTheCardInPlace()
    {
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        const SimCardPtr card = lane.sim().makeCard(-1);
        lane.world().putOnRfid(card); // no status: the manager does not know

        // The dispenser refuses the issue because the position is occupied, and the issuer takes
        // that card instead. The cartridge still holds 100 and nothing is counted.
        auto prep = track(lane.issuer->prepareCard());
        AWAIT(prep, 10000);
        QVERIFY2(prep->ok, qPrintable(prep->result.error));
        QCOMPARE(uidOf(prep->result.card), card->uid);
        QCOMPARE(methods(lane.dispenserSim()), QStringList({ "/issue" }));
        QCOMPARE(lane.world().cartridgeCount(), 100);
        QCOMPARE(lane.issuer->failCount(), 0);
    }

    // 8. Inserted cards are read and announced; a checked card is written
    // back with its stored log intact and handed back.
    void insertedCard_data()
    {
        // Rows for a properly issued card, a blank card and a card with a foreign template. Only
        // the first is announced with a card through cardInserted. Each row has its own log line,
        // with %1 filled in with the card's uid.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<QString>("logLine");

        QTest::newRow("issued card") << "good" << true << "[CardIssuer] Card read successfully : uid=%1 name=DOVOr1";
        QTest::newRow("blank card") << "blank" << false
                                    << "[CardIssuer] ERROR: Read card failed : Failed to read card : Card not formatted";
        QTest::newRow("other template") << "other" << false << "[CardIssuer] ERROR: Invalid card : uid=<none>";
    }

    void insertedCard()
    {
        QFETCH(QString, kind);
        QFETCH(bool, announced);
        QFETCH(QString, logLine);

        LogCapture log;
        IssuerLane lane;
        LaneSim::Options options;
        options.lane = LaneSim::Collecting;
        START(lane, options);
        AWAIT_READY(lane);
        QSignalSpy inserted(lane.issuer.get(), &CardIssuer::cardInserted);

        // Acceptance must be enabled before the simulator can push a card in.
        auto enabled = track(lane.issuer->enableAccept());
        AWAIT(enabled, 10000);
        QVERIFY(enabled->ok);
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Enabling automatic card acceptance")));

        // A usable card gets customs id 4321, and the blank kind uses -1 as placeCard does. The
        // stored log is kept to show that the write-back leaves it alone.
        SimCardPtr card = lane.sim().makeCard(kind == "blank" ? -1 : 4321, 3);
        if (kind == "other")
            card->templateName = QStringLiteral("XYZ1");
        const QJsonArray storedLog = card->data.value("usageLog").toArray();
        // waitInserted is started before the insertion, so it cannot miss the card.
        auto waiting = track(lane.issuer->waitInserted(10));
        QVERIFY(lane.sim().insertCard(card));

        QTRY_COMPARE_WITH_TIMEOUT(inserted.count(), 1, 10000);
        AWAIT(waiting, 5000);
        QVERIFY(waiting->ok);
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Card inserted")));
        QCOMPARE(methods(lane.rfidSim()), QStringList({ "/enable", "/card/read" }));
        const QJsonObject read = lane.rfidSim().requests("/card/read").at(0).request;
        QCOMPARE(read.value("template").toString(), QStringLiteral("auto"));
        // The read asks for the template to be detected automatically and for one usage log entry;
        // the converted card holds exactly one.
        QCOMPARE(read.value("usageLogs").toInt(), 1);
        const Card::Ptr got = inserted.at(0).at(0).value<Card::Ptr>();
        // Success is logged as info, while both failure kinds are logged as critical.
        QVERIFY(log.contains(kind == "good" ? QtInfoMsg : QtCriticalMsg,
                             logLine.contains("%1") ? logLine.arg(card->uid) : logLine));
        if (!announced) {
            QVERIFY(!got);
            // A failed read leaves the tag the reader found as the current
            // card; a read without a usable card clears it.
            QCOMPARE(uidOf(waiting->result.card), kind == "blank" ? card->uid : QStringLiteral("<null>"));
            QCOMPARE(lane.issuer->currCard(), waiting->result.card);
            return;
        }

        const auto z = got.dynamicCast<ZIROd1Irid>();
        QVERIFY(z);
        QCOMPARE(z->uid(), card->uid);
        QCOMPARE(z->customsId(), 4321);
        QCOMPARE(z->usageLogs().size(), 1);
        QCOMPARE(lane.issuer->currCard(), Tag::Ptr(got));
        QCOMPARE(waiting->result.card, Tag::Ptr(got));

        // Written back unchanged: no new entries, the stored log stays.
        lane.clearRequests();
        auto back = track(lane.issuer->returnCard(got));
        AWAIT(back, 10000);
        QVERIFY2(back->ok, qPrintable(back->result.error));
        QCOMPARE(methods(lane.rfidSim()), QStringList({ "/card/write", "/disable" }));
        const QJsonObject write = lane.rfidSim().requests("/card/write").at(0).request;
        QCOMPARE(write.value("uid").toString(), card->uid);
        // The write-back carries an empty usage log, and afterwards the simulated card still holds
        // its stored log and a counter of 3.
        QCOMPARE(write.value("data").toObject().value("usageLog").toArray().size(), 0);
        QCOMPARE(card->data.value("usageLog").toArray(), storedLog);
        QCOMPARE(card->data.value("usageCounter").toInt(), 3);

        // Once written back, the card is handed out like a newly issued one and taken 100 ms after
        // it is ejected.
        lane.driverTakesCards(100);
        auto presented = track(lane.issuer->presentCard(10));
        AWAIT(presented, 15000);
        QVERIFY2(presented->ok, qPrintable(presented->result.error));
        QCOMPARE(lane.world().placeOf(card->uid), LaneWorld::Hand);
    }

    // 9. The self-tests with a card in the mouth, on the reader, and none.
    void selfTests_data()
    {
        // Rows give the self-test, where a card starts, whether the test succeeds, the dispenser
        // requests expected and where a card ends. With a card on the reader the accept step is
        // skipped. With no card, acceptEject fails with "No card found", acceptDispose waits for
        // an inserted card, and dispense issues a new one.
        QTest::addColumn<QString>("test");
        QTest::addColumn<int>("place");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("dispenserRequests");
        QTest::addColumn<int>("endPlace");

        const int mouth = LaneWorld::Mouth, rfid = LaneWorld::Rfid, none = LaneWorld::Nowhere,
                  box = LaneWorld::StorageBox;
        QTest::newRow("accept-eject, mouth") << "acceptEject" << mouth << true << QStringList({ "/accept", "/eject" }) << mouth;
        QTest::newRow("accept-eject, rfid") << "acceptEject" << rfid << true << QStringList({ "/eject" }) << mouth;
        QTest::newRow("accept-eject, none") << "acceptEject" << none << false << QStringList() << none;
        QTest::newRow("accept-dispose, mouth") << "acceptDispose" << mouth << true << QStringList({ "/accept", "/dispose" }) << box;
        QTest::newRow("accept-dispose, rfid") << "acceptDispose" << rfid << true << QStringList({ "/dispose" }) << box;
        QTest::newRow("accept-dispose, none") << "acceptDispose" << none << true << QStringList({ "/accept/enable", "/dispose" }) << box;
        QTest::newRow("dispense, mouth") << "dispense" << mouth << true << QStringList({ "/accept", "/eject", "/accept", "/dispose" }) << box;
        QTest::newRow("dispense, rfid") << "dispense" << rfid << true << QStringList({ "/eject", "/accept", "/dispose" }) << box;
        QTest::newRow("dispense, none") << "dispense" << none << true << QStringList({ "/issue", "/eject", "/accept", "/dispose" }) << box;
    }

    void selfTests()
    {
        QFETCH(QString, test);
        QFETCH(int, place);
        QFETCH(bool, ok);
        QFETCH(QStringList, dispenserRequests);
        QFETCH(int, endPlace);

        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        QSignalSpy disposed(lane.issuer.get(), &CardIssuer::cardDisposed);

        SimCardPtr card;
        if (place != LaneWorld::Nowhere) {
            card = lane.placeCard(LaneWorld::Place(place));
            // Busy confirms that the issuer has seen the placed card before the self-test starts.
            QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->state(), CardIssuer::Busy, 5000);
        }
        if (test == "acceptDispose" && !card) {
            // The driver inserts a card once acceptance is switched on.
            card = lane.sim().makeCard(-1);
            // Inserts the card 50 ms after the dispenser receives the enable request. The
            // connection lives as long as the issuer.
            QObject::connect(&lane.dispenserSim(), &ServiceSim::requestReceived, lane.issuer.get(),
                             [&lane, card](const QString& method) {
                                 if (method == QLatin1String("/accept/enable"))
                                     QTimer::singleShot(50, lane.issuer.get(), [&lane, card]() { lane.sim().insertCard(card); });
                             });
        }

        Deferred<Result> d = test == "acceptEject" ? lane.issuer->testAcceptEject()
            : test == "acceptDispose"                 ? lane.issuer->testAcceptDispose()
                                                      : lane.issuer->testDispense();
        auto o = track(d);
        AWAIT(o, 20000);
        QCOMPARE(o->ok, ok);
        if (!ok)
            QCOMPARE(o->result.error, QStringLiteral("No card found"));
        QCOMPARE(methods(lane.dispenserSim()), dispenserRequests);
        QCOMPARE(lane.issuer->failCount(), 0);

        // With no card placed, dispense takes one from the cartridge (100 becomes 99) and ends
        // with it in the box, the only card there.
        if (!card) { // dispense from the cartridge: the one new card
            QCOMPARE(lane.world().cartridgeCount(), endPlace == LaneWorld::StorageBox ? 99 : 100);
            if (endPlace == LaneWorld::StorageBox) {
                QCOMPARE(lane.world().storageBox().size(), 1);
                card = lane.world().storageBox().at(0);
            }
        }
        if (card)
            QCOMPARE(int(lane.world().placeOf(card->uid)), endPlace);
        if (endPlace == LaneWorld::StorageBox)
            QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, 5000);
        // Of the three self-tests, only dispense is checked for switching the reader on and off.
        if (test == "dispense")
            QCOMPARE(methods(lane.rfidSim()), QStringList({ "/enable", "/disable" }));
    }

    // 10. The broker goes away during an operation: it fails with a
    // time-out, and afterwards the managers hear the services again.
    void brokerRestart()
    {
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        // A one-second move delay keeps the issue in flight long enough for the broker to be
        // killed under it.
        lane.dispenserSim().setMoveDelay(1000);

        auto prep = track(lane.issuer->prepareCard());
        QTRY_COMPARE_WITH_TIMEOUT(lane.dispenserSim().requestCount("/issue"), 1, 5000);
        lane.f.broker.kill();
        AWAIT(prep, 15000);
        QVERIFY(!prep->ok);
        // The reply is lost with the broker, so the dispenser command timeout settles the
        // preparation. A lost issue counts no failure.
        QCOMPARE(prep->result.error, QStringLiteral("Issue failed : Timeout"));
        QCOMPARE(lane.issuer->failCount(), 0);

        QVERIFY2(lane.f.broker.restart(), qPrintable(lane.f.broker.errorString()));
        // All three clients must reconnect on their own before the sync.
        QTRY_VERIFY_WITH_TIMEOUT(lane.f.client->isConnected() && lane.f.simClient->isConnected()
                                     && lane.f.raw->isConnected(), 10000);
        QVERIFY(lane.f.sync());

        // The card the dispenser moved meanwhile is reported again.
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Card on RFID"), 5000);
        // Switching a jam on and off shows that status updates flow again after the restart.
        lane.dispenserSim().setJammed(true);
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Dispenser jammed"), 5000);
        lane.dispenserSim().setJammed(false);
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Card on RFID"), 5000);

        lane.dispenserSim().setMoveDelay(0);
        lane.clearRequests();
        auto again = track(lane.issuer->prepareCard());
        AWAIT(again, 10000);
        QVERIFY2(again->ok, qPrintable(again->result.error));
        // The card the interrupted issue left on the reader is used, so no dispenser request is
        // made.
        QCOMPARE(methods(lane.dispenserSim()), QStringList());
        QCOMPARE(uidOf(again->result.card), lane.world().rfid()->uid);
    }

    // --- services that report before they answer -----------------------------

    // The mouth sensor arrives before the eject reply: the eject succeeds.
    void ejectWithSensorBeforeReply()
    {
        LogCapture log;
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        const SimCardPtr card = lane.placeCard(LaneWorld::Rfid);
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Card on RFID"), 5000);
        // SensorFirst makes the simulator report the mouth sensor before it answers the eject.
        lane.dispenserSim().addFault(SimFault { SimFault::SensorFirst, "/eject", 0, QString(), 1 });
        QSignalSpy ejected(lane.issuer.get(), &CardIssuer::cardEjected);

        auto o = track(lane.issuer->eject());
        AWAIT(o, 10000);
        QVERIFY2(o->ok, qPrintable(o->result.error));
        QCOMPARE(ejected.count(), 1);
        QCOMPARE(lane.world().placeOf(card->uid), LaneWorld::Mouth);
        // No error line may be logged even though the sensor arrived before the reply.
        QVERIFY(log.startingWith(QStringLiteral("[CardIssuer] ERROR")).isEmpty());
    }

    // The same inside presentCard: the card is handed out and taken.
    void presentWithSensorBeforeReply()
    {
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        lane.driverTakesCards(200);
        auto issued = track(lane.issuer->issueCard(newCardData(3)));
        AWAIT(issued, 10000);
        QVERIFY2(issued->ok, qPrintable(issued->result.error));
        const QString uid = issued->result.card->uid();
        // The same early mouth report, now inside a full hand-out that the driver completes.
        lane.dispenserSim().addFault(SimFault { SimFault::SensorFirst, "/eject", 0, QString(), 1 });

        auto o = track(lane.issuer->presentCard(10));
        AWAIT(o, 15000);
        QVERIFY2(o->ok, qPrintable(o->result.error));
        QCOMPARE(lane.world().placeOf(uid), LaneWorld::Hand);
        AWAIT_READY(lane);
    }

    // The RFID-position sensor arrives before the accept reply: the card is
    // taken back, and an uncollected card reads "Card not collected".
    void retractWithSensorBeforeReply()
    {
        LogCapture log;
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        const SimCardPtr card = lane.placeCard(LaneWorld::Mouth);
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Card in Mouth"), 5000);
        lane.dispenserSim().addFault(SimFault { SimFault::SensorFirst, "/accept", 0, QString(), 1 });

        auto o = track(lane.issuer->retract());
        AWAIT(o, 10000);
        QVERIFY2(o->ok, qPrintable(o->result.error));
        // A successful retract returns no card.
        QVERIFY(!o->result.card);
        QCOMPARE(lane.world().placeOf(card->uid), LaneWorld::Rfid);

        // Both the eject and the retract that follows report their sensors first. With a
        // one-second wait the driver never takes the card, and the retract must not time out.
        lane.dispenserSim().addFault(SimFault { SimFault::SensorFirst, "/eject", 0, QString(), 1 });
        lane.dispenserSim().addFault(SimFault { SimFault::SensorFirst, "/accept", 0, QString(), 1 });
        auto presented = track(lane.issuer->presentCard(1));
        AWAIT(presented, 10000);
        QVERIFY(!presented->ok);
        QCOMPARE(presented->result.error, QStringLiteral("Card not collected"));
        QCOMPARE(lane.world().placeOf(card->uid), LaneWorld::Rfid);
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[CardIssuer] ERROR: Retract timeout")), 0);
    }

    // A reader that reports the card before its enable reply: the reply
    // without card data leaves the reported card in place, so the
    // preparation names it, the reader is switched off, nothing is disposed
    // or counted, and the card creation that follows writes that card.
    void cardFoundBeforeEnableReply()
    {
        LogCapture log;
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        // The reader reports the card found before it answers the enable.
        lane.rfidSim().addFault(SimFault { SimFault::SensorFirst, "/enable", 0, QString(), 1 });
        QSignalSpy prepared(lane.issuer.get(), &CardIssuer::cardPrepared);

        auto prep = track(lane.issuer->prepareCard());
        AWAIT(prep, 10000);
        QVERIFY2(prep->ok, qPrintable(prep->result.error));
        const QString onReader = lane.world().rfid()->uid;
        QCOMPARE(uidOf(prep->result.card), onReader);
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Card found : ") + onReader));
        QCOMPARE(prepared.count(), 1);
        QCOMPARE(methods(lane.dispenserSim()), QStringList({ "/issue" }));
        QCOMPARE(methods(lane.rfidSim()), QStringList({ "/enable", "/disable" }));
        // The reader ends Idle after the disable.
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::Idle, 5000);
        QVERIFY(lane.world().storageBox().isEmpty());
        QCOMPARE(lane.issuer->failCount(), 0);

        auto issued = track(lane.issuer->issueCard(newCardData(7)));
        AWAIT(issued, 10000);
        QVERIFY2(issued->ok, qPrintable(issued->result.error));
        QVERIFY(issued->result.card);
        QCOMPARE(issued->result.card->uid(), onReader);
        QCOMPARE(uidOf(lane.issuer->currCard()), onReader);
        // No clearRequests was called, so the list still holds only the preparation's /issue:
        // writing moved nothing on the dispenser.
        QCOMPARE(methods(lane.dispenserSim()), QStringList({ "/issue" }));
        QVERIFY(log.startingWith(QStringLiteral("[CardIssuer] ERROR")).isEmpty());
    }

    // After a restart the retained status says a card lies on the reader,
    // but the event that named it is gone: the card is taken as it is, the
    // reader switched off, and the read succeeds without a name.
    void cardOnReaderAfterRestart()
    {
        LogCapture log;
        IssuerLane lane;
        // No simulator runs. Every request under the RFID base is answered by hand with completed
        // true and recorded in seen.
        START(lane, LaneSim::Options(), false);
        const QString base = QStringLiteral("zarn/rfid");
        QStringList seen;
        lane.f.answerRaw(base, [&seen](const QString& m, const QByteArray&) {
            seen << m;
            return QByteArray(R"({"completed":true})");
        });
        // The retained status published here puts the manager in CardFound, as checked next, with
        // no card event, so activeCard stays null.
        lane.f.publishJson(base + "/status", QJsonObject { { "service", true },
                                                           { "device", QJsonObject { { "state", 3 } } } }, true);
        QTRY_COMPARE_WITH_TIMEOUT(lane.rfid->state(), RFID::CardFound, 5000);
        QVERIFY(!lane.rfid->activeCard());

        auto o = track(lane.issuer->readCardUid());
        AWAIT(o, 5000);
        QVERIFY2(o->ok, qPrintable(o->result.error));
        QVERIFY(!o->result.card);
        // Only a disable is sent, and the read settles ok with a null card.
        QCOMPARE(seen, QStringList({ "/disable" }));
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] Card already present : <none>")));
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[CardIssuer] RFID disabled")));
    }

    // The simulator's late and silent sensor reports drive the eject's
    // sensor wait: a report inside the wait is taken, one that comes too
    // late or never ends the hand-out with the mouth-sensor time-out.
    void ejectWithLateOrSilentSensor_data()
    {
        // With a 600 ms sensor wait, a report 200 ms late is taken. One 1500 ms late, or never
        // sent, ends with the mouth sensor timeout.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<QString>("error");
        const QString timeout = QStringLiteral("Eject failed: Timeout waiting for mouth sensor");
        QTest::newRow("late, inside the wait") << int(SimFault::SensorLate) << 200 << QString();
        QTest::newRow("late, beyond the wait") << int(SimFault::SensorLate) << 1500 << timeout;
        QTest::newRow("never") << int(SimFault::SensorSilent) << 0 << timeout;
    }

    void ejectWithLateOrSilentSensor()
    {
        QFETCH(int, mode);
        QFETCH(int, delayMs);
        QFETCH(QString, error);
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        lane.issuer->setSensorTimeout(600);
        const SimCardPtr card = lane.placeCard(LaneWorld::Rfid);
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Card on RFID"), 5000);
        SimFault fault { SimFault::Mode(mode), "/eject", 0, QString(), 1 };
        fault.delayMs = delayMs;
        QVERIFY(lane.dispenserSim().addFault(fault));
        // The driver takes the card as soon as the issuer reports it ejected, with no delay.
        lane.driverTakesCards(0);

        auto o = track(lane.issuer->presentCard(3));
        AWAIT(o, 10000);
        QCOMPARE(o->result.error, error);
        QCOMPARE(o->ok, error.isEmpty());
        // The card went to the mouth either way; the driver took it only
        // when the hand-out went on.
        QCOMPARE(lane.world().placeOf(card->uid), error.isEmpty() ? LaneWorld::Hand : LaneWorld::Mouth);
    }

    // Issuing without card data is refused before any card moves.
    void issueWithoutCardData()
    {
        LogCapture log;
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);

        // A null card is refused before any request, so no card is issued and nothing is counted.
        auto o = track(lane.issuer->issueCard(Card::Ptr()));
        AWAIT(o, 5000);
        QVERIFY(!o->ok);
        QCOMPARE(o->result.error, QStringLiteral("Create card failed : no card data"));
        QVERIFY(lane.f.sync());
        QCOMPARE(lane.dispenserSim().requestCount(), 0);
        QCOMPARE(lane.rfidSim().requestCount(), 0);
        QCOMPARE(lane.issuer->failCount(), 0);
        QCOMPARE(lane.world().cartridgeCount(), 100);
    }

    // The dispenser answers a disposal before it reports the RFID position
    // empty. A preparation started from the failure's own callback (as a
    // lane retries at once) must still issue a new card, not take the gone
    // one for present and throw away another.
    void preparationRightAfterDisposal()
    {
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        // The reader never answers the enable: the card is disposed of.
        lane.rfid->setCommandTimeout(500);
        lane.rfidSim().addFault(SimFault { SimFault::Unanswered, "/enable", 0, QString(), 1 });

        QSharedPointer<Outcome> next;
        CardIssuer* issuer = lane.issuer.get();
        // The second prepareCard starts inside the first one's fail callback. It must see the
        // position as empty and issue again, giving /issue, /dispose, /issue and one card in the
        // box.
        lane.issuer->prepareCard().fail([&next, issuer](CardIssuer::Result) { next = track(issuer->prepareCard()); });
        // next stays null until the callback runs, so it is awaited before its outcome.
        QTRY_VERIFY_WITH_TIMEOUT(next, 10000);
        AWAIT(next, 10000);
        QVERIFY2(next->ok, qPrintable(next->result.error));
        QCOMPARE(methods(lane.dispenserSim()), QStringList({ "/issue", "/dispose", "/issue" }));
        QCOMPARE(lane.world().storageBox().size(), 1);
        QCOMPARE(lane.issuer->failCount(), 1);
    }

    // acceptCard goes on only once the inserted card has reached the reader,
    // not while it is still in the mouth.
    void acceptWaitsForTheCardOnTheReader()
    {
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        auto enabled = track(lane.issuer->enableAccept());
        AWAIT(enabled, 10000);
        QVERIFY(enabled->ok);

        // Movements take 400 ms; the driver pushes the card in 200 ms after
        // the next enable request, so it sits in the mouth when that request
        // is answered and reaches the reader 200 ms later.
        lane.dispenserSim().setMoveDelay(400);
        const SimCardPtr card = lane.sim().makeCard(-1);
        QObject::connect(&lane.dispenserSim(), &ServiceSim::requestReceived, lane.issuer.get(),
                         [&lane, card](const QString& method) {
                             if (method == QLatin1String("/accept/enable"))
                                 QTimer::singleShot(200, lane.issuer.get(), [&lane, card]() { lane.sim().insertCard(card); });
                         });
        // The flags start opposite to the expected values, so a done callback that never ran fails
        // the checks.
        bool inRfidAtResolve = false;
        bool inMouthAtResolve = true;
        Deferred<Result> d = lane.issuer->acceptCard(10);
        // The sensors are read at resolution time, when done runs.
        d.done([&](Result) {
            inRfidAtResolve = lane.dispenser->cardInRfid();
            inMouthAtResolve = lane.dispenser->cardInMouth();
        });
        auto o = track(d);
        AWAIT(o, 10000);
        QVERIFY2(o->ok, qPrintable(o->result.error));
        QVERIFY(inRfidAtResolve);
        QVERIFY(!inMouthAtResolve);
        QCOMPARE(lane.world().placeOf(card->uid), LaneWorld::Rfid);
    }

    // The sensor waits of eject and retract against a dispenser answered by
    // hand: the sensor may report before the reply, after it, go on and off
    // again, or not at all; a sensor that was on and goes off before the
    // reply (the card that sat there before) does not count.
    void sensorWaits_data()
    {
        // Each row names the operation and the sensor state before it. It gives the reports sent
        // before the reply and those sent 50 ms after it, as comma-separated on and off steps, and
        // the expected error. A sensor that was on and goes off before the reply counts as no
        // report, so that eject times out.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("initially");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("error");

        const QString mouthTimeout = QStringLiteral("Timeout waiting for mouth sensor");
        const QString retractTimeout = QStringLiteral("Retract timeout");
        QTest::newRow("eject, sensor after the reply") << "eject" << false << "" << "on" << "";
        QTest::newRow("eject, sensor before the reply") << "eject" << false << "on" << "" << "";
        QTest::newRow("eject, card taken at once") << "eject" << false << "" << "on,off" << "";
        QTest::newRow("eject, shown and taken before the reply") << "eject" << false << "on,off" << "" << "";
        QTest::newRow("eject, sensor silent") << "eject" << false << "" << "" << mouthTimeout;
        QTest::newRow("eject, old card leaves before the reply") << "eject" << true << "off" << "" << mouthTimeout;
        QTest::newRow("retract, sensor after the reply") << "retract" << false << "" << "on" << "";
        QTest::newRow("retract, sensor before the reply") << "retract" << false << "on" << "" << "";
        QTest::newRow("retract, sensor silent") << "retract" << false << "" << "" << retractTimeout;
    }

    void sensorWaits()
    {
        QFETCH(QString, operation);
        QFETCH(bool, initially);
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(QString, error);

        LogCapture log;
        IssuerLane lane;
        START(lane, LaneSim::Options(), false);
        // A 300 ms sensor wait keeps the timeout rows short.
        lane.issuer->setSensorTimeout(300);
        const bool eject = operation == "eject";
        const QString base = QStringLiteral("zarn/dispenser");
        // Publishes a full dispenser status that varies only the watched sensor: cardInMouth for
        // eject, cardInRfid for retract.
        auto sensor = [&lane, eject, base](bool on) {
            QJsonObject device { { "active", true }, { "cartridge", "full" }, { "cartridgePercent", 50 },
                                 { eject ? "cardInMouth" : "cardInRfid", on } };
            lane.f.publishJson(base + "/status", QJsonObject { { "service", true }, { "device", device } });
        };
        auto report = [sensor](const QString& steps) {
            // SkipEmptyParts turns an empty string into no steps.
            for (const QString& step : steps.split(',', Qt::SkipEmptyParts))
                sensor(step == "on");
        };
        sensor(initially);
        const QString method = eject ? QStringLiteral("/eject") : QStringLiteral("/accept");
        // Only the method under test gets the scripted reports. Other methods get a null array and
        // stay unanswered.
        lane.f.answerRaw(base, [&](const QString& m, const QByteArray&) {
            if (m != method)
                return QByteArray();
            report(before);
            if (!after.isEmpty())
                QTimer::singleShot(50, lane.issuer.get(), [report, after]() { report(after); });
            return QByteArray(R"({"completed":true})");
        });
        // The sync ensures that the initial sensor state reached the manager before the operation
        // starts, as checked next.
        QVERIFY(lane.f.sync());
        QCOMPARE(eject ? lane.dispenser->cardInMouth() : lane.dispenser->cardInRfid(), initially);
        const Tag::Ptr card(new Tag(QStringLiteral("04AB"), Tag::MifareClassic1K));
        // The operation needs a current card, and with no reader involved one is set directly.
        lane.issuer->setCurrCard(card);
        QSignalSpy ejected(lane.issuer.get(), &CardIssuer::cardEjected);

        auto o = track(eject ? lane.issuer->eject() : lane.issuer->retract());
        AWAIT(o, 5000);
        QCOMPARE(o->result.error, error);
        QCOMPARE(o->ok, error.isEmpty());
        if (error.isEmpty()) {
            // eject hands back the current card, retract none.
            QCOMPARE(o->result.card, eject ? card : Tag::Ptr());
            QCOMPARE(ejected.count(), eject ? 1 : 0);
            QVERIFY(log.startingWith(QStringLiteral("[CardIssuer] ERROR")).isEmpty());
            QVERIFY(log.contains(QtInfoMsg, eject ? QStringLiteral("[CardIssuer] Card ejected successfully")
                                                  : QStringLiteral("[CardIssuer] Retracted card : 04AB")));
        } else {
            QVERIFY(!o->result.card);
            QCOMPARE(ejected.count(), 0);
            QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[CardIssuer] ERROR: ") + error), 1);
        }
        // A final sync lets any late sensor report arrive, showing that the operation settled only
        // once.
        QVERIFY(lane.f.sync());
        QCOMPARE(o->settles, 1);
    }

    // The driver takes the card between the mouth sensor and the eject
    // reply, and the emptied mouth is reported only after the reply: the
    // collection settles once the issuer has handled the removal, so a
    // preparation started from its callback finds a free lane.
    void removalBeforeEjectReply()
    {
        LogCapture log;
        IssuerLane lane;
        START(lane, LaneSim::Options(), false);
        const QString base = QStringLiteral("zarn/dispenser");
        auto status = [&lane, base](bool inRfid, bool inMouth) {
            QJsonObject device { { "active", true }, { "cartridge", "full" }, { "cartridgePercent", 50 },
                                 { "cardInRfid", inRfid }, { "cardInMouth", inMouth } };
            lane.f.publishJson(base + "/status", QJsonObject { { "service", true }, { "device", device } });
        };
        // Starts with a card on the reader and the mouth empty.
        status(true, false);
        QStringList seen;
        lane.f.answerRaw(base, [&](const QString& m, const QByteArray&) {
            seen << m;
            if (m != QLatin1String("/eject"))
                return QByteArray(R"({"completed":true})");
            // Before it replies, the hand-answered dispenser reports the card in the mouth and
            // removed. The emptied mouth follows 200 ms later.
            status(false, true);
            lane.f.publishJson(base + "/card/removed", QJsonObject());
            QTimer::singleShot(200, lane.issuer.get(), [status]() { status(false, false); });
            return QByteArray(R"({"completed":true})");
        });
        QVERIFY(lane.f.sync());
        QVERIFY(lane.dispenser->cardInRfid());
        const Tag::Ptr card(new Tag(QStringLiteral("04CD"), Tag::MifareClassic1K));
        lane.issuer->setCurrCard(card);
        QSignalSpy removed(lane.issuer.get(), &CardIssuer::cardRemoved);

        // The initial values are the opposite of what must hold when done runs.
        bool inMouthAtResolve = true;
        Tag::Ptr currAtResolve = card;
        Deferred<Result> d = lane.issuer->presentCard(5);
        d.done([&](Result) {
            inMouthAtResolve = lane.dispenser->cardInMouth();
            currAtResolve = lane.issuer->currCard();
        });
        auto o = track(d);
        AWAIT(o, 10000);
        QVERIFY2(o->ok, qPrintable(o->result.error));
        QVERIFY(!inMouthAtResolve);
        QVERIFY(!currAtResolve);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(uidOf(removed.at(0).at(0).value<Tag::Ptr>()), QStringLiteral("04CD"));
        // Only the eject was requested, because the removal needed no retract.
        QCOMPARE(seen, QStringList({ "/eject" }));
        QVERIFY(log.startingWith(QStringLiteral("[CardIssuer] ERROR")).isEmpty());
    }

    // A card the driver pushed in before acceptance was switched on is taken
    // in once it is, and acceptCard goes on with it on the reader.
    void acceptWithACardAlreadyInTheMouth()
    {
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        const SimCardPtr card = lane.placeCard(LaneWorld::Mouth);
        QTRY_COMPARE_WITH_TIMEOUT(lane.issuer->reason(), QStringLiteral("Card in Mouth"), 5000);
        QSignalSpy inserted(lane.issuer.get(), &CardIssuer::cardInserted);

        auto o = track(lane.issuer->acceptCard(5));
        AWAIT(o, 10000);
        QVERIFY2(o->ok, qPrintable(o->result.error));
        QCOMPARE(lane.world().placeOf(card->uid), LaneWorld::Rfid);
        QVERIFY(lane.dispenser->cardInRfid());
        // Enabling acceptance is the only request; no separate /accept was sent for the card in
        // the mouth.
        QCOMPARE(methods(lane.dispenserSim()), QStringList({ "/accept/enable" }));
        QTRY_COMPARE_WITH_TIMEOUT(inserted.count(), 1, 5000);
    }

    // A driver who takes the card the moment it shows in the mouth is seen
    // as having collected it, even before the wait for the removal starts.
    void fastDriver_data()
    {
        // Runs once with the eject reply first and once with the mouth sensor first.
        QTest::addColumn<bool>("sensorFirst");
        QTest::newRow("reply first") << false;
        QTest::newRow("sensor first") << true;
    }

    void fastDriver()
    {
        QFETCH(bool, sensorFirst);
        IssuerLane lane;
        START(lane);
        AWAIT_READY(lane);
        auto issued = track(lane.issuer->issueCard(newCardData(9)));
        AWAIT(issued, 10000);
        QVERIFY2(issued->ok, qPrintable(issued->result.error));
        const QString uid = issued->result.card->uid();
        if (sensorFirst)
            lane.dispenserSim().addFault(SimFault { SimFault::SensorFirst, "/eject", 0, QString(), 1 });

        // The driver takes the card the moment the mouth sensor turns on, possibly before
        // presentCard starts waiting for the removal.
        QObject::connect(lane.dispenser.get(), &Dispenser::cardInMouthChanged, lane.issuer.get(), [&lane]() {
            if (lane.dispenser->cardInMouth())
                lane.sim().takeCard();
        });
        QSignalSpy removed(lane.issuer.get(), &CardIssuer::cardRemoved);
        lane.clearRequests();
        // By the time the collection is reported, the issuer has handled the
        // removal: no current card, nothing in the mouth.
        bool inMouthAtResolve = true;
        Tag::Ptr currAtResolve;
        Deferred<Result> d = lane.issuer->presentCard(3);
        d.done([&](Result) {
            inMouthAtResolve = lane.dispenser->cardInMouth();
            currAtResolve = lane.issuer->currCard();
        });
        auto o = track(d);
        AWAIT(o, 10000);
        QVERIFY2(o->ok, qPrintable(o->result.error));
        QVERIFY(!inMouthAtResolve);
        QCOMPARE(uidOf(currAtResolve), QStringLiteral("<null>"));
        QCOMPARE(methods(lane.dispenserSim()), QStringList({ "/eject" }));
        QCOMPARE(lane.world().placeOf(uid), LaneWorld::Hand);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(uidOf(removed.at(0).at(0).value<Tag::Ptr>()), uid);
    }
};

// Runs without a GUI application. The moc include provides the meta-object of the class declared
// in this file.
QTEST_GUILESS_MAIN(TestCardIssuer)
#include "tst_cardissuer.moc"

// Whole card passes through both managers and the simulated lane, with the
// next step started right in the callback of the one before, as the card
// issuer chains them: the simulator must answer and report in an order that
// such chains can follow.
#include "card/dispenser.h"
#include "card/rfid.h"
#include "card/zirod1irid.h"
#include "core/utils.h"
#include "tests/card/lanefixture.h"

#include <QLoggingCategory>
#include <QtTest>

using manager::Dispenser;
using manager::RFID;

namespace {

// Settles when `d` settles: true when resolved.
template <typename... T>
std::shared_ptr<int> outcome(Deferred<T...> d)
{
    auto state = std::make_shared<int>(0);
    d.done([state](T...) { *state = 1; });
    d.fail([state](T...) { *state = 2; });
    return state;
}

// Evaluates `expr` once, then waits for it to settle resolved.
#define WAIT_OK(expr)                                          \
    do {                                                       \
        const std::shared_ptr<int> state_ = (expr);            \
        QTRY_VERIFY_WITH_TIMEOUT(*state_ != 0, 8000);          \
        QCOMPARE(*state_, 1);                                  \
    } while (0)

} // namespace

class TestLaneFlow : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<LaneFixture> f;
    std::unique_ptr<RFID> rfid;
    std::unique_ptr<Dispenser> dispenser;

    bool start(LaneSim::LaneType lane, int moveDelay)
    {
        LaneSim::Options options;
        options.lane = lane;
        options.moveDelayMs = moveDelay;
        options.searchDelayMs = 30;
        f.reset(new LaneFixture);
        if (!f->start(true, options))
            return false;
        rfid.reset(new RFID(*f->client, "zarn/rfid"));
        dispenser.reset(new Dispenser(*f->client, "zarn/dispenser"));
        return f->sync();
    }

    // enable, then wait up to 1000 ms for the card from inside the answer.
    Deferred<RFID::Result> findCard()
    {
        return rfid->enable(false).thenAlias(
            [this](RFID::Result) { return rfid->waitCardFound(1000); });
    }
    // A movement, then up to 1000 ms for the sensor from inside the answer.
    template <typename Signal>
    Deferred<> moveAndSense(Deferred<Dispenser::Result> move, Signal sensor)
    {
        return move.thenAlias([this, sensor](Dispenser::Result) {
            return Utils::waitSignal(dispenser.get(), sensor, 1000);
        });
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    }
    void cleanup()
    {
        dispenser.reset();
        rfid.reset();
        f.reset();
    }

    void issuingPass_data()
    {
        QTest::addColumn<int>("moveDelay");
        QTest::newRow("instant") << 0;
        QTest::newRow("mechanical") << 150;
    }
    void issuingPass()
    {
        QFETCH(int, moveDelay);
        QVERIFY(start(LaneSim::Vending, moveDelay));
        QCOMPARE(dispenser->model(), QStringLiteral("ELR19093"));

        // Prepare: a blank card onto the reader, its UID read.
        WAIT_OK(outcome(dispenser->issue()));
        Tag::Ptr found;
        Deferred<RFID::Result> f1 = findCard();
        f1.done([&found](RFID::Result r) { found = r.tag; });
        WAIT_OK(outcome(f1));
        QVERIFY(found);
        QCOMPARE(found->uid(), f->sim->world().rfid()->uid);
        WAIT_OK(outcome(rfid->disable()));

        // Issue: create and write the lane's card.
        WAIT_OK(outcome(findCard()));
        WAIT_OK(outcome(rfid->createCard("DOVOr1")));
        QSharedPointer<ZIROd1Irid> card(new ZIROd1Irid);
        card->setStatus("active");
        card->setCustomsId(2024);
        card->addUsageLog("entry", "SN", "LOC");
        card->incrUsageCounter(1);
        Tag::Ptr written;
        Deferred<RFID::Result> w = rfid->writeCard(card);
        w.done([&written](RFID::Result r) { written = r.tag; });
        WAIT_OK(outcome(w));
        QCOMPARE(written->uid(), found->uid());
        WAIT_OK(outcome(rfid->disable()));

        // Present: eject and see the mouth sensor, then the driver takes it.
        WAIT_OK(outcome(moveAndSense(dispenser->eject(), &Dispenser::cardInMouthChanged)));
        QSignalSpy removed(dispenser.get(), &Dispenser::cardRemoved);
        auto collected = outcome(dispenser->waitCollect(10));
        QVERIFY(f->sync());
        QVERIFY(f->sim->takeCard());
        WAIT_OK(collected);
        QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 5000);
        const SimCardPtr taken = f->sim->world().hand().last();
        QCOMPARE(taken->uid, found->uid());
        QCOMPARE(taken->data.value("info").toObject().value("customsId").toInt(), 2024);
        QCOMPARE(taken->data.value("usageLog").toArray().size(), 1);

        // Not collected: the next card is retracted and disposed.
        WAIT_OK(outcome(dispenser->issue()));
        WAIT_OK(outcome(moveAndSense(dispenser->eject(), &Dispenser::cardInMouthChanged)));
        auto late = outcome(dispenser->waitCollect(1));
        QTRY_VERIFY_WITH_TIMEOUT(*late != 0, 5000);
        QCOMPARE(*late, 2);
        WAIT_OK(outcome(moveAndSense(dispenser->accept(), &Dispenser::cardInRfidChanged)));
        QSignalSpy disposed(dispenser.get(), &Dispenser::cardDisposed);
        WAIT_OK(outcome(dispenser->dispose()));
        QTRY_COMPARE_WITH_TIMEOUT(disposed.count(), 1, 5000);
        QCOMPARE(f->sim->world().storageBox().size(), 1);
    }

    void collectingPass()
    {
        QVERIFY(start(LaneSim::Collecting, 100));
        QCOMPARE(dispenser->model(), QStringLiteral("ELG0909"));
        QVERIFY(dispenser->cartridge() != QLatin1String("empty"));
        WAIT_OK(outcome(dispenser->enableAccept()));

        // The driver inserts the card; once inside it is read.
        QSignalSpy inserted(dispenser.get(), &Dispenser::cardInserted);
        const SimCardPtr own = f->sim->makeCard(7, 3);
        f->sim->world().giveToDriver(own);
        QVERIFY(f->sim->insertCard(own));
        QVERIFY(inserted.wait(5000));
        QVERIFY(dispenser->cardInRfid());

        WAIT_OK(outcome(findCard()));
        QSharedPointer<ZIROd1Irid> read;
        Deferred<RFID::Result> r = rfid->readCard("auto", 1);
        r.done([&read](RFID::Result res) { read = res.tag.dynamicCast<ZIROd1Irid>(); });
        WAIT_OK(outcome(r));
        QVERIFY(read);
        QCOMPARE(read->customsId(), 7);
        QCOMPARE(read->uid(), own->uid);

        // Written back unchanged, then handed back.
        WAIT_OK(outcome(rfid->writeCard(read)));
        QCOMPARE(own->data.value("usageLog").toArray().size(), 3);
        WAIT_OK(outcome(rfid->disable()));
        WAIT_OK(outcome(moveAndSense(dispenser->eject(), &Dispenser::cardInMouthChanged)));
        auto collected = outcome(dispenser->waitCollect(10));
        QVERIFY(f->sync());
        QVERIFY(f->sim->takeCard());
        WAIT_OK(collected);
    }

    // A sensor report ahead of the answer is missed by a wait that starts
    // at the answer: the fault the simulator can stage on purpose.
    void sensorFirstIsMissed()
    {
        QVERIFY(start(LaneSim::Vending, 0));
        WAIT_OK(outcome(dispenser->issue()));
        SimFault fault;
        fault.mode = SimFault::SensorFirst;
        fault.method = "/eject";
        f->sim->dispenser().addFault(fault);
        auto sensed = outcome(moveAndSense(dispenser->eject(), &Dispenser::cardInMouthChanged));
        QTRY_VERIFY_WITH_TIMEOUT(*sensed != 0, 5000);
        QCOMPARE(*sensed, 2);
        QVERIFY(dispenser->cardInMouth());
    }
};

QTEST_GUILESS_MAIN(TestLaneFlow)
#include "tst_laneflow.moc"

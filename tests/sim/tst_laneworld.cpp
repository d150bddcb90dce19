// The lane world's running card totals: every card that enters or leaves
// the machine is counted once, so that issued + inserted = taken + storage
// box + mouth + reader holds after any sequence of movements.

#include "sim/laneworld.h"

#include <QJsonObject>
#include <QtTest>

class TestLaneWorld : public QObject
{
    Q_OBJECT

private:
    // Mouth and reader each count as 0 or 1 by whether they hold a card, and the storage box adds
    // its size. After "dispose", for example, issued 1 + inserted 0 = taken 0 + box 1 + 0.
    static bool balances(const LaneWorld& w)
    {
        const int inMachine = (w.mouth() ? 1 : 0) + (w.rfid() ? 1 : 0);
        return w.issuedCount() + w.insertedCount() == w.takenCount() + w.storageBox().size() + inMachine;
    }

private slots:
    // The name column picks the branch that counts() runs, and the row tag is only a label. The
    // other columns give the totals expected once that branch ends.
    void counts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("issued");
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("taken");
        QTest::newRow("issued and taken") << "issue" << 1 << 0 << 1;
        QTest::newRow("issued and disposed") << "dispose" << 1 << 0 << 0;
        QTest::newRow("inserted, read and handed back") << "handback" << 0 << 1 << 1;
        QTest::newRow("inserted and collected") << "collect" << 0 << 1 << 0;
        QTest::newRow("inserted, not taken in, taken back") << "takeback" << 0 << 1 << 1;
        QTest::newRow("placed straight on the reader") << "place" << 0 << 1 << 0;
        QTest::newRow("refused moves count nothing") << "refused" << 1 << 0 << 0;
    }

    // Each row starts from a fresh world. The counters are checked directly and again through the
    // "counters" object in toJson(), so the serialised totals must agree with the accessors.
    void counts()
    {
        QFETCH(QString, name);
        QFETCH(int, issued);
        QFETCH(int, inserted);
        QFETCH(int, taken);
        LaneWorld w;
        w.setCartridge(5, 10);
        if (name == "issue") {
            QVERIFY(w.cartridgeToRfid());
            // The balance is checked mid-way while the card sits on the reader: issued 1 = taken 0
            // + box 0 + reader 1.
            QVERIFY(balances(w));
            QVERIFY(w.rfidToMouth());
            QVERIFY(w.takeFromMouth());
        } else if (name == "dispose") {
            QVERIFY(w.cartridgeToRfid());
            QVERIFY(w.rfidToBox());
        } else if (name == "handback") {
            QVERIFY(w.putInMouth(w.newBlankCard()));
            QVERIFY(w.mouthToRfid());
            // With the inserted card on the reader: inserted 1 = taken 0 + box 0 + reader 1.
            QVERIFY(balances(w));
            QVERIFY(w.rfidToMouth());
            QVERIFY(w.takeFromMouth());
        } else if (name == "collect") {
            QVERIFY(w.putInMouth(w.newBlankCard()));
            QVERIFY(w.mouthToBox());
        } else if (name == "takeback") {
            QVERIFY(w.putInMouth(w.newBlankCard()));
            // The card leaves the way it came, so inserted 1 and taken 1 balance with nothing left
            // inside.
            QVERIFY(w.takeFromMouth());
        } else if (name == "place") {
            // Inserted counts 1 here without the mouth, and the card left on the reader balances
            // it.
            QVERIFY(w.putOnRfid(w.newBlankCard()));
        } else if (name == "refused") {
            // Only this first move succeeds, so issued stays 1 and the refused calls below must
            // change no counter while the card stays on the reader.
            QVERIFY(w.cartridgeToRfid());
            QVERIFY(!w.cartridgeToRfid()); // the reader is taken
            QVERIFY(!w.takeFromMouth());   // nothing in the mouth
            QVERIFY(!w.mouthToRfid());
            w.setCartridge(10, 10);        // a refill is no issue
        }
        QCOMPARE(w.issuedCount(), issued);
        QCOMPARE(w.insertedCount(), inserted);
        QCOMPARE(w.takenCount(), taken);
        QVERIFY(balances(w));
        // The serialised counters must report the same three totals as the accessors.
        const QJsonObject counters = w.toJson().value(QStringLiteral("counters")).toObject();
        QCOMPARE(counters.value(QStringLiteral("issued")).toInt(), issued);
        QCOMPARE(counters.value(QStringLiteral("inserted")).toInt(), inserted);
        QCOMPARE(counters.value(QStringLiteral("taken")).toInt(), taken);
    }

    // A card taken and inserted again counts both ways; reset starts over.
    void reinsertAndReset()
    {
        LaneWorld w;
        w.setCartridge(3, 3);
        QVERIFY(w.cartridgeToRfid());
        QVERIFY(w.rfidToMouth());
        // The taken card is kept so the same card can go back in. It then counts as inserted,
        // while issued and taken stay at 1.
        const SimCardPtr card = w.takeFromMouth();
        QVERIFY(card);
        QVERIFY(w.putInMouth(card));
        QVERIFY(w.mouthToRfid());
        QCOMPARE(w.issuedCount(), 1);
        QCOMPARE(w.takenCount(), 1);
        QCOMPARE(w.insertedCount(), 1);
        // 1 issued + 1 inserted = 1 taken + box 0 + reader 1.
        QVERIFY(balances(w));
        // Every counter must be zero after reset. The balance check then also needs the box, mouth
        // and reader to be empty.
        w.reset(3, 3);
        QCOMPARE(w.issuedCount() + w.takenCount() + w.insertedCount(), 0);
        QVERIFY(balances(w));
    }
};

QTEST_GUILESS_MAIN(TestLaneWorld)
#include "tst_laneworld.moc"

// The storage box: counting disposed cards, the fill level derived from the
// configured capacity, and the count kept in the settings store across
// restarts. Every test runs against a settings store in a temporary folder.
#include "core/config.h"
#include "terminal/storagebox.h"

#include "tests/support/logcapture.h"
#include "tests/support/settingssandbox.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <memory>

namespace {

// The signals of one box, counted.
struct Spies
{
    // Each spy connects to its signal when the Spies object is built, so it only records emissions
    // that come after that. Tests build Spies once the box holds its starting count, so signals
    // from the setup steps are not counted.
    explicit Spies(StorageBox& box)
        : count(&box, &StorageBox::countChanged),
          percent(&box, &StorageBox::levelPercentChanged),
          level(&box, &StorageBox::levelChanged),
          full(&box, &StorageBox::isFullChanged),
          capacity(&box, &StorageBox::capacityChanged)
    {
    }
    // Empties all five recorded lists at once, so a test can count afresh partway through without
    // building new spies.
    void clear()
    {
        count.clear();
        percent.clear();
        level.clear();
        full.clear();
        capacity.clear();
    }
    // The order here must match the initialiser list above. The capacity spy is checked apart from
    // the other four, because count changes are expected never to fire it.
    QSignalSpy count, percent, level, full, capacity;
};

// Opens the settings with the same organisation and application names that the box uses, so the
// test reads and writes the very store that holds the count. Each call returns a new QSettings
// object on that store.
QSettings store()
{
    return QSettings(StorageBox::Organization, StorageBox::Application);
}

} // namespace

// m_settings is declared first so that its sandbox exists before any member or test opens a store.
// m_dir holds the configuration file, and m_config is rebuilt for every test function and data
// row.
class TestStorageBox : public QObject
{
    Q_OBJECT

    SettingsSandbox m_settings; // before anything opens a store
    QTemporaryDir m_dir;
    std::unique_ptr<Config> m_config;

    // Writes the capacity straight into the configuration. The box's capacity() shows it at once,
    // but the fill level only follows at the next count change or through onConfigChanged.
    void setCapacity(const QVariant& value) { m_config->set(StorageBox::CapacityKey, value); }

private slots:
    // Runs once before all tests and stops the run early if the temporary folder or the settings
    // sandbox could not be made.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The user's real store must never be touched.
        QVERIFY(m_settings.isValid());
        // A store whose file lies outside the sandbox fails here, and the message prints the path
        // it actually used.
        QVERIFY2(store().fileName().startsWith(m_settings.path()), qPrintable(store().fileName()));
    }

    // Runs before every test function and every data row. It clears the persisted count and gives
    // the configuration a truncated file, so that a capacity written by an earlier row cannot
    // carry over.
    void init()
    {
        {
            QSettings s = store();
            // sync writes the cleared store to its file before any box of this test reads it.
            s.clear();
            s.sync();
        }
        // An empty file of our own, so the store starts from the defaults
        // given here.
        QFile file(m_dir.filePath("gui.conf"));
        // Truncate empties a file that an earlier test filled through setCapacity.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.close();
        // The defaults map supplies the capacity key, so a new box sees DefaultCapacity until a
        // test sets its own value.
        m_config.reset(new Config(m_dir.filePath("gui.conf"),
                                  {{StorageBox::CapacityKey, StorageBox::DefaultCapacity}}));
    }

    // Drops the configuration after each test so that init builds a fresh one from the empty file.
    void cleanup() { m_config.reset(); }

    // A new box on an empty store: count 0, default capacity 250, 0% and EMPTY. toString follows
    // the pattern "LEVEL (P%, C of N)".
    void freshStore()
    {
        StorageBox box(*m_config);
        QCOMPARE(box.count(), 0);
        QCOMPARE(box.capacity(), 250);
        QCOMPARE(box.levelPercent(), 0);
        QCOMPARE(box.level(), QStringLiteral("EMPTY"));
        QCOMPARE(box.isFull(), false);
        QCOMPARE(box.toString(), QStringLiteral("EMPTY (0%, 0 of 250)"));
        // Building a box alone does not write a count into the store.
        QVERIFY(!store().contains(StorageBox::CountKey));
    }

    // Percent is count*100/capacity, truncated. Levels: below 10 is EMPTY, 10–24 LOW, 25–74 OK,
    // 75–89 ALMOST_FULL, 90 and up FULL, and only FULL sets isFull. A capacity of 0, a negative
    // capacity or one that is not a number reads 0% and EMPTY.
    void levels_data()
    {
        QTest::addColumn<QVariant>("capacity");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("level");
        QTest::addColumn<bool>("full");

        // 24*100/250 = 9.6, truncated to 9, so the level stays EMPTY.
        QTest::newRow("9%") << QVariant(250) << 24 << 9 << "EMPTY" << false;
        QTest::newRow("10%") << QVariant(250) << 25 << 10 << "LOW" << false;
        QTest::newRow("24%") << QVariant(250) << 62 << 24 << "LOW" << false;
        // 63*100/250 = 25.2 → 25 gives OK, while the row above has 62 → 24.8 → 24, still LOW.
        QTest::newRow("25%") << QVariant(250) << 63 << 25 << "OK" << false;
        QTest::newRow("100 of 250") << QVariant(250) << 100 << 40 << "OK" << false;
        // 187*100/250 = 74.8 → 74, so this stays OK; 188 in the next row gives 75.2 → 75,
        // ALMOST_FULL.
        QTest::newRow("74% truncated") << QVariant(250) << 187 << 74 << "OK" << false;
        QTest::newRow("75%") << QVariant(250) << 188 << 75 << "ALMOST_FULL" << false;
        QTest::newRow("89%") << QVariant(250) << 224 << 89 << "ALMOST_FULL" << false;
        QTest::newRow("90%") << QVariant(250) << 225 << 90 << "FULL" << true;
        QTest::newRow("100%") << QVariant(250) << 250 << 100 << "FULL" << true;
        // The percent is not capped: 300 of 250 reads 120 and stays FULL.
        QTest::newRow("over capacity") << QVariant(250) << 300 << 120 << "FULL" << true;
        // A capacity of 0 gives 0% without dividing, and it draws no warning because 0 is a number
        // and not negative.
        QTest::newRow("capacity 0") << QVariant(0) << 300 << 0 << "EMPTY" << false;
        QTest::newRow("capacity 1") << QVariant(1) << 1 << 100 << "FULL" << true;
        // A numeric string converts: "10" gives 5*100/10 = 50, OK.
        QTest::newRow("capacity as text") << QVariant("10") << 5 << 50 << "OK" << false;
        QTest::newRow("negative capacity") << QVariant(-250) << 100 << 0 << "EMPTY" << false;
        // "many" does not convert, so capacity() reads 0 and the warning is logged.
        QTest::newRow("capacity not a number") << QVariant("many") << 100 << 0 << "EMPTY" << false;
        // With capacity 1 the expected percent is INT_MAX itself, so count*100 must not wrap to a
        // negative value.
        QTest::newRow("huge count") << QVariant(1) << std::numeric_limits<int>::max()
                                    << std::numeric_limits<int>::max() << "FULL" << true;
    }
    // The capacity is set before the box is built. The log is captured only after construction, so
    // the single expected warning must come from the incrCount call.
    void levels()
    {
        QFETCH(QVariant, capacity);
        QFETCH(int, count);
        QFETCH(int, percent);
        QFETCH(QString, level);
        QFETCH(bool, full);

        setCapacity(capacity);
        StorageBox box(*m_config);
        LogCapture log;
        // One call adds the whole count, so each row reaches its count in a single change.
        box.incrCount(count);

        QCOMPARE(box.count(), count);
        // capacity() returns the converted value as it is, even when that is negative or 0 from
        // text that is not a number, while the percent reads 0.
        QCOMPARE(box.capacity(), capacity.toInt());
        QCOMPARE(box.levelPercent(), percent);
        QCOMPARE(box.level(), level);
        QCOMPARE(box.isFull(), full);
        // toString shows that same raw capacity, so the -250 row prints "of -250".
        QCOMPARE(box.toString(), QStringLiteral("%1 (%2%, %3 of %4)")
                                     .arg(level).arg(percent).arg(count).arg(capacity.toInt()));

        bool number = false;
        const int value = capacity.toInt(&number);
        // Mirrors the box's rule: a capacity that fails to convert or is below zero is bad, while
        // 0 is not.
        const bool bad = !number || value < 0;
        // A bad capacity is expected to warn exactly once for the one change, and a good capacity
        // not at all.
        QCOMPARE(log.count(QtWarningMsg, "[StorageBox] WARN: Invalid storage box capacity : "
                                             + capacity.toString() + ". Fill level reads 0%"),
                 bad ? 1 : 0);
    }

    // A configuration with no defaults and an empty file has no capacity key, so the box falls
    // back to DefaultCapacity; 100 of 250 gives 40%.
    void missingCapacityUsesDefault()
    {
        QFile file(m_dir.filePath("bare.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.close();
        Config bare(file.fileName(), {});
        StorageBox box(bare);
        QCOMPARE(box.capacity(), StorageBox::DefaultCapacity);
        box.incrCount(100);
        QCOMPARE(box.levelPercent(), 40);
    }

    // Which signals one step fires, from a box holding `from` cards with
    // capacity 250 (10% per 25 cards).
    void signalsOnRealChangeOnly_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("to");
        QTest::addColumn<QList<int>>("emitted"); // count, percent, level, full

        // 0→1 keeps 1*100/250 = 0%, so only countChanged fires.
        QTest::newRow("add one, same percent") << 0 << "incr" << 1 << QList<int>{1, 0, 0, 0};
        // Adding zero changes nothing and fires nothing.
        QTest::newRow("add zero") << 5 << "incr0" << 5 << QList<int>{0, 0, 0, 0};
        // 2→3 moves from 0.8 → 0% to 1.2 → 1%, so the percent fires while the level stays EMPTY.
        QTest::newRow("percent, same level") << 2 << "incr" << 3 << QList<int>{1, 1, 0, 0};
        // 24→25 goes from 9% to 10%, which crosses from EMPTY into LOW.
        QTest::newRow("into LOW") << 24 << "incr" << 25 << QList<int>{1, 1, 1, 0};
        // 224→225 goes from 89% to 90%, so the level becomes FULL and isFull turns true.
        QTest::newRow("into FULL") << 224 << "incr" << 225 << QList<int>{1, 1, 1, 1};
        // 247→248 is 98%→99%, and the box stays FULL.
        QTest::newRow("FULL to FULL") << 247 << "incr" << 248 << QList<int>{1, 1, 0, 0};
        // Resetting from 240 (96%, FULL) changes all four values.
        QTest::newRow("reset when full") << 240 << "reset" << 0 << QList<int>{1, 1, 1, 1};
        QTest::newRow("reset when empty") << 0 << "reset" << 0 << QList<int>{0, 0, 0, 0};
        // 1→0 keeps 0%, so only the count changes.
        QTest::newRow("reset, few cards") << 1 << "reset" << 0 << QList<int>{1, 0, 0, 0};
        // Subtracting 10 from 3 stops at 0 instead of going negative, and 1% drops to 0%.
        QTest::newRow("below zero") << 3 << "decr10" << 0 << QList<int>{1, 1, 0, 0};
        // Already at 0, a negative step leaves the count unchanged and fires nothing.
        QTest::newRow("below zero from zero") << 0 << "decr10" << 0 << QList<int>{0, 0, 0, 0};
    }
    // The box reaches `from` before the spies exist, so only the signals of the action under test
    // are counted. incrCount with no argument adds one card.
    void signalsOnRealChangeOnly()
    {
        QFETCH(int, from);
        QFETCH(QString, action);
        QFETCH(int, to);
        QFETCH(QList<int>, emitted);

        StorageBox box(*m_config);
        box.incrCount(from);
        Spies spies(box);

        if (action == "incr")
            box.incrCount();
        else if (action == "incr0")
            box.incrCount(0);
        else if (action == "decr10")
            box.incrCount(-10);
        else
            box.resetCount();

        QCOMPARE(box.count(), to);
        QCOMPARE((QList<int>{spies.count.count(), spies.percent.count(), spies.level.count(),
                             spies.full.count()}),
                 emitted);
        // A count change never fires capacityChanged.
        QCOMPARE(spies.capacity.count(), 0);
    }

    // The count is written to the store on each change and read back when a new box is built on
    // the same configuration.
    void countPersistsAcrossInstances()
    {
        {
            StorageBox box(*m_config);
            box.incrCount();
            box.incrCount(224);
            // The store holds 1 + 224 = 225 while the first box still exists, so the value is
            // written at the change and not only when the box goes away.
            QCOMPARE(store().value(StorageBox::CountKey).toInt(), 225);
        }
        StorageBox again(*m_config);
        QCOMPARE(again.count(), 225);
        // 225*100/250 = 90, the FULL threshold.
        QCOMPARE(again.levelPercent(), 90);
        QCOMPARE(again.level(), QStringLiteral("FULL"));
        QCOMPARE(again.isFull(), true);

        again.resetCount();
        // After the reset the store reads 0, and a third box starts empty from it.
        QCOMPARE(store().value(StorageBox::CountKey).toInt(), 0);
        StorageBox third(*m_config);
        QCOMPARE(third.count(), 0);
        QCOMPARE(third.level(), QStringLiteral("EMPTY"));
    }

    // The box writes only when its own count changes and does not read the store again afterwards.
    void unchangedCountIsNotWritten()
    {
        StorageBox box(*m_config);
        box.resetCount();
        box.incrCount(0);
        // Resetting at 0 and adding zero do not create the key.
        QVERIFY(!store().contains(StorageBox::CountKey));

        // A value put there behind the box's back stays while the count
        // does not change.
        box.incrCount(3);
        {
            QSettings s = store();
            // The inner scope ends this QSettings object before the box acts again.
            s.setValue(StorageBox::CountKey, 99);
        }
        box.incrCount(0);
        // Adding zero leaves the value 99 written from outside in place.
        QCOMPARE(store().value(StorageBox::CountKey).toInt(), 99);
        box.incrCount();
        // The next real change writes the box's own 3+1 = 4, not 99+1.
        QCOMPARE(store().value(StorageBox::CountKey).toInt(), 4);
    }

    // A stored int or numeric text is taken as the count. Text that does not convert, an empty
    // string or a negative number starts from 0 and logs a warning.
    void storedValues_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("warned");

        QTest::newRow("number") << QVariant(12) << 12 << false;
        QTest::newRow("text of a number") << QVariant("30") << 30 << false;
        QTest::newRow("garbage") << QVariant("lots") << 0 << true;
        QTest::newRow("negative") << QVariant(-4) << 0 << true;
        QTest::newRow("empty text") << QVariant("") << 0 << true;
    }
    void storedValues()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, count);
        QFETCH(bool, warned);
        {
            QSettings s = store();
            s.setValue(StorageBox::CountKey, stored);
        }
        // The log is captured before the box is built, because the stored count is read, and
        // warned about, during construction.
        LogCapture log;
        StorageBox box(*m_config);
        QCOMPARE(box.count(), count);
        // Checks that the level follows the loaded count: 12 gives 4%, 30 gives 12%, and rejected
        // values give 0%.
        QCOMPARE(box.levelPercent(), count * 100 / 250);
        QCOMPARE(log.count(QtWarningMsg, "[StorageBox] WARN: Invalid stored card count : "
                                             + stored.toString() + ". Starting from 0"),
                 warned ? 1 : 0);

        // The next change replaces what was there.
        box.incrCount();
        // The first change overwrites a rejected stored value, so "lots" becomes 1.
        QCOMPARE(store().value(StorageBox::CountKey).toInt(), count + 1);
    }

    // Adding 5 to INT_MAX stays at INT_MAX instead of wrapping to a negative count.
    void countNeverWraps()
    {
        StorageBox box(*m_config);
        box.incrCount(std::numeric_limits<int>::max());
        box.incrCount(5);
        QCOMPARE(box.count(), std::numeric_limits<int>::max());
    }

    // A new capacity shows at the next change of the count, or at once
    // through the configuration handler.
    void capacityChange()
    {
        // Starts from 100 of 250 = 40%.
        StorageBox box(*m_config);
        box.incrCount(100);
        QCOMPARE(box.levelPercent(), 40);

        setCapacity(125);
        QCOMPARE(box.capacity(), 125);
        QCOMPARE(box.levelPercent(), 40);
        // Adding zero writes nothing but still recomputes the level from the new capacity:
        // 100*100/125 = 80, ALMOST_FULL.
        box.incrCount(0);
        QCOMPARE(box.levelPercent(), 80);
        QCOMPARE(box.level(), QStringLiteral("ALMOST_FULL"));

        Spies spies(box);
        // A change to an unrelated key does not fire capacityChanged.
        box.onConfigChanged({{"terminal/collectTimeoutSec", 30}});
        QCOMPARE(spies.capacity.count(), 0);

        setCapacity(100);
        // The configuration is set as well as named in the handler's map. 100 of 100 gives 100%,
        // so capacity, percent and full fire once each and the count does not.
        box.onConfigChanged({{StorageBox::CapacityKey, 100}});
        QCOMPARE(spies.capacity.count(), 1);
        QCOMPARE(spies.percent.count(), 1);
        QCOMPARE(spies.full.count(), 1);
        QCOMPARE(spies.count.count(), 0);
        QCOMPARE(box.levelPercent(), 100);
        QCOMPARE(box.isFull(), true);
    }

    // The box exposes its values as Qt properties under these names. 230*100/250 = 92 gives FULL.
    void properties()
    {
        StorageBox box(*m_config);
        box.incrCount(230);
        QCOMPARE(box.property("count").toInt(), 230);
        QCOMPARE(box.property("capacity").toInt(), 250);
        QCOMPARE(box.property("levelPercent").toInt(), 92);
        QCOMPARE(box.property("level").toString(), QStringLiteral("FULL"));
        QCOMPARE(box.property("isFull").toBool(), true);
        // Read-only to the screens.
        QVERIFY(!box.setProperty("count", 3));
        QCOMPARE(box.count(), 230);
    }
};

// Builds a QCoreApplication with no GUI and runs every private slot. The moc include is needed
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestStorageBox)
#include "tst_storagebox.moc"

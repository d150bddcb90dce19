/*
 * Checks EventManager's event log: loading only the newest thousand stored entries, dropping
 * entries thirty days old or older at start, pushing and trimming, clearing, filtering by name and
 * period, and persistence across instances. Fixtures are written straight into the store with the
 * same array keys the log reads, and storedSize reads the array length back, so file and memory
 * can be compared separately. events() is checked oldest first, while names() reads data(), the
 * filtered selection, which comes out newest first. init() gives each test a fresh folder and an
 * empty log capture, so files and log counts start from nothing.
 */
#include "core/config.h"
#include "gui/event.h"
#include "gui/eventlogin.h"
#include "gui/eventmanager.h"
#include "tests/gui/guitestenv.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

// One stored event as the fixture writer lays it out; Entry{name, timestamp} leaves the category
// at "General" and the description empty.
struct Entry
{
    QString name;
    QDateTime timestamp;
    QString category = QStringLiteral("General");
    QString description {};  // so that the fixtures may leave it out
};

// Writes the store the way the log itself does: one array, oldest first.
void writeFixture(const QString& path, const QList<Entry>& entries)
{
    // clear() drops whatever an earlier write left, so the array holds exactly the given entries
    // in the given order.
    QSettings store(path, QSettings::NativeFormat);
    store.clear();
    store.beginWriteArray("events", entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        store.setArrayIndex(i);
        store.setValue("category", entries.at(i).category);
        store.setValue("name", entries.at(i).name);
        store.setValue("desc", entries.at(i).description);
        store.setValue("timestamp", entries.at(i).timestamp);
    }
    store.endArray();
    // Flushed before returning, so an EventManager constructed next reads the complete file.
    store.sync();
}

// The array length as written in the file, read through a fresh QSettings so it reflects the file
// and not the log's memory; a missing file or array reads as 0.
int storedSize(const QString& path)
{
    QSettings store(path, QSettings::NativeFormat);
    const int n = store.beginReadArray("events");
    store.endArray();
    return n;
}

// Names in data() order, the selection the screens see: newest first and limited by any active
// filter, unlike events().
QStringList names(const EventManager& log)
{
    QStringList out;
    for (QObject* object : log.data().value<QList<QObject*>>())
        out << object->property("name").toString();
    return out;
}

} // namespace

class TestEventManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void loadKeepsNewestThousand();
    void purgeRemovesEntriesUpToTheCutOff();
    void pushLetsTheLogGrowToOneMoreThanALoad();
    void clearAll();
    void filters_data();
    void filters();
    void boundsOfAPeriodStayFixed();
    void entriesSurviveARestart();
    void fileBesideTheExecutableByDefault();

private:
    QString file() const { return m_dir->filePath("events.ini"); }
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<Config> m_config;
};

// captureLog starts collecting the logger's output for logCount and logText; the level and syslog
// output are set once because Logger is a single shared instance.
void TestEventManager::initTestCase()
{
    guitest::captureLog();
    manager::Logger::instance()->setSyslog(true);
    manager::Logger::instance()->setLevel(manager::Logger::LogInfo);
}

// Each test gets a new QTemporaryDir, and resetting the pointer deletes the previous one with its
// files, so events.ini never carries over; clearLog makes every logCount start from zero.
void TestEventManager::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_config.reset(new Config(m_dir->filePath("gui.conf"), {{"gui/locale", "en_US"}}));
    guitest::clearLog();
}

// Trace: 1500 entries one second apart from a day ago; only indices 500 to 1499 are kept, and the
// log line gives that range as from=500 to=1500, end exclusive. None is near the 30-day cut-off,
// so the file keeps all 1500 while memory holds 1000.
void TestEventManager::loadKeepsNewestThousand()
{
    const QDateTime base = QDateTime::currentDateTime().addDays(-1);
    QList<Entry> entries;
    for (int i = 0; i < 1500; ++i)
        entries << Entry{QStringLiteral("E%1").arg(i), base.addSecs(i)};
    writeFixture(file(), entries);

    EventManager log(*m_config, m_dir->path());
    QCOMPARE(log.events().size(), 1000);
    QCOMPARE(log.events().first()->name(), QString("E500"));
    QCOMPARE(log.events().last()->name(), QString("E1499"));
    QCOMPARE(guitest::logCount("[EventManager] Loading saved events : from=500 to=1500"), 1);
    // Nothing was old enough to go: the file is left as it was.
    QCOMPARE(storedSize(file()), 1500);
    // names() starts at E1499 while events() starts at E500: the selection runs newest first, the
    // list oldest first.
    QCOMPARE(names(log).first(), QString("E1499"));
}

// Trace of the cut-off: "old" lies three days before it and "at cut-off" exactly on it, and both
// go, so the boundary itself counts as old; "broken" has a null QDateTime and goes too, which
// makes the count 3; "younger", 60 s past the cut-off, stays.
void TestEventManager::purgeRemovesEntriesUpToTheCutOff()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime cutOff = now.addDays(-30);
    Entry broken{QStringLiteral("broken"), QDateTime()};
    writeFixture(file(), {Entry{"old", cutOff.addDays(-3)}, Entry{"at cut-off", cutOff}, broken,
                          Entry{"younger", cutOff.addSecs(60)}, Entry{"new", now.addSecs(-5)}});

    QScopedPointer<EventManager> log(new EventManager(*m_config, m_dir->path()));
    QCOMPARE(names(*log), (QStringList{"new", "younger"}));
    QCOMPARE(storedSize(file()), 2);
    // Only the text before the cut-off time is matched, since that time differs on every run.
    QCOMPARE(guitest::logCount("[EventManager] Deleted 3 event(s) older than "), 1);

    // A missing file: an empty log, a count of 0, and the selection announced.
    QFile::remove(file());
    guitest::clearLog();
    // Built over a missing file, the log must not create one: the check below shows the
    // constructor wrote nothing.
    log.reset(new EventManager(*m_config, m_dir->path()));
    QVERIFY(log->events().isEmpty());
    QCOMPARE(guitest::logCount("[EventManager] Deleted 0 event(s) older than "), 1);
    QVERIFY(!QFile::exists(file()));
}

// Starting from exactly 1000 loaded entries, the first push grows memory and file to 1001; the
// second push drops the oldest, E0, so both stay at 1001.
void TestEventManager::pushLetsTheLogGrowToOneMoreThanALoad()
{
    const QDateTime base = QDateTime::currentDateTime().addDays(-2);
    QList<Entry> entries;
    for (int i = 0; i < 1000; ++i)
        entries << Entry{QStringLiteral("E%1").arg(i), base.addSecs(i)};
    writeFixture(file(), entries);

    EventManager log(*m_config, m_dir->path());
    QSignalSpy changed(&log, &EventManager::dataChanged);
    log.push(new Event("General", "first push", QString(), QDateTime::currentDateTime()));
    QCOMPARE(log.events().size(), 1001);
    QCOMPARE(log.events().first()->name(), QString("E0"));
    QCOMPARE(storedSize(file()), 1001);

    // QPointer follows the dropped event without owning it and goes null only once that object is
    // deleted.
    QPointer<Event> oldest = log.events().first();
    log.push(new Event("General", "second push", QString(), QDateTime::currentDateTime()));
    QCOMPARE(log.events().size(), 1001);
    QCOMPARE(log.events().first()->name(), QString("E1"));
    QCOMPARE(log.events().last()->name(), QString("second push"));
    // One dataChanged per push, trimmed or not.
    QCOMPARE(changed.count(), 2);
    // Released once control is back in the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(oldest.isNull(), 5000);

    // Index trace: with E0 gone the file holds E1 to E999 at indices 0 to 998, "first push" at 999
    // and "second push" at 1000; a file that had only been appended to would show "first push"
    // here.
    QSettings store(file(), QSettings::NativeFormat);
    store.beginReadArray("events");
    store.setArrayIndex(1000);
    QCOMPARE(store.value("name").toString(), QString("second push"));
}

// On an empty log clear() emits nothing and creates no file; on a filled one it emits once and
// rewrites the file as an empty array instead of deleting it.
void TestEventManager::clearAll()
{
    EventManager empty(*m_config, m_dir->path());
    QSignalSpy emptyChanged(&empty, &EventManager::dataChanged);
    empty.clear();
    QCOMPARE(emptyChanged.count(), 0);
    QVERIFY(!QFile::exists(file()));

    empty.push(new Event("General", "one", QString(), QDateTime::currentDateTime()));
    empty.push(new Event("General", "two", QString(), QDateTime::currentDateTime()));
    QCOMPARE(storedSize(file()), 2);
    emptyChanged.clear();
    empty.clear();
    QCOMPARE(emptyChanged.count(), 1);
    QVERIFY(names(empty).isEmpty());
    QVERIFY(QFile::exists(file()));
    QCOMPARE(storedSize(file()), 0);
}

// A fixed "now" per row keeps day bounds independent of when the test runs; "expected" is the
// selection, newest first.
void TestEventManager::filters_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("period");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QStringList>("expected");

    // The fixture (see filters()), counted from the row's "now": "recent
    // login" ten minutes before, "recent logout" five minutes before, "start
    // of day" that day at midnight, "end of day" that day 23:59:59.500,
    // "yesterday" the day before at noon, "last week" three days before,
    // "long ago" twenty days before. Mid-June: no daylight saving change
    // lies near in any zone.
    const QDate day(2026, 6, 17);
    const QDateTime noon(day, QTime(12, 0));
    const QStringList all{"end of day", "recent logout", "recent login", "start of day",
                          "yesterday",  "last week",     "long ago"};

    // With no filter all seven show, "end of day" first although it lies after noon: entries in
    // the future are only hidden by a period.
    QTest::newRow("no filter") << QString() << QString() << noon << all;
    // Names match as case-insensitive substrings: "LOG" finds "login" and "logout", while "Login"
    // is not inside "recent logout".
    QTest::newRow("name, any case") << "LOG" << QString() << noon << QStringList{"recent logout", "recent login"};
    QTest::newRow("name, login only") << "Login" << QString() << noon << QStringList{"recent login"};
    QTest::newRow("name inside") << "day" << QString() << noon
                                 << QStringList{"end of day", "start of day", "yesterday"};
    // At noon "recent login" (11:50) and "recent logout" (11:55) fall in the hour; "end of day"
    // lies ahead of now and "start of day" twelve hours back.
    QTest::newRow("last hour") << QString() << "Last hour" << noon << QStringList{"recent logout", "recent login"};
    QTest::newRow("last 2 hours") << QString() << "Last 2 hours" << noon
                                  << QStringList{"recent logout", "recent login"};
    // "Today" runs from midnight to 23:59:59.000: "start of day" at 00:00 is in, "end of day" at
    // 23:59:59.500 is out.
    QTest::newRow("today ends at 23:59:59.000") << QString() << "Today" << noon
                                                << QStringList{"recent logout", "recent login", "start of day"};
    QTest::newRow("yesterday") << QString() << "Yesterday" << noon << QStringList{"yesterday"};
    // A week back reaches "last week" (three days) but not "long ago" (twenty days); a month back
    // takes both, and neither includes the future "end of day".
    QTest::newRow("last week") << QString() << "Last week" << noon
                               << QStringList{"recent logout", "recent login", "start of day", "yesterday",
                                              "last week"};
    QTest::newRow("last month") << QString() << "Last month" << noon
                                << QStringList{"recent logout", "recent login", "start of day", "yesterday",
                                               "last week", "long ago"};
    // Period labels match exactly: "today" is not recognised, so only the name filter applies, the
    // same result as "All history" below.
    QTest::newRow("lower-case period is no period") << "log" << "today" << noon
                                                    << QStringList{"recent logout", "recent login"};
    QTest::newRow("all history") << "log" << "All history" << noon << QStringList{"recent logout", "recent login"};

    // Just after midnight the start of the day lies in the last hours, and
    // the login ten minutes earlier belongs to the day before.
    const QDateTime early(day, QTime(0, 9));
    // At 00:09 "recent logout" is at 00:04 and "recent login" at 23:59 the day before, so newest
    // first the order is logout, start of day, login.
    QTest::newRow("last hour at 00:09") << QString() << "Last hour" << early
                                        << QStringList{"recent logout", "start of day", "recent login"};
    QTest::newRow("last 2 hours at 00:09") << QString() << "Last 2 hours" << early
                                           << QStringList{"recent logout", "start of day", "recent login"};
    QTest::newRow("today at 00:09") << QString() << "Today" << early << QStringList{"recent logout", "start of day"};
    // Yesterday at 00:09 holds the login from 23:59 and the entry from noon of the previous day.
    QTest::newRow("yesterday at 00:09") << QString() << "Yesterday" << early
                                        << QStringList{"recent login", "yesterday"};
    // Late in the evening the end of the day is only half a second ahead.
    const QDateTime late(day, QTime(23, 59, 59));
    // At 23:59:59 "end of day" is 0.5 s ahead of now, so the hour leaves it out; Today leaves it
    // out through its 23:59:59.000 end.
    QTest::newRow("last hour at 23:59:59") << QString() << "Last hour" << late
                                           << QStringList{"recent logout", "recent login"};
    QTest::newRow("today at 23:59:59") << QString() << "Today" << late
                                       << QStringList{"recent logout", "recent login", "start of day"};
    // A month's last day: a month back is the last day of the shorter month.
    const QDateTime monthEnd(QDate(2026, 7, 31), QTime(12, 0));
    // "long ago", on 11 July, lies after the month's start of 30 June, so it is in.
    QTest::newRow("last month on 31 July") << QString() << "Last month" << monthEnd
                                           << QStringList{"recent logout", "recent login", "start of day",
                                                          "yesterday", "last week", "long ago"};
}

// Each row builds the same seven entries; "recent login" is an EventLogin and filters like the
// plain events.
void TestEventManager::filters()
{
    QFETCH(QString, name);
    QFETCH(QString, period);
    QFETCH(QDateTime, now);
    QFETCH(QStringList, expected);

    const QDate today = now.date();
    EventManager log(*m_config, m_dir->path());
    // Pushed out of time order: the selection is sorted, newest first.
    log.push(new Event("General", "yesterday", QString(), QDateTime(today.addDays(-1), QTime(12, 0))));
    log.push(new EventLogin("General", "recent login", QString(), now.addSecs(-600)));
    log.push(new Event("General", "long ago", QString(), now.addDays(-20)));
    log.push(new Event("General", "end of day", QString(), QDateTime(today, QTime(23, 59, 59, 500))));
    log.push(new Event("General", "last week", QString(), now.addDays(-3)));
    log.push(new Event("General", "recent logout", QString(), now.addSecs(-300)));
    log.push(new Event("General", "start of day", QString(), QDateTime(today, QTime(0, 0))));

    QSignalSpy changed(&log, &EventManager::dataChanged);
    // Three dataChanged follow: one from applyFilter and one from each applyFilterPeriod, even for
    // an empty name or an unrecognised label.
    log.applyFilter(name);
    // A period first set and then replaced: the last one holds.
    log.applyFilterPeriod("Last hour", now);
    log.applyFilterPeriod(period, now);
    QCOMPARE(changed.count(), 3);
    QCOMPARE(names(log), expected);
    // The period is logged as given, empty or unknown labels included, so each row finds its own
    // label followed by a newline.
    QVERIFY(guitest::logText().contains(("[EventManager] Filtering (period) : " + period + "\n").toUtf8()));
}

// The bounds of "Last hour" are taken when the period is chosen: a later
// entry stamped after them is kept but not shown.
void TestEventManager::boundsOfAPeriodStayFixed()
{
    EventManager log(*m_config, m_dir->path());
    log.applyFilterPeriod("Last hour");
    log.push(new Event("General", "inside", QString(), QDateTime::currentDateTime().addSecs(-60)));
    log.push(new Event("General", "after the bound", QString(), QDateTime::currentDateTime().addSecs(60)));
    QCOMPARE(names(log), QStringList{"inside"});
    // events() still holds both entries; only the selection leaves out the one stamped after the
    // period's end.
    QCOMPARE(log.events().size(), 2);
    log.applyFilterPeriod("All history");
    // With no period both show, newest first.
    QCOMPARE(names(log), (QStringList{"after the bound", "inside"}));
}

void TestEventManager::entriesSurviveARestart()
{
    const QDateTime stamp = QDateTime::currentDateTime().addSecs(-30);
    {
        // The inner scope destroys this log before the second one reads the same file.
        EventManager log(*m_config, m_dir->path());
        log.push(new EventLogin("General", "Maintenance login", "User ID : 0\nFirst name : ZARN", stamp));
    }
    EventManager log(*m_config, m_dir->path());
    QCOMPARE(log.events().size(), 1);
    const Event* event = log.events().first();
    // The reloaded entry is a plain Event although an EventLogin was pushed: category, name,
    // description and timestamp come back, the subclass does not.
    QCOMPARE(event->metaObject(), &Event::staticMetaObject);
    QCOMPARE(event->category(), QString("General"));
    QCOMPARE(event->name(), QString("Maintenance login"));
    QCOMPARE(event->description(), QString("User ID : 0\nFirst name : ZARN"));
    // Exact equality: the timestamp with its milliseconds and the two-line description pass
    // through the store unchanged.
    QCOMPARE(event->timestamp(), stamp);
    QCOMPARE(log.data().typeName(), "QList<QObject*>");
}

// Without a folder argument the file is events.ini in the application directory; building and
// destroying a log with no push must leave no file there. The file is removed first so a leftover
// from an earlier run cannot decide the check.
void TestEventManager::fileBesideTheExecutableByDefault()
{
    const QString expected = QCoreApplication::applicationDirPath() + "/events.ini";
    QFile::remove(expected);
    {
        EventManager log(*m_config);
        QCOMPARE(log.filePath(), expected);
    }
    QVERIFY(!QFile::exists(expected));
}

QTEST_MAIN(TestEventManager)
#include "tst_eventmanager.moc"

// The safe save of a whole settings file: a replacement that a settings
// object of this process reads afresh even when it was written within the
// same clock tick, links followed to the file at their end, and what a crash
// left behind cleared at the next save.
#include "core/settingsfile.h"

#include "tests/support/logcapture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 modifiedMs(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool setModifiedMs(const QString& path, qint64 ms)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(ms / 1000);
    times[1].tv_nsec = long(ms % 1000) * 1000000;
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// What a settings object opened now reads for one key: through the cache the
// settings class keeps by file name.
QString readValue(const QString& path, const QString& key)
{
    return QSettings(path, QSettings::IniFormat).value(key).toString();
}

bool saveCount(const QString& path, int count)
{
    return SettingsFile::save(
        path, QSettings::IniFormat, [count](QSettings& s) { s.setValue(QStringLiteral("count"), count); },
        QStringLiteral("[Test]"));
}

} // namespace

class TestSettingsFile : public QObject
{
    Q_OBJECT

private slots:
    void replacementTimes_data();
    void replacementTimes();
    void sameTimeReadsNew();
    void saveAfterSameTick();
    void linkChains_data();
    void linkChains();
    void leftoversCleared();
};

// Where the replacement's own time stands against the old file's, and the
// time it gets: past the old one when equal or just earlier, its own when
// later or well earlier (a clock set back).
void TestSettingsFile::replacementTimes_data()
{
    QTest::addColumn<qint64>("offset"); // replacement's time minus the old file's
    QTest::addColumn<bool>("moved");

    QTest::newRow("same millisecond") << qint64(0) << true;
    QTest::newRow("one millisecond earlier") << qint64(-1) << true;
    QTest::newRow("just under a second earlier") << qint64(-999) << true;
    QTest::newRow("a second earlier: clock set back") << qint64(-1000) << false;
    QTest::newRow("an hour earlier: clock set back") << qint64(-3600 * 1000) << false;
    QTest::newRow("later") << qint64(1) << false;
}

void TestSettingsFile::replacementTimes()
{
    QFETCH(qint64, offset);
    QFETCH(bool, moved);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString old = dir.filePath(QStringLiteral("old.conf"));
    const QString replacement = dir.filePath(QStringLiteral("new.conf"));
    QVERIFY(writeFile(old, "[General]\ncount=12\n"));
    QVERIFY(writeFile(replacement, "[General]\ncount=13\n"));
    const qint64 base = QDateTime::currentMSecsSinceEpoch() - 10000;
    QVERIFY(setModifiedMs(old, base));
    QVERIFY(setModifiedMs(replacement, base + offset));

    SettingsFile::stampAfter(old, replacement);
    QCOMPARE(modifiedMs(replacement), moved ? base + 1 : base + offset);
    QCOMPARE(modifiedMs(old), base);
}

// A store replaced by a file of the same size and the same modification
// time: a settings object opened afterwards in this process reads the new
// content once the time is put apart, and the old one (the cache) without.
void TestSettingsFile::sameTimeReadsNew()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("store.conf"));
    const QString next = dir.filePath(QStringLiteral("store.conf.next"));
    const qint64 base = QDateTime::currentMSecsSinceEpoch() - 10000;

    const auto replace = [&](const QByteArray& content, bool stamp) {
        if (!writeFile(next, content) || !setModifiedMs(next, base))
            return false;
        if (stamp)
            SettingsFile::stampAfter(path, next);
        return ::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()) == 0;
    };

    QVERIFY(writeFile(path, "[General]\ncount=12\n"));
    QVERIFY(setModifiedMs(path, base));
    QCOMPARE(readValue(path, QStringLiteral("count")), QStringLiteral("12")); // now in the cache

    // Without the stamp the cache answers: what the mend is for.
    QVERIFY(replace("[General]\ncount=13\n", false));
    QVERIFY(setModifiedMs(path, base));
    QCOMPARE(readValue(path, QStringLiteral("count")), QStringLiteral("12"));

    QVERIFY(replace("[General]\ncount=14\n", true));
    QCOMPARE(readValue(path, QStringLiteral("count")), QStringLiteral("14"));
}

// Through the whole save: the old file's time is set just ahead of the
// clock, as saves within one tick leave it, and the value saved next has the
// same size. The new file's time goes past the old one, and every read after
// each save sees what was saved.
void TestSettingsFile::saveAfterSameTick()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("count.conf"));
    QVERIFY(saveCount(path, 12));
    for (int count = 13; count < 20; ++count) {
        QCOMPARE(readValue(path, QStringLiteral("count")), QString::number(count - 1));
        QVERIFY(setModifiedMs(path, QDateTime::currentMSecsSinceEpoch() + 100));
        const qint64 before = modifiedMs(path);
        QVERIFY(saveCount(path, count));
        QVERIFY(modifiedMs(path) > before);
    }
    QCOMPARE(readValue(path, QStringLiteral("count")), QStringLiteral("19"));

    // A file well ahead of the clock (set back since) is not chased: the
    // replacement keeps its own time.
    QVERIFY(setModifiedMs(path, QDateTime::currentMSecsSinceEpoch() + 3600 * 1000));
    QVERIFY(saveCount(path, 20));
    QVERIFY(modifiedMs(path) <= QDateTime::currentMSecsSinceEpoch());
    QCOMPARE(readValue(path, QStringLiteral("count")), QStringLiteral("20"));
}

// Links, named by where they point from the file named, relative to the
// folder. The file at the end of the chain is replaced; every link stays.
// A chain that loops fails the save and keeps the old file.
void TestSettingsFile::linkChains_data()
{
    QTest::addColumn<QStringList>("links"); // "link>target", made in order
    QTest::addColumn<QString>("end");       // the file replaced; empty: the save fails

    QTest::newRow("no link") << QStringList{} << QStringLiteral("gui.conf");
    QTest::newRow("one link") << QStringList{"gui.conf>real/gui.conf"} << QStringLiteral("real/gui.conf");
    QTest::newRow("two links") << QStringList{"gui.conf>a/link2", "a/link2>../real/gui.conf"}
                               << QStringLiteral("real/gui.conf");
    QTest::newRow("two links, absolute") << QStringList{"gui.conf>@/a/link2", "a/link2>@/real/gui.conf"}
                                         << QStringLiteral("real/gui.conf");
    QTest::newRow("link to a missing file") << QStringList{"gui.conf>real/gui.conf"}
                                            << QStringLiteral("real/gui.conf");
    QTest::newRow("loop") << QStringList{"gui.conf>a/link2", "a/link2>../gui.conf"} << QString();
    QTest::newRow("link to itself") << QStringList{"gui.conf>gui.conf"} << QString();
}

void TestSettingsFile::linkChains()
{
    QFETCH(QStringList, links);
    QFETCH(QString, end);
    const bool missingEnd = QByteArray(QTest::currentDataTag()).contains("missing");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("gui.conf"));
    if (!end.isEmpty() && !missingEnd)
        QVERIFY(writeFile(dir.filePath(end), "[General]\ncount=1\n"));
    for (const QString& link : links) {
        const QStringList parts = link.split(QLatin1Char('>'));
        QString target = parts.at(1);
        target.replace(QLatin1Char('@'), dir.path());
        const QString from = dir.filePath(parts.at(0));
        QDir().mkpath(QFileInfo(from).path());
        QVERIFY2(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(from).constData()) == 0,
                 qPrintable(link));
    }

    LogCapture log;
    const bool saved = saveCount(name, 2);
    QCOMPARE(saved, !end.isEmpty());
    for (const QString& link : links)
        QVERIFY2(QFileInfo(dir.filePath(link.section(QLatin1Char('>'), 0, 0))).isSymLink(), qPrintable(link));
    if (end.isEmpty()) {
        QCOMPARE(log.count(QtCriticalMsg, "[Test] ERROR: Could not save " + name +
                                              " : its links loop or lead too far. The previous file is kept"),
                 1);
        const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
        QVERIFY2(left.filter(QStringLiteral(".new")).isEmpty() && left.filter(QStringLiteral(".chk")).isEmpty(),
                 qPrintable(left.join(' ')));
        return;
    }
    QCOMPARE(readFile(dir.filePath(end)), QByteArray("[General]\ncount=2\n"));
    QVERIFY(!QFileInfo(dir.filePath(end)).isSymLink());
    QCOMPARE(readValue(name, QStringLiteral("count")), QStringLiteral("2"));
}

// Temporary files of a save cut short, beside the file at the end of the
// link: the next save removes them; files of other names stay.
void TestSettingsFile::leftoversCleared()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString real = dir.filePath(QStringLiteral("real/gui.conf"));
    QVERIFY(writeFile(real, "[General]\ncount=1\n"));
    QVERIFY(QFile::link(real, dir.filePath(QStringLiteral("gui.conf"))));
    const QStringList stale{"gui.conf.a1B2c3.new", "gui.conf.Zz9Yy8.chk"};
    const QStringList kept{"gui.conf.new", "gui.conf.a1B2c3.old", "other.conf.a1B2c3.new", "gui.conf.toolong1.new",
                           "xgui.conf.a1B2c3.chk"};
    for (const QString& file : stale + kept)
        QVERIFY(writeFile(dir.filePath(QStringLiteral("real/") + file), "[General]\ncount=0\n"));
    // Beside the link, not the resolved file: not this file's leftovers.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("gui.conf.q1w2e3.new")), "x"));

    QVERIFY(saveCount(dir.filePath(QStringLiteral("gui.conf")), 2));
    QStringList expected = kept;
    expected << QStringLiteral("gui.conf");
    expected.sort();
    QCOMPARE(QDir(dir.filePath(QStringLiteral("real"))).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             expected);
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("gui.conf.q1w2e3.new"))));
    QCOMPARE(readFile(real), QByteArray("[General]\ncount=2\n"));
}

QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"

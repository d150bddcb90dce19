// The safe save of a whole settings file: a replacement that a settings
// object of this process reads afresh even when it was written within the
// same clock tick, links followed to the file at their end as the system
// follows them, what a crash left behind cleared at the next save, and the
// mode of the file saved.
#include "core/settingsfile.h"

#include "tests/support/logcapture.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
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
    void modes_data();
    void modes();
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
// folder; an entry without ">" is a folder made first. The file at the end
// of the chain, as the system reaches it, is replaced; every link stays. A
// chain that loops or cannot be followed fails the save, keeps the old file
// and says why.
void TestSettingsFile::linkChains_data()
{
    QTest::addColumn<QString>("name");      // the file saved
    QTest::addColumn<QStringList>("links"); // "link>target" or a folder, made in order
    QTest::addColumn<QString>("end");       // the file replaced; empty: the save fails
    QTest::addColumn<QString>("why");       // when it fails

    const QString conf = QStringLiteral("gui.conf");
    const QString loop = QStringLiteral("its links loop or lead too far");
    const QString unreachable = QStringLiteral("its links lead through a folder that cannot be reached");
    QTest::newRow("no link") << conf << QStringList{} << conf << QString();
    QTest::newRow("one link") << conf << QStringList{"gui.conf>real/gui.conf"} << "real/gui.conf" << QString();
    QTest::newRow("two links") << conf << QStringList{"gui.conf>a/link2", "a/link2>../real/gui.conf"}
                               << "real/gui.conf" << QString();
    QTest::newRow("two links, absolute") << conf << QStringList{"gui.conf>@/a/link2", "a/link2>@/real/gui.conf"}
                                         << "real/gui.conf" << QString();
    QTest::newRow("link to a missing file") << conf << QStringList{"gui.conf>real/gui.conf"} << "real/gui.conf"
                                            << QString();
    // A ".." climbs from the folder the link really stands in.
    QTest::newRow("'..' in a link under a linked folder")
        << "x/current/gui.conf" << QStringList{"x/releases/1/gui.conf>../../shared/gui.conf", "x/current>releases/1"}
        << "x/shared/gui.conf" << QString();
    QTest::newRow("'..' in a link reached through a linked folder")
        << conf
        << QStringList{"gui.conf>x/current/gui.conf", "x/releases/1/gui.conf>../../shared/gui.conf",
                       "x/current>releases/1"}
        << "x/shared/gui.conf" << QString();
    QTest::newRow("'..' after a linked folder within the target")
        << conf << QStringList{"x/releases/1", "x/current>releases/1", "gui.conf>x/current/../shared/gui.conf"}
        << "x/releases/shared/gui.conf" << QString();
    QTest::newRow("loop") << conf << QStringList{"gui.conf>a/link2", "a/link2>../gui.conf"} << QString() << loop;
    QTest::newRow("link to itself") << conf << QStringList{"gui.conf>gui.conf"} << QString() << loop;
    QTest::newRow("folders linked in a loop")
        << conf << QStringList{"a>b", "b>a", "gui.conf>a/gui.conf"} << QString() << unreachable;
    QTest::newRow("dangling folder link") << conf << QStringList{"a>gone", "gui.conf>a/gui.conf"} << QString()
                                          << unreachable;
    QTest::newRow("'..' out of a missing folder") << conf << QStringList{"gui.conf>missing/../real/gui.conf"}
                                                  << QString() << unreachable;
}

void TestSettingsFile::linkChains()
{
    QFETCH(QString, name);
    QFETCH(QStringList, links);
    QFETCH(QString, end);
    QFETCH(QString, why);
    const bool missingEnd = QByteArray(QTest::currentDataTag()).contains("missing");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString named = dir.filePath(name);
    if (!end.isEmpty() && !missingEnd)
        QVERIFY(writeFile(dir.filePath(end), "[General]\ncount=1\n"));
    QStringList linkNames;
    for (const QString& link : links) {
        const QStringList parts = link.split(QLatin1Char('>'));
        const QString from = dir.filePath(parts.at(0));
        QVERIFY(QDir().mkpath(parts.size() == 1 ? from : QFileInfo(from).path()));
        if (parts.size() == 1)
            continue;
        QString target = parts.at(1);
        target.replace(QLatin1Char('@'), dir.path());
        QVERIFY2(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(from).constData()) == 0,
                 qPrintable(link));
        linkNames << parts.at(0);
    }
    const auto entries = [&] {
        QStringList all;
        QDirIterator it(dir.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            all << it.next().mid(dir.path().size() + 1);
        all.sort();
        return all;
    };
    const QStringList before = entries();

    LogCapture log;
    const bool saved = saveCount(named, 2);
    QCOMPARE(saved, !end.isEmpty());
    for (const QString& link : linkNames)
        QVERIFY2(QFileInfo(dir.filePath(link)).isSymLink(), qPrintable(link));
    if (end.isEmpty()) {
        QCOMPARE(log.count(QtCriticalMsg,
                           "[Test] ERROR: Could not save " + named + " : " + why + ". The previous file is kept"),
                 1);
        // Nothing made or left anywhere.
        QCOMPARE(entries(), before);
        return;
    }
    QCOMPARE(readFile(dir.filePath(end)), QByteArray("[General]\ncount=2\n"));
    QVERIFY(!QFileInfo(dir.filePath(end)).isSymLink());
    QCOMPARE(readValue(named, QStringLiteral("count")), QStringLiteral("2"));
    // No file but the one replaced (or created, with its folder) is new.
    QStringList expected = before;
    if (missingEnd)
        expected << QFileInfo(end).path() << end;
    expected.sort();
    QCOMPARE(entries(), expected);
}

// Temporary files of a save cut short, beside the file at the end of the
// link: the next save removes the regular files of exactly its own form;
// files of other names, and a link, pipe or folder of that form, stay. Those
// of the earlier form without the marker cannot be told from an operator's
// "gui.conf.backup.new" and stay too.
void TestSettingsFile::leftoversCleared()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString real = dir.filePath(QStringLiteral("real/gui.conf"));
    QVERIFY(writeFile(real, "[General]\ncount=1\n"));
    QVERIFY(QFile::link(real, dir.filePath(QStringLiteral("gui.conf"))));
    const QStringList stale{"gui.conf.savetmp-a1B2c3.new", "gui.conf.savetmp-Zz9Yy8.chk"};
    const QStringList kept{"gui.conf.new",
                           "gui.conf.backup.new",
                           "gui.conf.a1B2c3.new",
                           "gui.conf.Zz9Yy8.chk",
                           "gui.conf.savetmp-a1B2c3.old",
                           "gui.conf.savetmp-a1B2c.new",
                           "gui.conf.savetmp-a1B2c3d.new",
                           "gui.conf.savetmp-a1B2c3.new.x",
                           "gui.conf.savetmp-.a1B2c3.new",
                           "other.conf.savetmp-a1B2c3.new",
                           "xgui.conf.savetmp-a1B2c3.chk",
                           "operator.conf"};
    const QString folder = dir.filePath(QStringLiteral("real/"));
    for (const QString& file : stale + kept)
        QVERIFY(writeFile(folder + file, "[General]\ncount=0\n"));
    const QStringList special{"gui.conf.savetmp-L1nk00.new", "gui.conf.savetmp-F1f000.chk",
                              "gui.conf.savetmp-D1r000.new"};
    QVERIFY(QFile::link(folder + "operator.conf", folder + special.at(0)));
    QCOMPARE(::mkfifo(QFile::encodeName(folder + special.at(1)).constData(), 0600), 0);
    QVERIFY(QDir().mkpath(folder + special.at(2)));
    // Beside the link, not the resolved file: not this file's leftovers.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("gui.conf.savetmp-q1w2e3.new")), "x"));

    QVERIFY(saveCount(dir.filePath(QStringLiteral("gui.conf")), 2));
    QStringList expected = kept + special;
    expected << QStringLiteral("gui.conf");
    expected.sort();
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                    QDir::Name),
             expected);
    QCOMPARE(readFile(folder + "operator.conf"), QByteArray("[General]\ncount=0\n"));
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("gui.conf.savetmp-q1w2e3.new"))));
    QCOMPARE(readFile(real), QByteArray("[General]\ncount=2\n"));
}

// The mode of the saved file: a new file is the owner's alone where it holds
// secrets, as the umask allows otherwise; a file that exists keeps its own,
// also at the end of a link.
void TestSettingsFile::modes_data()
{
    QTest::addColumn<int>("existing"); // -1: no file yet
    QTest::addColumn<bool>("ownerOnly");
    QTest::addColumn<bool>("linked");
    QTest::addColumn<int>("expected"); // -1: 0666 less the umask

    QTest::newRow("new") << -1 << false << false << -1;
    QTest::newRow("new, owner only") << -1 << true << false << 0600;
    QTest::newRow("new through a link, owner only") << -1 << true << true << 0600;
    QTest::newRow("readable by all, owner only asked") << 0644 << true << false << 0644;
    QTest::newRow("readable by the group") << 0640 << false << false << 0640;
    QTest::newRow("readable by others only") << 0604 << true << false << 0604;
    QTest::newRow("owner's alone") << 0600 << false << false << 0600;
    QTest::newRow("read-only for all") << 0444 << true << false << 0444;
    QTest::newRow("group-writable through a link") << 0664 << true << true << 0664;
}

void TestSettingsFile::modes()
{
    QFETCH(int, existing);
    QFETCH(bool, ownerOnly);
    QFETCH(bool, linked);
    QFETCH(int, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("gui.conf"));
    const QString file = linked ? dir.filePath(QStringLiteral("real/gui.conf")) : name;
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    if (linked)
        QVERIFY(QFile::link(file, name));
    if (existing >= 0) {
        QVERIFY(writeFile(file, "[General]\ncount=1\n"));
        QCOMPARE(::chmod(QFile::encodeName(file).constData(), mode_t(existing)), 0);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    if (expected < 0)
        expected = int(0666 & ~mask);

    QVERIFY(SettingsFile::save(
        name, QSettings::IniFormat, [](QSettings& s) { s.setValue(QStringLiteral("count"), 2); },
        QStringLiteral("[Test]"), ownerOnly ? SettingsFile::Access::OwnerOnly : SettingsFile::Access::Shared));
    struct stat st;
    QCOMPARE(::lstat(QFile::encodeName(file).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(int(st.st_mode & 077), expected & 077);
    QCOMPARE(int(st.st_mode & 07777), expected);
    QVERIFY(!linked || QFileInfo(name).isSymLink());
}

QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"

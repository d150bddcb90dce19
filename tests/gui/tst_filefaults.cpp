// Files that a save must never empty: the configuration, the event log, the
// storage box's count store and the back office's API key store. A save that
// cannot complete (immutable file, a folder in its place, a full disk) leaves
// the old file as it was and says so; once mended the next save goes through.
// A key that cannot be stored is kept for the run, so the lane goes Online.

#include "core/config.h"
#include "gui/eventmanager.h"
#include "tests/backend/cardbofixture.h"
#include "tests/support/immutablefiles.h"
#include "tests/support/logcapture.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

using Backend::CardBO;

namespace
{

// Creates missing parent folders first, as the box and key stores sit two levels down, truncates,
// and reports success only when every byte was written.
bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// A missing or unreadable path gives an empty array, so a comparison with saved content fails
// instead of stopping the test.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Outcome of one child run; exitCode stays -1 when the child timed out or did not exit normally,
// and after a timeout both outputs stay empty.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the helper program named by the build macro with the store kind, the folder and the value
// to save; the size limit is passed as a fourth argument only when positive. A child still running
// after 30 s is killed and the default Run returned, which fails the exit-code check.
Run runChild(const QString& kind, const QString& dir, const QString& value, qint64 limit = 0)
{
    QStringList args{kind, dir, value};
    if (limit > 0)
        args << QString::number(limit);
    QProcess child;
    child.start(QStringLiteral(KVET_FILEFAULTCHILD), args);
    Run run;
    if (!child.waitForFinished(30000)) {
        child.kill();
        child.waitForFinished(5000);
        return run;
    }
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    run.out = child.readAllStandardOutput();
    run.err = child.readAllStandardError();
    return run;
}

// Where each kind's store lives under the test folder; "apikey", and any kind not named here, map
// to the key store.
QString storePath(const QString& kind, const QDir& dir)
{
    if (kind == QLatin1String("config"))
        return dir.filePath(QStringLiteral("gui.conf"));
    if (kind == QLatin1String("events"))
        return dir.filePath(QStringLiteral("events.ini"));
    if (kind == QLatin1String("box"))
        return dir.filePath(QStringLiteral("settings/zarn/kvet-terminal-ui.conf"));
    return dir.filePath(QStringLiteral("settings/zarn/kvet-card-bo.conf"));
}

// The line of the store that shows the value saved last.
QByteArray marker(const QString& kind, const QString& value)
{
    // For the key store the value is repeated 300 times, so "111" gives a 900-byte key, above the
    // 512-byte limit of the full-disk case.
    if (kind == QLatin1String("config"))
        return "locale=" + value.toUtf8();
    if (kind == QLatin1String("events"))
        return "name=" + value.toUtf8();
    if (kind == QLatin1String("box"))
        return "count=" + value.toUtf8();
    return "apiKey=" + value.repeated(300).toUtf8();
}

// Not the application's key: the count store must keep it through saves.
const QByteArray Padding = "[pad]\ntext=" + QByteArray(1000, 'q') + "\n";

} // namespace

class TestFileFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fileFaults_data();
    void fileFaults();
    void startWarnings_data();
    void startWarnings();
    void linkedFileStaysLinked();
    void keyKeptForTheRun_data();
    void keyKeptForTheRun();

private:
    TlsFixture m_tls;
};

// QSKIP in initTestCase skips every test of the class, keyKeptForTheRun included, since its
// immutable row needs the flag too. The TLS fixture is made once and shared by every
// keyKeptForTheRun row.
void TestFileFaults::initTestCase()
{
    QVERIFY2(m_tls.create(), qPrintable(m_tls.errorString()));
    if (!ImmutableFiles::supported())
        QSKIP("chattr +i does not work here (needs root and a file system that keeps the flag)");
}

// Every kind meets every fault: 4 × 3 = 12 rows, named like "box, full disk".
void TestFileFaults::fileFaults_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fault");
    for (const char* kind : {"config", "events", "box", "apikey"})
        for (const char* fault : {"immutable", "folder", "full disk"})
            QTest::addRow("%s, %s", kind, fault) << QString::fromLatin1(kind) << QString::fromLatin1(fault);
}

// Three child runs per row: "111" makes a good store, "222" must fail under the fault and leave
// that store untouched, "333" must succeed once the fault is mended.
void TestFileFaults::fileFaults()
{
    QFETCH(QString, kind);
    QFETCH(QString, fault);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    const QString path = storePath(kind, dir);
    // The box store starts with a foreign [pad] group of over 1000 bytes, whose survival is
    // checked after the mended save.
    if (kind == QLatin1String("box"))
        QVERIFY(writeFile(path, Padding));

    Run run = runChild(kind, dir.path(), QStringLiteral("111"));
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(!run.err.contains("ERROR"), run.err.constData());
    const QByteArray good = readFile(path);
    QVERIFY2(good.contains(marker(kind, QStringLiteral("111"))), good.constData());

    ImmutableFiles immutable;
    qint64 limit = 0;
    // Each fault blocks the save in its own way: the immutable flag refuses writes, a folder takes
    // the file's name, and in the full-disk case the child gets a 512-byte limit, below the size
    // of every store.
    if (fault == QLatin1String("immutable")) {
        QVERIFY(immutable.set(path));
    } else if (fault == QLatin1String("folder")) {
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
    } else {
        limit = 512; // each store is larger than that with the new value
        QVERIFY(good.size() > limit);
    }

    run = runChild(kind, dir.path(), QStringLiteral("222"), limit);
    QCOMPARE(run.exitCode, 0);
    // The failure is reported on stderr with the store's path, yet the child still exits 0: a
    // failed save does not end the program.
    QVERIFY2(run.err.contains(("ERROR: Could not save " + path).toUtf8()), run.err.constData());
    QVERIFY2(run.err.contains("The previous file is kept"), run.err.constData());
    // In the folder case the folder must still stand; otherwise the file must equal the first save
    // byte for byte.
    if (fault == QLatin1String("folder"))
        QVERIFY(QFileInfo(path).isDir());
    else
        QCOMPARE(readFile(path), good);
    // Nothing left beside it.
    const QStringList beside =
        QDir(QFileInfo(path).path())
            .entryList({QFileInfo(path).fileName() + QStringLiteral(".*")}, QDir::AllEntries | QDir::Hidden);
    // Any entry named after the store plus a dot, hidden ones included, counts as a leftover of
    // the failed save.
    QVERIFY2(beside.isEmpty(), qPrintable(beside.join(' ')));
    // The child prints the key it holds on stdout, which shows the 900-byte key was kept in memory
    // while no stderr text carries it.
    if (kind == QLatin1String("apikey")) {
        const QByteArray key = QByteArray("222").repeated(300);
        QVERIFY(run.out.contains("apiKey " + key));
        QVERIFY2(!run.err.contains(key), "the key reached the log");
        QVERIFY(run.err.contains("keeping it in memory until the program ends"));
    }

    // Mending: the flag is cleared and the folder removed, so the third save meets a normal file
    // system.
    immutable.clear();
    if (fault == QLatin1String("folder"))
        QVERIFY(QDir().rmdir(path));
    run = runChild(kind, dir.path(), QStringLiteral("333"));
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(!run.err.contains("ERROR"), run.err.constData());
    const QByteArray mended = readFile(path);
    QVERIFY2(mended.contains(marker(kind, QStringLiteral("333"))), mended.constData());
    // In the folder case the file was deleted along with its [pad] group before the fault, so the
    // group is checked only for the other faults.
    if (kind == QLatin1String("box") && fault != QLatin1String("folder"))
        QVERIFY(mended.contains("text=" + QByteArray(1000, 'q')));
}

// A null QByteArray marks the folder row; QByteArray("") is empty but not null, so the first row
// writes an empty file.
void TestFileFaults::startWarnings_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content"); // a folder when null
    QTest::addColumn<QString>("warning");

    QTest::newRow("empty gui.conf") << "gui.conf" << QByteArray("")
                                    << "[Config] WARN: Config file is empty, using the defaults : ";
    QTest::newRow("events.ini a folder")
        << "events.ini" << QByteArray() << "[EventManager] WARN: Cannot read event log file : ";
    QTest::newRow("events.ini garbage") << "events.ini" << QByteArray("\x01\x02 no settings here\n[broken\n")
                                        << "[EventManager] WARN: Malformed event log file : ";
}

// Config and EventManager are built over the faulty file; the row's warning must appear exactly
// once with the path appended, and the locale override must still read back, so the fault does not
// stop Config from working.
void TestFileFaults::startWarnings()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, warning);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(file);
    if (content.isNull())
        QVERIFY(QDir().mkdir(path));
    else
        QVERIFY(writeFile(path, content));

    LogCapture log;
    Config config(tmp.filePath(QStringLiteral("gui.conf")), {{"gui/locale", QStringLiteral("el_GR")}});
    EventManager events(config, tmp.path());
    QCOMPARE(log.count(QtWarningMsg, warning + path), 1);
    QCOMPARE(config.get(QStringLiteral("gui/locale")).toString(), QStringLiteral("el_GR"));
}

// A configuration kept elsewhere and linked in: the save replaces the file
// linked to, and the link stays.
void TestFileFaults::linkedFileStaysLinked()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString real = tmp.filePath(QStringLiteral("real.conf"));
    const QString link = tmp.filePath(QStringLiteral("gui.conf"));
    QVERIFY(writeFile(real, "[gui]\nlocale=el_GR\n"));
    QVERIFY(QFile::link(real, link));
    Config config(link, {{"gui/locale", QStringLiteral("el_GR")}});
    config.set(QStringLiteral("gui/locale"), QStringLiteral("en_US"));
    // After the save the link is still a symlink and the new value is in the file it points to.
    QVERIFY(QFileInfo(link).isSymLink());
    QVERIFY(readFile(real).contains("locale=en_US"));
}

// Two ways the key store can refuse the key; the lane must reach Online in both.
void TestFileFaults::keyKeptForTheRun_data()
{
    QTest::addColumn<bool>("folder");
    QTest::newRow("key store immutable") << false;
    QTest::newRow("folder in the key store's place") << true;
}

void TestFileFaults::keyKeptForTheRun()
{
    QFETCH(bool, folder);
    CardBOFixture f;
    QVERIFY(f.setUp(m_tls, false));
    const QString key = QStringLiteral("key-issued-4711");
    f.sim.setApiKey(key);
    // The key store's path is the one QSettings derives from the back office's organization and
    // application names; the error message below must name exactly this path.
    const QString store = QSettings(QStringLiteral("zarn"), QStringLiteral("kvet-card-bo")).fileName();
    ImmutableFiles immutable;
    if (folder) {
        QFile::remove(store);
        QVERIFY(QDir().mkpath(store));
    } else {
        // Written with another key before the flag is set, so the final check can show the content
        // was not touched.
        QVERIFY(writeFile(store, "[General]\nother=1\n"));
        QVERIFY(immutable.set(store));
    }

    LogCapture log;
    f.bo->start();
    // Waits up to 300000 ms for Online, although the key could not be stored.
    QVERIFY(f.advanceUntil([&]() { return f.bo->state() == CardBO::Online; }, 300000));
    // Registered once, not every 30 s.
    f.advanceUntil([]() { return false; }, 120000);
    QCOMPARE(f.sim.requestCount("register"), 1);
    QCOMPARE(f.bo->state(), CardBO::Online);
    // The message naming the store appears once; the loop after it checks that no captured line of
    // any level contains the key.
    QCOMPARE(log.count(QtCriticalMsg,
                       QStringLiteral("[Backend::Database] ERROR: Could not store the API key in ") + store +
                           QStringLiteral(", keeping it in memory until the program ends")),
             1);
    for (const QString& line : log.all())
        QVERIFY2(!line.contains(key), qPrintable(line));

    // A transaction accepted after the failed store shows the back office goes on working with the
    // key it holds.
    const Backend::Transaction::Ptr t = CardBOFixture::transaction(QStringLiteral("t-key"));
    f.bo->sendTransaction(t);
    QVERIFY(f.settle());
    QCOMPARE(f.sim.acceptedTransactions(), QStringList{QStringLiteral("t-key")});
    if (folder)
        QVERIFY(QFileInfo(store).isDir());
    else
        QCOMPARE(readFile(store), QByteArray("[General]\nother=1\n"));
}

QTEST_MAIN(TestFileFaults)
#include "tst_filefaults.moc"

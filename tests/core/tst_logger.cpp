/*
 * Tests the manager::Logger singleton by reading its output through the sinks it exposes. Syslog
 * and stderr writes are captured into lists, and an injected clock makes time stamps predictable.
 * Messages go through Qt's logging macros, so every check depends on the handler the logger put in
 * place when instance() first ran. init restores both outputs, no colour and level LogAll before
 * each test. Cases that need a fresh process, or that end the process, re-run this binary with
 * KVET_TST_LOGGER_CHILD set, and main sends those runs to runChild instead of the test runner.
 */
#include "core/logger.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <syslog.h>

using manager::Logger;

namespace
{

// The name starts with "qt." so the "qt.*" rule that filterRules emits applies to it; the q letter
// in levelFilter tests that rule.
Q_LOGGING_CATEGORY(qtInternal, "qt.kvet.test")
Q_LOGGING_CATEGORY(appCategory, "kvet.test")

struct SyslogLine {
    // Priority as handed to the sink, compared against the LOG_* values from syslog.h.
    int priority;
    // Syslog lines are expected without the trailing newline that stderr lines carry.
    QByteArray line;
};

// What the logger wrote, read through its output seam.
struct Captured {
    // The sinks can be called from several threads at once (linesOfThreadsDoNotInterleave), so
    // every append takes this lock.
    QMutex mutex;
    QList<SyslogLine> syslog;
    QList<QByteArray> err;

    void clear()
    {
        QMutexLocker lock(&mutex);
        syslog.clear();
        err.clear();
    }
};

Captured g_out;
// Milliseconds returned by the injected clock. Tests move it forward or back and never reset it;
// the expected stamps treat the reading at setClock time as zero.
double g_clockMs = 0;

// Replaces both real outputs with appends to g_out; the lambdas capture nothing and reach the
// lists through the global.
void installSinks()
{
    Logger* logger = Logger::instance();
    logger->setSyslogSink([](int priority, const QByteArray& line) {
        QMutexLocker lock(&g_out.mutex);
        g_out.syslog.append({priority, line});
    });
    logger->setStderrSink([](const QByteArray& line) {
        QMutexLocker lock(&g_out.mutex);
        g_out.err.append(line);
    });
}

// Maps the names used in data rows to logging macros. An unknown name logs nothing, so a misspelt
// row fails on the line counts.
void emitMessage(const QString& type, const char* text)
{
    if (type == "debug")
        qDebug("%s", text);
    else if (type == "info")
        qInfo("%s", text);
    else if (type == "warning")
        qWarning("%s", text);
    else if (type == "critical")
        qCritical("%s", text);
    else if (type == "qt.debug")
        qCDebug(qtInternal, "%s", text);
    else if (type == "qt.warning")
        qCWarning(qtInternal, "%s", text);
    else if (type == "qt.critical")
        qCCritical(qtInternal, "%s", text);
}

} // namespace

class TestLogger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void defaultsAfterConstruction();
    void patterns();

    void stampAndOutputs();
    void syslogPriorityAndTag_data();
    void syslogPriorityAndTag();
    void stampGoesBackWithClock();
    void bothOutputsOff();

    void levelFilter_data();
    void levelFilter();
    void levelFromInt_data();
    void levelFromInt();
    void outOfRangeLevelEnumIgnored();

    void colorPattern();
    void linesOfThreadsDoNotInterleave();

    void fatalAborts();

    void heldMessagesReachChosenOutputs();
    void heldMessagesBounded();
    void fatalWhileHeld();
};

void TestLogger::initTestCase()
{
    // Creating the logger first makes its constructor run before any sink is replaced.
    Logger::instance();
    installSinks(); // before anything is logged: the tests never reach the real syslog
}

void TestLogger::init()
{
    Logger* logger = Logger::instance();
    // Setting the clock again in each test is what makes each test's stamps start at 0.000,
    // although g_clockMs keeps its value from earlier tests.
    logger->setClock([] { return g_clockMs; });
    logger->setSyslog(true);
    logger->setStderr(true);
    logger->setColor(false);
    // Every kind of message passes unless a test narrows the level.
    logger->setLevel(Logger::LogAll);
    g_out.clear();
}

void TestLogger::defaultsAfterConstruction()
{
    // The constructor's own defaults are checked in a fresh process.
    QProcess child;
    // The child is this binary; the variable makes main run runChild, so the defaults come from a
    // logger no earlier test has touched.
    child.setProgram(QCoreApplication::applicationFilePath());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KVET_TST_LOGGER_CHILD", "defaults");
    child.setProcessEnvironment(env);
    child.start();
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    // Expected constructor defaults: syslog on, stderr off, info passes, debug and qt categories
    // do not.
    QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("syslog=1 stderr=0 debug=0 info=1 qt=0"));
}

void TestLogger::patterns()
{
    // Exact lengths pin both patterns, so any change to them shows up here.
    QCOMPARE(int(strlen(Logger::plainPattern())), 97);
    QCOMPARE(Logger::colorPattern().size(), 293);
    // Later Qt filter rules override earlier ones: everything is enabled, then warning, info,
    // debug and every qt.* category are switched off, which leaves only critical.
    QCOMPARE(Logger::filterRules(Logger::LogError),
             QString("*=true\n*.warning=false\n*.info=false\n*.debug=false\nqt.*=false"));
    QCOMPARE(Logger::filterRules(Logger::LogAll), QString("*=true"));
}

void TestLogger::stampAndOutputs()
{
    // 1500 ms is printed as seconds with three decimals, right-aligned in nine characters: "
    // 1.500".
    g_clockMs += 1500;
    qInfo("hello world");
    QCOMPARE(g_out.err.size(), 1);
    QCOMPARE(g_out.err.at(0), QByteArray("[    1.500] hello world\n"));
    QCOMPARE(g_out.syslog.size(), 1);
    QCOMPARE(g_out.syslog.at(0).priority, LOG_INFO);
    QCOMPARE(g_out.syslog.at(0).line, QByteArray("[    1.500] hello world"));

    // 1500 + 123456789 = 123458289 ms gives "123458.289", ten characters, which is printed whole
    // rather than cut to nine.
    g_clockMs += 123456789.0; // wider than nine characters: grows
    qInfo("later");
    QCOMPARE(g_out.err.at(1), QByteArray("[123458.289] later\n"));
}

void TestLogger::syslogPriorityAndTag_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("priority");
    QTest::addColumn<QByteArray>("tag");

    QTest::newRow("debug") << "debug" << LOG_DEBUG << QByteArray("[debug] ");
    QTest::newRow("info") << "info" << LOG_INFO << QByteArray("");
    QTest::newRow("warning") << "warning" << LOG_WARNING << QByteArray("[warning] ");
    // Critical maps to LOG_CRIT with the tag "[error] "; info has no tag at all.
    QTest::newRow("critical") << "critical" << LOG_CRIT << QByteArray("[error] ");
}

void TestLogger::syslogPriorityAndTag()
{
    QFETCH(QString, type);
    QFETCH(int, priority);
    QFETCH(QByteArray, tag);

    emitMessage(type, "text 42");
    QCOMPARE(g_out.syslog.size(), 1);
    QCOMPARE(g_out.syslog.at(0).priority, priority);
    QCOMPARE(g_out.syslog.at(0).line, "[    0.000] " + tag + "text 42");
    // Standard error never carries the tag.
    QCOMPARE(g_out.err.size(), 1);
    QCOMPARE(g_out.err.at(0), QByteArray("[    0.000] text 42\n"));
}

void TestLogger::stampGoesBackWithClock()
{
    // 0 - 2500 ms yields "   -2.500": a negative stamp is printed as is, not clamped to zero.
    g_clockMs -= 2500; // the wall clock was set back
    qInfo("back");
    QCOMPARE(g_out.err.at(0), QByteArray("[   -2.500] back\n"));
}

void TestLogger::bothOutputsOff()
{
    Logger* logger = Logger::instance();
    logger->setSyslog(false);
    logger->setStderr(false);
    QVERIFY(!logger->getSyslog());
    QVERIFY(!logger->getStderr());
    // With both outputs off even critical messages vanish.
    qCritical("dropped");
    qInfo("dropped");
    QVERIFY(g_out.syslog.isEmpty());
    QVERIFY(g_out.err.isEmpty());

    // Each output is switched on its own, so stderr alone writes nothing to syslog.
    logger->setStderr(true);
    qInfo("only stderr");
    QVERIFY(g_out.syslog.isEmpty());
    QCOMPARE(g_out.err.size(), 1);
}

void TestLogger::levelFilter_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("passing"); // letters: c w i d, q = qt categories

    QTest::newRow("0 error") << 0 << "c";
    QTest::newRow("1 warning") << 1 << "cw";
    QTest::newRow("2 info") << 2 << "cwi";
    QTest::newRow("3 debug") << 3 << "cwid";
    QTest::newRow("4 all") << 4 << "cwidq";
}

void TestLogger::levelFilter()
{
    QFETCH(int, level);
    QFETCH(QString, passing);

    Logger::instance()->setLevel(Logger::Level(level));
    const QList<QPair<QString, QChar>> kinds = {
        {"critical", 'c'},    {"warning", 'w'},    {"info", 'i'},     {"debug", 'd'},
        {"qt.critical", 'q'}, {"qt.warning", 'q'}, {"qt.debug", 'q'},
    };
    for (const auto& kind : kinds) {
        g_out.clear();
        emitMessage(kind.first, "x");
        // For example, at level 1 ("cw") critical and warning give one line on each output, while
        // info, debug and the three qt kinds give none.
        const bool expected = passing.contains(kind.second);
        QVERIFY2(g_out.err.size() == (expected ? 1 : 0), qPrintable(kind.first));
        QVERIFY2(g_out.syslog.size() == (expected ? 1 : 0), qPrintable(kind.first));
    }
    // Categories of the program itself follow the level like the default one.
    QCOMPARE(appCategory().isDebugEnabled(), level >= 3);
    QCOMPARE(appCategory().isWarningEnabled(), level >= 1);
}

void TestLogger::levelFromInt_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("effective");

    QTest::newRow("0") << 0 << 0;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("2") << 2 << 2;
    QTest::newRow("3") << 3 << 3;
    QTest::newRow("4") << 4 << 4;
    // Through the int overload any value outside 0 to 4, such as 5, 9 or -1, ends up at level 2,
    // info.
    QTest::newRow("5") << 5 << 2;
    QTest::newRow("9") << 9 << 2;
    QTest::newRow("-1") << -1 << 2;
}

void TestLogger::levelFromInt()
{
    QFETCH(int, value);
    QFETCH(int, effective);

    Logger::instance()->setLevel(value);
    const QLoggingCategory& def = *QLoggingCategory::defaultCategory();
    QCOMPARE(def.isCriticalEnabled(), true);
    QCOMPARE(def.isWarningEnabled(), effective >= 1);
    QCOMPARE(def.isInfoEnabled(), effective >= 2);
    QCOMPARE(def.isDebugEnabled(), effective >= 3);
    // Qt categories pass only at level 4, so even their critical messages are off below it.
    QCOMPARE(qtInternal().isCriticalEnabled(), effective == 4);
}

void TestLogger::outOfRangeLevelEnumIgnored()
{
    Logger::instance()->setLevel(Logger::LogError);
    // Unlike the int overload, an out-of-range enum leaves the previous level in place instead of
    // falling back to info.
    Logger::instance()->setLevel(Logger::Level(7));
    QVERIFY(!QLoggingCategory::defaultCategory()->isWarningEnabled()); // still level 0
}

void TestLogger::colorPattern()
{
    // Colour wraps only the message text in ANSI codes: 33 (yellow) for warnings, 31 (red) for
    // critical, and 39 to restore the default; info is left plain.
    Logger::instance()->setColor(true);
    qWarning("careful");
    qInfo("plain");
    qCritical("bad");
    qCWarning(appCategory, "tagged");
    Logger::instance()->setColor(false);

    QCOMPARE(g_out.err.size(), 4);
    QCOMPARE(g_out.err.at(0), QByteArray("[    0.000] \x1b[33mcareful\x1b[39m\n"));
    // With colour on, the codes reach syslog too, after the tag.
    QCOMPARE(g_out.syslog.at(0).line, QByteArray("[    0.000] [warning] \x1b[33mcareful\x1b[39m"));
    QCOMPARE(g_out.err.at(1), QByteArray("[    0.000] plain\n"));
    QCOMPARE(g_out.err.at(2), QByteArray("[    0.000] \x1b[31mbad\x1b[39m\n"));
    QCOMPARE(g_out.err.at(3), QByteArray("[    0.000] [kvet.test] \x1b[33mtagged\x1b[39m\n"));

    g_out.clear();
    qWarning("uncoloured");
    QCOMPARE(g_out.err.at(0), QByteArray("[    0.000] uncoloured\n"));
}

void TestLogger::linesOfThreadsDoNotInterleave()
{
    // 4 threads × 200 messages = 800 lines expected.
    const int threads = 4;
    const int perThread = 200;
    QList<QThread*> workers;
    for (int t = 0; t < threads; ++t) {
        workers << QThread::create([t] {
            for (int i = 0; i < perThread; ++i)
                qInfo("thread %d message %d", t, i);
        });
        workers.last()->start();
    }
    for (QThread* worker : workers) {
        QVERIFY(worker->wait(20000));
        delete worker;
    }

    QMutexLocker lock(&g_out.mutex);
    QCOMPARE(g_out.err.size(), threads * perThread);
    // Each captured chunk must be exactly one complete line, so two lines mixed into one write
    // fail the count or this match.
    const QRegularExpression form("^\\[ +-?\\d+\\.\\d{3}\\] thread \\d message \\d+\\n$");
    for (const QByteArray& line : qAsConst(g_out.err))
        QVERIFY2(form.match(QString::fromUtf8(line)).hasMatch(), line.constData());
}

void TestLogger::fatalAborts()
{
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KVET_TST_LOGGER_CHILD", "fatal");
    child.setProcessEnvironment(env);
    child.start();
    QVERIFY(child.waitForFinished(20000));
    // qFatal ends the child through abort, which QProcess reports as a crash.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const QByteArray err = child.readAllStandardError();
    // The plain pattern puts the place of the fatal message in front of it.
    QVERIFY2(
        QRegularExpression("\\[ +\\d+\\.\\d{3}\\] .* at .*:\\d+ \\(\\d+:\\d+:0x[0-9a-f]+\\) - the end\\n")
            .match(QString::fromUtf8(err))
            .hasMatch(),
        err.constData());
    // Nothing after qFatal runs, so this marker must never reach stderr.
    QVERIFY(!err.contains("after abort"));
}

// Messages logged while the outputs are being chosen are written once they
// are chosen: with their own time stamps, through the outputs, pattern and
// level chosen.
void TestLogger::heldMessagesReachChosenOutputs()
{
    Logger* logger = Logger::instance();
    logger->setStderr(false);
    logger->setLevel(Logger::LogInfo);
    // From here on messages are kept instead of written, until release.
    logger->hold();
    g_clockMs += 1000;
    // Kept with a stamp of 1.000, taken when logged rather than at release.
    qWarning("early warning");
    qInfo("early info");
    qCCritical(appCategory, "early critical");
    // The level is applied at release: the kept info message is dropped then, while the critical
    // one still passes.
    logger->setLevel(Logger::LogWarning); // info no longer passes
    logger->setSyslog(false);
    logger->setStderr(true);
    logger->setColor(true);
    g_clockMs += 1000;
    {
        QMutexLocker lock(&g_out.mutex);
        QVERIFY(g_out.err.isEmpty());
        QVERIFY(g_out.syslog.isEmpty());
    }

    logger->release();
    // The outputs, colour and level are the ones in force at release. Syslog is off by then, so
    // nothing goes there, although it was on when the messages were logged.
    QCOMPARE(g_out.err, (QList<QByteArray>{"[    1.000] \x1b[33mearly warning\x1b[39m\n",
                                           "[    1.000] [kvet.test] \x1b[31mearly critical\x1b[39m\n"}));
    QVERIFY(g_out.syslog.isEmpty());

    // Written at once again.
    qWarning("late");
    QCOMPARE(g_out.err.size(), 3);
    QCOMPARE(g_out.err.at(2), QByteArray("[    2.000] \x1b[33mlate\x1b[39m\n"));
    // A second release with nothing kept is a no-op.
    logger->release(); // nothing kept: writes nothing
    QCOMPARE(g_out.err.size(), 3);
}

// A setup that logs in a loop keeps a bounded number of messages and says
// how many it dropped.
void TestLogger::heldMessagesBounded()
{
    Logger* logger = Logger::instance();
    logger->setSyslog(false);
    logger->hold();
    // 1100 messages are logged while held; only the first 1000 are kept.
    for (int i = 0; i < 1100; ++i)
        qInfo("line %d", i);
    logger->release();
    // 1000 kept lines plus one line that reports the 100 dropped.
    QCOMPARE(g_out.err.size(), 1001);
    QCOMPARE(g_out.err.at(0), QByteArray("[    0.000] line 0\n"));
    QCOMPARE(g_out.err.at(999), QByteArray("[    0.000] line 999\n"));
    QCOMPARE(g_out.err.at(1000), QByteArray("[    0.000] [Logger] WARN: Early messages dropped : 100\n"));
}

// A fatal message is not kept: what was kept is written, then the fatal
// message, then the process ends.
void TestLogger::fatalWhileHeld()
{
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KVET_TST_LOGGER_CHILD", "fatal-held");
    child.setProcessEnvironment(env);
    child.start();
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const QByteArray err = child.readAllStandardError();
    // A kept line starts with its stamp, so a real match is always past index 0.
    const int kept = err.indexOf("] kept first\n");
    const int fatal = err.indexOf(" - the end\n");
    QVERIFY2(kept > 0 && fatal > kept, err.constData());
}

// The children of defaultsAfterConstruction, fatalAborts and fatalWhileHeld.
static int runChild(const QByteArray& mode)
{
    Logger* logger = Logger::instance();
    // Prints the state seen right after construction; the parent compares this exact line.
    if (mode == "defaults") {
        const QLoggingCategory& def = *QLoggingCategory::defaultCategory();
        printf("syslog=%d stderr=%d debug=%d info=%d qt=%d\n", logger->getSyslog(), logger->getStderr(),
               def.isDebugEnabled(), def.isInfoEnabled(), qtInternal().isCriticalEnabled());
        return 0;
    }
    if (mode == "fatal") {
        logger->setSyslog(false);
        logger->setStderr(true);
        qFatal("the end");
        fprintf(stderr, "after abort\n");
        return 0;
    }
    if (mode == "fatal-held") {
        logger->setSyslog(false);
        // The warning is kept while stderr is still at its default. It is written to stderr only
        // because stderr is switched on before qFatal flushes what was kept.
        logger->hold();
        qWarning("kept first");
        logger->setStderr(true);
        qFatal("the end");
        return 0;
    }
    // An unknown mode exits with 2, which the parents' exit checks reject.
    return 2;
}

int main(int argc, char* argv[])
{
    // Only the tests above set this variable, when they start their child processes.
    const QByteArray mode = qgetenv("KVET_TST_LOGGER_CHILD");
    if (!mode.isEmpty()) {
        // The child skips QTest, so its stdout carries nothing but what runChild prints.
        QCoreApplication app(argc, argv);
        return runChild(mode);
    }
    QCoreApplication app(argc, argv);
    TestLogger test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logger.moc"

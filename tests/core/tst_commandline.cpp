// Starts the program itself and checks how its command line becomes
// configuration overrides.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

const QByteArray Rule = "[Config] " + QByteArray(60, '-');

// A configuration that keeps the program off the system log and off any
// real broker, and prints to stderr unless a case says otherwise.
QByteArray configText(bool stderrOn, int port = 1)
{
    return "[log]\nlevel=2\nsyslog=false\nstderr=" + QByteArray(stderrOn ? "true" : "false") +
           "\ncolor=false\n[mqtt]\nhost=127.0.0.1\nport=" + QByteArray::number(port) +
           "\nusername=file-user\npassword=\n[gui]\nlocale=en_US\nsettingsPin=7305918264\n";
}

struct Run {
    bool finished = false; // ended by itself (as opposed to stopped by the test)
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QString binary()
{
    return qEnvironmentVariable("KVET_BINARY_DIR") + "/kvet-terminal-ui";
}

// Runs the program in dir. A program that keeps running is stopped once it
// has printed its configuration (or when the time is up). Without a display
// the program finds no display of any kind.
Run runProgram(const QString& dir, const QStringList& args, bool expectPrint = true, bool display = true)
{
    Run run;
    QProcess process;
    process.setWorkingDirectory(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_FORCE_STDERR_LOGGING", "1"); // messages before the logger: stderr, not the journal
    if (!display) {
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(name);
    }
    process.setProcessEnvironment(env);
    process.start(binary(), args);
    if (!process.waitForStarted(10000))
        return run;

    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        if (process.waitForFinished(50)) {
            run.finished = true;
            break;
        }
        run.err += process.readAllStandardError();
        if (expectPrint && run.err.count(Rule) >= 3)
            break;
    }
    if (!run.finished) {
        process.kill();
        process.waitForFinished(10000);
    } else {
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    run.out += process.readAllStandardOutput();
    run.err += process.readAllStandardError();
    return run;
}

// The value that the configuration printout shows for a key.
QString printed(const QByteArray& err, const QString& key)
{
    const QRegularExpression re("\\[Config\\]  " + QRegularExpression::escape(key) + " *: (.*)$",
                                QRegularExpression::MultilineOption);
    const auto match = re.match(QString::fromUtf8(err));
    return match.hasMatch() ? match.captured(1) : QStringLiteral("<absent>");
}

// The lines the command line itself logged, in order.
QStringList cliMessages(const QByteArray& err)
{
    static const QStringList prefixes = {"Setting ", "Log to stderr", "Log with color",
                                         "Using configuration"};
    QStringList result;
    for (const QByteArray& raw : err.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        for (const QString& prefix : prefixes) {
            if (line.startsWith(prefix))
                result << line;
        }
    }
    return result;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void endsEarly_data();
    void endsEarly();

    void overrides_data();
    void overrides();

    void givenConfigFile();
    void passwordNeverLogged();
    void settingsWarningReachesStderr();

private:
    QString confPath() const { return m_dir->filePath("gui.conf"); }
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestCommandLine::initTestCase()
{
    QVERIFY2(QFile::exists(binary()), qPrintable(binary()));
}

void TestCommandLine::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TestCommandLine::endsEarly_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("expectedOut");
    QTest::addColumn<QByteArray>("expectedErr");
    QTest::addColumn<QByteArray>("absent");
    QTest::addColumn<bool>("display");

    // Help and version need no display; the rest is read by the GUI
    // application, which may take its own options out of the line first.
    const QByteArray version = "kvet-terminal-ui 0.0.7-6-d1od1ur8";
    QTest::newRow("help") << QStringList{"-h"} << 0 << QByteArray("Print help and exit") << QByteArray()
                          << version << false;
    QTest::newRow("long help") << QStringList{"--help"} << 0 << QByteArray("-V, --version") << QByteArray()
                               << version << false;
    QTest::newRow("help wins over version")
        << QStringList{"-V", "-h"} << 0 << QByteArray("Print version and exit") << QByteArray() << version
        << false;
    QTest::newRow("version") << QStringList{"-V"} << 0 << version + "\n"
                             << QByteArray() << QByteArray("Options:") << false;
    QTest::newRow("version wins over the rest") << QStringList{"-H", "127.0.0.1", "--version"} << 0 << version
                                                << QByteArray() << QByteArray("Setting MQTT Host") << false;
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 1 << QByteArray()
                                    << QByteArray("ERROR: Unknown option 'bogus'.") << QByteArray("SETTINGS")
                                    << true;
    QTest::newRow("unknown short option")
        << QStringList{"-x", "-H", "127.0.0.1"} << 1 << QByteArray()
        << QByteArray("ERROR: Unknown option 'x'.") << QByteArray("Setting MQTT Host") << true;
    QTest::newRow("missing value") << QStringList{"-H"} << 1 << QByteArray()
                                   << QByteArray("ERROR: Missing value after '-H'.") << QByteArray("SETTINGS")
                                   << true;
    QTest::newRow("positional argument is fine with help")
        << QStringList{"extra", "-h"} << 0 << QByteArray("Set mqtt broker port") << QByteArray() << version
        << false;
}

void TestCommandLine::endsEarly()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, expectedOut);
    QFETCH(QByteArray, expectedErr);
    QFETCH(QByteArray, absent);
    QFETCH(bool, display);

    QFile conf(confPath());
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write(configText(true));
    conf.close();

    const Run run = runProgram(m_dir->path(), args, false, display);
    QVERIFY2(run.finished, run.err.constData());
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.out.contains(expectedOut), run.out.constData());
    QVERIFY2(run.err.contains(expectedErr), run.err.constData());
    if (!absent.isEmpty())
        QVERIFY(!run.out.contains(absent) && !run.err.contains(absent));

    if (args.contains("-h") || args.contains("--help")) {
        // Every option with its help text.
        for (const char* text :
             {"Print help and exit", "Print version and exit",
              "Set log level: 0=err, 1=warn, 2=info(dfl), 3=dbg", "Print messages to stderr, not just syslog",
              "Print messages in color.", "Set configuration file", "Set mqtt broker url",
              "Set mqtt broker port", "Set mqtt username", "Set mqtt password", "-v, --verbose <level>",
              "-f, --config <filename>", "-H, --host <hostname>", "-P, --port <port>",
              "-u, --username <username>", "-p, --password <password>", "-e, --stderr", "-c, --color"})
            QVERIFY2(run.out.contains(text), text);
    }
}

void TestCommandLine::overrides_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("fileStderr");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QVariantMap>("shown"); // key -> text in the printout

    QTest::newRow("no arguments") << QStringList() << true << QStringList()
                                  << QVariantMap{
                                         {"log/level", "2"}, {"mqtt/port", "1"}, {"mqtt/host", "127.0.0.1"}};
    QTest::newRow("level 4") << QStringList{"-v", "4"} << true << QStringList{"Setting Log level : 4"}
                             << QVariantMap{{"log/level", "4"}};
    QTest::newRow("level 9 kept as given")
        << QStringList{"--verbose", "9"} << true << QStringList{"Setting Log level : 9"}
        << QVariantMap{{"log/level", "9"}};
    QTest::newRow("level word ignored")
        << QStringList{"-v", "loud"} << true << QStringList() << QVariantMap{{"log/level", "2"}};
    QTest::newRow("port word is 0") << QStringList{"-P", "abc"} << true
                                    << QStringList{"Setting MQTT Port : abc"}
                                    << QVariantMap{{"mqtt/port", "0"}};
    QTest::newRow("numeric user stays text")
        << QStringList{"-u", "0042"} << true << QStringList{"Setting MQTT User : 0042"}
        << QVariantMap{{"mqtt/username", "0042"}};
    QTest::newRow("stderr and color") << QStringList{"-c", "-e"} << false
                                      << QStringList{"Log to stderr overridden from user to true",
                                                     "Log with color overridden from user to true"}
                                      << QVariantMap{{"log/stderr", "true"}, {"log/color", "true"}};
    QTest::newRow("message order")
        << QStringList{"-P", "2", "-u", "me", "-H", "127.0.0.1", "-v", "3", "-e"} << true
        << QStringList{"Setting Log level : 3", "Log to stderr overridden from user to true",
                       "Setting MQTT Host : 127.0.0.1", "Setting MQTT Port : 2", "Setting MQTT User : me"}
        << QVariantMap{{"mqtt/port", "2"}, {"mqtt/username", "me"}, {"log/level", "3"}};
}

void TestCommandLine::overrides()
{
    QFETCH(QStringList, args);
    QFETCH(bool, fileStderr);
    QFETCH(QStringList, messages);
    QFETCH(QVariantMap, shown);

    QFile conf(confPath());
    QVERIFY(conf.open(QIODevice::WriteOnly));
    const QByteArray original = configText(fileStderr);
    conf.write(original);
    conf.close();

    const Run run = runProgram(m_dir->path(), args);
    QVERIFY2(!run.finished, run.err.constData()); // kept running until stopped
    QVERIFY2(run.err.contains("[Config]  SETTINGS (gui.conf)"), run.err.constData());
    QCOMPARE(cliMessages(run.err), messages);
    for (auto it = shown.cbegin(); it != shown.cend(); ++it)
        QCOMPARE(printed(run.err, it.key()), it.value().toString());

    // The printed lines carry the logger's time stamp.
    QVERIFY(QRegularExpression("^\\[ +\\d+\\.\\d{3}\\] \\[Config\\]  SETTINGS",
                               QRegularExpression::MultilineOption)
                .match(QString::fromUtf8(run.err))
                .hasMatch());

    // High-DPI scaling is asked for while Qt still honours it.
    QVERIFY2(!run.err.contains("must be set before QCoreApplication is created"), run.err.constData());

    // Overrides never reach the file.
    QFile after(confPath());
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), original);
}

void TestCommandLine::givenConfigFile()
{
    const QString sub = m_dir->filePath("etc");
    QVERIFY(QDir().mkpath(sub));
    const QString path = sub + "/terminal.conf";
    QFile conf(path);
    QVERIFY(conf.open(QIODevice::WriteOnly));
    const QByteArray original = configText(true, 1999);
    conf.write(original);
    conf.close();

    // A low port nothing serves, as in the other runs: the program's attempts
    // must not meet a broker that happens to listen on this machine.
    const Run run = runProgram(m_dir->path(), {"-P", "3", "-f", path, "-H", "127.0.0.1"});
    QVERIFY2(!run.finished, run.err.constData());
    QCOMPARE(cliMessages(run.err), (QStringList{"Setting MQTT Host : 127.0.0.1", "Setting MQTT Port : 3",
                                                "Using configuration file : " + path}));
    QVERIFY(run.err.contains("[Config]  SETTINGS (" + path.toUtf8() + ")"));
    QCOMPARE(printed(run.err, "mqtt/port"), QString("3"));
    QCOMPARE(printed(run.err, "mqtt/host"), QString("127.0.0.1"));

    // The file keeps its own port; no gui.conf appears in the working directory.
    QFile after(path);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), original);
    QVERIFY(!QFile::exists(confPath()));
}

void TestCommandLine::passwordNeverLogged()
{
    // A PIN that nothing else prints: the output holds ports, process ids
    // and times, which a short number may match.
    const QByteArray pin = "6180339887498948";
    QFile conf(confPath());
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write(configText(true) + "settingsPin=" + pin + '\n');
    conf.close();

    const Run run = runProgram(m_dir->path(), {"-p", "S3cr3t-pw", "-v", "4", "-u", "someone"});
    QVERIFY2(!run.finished, run.err.constData());
    QVERIFY(!run.err.contains("S3cr3t-pw"));
    QVERIFY(!run.out.contains("S3cr3t-pw"));
    QCOMPARE(printed(run.err, "mqtt/password"), QString("********"));
    QCOMPARE(printed(run.err, "gui/settingsPin"), QString("********"));
    QVERIFY(!run.err.contains(pin) && !run.out.contains(pin));
    QCOMPARE(cliMessages(run.err), (QStringList{"Setting Log level : 4", "Setting MQTT User : someone"}));
    QFile after(confPath());
    QVERIFY(after.open(QIODevice::ReadOnly));
    QVERIFY(!after.readAll().contains("S3cr3t"));
}

// A warning raised while the logger's settings are applied reaches the
// output that -e asks for.
void TestCommandLine::settingsWarningReachesStderr()
{
    QFile conf(confPath());
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write(configText(false).replace("level=2", "level=loud"));
    conf.close();

    const Run run = runProgram(m_dir->path(), {"-e"});
    QVERIFY2(!run.finished, run.err.constData());
    // The file's unusable level falls back to the default, named once the
    // log is up.
    QVERIFY2(QRegularExpression("^\\[ +\\d+\\.\\d{3}\\] \\[Config\\] WARN: Unusable value in config file : "
                                "log/level=loud \\(not a whole number\\), using the default$",
                                QRegularExpression::MultilineOption)
                 .match(QString::fromUtf8(run.err))
                 .hasMatch(),
             run.err.constData());
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"

// Starts the program on an X server of its own and takes the server away:
// the program must end with a clear message and a non-zero code, not by a
// crash.

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>


class TestDisplayLoss : public QObject
{
    Q_OBJECT

private slots:
    void lostDisplayEndsCleanly();
};

void TestDisplayLoss::lostDisplayEndsCleanly()
{
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (xvfb.isEmpty())
        QSKIP("Xvfb is not installed (scripts/install-deps installs it)");
    const QString binary = qEnvironmentVariable("KVET_BINARY_DIR") + "/kvet-terminal-ui";
    QVERIFY2(QFile::exists(binary), qPrintable(binary));

    // The server picks a free display number and writes it to its output.
    QProcess server;
    server.start(xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x600x24"});
    QVERIFY(server.waitForStarted(10000));
    const auto stopServer = qScopeGuard([&server] {
        server.kill();
        server.waitForFinished(5000);
    });
    QByteArray number;
    QDeadlineTimer ready(15000);
    while (!number.endsWith('\n') && !ready.hasExpired() && server.state() == QProcess::Running) {
        server.waitForReadyRead(100);
        number += server.readAllStandardOutput();
    }
    QVERIFY2(number.endsWith('\n'), server.readAllStandardError().constData());
    const QString display = ":" + QString::fromLatin1(number.trimmed());

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile conf(dir.filePath("gui.conf"));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write("[log]\nsyslog=false\nstderr=true\n[mqtt]\nhost=127.0.0.1\nport=1\n[gui]\nlocale=en_US\n");
    conf.close();

    QProcess program;
    program.setWorkingDirectory(dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QT_FORCE_STDERR_LOGGING", "1");
    // In the sanitizer pass: the X11 keyboard library hands strndup() names
    // that are not NUL-terminated, which the strict string check reports.
    if (env.contains("ASAN_OPTIONS"))
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":strict_string_checks=0");
    program.setProcessEnvironment(env);
    program.start(binary, QStringList());
    QVERIFY(program.waitForStarted(10000));
    const auto stopProgram = qScopeGuard([&program] {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    });

    // Up and in its event loop: the main screen is loaded.
    QByteArray err;
    QDeadlineTimer loaded(30000);
    while (!err.contains("[GUIManager] Language changed") && !loaded.hasExpired() &&
           program.state() == QProcess::Running) {
        program.waitForReadyRead(100);
        err += program.readAllStandardError();
    }
    QVERIFY2(err.contains("[GUIManager] Language changed"), err.constData());
    QTest::qWait(300);

    server.terminate();
    QVERIFY(server.waitForFinished(10000));

    const bool ended = program.waitForFinished(15000);
    err += program.readAllStandardError();
    const QByteArray last = err.right(800); // the end tells what happened
    QVERIFY2(ended, last.constData());
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, last.constData()); // no crash
    QVERIFY2(program.exitCode() != 0, last.constData());
    QVERIFY2(err.contains("[ExitGuard] ERROR: Lost the connection to the X display, exiting"), last.constData());
}

QTEST_GUILESS_MAIN(TestDisplayLoss)
#include "tst_displayloss.moc"

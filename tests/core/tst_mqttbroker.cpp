// The private broker fixture itself: other suites rely on it starting on a
// free port, dying like a crash and coming back on the same port.
#include "tests/support/mosquittobroker.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

class TestMqttBroker : public QObject
{
    Q_OBJECT

private:
    // Returns whether a TCP connect to localhost at the given port completes within 2000 ms.
    // abort() then drops the socket at once instead of closing it gracefully, so the probe leaves
    // nothing waiting on the port.
    static bool accepts(quint16 port)
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        const bool ok = s.waitForConnected(2000);
        s.abort();
        return ok;
    }

private slots:
    // Walks one broker through its whole life. start chooses a nonzero port that accepts
    // connections and writes a config containing set_tcp_nodelay true. kill leaves the port
    // refusing connections. restart comes back on the same port, both after kill and after an
    // orderly stop.
    void startKillRestart()
    {
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.errorString()));
        QVERIFY(broker.port() != 0);
        QVERIFY(broker.isRunning());
        QVERIFY(accepts(broker.port()));
        QFile conf(broker.configPath());
        QVERIFY(conf.open(QIODevice::ReadOnly));
        QVERIFY(conf.readAll().contains("set_tcp_nodelay true"));

        // The port is saved before kill, so the later checks compare against what the first start
        // chose.
        const quint16 port = broker.port();
        broker.kill();
        QVERIFY(!broker.isRunning());
        // A refused probe shows the process is really gone and not just marked as stopped.
        QVERIFY(!accepts(port));

        QVERIFY2(broker.restart(), qPrintable(broker.errorString()));
        QCOMPARE(broker.port(), port);
        QVERIFY(accepts(port));

        broker.stop();
        QVERIFY(!broker.isRunning());
        QVERIFY2(broker.restart(), qPrintable(broker.errorString()));
        QCOMPARE(broker.port(), port);
    }

    // Another program listens on the port before the broker binds it: the
    // broker exits, and a connection that reaches the other program does not
    // count as the broker's.
    void portTakenByAnotherProgram()
    {
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.errorString()));
        const quint16 port = broker.port();
        broker.kill();

        // kill frees the port, so this server can bind it. restart with a 2000 ms limit must then
        // fail, and a probe reaching this listener must not pass as the broker's.
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, port));
        QVERIFY(!broker.restart(2000));
        QVERIFY(!broker.isRunning());

        // Once the port is free again, the same fixture restarts on the same number.
        other.close();
        QVERIFY2(broker.restart(), qPrintable(broker.errorString()));
        QCOMPARE(broker.port(), port);
        QVERIFY(broker.isRunning());
        QVERIFY(accepts(port));
    }

    void twoBrokersGetDifferentPorts()
    {
        // Two fixtures in one process must not collide, so the port cannot be a fixed value.
        MosquittoBroker a, b;
        QVERIFY2(a.start(), qPrintable(a.errorString()));
        QVERIFY2(b.start(), qPrintable(b.errorString()));
        QVERIFY(a.port() != b.port());
    }

    void credentialsConfigured()
    {
        MosquittoBroker broker;
        // Credentials are set before start, so the config that start writes turns off anonymous
        // access and names a password file.
        QVERIFY2(broker.setCredentials("user", "secret"), qPrintable(broker.errorString()));
        QVERIFY2(broker.start(), qPrintable(broker.errorString()));
        QFile conf(broker.configPath());
        QVERIFY(conf.open(QIODevice::ReadOnly));
        const QByteArray text = conf.readAll();
        QVERIFY(text.contains("allow_anonymous false"));
        QVERIFY(text.contains("password_file"));
    }

    void logIsReadable()
    {
        MosquittoBroker broker;
        // Verbose is set before start. waitForLog waits up to 5000 ms for one line containing
        // running, and clearLog empties the captured text so later searches see only newer lines.
        broker.setVerbose(true);
        QVERIFY2(broker.start(), qPrintable(broker.errorString()));
        QVERIFY(broker.waitForLog("running", 1, 5000));
        broker.clearLog();
        QVERIFY(!broker.log().contains("running"));
    }
};

QTEST_GUILESS_MAIN(TestMqttBroker)
#include "tst_mqttbroker.moc"

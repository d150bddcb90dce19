#include "core/config.h"
#include "gui/sessionmanager.h"
#include "tests/gui/guitestenv.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class TestSessionManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void pin_data();
    void pin();
    void secondLoginExtendsTheSession();
    void logoutWithoutSessionDoesNothing();
    void sessionExpires();
    void changedPinAppliesAtTheNextAttempt();

private:
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<Config> m_config;
};

void TestSessionManager::initTestCase()
{
    guitest::captureLog();
    manager::Logger::instance()->setSyslog(true);
}

void TestSessionManager::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_config.reset(new Config(m_dir->filePath("gui.conf"), {{"gui/settingsPin", "7305918264"}}));
    guitest::clearLog();
    // Debug lines too: an entered PIN must not appear at any level.
    manager::Logger::instance()->setLevel(manager::Logger::LogDebug);
}

void TestSessionManager::pin_data()
{
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("granted");

    QTest::newRow("configured") << "7305918264" << true;
    QTest::newRow("one digit more") << "73059182641" << false;
    QTest::newRow("last digit missing") << "730591826" << false;
    QTest::newRow("leading zero") << "07305918264" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("blank around") << " 7305918264" << false;
}

void TestSessionManager::pin()
{
    QFETCH(QString, pin);
    QFETCH(bool, granted);

    SessionManager sessions(*m_config);
    QSignalSpy grantedSpy(&sessions, &SessionManager::accessGranted);
    QSignalSpy deniedSpy(&sessions, &SessionManager::accessDenied);
    QSignalSpy activeSpy(&sessions, &SessionManager::sessionActiveChanged);

    sessions.loginRequest(pin);
    QCOMPARE(grantedSpy.count(), granted ? 1 : 0);
    QCOMPARE(deniedSpy.count(), granted ? 0 : 1);
    QCOMPARE(activeSpy.count(), granted ? 1 : 0);
    QCOMPARE(sessions.sessionActive(), granted);
    QCOMPARE(sessions.user().has_value(), granted);
    if (granted) {
        QCOMPARE(sessions.user()->first, QString("ZARN"));
        QVERIFY(sessions.remainingTime() > SessionManager::SessionMs - 5000);
        QCOMPARE(guitest::logCount("[SessionManager] User logged-in : ZARN, Admin"), 1);
    } else {
        QCOMPARE(guitest::logCount("[SessionManager] WARN: User entered wrong pin"), 1);
    }
    QCOMPARE(guitest::logCount("[SessionManager] Login requested with PIN"), 1);
    const QByteArray log = guitest::logText();
    if (!pin.trimmed().isEmpty())
        QVERIFY2(!log.contains(pin.trimmed().toUtf8()), log.constData());
}

void TestSessionManager::secondLoginExtendsTheSession()
{
    // Windows of a second and more, which a loaded machine still keeps.
    const int duration = 3000;
    SessionManager sessions(*m_config);
    sessions.setSessionDuration(duration);
    QSignalSpy grantedSpy(&sessions, &SessionManager::accessGranted);
    QSignalSpy activeSpy(&sessions, &SessionManager::sessionActiveChanged);
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    sessions.loginRequest("7305918264");
    QTRY_VERIFY_WITH_TIMEOUT(sessions.remainingTime() < duration - 1000, 5000);
    sessions.loginRequest("7305918264");
    QCOMPARE(grantedSpy.count(), 2);
    QCOMPARE(activeSpy.count(), 2);
    QVERIFY(sessions.remainingTime() > duration - 1000);
    // A wrong PIN during a session leaves it open.
    sessions.loginRequest("1111");
    QVERIFY(sessions.sessionActive());
    // Past the first login's end.
    QTRY_VERIFY_WITH_TIMEOUT(sinceFirst.elapsed() > duration + 100, 10000);
    QVERIFY(sessions.sessionActive());
    QTRY_VERIFY_WITH_TIMEOUT(!sessions.sessionActive(), 10000);
}

void TestSessionManager::logoutWithoutSessionDoesNothing()
{
    SessionManager sessions(*m_config);
    QSignalSpy activeSpy(&sessions, &SessionManager::sessionActiveChanged);
    sessions.logoutRequest();
    QCOMPARE(activeSpy.count(), 0);
    QCOMPARE(guitest::logCount("logged-out"), 0);

    sessions.loginRequest("7305918264");
    sessions.logoutRequest();
    QCOMPARE(activeSpy.count(), 2);
    QVERIFY(!sessions.sessionActive());
    QVERIFY(!sessions.user().has_value());
    QCOMPARE(guitest::logCount("[SessionManager] User logged-out : ZARN, Admin"), 1);
}

void TestSessionManager::sessionExpires()
{
    SessionManager sessions(*m_config);
    sessions.setSessionDuration(200);
    QSignalSpy activeSpy(&sessions, &SessionManager::sessionActiveChanged);
    sessions.loginRequest("7305918264");
    QVERIFY(sessions.sessionActive());
    QTRY_COMPARE_WITH_TIMEOUT(activeSpy.count(), 2, 5000);
    QVERIFY(!sessions.sessionActive());
    QCOMPARE(guitest::logCount("[SessionManager] Session expired"), 1);
    QCOMPARE(guitest::logCount("[SessionManager] User logged-out : ZARN, Admin"), 1);
}

void TestSessionManager::changedPinAppliesAtTheNextAttempt()
{
    SessionManager sessions(*m_config);
    m_config->set("gui/settingsPin", "1357");
    QSignalSpy deniedSpy(&sessions, &SessionManager::accessDenied);
    sessions.loginRequest("7305918264");
    QCOMPARE(deniedSpy.count(), 1);
    sessions.loginRequest("1357");
    QVERIFY(sessions.sessionActive());
    // A change while the session is open leaves it open.
    m_config->set("gui/settingsPin", "2468");
    QVERIFY(sessions.sessionActive());
    QCOMPARE(sessions.users().size(), 1);
    QCOMPARE(sessions.users().first().pin, QString("2468"));
}

QTEST_MAIN(TestSessionManager)
#include "tst_sessionmanager.moc"

/*
 * Checks which screen, message and timers a GUIManager shows as the lane, its session and the
 * settings login change. Table-driven tests call the static helpers idleScreen and displayOffMs
 * directly, with no manager running. All other tests first call startGui, which brings up a
 * private broker, writes the config and builds the manager over it. They then drive the terminal,
 * session or manager methods and read back screen(), message(), the screen and display-off timers,
 * recorded events and captured log lines. init gives each test a fresh environment and an empty
 * log, and cleanup tears everything down again.
 */
#include "core/config.h"
#include "gui/event.h"
#include "gui/eventlogin.h"
#include "gui/eventlogout.h"
#include "gui/guimanager.h"
#include "lane/zezreading.h"
#include "terminal/session.h"
#include "tests/gui/guitestenv.h"
#include "tests/support/mosquittobroker.h"
#include "tests/support/settingssandbox.h"

#include <QSignalSpy>
#include <QtTest>

#include <limits>
#include <memory>

// Lets Terminal::State be stored in a QVariant, which QTest::addColumn and QFETCH need for the
// state column of the idle-screen table.
Q_DECLARE_METATYPE(Terminal::State)

// Which screen the driver sees: the idle screen by the lane's state, the
// screens of a vehicle pass, the settings entry, the out-of-order and
// display-off rules, and the vehicle's texts.
class TestScreens : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void idleScreenByTerminalState_data();
    void idleScreenByTerminalState();
    void screenBySessionState_data();
    void screenBySessionState();
    void setScreenForms();
    void timedScreenEndsInIdleScreen();
    void maintenanceEntry();
    void secondGestureClosesPad_data();
    void secondGestureClosesPad();
    void outOfOrderScreen();
    void displayOffInterval_data();
    void displayOffInterval();
    void displayOffTimer();
    void settingsSessionEvents();
    void settingsSessionEndWhileStopped();
    void settingsSessionExpiry();
    void plateAndContainer();
    void powerRequests();

private:
    void startGui(const QByteArray& extra = QByteArray());
    QString idle() const;

    // Each object is held by pointer so that cleanup can drop them one by one in a set order;
    // m_gui is built over *m_config and must go first.
    SettingsSandbox m_settings;
    std::unique_ptr<guitest::Env> m_env;
    std::unique_ptr<MosquittoBroker> m_broker;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<GUIManager> m_gui;
};

void TestScreens::initTestCase()
{
    // Log capture is installed once for the whole run; init only empties it, so logCount sees just
    // the current test's lines.
    guitest::captureLog();
    QVERIFY(m_settings.isValid());
}

void TestScreens::init()
{
    // A new environment for every test, so no config file or store left behind by one test is seen
    // by the next.
    m_env.reset(new guitest::Env);
    QVERIFY(m_env->isValid());
    guitest::clearLog();
}

void TestScreens::cleanup()
{
    // The manager goes before the config it was constructed from and before the broker it is
    // connected to.
    m_gui.reset();
    m_config.reset();
    m_broker.reset();
    m_env.reset();
    // Puts the default locale back to C so a language chosen in one test does not shape the texts
    // of the next.
    QLocale::setDefault(QLocale::c());
}

void TestScreens::startGui(const QByteArray& extra)
{
    // A broker that stays up: a lost connection would change the screen.
    m_broker.reset(new MosquittoBroker);
    QVERIFY2(m_broker->start(), qPrintable(m_broker->errorString()));
    // extra is appended to the written config, letting a test add keys such as gui/displayOffMin
    // or gui/settingsPin.
    m_env->writeConfig(m_broker->port(), extra, 2);
    m_config.reset(new Config(m_env->configPath(), GUIManager::Defaults));
    m_gui.reset(new GUIManager(*m_config, m_env->options()));
    QSignalSpy up(m_gui->mqtt(), &manager::MqttClient::connected);
    // Waits up to 5 s for the manager's own client, so the connect has happened before a test
    // starts its screen checks.
    QVERIFY(up.wait(5000));
    // English texts, so messages can be compared with plain literals.
    m_gui->setLanguage("en_US");
}

// The idle screen of the lane as it stands in the test (in error: no back
// office, no identifiers).
QString TestScreens::idle() const
{
    const Terminal* t = m_gui->terminal();
    // The current screen is passed empty so the answer does not depend on what is shown now; in
    // these tests the lane is in Error, so this yields the screen the manager falls back to.
    return GUIManager::idleScreen(t->state(), t->type(), t->reason(), QString()).screen;
}

void TestScreens::idleScreenByTerminalState_data()
{
    QTest::addColumn<Terminal::State>("state");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("screen"); // empty: unchanged
    QTest::addColumn<int>("timeout");

    const QString vending = Terminal::VendingType;
    const QString collecting = Terminal::CollectionType;
    // Init shows Busy with a 30 s time-out; every other row that picks a screen leaves it untimed
    // (-1).
    QTest::newRow("init") << Terminal::Init << vending << QString() << "Success" << "Busy" << 30000;
    QTest::newRow("ready, vending") << Terminal::Ready << vending << QString() << "Busy" << "DispenseScreen" << -1;
    QTest::newRow("ready, collecting") << Terminal::Ready << collecting << QString() << "Busy" << "CollectScreen"
                                       << -1;
    // With no lane type the collecting screen is chosen, as for the collection type.
    QTest::newRow("ready, no type") << Terminal::Ready << QString() << QString() << "Busy" << "CollectScreen" << -1;
    QTest::newRow("error, not registered") << Terminal::Error << vending << "Terminal not registered" << "Busy"
                                           << "InitPage" << -1;
    // Any reason containing "not registered" leads to InitPage, whatever words come before it.
    QTest::newRow("error, any not registered") << Terminal::Error << vending << "Device not registered yet"
                                               << "Busy" << "InitPage" << -1;
    // The match is case-sensitive: "Not Registered" is treated as any other error and gives
    // OutOfOrder.
    QTest::newRow("error, other case") << Terminal::Error << vending << "Terminal Not Registered" << "Busy"
                                       << "OutOfOrder" << -1;
    QTest::newRow("error, other reason") << Terminal::Error << vending << "No more cards" << "DispenseScreen"
                                         << "OutOfOrder" << -1;
    // The PIN pad is not replaced by an error screen: the result is empty, meaning "leave the
    // screen as it is".
    QTest::newRow("error over login") << Terminal::Error << vending << "Terminal not registered" << "Login"
                                      << QString() << -1;
    QTest::newRow("busy") << Terminal::Busy << vending << QString() << "Success" << QString() << -1;
    QTest::newRow("stopped") << Terminal::Stopped << vending << "User request" << "Settings" << QString() << -1;
}

void TestScreens::idleScreenByTerminalState()
{
    QFETCH(Terminal::State, state);
    QFETCH(QString, type);
    QFETCH(QString, reason);
    QFETCH(QString, current);
    QFETCH(QString, screen);
    QFETCH(int, timeout);

    const GUIManager::IdleScreen next = GUIManager::idleScreen(state, type, reason, current);
    QCOMPARE(next.screen, screen);
    // The time-out is only checked when a screen was chosen; an empty result carries no time-out
    // to compare.
    if (!screen.isEmpty())
        QCOMPARE(next.timeout, timeout);
}

void TestScreens::screenBySessionState_data()
{
    QTest::addColumn<Session::State>("state");
    QTest::addColumn<bool>("buttonPressed");
    QTest::addColumn<QString>("screen"); // "<idle>": the idle screen; "<same>": unchanged
    QTest::addColumn<QString>("message"); // "<same>": unchanged

    QTest::newRow("idle") << Session::Idle << false << "<idle>" << QString();
    QTest::newRow("wait user") << Session::WaitUser << true << "<idle>" << QString();
    // Without a button press, data collection still shows the idle screen; only a pressed button
    // moves it to Busy.
    QTest::newRow("data collect, no button") << Session::DataCollect << false << "<idle>" << QString();
    QTest::newRow("data collect, button") << Session::DataCollect << true << "Busy" << "Please wait";
    QTest::newRow("permission") << Session::Permission << false << "Busy" << "Please wait";
    QTest::newRow("card process") << Session::CardProcess << false << "Busy" << "Please wait";
    QTest::newRow("wait collect") << Session::WaitCollect << false << "Success" << "Please collect your card";
    QTest::newRow("exit") << Session::Exit << false << "Success" << "Thank you";
    QTest::newRow("post exit") << Session::PostExit << false << "Success" << "Thank you";
    QTest::newRow("error") << Session::Error << false << "ErrorScreen" << "Card not collected";
    // A stopped session touches neither screen nor message.
    QTest::newRow("stopped") << Session::Stopped << false << "<same>" << "<same>";
}

void TestScreens::screenBySessionState()
{
    QFETCH(Session::State, state);
    QFETCH(bool, buttonPressed);
    QFETCH(QString, screen);
    QFETCH(QString, message);

    startGui();
    Session* session = m_gui->terminal()->session();
    // From another state, and from a screen and text that none of the rows
    // leads to.
    session->setState(state == Session::Exit ? Session::Idle : Session::Exit);
    m_gui->setScreen("Busy");
    // The out-of-order call leaves "before" as the message; the second setScreen then replaces the
    // screen but keeps that text as the baseline.
    m_gui->setOutOfOrderScreen("before");
    m_gui->setScreen("Busy");
    // The text the Error row expects on the error screen.
    session->setError("Card not collected");
    session->setButtonPressed(buttonPressed);
    const QString before = m_gui->message();
    QCOMPARE(before, QString("before"));

    session->setState(state);
    if (screen == "<idle>")
        QCOMPARE(m_gui->screen(), idle());
    else if (screen == "<same>")
        QCOMPARE(m_gui->screen(), QString("Busy"));
    else
        QCOMPARE(m_gui->screen(), screen);
    if (message == "<same>")
        QCOMPARE(m_gui->message(), before);
    else
        QCOMPARE(m_gui->message(), message);
    // None of these screens is timed.
    if (screen != "<idle>")
        QVERIFY(!m_gui->screenTimer()->isActive());
}

void TestScreens::setScreenForms()
{
    startGui();
    QSignalSpy changed(m_gui.get(), &GUIManager::screenChanged);
    // The timed form starts the screen timer with the given interval and emits screenChanged.
    m_gui->setScreen("Busy", 30000);
    QCOMPARE(changed.count(), 1);
    QVERIFY(m_gui->screenTimer()->isActive());
    QCOMPARE(m_gui->screenTimer()->interval(), 30000);

    // The timed form again: emitted again, time-out restarted.
    m_gui->setScreen("Busy", 20000);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(m_gui->screenTimer()->interval(), 20000);

    // The plain form with the same name: nothing, the time-out still runs.
    m_gui->setScreen("Busy");
    QCOMPARE(changed.count(), 2);
    QVERIFY(m_gui->screenTimer()->isActive());

    // Through the property, as the screens write it.
    QVERIFY(m_gui->setProperty("screen", "Settings"));
    QCOMPARE(changed.count(), 3);
    QCOMPARE(m_gui->screen(), QString("Settings"));
    QVERIFY(!m_gui->screenTimer()->isActive());
    QCOMPARE(guitest::logCount("[GUIManager] Setting screen : Busy (timeout=20000 msec)"), 1);
    QCOMPARE(guitest::logCount("[GUIManager] Setting screen : Settings"), 1);
}

void TestScreens::timedScreenEndsInIdleScreen()
{
    startGui();
    // 50 ms time-out, so the fall back to the idle screen comes almost at once.
    m_gui->setScreen("Success", 50);
    QTRY_COMPARE_WITH_TIMEOUT(m_gui->screen(), idle(), 5000);
    QCOMPARE(guitest::logCount("[GUIManager] Screen timeout : Success"), 1);

    // The lane in error keeps the PIN pad when it times out.
    QCOMPARE(m_gui->terminal()->state(), Terminal::Error);
    m_gui->setScreen("Login", 50);
    // The screen stays the same, so the time-out is seen only through its log line.
    QTRY_COMPARE_WITH_TIMEOUT(guitest::logCount("[GUIManager] Screen timeout : Login"), 1, 5000);
    QCOMPARE(m_gui->screen(), QString("Login"));
}

void TestScreens::maintenanceEntry()
{
    startGui();
    // The first gesture opens the PIN pad for 15 s.
    m_gui->setMaintenanceScreen();
    QCOMPARE(m_gui->screen(), QString("Login"));
    QCOMPARE(m_gui->screenTimer()->interval(), 15000);
    QVERIFY(m_gui->screenTimer()->isActive());

    // A second gesture closes the pad, also in a lane in error.
    QCOMPARE(m_gui->terminal()->state(), Terminal::Error);
    m_gui->setMaintenanceScreen();
    QCOMPARE(m_gui->screen(), idle());
    QVERIFY(!m_gui->screenTimer()->isActive());

    QSignalSpy granted(m_gui.get(), &GUIManager::settingsAccessGranted);
    QSignalSpy denied(m_gui.get(), &GUIManager::settingsAccessDenied);
    // With no settingsPin in the written config, 0000 is refused and 8642 accepted.
    m_gui->setMaintenanceScreen();
    m_gui->settingsLoginRequest("0000");
    QCOMPARE(denied.count(), 1);
    m_gui->settingsLoginRequest("8642");
    QCOMPARE(granted.count(), 1);
    m_gui->setScreen("Settings");
    m_gui->setScreen("Busy");
    // Once access is granted, the gesture leads back to Settings even from another screen.
    m_gui->setMaintenanceScreen();
    QCOMPARE(m_gui->screen(), QString("Settings"));

    // Lane events do not pull the technician out of the settings.
    m_gui->setIdleScreen();
    // Neither an idle nor an out-of-order request moves the screen off Settings.
    m_gui->setOutOfOrderScreen("Disconnected");
    QCOMPARE(m_gui->screen(), QString("Settings"));
}

void TestScreens::secondGestureClosesPad_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<QString>("screen"); // "<idle>": the lane's idle screen
    QTest::addColumn<QString>("message"); // "<same>": unchanged

    QTest::newRow("lane in error") << false << "<idle>" << "<same>";
    // A stopped lane has no idle screen to go back to, so closing the pad shows Busy with "Please
    // wait".
    QTest::newRow("lane stopped") << true << "Busy" << "Please wait";
}

// Drivers must not find the PIN pad up: the second gesture closes it
// whatever the lane's state, while its time-out keeps it in error.
void TestScreens::secondGestureClosesPad()
{
    QFETCH(bool, stopped);
    QFETCH(QString, screen);
    QFETCH(QString, message);

    startGui();
    QCOMPARE(m_gui->terminal()->state(), Terminal::Error);
    // Stopped before the pad opens; restarted at the end so the lane is left as it was found.
    if (stopped)
        m_gui->terminal()->stop();
    m_gui->setScreen("Busy");
    // Sets "before" as the message, so the in-error row can check that closing the pad keeps it.
    m_gui->setOutOfOrderScreen("before");
    m_gui->setMaintenanceScreen();
    QCOMPARE(m_gui->screen(), QString("Login"));
    const QString before = m_gui->message();

    m_gui->setMaintenanceScreen();
    QCOMPARE(m_gui->screen(), screen == "<idle>" ? idle() : screen);
    QCOMPARE(m_gui->message(), message == "<same>" ? before : message);
    QVERIFY(!m_gui->screenTimer()->isActive());
    // Closing the pad leaves no settings session open.
    QVERIFY(!m_gui->sessionManager()->sessionActive());

    // The gesture opens it again.
    m_gui->setMaintenanceScreen();
    QCOMPARE(m_gui->screen(), QString("Login"));
    if (stopped)
        m_gui->terminal()->start();
}

void TestScreens::outOfOrderScreen()
{
    startGui();
    // Both the PIN pad and InitPage keep their screen and message against an out-of-order request.
    for (const char* kept : {"Login", "InitPage"}) {
        m_gui->setScreen("Busy");
        m_gui->setOutOfOrderScreen("kept");
        m_gui->setScreen(kept);
        m_gui->setOutOfOrderScreen("Disconnected");
        QCOMPARE(m_gui->screen(), QString(kept));
        QCOMPARE(m_gui->message(), QString("kept"));
    }
    // From any other screen the request shows OutOfOrder with the given reason as its message.
    m_gui->setScreen("DispenseScreen");
    m_gui->setOutOfOrderScreen("Disconnected");
    QCOMPARE(m_gui->screen(), QString("OutOfOrder"));
    QCOMPARE(m_gui->message(), QString("Disconnected"));
}

void TestScreens::displayOffInterval_data()
{
    QTest::addColumn<QVariant>("minutes");
    QTest::addColumn<int>("ms");

    const int max = std::numeric_limits<int>::max();
    QTest::newRow("off") << QVariant(0) << 0;
    QTest::newRow("default") << QVariant(3) << 180000;
    QTest::newRow("as text") << QVariant("5") << 300000;
    // 35791 × 60000 = 2147460000, just under the int limit of 2147483647.
    QTest::newRow("largest that fits") << QVariant(35791) << 35791 * 60000;
    // 35792 × 60000 = 2147520000 would overflow an int, so the result is clamped to the largest
    // int.
    QTest::newRow("first that would wrap") << QVariant(35792) << max;
    QTest::newRow("far beyond") << QVariant(1000000) << max;
    // Negative values and text that is not a number both turn the timer off (0 ms).
    QTest::newRow("negative") << QVariant(-5) << 0;
    QTest::newRow("not a number") << QVariant("soon") << 0;
}

void TestScreens::displayOffInterval()
{
    QFETCH(QVariant, minutes);
    QFETCH(int, ms);
    QCOMPARE(GUIManager::displayOffMs(minutes), ms);
}

void TestScreens::displayOffTimer()
{
    startGui("[gui]\ndisplayOffMin=3\n");
    m_gui->setScreen("DispenseScreen");
    // The log is emptied here, so only the start line from entering OutOfOrder below is counted.
    guitest::clearLog();
    m_gui->setScreen("OutOfOrder");
    QVERIFY(m_gui->displayOffTimer()->isActive());
    QCOMPARE(m_gui->displayOffTimer()->interval(), 180000);
    QCOMPARE(guitest::logCount("[GUIManager] Staring Display OFF timer : 3 min(s)"), 1);
    m_gui->setScreen("Success");
    // Leaving OutOfOrder stops the timer and logs that it did.
    QVERIFY(!m_gui->displayOffTimer()->isActive());
    QCOMPARE(guitest::logCount("[GUIManager] Stopping Display OFF timer."), 1);

    // Beyond what an int of milliseconds holds: the longest timer, not a
    // wrapped (negative or short) one.
    m_config->set("gui/displayOffMin", 40000);
    m_gui->setScreen("OutOfOrder");
    QVERIFY(m_gui->displayOffTimer()->isActive());
    QCOMPARE(m_gui->displayOffTimer()->interval(), std::numeric_limits<int>::max());

    // OutOfOrder is left first so that entering it again reads the changed setting.
    m_gui->setScreen("Success");
    m_config->set("gui/displayOffMin", 0);
    m_gui->setScreen("OutOfOrder");
    QVERIFY(!m_gui->displayOffTimer()->isActive());

    // The time-out only logs.
    m_config->set("gui/displayOffMin", 3);
    // Called by name through the meta-object, which works only for a slot or invokable;
    // invokeMethod returns false otherwise.
    QVERIFY(QMetaObject::invokeMethod(m_gui.get(), "onDisplayOffTimeout"));
    QCOMPARE(guitest::logCount("[GUIManager] WARN: Turning off Display due to inactivity."), 1);
    QCOMPARE(m_gui->screen(), QString("OutOfOrder"));
}

void TestScreens::settingsSessionEvents()
{
    // A PIN that nothing else in the log could print.
    startGui("[gui]\nsettingsPin=7305918264\n");
    EventManager* log = m_gui->eventManager();
    // A correct PIN records exactly one login event.
    m_gui->settingsLoginRequest("7305918264");
    QCOMPARE(log->events().size(), 1);
    const Event* login = log->events().last();
    QVERIFY(dynamic_cast<const EventLogin*>(login));
    QCOMPARE(login->category(), QString("General"));
    QCOMPARE(login->name(), QString("Maintenance login"));
    // The fixed user fields come first; the date that follows is checked only through the
    // timestamp below.
    QVERIFY(login->description().startsWith("User ID : 0\nFirst name : ZARN\nLast name : Admin\nDate : "));
    QVERIFY(qAbs(login->timestamp().secsTo(QDateTime::currentDateTime())) < 10);

    // A second login extends the session and is recorded again.
    m_gui->settingsLoginRequest("7305918264");
    QCOMPARE(log->events().size(), 2);
    // A wrong PIN records nothing.
    m_gui->settingsLoginRequest("1");
    QCOMPARE(log->events().size(), 2);

    m_gui->setScreen("Settings");
    m_gui->settingsLogoutRequest();
    QCOMPARE(log->events().size(), 3);
    const Event* logout = log->events().last();
    QVERIFY(dynamic_cast<const EventLogout*>(logout));
    QCOMPARE(logout->name(), QString("Maintenance logout"));
    QVERIFY(logout->description().startsWith("Date : "));
    // The lane is not stopped: back to its idle screen.
    QCOMPARE(m_gui->screen(), idle());

    // With no session open, a second logout records nothing.
    m_gui->settingsLogoutRequest();
    QCOMPARE(log->events().size(), 3);
    // The PIN appears in no captured log line, including the config-change lines written at start.
    QVERIFY(!guitest::logText().contains("7305918264"));
}

// The idle screen leaves a stopped lane's screen alone: the settings must
// not stay open once the session is over.
void TestScreens::settingsSessionEndWhileStopped()
{
    startGui();
    for (const char* open : {"Settings", "Login"}) {
        // The session is opened first so that the logout below has one to end.
        m_gui->settingsLoginRequest("8642");
        m_gui->setScreen(open);
        m_gui->terminal()->stop();
        QCOMPARE(m_gui->terminal()->state(), Terminal::Stopped);
        // Ending the session while stopped replaces Settings or the PIN pad with Busy and "Please
        // wait".
        m_gui->settingsLogoutRequest();
        QCOMPARE(m_gui->screen(), QString("Busy"));
        QCOMPARE(m_gui->message(), QString("Please wait"));
        // Starting the lane again brings its idle screen back.
        m_gui->terminal()->start();
        QCOMPARE(m_gui->screen(), idle());
    }
}

void TestScreens::settingsSessionExpiry()
{
    startGui();
    // A 100 ms session, so it expires well inside the 5 s wait.
    m_gui->sessionManager()->setSessionDuration(100);
    m_gui->settingsLoginRequest("8642");
    m_gui->setScreen("Settings");
    QTRY_VERIFY_WITH_TIMEOUT(!m_gui->sessionManager()->sessionActive(), 5000);
    // Expiry behaves like a logout: idle screen and a logout event.
    QCOMPARE(m_gui->screen(), idle());
    QCOMPARE(m_gui->eventManager()->events().last()->name(), QString("Maintenance logout"));
    QCOMPARE(guitest::logCount("[SessionManager] Session expired"), 1);
}

void TestScreens::plateAndContainer()
{
    startGui();
    Session* session = m_gui->terminal()->session();
    QSignalSpy plates(m_gui.get(), &GUIManager::plateChanged);
    QSignalSpy containers(m_gui.get(), &GUIManager::containerChanged);

    // Builds one reading that carries only a plate or only a container code.
    const auto reading = [](const QString& plate, const QString& container) {
        ZEZReading::Ptr r = ZEZReading::create();
        r->setPlate(plate);
        r->setContainerCode(container);
        return r;
    };
    // With only alpr2 and ccr2 present, their values are shown.
    session->setReadings({{"alpr2", reading("REAR123", QString())}, {"ccr2", reading(QString(), "MSCU1234565")}});
    QCOMPARE(m_gui->plate(), QString("REAR123"));
    QCOMPARE(m_gui->container(), QString("MSCU1234565"));

    // When alpr1 and ccr1 are also present, their values win over alpr2 and ccr2.
    session->setReadings({{"alpr1", reading("FRONT1", QString())},
                          {"alpr2", reading("REAR123", QString())},
                          {"ccr1", reading(QString(), "TGHU0000001")},
                          {"ccr2", reading(QString(), "MSCU1234565")}});
    QCOMPARE(m_gui->plate(), QString("FRONT1"));
    QCOMPARE(m_gui->container(), QString("TGHU0000001"));

    // No readings clear both texts.
    session->setReadings({});
    QCOMPARE(m_gui->plate(), QString());
    QCOMPARE(m_gui->container(), QString());
    // Containers changed exactly three times; plates are only held to at least three, so any extra
    // plateChanged emissions are allowed.
    QCOMPARE(containers.count(), 3);
    QVERIFY(plates.count() >= 3);
}

void TestScreens::powerRequests()
{
    startGui();
    // Reboot and shutdown both show Busy with their own message and a 30 s time-out.
    m_gui->rebootRequest();
    QCOMPARE(m_gui->screen(), QString("Busy"));
    QCOMPARE(m_gui->message(), QString("Rebooting"));
    QCOMPARE(m_gui->screenTimer()->interval(), 30000);
    m_gui->shutdownRequest();
    QCOMPARE(m_gui->message(), QString("Shutting down"));
    QCOMPARE(m_gui->screenTimer()->interval(), 30000);

    // The inspector's own announcement puts up the same screen.
    m_gui->setScreen("DispenseScreen");
    // The inspector's signals are emitted from here, standing in for a reboot or shutdown begun
    // elsewhere on the machine.
    emit m_gui->inspector()->systemShutdownStarted();
    QCOMPARE(m_gui->screen(), QString("Busy"));
    QCOMPARE(m_gui->message(), QString("Shutting down"));
    emit m_gui->inspector()->systemRebootStarted();
    QCOMPARE(m_gui->message(), QString("Rebooting"));

    // Greek texts in the manager's translation context.
    m_gui->setLanguage("el_GR");
    m_gui->rebootRequest();
    // Compared with the translated text itself, so the check does not depend on the wording of the
    // Greek translation.
    QCOMPARE(m_gui->message(), QCoreApplication::translate("GUIManager", "Rebooting"));
}

QTEST_MAIN(TestScreens)
#include "tst_screens.moc"

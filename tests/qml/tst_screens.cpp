// The screen tree against the real context objects: every page loads
// without a QML warning, the window shows one screen at a time, the driver
// texts follow the language, and the keyboard panel types into a field.

#include "card/cardissuer.h"
#include "qmlfixture.h"
#include "tests/support/logcapture.h"
#include "tests/support/settingssandbox.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QQuickItem>
#include <QTest>
#include <QTouchDevice>

namespace
{

// Warnings and errors that come from the QML side (binding, type and load
// errors all name their file or the QML engine).
QStringList qmlProblems(const LogCapture& log)
{
    QStringList problems;
    // Each message is a pair of type and text. Only warnings and worse are kept.
    for (const auto& message : log.messages()) {
        if (message.first == QtDebugMsg || message.first == QtInfoMsg)
            continue;
        const QString& text = message.second;
        if (text.contains(QLatin1String(".qml")) || text.contains(QLatin1String("QML"))
            || text.contains(QLatin1String("qrc:")))
            problems << text;
    }
    return problems;
}

// Looks first at root itself, then at its visual children depth first, then at a window's content
// item, and last at all QObject descendants. If root carries the name but is not a QQuickItem, the
// result is null and nothing below it is searched.
QQuickItem* findItem(QObject* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return qobject_cast<QQuickItem*>(root);
    if (auto* item = qobject_cast<QQuickItem*>(root)) {
        for (QQuickItem* child : item->childItems()) {
            if (QQuickItem* found = findItem(child, name))
                return found;
        }
    }
    // A QQuickWindow is not a QQuickItem, so its items can only be reached through its content
    // item.
    if (auto* window = qobject_cast<QQuickWindow*>(root))
        return findItem(window->contentItem(), name);
    // findChild recurses by default, so this also finds items whose object parent is not their
    // visual parent.
    return root->findChild<QQuickItem*>(name);
}

QString textOf(QObject* root, const QString& name)
{
    QQuickItem* item = findItem(root, name);
    // A missing item yields a text such as "<no plateTitle>", so a QCOMPARE fails naming the item
    // instead of dereferencing null.
    return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(name);
}

// Lets bindings, loaders and timers of a freshly made page run once.
void settle()
{
    QTest::qWait(200);
}

} // namespace

// One fixture is shared by every test function: it is started in initTestCase and destroyed in
// cleanupTestCase. The functions change its language and screen, and several of them set these
// back.
class TestScreens : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // QTest runs the slots in declaration order, so this check runs first and still sees the
    // configured language.
    void firstScreenInConfiguredLanguage();
    void pageLoads_data();
    void pageLoads();
    void windowShowsOneScreen();
    void driverTextsFollowLanguage_data();
    void driverTextsFollowLanguage();
    void settingsPagesOpenFromTheList();
    void keyboardPanelTypesIntoField();
    void plateBlockWithoutPlate_data();
    void plateBlockWithoutPlate();
    void soundChecksPlayTheInstalledSound_data();
    void soundChecksPlayTheInstalledSound();
    void cardTestPageShowsTheRun();

private:
    // Declared before m_fx, so it outlives the fixture.
    SettingsSandbox m_sandbox;
    std::unique_ptr<QmlFixture> m_fx;
    QString m_firstMessage;
};

void TestScreens::initTestCase()
{
    // A failure here skips every other test function.
    QVERIFY(m_sandbox.isValid());
    m_fx.reset(new QmlFixture);
    QVERIFY2(m_fx->start(), qPrintable(m_fx->error));
    // Read before any event runs: the message the manager set while it was
    // being built, before the configured language was applied.
    m_firstMessage = textOf(m_fx->appWindow, QStringLiteral("busyMessage"));
}

void TestScreens::firstScreenInConfiguredLanguage()
{
    QCOMPARE(m_fx->gui->language(), QStringLiteral("el_GR"));
    QCOMPARE(m_firstMessage, QString::fromUtf8("Αρχικοποίηση"));
    // Later messages of the manager follow a change of language.
    m_fx->gui->setLanguage(QStringLiteral("en_US"));
    QCOMPARE(textOf(m_fx->appWindow, QStringLiteral("busyMessage")), QStringLiteral("Initializing"));
    // Switching back leaves the next functions in the configured language.
    m_fx->gui->setLanguage(QStringLiteral("el_GR"));
}

void TestScreens::cleanupTestCase()
{
    m_fx.reset();
}

void TestScreens::pageLoads_data()
{
    QTest::addColumn<QString>("url");
    const QStringList pages {
        "screens/Busy.qml", "screens/CollectScreen.qml", "screens/DispenseScreen.qml",
        "screens/ErrorScreen.qml", "screens/InitPage.qml", "screens/OutOfOrder.qml", "screens/Success.qml",
        "screens/ScreenSaver.qml", "screens/settings/Login.qml", "screens/settings/Main.qml",
        "screens/settings/Terminal.qml", "screens/settings/TerminalConfig.qml",
        "screens/settings/Diagnostics.qml", "screens/settings/PeripheralDiagnostics.qml",
        "screens/settings/CardDiagnostics.qml", "screens/settings/Region.qml", "screens/settings/Audio.qml",
        "screens/settings/Display.qml", "screens/settings/Network.qml", "screens/settings/NetworkPri.qml",
        "screens/settings/Ethernet.qml", "screens/settings/EthernetConfig.qml", "screens/settings/Update.qml",
        "screens/settings/EventLog.qml", "main.qml",
    };
    for (const QString& page : pages)
        QTest::newRow(qPrintable(page)) << QStringLiteral("qrc:/qml/") + page;
}

void TestScreens::pageLoads()
{
    QFETCH(QString, url);
    // Made before the page, so the log holds only messages from creating and settling this page.
    LogCapture log;
    // The page is owned here and destroyed at the end of the row.
    std::unique_ptr<QObject> page(m_fx->create(url));
    QVERIFY2(page, qPrintable(m_fx->error));
    settle();
    const QStringList problems = qmlProblems(log);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
}

void TestScreens::windowShowsOneScreen()
{
    LogCapture log;
    QQuickWindow* window = m_fx->appWindow;
    const QStringList names { "Busy", "CollectScreen", "DispenseScreen", "ErrorScreen", "InitPage",
                              "Login", "OutOfOrder", "Settings", "Success" };
    for (const QString& name : names) {
        QQuickItem* loader = findItem(window, "loader_" + name);
        QVERIFY2(loader, qPrintable(name));
        // A status of 1 is Loader.Ready.
        QCOMPARE(loader->property("status").toInt(), 1 /* Loader.Ready */);
    }
    const QString before = m_fx->gui->screen();
    // "NoSuchScreen" matches no loader, so every loader must be hidden and the header shown.
    const QStringList shown = names + QStringList { QStringLiteral("NoSuchScreen") };
    for (const QString& current : shown) {
        m_fx->gui->setProperty("screen", current);
        // The comparisons follow setProperty with no wait, so the window's currentScreen and the
        // loaders' visibility must update synchronously.
        QCOMPARE(window->property("currentScreen").toString(), current);
        for (const QString& name : names)
            QCOMPARE(findItem(window, "loader_" + name)->isVisible(), name == current);
        // The settings screen brings its own title bar.
        QCOMPARE(findItem(window, "header")->isVisible(), current != QLatin1String("Settings"));
    }
    // Restoring the screen keeps later functions on what the fixture showed.
    m_fx->gui->setProperty("screen", before);
    settle();
    QVERIFY2(qmlProblems(log).isEmpty(), qPrintable(qmlProblems(log).join('\n')));
}

void TestScreens::driverTextsFollowLanguage_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("greek");
    // Columns: resource path, item's objectName, English text, Greek text.
    QTest::newRow("dispense") << "screens/DispenseScreen.qml" << "screenMessage" << "Press button to issue card"
                              << QString::fromUtf8("Πατήστε το κουμπί για έκδοση κάρτας");
    QTest::newRow("dispense plate") << "screens/DispenseScreen.qml" << "plateTitle" << "Front License Plate"
                                    << QString::fromUtf8("Μπροστινή Πινακίδα Οχήματος");
    QTest::newRow("collect") << "screens/CollectScreen.qml" << "screenMessage" << "Insert your card"
                             << QString::fromUtf8("Εισάγετε την κάρτα σας");
    QTest::newRow("collect plate") << "screens/CollectScreen.qml" << "plateTitle" << "Rear License Plate"
                                   << QString::fromUtf8("Πίσω Πινακίδα Οχήματος");
    QTest::newRow("success plate") << "screens/Success.qml" << "plateTitle" << "License Plate"
                                   << QString::fromUtf8("Πινακίδα Οχήματος");
    QTest::newRow("error") << "screens/ErrorScreen.qml" << "screenMessage" << "Transaction error"
                           << QString::fromUtf8("Παρουσιάστηκε Σφάλμα");
    QTest::newRow("out of order") << "screens/OutOfOrder.qml" << "screenMessage" << "Out-of-order"
                                  << QString::fromUtf8("Προσωρινά Εκτός Λειτουργίας");
    QTest::newRow("not registered") << "screens/InitPage.qml" << "screenMessage" << "Not Registered"
                                    << QString::fromUtf8("Μη καταχωρημένη συσκευή");
    QTest::newRow("login") << "screens/settings/Login.qml" << "pinText" << "Pin" << QString::fromUtf8("Κωδικός");
    QTest::newRow("login button") << "screens/settings/Login.qml" << "loginButton" << "LOGIN"
                                  << QString::fromUtf8("ΕΙΣΟΔΟΣ");
    // The settings pages stay English in both languages.
    QTest::newRow("settings title") << "screens/settings/Main.qml" << "settingsTitle" << "Settings" << "Settings";
}

void TestScreens::driverTextsFollowLanguage()
{
    QFETCH(QString, url);
    QFETCH(QString, item);
    QFETCH(QString, english);
    QFETCH(QString, greek);
    // The page is made in English, so the first comparison checks the initial text and the later
    // ones check the change. A locale other than el_GR, here en_IE, must give the English text.
    // The language stays en_IE after each row.
    m_fx->gui->setLanguage(QStringLiteral("en_US"));
    std::unique_ptr<QObject> page(m_fx->create(QStringLiteral("qrc:/qml/") + url));
    QVERIFY2(page, qPrintable(m_fx->error));
    QCOMPARE(textOf(page.get(), item), english);
    m_fx->gui->setLanguage(QStringLiteral("el_GR"));
    QCOMPARE(textOf(page.get(), item), greek);
    m_fx->gui->setLanguage(QStringLiteral("en_IE"));
    QCOMPARE(textOf(page.get(), item), english);
}

void TestScreens::settingsPagesOpenFromTheList()
{
    LogCapture log;
    std::unique_ptr<QObject> settings(m_fx->create(QStringLiteral("qrc:/qml/screens/settings/Main.qml")));
    QVERIFY2(settings, qPrintable(m_fx->error));
    const QStringList pages { "Terminal.qml", "Diagnostics.qml", "Region.qml", "Audio.qml", "Display.qml",
                              "Network.qml", "Update.qml", "EventLog.qml" };
    QQuickItem* stack = findItem(settings.get(), "settingsStack");
    QVERIFY(stack);
    for (const QString& page : pages) {
        QVariant opened;
        // open takes the page file and an empty second argument.
        QVERIFY(QMetaObject::invokeMethod(settings.get(), "open", Q_RETURN_ARG(QVariant, opened),
                                          Q_ARG(QVariant, page), Q_ARG(QVariant, QVariant())));
        // Each page is popped before the next, so the stack is at depth 2 after open and at depth
        // 1 after back.
        QCOMPARE(stack->property("depth").toInt(), 2);
        QVERIFY(opened.value<QObject*>());
        // The title bar takes the opened page's own title.
        QCOMPARE(textOf(settings.get(), "settingsTitle"), opened.value<QObject*>()->property("title").toString());
        QVERIFY(QMetaObject::invokeMethod(settings.get(), "back"));
        QCOMPARE(stack->property("depth").toInt(), 1);
        QCOMPARE(textOf(settings.get(), "settingsTitle"), QStringLiteral("Settings"));
    }
    settle();
    QVERIFY2(qmlProblems(log).isEmpty(), qPrintable(qmlProblems(log).join('\n')));
}

void TestScreens::keyboardPanelTypesIntoField()
{
    std::unique_ptr<QObject> settings(m_fx->create(QStringLiteral("qrc:/qml/screens/settings/Main.qml")));
    QVERIFY2(settings, qPrintable(m_fx->error));
    QVariant opened;
    QVERIFY(QMetaObject::invokeMethod(settings.get(), "open", Q_RETURN_ARG(QVariant, opened),
                                      Q_ARG(QVariant, QStringLiteral("EthernetConfig.qml")), Q_ARG(QVariant, QVariant())));
    QQuickWindow* window = m_fx->window.get();
    // Touch events need an exposed window, so it is shown here and hidden at the end.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window, 5000));

    QQuickItem* address = findItem(settings.get(), "addressField");
    QVERIFY(address);
    // The address control holds its text input in a property named field.
    QQuickItem* field = qvariant_cast<QQuickItem*>(address->property("field"));
    QVERIFY(field);
    // Cleared first, so the result holds only the typed keys.
    field->setProperty("text", QString());
    field->forceActiveFocus();
    QTRY_VERIFY_WITH_TIMEOUT(field->hasActiveFocus(), 2000);

    // The platform shows the panel through its input method; here it is put
    // in place directly.
    QQuickItem* panel = findItem(settings.get(), "inputPanel");
    QVERIFY(panel);
    // Puts the panel's bottom edge on the window's bottom edge.
    panel->setY(window->height() - panel->height());

    // Static, so one touch device serves every run of this function.
    static QTouchDevice* device = QTest::createTouchDevice();
    const QStringList keys { "1", "9", "2", ".", "1", "6", "8", "\u232B", "8" };
    for (const QString& key : keys) {
        QQuickItem* keyItem = findItem(panel, "key_" + key);
        QVERIFY2(keyItem, qPrintable(key));
        // Touch points are given in window coordinates, so each key's centre is mapped to the
        // scene.
        const QPoint centre = keyItem->mapToScene(QPointF(keyItem->width() / 2, keyItem->height() / 2)).toPoint();
        QTest::touchEvent(window, device).press(0, centre, window);
        QTest::touchEvent(window, device).release(0, centre, window);
        // The events are processed after each key, so every press and release is handled before
        // the next key.
        QCoreApplication::processEvents();
    }
    // Tracing the keys gives "192.168", then the backspace key gives "192.16", and the last "8"
    // gives "192.168" again.
    QTRY_COMPARE_WITH_TIMEOUT(field->property("text").toString(), QStringLiteral("192.168"), 2000);
    QVERIFY(field->hasActiveFocus());
    window->hide();
}

void TestScreens::plateBlockWithoutPlate_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("shown");
    QTest::newRow("busy") << "screens/Busy.qml" << false;
    QTest::newRow("dispense") << "screens/DispenseScreen.qml" << false;
    QTest::newRow("collect") << "screens/CollectScreen.qml" << false;
    QTest::newRow("success") << "screens/Success.qml" << true;
}

// With no vehicle read, the plate block shows only on the Success screen;
// an issuing lane never shows the container column.
void TestScreens::plateBlockWithoutPlate()
{
    QFETCH(QString, url);
    QFETCH(bool, shown);
    // Precondition: the manager has no plate, since visibility is checked without a vehicle read.
    QVERIFY(m_fx->gui->plate().isEmpty());
    std::unique_ptr<QObject> page(m_fx->create(QStringLiteral("qrc:/qml/") + url));
    QVERIFY2(page, qPrintable(m_fx->error));
    QQuickItem* plate = findItem(page.get(), QStringLiteral("plate"));
    QVERIFY(plate);
    QCOMPARE(plate->isVisible(), shown);
    // The terminal's type may not be set when the row starts, so it is waited for before the
    // container column is looked up. That lookup is dereferenced unchecked.
    QTRY_COMPARE_WITH_TIMEOUT(m_fx->gui->terminal()->type(), QStringLiteral("CARD_VENDING_MACHINE"), 10000);
    QVERIFY(!findItem(page.get(), QStringLiteral("containerColumn"))->isVisible());
}

void TestScreens::soundChecksPlayTheInstalledSound_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("control");
    QTest::newRow("card diagnostics, speaker") << "screens/settings/CardDiagnostics.qml" << "check_speaker";
    QTest::newRow("audio, volume") << "screens/settings/Audio.qml" << "volumeSlider";
}

// The speaker check and the volume slider play the same installed sound
// file, the one the remote card test plays.
void TestScreens::soundChecksPlayTheInstalledSound()
{
    QFETCH(QString, url);
    QFETCH(QString, control);
    // The lane's own MQTT client, which receives what the GUI publishes.
    manager::MqttClient& raw = *m_fx->lane.raw;
    const QString topic = m_fx->guiConfig->get("topics/inspector").toString() + "/audio/play";
    raw.subscribe(topic, 0);
    QSignalSpy received(&raw, &manager::MqttClient::received);
    // The subscription must be active before the page is made, or the play message could be
    // missed.
    QVERIFY(TerminalLane::subscriptionsActive(raw));

    std::unique_ptr<QObject> page(m_fx->create(QStringLiteral("qrc:/qml/") + url));
    QVERIFY2(page, qPrintable(m_fx->error));
    QQuickItem* item = findItem(page.get(), control);
    QVERIFY(item);
    if (control == QLatin1String("volumeSlider")) {
        // Setting pressed and then clearing it acts as a press and release of the slider.
        item->setProperty("pressed", true);
        item->setProperty("pressed", false);
    } else {
        QVERIFY(QMetaObject::invokeMethod(item, "clicked"));
    }
    // Other traffic may reach the client, so the wait is for the last message to be on the play
    // topic. Argument 1 of received is the topic and argument 0 is the payload.
    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty() && received.last().at(1).toByteArray() == topic.toUtf8(), 5000);
    const QJsonObject play = QJsonDocument::fromJson(received.last().at(0).toByteArray()).object();
    QCOMPARE(play.value("filepath").toString(), QStringLiteral("/opt/zarn/kvet-terminal-ui/Valid.wav"));

    if (control == QLatin1String("check_speaker")) {
        // The technician's answer is the check's result.
        QObject* popup = page->findChild<QObject*>(QStringLiteral("checkPopup"));
        QVERIFY(popup);
        // Both answers go to the same popup, and each one replaces the speaker result.
        QVERIFY(QMetaObject::invokeMethod(popup, "yes"));
        QCOMPARE(m_fx->gui->diagnostics()->property("speaker").toString(), QStringLiteral("OK"));
        QVERIFY(QMetaObject::invokeMethod(popup, "no"));
        QCOMPARE(m_fx->gui->diagnostics()->property("speaker").toString(), QStringLiteral("ERROR"));
    }
}

// The card test page shows the self-test's run, not one of its own: a page
// made again during a run offers to stop it, and a refused start leaves the
// run shown and says why.
void TestScreens::cardTestPageShowsTheRun()
{
    Terminal* terminal = m_fx->gui->terminal();
    QTRY_COMPARE_WITH_TIMEOUT(terminal->type(), QStringLiteral("CARD_VENDING_MACHINE"), 10000);
    // The lane has its card prepared (the issuer holds it on the reader).
    QTRY_COMPARE_WITH_TIMEOUT(terminal->state(), Terminal::Ready, 10000);
    Diagnostics* diag = m_fx->gui->diagnostics();
    const QString url = QStringLiteral("qrc:/qml/screens/settings/CardDiagnostics.qml");
    std::unique_ptr<QObject> page(m_fx->create(url));
    QVERIFY2(page, qPrintable(m_fx->error));
    QCOMPARE(textOf(page.get(), "test_dispense"), QStringLiteral("Run Dispenser Test"));
    QVERIFY(!findItem(page.get(), "testRefusal")->isVisible());

    QSignalSpy progress(diag, &Diagnostics::testProgress);
    QSignalSpy finished(diag, &Diagnostics::testFinished);
    // A count of 50 keeps the run going through every check below, and the progress wait makes
    // sure it is under way before the page is made again.
    findItem(page.get(), "count_dispense")->setProperty("value", 50);
    QVERIFY(QMetaObject::invokeMethod(findItem(page.get(), "test_dispense"), "clicked"));
    QVERIFY(diag->testRunning());
    QCOMPARE(textOf(page.get(), "test_dispense"), QStringLiteral("Stop Dispenser Test"));
    QVERIFY(progress.wait(20000));

    // Away from the page and back during the run.
    page.reset(m_fx->create(url));
    QVERIFY2(page, qPrintable(m_fx->error));
    QCOMPARE(textOf(page.get(), "test_dispense"), QStringLiteral("Stop Dispenser Test"));
    QVERIFY(findItem(page.get(), "test_dispense")->isEnabled());
    QVERIFY(!findItem(page.get(), "test_acceptEject")->isEnabled());
    QVERIFY(!findItem(page.get(), "count_dispense")->isEnabled());

    // A start refused while the run goes on (here a remote one).
    diag->performTest(QStringLiteral("acceptEject"), 1, QStringLiteral("remote-1"));
    QCOMPARE(finished.count(), 1);
    QVERIFY(diag->testRunning());
    QVERIFY(findItem(page.get(), "testRefusal")->isVisible());
    QCOMPARE(textOf(page.get(), "testRefusal"),
             QStringLiteral("Test not started : Another test is already in progress"));
    QCOMPARE(textOf(page.get(), "test_dispense"), QStringLiteral("Stop Dispenser Test"));

    // Stopped from the page made anew.
    QVERIFY(QMetaObject::invokeMethod(findItem(page.get(), "test_dispense"), "clicked"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
    QCOMPARE(finished.last().at(0).value<Test>().error(), QStringLiteral("Cancelled"));
    QVERIFY(!diag->testRunning());
    QCOMPARE(textOf(page.get(), "test_dispense"), QStringLiteral("Run Dispenser Test"));
    QVERIFY(findItem(page.get(), "test_acceptEject")->isEnabled());
    // The lane runs again before the next test.
    QTRY_VERIFY_WITH_TIMEOUT(terminal->state() != Terminal::Stopped, 5000);
}

// Creates the application and runs the private slots: initTestCase first, cleanupTestCase last,
// and each _data slot feeding rows to its test.
QTEST_MAIN(TestScreens)
#include "tst_screens.moc"

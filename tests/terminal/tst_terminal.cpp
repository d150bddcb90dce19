// The terminal: its state and reasons, the lane type from the dispenser
// model, the remote-control topics, the identifiers, the storage box and the
// update progress, against a simulated lane on a private broker.

#include "backend/database.h"
#include "card/cardissuer.h"
#include "card/dispenser.h"
#include "terminal/collectengine.h"
#include "terminal/issueengine.h"
#include "terminal/storagebox.h"
#include "tests/support/logcapture.h"
#include "tests/support/settingssandbox.h"
#include "tests/support/terminallane.h"
#include "tests/terminal/passsteps.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

// Registers the setup callable as a meta-type, which QTest::addColumn needs in order to hold it in
// a data column.
Q_DECLARE_METATYPE(std::function<void(TerminalLane&)>)

namespace {

using Setup = std::function<void(TerminalLane&)>;

// A lane without cameras, service bus or back office: quick to build.
TerminalLane::Options plain(LaneSim::LaneType type = LaneSim::Vending)
{
    // Starts from the lane's default options and switches off cameras, the service bus and the
    // card back office; tests that need one switch it back on.
    TerminalLane::Options options;
    options.lane = type;
    options.cameras = false;
    options.esb = false;
    options.cardBo = false;
    return options;
}

// Returns true only if the whole content was written. The file is closed when the function
// returns, so a file watcher sees the finished content.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size();
}

// Names the current engine's class through its meta-object, or returns an empty string when there
// is no engine, so a comparison with "" checks that there is no engine.
const char* engineClass(const Terminal& terminal)
{
    return terminal.engine() ? terminal.engine()->metaObject()->className() : "";
}

} // namespace

class TestTerminal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stateDerivation_data();
    void stateDerivation();
    void laneTypeFromModel_data();
    void laneTypeFromModel();
    void typeChangeWhileIdleReplacesEngine();
    void typeChangeMidPassLeavesNothingBehind();
    void strayCardOnReaderIsHandedBack_data();
    void strayCardOnReaderIsHandedBack();
    void startAndStopAreIdempotent();
    void remoteControlTopics();
    void identifierValues_data();
    void identifierValues();
    void identityFileFollowsChanges();
    void identityFileCreatedLater();
    void oldFileNotTakenByDirectoryEvent();
    void disposalsCountWhileStoppedOnce();
    void internalButtonResetsBoxInCollectingLane();
    void cardLevelFollowsLaneType();
    void updateProgressMapping_data();
    void updateProgressMapping();
    void unstoredTransactionIsDatabaseError();

private:
    // Keeps every terminal's settings out of the user's real store; initTestCase checks that it
    // was set up.
    SettingsSandbox m_settings;
};

void TestTerminal::initTestCase()
{
    QVERIFY(m_settings.isValid());
}

// Each row states which single reason should show. Combined rows fix the order of the checks:
// registration comes before the card issuer, and the card issuer before the identifiers.
void TestTerminal::stateDerivation_data()
{
    QTest::addColumn<bool>("cardBo");
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");

    const Setup nothing = [](TerminalLane&) {};
    const Setup unregistered = [](TerminalLane& lane) {
        // An empty apiKey parameter is what makes the terminal count as unregistered.
        lane.terminal->database()->setParam(QStringLiteral("apiKey"), QString());
    };
    const Setup jammed = [](TerminalLane& lane) { lane.sim->dispenser().setJammed(true); };
    // Builds a setup that points the given identifier key at a file inside a folder that is never
    // created.
    auto missing = [](const char* key) -> Setup {
        return [key](TerminalLane& lane) {
            lane.config->set(QString::fromLatin1(key), lane.dir.filePath(QStringLiteral("absent/identity")));
        };
    };
    // The model is compared with its letter case, so a lowercase form of a supported model gives
    // no type.
    const Setup lowerCaseModel = [](TerminalLane& lane) { lane.sim->dispenser().setModel(QStringLiteral("elr19093")); };
    const Setup unknownModel = [](TerminalLane& lane) { lane.sim->dispenser().setModel(QStringLiteral("XR-1")); };
    // Only has an effect in the row that turns the card back office on.
    const Setup disabled = [](TerminalLane& lane) { lane.cardBo.setDisabled(true); };

    QTest::newRow("every check passes") << false << nothing << int(Terminal::Ready) << QString();
    QTest::newRow("no API key") << false << unregistered << int(Terminal::Error)
                                << QStringLiteral("Terminal not registered");
    QTest::newRow("back office before card issuer")
        << false << Setup([&](TerminalLane& lane) {
               lane.terminal->database()->setParam(QStringLiteral("apiKey"), QString());
               lane.sim->dispenser().setJammed(true);
           })
        << int(Terminal::Error) << QStringLiteral("Terminal not registered");
    QTest::newRow("disabled by the back office") << true << disabled << int(Terminal::Error)
                                                 << QStringLiteral("Terminal disabled");
    QTest::newRow("card issuer's own reason") << false << jammed << int(Terminal::Error)
                                              << QStringLiteral("Dispenser jammed");
    QTest::newRow("card issuer before identifiers")
        << false << Setup([missing, jammed](TerminalLane& lane) {
               jammed(lane);
               missing("terminal/deviceId")(lane);
           })
        << int(Terminal::Error) << QStringLiteral("Dispenser jammed");
    QTest::newRow("device id file missing") << false << missing("terminal/deviceId") << int(Terminal::Error)
                                            << QStringLiteral("Missing Device id");
    QTest::newRow("customs id file missing") << false << missing("terminal/customsId") << int(Terminal::Error)
                                             << QStringLiteral("Missing Customs id");
    QTest::newRow("location id file missing") << false << missing("terminal/locationId") << int(Terminal::Error)
                                              << QStringLiteral("Missing Location id");
    // Passing checks give Ready with an empty reason, and each failing row expects Error with its
    // own reason text.
    QTest::newRow("model in other letter case") << false << lowerCaseModel << int(Terminal::Error)
                                                << QStringLiteral("Missing Terminal type");
    QTest::newRow("unsupported model") << false << unknownModel << int(Terminal::Error)
                                       << QStringLiteral("Missing Terminal type");
}

// The setup runs after the lane is built but before the terminal starts, so every check sees the
// changed lane from the first state it derives.
void TestTerminal::stateDerivation()
{
    QFETCH(bool, cardBo);
    QFETCH(Setup, setup);
    QFETCH(int, state);
    QFETCH(QString, reason);

    TerminalLane::Options options = plain();
    options.cardBo = cardBo;
    TerminalLane lane;
    QVERIFY2(lane.start(options), qPrintable(lane.error));
    setup(lane);
    // Identifiers are read at construction: a changed key needs a new terminal.
    if (lane.config->get(QStringLiteral("terminal/deviceId")) != TerminalLane::deviceId()
        || lane.config->get(QStringLiteral("terminal/customsId")) != QString::number(TerminalLane::customsId())
        || lane.config->get(QStringLiteral("terminal/locationId")) != TerminalLane::locationId()) {
        // The old terminal is destroyed before the new one is built, so the two never exist side
        // by side.
        lane.terminal.reset();
        lane.terminal.reset(new Terminal(*lane.config, *lane.client, Terminal::Platform { std::make_shared<TerminalLane::NoCommands>() }));
    }
    // Capture starts before start() so that the state change line is in the log.
    LogCapture log;
    lane.terminal->start();
    // The state is waited for because it comes from the simulated lane through the broker and is
    // not set inside start().
    QTRY_COMPARE_WITH_TIMEOUT(int(lane.terminal->state()), state, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->reason(), reason, 10000);
    // The expected line is "(number) name" followed by one blank when there is no reason, or "
    // (reason=…)" when there is one.
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Terminal] State changed : (%1) %2%3")
                                        .arg(state)
                                        .arg(Terminal::stateToStr(Terminal::State(state)))
                                        .arg(reason.isEmpty() ? QStringLiteral(" ") : QStringLiteral(" (reason=") + reason + QLatin1Char(')'))));
    // Every Ready or Error is followed by the state report.
    QVERIFY(log.count(QtInfoMsg, QStringLiteral("[Terminal]  TERMINAL STATE")) >= 1);
    // For Ready the reason is empty, so this only checks that the reason line of the report was
    // logged.
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Terminal]  Reason     : ") + reason));
}

// The type comes from an exact match on the model name: a different letter case, a trailing blank
// or an empty model gives no type and no engine.
void TestTerminal::laneTypeFromModel_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("engine");

    QTest::newRow("vending") << "ELR19093" << Terminal::VendingType << "IssueEngine";
    QTest::newRow("collecting") << "ELG0909" << Terminal::CollectionType << "CollectEngine";
    QTest::newRow("other case") << "elg0909" << QString() << "";
    QTest::newRow("trailing blank") << "ELG0909 " << QString() << "";
    QTest::newRow("empty") << "" << QString() << "";
}

void TestTerminal::laneTypeFromModel()
{
    QFETCH(QString, model);
    QFETCH(QString, type);
    QFETCH(QString, engine);

    // Checks the static mapping first and then the same model on a running terminal.
    QCOMPARE(Terminal::modelToType(model), type);

    TerminalLane lane;
    QVERIFY2(lane.start(plain()), qPrintable(lane.error));
    lane.terminal->start();
    // Waiting for the first type makes the model change below a change from a known vending start.
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->type(), Terminal::VendingType, 10000);
    lane.sim->dispenser().setModel(model);
    // The type is only checked once the terminal's own dispenser reports the new model.
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->dispenser()->model(), model, 10000);
    QCOMPARE(lane.terminal->type(), type);
    QCOMPARE(QString::fromLatin1(engineClass(*lane.terminal)), engine);
    // Without a type the reason names the missing type; with one, the new engine's session reaches
    // Idle.
    if (type.isEmpty())
        QCOMPARE(lane.terminal->reason(), QStringLiteral("Missing Terminal type"));
    else
        QTRY_COMPARE_WITH_TIMEOUT(lane.session->state(), Session::Idle, 5000);
}

void TestTerminal::typeChangeWhileIdleReplacesEngine()
{
    TerminalLane lane;
    QVERIFY2(lane.start(plain()), qPrintable(lane.error));
    // The spy is made before start, so it counts both the first engine's session and the
    // replacement's.
    QSignalSpy sessionChanged(lane.terminal.get(), &Terminal::sessionChanged);
    TerminalLane::Mark since = lane.mark();
    lane.terminal->start();
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromLatin1(engineClass(*lane.terminal)), QStringLiteral("IssueEngine"), 10000);
    QVERIFY(lane.waitState(Session::Idle, since));
    const QString firstUuid = lane.session->uuid();
    // A second mark, so that only the states after the model change are listed.
    const TerminalLane::Mark change = lane.mark();

    LogCapture log;
    lane.sim->dispenser().setModel(QStringLiteral("ELG0909"));
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromLatin1(engineClass(*lane.terminal)), QStringLiteral("CollectEngine"), 10000);
    QCOMPARE(lane.terminal->type(), Terminal::CollectionType);
    QCOMPARE(lane.terminal->state(), Terminal::Ready);
    // Two session changes: one when the first engine came up and one for the replacement.
    QCOMPARE(sessionChanged.count(), 2);
    // The new engine starts through Stopped into a fresh Idle.
    QCOMPARE(lane.statesSince(change), (QList<Session::State> { Session::Stopped, Session::Idle }));
    // A new uuid shows that the replacement engine began a new session and did not reuse the old
    // one.
    QVERIFY(lane.session->uuid() != firstUuid);
    QCOMPARE(lane.session->type(), Terminal::CollectionType);
    QVERIFY(log.contains(QtWarningMsg, QStringLiteral("[Terminal] WARN: Dispenser model changed : ELG0909")));
    QVERIFY(log.contains(QtWarningMsg, QStringLiteral("[Terminal] WARN: Terminal type changed : CARD_COLLECTION_MACHINE")));
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Terminal] Creating terminal engine for : CARD_COLLECTION_MACHINE")));
}

void TestTerminal::typeChangeMidPassLeavesNothingBehind()
{
    // The service bus holds its answer back; meanwhile the lane becomes a
    // collecting lane. The old engine's late answer must move nothing.
    TerminalLane::Options options = plain();
    // This test needs the service bus, so it switches it back on; its 1.5 s delay keeps the
    // permission request pending while the type changes.
    options.esb = true;
    TerminalLane lane;
    QVERIFY2(lane.start(options), qPrintable(lane.error));
    lane.esb.setDelay(1500);
    TerminalLane::Mark since = lane.mark();
    lane.terminal->start();
    QVERIFY(lane.waitState(Session::Idle, since));
    // The bus's first poll comes up to 10 s after the terminal was made, and
    // its answer is held back as well.
    QTRY_VERIFY_WITH_TIMEOUT(lane.terminal->esb()->state() == Backend::ESB::Online, 20000);
    // The remote button starts a pass that stops in Permission, waiting for the delayed bus
    // answer.
    lane.remote(QStringLiteral("zarn/ui/button"));
    QVERIFY(lane.waitState(Session::Permission, since));
    // The QPointer becomes null when the old engine is deleted, which proves that the model change
    // destroyed it.
    QPointer<Engine> oldEngine(lane.terminal->engine());

    lane.sim->dispenser().setModel(QStringLiteral("ELG0909"));
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromLatin1(engineClass(*lane.terminal)), QStringLiteral("CollectEngine"), 10000);
    QVERIFY(oldEngine.isNull());
    QVERIFY(lane.waitState(Session::Idle, since));
    const TerminalLane::Mark idle = lane.mark();
    const QString uuid = lane.session->uuid();
    // The bus saw exactly one permission request, the old engine's, so the new engine sent none.
    QTRY_VERIFY_WITH_TIMEOUT(lane.esb.requestCount(EsbSim::PermissionPath) == 1, 5000);
    // Longer than the held answer and the old engine's card preparation retry.
    QTest::qWait(2500);
    // No state after the new Idle: the late answer and the retry reached nothing.
    QCOMPARE(lane.statesSince(idle), QList<Session::State>());
    QCOMPARE(lane.session->uuid(), uuid);
    QCOMPARE(lane.session->state(), Session::Idle);
}

void TestTerminal::strayCardOnReaderIsHandedBack_data()
{
    QTest::addColumn<bool>("taken");
    QTest::newRow("taken by the driver") << true;
    QTest::newRow("nobody takes it") << false;
}

void TestTerminal::strayCardOnReaderIsHandedBack()
{
    // A card reaches the reader of an idle collecting lane and its insertion
    // is never heard of (the event went with a broker restart): the lane
    // hands it back instead of holding it, and no card could come in. It is
    // offered once; a card nobody takes is kept in the storage box.
    QFETCH(bool, taken);
    TerminalLane lane;
    QVERIFY2(lane.start(plain(LaneSim::Collecting)), qPrintable(lane.error));
    TerminalLane::Mark since = lane.mark();
    lane.terminal->start();
    QVERIFY(lane.waitState(Session::Idle, since));
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->state(), Terminal::Ready, 10000);
    auto* engine = qobject_cast<CollectEngine*>(lane.terminal->engine());
    QVERIFY(engine);
    // Shortens the wait before a card on the reader counts as stray, to keep the test quick.
    engine->setStrayCardDelayMs(300);
    LogCapture log;
    const QString stray = QStringLiteral("[CollectEngine] WARN: Card on the RFID position that no pass took in");
    const QString keeping = QStringLiteral("[CollectEngine] WARN: Keeping card that nobody took : uid=");
    since = lane.mark();
    const TerminalLane::Mark idle = since;
    // Clears the dispenser's recorded requests so that the eject counts below start from zero.
    lane.sim->dispenser().clearRequests();
    // The box count before the stray card, so that a kept card can be checked as exactly one more.
    const int boxed = lane.terminal->storageBox()->count();

    const SimCardPtr card = lane.sim->makeCard(TerminalLane::customsId());
    QVERIFY(lane.sim->world().putOnRfid(card));
    // The status report lets the engine see the card on the reader without any insertion event.
    lane.sim->dispenser().publishStatus();
    // Reaching the mouth means the lane ejected the card to hand it back.
    QTRY_COMPARE_WITH_TIMEOUT(lane.sim->world().placeOf(card->uid), LaneWorld::Mouth, 10000);
    QCOMPARE(log.count(QtWarningMsg, stray), 1);
    // Handing back starts no pass: the session states do not move.
    QCOMPARE(lane.statesSince(idle), QList<Session::State>());
    QVERIFY(engine->handingBack());

    if (!taken) {
        // Retracted after the collect time-out and kept, counted, named.
        QTRY_COMPARE_WITH_TIMEOUT(lane.sim->world().placeOf(card->uid), LaneWorld::StorageBox, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!engine->handingBack(), 10000);
        QCOMPARE(log.count(QtWarningMsg, keeping + card->uid), 1);
        QCOMPARE(lane.terminal->storageBox()->count(), boxed + 1);
        // A kept stray card does not add to the card issuer's failure count.
        QCOMPARE(lane.terminal->cardIssuer()->failCount(), 0);
        QCOMPARE(lane.sim->dispenser().requestCount(QStringLiteral("/eject")), 1);
        QCOMPARE(lane.statesSince(idle), QList<Session::State>());

        // The watch still works for the next stray card, and the kept one is
        // not offered again.
        const SimCardPtr next = lane.sim->makeCard(TerminalLane::customsId());
        QVERIFY(lane.sim->world().putOnRfid(next));
        lane.sim->dispenser().publishStatus();
        QTRY_COMPARE_WITH_TIMEOUT(lane.sim->world().placeOf(next->uid), LaneWorld::Mouth, 10000);
        // The second stray card brings a second eject, while the first card stays in the box.
        QCOMPARE(lane.sim->dispenser().requestCount(QStringLiteral("/eject")), 2);
        QCOMPARE(lane.sim->world().placeOf(card->uid), LaneWorld::StorageBox);
        QVERIFY(lane.sim->takeCard());
        QTRY_VERIFY_WITH_TIMEOUT(!engine->handingBack(), 10000);
        // The second card was taken, so it is not logged as kept.
        QCOMPARE(log.count(QtWarningMsg, keeping + next->uid), 0);
        return;
    }

    // Taken and inserted again, it is taken in by a pass as usual, and not
    // handed back as a stray card while that pass holds it.
    QVERIFY(lane.sim->takeCard());
    QTRY_VERIFY_WITH_TIMEOUT(!engine->handingBack(), 10000);
    QCOMPARE(lane.terminal->storageBox()->count(), boxed);
    QVERIFY(lane.sim->insertCard(card));
    QVERIFY(lane.waitState(Session::DataCollect, since));
    // Waits past the 300 ms stray delay while the pass holds the card, to show the watch ignores a
    // card that a pass took in.
    QTest::qWait(1000); // past the stray card delay
    QCOMPARE(log.count(QtWarningMsg, stray), 1);
    // Counted at any level, so no kept-card line of any kind appears.
    QCOMPARE(log.count(keeping), 0);
}

// Each second call must do nothing: no "[Terminal]" line and no stateChanged emission.
void TestTerminal::startAndStopAreIdempotent()
{
    TerminalLane lane;
    QVERIFY2(lane.start(plain()), qPrintable(lane.error));
    LogCapture log;
    // Stop from Init is allowed.
    lane.terminal->stop();
    QCOMPARE(lane.terminal->state(), Terminal::Stopped);
    QCOMPARE(lane.terminal->reason(), QStringLiteral("User request"));
    QCOMPARE(lane.terminal->cardBO()->state(), Backend::CardBO::Stopped);
    log.clear();
    lane.terminal->stop();
    QCOMPARE(log.count(QStringLiteral("[Terminal]")), 0);

    lane.terminal->start();
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->state(), Terminal::Ready, 10000);
    log.clear();
    QSignalSpy changed(lane.terminal.get(), &Terminal::stateChanged);
    // A second start while Ready logs nothing and fires no stateChanged.
    lane.terminal->start();
    QCOMPARE(log.count(QStringLiteral("[Terminal]")), 0);
    QCOMPARE(changed.count(), 0);
}

void TestTerminal::remoteControlTopics()
{
    TerminalLane::Options options = plain();
    TerminalLane lane;
    QVERIFY2(lane.start(options), qPrintable(lane.error));
    LogCapture log;
    // Before the type is known the engine topics are only logged.
    lane.remote(QStringLiteral("zarn/ui/loop/present"));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QtInfoMsg, QStringLiteral("[Terminal] On Vehicle Present from MQTT")), 5000);

    TerminalLane::Mark since = lane.mark();
    lane.terminal->start();
    QVERIFY(lane.waitState(Session::Idle, since));
    // No cameras: the capture gives an empty map at once, the pass waits.
    lane.remote(QStringLiteral("zarn/ui/loop/present"), "anything");
    QVERIFY(lane.waitState(Session::WaitUser, since));
    lane.remote(QStringLiteral("zarn/ui/loop/free"));
    QVERIFY(lane.waitState(Session::Idle, since));
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Terminal] On Vehicle Free from MQTT")));

    // A topic that merely begins like a remote-control topic does nothing.
    lane.remote(QStringLiteral("zarn/ui/buttonX"));
    lane.remote(QStringLiteral("zarn/ui/camera/trigger"));
    // The camera trigger is sent after buttonX. Once its log line appears, the earlier message is
    // taken as handled, and no button line may have been logged.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QtInfoMsg, QStringLiteral("[Terminal] On Camera trigger from MQTT")), 5000);
    QCOMPARE(lane.session->state(), Session::Idle);
    QCOMPARE(log.count(QStringLiteral("On button pressed from MQTT")), 0);

    // The button with an empty payload starts a pass and marks it.
    lane.remote(QStringLiteral("zarn/ui/button"), QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(lane.session->buttonPressed(), 5000);
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Terminal] On button pressed from MQTT")));

    // The barrier topics: open reaches the controller, close does nothing.
    QTRY_VERIFY_WITH_TIMEOUT(lane.terminal->barrier()->active(), 10000);
    lane.remote(QStringLiteral("zarn/ui/barrier/close"));
    lane.remote(QStringLiteral("zarn/ui/barrier/open"));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QtInfoMsg, QStringLiteral("[Terminal] BARRIER Openned")), 5000);
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Terminal] Openning barrier from MQTT")));
    // Close is ignored, so exactly one command, the one from open, reached the barrier.
    QCOMPARE(lane.barrier.commands(), QList<int> { 1 });
}

// A plain value is used as it is, blanks included. File content stops at a NUL and is trimmed of
// blanks and newlines, so " 42 " gives "42". A missing value that contains a slash or a dot is
// taken as a path and gives an empty identifier.
void TestTerminal::identifierValues_data()
{
    QTest::addColumn<QString>("value"); // "@name" is a file of that name in the folder
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("identifier");

    QTest::newRow("plain value, blanks kept") << " SN 1 " << QByteArray() << " SN 1 ";
    QTest::newRow("file with newline") << "@serial.txt" << QByteArray("SN-77\n") << "SN-77";
    QTest::newRow("content after NUL ignored") << "@serial.txt" << QByteArray("AB\0CD", 5) << "AB";
    QTest::newRow("empty file") << "@serial.txt" << QByteArray("") << "";
    QTest::newRow("plain name of a present file") << "@serial" << QByteArray(" 42 ") << "42";
    QTest::newRow("missing file with a dot") << "absent.txt" << QByteArray() << "";
    QTest::newRow("missing file in a folder") << "some/where/serial" << QByteArray() << "";
}

void TestTerminal::identifierValues()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, content);
    QFETCH(QString, identifier);

    TerminalLane lane;
    QVERIFY2(lane.start(plain()), qPrintable(lane.error));
    // Relative names resolve against the working folder, the lane's.
    QString configured = value;
    if (value.startsWith(QLatin1Char('@'))) {
        configured = value.mid(1);
        QVERIFY(writeFile(configured, content));
    }
    LogCapture log;
    // Calls loadId directly, so identifiers can be checked without rebuilding a terminal.
    QCOMPARE(lane.terminal->loadId(configured), identifier);
    // Values starting with '@' name files that exist, and values with neither a slash nor a dot
    // are plain values; neither kind may log a missing file.
    if (value.startsWith(QLatin1Char('@')) || (!value.contains(QLatin1Char('/')) && !value.contains(QLatin1Char('.')))) {
        QCOMPARE(log.count(QStringLiteral("File does not exist")), 0);
    } else {
        // A missing file: its folder is watched, the path is never the identifier.
        QVERIFY(log.contains(QtCriticalMsg, QStringLiteral("[Terminal] ERROR: File does not exist : ") + configured));
        // For a missing file the terminal watches its parent folder, logged as an absolute path.
        const QString folder = QFileInfo(configured).absoluteDir().absolutePath();
        QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Terminal] Watching path for file creation : ") + folder));
    }
}

// Identity files are read when the terminal is built and then followed through file events while
// it runs.
void TestTerminal::identityFileFollowsChanges()
{
    TerminalLane::Options options = plain();
    TerminalLane lane;
    // The files exist before the terminal reads them; two keys share one.
    QVERIFY(writeFile(lane.dir.filePath(QStringLiteral("serial")), "SN-1\n"));
    QVERIFY(writeFile(lane.dir.filePath(QStringLiteral("ids")), "120"));
    options.settings.insert(QStringLiteral("terminal/deviceId"), lane.dir.filePath(QStringLiteral("serial")));
    options.settings.insert(QStringLiteral("terminal/customsId"), lane.dir.filePath(QStringLiteral("ids")));
    options.settings.insert(QStringLiteral("terminal/locationId"), lane.dir.filePath(QStringLiteral("ids")));
    QVERIFY2(lane.start(options), qPrintable(lane.error));
    Terminal& terminal = *lane.terminal;
    QCOMPARE(terminal.serialNum(), QStringLiteral("SN-1"));
    QCOMPARE(terminal.customsId(), QStringLiteral("120"));
    QCOMPARE(terminal.locationId(), QStringLiteral("120"));
    terminal.start();
    QTRY_COMPARE_WITH_TIMEOUT(terminal.state(), Terminal::Ready, 10000);

    QSignalSpy serial(&terminal, &Terminal::serialNumChanged);
    QSignalSpy customs(&terminal, &Terminal::customsIdChanged);
    QSignalSpy location(&terminal, &Terminal::locationIdChanged);
    // One file event updates both keys that name the file.
    QVERIFY(writeFile(lane.dir.filePath(QStringLiteral("ids")), "121\n"));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.locationId(), QStringLiteral("121"), 5000);
    QCOMPARE(terminal.customsId(), QStringLiteral("121"));
    QCOMPARE(customs.count(), 1);
    QCOMPARE(location.count(), 1);

    // The same content again changes nothing.
    QVERIFY(writeFile(lane.dir.filePath(QStringLiteral("serial")), "SN-1\n"));
    // Across the write of the unchanged "SN-1" and the write of "SN-2", only one change is
    // reported.
    QVERIFY(writeFile(lane.dir.filePath(QStringLiteral("serial")), "SN-2\n"));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.serialNum(), QStringLiteral("SN-2"), 5000);
    QCOMPARE(serial.count(), 1);

    // A removed file empties the identifier and the state says so; it comes
    // back with the file.
    QVERIFY(QFile::remove(lane.dir.filePath(QStringLiteral("serial"))));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.serialNum(), QString(), 5000);
    QCOMPARE(terminal.reason(), QStringLiteral("Missing Device id"));
    QVERIFY(writeFile(lane.dir.filePath(QStringLiteral("serial")), "SN-3"));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.serialNum(), QStringLiteral("SN-3"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(terminal.state(), Terminal::Ready, 5000);

    // While stopped, file events do not reach the terminal.
    terminal.stop();
    // After stop the file watch is not handled; 300 ms later the serial number is still the old
    // one.
    QVERIFY(writeFile(lane.dir.filePath(QStringLiteral("serial")), "SN-4"));
    QTest::qWait(300);
    QCOMPARE(terminal.serialNum(), QStringLiteral("SN-3"));
}

// Only the folder exists when the terminal is built, so the identifier starts empty and the
// terminal watches the folder for the file.
void TestTerminal::identityFileCreatedLater()
{
    TerminalLane::Options options = plain();
    TerminalLane lane;
    QVERIFY(QDir(lane.dir.path()).mkpath(QStringLiteral("etc")));
    const QString path = lane.dir.filePath(QStringLiteral("etc/customsId"));
    options.settings.insert(QStringLiteral("terminal/customsId"), path);
    QVERIFY2(lane.start(options), qPrintable(lane.error));
    QCOMPARE(lane.terminal->customsId(), QString());
    lane.terminal->start();
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->reason(), QStringLiteral("Missing Customs id"), 10000);

    LogCapture log;
    // Creating the file is logged as "File created", loads the identifier and lets the state
    // return to Ready.
    QVERIFY(writeFile(path, "120\n"));
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->customsId(), QStringLiteral("120"), 5000);
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Terminal] File created : ") + path));
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->state(), Terminal::Ready, 5000);
}

// The file appears while the terminal is stopped and becomes older than RecentlyCreatedMs. A later
// folder event must not load it, because only files created recently count.
void TestTerminal::oldFileNotTakenByDirectoryEvent()
{
    TerminalLane::Options options = plain();
    TerminalLane lane;
    QVERIFY(QDir(lane.dir.path()).mkpath(QStringLiteral("etc")));
    const QString path = lane.dir.filePath(QStringLiteral("etc/locationId"));
    options.settings.insert(QStringLiteral("terminal/locationId"), path);
    QVERIFY2(lane.start(options), qPrintable(lane.error));
    // Written while the terminal is stopped: no event reaches it.
    QVERIFY(writeFile(path, "7"));
    QVERIFY(Terminal::fileRecentlyCreated(path));
    // 200 ms past the window, so fileRecentlyCreated turns false for certain.
    QTest::qWait(Terminal::RecentlyCreatedMs + 200);
    QVERIFY(!Terminal::fileRecentlyCreated(path));

    lane.terminal->start();
    // Another file in the folder: the old identity file is too old to count
    // as just created, once the terminal has handled the folder's event.
    LogCapture log;
    QVERIFY(writeFile(lane.dir.filePath(QStringLiteral("etc/other")), "x"));
    // Waits until the terminal has handled the folder event caused by the other file.
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("debug [Terminal] Directory changed : ")) > 0, 10000);
    QCOMPARE(lane.terminal->locationId(), QString());
    // A path that does not exist is never counted as recently created.
    QVERIFY(!Terminal::fileRecentlyCreated(lane.dir.filePath(QStringLiteral("etc/none"))));
}

// A disposal while stopped must still be counted, and restarting must not make a later disposal
// count twice.
void TestTerminal::disposalsCountWhileStoppedOnce()
{
    TerminalLane lane;
    QVERIFY2(lane.start(plain()), qPrintable(lane.error));
    StorageBox* box = lane.terminal->storageBox();
    box->resetCount();
    lane.terminal->start();
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->state(), Terminal::Ready, 10000);
    // Card preparation of the idle lane must be done before the self-test.
    QTRY_VERIFY_WITH_TIMEOUT(!static_cast<IssueEngine*>(lane.terminal->engine())->preparing(), 10000);

    // The self-test stops the terminal and disposes of a card.
    lane.terminal->stop();
    LogCapture log;
    bool done = false;
    // The self-test dispense runs with the terminal stopped; the callback marks it as finished.
    lane.terminal->cardIssuer()->testDispense().done([&done](manager::CardIssuer::Result) { done = true; });
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(box->count(), 1, 5000);
    // The simulated box holds the one card that was counted.
    QCOMPARE(lane.sim->world().storageBox().size(), 1);
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Terminal] Card Storage box : ") + box->toString()));

    // Starting again (twice over) does not make one disposal count twice.
    lane.terminal->start();
    lane.terminal->stop();
    lane.terminal->start();
    emit lane.terminal->cardIssuer()->cardDisposed(Tag::Ptr());
    QCOMPARE(box->count(), 2);
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Terminal] Card disposed : uid=<none>")));
}

void TestTerminal::internalButtonResetsBoxInCollectingLane()
{
    // The same press is checked in both lane types: only a collecting lane resets the box.
    for (LaneSim::LaneType type : { LaneSim::Collecting, LaneSim::Vending }) {
        TerminalLane lane;
        QVERIFY2(lane.start(plain(type)), qPrintable(lane.error));
        StorageBox* box = lane.terminal->storageBox();
        box->resetCount();
        box->incrCount(5);
        lane.terminal->start();
        QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->state(), Terminal::Ready, 10000);
        // A stop and a second start before the press; the warnings are expected once each, so the
        // handling is not connected twice.
        lane.terminal->stop();
        lane.terminal->start();
        QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->state(), Terminal::Ready, 10000);

        LogCapture log;
        QSignalSpy pressed(lane.terminal->button(), &manager::Button::pressed);
        // Board input 0 is driven high and then low to make a full press and release of the
        // internal button.
        lane.setBoardInput(0, 1);
        QVERIFY(pressed.wait(5000));
        lane.setBoardInput(0, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!lane.terminal->button()->isPressed(), 5000);
        if (type == LaneSim::Collecting) {
            QCOMPARE(box->count(), 0);
            QCOMPARE(log.count(QtWarningMsg, QStringLiteral("[Terminal] WARN: Internal button pressed")), 1);
            QCOMPARE(log.count(QtWarningMsg, QStringLiteral("[Terminal] WARN: Resettig card storage box counter")), 1);
        } else {
            // In a vending lane the count of 5 stays and the terminal logs no internal press.
            QCOMPARE(box->count(), 5);
            QCOMPARE(log.count(QStringLiteral("Internal button pressed")), 0);
            // In a vending lane the press belongs to the engine.
            QTRY_VERIFY_WITH_TIMEOUT(lane.session->buttonPressed(), 5000);
        }
    }
}

void TestTerminal::cardLevelFollowsLaneType()
{
    TerminalLane lane;
    QVERIFY2(lane.start(plain(LaneSim::Collecting)), qPrintable(lane.error));
    Terminal& terminal = *lane.terminal;
    // Before a type is known the card level reads 0% and EMPTY.
    QCOMPARE(terminal.cardLevelPercent(), 0); // no type yet
    QCOMPARE(terminal.cardLevel(), QStringLiteral("EMPTY"));
    terminal.storageBox()->resetCount();
    terminal.start();
    QTRY_COMPARE_WITH_TIMEOUT(terminal.type(), Terminal::CollectionType, 10000);
    QSignalSpy level(&terminal, &Terminal::cardLevelChanged);
    QSignalSpy percent(&terminal, &Terminal::cardLevelPercentChanged);
    // In a collecting lane the card level is the storage box's: 100 of 250 gives 40%, OK, and each
    // terminal signal fires once.
    terminal.storageBox()->incrCount(100); // of 250
    QCOMPARE(terminal.cardLevelPercent(), 40);
    QCOMPARE(terminal.cardLevel(), QStringLiteral("OK"));
    QCOMPARE(level.count(), 1);
    QCOMPARE(percent.count(), 1);

    lane.sim->dispenser().setModel(QStringLiteral("ELR19093"));
    QTRY_COMPARE_WITH_TIMEOUT(terminal.type(), Terminal::VendingType, 10000);
    // Once the lane is vending, the card level follows the dispenser's cartridge percent.
    QTRY_VERIFY_WITH_TIMEOUT(terminal.cardLevelPercent() == terminal.dispenser()->cartridgePercent(), 5000);
}

// Each message is a topic suffix after "zarn/update" and a JSON payload. Each report is what
// updateProgress gives, as "operation:progress".
void TestTerminal::updateProgressMapping_data()
{
    QTest::addColumn<QStringList>("messages"); // "<suffix> <json>"
    QTest::addColumn<QStringList>("reports");  // "<oper>:<progress>"

    // The status gives Downloading at 0, then the percent in the progress message is reported as
    // Downloading:40.
    QTest::newRow("download with percent")
        << QStringList { R"(/status {"state":"Downloading"})", R"(/progress {"percent":40,"progress":1})" }
        << QStringList { "Downloading:0", "Downloading:40" };
    QTest::newRow("installing") << QStringList { R"(/status {"state":"Installing"})" } << QStringList { "Installing:0" };
    // A failed status is reported at 100.
    QTest::newRow("any failure") << QStringList { R"(/status {"state":"Download failed"})" }
                                 << QStringList { "Download failed:100" };
    QTest::newRow("installation failed code")
        << QStringList { R"(/progress {"progress":103})" } << QStringList { "Installation failed:100" };
    QTest::newRow("success") << QStringList { R"(/progress {"progress":204})" } << QStringList { "Updated:100" };
    // A status with no mapping is not reported.
    QTest::newRow("other status") << QStringList { R"(/status {"state":"Idle"})" } << QStringList();
}

void TestTerminal::updateProgressMapping()
{
    QFETCH(QStringList, messages);
    QFETCH(QStringList, reports);

    TerminalLane lane;
    QVERIFY2(lane.start(plain()), qPrintable(lane.error));
    QStringList seen;
    // Connected before start, so no report is missed.
    connect(lane.terminal.get(), &Terminal::updateProgress, this,
            [&seen](const QString& oper, int progress) { seen.append(oper + QLatin1Char(':') + QString::number(progress)); });
    lane.terminal->start();
    for (const QString& message : messages) {
        // Splits each message at its first blank into topic suffix and payload.
        const int blank = message.indexOf(QLatin1Char(' '));
        lane.remote(QStringLiteral("zarn/update") + message.left(blank), message.mid(blank + 1).toUtf8());
    }
    // A last status that is always reported, through the same path: what
    // the messages gave comes before it, and nothing else.
    // (It may be reported more than once: status and percent both change.)
    const QString marker = QStringLiteral("Marker failed:100");
    lane.remote(QStringLiteral("zarn/update/status"), R"({"state":"Marker failed"})");
    QTRY_VERIFY_WITH_TIMEOUT(seen.contains(marker), 5000);
    // Everything reported before the marker's first report must match the expected list exactly.
    QCOMPARE(seen.mid(0, seen.indexOf(marker)), reports);

    // While stopped no progress is relayed.
    if (!messages.isEmpty()) {
        lane.terminal->stop();
        seen.clear();
        lane.remote(QStringLiteral("zarn/update/status"), R"({"state":"Installing"})");
        lane.remote(QStringLiteral("zarn/update/status"), R"({"state":"Downloading"})");
        // The update status is still tracked while stopped; it is only not relayed.
        QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->update()->status(), QStringLiteral("Downloading"), 5000);
        QCOMPARE(seen, QStringList());
    }
}

// A pass whose transaction the database refuses: the lane is in Error with
// "Database error" while the transaction is held (vehicles still pass), and
// back to Ready with the transaction delivered once the file is mended.
void TestTerminal::unstoredTransactionIsDatabaseError()
{
    using namespace passtest;
    // The card back office is switched on so that transactions are held and sent.
    TerminalLane::Options options = plain();
    options.cardBo = true;
    TerminalLane lane;
    QVERIFY(startReady(lane, options));
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->esb()->state(), Backend::ESB::Stopped, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->cardBO()->state(), Backend::CardBO::Online, 15000);

    // chattr +i marks the database file immutable, so the terminal's writes to it fail.
    const QString db = lane.dir.filePath(QStringLiteral("terminal.db"));
    const auto chattr = [&db](const char* flag) {
        return QProcess::execute(QStringLiteral("chattr"), {QString::fromLatin1(flag), db}) == 0;
    };
    if (!chattr("+i"))
        QSKIP("chattr +i does not work here (needs root and a file system that keeps the flag)");
    // The destructor clears the flag on any return, including early returns from failed checks.
    // The immutable file could not be deleted with the temporary folder otherwise.
    struct Mend {
        // The stored lambda holds db by reference; mend is declared after db and is destroyed
        // before it.
        std::function<bool(const char*)> chattr;
        ~Mend() { chattr("-i"); }
    } mend{chattr};

    const QString uuid = lane.session->uuid();
    TerminalLane::Mark since = lane.mark();
    // One full pass: vehicle, WaitUser, button, card taken, PostExit.
    QVERIFY(steps({ vehicle(), reach(WaitUser), button(), take(), reach(PostExit) })(lane, since));
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->reason(), QStringLiteral("Database error"), 10000);
    QCOMPARE(lane.terminal->state(), Terminal::Error);
    // The refused transaction is held as pending and not yet delivered.
    QCOMPARE(lane.terminal->cardBO()->pendingTransactions(), 1);
    QVERIFY(lane.waitState(Idle, since, 20000));
    QCOMPARE(lane.transactions().size(), 0);

    // In Error the lane still serves the next vehicle; its transaction is
    // held as well.
    QTRY_VERIFY_WITH_TIMEOUT(!static_cast<IssueEngine*>(lane.terminal->engine())->preparing(), 15000);
    const QString second = lane.session->uuid();
    QVERIFY(second != uuid);
    QVERIFY(steps({ vehicle(), reach(WaitUser), button(), take(), reach(PostExit) })(lane));
    // The second pass in Error is also held, so two are pending and the reason stays the same.
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->cardBO()->pendingTransactions(), 2, 10000);
    QCOMPARE(lane.terminal->reason(), QStringLiteral("Database error"));

    // Mended: the next delivery step stores and sends it, and the Error goes.
    QVERIFY(chattr("-i"));
    // Starts the delivery step at once instead of waiting for its next turn.
    lane.terminal->cardBO()->processPendingTransactions();
    QTRY_COMPARE_WITH_TIMEOUT(lane.terminal->state(), Terminal::Ready, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(lane.transactions().size(), 2, 10000);
    // Delivered in pass order: the first pass's uuid comes first.
    QCOMPARE(lane.transactions().at(0).value(QStringLiteral("transactionUid")).toString(), uuid);
    QCOMPARE(lane.transactions().at(1).value(QStringLiteral("transactionUid")).toString(), second);
    QCOMPARE(lane.terminal->cardBO()->unsavedTransactions(), 0);
}

// Builds a QCoreApplication with no GUI and runs every private slot of the class.
QTEST_GUILESS_MAIN(TestTerminal)
#include "tst_terminal.moc"

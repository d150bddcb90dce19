/*
 * Reports a terminal's hardware checks and card-lane test results as text properties, each with
 * its own change signal. A repeating timer checks the USB devices under the sysfs root and the SD
 * card path, storing OK, ERROR or MISSING and signalling only changes. A card test takes the lane:
 * the terminal is stopped and the run waits for the lane to settle. It then repeats one card cycle
 * through the card issuer until the Test is finished, cancelled or failed, and the terminal is
 * restarted afterwards. Each asynchronous step carries its run's serial and is dropped once
 * another run is current.
 */
#include "gui/diagnostics.h"

#include "card/cardissuer.h"
#include "core/utils.h"
#include "gui/qrcodegenerator.h"
#include "lane/mioboard.h"
#include "system/ethernet.h"
#include "system/network.h"
#include "terminal/collectengine.h"
#include "terminal/issueengine.h"
#include "terminal/session.h"
#include "terminal/terminal.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace
{
// Put in front of every message written through the four helpers below.
const char Prefix[] = "[Diagnostics] ";

// Each helper turns quoting and automatic spaces off, so strings print as given and the pieces of
// one message join without gaps.
QDebug info()
{
    return qInfo().noquote().nospace() << Prefix;
}
QDebug debug()
{
    return qDebug().noquote().nospace() << Prefix;
}
QDebug warning()
{
    return qWarning().noquote().nospace() << Prefix;
}
QDebug critical()
{
    return qCritical().noquote().nospace() << Prefix;
}

// The three results a hardware check yields: MISSING when the device or file is absent, ERROR when
// it is present but does not match.
const QString Ok = QStringLiteral("OK");
const QString Error = QStringLiteral("ERROR");
const QString Missing = QStringLiteral("MISSING");

// Cycle delays after a card, in ms.
const int DispenseDelayMs = 500;
const int AcceptEjectDelayMs = 1000;
const int AcceptAfterInsertDelayMs = 500;
const int AcceptDisposeDelayMs = 1000;
// Not a card delay: the wait between a run's end and restarting the terminal.
const int RestartDelayMs = 1000;
// How long an accept-and-eject cycle waits for a card to be inserted.
const int AcceptWaitSec = 60;
// How often and how long a new run looks for the lane's card preparation
// to end; the preparation's own steps are bounded well below that.
const int LaneSettlePollMs = 100;
// Polling every 100 ms, the lane is looked at about 300 times before the run fails.
const int LaneSettleMaxMs = 30000;

// Only these four modes start a run; acceptDiscard and acceptDispose both end up in the dispose
// cycle.
bool isKnownMode(const QString& name)
{
    return name == QLatin1String("dispense") || name == QLatin1String("acceptEject")
        || name == QLatin1String("acceptDiscard") || name == QLatin1String("acceptDispose");
}

QString rule()
{
    // A row of 53 dashes that separates the report's sections.
    return QString(53, QLatin1Char('-'));
}

QString labelled(const QString& label, const QString& value)
{
    // Fills the label's %1 with the value right-aligned in a 35-character field, so "OK" gets 33
    // leading spaces.
    return label.arg(value, 35);
}
} // namespace

// Each entry gives a display name, the expected "vendor:product" text and a port directory under
// the USB root. check() reads the entries by index, so this order must match its six calls; "*"
// accepts whatever device is present.
const QVector<Diagnostics::UsbDevice> Diagnostics::UsbDevices = {
    { QStringLiteral("USB Hub #1"), QStringLiteral("0451:2077"), QStringLiteral("1-1") },
    { QStringLiteral("mPCIE #1"), QStringLiteral("*"), QStringLiteral("1-1.2") },
    { QStringLiteral("RFID"), QStringLiteral("0ab1:0007"), QStringLiteral("1-1.3") },
    { QStringLiteral("USB Host"), QStringLiteral("*"), QStringLiteral("1-1.4") },
    { QStringLiteral("FTDI"), QStringLiteral("0403:6015"), QStringLiteral("1-1.5") },
    { QStringLiteral("Touch"), QStringLiteral("222a:0001"), QStringLiteral("1-1.7") },
};

const QString Diagnostics::DefaultUsbRoot = QStringLiteral("/sys/bus/usb/devices");
const QString Diagnostics::DefaultSdCardPath = QStringLiteral("/dev/mmcblk1p1");

Diagnostics::Diagnostics(Terminal& terminal, QObject* parent)
    : QObject(parent), m_terminal(terminal)
{
    // Lets Test travel through queued connections and QVariant, registered both by type and by the
    // name "Test".
    qRegisterMetaType<Test>();
    qRegisterMetaType<Test>("Test");
    // Repeating: each timeout reruns all the hardware checks.
    m_checkTimer.setSingleShot(false);
    connect(&m_checkTimer, &QTimer::timeout, this, &Diagnostics::check);
    // ethernet() is computed rather than stored, so its change signal is relayed from both the
    // network and the link state.
    if (manager::Network* network = m_terminal.network()) {
        connect(network, &manager::Network::ethernetChanged, this, &Diagnostics::ethernetChanged);
        // The text is computed from the link state: follow that too.
        if (manager::Ethernet* eth = network->ethernet())
            connect(eth, &manager::Ethernet::stateChanged, this, &Diagnostics::ethernetChanged);
    }
}

Diagnostics::~Diagnostics() = default;

QString Diagnostics::ethernet() const
{
    manager::Network* network = m_terminal.network();
    manager::Ethernet* eth = network ? network->ethernet() : nullptr;
    // OK only when the link state reads exactly "Connected"; no network or no Ethernet object also
    // gives ERROR.
    return eth && eth->state() == QLatin1String("Connected") ? Ok : Error;
}

// --- hardware checks --------------------------------------------------------

void Diagnostics::start(int intervalSec)
{
    // The checks run at once, then every intervalSec seconds; 0 means once only.
    info() << QStringLiteral("Starting Diagnostic check (interval=%1 sec)").arg(intervalSec);
    check();
    if (intervalSec < 0) {
        // A timer cannot run backwards: the checks ran once, as for 0.
        warning() << "WARN: Invalid check interval : " << intervalSec;
        return;
    }
    if (intervalSec != 0) {
        // Beyond what a timer holds, the checks simply run once a day.
        const qint64 ms = qBound<qint64>(1, qint64(intervalSec) * 1000, 86400000);
        // For example, 100000 s is 100000000 ms and is cut to 86400000, while 5 s starts a 5000 ms
        // timer.
        m_checkTimer.start(int(ms));
    }
}

void Diagnostics::start()
{
    // Default: the checks repeat every second.
    start(1);
}

void Diagnostics::stop()
{
    info() << "Stopping Diagnostic check";
    // Only the repetition stops; the texts keep their last values.
    m_checkTimer.stop();
}

void Diagnostics::check()
{
    // Indices 0 to 5 follow the UsbDevices table. setText signals only a changed result, so a
    // steady device stays silent between checks.
    setText(m_usbHub, testUsb(UsbDevices.at(0)), this, &Diagnostics::usbHubChanged);
    setText(m_mPCIe1, testUsb(UsbDevices.at(1)), this, &Diagnostics::mPCIe1Changed);
    setText(m_rfidUsb, testUsb(UsbDevices.at(2)), this, &Diagnostics::rfidUsbChanged);
    setText(m_usbHost, testUsb(UsbDevices.at(3)), this, &Diagnostics::usbHostChanged);
    setText(m_ftdi, testUsb(UsbDevices.at(4)), this, &Diagnostics::ftdiChanged);
    setText(m_touch, testUsb(UsbDevices.at(5)), this, &Diagnostics::touchChanged);
    setText(m_sdCard, testSdCard(), this, &Diagnostics::sdCardChanged);
}

QString Diagnostics::testUsb(const UsbDevice& device) const
{
    // Each device is a directory named by its port, e.g. <root>/1-1.3; if it is absent, nothing is
    // read and the result is MISSING.
    const QString dir = QStringLiteral("%1/%2").arg(m_usbRoot, device.port);
    if (!QFileInfo(dir).isDir())
        return Missing;
    const QString vendor = readFile(dir + QStringLiteral("/idVendor"));
    const QString product = readFile(dir + QStringLiteral("/idProduct"));
    const QString productText = readFile(dir + QStringLiteral("/product"));
    // An unreadable ID file leaves its part empty, e.g. ":2077", which cannot contain a full
    // expected ID, so the result is ERROR.
    const QString deviceId = QStringLiteral("%1:%2").arg(vendor, product);
    debug() << "name=" << device.name << " deviceId=" << deviceId << " expected=" << device.id
            << " product=" << productText;
    // Wildcard entries only test that the port directory exists; the IDs read are just logged.
    if (device.id == QLatin1String("any") || device.id == QLatin1String("*"))
        return Ok;
    // The expected text only has to occur somewhere within vendor:product.
    return deviceId.contains(device.id) ? Ok : Error;
}

QString Diagnostics::testSdCard() const
{
    // Only the path's existence is tested; the device is never opened.
    return QFileInfo::exists(m_sdCardPath) ? Ok : Missing;
}

QString Diagnostics::readFile(const QString& path)
{
    QFile file(path);
    // A failure is logged and gives an empty string, which callers treat as a mismatch rather than
    // a missing device.
    if (!file.open(QIODevice::ReadOnly)) {
        critical() << "ERROR: Failed to open fle : " << path;
        return QString();
    }
    // Trimmed so the newline that ends sysfs attribute files does not spoil the comparison.
    return QString::fromUtf8(file.readAll()).trimmed();
}

void Diagnostics::setText(QString& member, const QString& value, Diagnostics* self, void (Diagnostics::*changed)())
{
    // One static helper serves every text property: the stored value changes, and its signal
    // fires, only when the value really differs.
    if (member == value)
        return;
    member = value;
    emit(self->*changed)();
}

// These setters store results reported from outside (check() never touches these texts), with the
// same change-only signalling.
void Diagnostics::setBuzzer(const QString& value)
{
    setText(m_buzzer, value, this, &Diagnostics::buzzerChanged);
}

void Diagnostics::setLeds(const QString& value)
{
    setText(m_leds, value, this, &Diagnostics::ledsChanged);
}

void Diagnostics::setSpeaker(const QString& value)
{
    setText(m_speaker, value, this, &Diagnostics::speakerChanged);
}

void Diagnostics::setCardScan(const QString& value)
{
    setText(m_cardScan, value, this, &Diagnostics::cardScanChanged);
}

void Diagnostics::setLightSensor(const QString& value)
{
    setText(m_lightSensor, value, this, &Diagnostics::lightSensorChanged);
}

void Diagnostics::setRgbTest(const QString& value)
{
    setText(m_rgbTest, value, this, &Diagnostics::rgbTestChanged);
}

// --- card tests ---------------------------------------------------------------

Deferred<Test> Diagnostics::performTest(const QString& name, int numberOfCards)
{
    // Convenience forms without a caller id; the QML one drops the Deferred, so its outcome
    // reaches QML only through the signals.
    return performTest(name, numberOfCards, QString());
}

void Diagnostics::performTestQml(const QString& name, int numberOfCards)
{
    performTest(name, numberOfCards, QString());
}

Deferred<Test> Diagnostics::performTest(const QString& name, int numberOfCards, const QString& id)
{
    // Name and id come from the caller and are cut before they are logged.
    info() << QStringLiteral("Received perform test request : mode=%1, cards=%2, id=%3")
                  .arg(Utils::excerpt(name.toUtf8()))
                  .arg(numberOfCards)
                  .arg(Utils::excerpt(id.toUtf8()));
    Session* session = m_terminal.session();
    // Without a session the state counts as Stopped, so a test may run.
    const Session::State state = session ? session->state() : Session::Stopped;
    warning() << "Session state is : " << Session::stateToStr(state);

    // Refusals leave m_current, m_running and the terminal as they are, so a refused request
    // cannot disturb a running test.
    if (state != Session::Idle && state != Session::Stopped)
        return refuse(name, numberOfCards, id, QStringLiteral("A session is in progress"));
    // A run for no cards, or one that was cancelled but whose card operation
    // is still under way, still has the lane: no second run beside it.
    if (m_running)
        return refuse(name, numberOfCards, id, QStringLiteral("Another test is already in progress"));
    // Checked before anything stops: no cycle would ever end such a run.
    if (!isKnownMode(name))
        return refuse(name, numberOfCards, id, QStringLiteral("Unknown test mode : ") + name);

    // The new serial retires every callback still pending from earlier runs, since each compares
    // the serial it captured via isCurrentRun.
    m_current = Test::create(name, numberOfCards, id);
    ++m_runSerial;
    setRunning(true);
    // The caller's Deferred belongs to this run's Test and is settled by notifyTestFinished.
    const Deferred<Test> result = m_current.deferred();
    // The terminal stays stopped for the whole run; finishRun schedules its restart.
    m_terminal.stop();
    notifyTestStarted(m_current);

    // The first cycle waits for the lane to settle, counting from 0 ms waited.
    startWhenLaneSettled(m_runSerial, 0);
    return result;
}

// The lane's own card preparation may still be under way when the terminal
// stops; the card issuer keeps no two operations apart, so the first cycle
// waits for it (bounded).
void Diagnostics::startWhenLaneSettled(quint64 serial, int waitedMs)
{
    // Polls scheduled for an earlier run end here.
    if (!isCurrentRun(serial))
        return;
    // Either cast may be null: only an issuing engine can be preparing, and only a collecting
    // engine can be handing back.
    const IssueEngine* engine = qobject_cast<const IssueEngine*>(m_terminal.engine());
    // A collecting lane's hand-back outlives its pass and the stop: a test
    // beside it could throw the driver's card into the box.
    const CollectEngine* collecting = qobject_cast<const CollectEngine*>(m_terminal.engine());
    const bool handingBack = collecting && collecting->handingBack();
    if ((engine && engine->preparing()) || handingBack) {
        if (waitedMs == 0)
            info() << (handingBack ? "Waiting for the card hand-back under way"
                                   : "Waiting for the card preparation under way");
        // Traced: calls come at 0, 100, … ms waited, and the 301st call, at 30000, fails the run
        // with a message naming what was under way.
        if (waitedMs >= LaneSettleMaxMs) {
            failRun(handingBack ? QStringLiteral("Card hand-back still in progress")
                                : QStringLiteral("Card preparation still in progress"),
                    Tag::Ptr());
            return;
        }
        // The poll uses this object as its timer context, and the guard skips it if the object is
        // gone.
        QPointer<Diagnostics> self(this);
        QTimer::singleShot(LaneSettlePollMs, this, [self, serial, waitedMs]() {
            if (self)
                self->startWhenLaneSettled(serial, waitedMs + LaneSettlePollMs);
        });
        return;
    }
    // A cancel made during the wait ends the run before any card moves.
    if (m_current.isCancelled()) {
        failRun(QStringLiteral("Cancelled"), Tag::Ptr());
        return;
    }
    const QString& name = m_current.name();
    // isKnownMode has already passed, so the last branch covers both acceptDiscard and
    // acceptDispose.
    if (name == QLatin1String("dispense"))
        performDispenseTest();
    else if (name == QLatin1String("acceptEject"))
        performAcceptEjectTest();
    else
        performAcceptDisposeTest();
}

Deferred<Test> Diagnostics::refuse(const QString& name, int numberOfCards, const QString& id, const QString& error)
{
    // A separate Test that is failed at once: the caller still gets a settled Deferred, and
    // listeners see testRefused and then testFinished.
    Test refused = Test::create(name, numberOfCards, id);
    refused.setFail(error, Tag::Ptr());
    const Deferred<Test> result = refused.deferred();
    emit testRefused(refused);
    notifyTestFinished(refused);
    return result;
}

bool Diagnostics::cancelTest()
{
    info() << "Received cancel test request";
    // Fails when no run is under way or a cancel is already pending.
    if (!m_running || m_current.isCancelled()) {
        critical() << "ERROR: Cancel test failed: No test in proress";
        return false;
    }
    // This only marks the run; a card operation in flight is not interrupted. The run fails with
    // "Cancelled" at its next checkpoint (the lane wait, scheduleNext or the delayed cycle), and
    // m_running stays true until then.
    m_current.cancel();
    return true;
}

void Diagnostics::notifyTestStarted(const Test& run)
{
    info() << QStringLiteral("Test started : mode=%1 cards=%2 id=%3").arg(run.name()).arg(run.numberOfCards()).arg(run.id());
    emit testStarted(run);
}

void Diagnostics::notifyTestProgress(const Test& run)
{
    info() << QStringLiteral("Test progress : name=%1 card=%2/%3 cardId=%4")
                  .arg(run.name())
                  .arg(run.currCardIndex())
                  .arg(run.numberOfCards())
                  .arg(run.cardId());
    // Progress that comes after the Deferred has settled is only logged.
    if (!run.isPending()) {
        warning() << "WARN: Test defer has already been resolved";
        return;
    }
    emit testProgress(run);
    // The progress is passed on to the run's Deferred as well as to the signal.
    run.notifyDeferred();
}

void Diagnostics::notifyTestFinished(const Test& run)
{
    // A refused request quotes what came from outside: cut for the log.
    const QString text = QStringLiteral("name=%1 cards=%2/%3 id=%4")
                             .arg(Utils::excerpt(run.name().toUtf8()))
                             .arg(run.currCardIndex())
                             .arg(run.numberOfCards())
                             .arg(Utils::excerpt(run.id().toUtf8()));
    // result() decides whether the outcome is logged as success or as critical.
    if (run.result())
        info() << "Test success : " << text;
    else
        critical() << "Test failed : " << text << " error=" << Utils::excerpt(run.error().toUtf8());

    // Keeps a run from being announced or settled twice.
    if (!run.isPending()) {
        warning() << "WARN: Test defer has already been resolved";
        return;
    }
    emit testFinished(run);
    run.resolveDeferred();
}

void Diagnostics::finishRun()
{
    // A listener may start the next run from the announcement: everything
    // that belongs to this run is done before it, on a copy of the run.
    const Test run = m_current;
    // Cleared before the announcement, so a new request from such a listener passes the m_running
    // check.
    setRunning(false);
    // The restart follows one second later; restartTerminal skips it if a new run has begun by
    // then.
    QTimer::singleShot(RestartDelayMs, this, &Diagnostics::restartTerminal);
    if (manager::CardIssuer* issuer = m_terminal.cardIssuer())
        disconnect(issuer, nullptr, this, nullptr);
    notifyTestFinished(run);
}

void Diagnostics::restartTerminal()
{
    // A run that started within the second keeps the lane stopped; its own
    // end starts it again.
    if (m_running) {
        info() << "Test in progress: terminal stays stopped";
        return;
    }
    m_terminal.start();
}

void Diagnostics::setRunning(bool running)
{
    // Signals only a real change.
    if (m_running == running)
        return;
    m_running = running;
    emit testRunningChanged();
}

void Diagnostics::failRun(const QString& error, const Tag::Ptr& card)
{
    // Any card involved is stored with the error in the Test.
    m_current.setFail(error, card);
    finishRun();
}

void Diagnostics::cardDone(const Tag::Ptr& card)
{
    // The card is recorded and the index advanced before progress is reported, so listeners see
    // the index already counting this card.
    m_current.setCard(card);
    m_current.incrCardIndex();
    notifyTestProgress(m_current);
}

template<typename Object>
void Diagnostics::scheduleNext(quint64 serial, int delayMs, Object* object, void (Object::*cycle)())
{
    // Reached when a cycle completes; a run that is no longer current stops here.
    if (!isCurrentRun(serial))
        return;
    // Finished is checked before cancelled, so a cancel that arrives with the last card still ends
    // as a pass.
    if (m_current.isFinished()) {
        m_current.setPass();
        finishRun();
        return;
    }
    if (m_current.isCancelled()) {
        failRun(QStringLiteral("Cancelled"), Tag::Ptr());
        return;
    }
    // The serial and cancel checks are repeated inside the timer because either may change during
    // the delay.
    QPointer<Object> self(object);
    QTimer::singleShot(delayMs, object, [self, serial, cycle]() {
        // The run may have ended meanwhile (and another begun).
        if (!self || !self->isCurrentRun(serial))
            return;
        if (self->m_current.isCancelled()) {
            self->failRun(QStringLiteral("Cancelled"), Tag::Ptr());
            return;
        }
        (self.data()->*cycle)();
    });
}

void Diagnostics::performDispenseTest()
{
    manager::CardIssuer* issuer = m_terminal.cardIssuer();
    if (!issuer) {
        failRun(QStringLiteral("No cardIssuer instance"), Tag::Ptr());
        return;
    }
    // This cycle runs again for every card: disconnecting first keeps a single connection, and so
    // one log line per disposal.
    disconnect(issuer, &manager::CardIssuer::cardDisposed, this, &Diagnostics::onCardDisposed);
    connect(issuer, &manager::CardIssuer::cardDisposed, this, &Diagnostics::onCardDisposed);

    // The next card follows the settled step, not the disposal event: that
    // event may come before the reply (one card too many) or from the
    // disposal of a card whose UID could not be read (the step then fails).
    const quint64 serial = m_runSerial;
    QPointer<Diagnostics> self(this);
    // The captured serial ties the reply to this run, so a late reply for an ended run is dropped.
    issuer->testDispense()
        .done([self, serial](manager::CardIssuer::Result r) {
            if (!self || !self->isCurrentRun(serial))
                return;
            self->cardDone(r.card);
            self->scheduleNext(serial, DispenseDelayMs, self.data(), &Diagnostics::performDispenseTest);
        })
        .fail([self, serial](manager::CardIssuer::Result r) {
            if (self && self->isCurrentRun(serial))
                self->failRun(r.error, r.card);
        });
}

void Diagnostics::onCardDisposed(Tag::Ptr card)
{
    debug() << "Card disposed : " << (card ? card->uid() : QStringLiteral("<none>"));
}

void Diagnostics::performAcceptEjectTest()
{
    manager::CardIssuer* issuer = m_terminal.cardIssuer();
    if (!issuer) {
        failRun(QStringLiteral("No cardIssuer instance"), Tag::Ptr());
        return;
    }
    const quint64 serial = m_runSerial;
    QPointer<Diagnostics> self(this);
    // The issuer is tracked too, because the nested eject after insertion uses it later.
    QPointer<manager::CardIssuer> issuerRef(issuer);
    const auto failed = [self, serial](manager::CardIssuer::Result r) {
        if (self && self->isCurrentRun(serial))
            self->failRun(r.error, r.card);
    };
    // Builds the completion handler for a given pause before the next cycle, so both paths share
    // one handler.
    const auto ejected = [self, serial](int delayMs) {
        return [self, serial, delayMs](manager::CardIssuer::Result r) {
            if (!self || !self->isCurrentRun(serial))
                return;
            self->cardDone(r.card);
            self->scheduleNext(serial, delayMs, self.data(), &Diagnostics::performAcceptEjectTest);
        };
    };

    // When the issuer is not Ready, the eject step runs at once with a 1000 ms pause after it.
    // When it is Ready, the cycle first waits up to 60 s for a card, then ejects with a 500 ms
    // pause.
    if (issuer->state() != manager::CardIssuer::Ready) {
        issuer->testAcceptEject().done(ejected(AcceptEjectDelayMs)).fail(failed);
        return;
    }
    issuer->acceptCard(AcceptWaitSec)
        .done([self, serial, issuerRef, ejected, failed](manager::CardIssuer::Result) {
            if (!self || !self->isCurrentRun(serial) || !issuerRef)
                return;
            // The insertion result itself is unused; the card counted comes from the eject step.
            issuerRef->testAcceptEject().done(ejected(AcceptAfterInsertDelayMs)).fail(failed);
        })
        .fail(failed);
}

void Diagnostics::performAcceptDisposeTest()
{
    manager::CardIssuer* issuer = m_terminal.cardIssuer();
    if (!issuer) {
        failRun(QStringLiteral("No cardIssuer instance"), Tag::Ptr());
        return;
    }
    const quint64 serial = m_runSerial;
    QPointer<Diagnostics> self(this);
    // Accepting and disposing is a single issuer step; each success counts a card and schedules
    // the next cycle after 1000 ms.
    issuer->testAcceptDispose()
        .done([self, serial](manager::CardIssuer::Result r) {
            if (!self || !self->isCurrentRun(serial))
                return;
            self->cardDone(r.card);
            self->scheduleNext(serial, AcceptDisposeDelayMs, self.data(), &Diagnostics::performAcceptDisposeTest);
        })
        .fail([self, serial](manager::CardIssuer::Result r) {
            if (self && self->isCurrentRun(serial))
                self->failRun(r.error, r.card);
        });
}

// --- report and QR code ---------------------------------------------------------

QString Diagnostics::reportFileName(const QDateTime& now)
{
    // The path is relative to the working directory and named to the minute, so a second save in
    // the same minute rewrites the same file.
    return QStringLiteral("./%1_%2.txt").arg(QStringLiteral("TestReport"), now.toString(QStringLiteral("yyyyMMdd_HHmm")));
}

QString Diagnostics::reportText(const QDateTime& now) const
{
    manager::MIOBoard* board = m_terminal.board();
    // Without a board, the firmware field stays empty.
    const QString firmware = board ? board->firmware() : QString();
    // One labelled line per result between dashed rules; the Bundle and Image version lines always
    // show "<null>".
    const QStringList lines = {
        rule(),
        QStringLiteral(" DEVICE TEST REPORT"),
        rule(),
        labelled(QStringLiteral(" Device UID       %1"), m_terminal.serialNum()),
        labelled(QStringLiteral(" Date             %1"), now.toString(QStringLiteral("yyyy-MM-dd HH:mm"))),
        labelled(QStringLiteral(" MIOBoard Firmware   %1"), firmware),
        labelled(QStringLiteral(" App Version      %1"), QCoreApplication::applicationVersion()),
        labelled(QStringLiteral(" Bundle Version   %1"), QStringLiteral("<null>")),
        labelled(QStringLiteral(" Image Version    %1"), QStringLiteral("<null>")),
        rule(),
        labelled(QStringLiteral(" RTC              %1"), rtc()),
        labelled(QStringLiteral(" Ethernet         %1"), ethernet()),
        labelled(QStringLiteral(" USB Hub          %1"), usbHub()),
        labelled(QStringLiteral(" USB Host         %1"), usbHost()),
        labelled(QStringLiteral(" FTDI             %1"), ftdi()),
        labelled(QStringLiteral(" mPCIe #1         %1"), mPCIe1()),
        labelled(QStringLiteral(" Touch            %1"), touch()),
        labelled(QStringLiteral(" SD Card          %1"), sdCard()),
        labelled(QStringLiteral(" RFID             %1"), rfidUsb()),
        labelled(QStringLiteral(" Buzzer           %1"), buzzer()),
        labelled(QStringLiteral(" Front LEDs       %1"), leds()),
        labelled(QStringLiteral(" Card Scan        %1"), cardScan()),
        labelled(QStringLiteral(" RFID Manager     %1"), rfidService()),
        labelled(QStringLiteral(" MIOBoard Manager    %1"), boardService()),
        labelled(QStringLiteral(" Light Sensor     %1"), lightSensor()),
        labelled(QStringLiteral(" Display RGB Test %1"), rgbTest()),
        rule(),
    };
    // Joined with newlines, so the file ends without one.
    return lines.join(QLatin1Char('\n'));
}

QString Diagnostics::qrPayload(const QDateTime& now) const
{
    manager::MIOBoard* board = m_terminal.board();
    // Readers take fields by position: 23 values, the fifth and sixth always empty, in an order
    // that differs from the report's and that includes the speaker result.
    const QStringList values = {
        m_terminal.serialNum(),
        now.toString(QStringLiteral("yyyy-MM-dd HH:mm")),
        board ? board->firmware() : QString(),
        QCoreApplication::applicationVersion(),
        QString(),
        QString(),
        rtc(),
        ethernet(),
        usbHub(),
        mPCIe1(),
        rfidUsb(),
        ftdi(),
        usbHost(),
        touch(),
        sdCard(),
        buzzer(),
        leds(),
        speaker(),
        cardScan(),
        rfidService(),
        boardService(),
        lightSensor(),
        rgbTest(),
    };
    // Empty values still take a slot; the two empty fields put three semicolons in a row.
    return values.join(QLatin1Char(';'));
}

void Diagnostics::saveReport()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QString report = reportText(now);
    const QString fileName = reportFileName(now);
    // The whole report is logged before the save is tried, so it stays in the log even if the
    // write fails.
    info() << "\n" << report;
    info() << "Saving Diagnostics report to : " << fileName;

    QFile file(fileName);
    // Truncate replaces any earlier report of the same name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
        critical() << "ERROR: Could not save file : " << file.errorString();
        // Success and failure both end in saveReportFinished, with a flag and a message.
        emit saveReportFinished(false, QStringLiteral("Could not save Test Report\nERROR: ") + file.errorString());
        return;
    }
    const QByteArray bytes = report.toUtf8();
    // A short write (a full disk) is a failure, not a saved report.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString why = file.errorString();
        file.close();
        critical() << "ERROR: Could not save file : " << why;
        emit saveReportFinished(false, QStringLiteral("Could not save Test Report\nERROR: ") + why);
        return;
    }
    file.close();
    emit saveReportFinished(true, QStringLiteral("Test report saved successfully:\n") + fileName);
}

QString Diagnostics::generateQr()
{
    QrCodeGenerator generator;
    // Returned as a data URI with the SVG text appended as it is; every call takes a fresh
    // timestamp.
    return QStringLiteral("data:image/svg,")
        + generator.generateSvgQr(qrPayload(QDateTime::currentDateTime()), 1, qrcodegen::QrCode::Ecc::MEDIUM);
}

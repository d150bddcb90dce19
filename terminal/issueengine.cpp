/*
 * Drives the issuing lane at the entry. On Idle it clears the pass data and prepares a card in the
 * issuer, retrying after failures. The loop or the button starts DataCollect; once the camera
 * readings and the prepared card are both ready, it sends the front data to the service bus and
 * either waits for the button or asks permission. Permission leads to issuing a written card and
 * presenting it; collection opens the barrier, and its closing ends the pass with an issuance
 * report, while any failure goes to Error with an error report. State changes arrive queued, and
 * each late completion acts only if its pass and state still hold.
 */
#include "terminal/issueengine.h"

#include "backend/esb.h"
#include "card/cardissuer.h"
#include "card/zirod1irid.h"
#include "core/config.h"
#include "lane/barrier.h"
#include "lane/button.h"
#include "lane/cameramanager.h"
#include "lane/loop.h"
#include "lane/zezreading.h"
#include "terminal/terminal.h"

#include <QDebug>
#include <QPointer>

namespace {
const QString Prefix = QStringLiteral("[IssueEngine] ");

QDebug info()
{
    // Each helper returns a stream that already carries the prefix, so a log line is one
    // expression.
    return qInfo().noquote().nospace() << Prefix;
}
QDebug warning()
{
    return qWarning().noquote().nospace() << Prefix;
}
QDebug critical()
{
    return qCritical().noquote().nospace() << Prefix;
}
// A null card yields the caller's placeholder instead of a uid.
QString uidOf(const Tag::Ptr& card, const QString& none)
{
    return card ? card->uid() : none;
}
} // namespace

IssueEngine::IssueEngine(Terminal* terminal, QObject* parent)
    : Engine(terminal, parent)
{
    // The queued stateChanged connection carries Session::State values, which must be a registered
    // metatype.
    qRegisterMetaType<Session::State>("Session::State");
}

QString IssueEngine::logPrefix() const
{
    return Prefix;
}

IssueEngine::~IssueEngine() = default;

void IssueEngine::start()
{
    // Starting again from any running state first stops, so the connections below are not made
    // twice.
    if (m_session->state() != Session::Stopped)
        stop();
    info() << "Starting engine";
    m_running = true;
    connect(m_terminal->loop(), &manager::Loop::vehiclePresent, this, &Engine::onVehiclePresent);
    connect(m_terminal->loop(), &manager::Loop::vehicleLeft, this, &Engine::onVehicleLeft);
    connect(m_terminal->button(), &manager::Button::pressed, this, &IssueEngine::onButtonPressed);
    connect(m_terminal->cardIssuer(), &manager::CardIssuer::cardDisposed, this, &IssueEngine::onCardDisposed);
    connect(m_terminal->cardIssuer(), &manager::CardIssuer::cardRemoved, this, &IssueEngine::onCardCollected);
    connect(m_terminal->barrier(), &manager::Barrier::barrierClosed, this, &Engine::onBarrierClosed);
    // Queued: an entry action that sets a new state returns before the next entry action runs,
    // instead of nesting inside it.
    connect(m_session, &Session::stateChanged, this, &IssueEngine::onStateChanged, Qt::QueuedConnection);
    m_session->setState(Session::Idle);
}

void IssueEngine::stop()
{
    // Set while still connected, then cut off. A notice already queued may still arrive, and
    // onStateChanged drops it because m_running is false.
    m_session->setState(Session::Stopped);
    m_running = false;
    disconnect(m_terminal->loop(), nullptr, this, nullptr);
    disconnect(m_terminal->button(), nullptr, this, nullptr);
    disconnect(m_terminal->cardIssuer(), nullptr, this, nullptr);
    disconnect(m_terminal->barrier(), nullptr, this, nullptr);
    disconnect(m_session, nullptr, this, nullptr);
}

void IssueEngine::onButtonPressed()
{
    info() << "Button pressed";
    // The press is remembered, so a press during DataCollect goes straight to Permission once the
    // data are in.
    m_session->setButtonPressed(true);
    switch (m_session->state()) {
    case Session::Idle:
        m_session->setState(Session::DataCollect);
        break;
    case Session::WaitUser:
        m_session->setState(Session::Permission);
        break;
    default:
        ignoring();
    }
}

void IssueEngine::onCardCollected(QSharedPointer<Tag> card)
{
    // A second removal report carries no card: there is no UID to show.
    info() << "Card collected : " << uidOf(card, QStringLiteral("<none>"));
}

void IssueEngine::onCardDisposed(QSharedPointer<Tag> card)
{
    info() << "Card disposed : uid=" << uidOf(card, QStringLiteral("<none>"));
}

void IssueEngine::onStateChanged(Session::State prev, Session::State curr)
{
    // A change announced before a stop arrives after it: nothing may run
    // while the terminal is stopped (the self-test drives the card issuer).
    if (!m_running)
        return;
    info() << QStringLiteral("State changed : (%1)%2 -> (%3)%4")
                  .arg(int(prev))
                  .arg(Session::stateToStr(prev))
                  .arg(int(curr))
                  .arg(Session::stateToStr(curr));
    switch (curr) {
    case Session::Stopped:
    case Session::WaitUser:
        break;
    case Session::Idle:
        // If a vehicle is already on the loop, no vehicle-present event will come, so the next
        // pass starts at once.
        resetSession();
        prepareCard();
        if (m_terminal->loop()->isOccupied())
            m_session->setState(Session::DataCollect);
        break;
    case Session::DataCollect:
        openSession();
        collectData();
        break;
    case Session::Permission:
        requestEntry();
        break;
    case Session::CardProcess:
        issueCard();
        break;
    case Session::WaitCollect:
        presentCard();
        break;
    case Session::Exit:
        openBarrier();
        break;
    case Session::PostExit:
        if (closeSession(true))
            sendTransaction(Backend::Transaction::Issuance);
        break;
    case Session::Error:
        if (closeSession(false))
            sendTransaction(Backend::Transaction::ErrorReport);
        break;
    }
}

void IssueEngine::prepareCard()
{
    info() << "Preparing card";
    // A preparation still retrying from an earlier Idle carries on, and m_cardPrepared stays the
    // one it resolves.
    if (m_preparing) {
        warning() << "WARN: Card preparation already in progress. Skipping";
        return;
    }
    m_preparing = true;
    // A new deferred that collectData waits on, together with the readings.
    m_cardPrepared = Deferred<>();
    // A preparation paused by a stop bumps the generation. If its deferred still resolves later,
    // the check below sees a newer generation and leaves the flag of the current preparation
    // alone.
    const quint64 generation = ++m_prepareGeneration;
    prepareCardAttempt(m_cardPrepared);
    QPointer<IssueEngine> self(this);
    m_cardPrepared.doneZero([self, generation]() {
        if (self && self->m_prepareGeneration == generation)
            self->m_preparing = false;
    });
}

void IssueEngine::prepareCardAttempt(Deferred<> prepared)
{
    manager::CardIssuer* issuer = m_terminal->cardIssuer();
    // With no issuer, or an issuer in error, the deferred resolves anyway, so the pass is not held
    // in DataCollect. No card id is set.
    if (!issuer) {
        critical() << "ERROR: Card issuer is null";
        prepared.resolve();
        return;
    }
    if (issuer->state() == manager::CardIssuer::Error) {
        critical() << "ERROR: " << issuer->reason();
        prepared.resolve();
        return;
    }
    QPointer<IssueEngine> self(this);
    issuer->prepareCard()
        .done([self, prepared](manager::CardIssuer::Result result) {
            if (!self)
                return;
            const QString uid = uidOf(result.card, QString());
            info() << "Card prepared : " << uid;
            // The prepared card's uid is the card id that the front data and the permission
            // request carry.
            self->m_session->setCardId(uid);
            prepared.resolve();
        })
        .fail([self, prepared](manager::CardIssuer::Result result) {
            if (!self)
                return;
            critical() << "ERROR: Failed to prepare card : " << result.error;
            // The retry reuses the same deferred, so whoever waits on it still waits.
            self->scheduleNextAttempt(prepared);
        });
}

void IssueEngine::scheduleNextAttempt(Deferred<> prepared)
{
    // While stopped the card issuer belongs to the self-test: the retry
    // pauses, and the next Idle after a start begins a fresh preparation.
    auto pauseIfStopped = [this]() {
        if (m_running)
            return false;
        info() << "Card preparation paused while stopped";
        // Clearing the flag lets the next Idle begin a fresh preparation instead of skipping.
        m_preparing = false;
        ++m_prepareGeneration;
        return true;
    };
    if (pauseIfStopped())
        return;
    // The stop is checked again when the pause ends, since the engine may have stopped during it.
    QTimer::singleShot(PrepareRetryMs, this, [this, prepared, pauseIfStopped]() {
        if (pauseIfStopped())
            return;
        prepareCardAttempt(prepared);
    });
}

void IssueEngine::collectData()
{
    const QString uuid = m_session->uuid();
    // Its own deferred: a reading for a pass that moved on rejects it, so when() below never fires
    // for that pass.
    Deferred<> readingsReady;
    QPointer<IssueEngine> self(this);
    m_terminal->cameras()->cameraProcess(uuid).done(
        [self, uuid, readingsReady](QMap<QString, QSharedPointer<ZEZReading>> readings) {
            if (!self)
                return;
            if (self->holds(uuid, Session::DataCollect)) {
                self->m_session->setReadings(readings);
                readingsReady.resolve();
                return;
            }
            // Only this pass's own readings may be cleared; a later pass keeps
            // what it collected.
            if (self->holds(uuid))
                self->m_session->setReadings(Session::Readings());
            readingsReady.reject();
        });
    // Both the readings and the prepared card are needed. While preparation keeps failing, the
    // pass stays in DataCollect.
    Deferred<>::when(readingsReady, m_cardPrepared).doneZero([self, uuid]() {
        if (!self)
            return;
        if (!self->holds(uuid, Session::DataCollect)) {
            warning() << "WARN: Collected data of an earlier pass dropped";
            return;
        }
        self->dataCollected();
    });
}

void IssueEngine::dataCollected()
{
    info() << "--- DATA COLLECTED -----------------";
    info() << "Card UID : " << m_session->cardId();
    const Session::Readings readings = m_session->readings();
    info() << "Cameras  : " << readings.size();
    for (auto it = readings.cbegin(); it != readings.cend(); ++it)
        info() << "  " << it.key() << " : " << (it.value() ? it.value()->toString() : QString());
    info() << "------------------------------------";
    // Fire-and-forget: the state moves on without waiting for the service bus reply.
    sendCollectedData();
    // The button step is skipped if the driver already pressed.
    m_session->setState(m_session->buttonPressed() ? Session::Permission : Session::WaitUser);
}

void IssueEngine::sendCollectedData()
{
    if (m_esb->state() == Backend::ESB::Stopped) {
        warning() << "WARN: ESB is inactive. Skipping ESB data transmission.";
        return;
    }
    info() << "Seding collected data to ESB";
    // Only the camera keyed "alpr1" is sent. Without its reading, the record carries only the
    // timestamp, the reader and the card id.
    const QString key = QStringLiteral("alpr1");
    ZEZCamera* camera = m_terminal->cameras()->find(key);
    const QSharedPointer<ZEZReading> reading = m_session->alprReading(key);

    Backend::ESB::TruckAlprFront record;
    record.timestamp = m_session->start();
    record.cardReaderId = m_session->deviceId();
    record.cardId = m_session->cardId();
    if (reading) {
        record.alprId = camera ? camera->serialNumber() : QString();
        record.frontPlateNumber = reading->plate();
        record.vehicleType = reading->vehicleClass();
        record.vehicleColour = reading->vehicleColor();
        record.vehicleBrand = reading->vehicleMake();
        // The confidence is truncated to a whole number.
        record.confidence = int(reading->confidence());
        record.countryCode = reading->countryCode();
        if (!reading->plateImage().isEmpty())
            record.frontImages.append(reading->plateImage());
        if (!reading->image().isEmpty())
            record.frontImages.append(reading->image());
    }
    QPointer<IssueEngine> self(this);
    m_esb->sendAlprFront(record)
        .done([self](QString eventId) {
            if (self)
                info() << "Data sent successfully : eventId=" << eventId;
        })
        .fail([self](QString error) {
            if (self)
                critical() << "ERROR: Data send failed : " << error;
        });
}

void IssueEngine::requestEntry()
{
    // With the bus stopped, the pass needs no permission and goes straight to issuing.
    if (m_esb->state() == Backend::ESB::Stopped) {
        warning() << "WARN: ESB is inactive. Skipping ESB permission request.";
        m_session->setState(Session::CardProcess);
        return;
    }
    info() << "Requesting ESB permission for opening barrier";
    Backend::ESB::Permission permission;
    permission.timestamp = m_session->start();
    permission.cardReaderId = m_session->deviceId();
    permission.cardId = m_session->cardId();
    const QString uuid = m_session->uuid();
    QPointer<IssueEngine> self(this);
    m_esb->permissionRequest(permission)
        .done([self, uuid](QString code) {
            // A reply for an earlier pass, or one arriving after this pass left Permission, is
            // dropped.
            if (!self || !self->holds(uuid, Session::Permission))
                return;
            info() << "ESB permission granted : " << code;
            self->m_session->setState(Session::CardProcess);
        })
        .fail([self, uuid](QString error) {
            if (!self || !self->holds(uuid, Session::Permission))
                return;
            info() << "ERROR: ESB Permission rejected : " << error;
            self->m_session->setError(error);
            self->m_session->setState(Session::Error);
        });
}

QSharedPointer<ZIROd1Irid> IssueEngine::createCard()
{
    QSharedPointer<ZIROd1Irid> card(new ZIROd1Irid);
    // QString::toInt gives 0 for a customs identifier that is not a number.
    card->setCustomsId(m_terminal->customsId().toInt());
    card->setStatus(QStringLiteral("active"));
    card->addUsageLog(QStringLiteral("entry"), m_terminal->serialNum(), m_terminal->locationId());
    card->incrUsageCounter(1);
    return card;
}

void IssueEngine::issueCard()
{
    info() << "Issuing card";
    const QSharedPointer<ZIROd1Irid> card = createCard();
    const QString uuid = m_session->uuid();
    QPointer<IssueEngine> self(this);
    m_terminal->cardIssuer()
        ->issueCard(card)
        .done([self, uuid, card](manager::CardIssuer::Result result) {
            if (!self || !self->holds(uuid, Session::CardProcess))
                return;
            // The session keeps the card object that was written; the id comes from the card the
            // issuer reports.
            self->m_session->setCard(card);
            self->m_session->setCardId(uidOf(result.card, QStringLiteral("<null>")));
            info() << "Card issued successfully : " << self->m_session->cardId();
            self->m_session->setState(Session::WaitCollect);
        })
        .fail([self, uuid](manager::CardIssuer::Result result) {
            if (!self || !self->holds(uuid, Session::CardProcess))
                return;
            critical() << "ERROR: " << result.error;
            self->m_session->setError(result.error);
            self->m_session->setState(Session::Error);
        });
}

void IssueEngine::presentCard()
{
    // Read at each presentation, so a changed setting applies from the next pass on.
    const int seconds = collectTimeoutSec();
    info() << QStringLiteral("Ejecting card for collection (collectTimeout=%1 sec)").arg(seconds);
    const QString uuid = m_session->uuid();
    QPointer<IssueEngine> self(this);
    m_terminal->cardIssuer()
        ->presentCard(seconds)
        .done([self, uuid](manager::CardIssuer::Result result) {
            if (!self || !self->holds(uuid, Session::WaitCollect))
                return;
            info() << "Card collected successfully : " << uidOf(result.card, QStringLiteral("<null>"));
            // Exit runs openBarrier. The pass then waits for the barrier to close.
            self->m_session->setState(Session::Exit);
        })
        .fail([self, uuid](manager::CardIssuer::Result result) {
            if (!self || !self->holds(uuid, Session::WaitCollect))
                return;
            critical() << "ERROR: " << result.error;
            self->m_session->setError(result.error);
            self->m_session->setState(Session::Error);
        });
}

void IssueEngine::openBarrier()
{
    info() << "Opening barrier";
    QPointer<IssueEngine> self(this);
    // The result is only logged. Either way the state stays Exit until a barrier-closed event
    // moves it to PostExit.
    m_terminal->barrier()
        ->open()
        .doneZero([self]() {
            if (self)
                info() << "Barrier opened";
        })
        .failZero([self]() {
            if (self)
                critical() << "ERROR: Failed to send Barrier open command";
        });
}

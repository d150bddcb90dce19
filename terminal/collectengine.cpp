#include "terminal/collectengine.h"

#include "backend/esb.h"
#include "card/cardissuer.h"
#include "card/zirod1irid.h"
#include "lane/barrier.h"
#include "lane/cameramanager.h"
#include "lane/loop.h"
#include "lane/zezreading.h"
#include "terminal/terminal.h"

#include <QDebug>
#include <QPointer>

#include <limits>

namespace {
const QString Prefix = QStringLiteral("[CollectEngine] ");

QDebug info()
{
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
// The card issuer's word for a card that went out and was pulled back in.
const QString NotCollected = QStringLiteral("Card not collected");

QString uidOf(const Tag::Ptr& card)
{
    return card ? card->uid() : QStringLiteral("<null>");
}
} // namespace

CollectEngine::CollectEngine(Terminal* terminal, QObject* parent)
    : Engine(terminal, parent)
{
    m_strayCard.setSingleShot(true);
    m_strayCard.setInterval(StrayCardDelayMs);
    connect(&m_strayCard, &QTimer::timeout, this, &CollectEngine::handBackStrayCard);
    m_keepRetry.setSingleShot(true);
    connect(&m_keepRetry, &QTimer::timeout, this, &CollectEngine::keepRetryDue);
}

void CollectEngine::setKeepRetry(int firstPauseMs, int tries)
{
    m_keepPauseMs = qMax(0, firstPauseMs);
    m_keepTriesMax = qMax(1, tries);
}

QString CollectEngine::logPrefix() const
{
    return Prefix;
}

CollectEngine::~CollectEngine() = default;

void CollectEngine::start()
{
    if (m_session->state() != Session::Stopped)
        stop();
    info() << "Starting engine";
    connect(m_terminal->loop(), &manager::Loop::vehiclePresent, this, &Engine::onVehiclePresent);
    connect(m_terminal->loop(), &manager::Loop::vehicleLeft, this, &Engine::onVehicleLeft);
    connect(m_terminal->cardIssuer(), &manager::CardIssuer::cardInserted, this, &CollectEngine::onCardInserted);
    connect(m_terminal->barrier(), &manager::Barrier::barrierClosed, this, &Engine::onBarrierClosed);
    connect(m_terminal->dispenser(), &manager::Dispenser::cardInRfidChanged, this, &CollectEngine::watchStrayCard);
    // A driver's card in the mouth keeps the stray card in: the watch starts
    // again once the mouth is free.
    connect(m_terminal->dispenser(), &manager::Dispenser::cardInMouthChanged, this, &CollectEngine::watchStrayCard);
    // Queued: one status moves the mouth before the reader, so the pair is
    // read once the whole status is in.
    connect(m_terminal->dispenser(), &manager::Dispenser::cardInMouthChanged, this, &CollectEngine::noteCardInMouth,
            Qt::QueuedConnection);
    connect(m_session, &Session::stateChanged, this, &CollectEngine::onStateChanged);
    m_session->setState(Session::Idle);
}

void CollectEngine::stop()
{
    m_session->setState(Session::Stopped);
    disconnect(m_terminal->loop(), nullptr, this, nullptr);
    disconnect(m_terminal->cardIssuer(), nullptr, this, nullptr);
    disconnect(m_terminal->barrier(), nullptr, this, nullptr);
    disconnect(m_terminal->dispenser(), nullptr, this, nullptr);
    disconnect(m_session, nullptr, this, nullptr);
    m_strayCard.stop();
    // No keep is tried while the lane is stopped (a self-test may be using
    // the card issuer); one whose pause is running is tried at the next Idle.
    if (m_keepRetry.isActive()) {
        m_keepRetry.stop();
        m_keepDue = true;
    }
}

void CollectEngine::onCardInserted(QSharedPointer<Card> card)
{
    info() << "Card inserted";
    if (!card) {
        m_session->setError(QStringLiteral("Invalid card"));
        m_session->setState(Session::Error);
        return;
    }
    const Session::State state = m_session->state();
    const bool takes = (state == Session::Idle || state == Session::DataCollect || state == Session::WaitUser)
                       && !m_session->buttonPressed();
    if (!takes) {
        // A card that comes after the pass has its own must not replace the
        // card of that pass; once the pass is done with the card issuer the
        // driver gets it back.
        ignoring();
        if (state == Session::Exit || state == Session::PostExit)
            handBackUntaken();
        return;
    }
    // The card is the pass's now: the idle watch must not offer it as well.
    m_strayCard.stop();
    m_session->setButtonPressed(true);
    m_session->setCard(qSharedPointerDynamicCast<ZIROd1Irid>(card));
    m_session->setCardId(card->uid());
    switch (state) {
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

void CollectEngine::watchStrayCard()
{
    // A card can reach the reader without its insertion being heard of (the
    // event lost while the broker restarted, or the program restarted while
    // the card was read): no pass would ever take it, and no other card could
    // be taken in over it. Every new card on the reader starts the watch
    // afresh; a card that a pass takes in moves the session on meanwhile.
    // A card that is being handed back moves under the hand-back's own care:
    // its retract must not offer it again. Nor is a card that a failed pass
    // offered in vain, even when keeping it failed: the next driver must not
    // find it in the mouth.
    if (!m_terminal->dispenser()->cardInRfid())
        m_offeredInside = false;
    if (m_handBacks > 0 || m_offeredInside)
        return;
    if (m_session->state() == Session::Idle && m_terminal->dispenser()->cardInRfid())
        m_strayCard.start();
}

void CollectEngine::handBackStrayCard()
{
    // As the watch itself: a card under a hand-back's or a keep's care is
    // not offered again.
    if (m_handBacks > 0 || m_offeredInside)
        return;
    if (m_session->state() != Session::Idle || m_session->buttonPressed() || !m_terminal->dispenser()->cardInRfid()
        || m_terminal->dispenser()->cardInMouth())
        return;
    warning() << "WARN: Card on the RFID position that no pass took in";
    handBackUntaken();
}

void CollectEngine::handBackUntaken()
{
    const int seconds = collectTimeoutSec();
    warning() << "WARN: Returning card that no pass takes";
    ++m_handBacks;
    QPointer<CollectEngine> self(this);
    m_terminal->cardIssuer()
        ->presentCard(seconds)
        .done([self](manager::CardIssuer::Result) {
            if (!self)
                return;
            info() << "Card collected by user";
            --self->m_handBacks;
        })
        .fail([self](manager::CardIssuer::Result) {
            if (!self)
                return;
            critical() << "ERROR: Card not collected by user.";
            // Offered once: the next driver must not find it in the mouth.
            self->keepUntaken().doneZero([self]() {
                if (self)
                    --self->m_handBacks;
            });
        });
}

// Keeps a card that nobody took in the storage box, where the disposal is
// counted; the fail count is not touched. Settles when the first try has;
// a failed try is tried again later.
Deferred<> CollectEngine::keepUntaken()
{
    Deferred<> kept;
    manager::CardIssuer* issuer = m_terminal->cardIssuer();
    if (!m_terminal->dispenser()->cardInRfid()) {
        critical() << "ERROR: Card not taken and not on the RFID position : cannot keep it";
        kept.resolve();
        return kept;
    }
    // Offered already: the idle watch must not offer it while it is kept.
    m_offeredInside = true;
    // A new keep replaces one still waiting for its next try.
    m_keepRetry.stop();
    m_keepDue = false;
    // A card whose insertion was never heard of has no known UID: it is read
    // first, so the warning can name it.
    Deferred<manager::CardIssuer::Result> named;
    if (issuer->currCard())
        named.resolve(manager::CardIssuer::Result { issuer->currCard(), QString() });
    else
        named = issuer->readCardUid();
    QPointer<CollectEngine> self(this);
    auto keep = [self, kept](const Tag::Ptr& card) mutable {
        if (!self) {
            kept.resolve();
            return;
        }
        self->m_keepUid = uidOf(card);
        self->m_keepTries = 0;
        warning() << "WARN: Keeping card that nobody took : uid=" << self->m_keepUid;
        self->tryKeep().doneZero([kept]() mutable { kept.resolve(); });
    };
    named.done([keep](manager::CardIssuer::Result result) mutable { keep(result.card); })
        .fail([keep, issuer](manager::CardIssuer::Result) mutable { keep(issuer->currCard()); });
    return kept;
}

Deferred<> CollectEngine::tryKeep()
{
    Deferred<> tried;
    ++m_keepTries;
    QPointer<CollectEngine> self(this);
    m_terminal->cardIssuer()
        ->collectCard()
        .done([self, tried](manager::CardIssuer::Result) mutable {
            tried.resolve();
            if (!self)
                return;
            self->m_keepTries = 0;
            // A driver who pushed a card in while the reader was taken waits
            // with it in the mouth: acceptance takes it in now.
            const Session::State state = self->m_session->state();
            if (self->m_terminal->dispenser()->cardInMouth()
                && (state == Session::Idle || state == Session::DataCollect || state == Session::WaitUser)
                && !self->m_session->buttonPressed())
                self->enableAccept();
        })
        .fail([self, tried](manager::CardIssuer::Result result) mutable {
            tried.resolve();
            if (self)
                self->keepFailed(result.error);
        });
    return tried;
}

void CollectEngine::keepFailed(const QString& error)
{
    // One line for the first failure and one when the tries end: a broken
    // dispenser must not fill the log.
    if (m_keepTries == 1)
        critical() << "ERROR: Failed to keep card : " << error;
    if (m_keepTries < m_keepTriesMax) {
        const qint64 pause = qint64(m_keepPauseMs) << qMin(m_keepTries - 1, 20);
        m_keepRetry.start(int(qMin<qint64>(pause, std::numeric_limits<int>::max())));
        return;
    }
    const int tries = m_keepTries;
    m_keepTries = 0;
    if (m_terminal->dispenser()->cardInRfid())
        critical() << QStringLiteral("ERROR: Giving up keeping card after %1 tries : uid=%2").arg(tries).arg(m_keepUid);
}

void CollectEngine::keepRetryDue()
{
    if (m_session->state() == Session::Idle && !m_session->buttonPressed())
        retryKeep();
    else
        m_keepDue = true;
}

void CollectEngine::retryKeep()
{
    m_keepDue = false;
    if (m_keepTries == 0)
        return;
    // Gone meanwhile (the disposal was carried out after all, or a self-test
    // took the card): nothing more to keep.
    if (!m_terminal->dispenser()->cardInRfid()) {
        info() << "Card to keep no longer on the RFID position : uid=" << m_keepUid;
        m_keepTries = 0;
        return;
    }
    ++m_handBacks;
    QPointer<CollectEngine> self(this);
    tryKeep().doneZero([self]() {
        if (self)
            --self->m_handBacks;
    });
}

// A card the driver pushes in while the reader still holds another stays in
// the mouth; the driver's pass then waits for a card that cannot come.
void CollectEngine::noteCardInMouth()
{
    const manager::Dispenser* dispenser = m_terminal->dispenser();
    if (!dispenser->cardInMouth() || !dispenser->cardInRfid())
        return;
    const Session::State state = m_session->state();
    if ((state != Session::Idle && state != Session::DataCollect && state != Session::WaitUser)
        || m_session->buttonPressed())
        return;
    const QString uid = m_offeredInside ? m_keepUid : QString();
    warning() << "WARN: Card in the mouth cannot be taken in : the RFID position still holds a card"
              << (uid.isEmpty() ? QString() : QStringLiteral(" : uid=") + uid);
}

void CollectEngine::onStateChanged(Session::State prev, Session::State curr)
{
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
        resetSession();
        enableAccept();
        watchStrayCard();
        if (m_terminal->loop()->isOccupied())
            m_session->setState(Session::DataCollect);
        else if (m_keepDue)
            retryKeep();
        break;
    case Session::DataCollect:
        openSession();
        collectData();
        break;
    case Session::Permission:
        requestPermission();
        break;
    case Session::CardProcess:
        processCard();
        break;
    case Session::WaitCollect:
        presentCard();
        break;
    case Session::Exit:
        openBarrier();
        break;
    case Session::PostExit:
        if (closeSession(true))
            sendTransaction(Backend::Transaction::Scan);
        break;
    case Session::Error:
        failed();
        break;
    }
}

void CollectEngine::failed()
{
    const QString uuid = m_session->uuid();
    QPointer<CollectEngine> self(this);
    returnCard().doneZero([self, uuid]() {
        if (!self || !self->holds(uuid, Session::Error))
            return;
        if (self->closeSession(false)) {
            self->sendTransaction(Backend::Transaction::ErrorReport);
            return;
        }
        // The pass was closed before the failure (a card came after its
        // end): it is reported once; only the way back to Idle is armed.
        self->armReturnToIdle(FailureIdleDelayMs);
    });
}

void CollectEngine::enableAccept()
{
    QPointer<CollectEngine> self(this);
    m_terminal->cardIssuer()
        ->enableAccept()
        .done([self](manager::CardIssuer::Result) {
            if (self)
                info() << "Enabled card auto-accept";
        })
        .fail([self](manager::CardIssuer::Result) {
            if (self)
                critical() << "Failed to enable card auto-accept";
        });
}

void CollectEngine::collectData()
{
    const QString uuid = m_session->uuid();
    QPointer<CollectEngine> self(this);
    m_terminal->cameras()->cameraProcess(uuid).done(
        [self, uuid](QMap<QString, QSharedPointer<ZEZReading>> readings) {
            if (!self || !self->holds(uuid, Session::DataCollect))
                return;
            Session* session = self->m_session;
            session->setReadings(readings);
            info() << "--- DATA COLLECTED -----------------";
            info() << "Card UID : " << session->cardId();
            info() << "Cameras  : " << readings.size();
            for (auto it = readings.cbegin(); it != readings.cend(); ++it)
                info() << "  " << it.key() << " : " << (it.value() ? it.value()->toString() : QString());
            info() << "------------------------------------";
            session->setState(session->buttonPressed() ? Session::Permission : Session::WaitUser);
        });
}

void CollectEngine::requestPermission()
{
    if (m_esb->state() == Backend::ESB::Stopped) {
        warning() << "WARN: ESB is inactive. Skipping ESB permission request.";
        m_session->setState(Session::CardProcess);
        return;
    }
    const QString uuid = m_session->uuid();
    QPointer<CollectEngine> self(this);
    sendCollectedData().doneZero([self, uuid]() {
        if (!self || !self->holds(uuid, Session::Permission))
            return;
        info() << "Requesting ESB permission for opening barrier";
        Session* session = self->m_session;
        Backend::ESB::Permission permission;
        permission.timestamp = session->start();
        permission.cardReaderId = session->deviceId();
        permission.cardId = session->cardId();
        self->m_esb->permissionRequest(permission)
            .done([self, uuid](QString code) {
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
    });
}

Deferred<> CollectEngine::sendCollectedData()
{
    Deferred<> sent;
    if (m_esb->state() == Backend::ESB::Stopped) {
        warning() << "WARN: ESB is inactive. Skipping ESB data transmission.";
        sent.resolve();
        return sent;
    }
    info() << "Seding collected data to ESB";
    manager::CameraManager* cameras = m_terminal->cameras();
    const QString key = QStringLiteral("alpr2");
    ZEZCamera* camera = cameras->find(key);
    const QSharedPointer<ZEZReading> reading = m_session->alprReading(key);

    Backend::ESB::TruckAlprBack record;
    record.timestamp = m_session->start();
    record.cardReaderId = m_session->deviceId();
    record.cardId = m_session->cardId();
    if (reading) {
        record.backAlprId = camera ? camera->serialNumber() : QString();
        record.backPlateNumber = reading->plate();
        record.vehicleType = reading->vehicleClass();
        record.vehicleColour = reading->vehicleColor();
        record.vehicleBrand = reading->vehicleMake();
        record.confidence = int(reading->confidence());
        record.countryCode = reading->countryCode();
        if (!reading->plateImage().isEmpty())
            record.backImages.append(reading->plateImage());
        if (!reading->image().isEmpty())
            record.backImages.append(reading->image());
    }
    for (const QSharedPointer<ZEZReading>& container : m_session->ccrReadings()) {
        if (!container)
            continue;
        // With two container readings the second names the camera and the
        // code; the images of both go along.
        ZEZCamera* side = cameras->find(container->type());
        record.sideAlprId = side ? side->serialNumber() : QString();
        record.containerISOCode = container->containerCode();
        if (!container->plateImage().isEmpty())
            record.containerImages.append(container->plateImage());
        if (!container->image().isEmpty())
            record.containerImages.append(container->image());
    }
    QPointer<CollectEngine> self(this);
    m_esb->sendAlprBack(record)
        .done([self, sent](QString eventId) {
            if (self)
                info() << "Data sent successfully : eventId=" << eventId;
            sent.resolve();
        })
        .fail([self, sent](QString error) {
            if (self)
                critical() << "ERROR: Data send failed : " << error;
            sent.resolve();
        });
    return sent;
}

void CollectEngine::processCard()
{
    const QSharedPointer<ZIROd1Irid> card = m_session->card();
    const int customsId = m_terminal->customsId().toInt();
    if (!card || card->customsId() != customsId) {
        m_session->setError(QStringLiteral("Invalid card: wrong customsId"));
        m_session->setState(Session::Error);
        return;
    }
    const QString uuid = m_session->uuid();
    QPointer<CollectEngine> self(this);
    m_terminal->cardIssuer()
        ->returnCard(card)
        .done([self, uuid](manager::CardIssuer::Result result) {
            if (!self || !self->holds(uuid, Session::CardProcess))
                return;
            info() << "Card read successfully : " << uidOf(result.card);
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

void CollectEngine::presentCard()
{
    const int seconds = collectTimeoutSec();
    info() << QStringLiteral("Ejecting card for collection (collectTimeout=%1 sec)").arg(seconds);
    const QString uuid = m_session->uuid();
    QPointer<CollectEngine> self(this);
    m_terminal->cardIssuer()
        ->presentCard(seconds)
        .done([self, uuid](manager::CardIssuer::Result result) {
            if (!self || !self->holds(uuid, Session::WaitCollect))
                return;
            info() << "Card collected successfully : " << uidOf(result.card);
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

void CollectEngine::openBarrier()
{
    info() << "Opening barrier";
    QPointer<CollectEngine> self(this);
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

Deferred<> CollectEngine::returnCard()
{
    Deferred<> handedBack;
    QTimer::singleShot(ReturnDelayMs, this, [this, handedBack]() {
        // A stopped lane leaves the card issuer to the self-test.
        if (m_session->state() == Session::Stopped) {
            handedBack.resolve();
            return;
        }
        warning() << "WARN: Returning card";
        const int seconds = collectTimeoutSec();
        ++m_handBacks;
        QPointer<CollectEngine> self(this);
        m_terminal->cardIssuer()
            ->presentCard(seconds)
            .done([self, handedBack](manager::CardIssuer::Result) {
                if (!self)
                    return;
                --self->m_handBacks;
                info() << "Card collected by user";
                handedBack.resolve();
            })
            .fail([self, handedBack](manager::CardIssuer::Result result) {
                if (!self)
                    return;
                critical() << "ERROR: Card not collected by user.";
                const bool keep = self->backInsideUntaken(result.error);
                // The keep stays counted as a hand-back, without a gap, until
                // it settles: neither the idle watch nor a self-test may take
                // the card meanwhile. The pass is closed and reported as it
                // would be without the keep.
                if (keep)
                    self->m_offeredInside = true;
                else
                    --self->m_handBacks;
                handedBack.resolve();
                if (keep && self)
                    self->keepUntaken().doneZero([self]() {
                        if (self)
                            --self->m_handBacks;
                    });
            });
    });
    return handedBack;
}

// A card offered after a failed pass and pulled back in has been seen by the
// driver twice: it is kept at once instead of waiting on the reader of an
// idle lane for the next driver. A card whose eject failed was never seen:
// the idle watch offers it.
bool CollectEngine::backInsideUntaken(const QString& error) const
{
    const manager::Dispenser* dispenser = m_terminal->dispenser();
    if (!dispenser->cardInRfid() && !dispenser->cardInMouth()) {
        info() << "No card inside : nothing to keep";
        return false;
    }
    return error == NotCollected && dispenser->cardInRfid() && !dispenser->cardInMouth();
}

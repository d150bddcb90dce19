/*
 * Drives a card dispenser and an RFID reader to prepare, issue, present, accept, read and dispose
 * of cards. Each public operation returns a Deferred<Result> built by chaining dispenser and
 * reader requests with thenAlias, with fail handlers that reject the caller's result with a
 * step-specific message. Every step holds the issuer through a QPointer and does nothing further
 * once the issuer is gone. The issuer's state is recomputed by checkState from device signals and
 * a capped failure counter that disposals raise. m_currCard tracks the card on the reader: found
 * and read cards set it, and removal or disposal clears it. Watch catches a dispenser signal that
 * arrives before the reply to the command that caused it.
 */
#include "card/cardissuer.h"

#include "core/utils.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>
#include <QWeakPointer>

#include <functional>
#include <limits>

namespace manager {

namespace {

using Result = CardIssuer::Result;

// Placeholder used in log text when there is no tag.
const QString NoCard = QStringLiteral("<none>");

// Gives the tag's UID for logging, or NoCard when the pointer is null.
QString uidOf(const Tag::Ptr& tag)
{
    return tag ? tag->uid() : NoCard;
}

void logInfo(const QString& text)
{
    qInfo().noquote().nospace() << "[CardIssuer] " << text;
}

void logWarning(const QString& text)
{
    qWarning().noquote().nospace() << "[CardIssuer] " << text;
}

void logCritical(const QString& text)
{
    qCritical().noquote().nospace() << "[CardIssuer] " << text;
}

// Converts through 64 bits and clamps to the int range, so a huge timeout cannot wrap; for example
// 3,000,000 s gives 3,000,000,000 ms, clamped to 2,147,483,647.
int secondsToMsec(int seconds)
{
    const qint64 msec = qint64(seconds) * 1000;
    return int(qBound<qint64>(std::numeric_limits<int>::min(), msec, std::numeric_limits<int>::max()));
}

// An already resolved Deferred, so that a thenAlias step can continue at once when nothing needs
// waiting for.
Deferred<> resolvedZero()
{
    Deferred<> d;
    d.resolve();
    return d;
}

// These overloads let rejectWith pick the text field of each manager's result type.
QString textOf(const RFID::Result& r)
{
    return r.error;
}

QString textOf(const Dispenser::Result& r)
{
    return r.description;
}

// A fail callback for a manager request: rejects `result` through the
// issuer's reject() with `prefix` followed by the request's own text.
template<typename R>
std::function<void(R)> rejectWith(QPointer<CardIssuer> self, Deferred<Result> result, const QString& prefix)
{
    // The lambda is mutable because reject() takes the captured Deferred by non-const reference.
    return [self, result, prefix](R r) mutable {
        // If the issuer has been destroyed, the result is left unsettled.
        if (self)
            self->reject(result, prefix + textOf(r));
    };
}

} // namespace

// Watches a dispenser signal from before a command goes out, so that a
// report that arrives ahead of the command's reply is not lost. It
// disconnects itself when the last step that holds it lets go.
struct CardIssuer::Watch
{
    // The connection to the watched signal; it is cut by stop() or by the destructor.
    QMetaObject::Connection connection;
    // Set at the first matching emission and never cleared.
    bool reached = false;
    // Optional callback run once, when the watch becomes reached.
    std::function<void()> onReached;

    ~Watch() { QObject::disconnect(connection); }

    void stop()
    {
        QObject::disconnect(connection);
        onReached = nullptr;
    }

    // Marks the watch reached at the first emission for which `holds` is
    // true (any emission without a predicate).
    template<typename Signal>
    static QSharedPointer<Watch> arm(Dispenser* dispenser, Signal signal, std::function<bool()> holds = {})
    {
        auto watch = QSharedPointer<Watch>::create();
        // The connection holds only a weak pointer, so the Watch lives exactly as long as the
        // steps that share it.
        QWeakPointer<Watch> weak = watch;
        // The dispenser is the context object, so the connection also ends if the dispenser is
        // destroyed.
        watch->connection = QObject::connect(dispenser, signal, dispenser, [weak, holds]() {
            const QSharedPointer<Watch> w = weak.toStrongRef();
            // Later emissions are ignored once reached, and so are emissions while the predicate
            // is false.
            if (!w || w->reached || (holds && !holds()))
                return;
            w->reached = true;
            if (w->onReached) {
                // The callback is copied before it runs, so a callback that clears onReached
                // through stop() does not destroy the function while it is executing.
                const std::function<void()> callback = w->onReached;
                callback();
            }
        });
        return watch;
    }
};

CardIssuer::CardIssuer(manager::RFID* rfid, manager::Dispenser* dispenser, QObject* parent)
    : QObject(parent)
    , m_rfid(rfid)
    , m_dispenser(dispenser)
{
    // Wiring happens in the constructor, so the state follows the devices from the first signal
    // on.
    connectSignals();
}

CardIssuer::~CardIssuer() = default;

// Every change that can alter the issuer's state goes through checkState; the card events go to
// their own handlers.
void CardIssuer::connectSignals()
{
    connect(m_rfid, &RFID::stateChanged, this, &CardIssuer::checkState);
    connect(m_rfid, &RFID::cardFound, this, &CardIssuer::onCardFound);
    connect(m_dispenser, &Dispenser::activeChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::isJammedChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::cartridgeChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::isDoorOpenChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::cardInMouthChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::cardInRfidChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::cardRemoved, this, &CardIssuer::onCardRemoved);
    connect(m_dispenser, &Dispenser::cardDisposed, this, &CardIssuer::onCardDisposed);
    connect(m_dispenser, &Dispenser::cardInserted, this, &CardIssuer::onCardInserted);
}

QString CardIssuer::stateToStr(State state)
{
    switch (state) {
    case Init:
        return QStringLiteral("Init");
    case Busy:
        return QStringLiteral("Busy");
    case Ready:
        return QStringLiteral("Ready");
    case Error:
        return QStringLiteral("Error");
    }
    // Reached only for a value outside the enum.
    return QStringLiteral("Unknown");
}

void CardIssuer::setCurrCard(Tag::Ptr card)
{
    if (card == m_currCard)
        return;
    m_currCard = card;
}

QString CardIssuer::currUid() const
{
    return uidOf(m_currCard);
}

// --- state and supervision --------------------------------------------------

void CardIssuer::checkState()
{
    const RFID::State rfidState = m_rfid->state();
    qDebug().noquote().nospace() << "[CardIssuer] " << "checkState() :"
                                 << " Dispenser(" << (m_dispenser->active() ? "true" : "false") << ")"
                                 << " RFID(" << RFID::stateToStr(rfidState) << ")"
                                 << " cardInRfid(" << (m_dispenser->cardInRfid() ? "true" : "false") << ")"
                                 << " cardInMouth(" << (m_dispenser->cardInMouth() ? "true" : "false") << ")"
                                 << " cartridge(" << m_dispenser->cartridge() << ")";

    // The conditions are checked in priority order and the first match wins; for example, an open
    // door on a jammed dispenser reports "Cartridge door open".
    if (rfidState == RFID::Error) {
        setState(Error, QStringLiteral("RFID error"));
    } else if (rfidState == RFID::Updating) {
        setState(Init, QStringLiteral("RFID updating"));
    } else if (m_dispenser->isDoorOpen()) {
        setState(Error, QStringLiteral("Cartridge door open"));
        // Clearing the counter calls checkState again only when the counter was not zero, and that
        // nested call returns at once, so there is no endless recursion.
        resetFailCount();
    } else if (!m_dispenser->active()) {
        setState(Error, QStringLiteral("Dispenser error"));
        resetFailCount();
    } else if (m_dispenser->isJammed()) {
        setState(Error, QStringLiteral("Dispenser jammed"));
    } else if (m_dispenser->cartridge() == QLatin1String("empty") && !m_dispenser->cardInRfid()) {
        setState(Error, QStringLiteral("No more cards"));
    } else if (m_failCount > 3) {
        setState(Error, QStringLiteral("Too many failures"));
    } else if (rfidState == RFID::CardFound || m_dispenser->cardInRfid()) {
        setState(Busy, QStringLiteral("Card on RFID"));
    } else if (m_dispenser->cardInMouth()) {
        setState(Busy, QStringLiteral("Card in Mouth"));
    } else {
        setState(Ready, QString());
    }

    // Adopts the card the reader already reports when no card is current, for example a card that
    // was already on the reader at startup.
    if (m_rfid->state() == RFID::CardFound && !m_currCard)
        setCurrCard(m_rfid->activeCard());
}

void CardIssuer::setState(State state, const QString& reason)
{
    // Nothing is logged or emitted when both state and reason are unchanged; a change of reason
    // alone does emit stateChanged.
    if (state == m_state && reason == m_reason)
        return;
    logInfo(QStringLiteral("State changed : (%1) %2 %3")
                .arg(int(state))
                .arg(stateToStr(state))
                .arg(reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QStringLiteral(")")));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void CardIssuer::incrFailCount()
{
    // The counter is capped at 4, one past the threshold that checkState tests.
    if (m_failCount >= 4)
        return;
    ++m_failCount;
    logInfo(QStringLiteral("Incremented fail counter : ") + QString::number(m_failCount));
    // The state is re-evaluated so that reaching the threshold takes effect at once.
    checkState();
}

void CardIssuer::resetFailCount()
{
    if (m_failCount == 0)
        return;
    m_failCount = 0;
    logInfo(QStringLiteral("Reset fail counter : ") + QString::number(m_failCount));
    checkState();
}

void CardIssuer::onCardFound(Tag::Ptr card)
{
    setCurrCard(card);
}

void CardIssuer::onCardDisposed()
{
    // The signal carries the card that left before the current card is cleared.
    emit cardDisposed(m_currCard);
    setCurrCard(Tag::Ptr());
}

void CardIssuer::onCardRemoved()
{
    // Same order as onCardDisposed: emit with the card, then clear it.
    emit cardRemoved(m_currCard);
    setCurrCard(Tag::Ptr());
}

void CardIssuer::reject(Deferred<Result>& result, const QString& message)
{
    logCritical(QStringLiteral("ERROR: ") + message);
    // A rejection never carries a card, only the message.
    result.reject(Result { Tag::Ptr(), message });
}

void CardIssuer::resolve(Deferred<Result>& result, Tag::Ptr card)
{
    result.resolve(Result { card, QString() });
}

// --- preparing and issuing cards ----------------------------------------------

Deferred<RFID::Result> CardIssuer::enableAndFind(Deferred<Result> result, const QString& searchFailed)
{
    // Enables the reader, then waits for a card; each failure rejects `result` with its own
    // prefix, and the returned Deferred lets the caller chain the next reader step.
    QPointer<CardIssuer> self(this);
    Deferred<RFID::Result> enabled = m_rfid->enable(false);
    enabled.fail(rejectWith<RFID::Result>(self, result, QStringLiteral("RFID enable failed : ")));

    Deferred<RFID::Result> found = enabled.thenAlias([self](RFID::Result) -> Deferred<RFID::Result> {
        if (!self)
            return Deferred<RFID::Result>();
        logInfo(QStringLiteral("RFID enabled."));
        // The card search is bounded by m_cardSearchTimeoutMs.
        return self->m_rfid->waitCardFound(self->m_cardSearchTimeoutMs);
    });
    found.fail(rejectWith<RFID::Result>(self, result, searchFailed));
    return found;
}

void CardIssuer::settleWhenDisabled(Deferred<RFID::Result> disabled, Deferred<Result> result, bool logFirst)
{
    QPointer<CardIssuer> self(this);
    // An empty prefix makes the rejection message the reader's own error text.
    disabled.fail(rejectWith<RFID::Result>(self, result, QString()));
    // On success the result resolves with whatever card is current at that moment; logFirst only
    // decides whether the "RFID disabled" line comes before or after the resolution.
    disabled.done([self, result, logFirst](RFID::Result) mutable {
        if (!self)
            return;
        if (logFirst)
            logInfo(QStringLiteral("RFID disabled"));
        self->resolve(result, self->m_currCard);
        if (!logFirst)
            logInfo(QStringLiteral("RFID disabled"));
    });
}

// Resolves `result` with no card when the dispenser request succeeds, and rejects it with
// failPrefix and the dispenser's description when it fails.
Deferred<Result> CardIssuer::settleWithoutCard(Deferred<Dispenser::Result> request, const QString& failPrefix)
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);
    request
        .done([self, result](Dispenser::Result) mutable {
            if (self)
                self->resolve(result, Tag::Ptr());
        })
        .fail(rejectWith<Dispenser::Result>(self, result, failPrefix));
    return result;
}

Deferred<Result> CardIssuer::moveCardOnRfid()
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);
    logInfo(QStringLiteral("Moving card on RFID"));

    // A card already on the RFID position is used as it is, without a new issue.
    if (m_dispenser->cardInRfid()) {
        logWarning(QStringLiteral("WARN: Card already present. Skipping."));
        resolve(result, Tag::Ptr());
        return result;
    }

    // A card left in the mouth is pulled back onto the reader instead of issuing another one.
    if (m_dispenser->cardInMouth()) {
        logWarning(QStringLiteral("WARN: Card in mouth. Retracting."));
        return settleWithoutCard(m_dispenser->accept(), QStringLiteral("Accept failed : "));
    }

    m_dispenser->issue()
        .done([self, result](Dispenser::Result) mutable {
            if (self)
                self->resolve(result, Tag::Ptr());
        })
        .fail([self, result](Dispenser::Result r) mutable {
            if (!self)
                return;
            // 14: the dispenser already holds a card on the RFID position.
            if (r.code == 14)
                self->resolve(result, Tag::Ptr());
            else
                self->reject(result, QStringLiteral("Issue failed : ") + r.description);
        });
    return result;
}

Deferred<Result> CardIssuer::readCardUid()
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);
    logInfo(QStringLiteral("Reading card UID"));

    // When the reader already reports a card, the reader is only disabled and that card is
    // returned, without a new search.
    if (m_rfid->state() == RFID::CardFound) {
        const Tag::Ptr card = m_rfid->activeCard();
        logInfo(QStringLiteral("Card already present : ") + uidOf(card));
        m_rfid->disable()
            .done([self, result, card](RFID::Result) mutable {
                if (!self)
                    return;
                logInfo(QStringLiteral("RFID disabled"));
                self->resolve(result, card);
            })
            .fail(rejectWith<RFID::Result>(self, result, QString()));
        return result;
    }

    // A wait that yields no card still succeeds: the card is on the reader
    // (the reader may have named it before its enable reply, or before a
    // restart), and the card creation that follows names it.
    Deferred<RFID::Result> found = enableAndFind(result, QStringLiteral("Failed to find card : "));
    Deferred<RFID::Result> disabled = found.thenAlias([self](RFID::Result r) -> Deferred<RFID::Result> {
        if (!self)
            return Deferred<RFID::Result>();
        logInfo(QStringLiteral("Card found : ") + uidOf(r.tag));
        // r.tag may be null, as the comment above explains; the current card is then cleared until
        // creation names it.
        self->setCurrCard(r.tag);
        return self->m_rfid->disable();
    });
    // true: "RFID disabled" is logged before the result resolves.
    settleWhenDisabled(disabled, result, true);
    return result;
}

// Moves a card onto the reader and reads its UID. A card whose UID cannot be
// read is disposed of before the failure is reported, so it never blocks
// the reader for the next card.
Deferred<Result> CardIssuer::moveAndReadUid(bool keepFailCount)
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);

    Deferred<Result> moved = moveCardOnRfid();
    // A failure to move the card is passed on unchanged, without a disposal.
    moved.fail([result](Result r) { result.reject(r); });

    Deferred<Result> read = moved.thenAlias([self](Result) -> Deferred<Result> {
        if (!self)
            return Deferred<Result>();
        return self->readCardUid();
    });
    read.fail([self, result, keepFailCount](Result r) {
        if (!self)
            return;
        // The disposal's own outcome is ignored; the caller always receives the read failure `r`.
        self->dispose(keepFailCount)
            .doneZero([result, r]() { result.reject(r); })
            .failZero([result, r]() { result.reject(r); });
    });
    read.done([result](Result r) { result.resolve(r); });
    return result;
}

Deferred<Result> CardIssuer::prepareCard()
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);
    logInfo(QStringLiteral("Preparing card"));

    // In the Error state nothing is moved; the caller receives the state's reason.
    if (m_state == Error) {
        result.reject(Result { Tag::Ptr(), m_reason });
        return result;
    }

    // A card whose UID cannot be read is thrown away and counted.
    Deferred<Result> read = moveAndReadUid(false);
    read.fail([result](Result r) { result.reject(r); });
    read.done([self, result](Result r) {
        // The result resolves before cardPrepared is emitted.
        result.resolve(r);
        if (self)
            emit self->cardPrepared(r.card);
    });
    return result;
}

Deferred<Result> CardIssuer::readCard()
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);
    logInfo(QStringLiteral("Reading card"));

    Deferred<RFID::Result> found = enableAndFind(result, QStringLiteral("Failed to find card : "));
    Deferred<RFID::Result> read = found.thenAlias([self](RFID::Result r) -> Deferred<RFID::Result> {
        if (!self)
            return Deferred<RFID::Result>();
        logInfo(QStringLiteral("Card found : ") + uidOf(r.tag));
        // Once a card is found, its contents are read; the resulting tag becomes the current card.
        return self->m_rfid->readCard(QStringLiteral("auto"), 1);
    });
    read.fail(rejectWith<RFID::Result>(self, result, QStringLiteral("Failed to read card : ")));
    read.done([self, result](RFID::Result r) mutable {
        if (!self)
            return;
        logInfo(QStringLiteral("Card read successfully"));
        self->setCurrCard(r.tag);
        self->resolve(result, self->m_currCard);
    });
    return result;
}

Deferred<Result> CardIssuer::createCard(Card::Ptr card)
{
    // Chain: enable reader, find card, create the named template, write the card's data, disable
    // reader; each stage has its own failure prefix.
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);

    if (!card) {
        reject(result, QStringLiteral("Create card failed : no card data"));
        return result;
    }
    logInfo(QStringLiteral("Creating card : %1").arg(card->name()));

    Deferred<RFID::Result> found = enableAndFind(result, QStringLiteral("Card search failed : "));
    Deferred<RFID::Result> created = found.thenAlias([self, card](RFID::Result r) -> Deferred<RFID::Result> {
        if (!self)
            return Deferred<RFID::Result>();
        logInfo(QStringLiteral("Card found : ") + uidOf(r.tag));
        return self->m_rfid->createCard(card->name());
    });
    created.fail(rejectWith<RFID::Result>(self, result, QStringLiteral("Create card failed : ")));

    Deferred<RFID::Result> written = created.thenAlias([self, card](RFID::Result r) -> Deferred<RFID::Result> {
        if (!self)
            return Deferred<RFID::Result>();
        logInfo(QStringLiteral("Writing card : ") + uidOf(r.tag));
        return self->m_rfid->writeCard(card);
    });
    written.fail(rejectWith<RFID::Result>(self, result, QStringLiteral("Write card failed : ")));

    Deferred<RFID::Result> disabled = written.thenAlias([self](RFID::Result r) -> Deferred<RFID::Result> {
        if (!self)
            return Deferred<RFID::Result>();
        logInfo(QStringLiteral("Card written successfully : ") + uidOf(r.tag));
        self->setCurrCard(r.tag);
        // A successful write clears the failure counter, so only failures since the last good card
        // push toward "Too many failures".
        self->resetFailCount();
        return self->m_rfid->disable();
    });
    settleWhenDisabled(disabled, result, false);
    return result;
}

Deferred<Result> CardIssuer::writeCard(Card::Ptr card)
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);

    if (!card) {
        reject(result, QStringLiteral("Write card failed : no card data"));
        return result;
    }
    logInfo(QStringLiteral("Writing card : uid=%1 name=%2").arg(card->uid(), card->name()));

    Deferred<RFID::Result> written = m_rfid->writeCard(card);
    written.fail(rejectWith<RFID::Result>(self, result, QStringLiteral("Write card failed : ")));

    Deferred<RFID::Result> disabled = written.thenAlias([self](RFID::Result r) -> Deferred<RFID::Result> {
        if (!self)
            return Deferred<RFID::Result>();
        logInfo(QStringLiteral("Card written successfully : ") + uidOf(r.tag));
        self->setCurrCard(r.tag);
        return self->m_rfid->disable();
    });
    settleWhenDisabled(disabled, result, false);
    return result;
}

Deferred<Result> CardIssuer::issueCard(Card::Ptr card)
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);

    // Without card data nothing can be written: refused before a card is
    // moved, so no blank card is thrown away and counted.
    if (!card) {
        reject(result, QStringLiteral("Create card failed : no card data"));
        return result;
    }

    // A card that cannot be created and written is thrown away and counted;
    // the caller learns why it failed, not how the disposal went.
    auto onCreateFailed = [self, result](Result r) {
        if (!self)
            return;
        self->dispose(false)
            .doneZero([result, r]() { result.reject(r); })
            .failZero([result, r]() { result.reject(r); });
    };
    auto onCreated = [result](Result r) { result.resolve(r); };

    // A current card means one is already prepared on the reader, so creation can start at once.
    if (m_currCard) {
        logInfo(QStringLiteral("Card present. Creating."));
        createCard(card).fail(onCreateFailed).done(onCreated);
        return result;
    }

    logWarning(QStringLiteral("WARN: Card not present. Preparing."));
    Deferred<Result> prepared = prepareCard();
    // A preparation failure is passed on directly, since prepareCard already disposes of a card
    // whose UID cannot be read.
    prepared.fail([result](Result r) { result.reject(r); });
    Deferred<Result> created = prepared.thenAlias([self, card](Result) -> Deferred<Result> {
        if (!self)
            return Deferred<Result>();
        return self->createCard(card);
    });
    created.fail(onCreateFailed);
    created.done(onCreated);
    return result;
}

// Ejects the current card to the mouth, then waits up to `seconds` for it to be taken; a card that
// is not taken is retracted and the call fails.
Deferred<Result> CardIssuer::presentCard(int seconds)
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);
    logInfo(QStringLiteral("Waiting for card to be collected (timeout=%1 sec)").arg(seconds));

    // The driver may take the card as soon as it is in the mouth, before the
    // eject has been confirmed; that removal must count as the collection.
    QSharedPointer<Watch> removal = Watch::arm(m_dispenser, &Dispenser::cardRemoved);

    // Any failure of the eject rejects with the eject's own error text.
    Deferred<Result> ejected = eject();
    ejected.fail([self, result](Result r) mutable {
        if (self)
            self->reject(result, QStringLiteral("Eject failed: ") + r.error);
    });

    Deferred<Result> removed = ejected.thenAlias([self, seconds, removal](Result) -> Deferred<Result> {
        if (!self)
            return Deferred<Result>();
        // The same watch is passed on, so a removal during the eject counts as the collection.
        return self->waitRemovedWith(seconds, removal);
    });
    // Every failure of the wait is reported as "Card not collected", whatever the detail.
    removed.fail([self, result](Result) mutable {
        if (self)
            self->reject(result, QStringLiteral("Card not collected"));
    });
    removed.done([result](Result r) { result.resolve(r); });
    return result;
}

// Without a pre-armed watch, waitRemovedWith arms its own.
Deferred<Result> CardIssuer::waitRemoved(int seconds)
{
    return waitRemovedWith(seconds, QSharedPointer<Watch>());
}

Deferred<Result> CardIssuer::waitRemovedWith(int seconds, QSharedPointer<Watch> removal)
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);
    logInfo(QStringLiteral("Waiting for card to be collected (timeout=%1 sec)").arg(seconds));

    // The dispenser's removal event is watched beside the topic wait: the
    // event can arrive before the wait's subscription is in place.
    if (!removal)
        removal = Watch::arm(m_dispenser, &Dispenser::cardRemoved);
    // Shared flag so that only the first of the removal event, a successful wait or a failed wait
    // settles the result; for example, if the removal fires and waitCollect then times out, the
    // fail handler returns without retracting.
    auto settled = QSharedPointer<bool>::create(false);

    auto collected = [self, result, settled]() mutable {
        if (*settled)
            return;
        *settled = true;
        if (!self)
            return;
        logInfo(QStringLiteral("Card collected successfully"));
        self->resolveWhenMouthEmpty(result);
    };

    // A removal seen during the eject settles immediately, without starting the topic wait.
    if (removal->reached) {
        removal->stop();
        collected();
        return result;
    }
    removal->onReached = collected;

    // On timeout or failure the card is retracted, and the call rejects whether or not the
    // retraction works.
    m_dispenser->waitCollect(seconds)
        .done([removal, collected](Dispenser::Result) mutable {
            removal->stop();
            collected();
        })
        .fail([self, result, settled, removal](Dispenser::Result) mutable {
            removal->stop();
            if (*settled)
                return;
            *settled = true;
            if (!self)
                return;
            self->retract()
                .done([self, result](Result) mutable {
                    if (self)
                        self->reject(result, QStringLiteral("Card not collected"));
                })
                .fail([self, result](Result) mutable {
                    if (self)
                        self->reject(result, QStringLiteral("Card not collected and card retract failed"));
                });
        });
    return result;
}

// The removal event settles the topic wait before the dispenser manager has
// handled it, and the mouth sensor follows the event: a caller that went on
// at once would still see the taken card as current and in the mouth (a new
// preparation from there tries to take back a card that is gone). A bounded
// wait for the mouth sensor; the removal stays what counts.
void CardIssuer::resolveWhenMouthEmpty(Deferred<Result> result)
{
    QPointer<CardIssuer> self(this);
    // With the mouth already empty, resolution is only deferred to the next event-loop turn.
    if (!m_dispenser->cardInMouth()) {
        // The manager's own handling of the event runs right after the wait.
        QTimer::singleShot(0, this, [self, result]() mutable {
            if (self)
                self->resolve(result, Tag::Ptr());
        });
        return;
    }
    // Waits for one change of the mouth sensor, bounded by m_sensorTimeoutMs; a timeout only logs
    // a warning and still resolves.
    Utils::waitSignal(m_dispenser, &Dispenser::cardInMouthChanged, m_sensorTimeoutMs)
        .doneZero([self, result]() mutable {
            if (self)
                self->resolve(result, Tag::Ptr());
        })
        .failZero([self, result]() mutable {
            if (!self)
                return;
            logWarning(QStringLiteral("WARN: Mouth still reported occupied after collection"));
            self->resolve(result, Tag::Ptr());
        });
}

// --- card movement and acceptance ---------------------------------------------

Deferred<> CardIssuer::moveAndSense(Deferred<Dispenser::Result> (Dispenser::*command)(),
                                    void (Dispenser::*sensorChanged)(), bool (Dispenser::*sensor)() const,
                                    Deferred<Result> result, const QString& failPrefix,
                                    const QString& timeoutText)
{
    // Sends `command`, then waits for `sensor` to report the card; a refused command rejects with
    // failPrefix and a sensor timeout rejects with timeoutText. The returned Deferred succeeds
    // only when the card has arrived.
    QPointer<CardIssuer> self(this);

    // The sensor is watched from before the request: the service may report
    // the card in place ahead of its reply. A sensor that was already on and
    // goes off meanwhile (the card that sat there before) does not count.
    Dispenser* const dispenser = m_dispenser;
    QSharedPointer<Watch> watch = Watch::arm(dispenser, sensorChanged,
                                             [dispenser, sensor]() { return (dispenser->*sensor)(); });

    // The command is sent only after the watch is armed, so an early sensor report is not missed.
    Deferred<Dispenser::Result> sent = (dispenser->*command)();
    const std::function<void(Dispenser::Result)> refused = rejectWith<Dispenser::Result>(self, result, failPrefix);
    sent.fail([watch, refused](Dispenser::Result r) {
        // A refused command stops the watch, so later sensor changes have no effect.
        watch->stop();
        refused(r);
    });

    // From the reply on, any emission counts: the driver may already have
    // taken the card again.
    Deferred<> arrived = sent.thenAlias([self, watch, dispenser, sensorChanged,
                                         sensor](Dispenser::Result) -> Deferred<> {
        watch->stop();
        if (!self)
            return Deferred<>();
        // Arrival already seen, or the sensor already on at reply time, counts at once; otherwise
        // the next change of the sensor is awaited.
        if (watch->reached || (dispenser->*sensor)())
            return resolvedZero();
        return Utils::waitSignal(dispenser, sensorChanged, self->m_sensorTimeoutMs);
    });
    arrived.fail([self, result, timeoutText]() mutable {
        if (self)
            self->reject(result, timeoutText);
    });
    // Failures are already delivered to `result`, so callers attach only a success step to the
    // returned Deferred.
    return arrived;
}

Deferred<Result> CardIssuer::eject()
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);
    logInfo(QStringLiteral("Ejecting card"));
    moveAndSense(&Dispenser::eject, &Dispenser::cardInMouthChanged, &Dispenser::cardInMouth, result,
                 QStringLiteral("Failed to eject card : "), QStringLiteral("Timeout waiting for mouth sensor"))
        .done([self, result]() mutable {
            if (!self)
                return;
            logInfo(QStringLiteral("Card ejected successfully"));
            // Resolves with the current card and then emits cardEjected with it.
            self->resolve(result, self->m_currCard);
            emit self->cardEjected(self->m_currCard);
        });
    return result;
}

Deferred<Result> CardIssuer::retract()
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);
    logInfo(QStringLiteral("Retracting card : ") + currUid());
    // Retraction is the accept command, confirmed by the RFID-position sensor.
    moveAndSense(&Dispenser::accept, &Dispenser::cardInRfidChanged, &Dispenser::cardInRfid, result,
                 QStringLiteral("Accept failed : "), QStringLiteral("Retract timeout"))
        .done([self, result]() mutable {
            if (!self)
                return;
            logInfo(QStringLiteral("Retracted card : ") + self->currUid());
            // The card is left current; only removal or disposal clears it.
            self->resolve(result, Tag::Ptr());
        });
    return result;
}

Deferred<Result> CardIssuer::dispose(bool keepFailCount)
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);
    logInfo(QStringLiteral("Disposing card : ") + currUid());

    // The counter rises before the command is sent, so a disposal that then fails still counts;
    // self-tests pass true to keep the count.
    if (!keepFailCount)
        incrFailCount();

    Dispenser* const dispenser = m_dispenser;
    dispenser->dispose()
        .done([self, result, dispenser](Dispenser::Result) mutable {
            if (!self)
                return;
            logInfo(QStringLiteral("Card disposed : ") + self->currUid());
            // The service answers before it reports the emptied RFID
            // position. Settling at once would let the next operation (a
            // new preparation right away) see the old card still there, skip
            // the issue and throw away a card that is not on the reader. A
            // bounded wait for the sensor; the reply stays what counts.
            if (!dispenser->cardInRfid()) {
                self->resolve(result, Tag::Ptr());
                return;
            }
            Utils::waitSignal(dispenser, &Dispenser::cardInRfidChanged, self->m_sensorTimeoutMs)
                .doneZero([self, result]() mutable {
                    if (self)
                        self->resolve(result, Tag::Ptr());
                })
                .failZero([self, result]() mutable {
                    if (!self)
                        return;
                    logWarning(QStringLiteral("WARN: RFID position still reported occupied after disposal"));
                    self->resolve(result, Tag::Ptr());
                });
        })
        .fail(rejectWith<Dispenser::Result>(self, result, QStringLiteral("Dispose failed : ")));
    return result;
}

Deferred<Result> CardIssuer::enableAccept()
{
    logInfo(QStringLiteral("Enabling automatic card acceptance"));
    // Automatic acceptance settles with no card, and failures carry the dispenser's description
    // unprefixed.
    return settleWithoutCard(m_dispenser->enableAccept(), QString());
}

Deferred<Result> CardIssuer::disableAccept()
{
    logInfo(QStringLiteral("Disabling automatic card acceptance"));
    return settleWithoutCard(m_dispenser->disableAccept(), QString());
}

Deferred<Result> CardIssuer::waitCardInRfid(int seconds)
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);
    logInfo(QStringLiteral("Waiting for card to be placed on Rfid : timeout=") + QString::number(seconds)
            + QStringLiteral(" sec"));

    // The card counts once it is on the RFID position; a card still in the
    // mouth has not arrived yet.
    if (m_dispenser->cardInRfid()) {
        resolve(result, m_currCard);
        return result;
    }

    // The position is empty now, so the first change of its sensor is the
    // card arriving.
    Utils::waitSignal(m_dispenser, &Dispenser::cardInRfidChanged, secondsToMsec(seconds))
        .done([self, result]() mutable {
            if (self)
                self->resolve(result, self->m_currCard);
        })
        .fail([self, result]() mutable {
            if (self)
                self->reject(result, QStringLiteral("Timeout"));
        });
    return result;
}

// Enables automatic acceptance, then waits up to `seconds` for a card to reach the RFID position;
// either failure is passed on unchanged.
Deferred<Result> CardIssuer::acceptCard(int seconds)
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);

    Deferred<Result> enabled = enableAccept();
    enabled.fail([result](Result r) { result.reject(r); });
    Deferred<Result> arrived = enabled.thenAlias([self, seconds](Result) -> Deferred<Result> {
        if (!self)
            return Deferred<Result>();
        return self->waitCardInRfid(seconds);
    });
    arrived.fail([result](Result r) { result.reject(r); });
    arrived.done([result](Result r) { result.resolve(r); });
    return result;
}

// Disposes of the card without touching the failure counter, then disables the reader; it does not
// wait for the RFID sensor to clear.
Deferred<Result> CardIssuer::collectCard()
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);
    logInfo(QStringLiteral("Collecting card : uid=") + currUid());

    Deferred<Dispenser::Result> disposed = m_dispenser->dispose();
    disposed.fail(rejectWith<Dispenser::Result>(self, result, QString()));
    Deferred<RFID::Result> disabled = disposed.thenAlias([self](Dispenser::Result) -> Deferred<RFID::Result> {
        if (!self)
            return Deferred<RFID::Result>();
        return self->m_rfid->disable();
    });
    disabled.fail(rejectWith<RFID::Result>(self, result, QString()));
    disabled.done([self, result](RFID::Result) mutable {
        if (self)
            self->resolve(result, Tag::Ptr());
    });
    return result;
}

// --- inserted and returned cards ------------------------------------------------

void CardIssuer::onCardInserted()
{
    // Reads every inserted card and always emits cardInserted, with a null card when the read
    // fails or the tag is not a Card.
    QPointer<CardIssuer> self(this);
    logInfo(QStringLiteral("Card inserted"));
    readCard()
        .fail([self](Result r) {
            if (!self)
                return;
            logCritical(QStringLiteral("ERROR: Read card failed : ") + r.error);
            emit self->cardInserted(Card::Ptr());
        })
        .done([self](Result r) {
            if (!self)
                return;
            // Only tags that are Card instances are accepted as inserted cards.
            const Card::Ptr card = r.card.dynamicCast<Card>();
            if (card) {
                logInfo(QStringLiteral("Card read successfully : uid=%1 name=%2").arg(card->uid(), card->name()));
                self->setCurrCard(card);
                emit self->cardInserted(card);
            } else {
                logCritical(QStringLiteral("ERROR: Invalid card : uid=%1").arg(uidOf(r.card)));
                emit self->cardInserted(Card::Ptr());
            }
        });
}

Deferred<Result> CardIssuer::waitInserted(int seconds)
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);
    logInfo(QStringLiteral("Waiting for card to be inserted : timeout=") + QString::number(seconds)
            + QStringLiteral(" sec"));
    // Resolves on any cardInserted emission, including the null-card one after a failed read, and
    // returns the card that is current at that moment.
    Utils::waitSignal(this, &CardIssuer::cardInserted, secondsToMsec(seconds))
        .done([self, result]() mutable {
            if (self)
                self->resolve(result, self->m_currCard);
        })
        .fail([self, result]() mutable {
            if (self)
                self->reject(result, QStringLiteral("Timeout"));
        });
    return result;
}

// Writes the returned card's data back and passes the write's outcome through unchanged.
Deferred<Result> CardIssuer::returnCard(Card::Ptr card)
{
    Deferred<Result> result;
    writeCard(card)
        .done([result](Result r) { result.resolve(r); })
        .fail([result](Result r) { result.reject(r); });
    return result;
}

// --- self-tests -------------------------------------------------------------------

Deferred<Result> CardIssuer::testDispense()
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);

    // The self-test moves, reads, ejects, retracts and disposes a card; true keeps these disposals
    // out of the failure counter.
    Deferred<Result> read = moveAndReadUid(true);
    read.fail([result](Result r) { result.reject(r); });

    Deferred<Result> ejected = read.thenAlias([self](Result) -> Deferred<Result> {
        if (!self)
            return Deferred<Result>();
        return self->eject();
    });
    ejected.fail([result](Result r) { result.reject(r); });

    Deferred<Result> retracted = ejected.thenAlias([self](Result) -> Deferred<Result> {
        if (!self)
            return Deferred<Result>();
        return self->retract();
    });
    retracted.fail([result](Result r) { result.reject(r); });

    Deferred<Result> disposed = retracted.thenAlias([self](Result) -> Deferred<Result> {
        if (!self)
            return Deferred<Result>();
        return self->dispose(true);
    });
    disposed.fail([result](Result r) { result.reject(r); });
    disposed.done([result](Result r) { result.resolve(r); });
    return result;
}

Deferred<Result> CardIssuer::testAcceptEject()
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);

    // A card in the mouth is retracted first, so that the eject that follows starts from the RFID
    // position.
    if (m_dispenser->cardInMouth()) {
        logInfo(QStringLiteral("Card in mouth. Retracting."));
        Deferred<Result> retracted = retract();
        retracted.fail([result](Result r) { result.reject(r); });
        Deferred<Result> ejected = retracted.thenAlias([self](Result) -> Deferred<Result> {
            if (!self)
                return Deferred<Result>();
            return self->eject();
        });
        ejected.fail([result](Result r) { result.reject(r); });
        ejected.done([result](Result r) { result.resolve(r); });
        return result;
    }

    if (m_dispenser->cardInRfid()) {
        logInfo(QStringLiteral("Card in RFID. Ejecting."));
        eject()
            .fail([result](Result r) { result.reject(r); })
            .done([result](Result r) { result.resolve(r); });
        return result;
    }

    // With neither sensor reporting a card, the test fails at once.
    reject(result, QStringLiteral("No card found"));
    return result;
}

Deferred<Result> CardIssuer::testAcceptDispose()
{
    Deferred<Result> result;
    QPointer<CardIssuer> self(this);

    // `first` brings the card onto the RFID position: by retraction from the mouth, or by
    // accepting one inserted within m_selfTestInsertSec; a card already there is disposed of
    // directly.
    Deferred<Result> first;
    if (m_dispenser->cardInMouth()) {
        logInfo(QStringLiteral("Card in mouth. Retracting and disposing."));
        first = retract();
    } else if (m_dispenser->cardInRfid()) {
        logInfo(QStringLiteral("Card in RFID. Disposing."));
        dispose(true)
            .fail([result](Result r) { result.reject(r); })
            .done([result](Result r) { result.resolve(r); });
        return result;
    } else {
        logInfo(QStringLiteral("No card found. Waiting insert."));
        first = acceptCard(m_selfTestInsertSec);
    }

    first.fail([result](Result r) { result.reject(r); });
    Deferred<Result> disposed = first.thenAlias([self](Result) -> Deferred<Result> {
        if (!self)
            return Deferred<Result>();
        // Self-test disposals keep the failure counter unchanged.
        return self->dispose(true);
    });
    disposed.fail([result](Result r) { result.reject(r); });
    disposed.done([result](Result r) { result.resolve(r); });
    return result;
}

} // namespace manager

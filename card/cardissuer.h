#ifndef KVET_CARD_CARDISSUER_H
#define KVET_CARD_CARDISSUER_H

#include <QObject>
#include <QSharedPointer>
#include <QString>

#include "card/card.h"
#include "card/dispenser.h"
#include "card/rfid.h"
#include "card/tag.h"
#include "deferred/deferred.h"

namespace manager {

// Joins the RFID reader and the card dispenser into the one unit that moves,
// reads, writes, hands out, takes back and disposes of the lane's cards. Its
// state is derived from both services and from a count of failed cards; the
// card operations are asynchronous and settle a Deferred<Result> once.
class CardIssuer : public QObject
{
    Q_OBJECT

public:
    enum State { Init = 0, Busy = 1, Ready = 2, Error = 3 };

    // Outcome of every card operation: an empty error means success; the card
    // may be null on success too.
    struct Result
    {
        Tag::Ptr card;
        QString error;
    };

    CardIssuer(manager::RFID* rfid, manager::Dispenser* dispenser, QObject* parent = nullptr);
    ~CardIssuer() override;

    State state() const { return m_state; }
    const QString& reason() const { return m_reason; }
    Tag::Ptr currCard() const { return m_currCard; }
    int failCount() const { return m_failCount; }
    manager::RFID* rfid() { return m_rfid; }
    manager::Dispenser* dispenser() { return m_dispenser; }

    void setCurrCard(Tag::Ptr card);

    static QString stateToStr(State state);

    // Time-outs of the sensor waits after a card movement (default 1000 ms)
    // and of the wait for the reader to find a card (default 1000 ms).
    void setSensorTimeout(int msec) { m_sensorTimeoutMs = msec; }
    int sensorTimeout() const { return m_sensorTimeoutMs; }
    void setCardSearchTimeout(int msec) { m_cardSearchTimeoutMs = msec; }
    int cardSearchTimeout() const { return m_cardSearchTimeoutMs; }
    // How long the accept-and-dispose self-test waits for a card to be
    // inserted when none is inside (default 60 s).
    void setSelfTestInsertTimeout(int seconds) { m_selfTestInsertSec = seconds; }

    // Preparing and issuing cards.
    Deferred<Result> moveCardOnRfid();
    Deferred<Result> moveAndReadUid(bool keepFailCount);
    Deferred<Result> readCardUid();
    Deferred<Result> prepareCard();
    Deferred<Result> readCard();
    Deferred<Result> createCard(Card::Ptr card);
    Deferred<Result> writeCard(Card::Ptr card);
    Deferred<Result> issueCard(Card::Ptr card);
    Deferred<Result> presentCard(int seconds);
    Deferred<Result> waitRemoved(int seconds);

    // Card movement and acceptance.
    Deferred<Result> eject();
    Deferred<Result> retract();
    Deferred<Result> dispose(bool keepFailCount);
    Deferred<Result> enableAccept();
    Deferred<Result> disableAccept();
    Deferred<Result> acceptCard(int seconds);
    Deferred<Result> waitCardInRfid(int seconds);
    Deferred<Result> collectCard();

    // Inserted and returned cards.
    Deferred<Result> waitInserted(int seconds);
    Deferred<Result> returnCard(Card::Ptr card);

    // Self-tests.
    Deferred<Result> testDispense();
    Deferred<Result> testAcceptEject();
    Deferred<Result> testAcceptDispose();

    // Supervision.
    void checkState();
    void setState(State state, const QString& reason);
    void incrFailCount();
    void resetFailCount();
    void onCardFound(Tag::Ptr card);
    void onCardDisposed();
    void onCardRemoved();
    void onCardInserted();

    void reject(Deferred<Result>& result, const QString& message);
    void resolve(Deferred<Result>& result, Tag::Ptr card);

signals:
    void stateChanged();
    void cardInserted(Card::Ptr card);
    void cardPrepared(Tag::Ptr card);
    void cardDisposed(Tag::Ptr card);
    void cardEjected(Tag::Ptr card);
    void cardRemoved(Tag::Ptr card);

private:
    struct Watch;

    void connectSignals();
    QString currUid() const;
    // Switches the reader on and waits for the card on it; a failing step
    // rejects `result` with "RFID enable failed : " or `searchFailed` and the
    // reader's text.
    Deferred<RFID::Result> enableAndFind(Deferred<Result> result, const QString& searchFailed);
    // The closing switch-off of a card operation: `result` resolves with the
    // current card once the reader is off ("RFID disabled" logged before or
    // after), or is rejected with the reader's text.
    void settleWhenDisabled(Deferred<RFID::Result> disabled, Deferred<Result> result, bool logFirst);
    // A dispenser request whose success carries no card; its failure rejects
    // with `failPrefix` and the dispenser's description.
    Deferred<Result> settleWithoutCard(Deferred<Dispenser::Result> request, const QString& failPrefix);
    // Sends a dispenser movement and waits for the sensor it moves; settles
    // `result` itself on failure and resolves the returned wait on success.
    Deferred<> moveAndSense(Deferred<Dispenser::Result> (Dispenser::*command)(),
                            void (Dispenser::*sensorChanged)(), bool (Dispenser::*sensor)() const,
                            Deferred<Result> result, const QString& failPrefix, const QString& timeoutText);
    Deferred<Result> waitRemovedWith(int seconds, QSharedPointer<Watch> removal);
    void resolveWhenMouthEmpty(Deferred<Result> result);

    manager::RFID* m_rfid;
    manager::Dispenser* m_dispenser;
    State m_state = Init;
    QString m_reason;
    Tag::Ptr m_currCard;
    int m_failCount = 0;

    int m_sensorTimeoutMs = 1000;
    int m_cardSearchTimeoutMs = 1000;
    int m_selfTestInsertSec = 60;
};

} // namespace manager

Q_DECLARE_METATYPE(manager::CardIssuer::Result)

#endif // KVET_CARD_CARDISSUER_H

#pragma once

#include "deferred/deferred.h"
#include "terminal/engine.h"

#include <QSharedPointer>
#include <QTimer>

class Card;

// Runs a collecting lane at the exit: a vehicle on the loop, the cameras
// read the rear plate and the container, the driver inserts the card, the
// rear data go to the service bus, the service bus grants exit, the card is
// checked against the terminal's customs identifier, written back and handed
// back, the barrier opens and, once it closes, a scan goes to the card back
// office. A failed pass hands the card back before it is reported. The
// session's state changes reach it directly, so an entry action that changes
// the state again runs nested.
class CollectEngine : public Engine
{
    Q_OBJECT

public:
    static constexpr int ReturnDelayMs = 1000;
    // How long a card may lie on the reader of an idle lane, with no pass
    // taking it in, before it is handed back. Such a card was offered by no
    // pass (found there at start, or its insertion went unheard); one that a
    // failed pass offered in vain is kept by that pass.
    static constexpr int StrayCardDelayMs = 15000;
    // A keep that failed (the dispenser refused the disposal, or did not
    // answer) is tried again while the lane is idle: the card would
    // otherwise stay on the reader and no driver's card could be taken in.
    // The pause doubles after each try; after the last one the card is left
    // to an operator's self-test, which disposes of it.
    static constexpr int KeepRetryPauseMs = 5000;
    static constexpr int KeepTries = 5;

    CollectEngine(Terminal* terminal, QObject* parent = nullptr);
    ~CollectEngine() override;

public slots:
    void start() override;
    void stop() override;
    void simLoopPresent() override { onVehiclePresent(); }
    void simLoopFree() override { onVehicleLeft(); }
    // The lane has no button step.
    void simButtonPressed() override {}

    void onCardInserted(QSharedPointer<Card> card);
    void onStateChanged(Session::State prev, Session::State curr);

    // Tests shorten the stray card delay.
    void setStrayCardDelayMs(int msec) { m_strayCard.setInterval(msec); }
    bool watchingStrayCard() const { return m_strayCard.isActive(); }
    // Tests shorten the pauses between keeps and may change their number.
    void setKeepRetry(int firstPauseMs, int tries);

    // A card is being handed back (after a failed pass, or one that no pass
    // takes), or a try to keep it because nobody took it is under way; such a
    // hand-back may outlive its pass and the engine's stop. The keep after a
    // failed pass runs beside the pass's close and report. The pauses between
    // keeps do not count: a dispenser that stays broken must not shut the
    // self-test out.
    bool handingBack() const { return m_handBacks > 0; }

protected:
    QString logPrefix() const override;

private:
    void enableAccept();
    void collectData();
    void requestPermission();
    Deferred<> sendCollectedData();
    void processCard();
    void presentCard();
    void openBarrier();
    Deferred<> returnCard();
    void failed();
    void handBackUntaken();
    void watchStrayCard();
    void handBackStrayCard();
    Deferred<> keepUntaken();
    Deferred<> tryKeep();
    void keepFailed(const QString& error);
    void keepRetryDue();
    void retryKeep();
    void noteCardInMouth();
    bool backInsideUntaken(const QString& error) const;

    QTimer m_strayCard;
    int m_handBacks = 0;
    // The card on the reader was offered by a failed pass and came back in.
    bool m_offeredInside = false;

    QTimer m_keepRetry;
    int m_keepPauseMs = KeepRetryPauseMs;
    int m_keepTriesMax = KeepTries;
    // Tries of the keep in hand; 0 when none is.
    int m_keepTries = 0;
    // The pause is over, but the lane was not idle: tried on its next Idle.
    bool m_keepDue = false;
    QString m_keepUid;
};

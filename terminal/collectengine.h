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

    // A card is being handed back (after a failed pass, or one that no pass
    // takes), or kept because nobody took it; such a hand-back may outlive
    // its pass and the engine's stop. The keep after a failed pass runs
    // beside the pass's close and report.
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
    bool backInsideUntaken(const QString& error) const;

    QTimer m_strayCard;
    int m_handBacks = 0;
    // The card on the reader was offered by a failed pass and came back in.
    bool m_offeredInside = false;
};

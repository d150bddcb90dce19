#pragma once

#include "deferred/deferred.h"
#include "terminal/engine.h"

#include <QSharedPointer>

class Tag;
class ZIROd1Irid;

// Runs an issuing lane: a vehicle on the loop, the cameras read it, a blank
// card is made ready, the front plate data go to the service bus, the
// driver presses the button, the service bus grants entry, a new card is
// written and handed out, the barrier opens and, once it closes, an issuance
// goes to the card back office. The session's state changes reach it
// queued, so every entry action runs from the event loop.
class IssueEngine : public Engine
{
    Q_OBJECT

public:
    static constexpr int PrepareRetryMs = 1000;

    IssueEngine(Terminal* terminal, QObject* parent = nullptr);
    ~IssueEngine() override;

    // A card preparation runs (or waits for its retry).
    bool preparing() const { return m_preparing; }

public slots:
    void start() override;
    void stop() override;
    void simLoopPresent() override { onVehiclePresent(); }
    void simLoopFree() override { onVehicleLeft(); }
    void simButtonPressed() override { onButtonPressed(); }

    void onButtonPressed();
    void onCardCollected(QSharedPointer<Tag> card);
    void onCardDisposed(QSharedPointer<Tag> card);
    void onStateChanged(Session::State prev, Session::State curr);

protected:
    QString logPrefix() const override;

private:
    void prepareCard();
    void prepareCardAttempt(Deferred<> prepared);
    void scheduleNextAttempt(Deferred<> prepared);
    void collectData();
    void dataCollected();
    void sendCollectedData();
    void requestEntry();
    QSharedPointer<ZIROd1Irid> createCard();
    void issueCard();
    void presentCard();
    void openBarrier();

    Deferred<> m_cardPrepared;
    bool m_preparing = false;
    // Which preparation the current cardPrepared belongs to.
    quint64 m_prepareGeneration = 0;
    bool m_running = false;
};

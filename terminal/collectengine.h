#pragma once

#include "deferred/deferred.h"
#include "terminal/engine.h"

#include <QSharedPointer>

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
};

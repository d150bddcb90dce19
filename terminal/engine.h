#pragma once

#include "backend/transaction.h"
#include "terminal/session.h"

#include <QObject>
#include <QString>
#include <QTimer>

class Terminal;

namespace Backend {
class ESB;
}

// What both lane engines share: the handles of the terminal, its session
// and its service-bus client, opening and closing a pass with the timed
// return to Idle, clearing the pass data, and the transaction that reports a
// finished pass to the card back office.
class Engine : public QObject
{
    Q_OBJECT

public:
    static constexpr int SuccessIdleDelayMs = 2000;
    static constexpr int FailureIdleDelayMs = 5000;

    Engine(Terminal* terminal, QObject* parent = nullptr);
    ~Engine() override;

    Session* session() const { return m_session; }

public slots:
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void simLoopPresent() = 0;
    virtual void simLoopFree() = 0;
    virtual void simButtonPressed() = 0;

    // The loop and the barrier mean the same in both lanes.
    void onVehiclePresent();
    void onVehicleLeft();
    void onBarrierClosed();

signals:
    void sessionStarted();
    void sessionFinished();

protected:
    // The lane's log prefix, such as "[IssueEngine] ".
    virtual QString logPrefix() const = 0;
    // An event that does not fit the current step changes nothing.
    void ignoring();

    // Stamps the start of the pass.
    void openSession();
    // Ends the pass with its outcome and arms the return to Idle. A pass is
    // closed once: a second call for the same pass changes nothing and
    // returns false, so the caller reports nothing twice.
    bool closeSession(bool result);
    // The pass is already closed (its transaction went out).
    bool isClosed() const;
    // Arms the return to Idle for the current pass in its current state;
    // a timer of an earlier pass or state is replaced.
    void armReturnToIdle(int msec);
    // Fresh pass data for a new vehicle.
    void resetSession();
    void sendTransaction(Backend::Transaction::Type type);

    // The pass the session holds now is still `uuid` and stands in `state`:
    // late completions of earlier steps act only then.
    bool holds(const QString& uuid, Session::State state) const;
    bool holds(const QString& uuid) const;

    // "terminal/collectTimeoutSec", read on each use (60 when unset, negative
    // or no whole number; 0 is no limit).
    int collectTimeoutSec() const;

    // "Session::Idle", as the debug stream writes the state.
    static QString stateName(Session::State state);

    Terminal* m_terminal;
    Session* m_session;
    Backend::ESB* m_esb;

private:
    void onReturnTimeout();

    QTimer m_returnTimer;
    QString m_returnUuid;
    Session::State m_returnState = Session::Stopped;
    QString m_closedUuid;
};

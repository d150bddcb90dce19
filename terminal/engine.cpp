/*
 * Shared lane logic: stamping and closing a pass on the session, a single-shot timer that puts the
 * session back to Idle, the card back office transaction built from session fields, and the
 * mapping of loop and barrier events onto state changes. closeSession records the closed pass's
 * uuid, so isClosed stops a second close and a second report. armReturnToIdle captures the uuid
 * and state at arming time, so onReturnTimeout can tell when its timer has gone stale.
 */
#include "terminal/engine.h"

#include "backend/cardbo.h"
#include "core/config.h"
#include "core/utils.h"
#include "terminal/terminal.h"

#include <QDebug>

namespace {
const QString Prefix = QStringLiteral("[Engine] ");
}

Engine::Engine(Terminal* terminal, QObject* parent)
    : QObject(parent)
    , m_terminal(terminal)
    , m_session(terminal->session())
    , m_esb(terminal->esb())
{
    // One return per arming; starting the timer again replaces a pending one instead of adding a
    // second.
    m_returnTimer.setSingleShot(true);
    // The screens promise their full time: a coarse timer may end it early.
    m_returnTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_returnTimer, &QTimer::timeout, this, &Engine::onReturnTimeout);
}

Engine::~Engine() = default;

void Engine::openSession()
{
    m_session->setStart(QDateTime::currentDateTime());
    emit sessionStarted();
}

bool Engine::closeSession(bool result)
{
    if (isClosed()) {
        qWarning().noquote().nospace() << Prefix << "WARN: Pass already closed : " << m_session->uuid();
        return false;
    }
    // Recorded before sessionFinished is emitted, so a handler that tries to close this pass again
    // already sees it closed.
    m_closedUuid = m_session->uuid();
    m_session->setResult(result);
    m_session->setEnd(QDateTime::currentDateTime());
    emit sessionFinished();
    // For example, a success closed in PostExit returns to Idle after 2000 ms and a failure in
    // Error after 5000 ms, provided the pass still stands in that state.
    armReturnToIdle(result ? SuccessIdleDelayMs : FailureIdleDelayMs);
    return true;
}

bool Engine::isClosed() const
{
    // Before the first close nothing is recorded, so no pass counts as closed; a new pass with
    // another uuid is open again.
    return !m_closedUuid.isEmpty() && m_closedUuid == m_session->uuid();
}

void Engine::armReturnToIdle(int msec)
{
    m_returnUuid = m_session->uuid();
    m_returnState = m_session->state();
    m_returnTimer.start(msec);
}

void Engine::onReturnTimeout()
{
    // Only the pass and the state the timer was armed for go back to Idle:
    // a pass that moved on (or an engine that was stopped) is left alone.
    if (!holds(m_returnUuid, m_returnState)) {
        qDebug().noquote().nospace() << Prefix << "Return to Idle of an earlier pass dropped";
        return;
    }
    qWarning().noquote().nospace() << Prefix << "----- Resetting state machine -------";
    // The lane's state handler sees Idle and starts fresh pass data.
    m_session->setState(Session::Idle);
}

void Engine::resetSession()
{
    m_session->reset(m_terminal->type(), m_terminal->serialNum(), m_terminal->customsId(),
                     m_terminal->locationId());
}

void Engine::sendTransaction(Backend::Transaction::Type type)
{
    Backend::Transaction::Ptr trans(new Backend::Transaction);
    trans->setType(type);
    trans->setUuid(m_session->uuid());
    trans->setTimestamp(QDateTime::currentDateTime());
    trans->setDeviceSerial(m_session->deviceId());
    trans->setCardUid(m_session->cardId());
    // The same pass uuid fills both the transaction id and this field.
    trans->setRuzivDbId(m_session->uuid());
    trans->setErrorDetails(m_session->error());
    qInfo().noquote().nospace() << Prefix << "Sending CardBO transaction : " << trans->toString();
    // Without a card back office, the transaction is still built and logged but goes nowhere.
    if (Backend::CardBO* cardBO = m_terminal->cardBO())
        cardBO->sendTransaction(trans);
}

bool Engine::holds(const QString& uuid, Session::State state) const
{
    return m_session->uuid() == uuid && m_session->state() == state;
}

bool Engine::holds(const QString& uuid) const
{
    return m_session->uuid() == uuid;
}

int Engine::collectTimeoutSec() const
{
    const int fallback = 60;
    const QVariant value = m_terminal->config().get(QStringLiteral("terminal/collectTimeoutSec"));
    if (!value.isValid())
        return fallback;
    // 0 means no limit below, an operator's choice; a negative value or
    // text would wait for good by mistake.
    bool ok = false;
    // Examples: 30 gives 30; 30.0 stored as a double gives 30; 2.5 fails the whole-number check
    // and -5 fails the sign check, both giving 60; text that is not a number leaves ok false and
    // gives 60.
    const int seconds = value.toInt(&ok);
    const bool whole = ok && (value.userType() != QMetaType::Double || value.toDouble() == double(seconds));
    if (!whole || seconds < 0) {
        qWarning().noquote().nospace() << logPrefix() << "WARN: Invalid collect time-out : "
                                       << Utils::excerpt(value.toString().toUtf8()) << ", using " << fallback
                                       << " sec";
        return fallback;
    }
    return seconds;
}

QString Engine::stateName(Session::State state)
{
    QString text;
    // Uses the enum's debug output, so the name matches what the logs print.
    QDebug(&text).nospace().noquote() << state;
    return text;
}

void Engine::ignoring()
{
    qWarning().noquote().nospace() << logPrefix() << "WARN: Ignoring in current state : "
                                   << stateName(m_session->state());
}

void Engine::onVehiclePresent()
{
    qInfo().noquote().nospace() << logPrefix() << "Vehicle present";
    // Only an idle lane starts a pass; a vehicle during a pass changes nothing.
    if (m_session->state() == Session::Idle)
        m_session->setState(Session::DataCollect);
    else
        ignoring();
}

void Engine::onVehicleLeft()
{
    qInfo().noquote().nospace() << logPrefix() << "Vehicle left";
    const Session::State state = m_session->state();
    // A vehicle leaving before permission abandons the pass. Once permission is asked, leaving is
    // ignored, so a pass under way is not cut short.
    if (state == Session::DataCollect || state == Session::WaitUser)
        m_session->setState(Session::Idle);
    else
        ignoring();
}

void Engine::onBarrierClosed()
{
    qInfo().noquote().nospace() << logPrefix() << "Barrier closed";
    // The barrier closing after the exit is what moves the pass on to PostExit, where the lane
    // closes and reports it.
    if (m_session->state() == Session::Exit)
        m_session->setState(Session::PostExit);
    else
        ignoring();
}

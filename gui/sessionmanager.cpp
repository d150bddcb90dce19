/*
 * Gates the settings area by PIN. loginRequest compares the entered text with each user's PIN,
 * stores a copy of the matching user and starts a single-shot timer. The timer's expiry, or
 * logoutRequest, ends the session. The user list is rebuilt at construction and on every
 * configChanged, while an open session keeps the user copied at login.
 */
#include "gui/sessionmanager.h"

#include "core/config.h"

#include <QDebug>

SessionManager::SessionManager(Config& config, QObject* parent) : QObject(parent), m_config(config)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SessionManager::onExpired);
    connect(&m_config, &Config::configChanged, this, &SessionManager::loadUsers);
    loadUsers();
}

SessionManager::~SessionManager() = default;

void SessionManager::loadUsers()
{
    m_users.clear();
    // The list holds exactly one user, whose PIN is read from "gui/settingsPin"; a changed setting
    // applies from the next login on.
    m_users.append(User{0, QStringLiteral("ZARN"), QStringLiteral("Admin"), m_config.get("gui/settingsPin").toString()});
}

void SessionManager::loginRequest(const QString& pin)
{
    // The entered text itself is never logged: it may be the right PIN with
    // one digit wrong.
    qInfo().noquote().nospace() << "[SessionManager] Login requested with PIN";

    const User* match = nullptr;
    for (const User& user : qAsConst(m_users)) {
        if (user.pin == pin) {
            match = &user;
            break;
        }
    }
    if (!match) {
        qWarning().noquote().nospace() << "[SessionManager] WARN: User entered wrong pin";
        emit accessDenied();
        return;
    }

    // A second login while a session is open restarts the count from now rather than adding to it.
    m_timer.setSingleShot(true);
    m_timer.start(m_sessionMs);
    m_current = *match;
    qInfo().noquote().nospace() << "[SessionManager] User logged-in : " << m_current->first << ", "
                                << m_current->last;
    emit accessGranted();
    emit sessionActiveChanged();
}

void SessionManager::logoutRequest()
{
    if (!m_current)
        return;
    qInfo().noquote().nospace() << "[SessionManager] User logged-out : " << m_current->first << ", "
                                << m_current->last;
    m_timer.stop();
    m_current.reset();
    emit sessionActiveChanged();
}

void SessionManager::setSessionDuration(int msec)
{
    m_sessionMs = msec;
}

void SessionManager::resetTimer()
{
    // Restarts with the interval last used, so the session again runs its full length from now;
    // with no session open, the expiry reaches logoutRequest, which returns at once.
    m_timer.start();
}

void SessionManager::onExpired()
{
    qWarning().noquote().nospace() << "[SessionManager] Session expired";
    // Goes through logoutRequest so the log line, the timer stop and sessionActiveChanged are the
    // same as for a manual logout; expired() is not emitted here.
    logoutRequest();
}

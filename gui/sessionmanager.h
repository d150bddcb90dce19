#pragma once

#include "gui/user.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

#include <optional>

class Config;

// Access to the settings area: checks an entered PIN against the users of
// the configuration and keeps the session open for ten minutes after the
// last successful login.
class SessionManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool sessionActive READ sessionActive NOTIFY sessionActiveChanged)

public:
    static constexpr int SessionMs = 600000;

    explicit SessionManager(Config& config, QObject* parent = nullptr);
    ~SessionManager() override;

    bool sessionActive() const { return m_current.has_value(); }
    int remainingTime() const { return m_timer.remainingTime(); }
    std::optional<User> user() const { return m_current; }
    const QVector<User>& users() const { return m_users; }
    // Length of a session from its last login (tests shorten it).
    void setSessionDuration(int msec);

public slots:
    void loginRequest(const QString& pin);
    void logoutRequest();
    void resetTimer();
    void loadUsers();

signals:
    void sessionActiveChanged();
    void accessGranted();
    void accessDenied();
    // Declared for QML; the end of a session is told by sessionActiveChanged.
    void expired();

private slots:
    void onExpired();

private:
    Config& m_config;
    QTimer m_timer;
    int m_sessionMs = SessionMs;
    std::optional<User> m_current;
    QVector<User> m_users;
};

#pragma once

#include "backend/cardboterminal.h"

class Terminal;

// What the card back office link reads of the terminal for registration and
// heartbeats, taken from the terminal at the moment of each request.
class TerminalReport : public Backend::CardBOTerminal
{
public:
    explicit TerminalReport(Terminal& terminal);

    QString serialNum() const override;
    QString customsId() const override;
    QString locationId() const override;
    QString type() const override;
    QString cardLevel() const override;
    int uptime() const override;
    QString softwareVersion() const override;
    void triggerUpdate(const QString& version, const QString& url, const QString& md5) override;
    Network network() const override;
    bool rfidActive() const override;
    QString rfidError() const override;
    bool dispenserActive() const override;
    bool barrierActive() const override;
    QString barrierReason() const override;
    bool ntpSynchronized() const override;
    QList<Camera> cameras() const override;

private:
    Terminal& m_terminal;
};

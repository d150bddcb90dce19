#pragma once

#include "backend/cardboterminal.h"

#include <QStringList>

// The terminal as the back-office link reads it, with every value settable.
struct FakeCardBOTerminal : public Backend::CardBOTerminal
{
    QString serial = QStringLiteral("SN-0001");
    QString customs = QStringLiteral("12");
    QString location = QStringLiteral("34");
    QString terminalType = QStringLiteral("CARD_VENDING_MACHINE");
    QString level = QStringLiteral("OK");
    int uptimeSec = 4242;
    QString software = QStringLiteral("1.0.0");
    Network net{QStringLiteral("10.0.0.5"), QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2"),
                QStringLiteral("10.0.0.3")};
    bool rfid = true;
    QString rfidErr;
    bool dispenser = true;
    bool barrier = true;
    QString barrierWhy;
    bool ntp = true;
    QList<Camera> cams;
    QStringList updates; // "version|url|md5" per trigger

    QString serialNum() const override { return serial; }
    QString customsId() const override { return customs; }
    QString locationId() const override { return location; }
    QString type() const override { return terminalType; }
    QString cardLevel() const override { return level; }
    int uptime() const override { return uptimeSec; }
    QString softwareVersion() const override { return software; }
    void triggerUpdate(const QString& version, const QString& url, const QString& md5) override
    {
        updates << version + QLatin1Char('|') + url + QLatin1Char('|') + md5;
    }
    Network network() const override { return net; }
    bool rfidActive() const override { return rfid; }
    QString rfidError() const override { return rfidErr; }
    bool dispenserActive() const override { return dispenser; }
    bool barrierActive() const override { return barrier; }
    QString barrierReason() const override { return barrierWhy; }
    bool ntpSynchronized() const override { return ntp; }
    QList<Camera> cameras() const override { return cams; }
};

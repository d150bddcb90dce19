#pragma once

#include <QList>
#include <QString>

namespace Backend
{

// What the card back office link reads of the terminal for registration and
// heartbeats: identifiers, type, card level, uptime, software version and
// the state of the lane devices. The terminal provides it; the link only
// reads it at the moment of each request.
class CardBOTerminal
{
public:
    struct Camera {
        QString type;   // the camera's type text
        QString status; // "ON" when it answers
    };

    // The Ethernet interface's IPv4 settings.
    struct Network {
        QString ipv4;
        QString gateway;
        QString dns0;
        QString dns1;
    };

    virtual ~CardBOTerminal() = default;

    virtual QString serialNum() const = 0;
    virtual QString customsId() const = 0;
    virtual QString locationId() const = 0;
    // "CARD_VENDING_MACHINE", "CARD_COLLECTION_MACHINE", empty while unknown.
    virtual QString type() const = 0;
    virtual QString cardLevel() const = 0;
    virtual int uptime() const = 0;

    // Installed software, and the order to install another one.
    virtual QString softwareVersion() const = 0;
    virtual void triggerUpdate(const QString& version, const QString& url, const QString& md5) = 0;

    virtual Network network() const = 0;

    virtual bool rfidActive() const = 0;
    virtual QString rfidError() const = 0;
    virtual bool dispenserActive() const = 0;
    virtual bool barrierActive() const = 0;
    virtual QString barrierReason() const = 0;
    virtual bool ntpSynchronized() const = 0;
    // In the camera manager's order.
    virtual QList<Camera> cameras() const = 0;
};

} // namespace Backend

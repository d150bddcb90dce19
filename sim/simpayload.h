#pragma once

#include <QByteArray>
#include <QJsonObject>

// How the simulators read the payloads of their control topics.
class SimPayload
{
public:
    SimPayload() = delete;

    // "", "1", "true", "on", "yes" or {"value": true} -> true; "0", "false",
    // "off", "no" or {"value": false} -> false; anything else: *ok false.
    static bool parseBool(const QByteArray& payload, bool* ok);
    // A JSON object payload; an empty payload is the empty object.
    static bool parseObject(const QByteArray& payload, QJsonObject* obj);
};

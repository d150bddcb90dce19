#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The payload rule the board's service clients share: an empty payload is
// an empty object, a payload that is no JSON is logged (critical, after the
// client's prefix) and dropped, and a JSON array counts as an empty object.
class ServiceMessage
{
public:
    ServiceMessage() = delete;

    // False (after the log line) when the payload does not parse.
    static bool parse(const QByteArray& payload, const QString& prefix, QJsonObject* object);
};

/*
 * Parses a service payload into a JSON object, turning an empty payload into an empty object and
 * logging any parse error before rejecting the payload.
 */
#include "system/servicemessage.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

bool ServiceMessage::parse(const QByteArray& payload, const QString& prefix, QJsonObject* object)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload.isEmpty() ? QByteArray("{ }") : payload, &error);
    if (error.error != QJsonParseError::NoError) {
        qCritical().noquote().nospace() << prefix << "Failed to parse JSON message: " << error.errorString();
        return false;
    }
    *object = doc.object();
    return true;
}

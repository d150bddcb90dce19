/*
 * Reads control-topic payloads leniently: booleans from bare words or a {"value": bool} object,
 * and objects from JSON, with an empty payload standing for {}.
 */
#include "sim/simpayload.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QString>

bool SimPayload::parseBool(const QByteArray& payload, bool* ok)
{
    *ok = true;
    // An empty or whitespace-only payload counts as true, so publishing nothing to a switch topic
    // turns it on.
    const QString text = QString::fromUtf8(payload).trimmed().toLower();
    if (text.isEmpty() || text == QLatin1String("1") || text == QLatin1String("true")
        || text == QLatin1String("on") || text == QLatin1String("yes"))
        return true;
    if (text == QLatin1String("0") || text == QLatin1String("false") || text == QLatin1String("off")
        || text == QLatin1String("no"))
        return false;
    // JSON is tried only after the words; invalid JSON yields an empty object, whose missing value
    // fails isBool.
    const QJsonObject obj = QJsonDocument::fromJson(payload).object();
    if (obj.value(QStringLiteral("value")).isBool())
        return obj.value(QStringLiteral("value")).toBool();
    *ok = false;
    return false;
}

bool SimPayload::parseObject(const QByteArray& payload, QJsonObject* obj)
{
    // On a parse failure *obj is left unchanged.
    if (payload.trimmed().isEmpty()) {
        *obj = QJsonObject();
        return true;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    *obj = doc.object();
    return true;
}

/*
 * Converts a simulated card to and from the JSON card object the reader service sends, with a
 * second form that keeps only the tail of the usage log.
 */
#include "sim/simcard.h"

#include <QJsonArray>
#include <QJsonValue>

QJsonObject SimCard::toJson() const
{
    QJsonObject obj;
    obj.insert(QStringLiteral("uid"), uid);
    obj.insert(QStringLiteral("type"), type);
    obj.insert(QStringLiteral("template"), templateName);
    // A blank card's empty data becomes JSON null rather than {}.
    obj.insert(QStringLiteral("data"), data.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(data));
    return obj;
}

QJsonObject SimCard::toJson(int entries) const
{
    QJsonObject obj = toJson();
    if (data.isEmpty())
        return obj;
    QJsonObject d = data;
    const QJsonArray log = d.value(QStringLiteral("usageLog")).toArray();
    QJsonArray tail;
    // A log of 10 entries with entries 3 gives first 7 and keeps entries 7 to 9; entries <= 0
    // gives an empty array, and data without a usageLog still gets an empty one.
    const int first = entries <= 0 ? log.size() : qMax(0, log.size() - entries);
    for (int i = first; i < log.size(); ++i)
        tail.append(log.at(i));
    d.insert(QStringLiteral("usageLog"), tail);
    obj.insert(QStringLiteral("data"), d);
    return obj;
}

SimCard SimCard::fromJson(const QJsonObject& obj)
{
    SimCard card;
    card.uid = obj.value(QStringLiteral("uid")).toString();
    // A missing or non-numeric type falls back to 4, the struct's default.
    card.type = obj.value(QStringLiteral("type")).toInt(4);
    card.templateName = obj.value(QStringLiteral("template")).toString();
    // Null or non-object data reads back as an empty object, undoing toJson's null.
    card.data = obj.value(QStringLiteral("data")).toObject();
    return card;
}

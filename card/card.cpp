/*
 * Serializes a card as its tag's JSON plus its template name and the data that subclasses supply.
 */
#include "card/card.h"

#include <QJsonValue>

Card::Card() = default;

Card::Card(const QString& uid, Tag::Type type)
    : Tag(uid, type)
{
}

Card::~Card() = default;

QJsonObject Card::toJson() const
{
    QJsonObject obj = Tag::toJson();
    obj.insert(QStringLiteral("template"), m_name);
    const QJsonObject d = data();
    // Empty data is written as JSON null rather than an empty object.
    obj.insert(QStringLiteral("data"), d.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(d));
    return obj;
}

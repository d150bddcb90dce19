#pragma once

#include "card/tag.h"

// A tag that carries the data of a named card template.
class Card : public Tag
{
public:
    using Ptr = QSharedPointer<Card>;

    Card();
    Card(const QString& uid, Tag::Type type);
    ~Card() override;

    QJsonObject toJson() const override;
    virtual QJsonObject data() const = 0;
    virtual void setData(const QJsonObject& data) = 0;

    const QString& name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }

private:
    QString m_name;
};

Q_DECLARE_METATYPE(Card::Ptr)

#include "card/tag.h"

#include <QHash>

Tag::Tag() = default;

Tag::Tag(const QString& uid, Tag::Type type)
    : m_uid(uid)
    , m_type(type)
{
}

Tag::~Tag() = default;

QJsonObject Tag::toJson() const
{
    QJsonObject obj;
    obj.insert(QStringLiteral("uid"), m_uid);
    obj.insert(QStringLiteral("type"), static_cast<int>(m_type));
    return obj;
}

Tag::Ptr Tag::fromJson(const QJsonObject& obj)
{
    return Tag::Ptr(new Tag(obj.value(QStringLiteral("uid")).toString(),
                            static_cast<Tag::Type>(obj.value(QStringLiteral("type")).toInt(0))));
}

QString Tag::typeToStr(Tag::Type type)
{
    // Built once; looked up by exact value, so combined flags are unknown.
    static const QHash<int, QString> names = {
        { Unknown, QStringLiteral("Unknown") },
        { Iso14443_4A, QStringLiteral("ISO14443-4A") },
        { Iso14443_4B, QStringLiteral("ISO14443-4B") },
        { MifareClassic1K, QStringLiteral("MIFARE Classic 1K") },
        { MifareClassic4K, QStringLiteral("MIFARE Classic 4K") },
        { MifarePlus2K, QStringLiteral("MIFARE Plus 2K") },
        { MifarePlus4K, QStringLiteral("MIFARE Plus 4K") },
        { MifareUltralight, QStringLiteral("MIFARE Ultralight") },
        { MifareMini, QStringLiteral("MIFARE Mini") },
        { MifareDesfire, QStringLiteral("MIFARE DESFire") },
        { Emv, QStringLiteral("EMV") },
        { Other, QStringLiteral("Other") },
    };
    return names.value(static_cast<int>(type), QStringLiteral("Unknown"));
}

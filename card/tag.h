#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>

// A contactless tag as the reader service reports it: its UID and the
// technology it uses.
class Tag
{
public:
    // Plain enumeration; apart from Unknown each value is a single bit. The
    // fixed underlying type lets any number the service sends be stored.
    enum Type : int {
        Unknown = 0,
        Iso14443_4A = 1,
        Iso14443_4B = 2,
        MifareClassic1K = 4,
        MifareClassic4K = 8,
        MifarePlus2K = 16,
        MifarePlus4K = 32,
        MifareUltralight = 64,
        MifareMini = 128,
        MifareDesfire = 256,
        Emv = 512,
        Other = 32768
    };

    using Ptr = QSharedPointer<Tag>;

    Tag();
    Tag(const QString& uid, Tag::Type type);
    virtual ~Tag();

    virtual QJsonObject toJson() const;

    const QString& uid() const { return m_uid; }
    Tag::Type type() const { return m_type; }
    void setUid(const QString& uid) { m_uid = uid; }
    void setType(Tag::Type type) { m_type = type; }

    static Tag::Ptr fromJson(const QJsonObject& obj);
    static QString typeToStr(Tag::Type type);

private:
    QString m_uid;
    Tag::Type m_type = Unknown;
};

Q_DECLARE_METATYPE(Tag::Ptr)

#include "card/zirod1irid.h"

#include <QJsonArray>
#include <QJsonValue>

const QString ZIROd1Irid::Name = QStringLiteral("DOVOr1");
const QString ZIROd1Irid::TimestampFormat = QStringLiteral("yyyy-MM-dd'T'hh:mm:ss");

QJsonObject ZIROd1Irid::_Usage::toJson() const
{
    QJsonObject obj;
    // An invalid time stamp writes an empty text.
    obj.insert(QStringLiteral("timestamp"), timestamp.toString(TimestampFormat));
    obj.insert(QStringLiteral("type"), type);
    obj.insert(QStringLiteral("usageCounter"), usageCounter);
    obj.insert(QStringLiteral("deviceId"), deviceId);
    obj.insert(QStringLiteral("locationId"), locationId);
    return obj;
}

ZIROd1Irid::_Usage& ZIROd1Irid::_Usage::fromJson(const QJsonObject& obj)
{
    timestamp = QDateTime::fromString(obj.value(QStringLiteral("timestamp")).toString(), TimestampFormat);
    timestamp.setTimeSpec(Qt::LocalTime);
    type = obj.value(QStringLiteral("type")).toString();
    usageCounter = obj.value(QStringLiteral("usageCounter")).toInt(0);
    deviceId = obj.value(QStringLiteral("deviceId")).toString();
    locationId = obj.value(QStringLiteral("locationId")).toString();
    return *this;
}

ZIROd1Irid::ZIROd1Irid()
{
    setName(Name);
}

ZIROd1Irid::~ZIROd1Irid() = default;

const ZIROd1Irid::_Usage* ZIROd1Irid::lastUsage() const
{
    return m_usageLogs.isEmpty() ? nullptr : &m_usageLogs.last();
}

void ZIROd1Irid::addUsageLog(const _Usage& usage)
{
    m_newUsageLogs.append(usage);
}

void ZIROd1Irid::addUsageLog(const QString& type, const QString& deviceId, const QString& locationId)
{
    _Usage usage;
    usage.type = type;
    usage.deviceId = deviceId;
    usage.locationId = locationId;
    usage.timestamp = QDateTime::currentDateTime();
    usage.usageCounter = m_usageCounter;
    m_newUsageLogs.append(usage);
}

QJsonObject ZIROd1Irid::data() const
{
    QJsonObject info;
    info.insert(QStringLiteral("version"), 0);
    info.insert(QStringLiteral("customsId"), m_customsId);
    info.insert(QStringLiteral("status"), m_status);

    QJsonArray log;
    for (const _Usage& usage : m_newUsageLogs)
        log.append(usage.toJson());

    QJsonObject obj;
    obj.insert(QStringLiteral("info"), info);
    obj.insert(QStringLiteral("usageCounter"), m_usageCounter);
    obj.insert(QStringLiteral("usageLog"), log);
    return obj;
}

void ZIROd1Irid::setData(const QJsonObject& data)
{
    const QJsonObject info = data.value(QStringLiteral("info")).toObject();
    m_customsId = info.value(QStringLiteral("customsId")).toInt(0);
    m_status = info.value(QStringLiteral("status")).toString();
    m_usageCounter = data.value(QStringLiteral("usageCounter")).toInt(0);

    // Read entries are appended; the program's own entries stay untouched.
    const QJsonArray log = data.value(QStringLiteral("usageLog")).toArray();
    for (const QJsonValue& element : log) {
        _Usage usage;
        usage.fromJson(element.toObject());
        m_usageLogs.append(usage);
    }
}

QSharedPointer<ZIROd1Irid> ZIROd1Irid::fromJson(const QJsonObject& obj)
{
    QSharedPointer<ZIROd1Irid> card(new ZIROd1Irid());
    card->setUid(obj.value(QStringLiteral("uid")).toString());
    card->setName(obj.value(QStringLiteral("template")).toString());
    card->setType(static_cast<Tag::Type>(obj.value(QStringLiteral("type")).toInt(0)));
    card->setData(obj.value(QStringLiteral("data")).toObject());
    return card;
}

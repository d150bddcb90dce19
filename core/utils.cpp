/*
 * Helpers that turn values into the text forms used in logs, JSON and the local database, plus a
 * bounded random number. The Utils members and the free functions below are independent, share no
 * state apart from the random generator, and need no call order.
 */
#include "core/utils.h"

#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <random>

// Each bound is exclusive: 9 gives EMPTY, 24 LOW, 74 OK, 89 ALMOST_FULL, and 90 or more FULL;
// negatives give EMPTY.
QString Utils::levelToStr(int percent)
{
    if (percent < 10)
        return QStringLiteral("EMPTY");
    if (percent < 25)
        return QStringLiteral("LOW");
    if (percent < 75)
        return QStringLiteral("OK");
    if (percent < 90)
        return QStringLiteral("ALMOST_FULL");
    return QStringLiteral("FULL");
}

QJsonValue Utils::strToJson(const QString& text)
{
    if (text.isEmpty())
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(text);
}

QJsonValue Utils::dateToJson(const QDateTime& time)
{
    if (!time.isValid())
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(time.toString(Qt::ISODate));
}

QString Utils::excerpt(const QByteArray& data, int maxBytes)
{
    if (data.size() <= maxBytes)
        return QString::fromUtf8(data);
    // data.at(cut) is the first byte dropped; while it is a continuation byte, the cut moves back.
    // Example: maxBytes 3 with a two-byte character at bytes 2 and 3 gives cut 2. A negative
    // maxBytes cuts at 0.
    int cut = qMax(0, maxBytes);
    // Back to the start of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(data.at(cut)) & 0xC0) == 0x80)
        --cut;
    return QString::fromUtf8(data.left(cut)) + QStringLiteral("... (%1 bytes)").arg(data.size());
}

int Utils::random(int min, int max)
{
    // Seeded once and shared by every call.
    static std::random_device device("default");
    static std::mt19937 generator(device());

    // A zero or negative deviation is not a distribution: min wins the clamp.
    if (min >= max)
        return min;

    // Wide arithmetic: the sum and the span of two ints may not fit an int.
    const double mean = double(qint64(min) + qint64(max)) * 0.5;
    // Example: min 0, max 60 gives mean 30 and deviation 10.
    const double deviation = (double(max) - double(min)) / 6.0;
    std::normal_distribution<double> distribution(mean, deviation);

    double value = std::round(distribution(generator));
    value = std::min(value, double(max));
    value = std::max(value, double(min));
    return int(value);
}

QDateTime strToDate(const QString& text)
{
    return QDateTime::fromString(text, Qt::ISODate);
}

QVariant dateToStr(const QDateTime& time)
{
    if (!time.isValid())
        return QVariant();
    return time.toString(Qt::ISODate);
}

// Text that is not valid JSON, or not an object, gives an empty object.
QJsonObject strToJson(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

QByteArray jsonToStr(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

/*
 * Fills a reading from a container camera's JSON data message and logs a summary of it. The
 * boolean result tells whether the message could be used.
 */
#include "lane/container.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

Container::Container(const QUrl& url, QObject* parent) : ZEZCamera(url, parent) {}

bool Container::processData(const QByteArray& data, QSharedPointer<ZEZReading> reading)
{
    logInfo(QStringLiteral("Container::processData"));
    // A null reading, or text that is not a JSON object, returns false and leaves the reading
    // untouched.
    if (!reading)
        return false;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;

    // Missing keys give empty or default values rather than a failure; a message with only
    // "containercode" still returns true, with an invalid date.
    const QVariantMap msg = doc.object().toVariantMap();
    reading->setContainerCode(msg.value(QStringLiteral("containercode")).toString());
    reading->setContainerDate(msg.value(QStringLiteral("date")).toDateTime());
    // The camera sends a whole-number confidence: rounded, kept as a double.
    reading->setConfidence(wholeNumber(msg.value(QStringLiteral("confidence"))));
    reading->setContainerProcessingTime(wholeNumber(msg.value(QStringLiteral("processingtime"))));
    reading->setContainerSizeCode(msg.value(QStringLiteral("sizecode")).toString());
    // "image" and "patch" are stored as text exactly as received; "patch" goes to the plate image
    // field.
    reading->setImage(msg.value(QStringLiteral("image")).toString());
    reading->setPlateImage(msg.value(QStringLiteral("patch")).toString());
    // Host and type come from the camera, not the message, so the reading can be traced to the
    // camera that sent it.
    reading->setIp(host());
    reading->setType(type());

    logSummary(QStringLiteral("Code : ") + reading->containerCode() + QStringLiteral(", Date : ")
            + reading->containerDate().toString(Qt::ISODateWithMs) + QStringLiteral(", Confidence : ")
            + QString::number(reading->confidence()) + QStringLiteral(", Processingtime : ")
            + QString::number(reading->containerProcessingTime()) + QStringLiteral(", SizeCode : ")
            + reading->containerSizeCode() + QStringLiteral(", IP : ") + reading->ip()
            + QStringLiteral(", Image size : ") + QString::number(reading->image().size())
            + QStringLiteral(", Patch size : ") + QString::number(reading->plateImage().size()));
    return true;
}

/*
 * Turns a JSON plate message pushed by a licence plate camera into a ZEZReading. Each field is
 * copied from its own key. The reading is then stamped with the camera's own host and type, and a
 * one-line summary is logged. The base camera's handleTCPMessage calls processData; a false return
 * makes it report a "Parse Error" result instead of a reading.
 */
#include "lane/plate.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

Plate::Plate(const QUrl& url, QObject* parent) : ZEZCamera(url, parent) {}

// Returns false and leaves the reading untouched when no reading is given or the body is not a
// JSON object; it returns true in every other case, even when every expected key is absent.
bool Plate::processData(const QByteArray& data, QSharedPointer<ZEZReading> reading)
{
    logInfo(QStringLiteral("Plate::processData"));
    if (!reading)
        return false;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    // A body that parses cleanly but is not an object, such as a top-level array, is turned down
    // here as well.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;

    // Values go through the variant conversions: mistyped or missing values
    // give empty texts, zeros or invalid times, never a failure.
    const QVariantMap msg = doc.object().toVariantMap();
    reading->setPlate(msg.value(QStringLiteral("plate")).toString());
    reading->setCountry(msg.value(QStringLiteral("country")).toString());
    reading->setCountryCode(msg.value(QStringLiteral("countrycode")).toString());
    reading->setConfidence(msg.value(QStringLiteral("confidence")).toDouble());
    // Goes through wholeNumber rather than toInt so an out-of-range number gives 0: a direction of
    // 2 gives 2, but 3e10 gives 0.
    reading->setDirection(wholeNumber(msg.value(QStringLiteral("direction"))));
    reading->setDirectionStr(msg.value(QStringLiteral("directionstr")).toString());
    reading->setId(msg.value(QStringLiteral("id")).toString());
    reading->setImageId(msg.value(QStringLiteral("imageid")).toString());
    reading->setBlacklist(msg.value(QStringLiteral("blacklist")).toString());
    reading->setWhitelist(msg.value(QStringLiteral("whitelist")).toString());
    reading->setVehicleMake(msg.value(QStringLiteral("make")).toString());
    reading->setVehicleModel(msg.value(QStringLiteral("model")).toString());
    reading->setVehicleColor(msg.value(QStringLiteral("color")).toString());
    reading->setVehicleClass(msg.value(QStringLiteral("class")).toString());
    reading->setUtcDate(msg.value(QStringLiteral("utcdate")).toDateTime());
    reading->setImage(msg.value(QStringLiteral("image")).toString());
    reading->setPlateImage(msg.value(QStringLiteral("plateImage")).toString());
    // Host and type come from the camera, not from the message, so the reading always names the
    // camera it arrived on.
    reading->setIp(host());
    reading->setType(type());

    // Logs only the lengths of the two image texts, not their content, to keep the line short.
    logSummary(QStringLiteral("Plate : ") + reading->plate() + QStringLiteral(", Country : ") + reading->country()
            + QStringLiteral(", Country Code : ") + reading->countryCode() + QStringLiteral(", Confidence : ")
            + QString::number(reading->confidence()) + QStringLiteral(", Direction : ")
            + QString::number(reading->direction()) + QStringLiteral(", Directionstr : ") + reading->directionStr()
            + QStringLiteral(", Id : ") + reading->id() + QStringLiteral(", Imageid : ") + reading->imageId()
            + QStringLiteral(", Blacklist : ") + reading->blacklist() + QStringLiteral(", Whitelist : ")
            + reading->whitelist() + QStringLiteral(", Utcdate : ") + reading->utcDate().toString(Qt::ISODateWithMs)
            + QStringLiteral(", IP : ") + reading->ip() + QStringLiteral(", Image size : ")
            + QString::number(reading->image().size()) + QStringLiteral(", Plate Image size : ")
            + QString::number(reading->plateImage().size()));
    return true;
}

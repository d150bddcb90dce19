/*
 * Implements the reading's setters. Each one stores a value and emits that field's change signal
 * only when the new value differs, so a parser that writes every field on each message notifies
 * only for real changes. toString picks a plate summary or a container summary from the type text.
 * clearValues resets a chosen subset of fields through the same setters, so listeners hear about
 * each field it actually changes.
 */
#include "lane/zezreading.h"

ZEZReading::ZEZReading(QObject* parent) : QObject(parent) {}

ZEZReading::Ptr ZEZReading::create()
{
    // The reading starts without a parent, so the returned shared pointer is its only owner and
    // deletes it when the last copy goes.
    return Ptr(new ZEZReading());
}

void ZEZReading::setConfidence(const double& value)
{
    // Doubles are compared exactly. Setting 87.5 twice emits once, but a value that differs only
    // in its last bit counts as a change. A NaN never equals itself, so setting NaN emits every
    // time.
    if (m_confidence == value)
        return;
    m_confidence = value;
    emit confidenceChanged();
}

void ZEZReading::setProcessingTime(const double& value)
{
    if (m_processingTime == value)
        return;
    m_processingTime = value;
    emit processingTimeChanged();
}

void ZEZReading::setImage(const QString& value)
{
    if (m_image == value)
        return;
    m_image = value;
    emit imageChanged();
}

void ZEZReading::setPlateImage(const QString& value)
{
    if (m_plateImage == value)
        return;
    m_plateImage = value;
    emit plateImageChanged();
}

void ZEZReading::setDate(const QDateTime& value)
{
    // Writing the same date again emits nothing. A null QDateTime written over a null one is also
    // silent, which keeps clearValues quiet on a fresh reading.
    if (m_date == value)
        return;
    m_date = value;
    emit dateChanged();
}

void ZEZReading::setUtcDate(const QDateTime& value)
{
    if (m_utcDate == value)
        return;
    m_utcDate = value;
    emit utcDateChanged();
}

void ZEZReading::setDirection(const int& value)
{
    // Direction starts at -1 as its not-set mark. Writing -1 to a fresh reading therefore emits
    // nothing.
    if (m_direction == value)
        return;
    m_direction = value;
    emit directionChanged();
}

void ZEZReading::setMultiPlate(const int& value)
{
    if (m_multiPlate == value)
        return;
    m_multiPlate = value;
    emit multiPlateChanged();
}

void ZEZReading::setRoiId(const int& value)
{
    if (m_roiId == value)
        return;
    m_roiId = value;
    emit roiIdChanged();
}

void ZEZReading::setSignalEd(const int& value)
{
    if (m_signalEd == value)
        return;
    m_signalEd = value;
    emit signalEdChanged();
}

void ZEZReading::setTag(const int& value)
{
    if (m_tag == value)
        return;
    m_tag = value;
    emit tagChanged();
}

void ZEZReading::setVehicleSpeed(const int& value)
{
    // Speed starts at -3, not at -1 like the other whole-number fields. Writing -1 here is
    // therefore a real change and emits speedChanged.
    if (m_vehicleSpeed == value)
        return;
    m_vehicleSpeed = value;
    emit vehicleSpeedChanged();
}

void ZEZReading::setBlacklist(const QString& value)
{
    if (m_blacklist == value)
        return;
    m_blacklist = value;
    emit blacklistChanged();
}

void ZEZReading::setCategory(const QString& value)
{
    if (m_category == value)
        return;
    m_category = value;
    emit categoryChanged();
}

void ZEZReading::setCountry(const QString& value)
{
    if (m_country == value)
        return;
    m_country = value;
    emit countryChanged();
}

void ZEZReading::setCountryCode(const QString& value)
{
    if (m_countryCode == value)
        return;
    m_countryCode = value;
    emit countryCodeChanged();
}

void ZEZReading::setDirectionStr(const QString& value)
{
    if (m_directionStr == value)
        return;
    m_directionStr = value;
    emit directionStrChanged();
}

void ZEZReading::setDirectionStr2(const QString& value)
{
    if (m_directionStr2 == value)
        return;
    m_directionStr2 = value;
    emit directionStr2Changed();
}

void ZEZReading::setDirectionStr3(const QString& value)
{
    if (m_directionStr3 == value)
        return;
    m_directionStr3 = value;
    emit directionStr3Changed();
}

void ZEZReading::setEpoch(const QString& value)
{
    if (m_epoch == value)
        return;
    m_epoch = value;
    emit epochChanged();
}

void ZEZReading::setFormatted(const QString& value)
{
    if (m_formatted == value)
        return;
    m_formatted = value;
    emit formattedChanged();
}

void ZEZReading::setId(const QString& value)
{
    if (m_id == value)
        return;
    m_id = value;
    emit idChanged();
}

void ZEZReading::setImageId(const QString& value)
{
    if (m_imageId == value)
        return;
    m_imageId = value;
    emit imageIdChanged();
}

void ZEZReading::setIp(const QString& value)
{
    if (m_ip == value)
        return;
    m_ip = value;
    emit ipChanged();
}

void ZEZReading::setPlate(const QString& value)
{
    if (m_plate == value)
        return;
    m_plate = value;
    emit plateChanged();
}

void ZEZReading::setPlateUtf8(const QString& value)
{
    if (m_plateUtf8 == value)
        return;
    m_plateUtf8 = value;
    emit plateUtf8Changed();
}

void ZEZReading::setSafeDate(const QString& value)
{
    if (m_safeDate == value)
        return;
    m_safeDate = value;
    emit safeDateChanged();
}

void ZEZReading::setState(const QString& value)
{
    if (m_state == value)
        return;
    m_state = value;
    emit stateChanged();
}

void ZEZReading::setStateCode(const QString& value)
{
    if (m_stateCode == value)
        return;
    m_stateCode = value;
    emit stateCodeChanged();
}

void ZEZReading::setType(const QString& value)
{
    if (m_type == value)
        return;
    // The type later decides which form toString uses, so it must be set before a summary is made.
    m_type = value;
    emit typeChanged();
}

void ZEZReading::setUuid(const QString& value)
{
    if (m_uuid == value)
        return;
    m_uuid = value;
    emit uuidChanged();
}

void ZEZReading::setVehicleClass(const QString& value)
{
    if (m_vehicleClass == value)
        return;
    m_vehicleClass = value;
    emit vehicleClassChanged();
}

void ZEZReading::setVehicleColor(const QString& value)
{
    if (m_vehicleColor == value)
        return;
    m_vehicleColor = value;
    emit vehicleColorChanged();
}

void ZEZReading::setVehicleGenClass(const QString& value)
{
    if (m_vehicleGenClass == value)
        return;
    m_vehicleGenClass = value;
    emit vehicleGenClassChanged();
}

void ZEZReading::setVehicleMake(const QString& value)
{
    if (m_vehicleMake == value)
        return;
    m_vehicleMake = value;
    emit vehicleMakeChanged();
}

void ZEZReading::setVehicleModel(const QString& value)
{
    if (m_vehicleModel == value)
        return;
    m_vehicleModel = value;
    emit vehicleModelChanged();
}

void ZEZReading::setWhitelist(const QString& value)
{
    if (m_whitelist == value)
        return;
    m_whitelist = value;
    emit whitelistChanged();
}

void ZEZReading::setContainerProcessingTime(const int& value)
{
    // clearValues writes -1 here, which is the field's initial value. On a fresh reading that
    // write emits nothing.
    if (m_containerProcessingTime == value)
        return;
    m_containerProcessingTime = value;
    emit containerProcessingTimeChanged();
}

void ZEZReading::setContainerDate(const QDateTime& value)
{
    if (m_containerDate == value)
        return;
    m_containerDate = value;
    emit containerDateChanged();
}

void ZEZReading::setContainerCode(const QString& value)
{
    if (m_containerCode == value)
        return;
    m_containerCode = value;
    emit containerCodeChanged();
}

void ZEZReading::setContainerSizeCode(const QString& value)
{
    if (m_containerSizeCode == value)
        return;
    m_containerSizeCode = value;
    emit containerSizeCodeChanged();
}

QString ZEZReading::toString() const
{
    // Six significant digits, no padding: 87.5 stays 87.5, unset is -1.
    const QString confidence = QString::number(m_confidence, 'g', 6);
    // contains is case-sensitive, so a type of "alpr1" takes this form and "ALPR1" does not. The
    // multi-argument arg fills every placeholder in one pass, so a plate text that itself contains
    // "%2" is not substituted a second time. For example, plate AB123 with confidence 87.5 starts
    // "AB123 (confidence=87.5, country=".
    if (m_type.contains(QLatin1String("alpr")))
        return QStringLiteral("%1 (confidence=%2, country=%3, vehicleClass=%4, vehicleMake=%5, vehicleColor=%6)")
            .arg(m_plate, confidence, m_country, m_vehicleClass, m_vehicleMake, m_vehicleColor);
    // Every type without "alpr" gets this form, including "ccr1" and an empty type. Code C1 with
    // nothing else set gives "C1 (confidence=-1, sizeCode=)".
    return QStringLiteral("%1 (confidence=%2, sizeCode=%3)").arg(m_containerCode, confidence, m_containerSizeCode);
}

void ZEZReading::clearValues()
{
    // Each setter emits only when its field actually changes, so clearing an already empty reading
    // is silent.
    setPlate(QString());
    setId(QString());
    setCountry(QString());
    setBlacklist(QString());
    setWhitelist(QString());
    setVehicleMake(QString());
    setVehicleModel(QString());
    setVehicleColor(QString());
    setImageId(QString());
    setIp(QString());
    // With the type cleared, toString falls back to the container form.
    setType(QString());
    setContainerCode(QString());
    setContainerSizeCode(QString());
    setDate(QDateTime());
    setContainerDate(QDateTime());
    // Confidence, processing time, images, UTC date, direction and the other numeric fields keep
    // their values. Only the container processing time is returned to its -1 mark.
    setContainerProcessingTime(-1);
}

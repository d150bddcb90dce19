/*
 * Declares the value object for one camera reading, with a getter, a change-checking setter and a
 * change signal per field. Only seven fields are Qt properties: container code and size code,
 * country, plate, and vehicle colour, make and model. Property-based code such as QML sees just
 * those, and everything else goes through the getters. Numeric fields start at negative not-set
 * marks and strings and dates start null. ZEZReadings collects the shared readings of one capture
 * under their camera type keys.
 */
#pragma once

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>

// One reading of a lane camera: a licence plate (plate cameras) or a
// container code (container cameras) with the images the camera attached.
// Created empty for every data message, filled once by the camera's parser
// and only read afterwards; always handled through a shared pointer.
class ZEZReading : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString containerCode READ containerCode NOTIFY containerCodeChanged)
    Q_PROPERTY(QString containerSizeCode READ containerSizeCode NOTIFY containerSizeCodeChanged)
    Q_PROPERTY(QString country READ country NOTIFY countryChanged)
    Q_PROPERTY(QString plate READ plate NOTIFY plateChanged)
    Q_PROPERTY(QString vehicleColor READ vehicleColor NOTIFY vehicleColorChanged)
    Q_PROPERTY(QString vehicleMake READ vehicleMake NOTIFY vehicleMakeChanged)
    Q_PROPERTY(QString vehicleModel READ vehicleModel NOTIFY vehicleModelChanged)

public:
    using Ptr = QSharedPointer<ZEZReading>;

    // A parent is allowed here, but a reading handed out as Ptr must not get one. Otherwise the
    // parent and the shared pointer would both delete it.
    explicit ZEZReading(QObject* parent = nullptr);

    // A new reading without parent.
    static Ptr create();

    // Getters return references into the object. Those references are valid only while the reading
    // lives, so copy the value if it must outlast the last Ptr.
    const double& confidence() const { return m_confidence; }
    const double& processingTime() const { return m_processingTime; }
    const QString& image() const { return m_image; }
    const QString& plateImage() const { return m_plateImage; }
    const QDateTime& date() const { return m_date; }
    const QDateTime& utcDate() const { return m_utcDate; }
    const int& direction() const { return m_direction; }
    const int& multiPlate() const { return m_multiPlate; }
    const int& roiId() const { return m_roiId; }
    const int& signalEd() const { return m_signalEd; }
    const int& tag() const { return m_tag; }
    const int& vehicleSpeed() const { return m_vehicleSpeed; }
    const QString& blacklist() const { return m_blacklist; }
    const QString& category() const { return m_category; }
    const QString& country() const { return m_country; }
    const QString& countryCode() const { return m_countryCode; }
    const QString& directionStr() const { return m_directionStr; }
    const QString& directionStr2() const { return m_directionStr2; }
    const QString& directionStr3() const { return m_directionStr3; }
    const QString& epoch() const { return m_epoch; }
    const QString& formatted() const { return m_formatted; }
    const QString& id() const { return m_id; }
    const QString& imageId() const { return m_imageId; }
    const QString& ip() const { return m_ip; }
    const QString& plate() const { return m_plate; }
    const QString& plateUtf8() const { return m_plateUtf8; }
    const QString& safeDate() const { return m_safeDate; }
    const QString& state() const { return m_state; }
    const QString& stateCode() const { return m_stateCode; }
    const QString& type() const { return m_type; }
    const QString& uuid() const { return m_uuid; }
    const QString& vehicleClass() const { return m_vehicleClass; }
    const QString& vehicleColor() const { return m_vehicleColor; }
    const QString& vehicleGenClass() const { return m_vehicleGenClass; }
    const QString& vehicleMake() const { return m_vehicleMake; }
    const QString& vehicleModel() const { return m_vehicleModel; }
    const QString& whitelist() const { return m_whitelist; }
    // The container processing time is a whole number, while the plate processing time above is a
    // double.
    const int& containerProcessingTime() const { return m_containerProcessingTime; }
    const QDateTime& containerDate() const { return m_containerDate; }
    const QString& containerCode() const { return m_containerCode; }
    const QString& containerSizeCode() const { return m_containerSizeCode; }

    // Each setter takes a const reference, compares it with the stored value, and emits its signal
    // only on a difference.
    void setConfidence(const double& value);
    void setProcessingTime(const double& value);
    void setImage(const QString& value);
    void setPlateImage(const QString& value);
    void setDate(const QDateTime& value);
    void setUtcDate(const QDateTime& value);
    void setDirection(const int& value);
    void setMultiPlate(const int& value);
    void setRoiId(const int& value);
    void setSignalEd(const int& value);
    void setTag(const int& value);
    void setVehicleSpeed(const int& value);
    void setBlacklist(const QString& value);
    void setCategory(const QString& value);
    void setCountry(const QString& value);
    void setCountryCode(const QString& value);
    void setDirectionStr(const QString& value);
    void setDirectionStr2(const QString& value);
    void setDirectionStr3(const QString& value);
    void setEpoch(const QString& value);
    void setFormatted(const QString& value);
    void setId(const QString& value);
    void setImageId(const QString& value);
    void setIp(const QString& value);
    void setPlate(const QString& value);
    void setPlateUtf8(const QString& value);
    void setSafeDate(const QString& value);
    void setState(const QString& value);
    void setStateCode(const QString& value);
    void setType(const QString& value);
    void setUuid(const QString& value);
    void setVehicleClass(const QString& value);
    void setVehicleColor(const QString& value);
    void setVehicleGenClass(const QString& value);
    void setVehicleMake(const QString& value);
    void setVehicleModel(const QString& value);
    void setWhitelist(const QString& value);
    void setContainerProcessingTime(const int& value);
    void setContainerDate(const QDateTime& value);
    void setContainerCode(const QString& value);
    void setContainerSizeCode(const QString& value);

    // Plate form for plate cameras ("alpr" in the type), container form else.
    QString toString() const;

    // Empties the identifying fields; nothing in the terminal needs it.
    void clearValues();

signals:
    // Listeners hear about a field only when its setter stores a new value, never when the same
    // value is written again.
    void confidenceChanged();
    void processingTimeChanged();
    void directionChanged();
    void idChanged();
    void multiPlateChanged();
    void roiIdChanged();
    void signalEdChanged();
    void tagChanged();
    void vehicleAccessChanged();
    void vehicleSpeedChanged();
    void blacklistChanged();
    void categoryChanged();
    void countryChanged();
    void countryCodeChanged();
    void dateChanged();
    void directionStrChanged();
    void directionStr2Changed();
    void directionStr3Changed();
    void epochChanged();
    void formattedChanged();
    void imageIdChanged();
    void ipChanged();
    void plateChanged();
    void plateUtf8Changed();
    void safeDateChanged();
    void stateChanged();
    void stateCodeChanged();
    void typeChanged();
    void utcDateChanged();
    void uuidChanged();
    void vehicleClassChanged();
    void vehicleColorChanged();
    void vehicleGenClassChanged();
    void vehicleMakeChanged();
    void vehicleModelChanged();
    void whitelistChanged();
    void containerProcessingTimeChanged();
    void containerDateChanged();
    void containerCodeChanged();
    void containerSizeCodeChanged();
    void imageChanged();
    void plateImageChanged();

private:
    // A confidence of -1 means none was parsed, and toString prints it literally as -1.
    double m_confidence = -1;
    double m_processingTime = -1;
    QString m_image;
    QString m_plateImage;
    // Dates stay null until the parser sets them, and clearValues returns them to null.
    QDateTime m_date;
    QDateTime m_utcDate;
    // -1 marks these whole-number fields as not set. A parsed -1 therefore cannot be told apart
    // from a missing value.
    int m_direction = -1;
    int m_multiPlate = -1;
    int m_roiId = -1;
    int m_signalEd = -1;
    int m_tag = -1;
    int m_vehicleAccess = -1;
    // Speed uses -3 as its not-set mark instead of -1.
    int m_vehicleSpeed = -3;
    QString m_blacklist;
    QString m_category;
    QString m_country;
    QString m_countryCode;
    QString m_directionStr;
    QString m_directionStr2;
    QString m_directionStr3;
    QString m_epoch;
    QString m_formatted;
    QString m_id;
    QString m_imageId;
    QString m_ip;
    QString m_plate;
    QString m_plateUtf8;
    QString m_safeDate;
    QString m_state;
    QString m_stateCode;
    // The camera type key, such as "alpr1" or "ccr2", which also picks the form toString uses.
    QString m_type;
    QString m_uuid;
    QString m_vehicleClass;
    QString m_vehicleColor;
    QString m_vehicleGenClass;
    QString m_vehicleMake;
    QString m_vehicleModel;
    QString m_whitelist;
    // -1 until a container camera's parser sets it; clearValues restores this value.
    int m_containerProcessingTime = -1;
    QDateTime m_containerDate;
    QString m_containerCode;
    QString m_containerSizeCode;
};

// The readings of one capture, keyed by camera type ("alpr1", "alpr2", "ccr1", "ccr2").
using ZEZReadings = QMap<QString, QSharedPointer<ZEZReading> >;

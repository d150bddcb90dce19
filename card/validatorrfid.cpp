#include "card/validatorrfid.h"

#include <QHash>
#include <QJsonValue>

ValidatorRfid::ValidatorRfid(QObject* parent)
    : QObject(parent)
{
    qRegisterMetaType<SAM*>("SAM*");
}

ValidatorRfid* ValidatorRfid::fromJson(const QJsonObject& json)
{
    if (json.contains(QStringLiteral("firmware")))
        parseInfo(json);
    if (json.contains(QStringLiteral("state")))
        parseStatus(json);
    return this;
}

void ValidatorRfid::parseInfo(const QJsonObject& json)
{
    setFirmware(json.value(QStringLiteral("firmware")).toString());
    setModel(json.value(QStringLiteral("model")).toString());
    setManufacturer(json.value(QStringLiteral("manufacturer")).toString());
    setDeviceUid(json.value(QStringLiteral("uid")).toString());
}

void ValidatorRfid::parseStatus(const QJsonObject& json)
{
    setActive(json.value(QStringLiteral("active")).toBool(false));
    setError(json.value(QStringLiteral("error")).toString());
    setState(mapState(json.value(QStringLiteral("state")).toInt(0)));
    setSlots(json.value(QStringLiteral("slots")).toArray());
    setSams(json.value(QStringLiteral("sams")).toArray());
}

bool ValidatorRfid::enabled() const
{
    return m_state == QLatin1String("Searching") || m_state == QLatin1String("CardFound");
}

void ValidatorRfid::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    emit activeChanged();
}

void ValidatorRfid::setFirmware(const QString& firmware)
{
    if (m_firmware == firmware)
        return;
    m_firmware = firmware;
    emit firmwareChanged();
}

void ValidatorRfid::setVersion(const QString& version)
{
    if (m_version == version)
        return;
    m_version = version;
    emit versionChanged();
}

void ValidatorRfid::setManufacturer(const QString& manufacturer)
{
    if (m_manufacturer == manufacturer)
        return;
    m_manufacturer = manufacturer;
    emit manufacturerChanged();
}

void ValidatorRfid::setModel(const QString& model)
{
    if (m_model == model)
        return;
    m_model = model;
    emit modelChanged();
}

void ValidatorRfid::setDeviceUid(const QString& deviceUid)
{
    if (m_deviceUid == deviceUid)
        return;
    m_deviceUid = deviceUid;
    emit deviceUidChanged();
}

void ValidatorRfid::setError(const QString& error)
{
    if (m_error == error)
        return;
    m_error = error;
    emit errorChanged();
}

void ValidatorRfid::setState(const QString& state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
    emit enabledChanged();
}

void ValidatorRfid::setSlots(const QJsonArray& array)
{
    m_slots.clear();
    for (const QJsonValue& value : array)
        m_slots.append(value.toBool(false));
    emit numberOfSlotsChanged();
}

void ValidatorRfid::setSams(const QJsonArray& array)
{
    // Released later: a caller may still hold the old first SAM while this
    // status is being handled.
    for (SAM* sam : qAsConst(m_sams))
        sam->deleteLater();
    m_sams.clear();
    for (const QJsonValue& value : array)
        m_sams.append(new SAM(value.toObject(), this));
    emit samChanged();
}

QString ValidatorRfid::mapState(int state)
{
    static const QHash<int, QString> names = {
        { 0, QStringLiteral("Init") },
        { 1, QStringLiteral("Idle") },
        { 2, QStringLiteral("Searching") },
        { 3, QStringLiteral("CardFound") },
        { 4, QStringLiteral("Updating") },
        { 5, QStringLiteral("Error") },
    };
    return names.value(state, QStringLiteral("Unknown"));
}

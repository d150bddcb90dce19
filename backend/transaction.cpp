/*
 * Implements the transaction record. The setters store a value only when it differs, the type
 * table maps each Type to its wire name in both directions, toJson and toString render the record
 * for the bus and the log, and create fills a fresh pending record with a new uuid and the current
 * time.
 */
#include "backend/transaction.h"

#include <QJsonValue>
#include <QUuid>

namespace Backend {

const QMap<Transaction::Type, QString> Transaction::TypeNames = {
    { Transaction::Issuance, QStringLiteral("ISSUANCE") },
    { Transaction::Scan, QStringLiteral("SCAN") },
    { Transaction::Collection, QStringLiteral("COLLECTION") },
    { Transaction::ErrorReport, QStringLiteral("ERROR_REPORT") },
};

Transaction::Transaction(QObject* parent) : QObject(parent) {}

void Transaction::setType(Type type)
{
    if (m_type != type)
        m_type = type;
}

void Transaction::setTimestamp(const QDateTime& timestamp)
{
    // QDateTime equality compares only the instant, so the extra time-spec test lets the same
    // moment given in UTC replace a local one; toString then logs it in the stored spec.
    if (m_timestamp != timestamp || m_timestamp.timeSpec() != timestamp.timeSpec())
        m_timestamp = timestamp;
}

void Transaction::setDeviceSerial(const QString& deviceSerial)
{
    if (m_deviceSerial != deviceSerial)
        m_deviceSerial = deviceSerial;
}

void Transaction::setCardUid(const QString& cardUid)
{
    if (m_cardUid != cardUid)
        m_cardUid = cardUid;
}

void Transaction::setUuid(const QString& uuid)
{
    if (m_uuid != uuid)
        m_uuid = uuid;
}

void Transaction::setRuzivDbId(const QString& ruzivDbId)
{
    if (m_ruzivDbId != ruzivDbId)
        m_ruzivDbId = ruzivDbId;
}

void Transaction::setErrorDetails(const QString& errorDetails)
{
    if (m_errorDetails != errorDetails)
        m_errorDetails = errorDetails;
}

QString Transaction::typeToStr(Type type)
{
    return TypeNames.value(type);
}

Transaction::Type Transaction::strToType(const QString& text)
{
    for (auto it = TypeNames.cbegin(); it != TypeNames.cend(); ++it) {
        // A case-insensitive scan of the table: "scan" or "Scan" gives Scan, and no match,
        // including an empty text, falls through to Issuance.
        if (it.value().compare(text, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return Issuance;
}

QJsonObject Transaction::toJson() const
{
    QJsonObject json;
    // A type outside the table goes out as an empty string, since typeToStr finds no name for it.
    json.insert(QStringLiteral("type"), typeToStr(m_type));
    json.insert(QStringLiteral("timestamp"),
                m_timestamp.isValid() ? m_timestamp.toUTC().toString(Qt::ISODate) : QString());
    json.insert(QStringLiteral("deviceSerial"), m_deviceSerial);
    json.insert(QStringLiteral("cardUid"), m_cardUid);
    json.insert(QStringLiteral("transactionUid"), m_uuid);
    json.insert(QStringLiteral("ruzivDbRecordId"), m_ruzivDbId);
    // Only an error report carries its text; every other type sends an explicit null, even when
    // errorDetails is set.
    json.insert(QStringLiteral("errorDetails"),
                m_type == ErrorReport ? QJsonValue(m_errorDetails) : QJsonValue(QJsonValue::Null));
    return json;
}

QString Transaction::toString() const
{
    return QStringLiteral("%1 (type=%2, cardUid=%3, created=%4)")
        .arg(m_uuid, typeToStr(m_type), m_cardUid,
             m_timestamp.isValid() ? m_timestamp.toString(Qt::ISODate) : QString());
}

Transaction::Ptr Transaction::create(Type type, const QString& deviceSerial, const QString& cardUid,
                                     const QString& errorDetails)
{
    Ptr t = Ptr::create();
    t->setType(type);
    t->setDeviceSerial(deviceSerial);
    t->setCardUid(cardUid);
    t->setErrorDetails(errorDetails);
    // The brace-less uuid goes on the wire as transactionUid and is the key that transAdd checks
    // for duplicates.
    t->setUuid(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Local time; toJson converts it to UTC, while toString logs it as stored.
    t->setTimestamp(QDateTime::currentDateTime());
    t->setRuzivDbId(QStringLiteral("0"));
    // The rest of the bookkeeping keeps its defaults: no attempts, no send or schedule time, and
    // response status 0.
    t->sendDetails().status = QStringLiteral("PENDING");
    return t;
}

} // namespace Backend

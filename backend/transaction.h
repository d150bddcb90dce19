#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace Backend {

// One card event for the card back office (a card issued, a card scanned, the
// error report of a failed pass) with its own delivery bookkeeping. Shared
// between the lane engine, the database and the delivery loop through Ptr.
class Transaction : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Type type READ type)
    Q_PROPERTY(QDateTime timestamp READ timestamp)
    Q_PROPERTY(QString deviceSerial READ deviceSerial)
    Q_PROPERTY(QString cardUid READ cardUid)
    Q_PROPERTY(QString uuid READ uuid)
    Q_PROPERTY(QString ruzivDbId READ ruzivDbId)
    Q_PROPERTY(QString errorDetails READ errorDetails)

public:
    using Ptr = QSharedPointer<Transaction>;

    // A fixed underlying type: any int read back from elsewhere is a valid value.
    enum Type : int { Issuance = 0, Scan = 1, Collection = 2, ErrorReport = 3 };
    Q_ENUM(Type)

    // Delivery bookkeeping, kept in the same database row as the event.
    struct SendDetails
    {
        QString status = QStringLiteral("PENDING"); // "PENDING", "OK" or "FAILED"
        QDateTime sendDate;                         // last attempt
        QDateTime schedDate;                        // next attempt; null once final
        int attempts = 0;
        int respStatus = 0; // HTTP status of the last attempt, 0 without an answer
        QJsonObject respData;
    };

    explicit Transaction(QObject* parent = nullptr);

    Type type() const { return m_type; }
    QDateTime timestamp() const { return m_timestamp; }
    QString deviceSerial() const { return m_deviceSerial; }
    QString cardUid() const { return m_cardUid; }
    QString uuid() const { return m_uuid; }
    QString ruzivDbId() const { return m_ruzivDbId; }
    QString errorDetails() const { return m_errorDetails; }

    void setType(Type type);
    void setTimestamp(const QDateTime& timestamp);
    void setDeviceSerial(const QString& deviceSerial);
    void setCardUid(const QString& cardUid);
    void setUuid(const QString& uuid);
    void setRuzivDbId(const QString& ruzivDbId);
    void setErrorDetails(const QString& errorDetails);

    SendDetails& sendDetails() { return m_sendDetails; }
    const SendDetails& sendDetails() const { return m_sendDetails; }

    // "ISSUANCE", "SCAN", "COLLECTION", "ERROR_REPORT"; "" for anything else.
    static QString typeToStr(Type type);
    // Case-insensitive; an unknown or empty text gives Issuance.
    static Type strToType(const QString& text);

    // The wire form: seven members, the time in UTC with "Z", "errorDetails"
    // null except in an error report. Bookkeeping never goes on the wire.
    QJsonObject toJson() const;
    // "<uuid> (type=<type>, cardUid=<uid>, created=<local time>)" for logs.
    QString toString() const;

    // A pending record with a fresh uuid, the current local time and
    // ruzivDbId "0".
    static Ptr create(Type type, const QString& deviceSerial, const QString& cardUid,
                      const QString& errorDetails);

private:
    static const QMap<Type, QString> TypeNames;

    Type m_type = Issuance;
    QDateTime m_timestamp;
    QString m_deviceSerial;
    QString m_cardUid;
    QString m_uuid;
    QString m_ruzivDbId;
    QString m_errorDetails;
    SendDetails m_sendDetails;
};

} // namespace Backend

#pragma once

#include "card/card.h"

#include <QDateTime>
#include <QList>

// The card template "DOVOr1" that the terminal reads and writes: status,
// issuing customs office, usage counter and usage log.
//
// Entries read from a card (usageLogs) and entries added by the program
// (newUsageLogs) are kept apart: only the added ones are written back, the
// reader service appends them to what the card already holds.
class ZIROd1Irid : public Card
{
public:
    // One usage-log entry.
    struct _Usage
    {
        QString type;
        QString deviceId;
        QString locationId;
        QDateTime timestamp;
        int usageCounter = 0;

        QJsonObject toJson() const;
        _Usage& fromJson(const QJsonObject& obj);
    };

    static const QString Name;

    ZIROd1Irid();
    ~ZIROd1Irid() override;

    QJsonObject data() const override;
    void setData(const QJsonObject& data) override;

    QString status() const { return m_status; }
    int customsId() const { return m_customsId; }
    int usageCounter() const { return m_usageCounter; }
    const QList<_Usage>& usageLogs() const { return m_usageLogs; }
    const QList<_Usage>& newUsageLogs() const { return m_newUsageLogs; }
    // Last entry read from the card; entries added here are never returned.
    const _Usage* lastUsage() const;

    void setStatus(const QString& status) { m_status = status; }
    void setCustomsId(int customsId) { m_customsId = customsId; }
    void incrUsageCounter(int n) { m_usageCounter += n; }

    void addUsageLog(const _Usage& usage);
    void addUsageLog(const QString& type, const QString& deviceId, const QString& locationId);

    static QSharedPointer<ZIROd1Irid> fromJson(const QJsonObject& obj);

    // Text form of a usage time stamp: local time, no fraction, no zone.
    static const QString TimestampFormat;

private:
    QString m_status = QStringLiteral("available");
    int m_customsId = 0;
    int m_usageCounter = 0;
    QList<_Usage> m_usageLogs;
    QList<_Usage> m_newUsageLogs;
};

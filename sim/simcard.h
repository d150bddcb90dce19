#pragma once

#include <QJsonObject>
#include <QSharedPointer>
#include <QString>

// A physical card of the simulated lane: its chip UID and technology, and
// what its memory holds (template name and data; both empty when blank).
struct SimCard
{
    QString uid;
    int type = 4; // MIFARE Classic 1K
    QString templateName;
    QJsonObject data;

    bool isBlank() const { return templateName.isEmpty(); }

    // The card object as the reader service sends it: uid, type, template
    // and data (null when there is none).
    QJsonObject toJson() const;
    // Keeps only the last `entries` usage-log entries (none when <= 0).
    QJsonObject toJson(int entries) const;
    // Builds a card from a card object; a missing uid stays empty.
    static SimCard fromJson(const QJsonObject& obj);
};

using SimCardPtr = QSharedPointer<SimCard>;

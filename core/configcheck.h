#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

// Decides whether a value that comes from outside (the "config/set" topic,
// the back office's configuration list, the settings file) may be stored
// under its key. The key's default gives its type; a few keys also have a
// range, where a bad value would cut the terminal off its broker, its
// device services or its settings.
class ConfigCheck
{
public:
    ConfigCheck() = delete;

    using Entry = QPair<QString, QVariant>;
    using Entries = QList<Entry>;

    struct Verdict {
        // What to store: the value as it came, a whole number given for a
        // text in its text form, or 0 or 1 given for a boolean as one.
        QVariant value;
        // Why the value is refused; empty when it is taken.
        QString refusal;

        bool accepted() const { return refusal.isEmpty(); }
    };

    // `typical` is the key's default; without one (an invalid value) only
    // the size of the value is checked.
    static Verdict check(const QString& key, const QVariant& value, const QVariant& typical);

    struct Refused {
        QString key;
        QVariant value;
        QString refusal;
    };

    // Where the entries come from. The sender of a message can send the
    // "mqtt" group again, so one refused "mqtt" value holds back the group
    // and a new host is never applied with a bad port. In the settings file
    // only the unusable value is refused: holding back its sound neighbours
    // would drop the operator's broker and login, and the next save would
    // write the defaults over them.
    enum class Source { Message, File };

    // Checks the entries, in order. Entries taken keep their order. `typical`
    // gives the default of a key.
    template <typename Typical>
    static Entries filter(const Entries& entries, Source source, Typical typical, QList<Refused>* refused);

    // The value as a log line may quote it: masked for the keys that may
    // carry a secret, and cut to a few hundred bytes.
    static QString shown(const QString& key, const QVariant& value);

    // Longest text taken, in UTF-8 bytes.
    static constexpr int MaxTextBytes = 64 * 1024;
    // Longest settings PIN: what the pad can type.
    static constexpr int MaxPinDigits = 16;
};

template <typename Typical>
ConfigCheck::Entries ConfigCheck::filter(const Entries& entries, Source source, Typical typical,
                                         QList<Refused>* refused)
{
    const QString mqttGroup = QStringLiteral("mqtt/");
    QList<Verdict> verdicts;
    bool mqttRefused = false;
    for (const Entry& entry : entries) {
        verdicts << check(entry.first, entry.second, typical(entry.first));
        if (source == Source::Message && !verdicts.last().accepted() && entry.first.startsWith(mqttGroup))
            mqttRefused = true;
    }

    Entries taken;
    for (int i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries.at(i);
        QString refusal = verdicts.at(i).refusal;
        if (refusal.isEmpty() && mqttRefused && entry.first.startsWith(mqttGroup))
            refusal = QStringLiteral("another mqtt value was refused");
        if (refusal.isEmpty())
            taken << Entry(entry.first, verdicts.at(i).value);
        else if (refused)
            *refused << Refused {entry.first, entry.second, refusal};
    }
    return taken;
}

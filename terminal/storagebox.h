#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

class Config;

// Counts the cards that the card issuer dropped into the terminal's storage
// box and tells how full the box is. The count is kept in the application's
// settings store so that it survives restarts; the capacity is read from the
// configuration on every use.
class StorageBox : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isFull READ isFull NOTIFY isFullChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int capacity READ capacity NOTIFY capacityChanged)
    Q_PROPERTY(int levelPercent READ levelPercent NOTIFY levelPercentChanged)
    Q_PROPERTY(QString level READ level NOTIFY levelChanged)

public:
    // Where the count lives: the settings store of this application.
    static const QString Organization;
    static const QString Application;
    static const QString CountKey;
    static const QString CapacityKey;
    // Used only when the configuration has no value at all for the capacity.
    static constexpr int DefaultCapacity = 250;
    // From this percentage on the box counts as full.
    static constexpr int FullPercent = 90;

    explicit StorageBox(Config& config, QObject* parent = nullptr);
    ~StorageBox() override;

    int count() const { return m_count; }
    int capacity() const;
    int levelPercent() const { return m_levelPercent; }
    bool isFull() const { return m_isFull; }
    const QString& level() const { return m_level; }

    // "OK (40%, 100 of 250)"
    QString toString() const;

public slots:
    void incrCount(int value = 1);
    void resetCount();
    // Re-reads the capacity when the configuration announces a new one.
    void onConfigChanged(const QVariantMap& changes);

signals:
    void isFullChanged();
    void countChanged();
    void capacityChanged();
    void levelPercentChanged();
    void levelChanged();

private:
    int loadCount() const;
    void storeCount(int count) const;
    void update(int count);
    void refresh();

    Config& m_config;
    int m_count = 0;
    int m_levelPercent = 0;
    bool m_isFull = false;
    QString m_level;
};

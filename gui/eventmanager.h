#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

class Config;
class Event;

// The event log: owns the entries, keeps them in "events.ini" (beside the
// executable unless a directory is given), bounds their number, drops old
// ones at start-up, and offers the settings page a filtered selection,
// newest first.
class EventManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant data READ data NOTIFY dataChanged)

public:
    static const QString FileName;
    // A load keeps the newest this many entries of the file; a push lets the
    // log grow to one more before it drops the oldest.
    static constexpr int MaxEvents = 1000;
    // Entries this many days old are dropped at start-up.
    static constexpr int PurgeDays = 30;

    explicit EventManager(Config& config, QObject* parent = nullptr);
    // `directory` holds the file; empty means the executable's directory.
    EventManager(Config& config, const QString& directory, QObject* parent = nullptr);
    ~EventManager() override;

    QVariant data() const;
    // Every entry in storage order, oldest first.
    const QList<Event*>& events() const { return m_events; }
    QString filePath() const { return m_path; }
    // The period counted from the given moment instead of the clock's.
    void applyFilterPeriod(const QString& period, const QDateTime& now);

public slots:
    void push(Event* event);
    void clear(const QDateTime& before);
    void clear();
    void applyFilter(const QString& name);
    void applyFilter(int severity);
    void applyFilter(const QDateTime& from, const QDateTime& to = QDateTime::currentDateTime());
    void applyFilterPeriod(const QString& period);

signals:
    void dataChanged();

private:
    void load();
    void warnIfUnreadable() const;
    void save();
    void updateSelection();
    void release(Event* event);

    Config& m_config;
    QString m_path;
    QList<Event*> m_events;
    QList<QObject*> m_data;
    int m_severity = 0;
    QString m_nameFilter;
    QDateTime m_from;
    QDateTime m_to;
};

/*
 * Keeps the terminal's event log in memory and in an INI file, and hands the settings screens a
 * filtered, newest-first view of it. The manager owns every Event in m_events (oldest first, the
 * file's order); m_data is only a view of those same objects, rebuilt by updateSelection after
 * each change to the entries or the filters. The constructor loads the file and then drops entries
 * older than PurgeDays. Each push or clear rewrites the whole file through save. Entries leave
 * through release, which takes them out of the view and deletes them only once control is back in
 * the event loop.
 */
#include "gui/eventmanager.h"

#include "core/config.h"
#include "core/settingsfile.h"
#include "gui/event.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>

// The log's file name, joined to the chosen directory in the constructor.
const QString EventManager::FileName = QStringLiteral("events.ini");

namespace
{
// load and save both use this QSettings array, so what save writes is what the next load reads.
const char ArrayName[] = "events";
}

EventManager::EventManager(Config& config, QObject* parent) : EventManager(config, QString(), parent) {}

EventManager::EventManager(Config& config, const QString& directory, QObject* parent)
    : QObject(parent), m_config(config)
{
    // An empty directory argument means the executable's directory, as the one-argument
    // constructor passes.
    const QString dir = directory.isEmpty() ? QCoreApplication::applicationDirPath() : directory;
    m_path = QDir(dir).filePath(FileName);
    load();
    // Purges at start-up: with PurgeDays = 30, anything stamped at or before this moment thirty
    // days ago is released. This also builds the first selection for QML.
    clear(QDateTime::currentDateTime().addDays(-PurgeDays));
}

EventManager::~EventManager()
{
    // Nothing else refers to the entries any more: no need to wait for the
    // event loop.
    qDeleteAll(m_events);
}

QVariant EventManager::data() const
{
    // The view is a QList<QObject*> so that QML can read each entry's properties through the
    // QVariant.
    return QVariant::fromValue(m_data);
}

void EventManager::load()
{
    warnIfUnreadable();
    QSettings store(m_path, QSettings::NativeFormat);
    const int n = store.beginReadArray(ArrayName);
    // Only the tail of the file is read: with 1200 stored entries, first = 200 and indices
    // 200..1199 are loaded, which are the newest 1000 because save writes oldest first.
    const int first = n > MaxEvents ? n - MaxEvents : 0;
    qInfo().noquote().nospace()
        << "[EventManager] " << QStringLiteral("Loading saved events : from=%1 to=%2").arg(first).arg(n);
    for (int i = first; i < n; ++i) {
        store.setArrayIndex(i);
        // A missing or unparsable timestamp gives an invalid QDateTime; the purge in the
        // constructor then drops that entry.
        m_events.append(new Event(store.value("category").toString(), store.value("name").toString(),
                                  store.value("desc").toString(), store.value("timestamp").toDateTime()));
    }
    store.endArray();
}

// A log that cannot be read starts empty; the next entry writes a new file.
void EventManager::warnIfUnreadable() const
{
    const QFileInfo info(m_path);
    if (!info.exists())
        return;
    if (!info.isFile() || !info.isReadable()) {
        qWarning().noquote().nospace() << "[EventManager] WARN: Cannot read event log file : " << m_path;
        return;
    }
    QSettings store(m_path, QSettings::NativeFormat);
    // Reading every key makes QSettings parse the file, so status() can report a format error
    // instead of the file silently reading as empty.
    store.allKeys();
    if (store.status() != QSettings::NoError)
        qWarning().noquote().nospace() << "[EventManager] WARN: Malformed event log file : " << m_path;
}

void EventManager::save()
{
    // The array is written again in full from m_events each time, so the file always mirrors
    // memory, including removals.
    SettingsFile::save(
        m_path, QSettings::NativeFormat,
        [this](QSettings& store) {
            store.beginWriteArray(ArrayName, m_events.size());
            for (int i = 0; i < m_events.size(); ++i) {
                const Event* event = m_events.at(i);
                store.setArrayIndex(i);
                store.setValue("category", event->category());
                store.setValue("name", event->name());
                store.setValue("desc", event->description());
                store.setValue("timestamp", event->timestamp());
            }
            store.endArray();
        },
        QStringLiteral("[EventManager]"));
}

void EventManager::release(Event* event)
{
    // QML may still hold the object until control returns to the event loop.
    m_data.removeAll(event);
    // The view is cleared of the entry first; deleteLater then waits until QML's bindings can no
    // longer reach it.
    event->deleteLater();
}

void EventManager::push(Event* event)
{
    if (!event)
        return;
    // Ownership moves to m_events; a QObject parent would otherwise delete the entry a second
    // time.
    event->setParent(nullptr);
    // With 1001 entries, the oldest is dropped before the append, so the log never holds more than
    // MaxEvents + 1 entries after a push.
    if (m_events.size() > MaxEvents)
        release(m_events.takeFirst());
    m_events.append(event);
    save();
    updateSelection();
}

void EventManager::clear(const QDateTime& before)
{
    int count = 0;
    for (auto it = m_events.begin(); it != m_events.end();) {
        const QDateTime stamp = (*it)->timestamp();
        // Entries without a valid timestamp are dropped too, as are entries stamped exactly at the
        // cut-off.
        if (!stamp.isValid() || stamp <= before) {
            release(*it);
            it = m_events.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    qInfo().noquote().nospace() << "[EventManager] "
                                << QStringLiteral("Deleted %1 event(s) older than %2")
                                       .arg(count)
                                       .arg(before.toString("yyyy-MM-dd hh:mm:ss"));
    // The file is rewritten only when something was removed; the view is rebuilt either way so QML
    // sees the current filters.
    if (count > 0)
        save();
    updateSelection();
}

void EventManager::clear()
{
    // An empty log skips the file write and the dataChanged signal.
    if (m_events.isEmpty())
        return;
    for (Event* event : qAsConst(m_events))
        release(event);
    m_events.clear();
    save();
    updateSelection();
}

void EventManager::applyFilter(const QString& name)
{
    qInfo().noquote().nospace() << "[EventManager] Filtering : name=" << name;
    m_nameFilter = name;
    updateSelection();
}

void EventManager::applyFilter(int severity)
{
    qInfo().noquote().nospace() << "[EventManager] Filtering : severity=" << severity;
    m_severity = severity;
    updateSelection();
}

void EventManager::applyFilter(const QDateTime& from, const QDateTime& to)
{
    qInfo().noquote().nospace() << "[EventManager] Filtering : from=" << from.toString(Qt::TextDate)
                                << " to=" << to.toString(Qt::TextDate);
    m_from = from;
    m_to = to;
    updateSelection();
}

void EventManager::applyFilterPeriod(const QString& period)
{
    applyFilterPeriod(period, QDateTime::currentDateTime());
}

// Each known period becomes a from/to pair: "Yesterday" on any day runs from 00:00 to 23:59:59 of
// the day before. Text that matches no period leaves both bounds invalid, and updateSelection then
// applies no date bound at all.
void EventManager::applyFilterPeriod(const QString& period, const QDateTime& now)
{
    qInfo().noquote().nospace() << "[EventManager] Filtering (period) : " << period;
    const QDate today = now.date();
    QDateTime from;
    QDateTime to;
    if (period == QLatin1String("Last hour")) {
        from = now.addSecs(-3600);
        to = now;
    } else if (period == QLatin1String("Last 2 hours")) {
        from = now.addSecs(-7200);
        to = now;
    } else if (period == QLatin1String("Last 5 hours")) {
        from = now.addSecs(-18000);
        to = now;
    } else if (period == QLatin1String("Today")) {
        from = QDateTime(today, QTime(0, 0));
        to = QDateTime(today, QTime(23, 59, 59));
    } else if (period == QLatin1String("Yesterday")) {
        from = QDateTime(today.addDays(-1), QTime(0, 0));
        to = QDateTime(today.addDays(-1), QTime(23, 59, 59));
    } else if (period == QLatin1String("Last week")) {
        from = QDateTime(today.addDays(-7), QTime(0, 0));
        to = now;
    } else if (period == QLatin1String("Last month")) {
        // QDate::addMonths falls back to the last valid day, so on 31 March the period starts on
        // the last day of February.
        from = QDateTime(today.addMonths(-1), QTime(0, 0));
        to = now;
    }
    applyFilter(from, to);
}

void EventManager::updateSelection()
{
    QList<Event*> kept;
    for (Event* event : qAsConst(m_events)) {
        const QDateTime stamp = event->timestamp();
        // An invalid bound leaves that side of the range open.
        if (m_from.isValid() && stamp < m_from)
            continue;
        if (m_to.isValid() && stamp > m_to)
            continue;
        // The name filter is a case-insensitive substring match; an empty filter keeps every name.
        if (!m_nameFilter.isEmpty() && !event->name().contains(m_nameFilter, Qt::CaseInsensitive))
            continue;
        kept.append(event);
    }
    // Newest first; the log itself stays in storage order.
    std::sort(kept.begin(), kept.end(),
              [](const Event* a, const Event* b) { return a->timestamp() > b->timestamp(); });
    m_data.clear();
    for (Event* event : qAsConst(kept))
        m_data.append(event);
    emit dataChanged();
}

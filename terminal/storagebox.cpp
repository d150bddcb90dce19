/*
 * Keeps a persistent count of the cards dropped into the storage box and derives a fill
 * percentage, a level text and a full flag from that count and the configured capacity. The
 * constructor loads the stored count. incrCount, resetCount and onConfigChanged all funnel into
 * update, which writes the store and emits countChanged only when the count really changes, then
 * always calls refresh. refresh recomputes each derived value and emits its signal only when that
 * value differs.
 */
#include "terminal/storagebox.h"

#include "core/config.h"
#include "core/settingsfile.h"
#include "core/utils.h"

#include <QDebug>
#include <QSettings>

#include <limits>

namespace {

const char* const Prefix = "[StorageBox] ";

} // namespace

const QString StorageBox::Organization = QStringLiteral("zarn");
const QString StorageBox::Application = QStringLiteral("kvet-terminal-ui");
const QString StorageBox::CountKey = QStringLiteral("storageBox/count");
const QString StorageBox::CapacityKey = QStringLiteral("terminal/storageBoxCapacity");

StorageBox::StorageBox(Config& config, QObject* parent)
    : QObject(parent), m_config(config)
{
    // The stored value is already in the store: only the derived values need
    // computing, nothing is written back.
    m_count = loadCount();
    refresh();
}

StorageBox::~StorageBox() = default;

int StorageBox::capacity() const
{
    // An absent key gives the default of 250. A present but non-numeric value converts to 0, which
    // refresh warns about and reads as 0%.
    const QVariant value = m_config.get(CapacityKey);
    if (!value.isValid())
        return DefaultCapacity;
    return value.toInt();
}

QString StorageBox::toString() const
{
    return QStringLiteral("%1 (%2%, %3 of %4)").arg(m_level).arg(m_levelPercent).arg(m_count).arg(capacity());
}

void StorageBox::incrCount(int value)
{
    // A count is never negative and never wraps around.
    const qint64 next = qBound<qint64>(0, qint64(m_count) + value, std::numeric_limits<int>::max());
    update(int(next));
}

void StorageBox::resetCount()
{
    update(0);
}

void StorageBox::onConfigChanged(const QVariantMap& changes)
{
    if (!changes.contains(CapacityKey))
        return;
    // Emitted whenever the key is among the changes, even if its value is the same; update with
    // the unchanged count writes nothing and only refreshes.
    emit capacityChanged();
    update(m_count);
}

int StorageBox::loadCount() const
{
    QSettings settings(Organization, Application);
    const QVariant value = settings.value(CountKey);
    if (!value.isValid())
        return 0;

    bool ok = false;
    const int count = value.toInt(&ok);
    // A non-numeric or negative stored value starts the count at 0, but the bad value stays in the
    // store until the next write.
    if (!ok || count < 0) {
        qWarning().noquote().nospace() << Prefix << "WARN: Invalid stored card count : "
                                       << value.toString() << ". Starting from 0";
        return 0;
    }
    return count;
}

void StorageBox::storeCount(int count) const
{
    // The store may hold other keys of the application: they are kept.
    const QString path = QSettings(Organization, Application).fileName();
    SettingsFile::save(
        path, QSettings::NativeFormat,
        [&](QSettings& settings) {
            SettingsFile::copyKeys(path, QSettings::NativeFormat, settings);
            // Set after the copy, so the new count replaces whatever count was copied from the
            // file.
            settings.setValue(CountKey, count);
        },
        QStringLiteral("[StorageBox]"));
}

void StorageBox::update(int count)
{
    if (count != m_count) {
        m_count = count;
        storeCount(count);
        emit countChanged();
    }
    // Runs even when the count is unchanged, since the capacity may have changed.
    refresh();
}

void StorageBox::refresh()
{
    // 64-bit arithmetic: a large count times 100 must not overflow, and a
    // capacity that is zero or negative gives no meaningful share.
    const QVariant configured = m_config.get(CapacityKey);
    // Starts as true so that an absent capacity, served by the default, raises no warning.
    bool ok = true;
    if (configured.isValid())
        configured.toInt(&ok);
    if (!ok || capacity() < 0)
        qWarning().noquote().nospace() << Prefix << "WARN: Invalid storage box capacity : "
                                       << configured.toString() << ". Fill level reads 0%";

    const int c = capacity();
    // Worked: 100 cards in a capacity of 250 give 10000 / 250 = 40. 99 cards give 39, since the
    // division truncates. 300 cards give 120, so the share can exceed 100.
    const int percent = c > 0
        ? int(qMin<qint64>(qint64(m_count) * 100 / c, std::numeric_limits<int>::max()))
        : 0;

    if (percent != m_levelPercent) {
        m_levelPercent = percent;
        emit levelPercentChanged();
    }

    const QString level = Utils::levelToStr(percent);
    if (level != m_level) {
        m_level = level;
        emit levelChanged();
    }

    // With a capacity of 250, 225 cards give exactly 90 and count as full, while 224 cards give
    // 89.
    const bool full = percent >= FullPercent;
    if (full != m_isFull) {
        m_isFull = full;
        emit isFullChanged();
    }
}

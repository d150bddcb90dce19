#include "core/config.h"

#include "core/configcheck.h"
#include "core/settingsfile.h"
#include "core/utils.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QPair>
#include <QRegularExpression>
#include <QSettings>

namespace
{

const QString Rule = QString(60, QLatin1Char('-'));

// Where the password lies in a URL's text ("scheme://user:password@host"):
// start and length, a length of 0 when it carries none. The user info ends
// at the last "@" before the path, query or fragment, so a password with an
// unencoded "@" is covered whole.
QPair<int, int> urlPassword(const QString& text)
{
    const int scheme = text.indexOf(QLatin1String("://"));
    if (scheme <= 0)
        return {0, 0};
    const int from = scheme + 3;
    int end = text.size();
    for (const QChar c : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const int at = text.indexOf(c, from);
        if (at >= 0 && at < end)
            end = at;
    }
    const int at = end > from ? text.lastIndexOf(QLatin1Char('@'), end - 1) : -1;
    if (at < from)
        return {0, 0};
    const int colon = text.indexOf(QLatin1Char(':'), from);
    if (colon < 0 || colon > at)
        return {0, 0};
    return {colon + 1, at - colon - 1};
}

// Masks the value in place; true when it was changed.
bool maskInPlace(const QString& key, QVariant& value)
{
    if (Config::isSecret(key)) {
        if (value.toString().isEmpty())
            return false;
        value = Config::Mask;
        return true;
    }
    if (value.userType() != QMetaType::QString)
        return false;
    QString text = value.toString();
    const QPair<int, int> password = urlPassword(text);
    if (password.second <= 0)
        return false;
    value = text.replace(password.first, password.second, Config::Mask);
    return true;
}

} // namespace

const QString Config::Mask = QStringLiteral("********");

Config::Config(const QString& filename, const QVariantMap& defaults, QObject* parent)
    : QObject(parent), m_filename(filename), m_values(defaults)
{
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        m_defaults.insert(it.key(), it.value());

    if (!QFileInfo::exists(m_filename)) {
        qWarning().noquote().nospace() << "[Config] Creating default config file : " << m_filename;
        save();
    } else {
        warnIfEmpty();
    }

    load();
    m_started = true;

    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &Config::onFileChanged);
    watch();
}

QString Config::filename() const
{
    return m_filename;
}

QDateTime Config::lastModified() const
{
    const QFileInfo info(m_filename);
    if (!info.exists())
        return QDateTime();
    return info.lastModified();
}

QVariantMap Config::defaults()
{
    QVariantMap result;
    for (const QString& key : m_defaults.uniqueKeys())
        result.insert(key, m_defaults.value(key));
    return result;
}

QVariant Config::get(const QString& key) const
{
    if (m_overrides.contains(key))
        return m_overrides.value(key); // the newest entry
    if (m_values.contains(key))
        return m_values.value(key);
    return m_defaults.value(key);
}

QStringList Config::keys() const
{
    return m_values.keys();
}

bool Config::contains(const QVariantMap& map, const QString& pattern)
{
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QRegularExpression re(pattern);
        if (!re.isValid())
            return false;
        if (re.match(it.key()).hasMatch())
            return true;
    }
    return false;
}

void Config::print() const
{
    const QStringList all = keys();
    int width = 0;
    for (const QString& key : all)
        width = qMax(width, key.size());

    qInfo().noquote().nospace() << "[Config] " << Rule;
    qInfo().noquote().nospace() << "[Config]  SETTINGS (" << m_filename << ")";
    qInfo().noquote().nospace() << "[Config] " << Rule;
    for (const QString& key : all) {
        const QString value = maskedValue(key, get(key)).toString();
        qInfo().noquote().nospace()
            << QStringLiteral("[Config]  %1 : %2").arg(key.leftJustified(width), value);
    }
    qInfo().noquote().nospace() << "[Config] " << Rule;

    for (const QString& line : qAsConst(m_startRefusals))
        qWarning().noquote().nospace() << line;
    m_startRefusals.clear();
}

bool Config::isSecret(const QString& key)
{
    return key == QLatin1String("mqtt/password") || key == QLatin1String("gui/settingsPin");
}

QVariant Config::maskedValue(const QString& key, const QVariant& value)
{
    QVariant out = value;
    maskInPlace(key, out);
    return out;
}

QVariantMap Config::masked(const QVariantMap& values)
{
    QVariantMap out = values;
    for (auto it = out.begin(); it != out.end(); ++it)
        maskInPlace(it.key(), it.value());
    return out;
}

QJsonObject Config::maskedJson(const QJsonObject& groups)
{
    QJsonObject out = groups;
    for (auto group = out.begin(); group != out.end(); ++group) {
        if (!group.value().isObject())
            continue;
        QJsonObject members = group.value().toObject();
        bool changed = false;
        for (auto name = members.begin(); name != members.end(); ++name) {
            QVariant value = name.value().toVariant();
            if (maskInPlace(group.key() + QLatin1Char('/') + name.key(), value)) {
                name.value() = QJsonValue::fromVariant(value);
                changed = true;
            }
        }
        if (changed)
            group.value() = members;
    }
    return out;
}

bool Config::isMaskedValue(const QString& key, const QVariant& value)
{
    const QString text = value.toString();
    if (isSecret(key))
        return text == Mask;
    if (value.userType() != QMetaType::QString)
        return false;
    const QPair<int, int> password = urlPassword(text);
    return password.second > 0 && text.midRef(password.first, password.second) == Mask;
}

void Config::addOverrides(const QVariantMap& overrides)
{
    for (auto it = overrides.cbegin(); it != overrides.cend(); ++it)
        m_overrides.insert(it.key(), it.value());
}

void Config::addDefaults(const QVariantMap& defaults)
{
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        m_defaults.insert(it.key(), it.value());
}

QJsonObject Config::toJson() const
{
    QMap<QString, QVariantMap> groups;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it) {
        const QStringList parts = it.key().split(QLatin1Char('/'));
        if (parts.size() < 2)
            continue; // an entry outside any group has no place in the document
        groups[parts.at(0)].insert(parts.at(1), it.value());
    }

    QJsonObject json;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        json.insert(it.key(), QJsonObject::fromVariantMap(it.value()));
    return json;
}

Config& Config::fromJson(const QJsonObject& json)
{
    QVariantMap flat;
    for (auto group = json.constBegin(); group != json.constEnd(); ++group) {
        if (!group.value().isObject())
            continue;
        const QJsonObject members = group.value().toObject();
        for (auto name = members.constBegin(); name != members.constEnd(); ++name) {
            // JSON numbers are taken as floating-point values, whatever their
            // form; null is an invalid value (the settings file writes it as
            // such, not as a serialised null pointer).
            const QJsonValue value = name.value();
            flat.insert(group.key() + QLatin1Char('/') + name.key(),
                        value.isDouble() ? QVariant(value.toDouble())
                                         : value.isNull() ? QVariant() : value.toVariant());
        }
    }

    QList<QPair<QString, QVariant>> known;
    for (auto it = flat.cbegin(); it != flat.cend(); ++it) {
        if (!m_values.contains(it.key())) {
            qWarning().noquote().nospace() << "[Config] WARN: Ignoring unknown configuration key : "
                                           << Utils::excerpt(it.key().toUtf8());
            continue;
        }
        known << qMakePair(it.key(), it.value());
    }

    QVariantMap changes;
    for (const auto& entry : checked(known, ConfigCheck::Source::Message,
                                     QStringLiteral("[Config] WARN: Refused configuration value : "))) {
        if (m_values.value(entry.first) == entry.second)
            continue;
        m_values.insert(entry.first, entry.second);
        changes.insert(entry.first, entry.second);
    }

    if (!changes.isEmpty()) {
        save();
        emit configChanged(changes);
    }
    return *this;
}

void Config::set(const QString& key, const QVariant& value)
{
    if (m_values.contains(key) && m_values.value(key) == value)
        return;

    m_overrides.remove(key);
    m_values.insert(key, value);
    emit configChanged(QVariantMap{{key, value}});
    save();
}

void Config::setChecked(const QList<QPair<QString, QVariant>>& entries)
{
    for (const auto& entry : checked(entries, ConfigCheck::Source::Message,
                                     QStringLiteral("[Config] WARN: Refused configuration value : ")))
        set(entry.first, entry.second);
}

QList<QPair<QString, QVariant>> Config::checked(const QList<QPair<QString, QVariant>>& entries,
                                                ConfigCheck::Source source, const QString& prefix,
                                                const QString& suffix) const
{
    QList<ConfigCheck::Refused> refused;
    const auto taken = ConfigCheck::filter(
        entries, source, [this](const QString& key) { return m_defaults.value(key); }, &refused);
    for (const ConfigCheck::Refused& item : qAsConst(refused)) {
        const QString line = prefix + Utils::excerpt(item.key.toUtf8()) + QLatin1Char('=')
                           + ConfigCheck::shown(item.key, item.value) + QStringLiteral(" (") + item.refusal
                           + QLatin1Char(')') + suffix;
        // Before the log is up a warning would reach only the default output.
        if (!m_started)
            m_startRefusals << line;
        else
            qWarning().noquote().nospace() << line;
    }
    return taken;
}

QVariantMap Config::readFile()
{
    QVariantMap changes;

    const QFileInfo info(m_filename);
    if (!info.exists())
        return changes;
    if (!info.isFile() || !info.isReadable()) {
        qWarning().noquote().nospace() << "[Config] WARN: Cannot read config file : " << m_filename;
        return changes;
    }

    QSettings settings(m_filename, QSettings::IniFormat);
    // The settings class parses the sections only when they are asked for:
    // a fault inside one shows in the status after the keys were taken.
    const QStringList fileKeys = settings.allKeys();
    if (settings.status() != QSettings::NoError) {
        // A half-saved or mistyped file must not replace working values, and
        // what the parser made of it is no key of ours.
        const bool malformed = settings.status() == QSettings::FormatError;
        qWarning().noquote().nospace() << "[Config] WARN: " << (malformed ? "Malformed" : "Cannot read")
                                       << " config file : " << m_filename;
        // At start there are no values of the file's yet, only the defaults.
        qWarning().noquote().nospace()
            << "[Config] WARN: " << (m_started ? "Keeping the current values" : "Using the default values");
        if (malformed)
            m_fileBroken = true;
        return changes;
    }
    m_fileBroken = false;

    // What differs is checked, and what is unusable by itself ("abc" equals
    // true). Each value stands alone: its sound neighbours are used, so the
    // next save writes the operator's values back, not the defaults.
    QList<QPair<QString, QVariant>> read;
    for (const QString& key : fileKeys) {
        const QVariant value = settings.value(key);
        if (!m_values.contains(key) || m_values.value(key) != value
            || !ConfigCheck::check(key, value, m_defaults.value(key)).accepted())
            read << qMakePair(key, value);
    }
    // An unusable value falls back to the default at start and keeps the
    // current value later, as a malformed file does.
    const auto usable = checked(
        read, ConfigCheck::Source::File, QStringLiteral("[Config] WARN: Unusable value in config file : "),
        !m_started ? QStringLiteral(", using the default") : QStringLiteral(", keeping the current value"));
    for (const auto& entry : usable) {
        const QString& key = entry.first;
        const QVariant& value = entry.second;
        if (!m_values.contains(key))
            m_values.insert(key, QVariant());
        // The file's text is converted to the stored value's type here, so
        // "2" equals 2 and "true" equals true.
        if (m_values.value(key) == value)
            continue;
        m_values.insert(key, value);
        changes.insert(key, value);
    }
    return changes;
}

void Config::load()
{
    const QVariantMap changes = readFile();
    if (!changes.isEmpty())
        emit configChanged(changes);
}

void Config::onFileChanged(const QString&)
{
    const QVariantMap changes = readFile();
    if (!changes.isEmpty()) {
        emit configFileChanged();
        emit configChanged(changes);
    }
    // An editor that replaced the file leaves the old inode watched, or none.
    watch();
}

void Config::save()
{
    // Our own write must not come back as an outside change.
    if (!m_watcher.files().isEmpty())
        m_watcher.removePath(m_filename);

    if (m_fileBroken)
        keepBrokenFile();

    SettingsFile::save(
        m_filename, QSettings::IniFormat,
        [this](QSettings& settings) {
            for (auto it = m_values.cbegin(); it != m_values.cend(); ++it)
                settings.setValue(it.key(), it.value());
        },
        QStringLiteral("[Config]"));

    watch();
}

// The operator's broken file may hold the only copy of a change: it is kept
// beside, and the save starts from an empty file so none of its lines come
// back through the settings class.
void Config::keepBrokenFile()
{
    m_fileBroken = false;
    const QString bad = m_filename + QStringLiteral(".bad");
    QFile::remove(bad);
    if (QFile::rename(m_filename, bad) || (QFile::copy(m_filename, bad) && QFile::remove(m_filename))) {
        qWarning().noquote().nospace() << "[Config] WARN: Malformed config file kept as : " << bad;
        return;
    }
    // Written over all the same: the store's values must persist.
    qWarning().noquote().nospace() << "[Config] WARN: Cannot keep the malformed config file as : " << bad;
}

// An emptied file (a save cut short on a full disk, say) holds none of the
// operator's settings: the defaults run the lane until it is mended.
void Config::warnIfEmpty() const
{
    const QFileInfo info(m_filename);
    if (info.isFile() && info.size() == 0)
        qWarning().noquote().nospace() << "[Config] WARN: Config file is empty, using the defaults : " << m_filename;
}

void Config::watch()
{
    if (!m_watcher.files().isEmpty())
        m_watcher.removePath(m_filename);
    if (QFileInfo::exists(m_filename))
        m_watcher.addPath(m_filename);
}

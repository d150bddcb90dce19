#include "core/config.h"

#include "core/configcheck.h"
#include "core/settingsfile.h"
#include "core/utils.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>
#include <QPair>
#include <QRegularExpression>
#include <QSettings>

namespace
{

const QString Rule = QString(60, QLatin1Char('-'));

bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// Where a URL's password lies in a text: start and length.
struct UrlPassword {
    int start = 0;
    int length = 0;
};

// The password of the user info of the authority that begins at `authority`
// ("user:password@host"), a length of 0 when it carries none. The authority
// ends at the first "/", "?" or "#"; its user info ends at the last "@"
// within it, so a password with an unencoded "@" is covered whole. Every
// search stays within the authority: a text of many URLs costs no more than
// its length.
UrlPassword authorityPassword(const QString& text, int authority)
{
    UrlPassword found;
    const QChar* const data = text.constData();
    int end = authority;
    for (const int size = text.size(); end < size; ++end) {
        const QChar c = data[end];
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#'))
            break;
    }
    const int at = text.midRef(authority, end - authority).lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return found;
    const int colon = text.midRef(authority, at).indexOf(QLatin1Char(':'));
    if (colon < 0)
        return found;
    found.start = authority + colon + 1;
    found.length = at - colon - 1;
    return found;
}

// True when the text begins with a scheme and "://" ("tcp://...").
bool startsWithScheme(const QString& text)
{
    const QChar* const data = text.constData();
    const int size = text.size();
    if (size == 0 || !isAsciiLetter(data[0]))
        return false;
    int end = 1;
    while (end < size
           && (isAsciiLetter(data[end]) || (data[end] >= QLatin1Char('0') && data[end] <= QLatin1Char('9'))
               || data[end] == QLatin1Char('+') || data[end] == QLatin1Char('-') || data[end] == QLatin1Char('.')))
        ++end;
    return text.midRef(end, 3) == QLatin1String("://");
}

// Calls `visit` with the password of every URL in the text
// ("scheme://user:password@host"), in order; none overlap. A "://" at the
// text's start has no scheme: it starts no URL, but the text goes on. The value
// of a URL key is a URL whole: unless it starts with a scheme
// ("user:pw@host:502", "user:pw@host:502/a://b"), or when it starts with "//"
// or "://", it begins with its authority, whatever comes later in it.
template <typename Visit>
void visitUrlPasswords(const QString& text, bool urlValue, Visit visit)
{
    const QLatin1String separator("://");
    int from = 0;
    if (urlValue) {
        int authority = -1;
        if (text.startsWith(separator))
            authority = separator.size();
        else if (text.startsWith(QLatin1String("//")))
            authority = 2;
        else if (!startsWithScheme(text))
            authority = 0;
        if (authority >= 0) {
            const UrlPassword password = authorityPassword(text, authority);
            if (password.length > 0)
                visit(password);
            from = authority;
        }
    }
    while (from < text.size()) {
        const int scheme = text.indexOf(separator, from);
        if (scheme < 0)
            return;
        // On from the authority, not its end: an authority that ends in ":"
        // may end where the next "://" begins.
        from = scheme + separator.size();
        if (scheme == 0)
            continue;
        const UrlPassword password = authorityPassword(text, from);
        if (password.length > 0)
            visit(password);
    }
}

// The values of these keys are URLs.
bool isUrlKey(const QString& key)
{
    return !Config::isSecret(key)
        && (key.endsWith(QLatin1String("/url")) || key.startsWith(QLatin1String("cameras/alpr"))
            || key.startsWith(QLatin1String("cameras/ccr")));
}

// Masks the password of every URL in the text; true when one was masked.
// The masked text is built anew: replacing in place would move the rest of
// a long text once for each password.
bool maskUrlPasswords(QString& text, bool urlValue = false)
{
    QString masked;
    int copied = 0;
    bool changed = false;
    visitUrlPasswords(text, urlValue, [&](const UrlPassword& password) {
        if (text.midRef(password.start, password.length) == Config::Mask)
            return;
        if (!changed)
            masked.reserve(text.size());
        changed = true;
        masked.append(text.midRef(copied, password.start - copied));
        masked.append(Config::Mask);
        copied = password.start + password.length;
    });
    if (!changed)
        return false;
    masked.append(text.midRef(copied));
    text = masked;
    return true;
}

// Keys whose value may carry a secret: the secrets themselves, and the URLs
// (their user info).
bool mayCarrySecret(const QString& key)
{
    return Config::isSecret(key) || isUrlKey(key);
}

// The value of the key reads as the mask whole: a secret, or what is not
// text of a key that may carry one (a list could hold the password anywhere).
bool hiddenWhole(const QString& key, bool text)
{
    return Config::isSecret(key) || (!text && mayCarrySecret(key));
}

QJsonValue maskedJsonValue(const QJsonValue& value, const QString& group);

// Masks the value in place; true when it was changed.
bool maskInPlace(const QString& key, QVariant& value)
{
    const bool text = value.userType() == QMetaType::QString;
    // No value, or an empty text: nothing to hide.
    if (!value.isValid() || value.userType() == QMetaType::Nullptr || (text && value.toString().isEmpty()))
        return false;
    if (hiddenWhole(key, text)) {
        if (text && value.toString() == Config::Mask)
            return false;
        value = Config::Mask;
        return true;
    }
    if (text) {
        QString masked = value.toString();
        if (!maskUrlPasswords(masked, isUrlKey(key)))
            return false;
        value = masked;
        return true;
    }
    switch (value.userType()) {
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        const QJsonValue json = QJsonValue::fromVariant(value);
        const QJsonValue masked = maskedJsonValue(json, QString());
        if (masked == json)
            return false;
        value = masked.toVariant();
        return true;
    }
    default:
        return false;
    }
}

// A text, the value of `key` when that is known.
QJsonValue maskedJsonText(const QJsonValue& value, const QString& key)
{
    QString text = value.toString();
    return maskUrlPasswords(text, isUrlKey(key)) ? QJsonValue(text) : value;
}

// `group`: the name of the member that holds this value, so the group of its
// own members' keys ("mqtt" for {"password": ...}).
QJsonValue maskedJsonValue(const QJsonValue& value, const QString& group)
{
    if (value.isString())
        return maskedJsonText(value, QString());
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = maskedJsonValue(*it, QString());
        return array;
    }
    if (!value.isObject())
        return value;

    QJsonObject object = value.toObject();
    // A configuration entry, {"name": key, "value": ...}. Without a key as
    // its name there is no telling what the value is: it is hidden whole.
    const bool entry = object.contains(QStringLiteral("name")) && object.contains(QStringLiteral("value"));
    const QJsonValue entryName = object.value(QStringLiteral("name"));
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString name = it.key();
        const bool entryValue = entry && name == QLatin1String("value");
        QString key;
        if (entryValue)
            key = entryName.toString();
        else if (name.contains(QLatin1Char('/')))
            key = name;
        else if (!group.isEmpty())
            key = group + QLatin1Char('/') + name;
        const QJsonValue member = it.value();
        const bool nothing = member.isNull() || member.isUndefined() || member == QJsonValue(QString());
        const bool unnamed = entryValue && !entryName.isString();
        if (!nothing && (unnamed || (!key.isEmpty() && hiddenWhole(key, member.isString()))))
            it.value() = Config::Mask;
        else if (member.isString())
            it.value() = maskedJsonText(member, key);
        else
            it.value() = maskedJsonValue(member, name);
    }
    return object;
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
    return maskedJsonValue(groups, QString()).toObject();
}

QJsonValue Config::maskedBody(const QJsonValue& body)
{
    return maskedJsonValue(body, QString());
}

QString Config::maskedText(const QString& text)
{
    QString masked = text;
    maskUrlPasswords(masked);
    return masked;
}

QString Config::shownUrl(const QUrl& url, QUrl::FormattingOptions options)
{
    QString shown = url.toDisplayString(options);
    maskUrlPasswords(shown, true);
    return shown;
}

bool Config::isMaskedValue(const QString& key, const QVariant& value)
{
    if (value.userType() != QMetaType::QString)
        return false;
    const QString text = value.toString();
    if (mayCarrySecret(key) && text == Mask)
        return true;
    bool masked = false;
    visitUrlPasswords(text, isUrlKey(key), [&](const UrlPassword& password) {
        masked = masked || text.midRef(password.start, password.length) == Mask;
    });
    return masked;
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
        QStringLiteral("[Config]"), SettingsFile::Access::OwnerOnly); // the PIN and the passwords

    watch();
}

// The operator's broken file may hold the only copy of a change: it is kept
// beside the file its links lead to. The save then writes the store's values
// through the links, from an empty file, so none of its lines come back; a
// copy leaves the file in place, with its mode, until the save replaces it.
void Config::keepBrokenFile()
{
    m_fileBroken = false;
    const QString file = SettingsFile::resolve(m_filename);
    const QString bad = (file.isEmpty() ? m_filename : file) + QStringLiteral(".bad");
    if (!file.isEmpty()) {
        QFile::remove(bad);
        if (QFile::copy(file, bad) || QFile::rename(file, bad)) {
            qWarning().noquote().nospace() << "[Config] WARN: Malformed config file kept as : " << bad;
            return;
        }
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

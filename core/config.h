#pragma once

#include "core/configcheck.h"

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QJsonObject>
#include <QJsonValue>
#include <QMultiMap>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

// The process's one configuration store: command-line overrides over the
// values of the settings file over the built-in defaults. Keys are
// "group/name"; only the stored values are ever written to the file.
class Config : public QObject
{
    Q_OBJECT
public:
    Config(const QString& filename, const QVariantMap& defaults, QObject* parent = nullptr);

    QString filename() const;
    QDateTime lastModified() const;
    QVariantMap defaults();

    QVariant get(const QString& key) const;
    QStringList keys() const;

    // True when the pattern matches anywhere in at least one key of the map.
    static bool contains(const QVariantMap& map, const QString& pattern);

    void print() const;

    // The one place that decides what is secret, for logs and the published
    // configuration. A non-empty password or settings PIN reads as the mask
    // whole; so does anything but text of a URL or camera key. A URL keeps
    // scheme, user, host, port and path, and only the password of its user
    // info reads as the mask, whatever the key; so does the password of a
    // URL key's value that does not start with a scheme
    // ("user:password@host:502", also with a "://" later in it).
    static const QString Mask;
    static bool isSecret(const QString& key);
    static QVariant maskedValue(const QString& key, const QVariant& value);
    static QVariantMap masked(const QVariantMap& values);
    // The same over a document of groups ({"mqtt": {"password": ...}}).
    static QJsonObject maskedJson(const QJsonObject& groups);
    // A JSON body or answer as logged, masked by key: a member named by a
    // key ("mqtt/password") or by its name within a group's object, the
    // "value" of an entry {"name": key, "value": ...}, and the password of
    // every URL in a text.
    static QJsonValue maskedBody(const QJsonValue& body);
    // Free text as logged (an error text, say): the password of every URL
    // in it reads as the mask.
    static QString maskedText(const QString& text);
    // A parsed URL as logged: its display form (no password by default),
    // with the password masked where a parser that found no authority
    // ("user:pw@host/x//y" reads as scheme "user" and a path) kept it.
    static QString shownUrl(const QUrl& url, QUrl::FormattingOptions options = QUrl::RemovePassword);
    // True when the value only repeats the mask where a secret stood (a tool
    // that writes the published configuration back): the stored one stays.
    static bool isMaskedValue(const QString& key, const QVariant& value);

    // Multi-insert: a key given again shadows the earlier entry.
    void addOverrides(const QVariantMap& overrides);
    void addDefaults(const QVariantMap& defaults);

    QJsonObject toJson() const;
    Config& fromJson(const QJsonObject& json);

    void set(const QString& key, const QVariant& value);
    // Values from outside (the back office's configuration list): each
    // entry is checked against its key first; refused ones are logged and
    // left out, the others are set in order.
    void setChecked(const QList<QPair<QString, QVariant>>& entries);

    void load();
    void save();

signals:
    void configChanged(QVariantMap changes);
    void configFileChanged();

private slots:
    void onFileChanged(const QString& path);

private:
    QVariantMap readFile();
    void keepBrokenFile();
    void warnIfEmpty() const;
    void watch();
    // Entries of one message or of the file that may be stored; each other
    // one is logged as the prefix, the key and value, why, and the suffix.
    QList<QPair<QString, QVariant>> checked(const QList<QPair<QString, QVariant>>& entries,
                                            ConfigCheck::Source source, const QString& prefix,
                                            const QString& suffix = QString()) const;

    QString m_filename;
    QVariantMap m_values;
    QMultiMap<QString, QVariant> m_defaults;
    QMultiMap<QString, QVariant> m_overrides;
    QFileSystemWatcher m_watcher;
    // The file last read did not parse: the next save first moves it aside.
    bool m_fileBroken = false;
    // The first reading (at construction) is over; until then unusable
    // values of the file are logged by the first print, once the log is up.
    bool m_started = false;
    mutable QStringList m_startRefusals;
};

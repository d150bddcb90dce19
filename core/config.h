#pragma once

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QJsonObject>
#include <QMultiMap>
#include <QObject>
#include <QStringList>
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

    // The password and the settings PIN never reach a log: a non-empty
    // value of those keys reads "********" in the returned copy.
    static bool isSecret(const QString& key);
    static QVariantMap masked(const QVariantMap& values);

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
    void watch();
    // Entries of one message that may be stored; each other one is logged
    // as the prefix, the key and value, why, and the suffix.
    QList<QPair<QString, QVariant>> checked(const QList<QPair<QString, QVariant>>& entries, const QString& prefix,
                                            const QString& suffix = QString()) const;

    QString m_filename;
    QVariantMap m_values;
    QMultiMap<QString, QVariant> m_defaults;
    QMultiMap<QString, QVariant> m_overrides;
    QFileSystemWatcher m_watcher;
    // The file last read did not parse: the next save first moves it aside.
    bool m_fileBroken = false;
    // Unusable values of the file at start, logged once the log is up (by
    // the first print).
    bool m_starting = false;
    mutable QStringList m_startRefusals;
};

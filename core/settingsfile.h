#pragma once

#include <QSettings>
#include <QString>

#include <functional>

// Saves a whole settings file so that a failed write never replaces a good
// file: the content goes to a temporary file beside it, which is checked
// (status of the writer, read back: not empty, every written key present)
// and only then renamed over the old file. On failure the temporary file is
// removed, an ERROR is logged with `tag` in front, and the old file stays.
class SettingsFile
{
public:
    using Writer = std::function<void(QSettings&)>;

    // Who may read a file the save creates; a file that exists keeps its mode.
    enum class Access { Shared, OwnerOnly };

    // `write` fills an empty store; `format` as for QSettings on a file name.
    static bool save(const QString& path, QSettings::Format format, const Writer& write, const QString& tag,
                     Access access = Access::Shared);

    // The file that `name` reaches once its links are followed as the system
    // follows them: `name` itself when it is no link. Empty when the chain
    // loops, leads too far or passes a folder that cannot be reached; `why`
    // then says which.
    static QString resolve(const QString& name, QString* why = nullptr);

    // Gives `replacement` a modification time past that of `old` when it
    // would otherwise read as the same file to the settings class's cache.
    // The save calls it before the rename.
    static void stampAfter(const QString& old, const QString& replacement);

    // Copies every key of the file at `path` that can be read into `target`.
    static void copyKeys(const QString& path, QSettings::Format format, QSettings& target);
};

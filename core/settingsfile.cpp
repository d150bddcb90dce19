#include "core/settingsfile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <QTemporaryFile>
#include <QVariantMap>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Pushes the written content to the disk before it replaces the old file, so
// that a power cut never leaves an empty file behind the rename.
bool syncToDisk(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A name next to `path` that nothing uses yet; the file is created empty.
QString reserveSibling(const QString& path, const QString& suffix)
{
    const QFileInfo info(path);
    QTemporaryFile file(info.dir().filePath(info.fileName() + suffix));
    file.setAutoRemove(false);
    if (!file.open())
        return QString();
    return file.fileName();
}

} // namespace

bool SettingsFile::save(const QString& name, QSettings::Format format, const Writer& write,
                        const QString& tag)
{
    // A link stays a link: the file it points to is the one replaced.
    const QFileInfo info(name);
    const QString path = info.isSymLink() ? info.symLinkTarget() : name;

    const auto fail = [&](const QString& temp, const QString& why) {
        if (!temp.isEmpty())
            QFile::remove(temp);
        qCritical().noquote().nospace()
            << tag << " ERROR: Could not save " << path << " : " << why << ". The previous file is kept";
        return false;
    };

    QDir().mkpath(QFileInfo(path).path()); // as the settings class would
    const QString written = reserveSibling(path, QStringLiteral(".XXXXXX.new"));
    if (written.isEmpty())
        return fail(QString(), QStringLiteral("cannot create a temporary file beside it"));

    QStringList keys;
    QVariantMap values;
    QSettings::Status status = QSettings::NoError;
    {
        QSettings store(written, format);
        write(store);
        keys = store.allKeys();
        for (const QString& key : qAsConst(keys))
            values.insert(key, store.value(key));
        store.sync();
        status = store.status();
    }
    if (status != QSettings::NoError)
        return fail(written, QStringLiteral("the write failed"));

    // The settings class keeps what it wrote in a cache by file name: read
    // back under another name, so the check sees what is on the disk.
    const QString checked = reserveSibling(path, QStringLiteral(".XXXXXX.chk"));
    if (checked.isEmpty())
        return fail(written, QStringLiteral("cannot check the written file"));
    if (::rename(QFile::encodeName(written).constData(), QFile::encodeName(checked).constData()) != 0) {
        QFile::remove(checked);
        return fail(written, QStringLiteral("cannot check the written file"));
    }
    if (QFileInfo(checked).size() == 0 || keys.isEmpty())
        return fail(checked, QStringLiteral("the written file is empty"));
    // Every line of the file ends with a line feed: one cut short within its
    // last line still parses, with the last value cut.
    {
        QFile raw(checked);
        if (!raw.open(QIODevice::ReadOnly) || !raw.seek(raw.size() - 1) || raw.read(1) != "\n")
            return fail(checked, QStringLiteral("the written file is cut short"));
    }
    {
        QSettings back(checked, format);
        const QStringList read = back.allKeys();
        if (back.status() != QSettings::NoError)
            return fail(checked, QStringLiteral("the written file cannot be read back"));
        const QSet<QString> present(read.cbegin(), read.cend());
        for (const QString& key : qAsConst(keys)) {
            if (!present.contains(key))
                return fail(checked, QStringLiteral("the written file lacks the key ") + key);
            const QVariant want = values.value(key);
            const QVariant got = back.value(key);
            if (want.type() == QVariant::String && got.type() == QVariant::String && want != got)
                return fail(checked, QStringLiteral("the written file holds another value of ") + key);
        }
    }
    if (!syncToDisk(checked))
        return fail(checked, QStringLiteral("the written file cannot be flushed to the disk"));

    // Same owner's view as before: the old file's permissions carry over.
    if (QFileInfo(path).isFile()) {
        QFile::setPermissions(checked, QFile::permissions(path));
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(QFile::encodeName(checked).constData(), 0666 & ~mask);
    }
    if (::rename(QFile::encodeName(checked).constData(), QFile::encodeName(path).constData()) != 0)
        return fail(
            checked,
            QStringLiteral("cannot replace the file (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    return true;
}

void SettingsFile::copyKeys(const QString& path, QSettings::Format format, QSettings& target)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable())
        return;
    QSettings source(path, format);
    const QStringList keys = source.allKeys();
    if (source.status() != QSettings::NoError)
        return;
    for (const QString& key : keys)
        target.setValue(key, source.value(key));
}

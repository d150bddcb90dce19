#include "core/settingsfile.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <QTemporaryFile>
#include <QVariantMap>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// The modification time in milliseconds, the precision at which the settings
// class compares it; -1 when there is no such file.
qint64 modifiedMs(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Marks the save's own temporary files, beside their random part, so that
// the clean-up never takes a file an operator named.
const QString TempMarker = QStringLiteral(".savetmp-");

// The path as the system resolves it, links and ".." included; empty when
// it does not exist or cannot be reached.
QString canonical(const QString& path)
{
    char* real = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!real)
        return QString();
    const QString result = QFile::decodeName(real);
    ::free(real);
    return result;
}

// A folder as the system reaches it: every link in it followed, and a ".."
// taken from the real folder it stands in rather than cut from the text.
// Folders that do not exist yet keep their names, so the save can create
// them, unless a ".." would have to climb out of one. Empty when the folder
// cannot be reached.
QString realFolder(const QString& folder)
{
    const QString whole = canonical(folder);
    if (!whole.isEmpty())
        return whole;
    QString reached = QDir::isAbsolutePath(folder) ? QStringLiteral("/") : QDir::currentPath();
    const QStringList parts = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    int i = 0;
    for (; i < parts.size(); ++i) {
        if (parts.at(i) == QLatin1String("."))
            continue;
        const QString next = canonical(QDir(reached).filePath(parts.at(i)));
        if (next.isEmpty())
            break;
        reached = next;
    }
    QStringList missing;
    for (; i < parts.size(); ++i) {
        if (parts.at(i) == QLatin1String(".."))
            return QString();
        if (parts.at(i) != QLatin1String("."))
            missing << parts.at(i);
    }
    if (missing.isEmpty())
        return reached;
    // A link that leads nowhere (or in a loop) is no folder to create.
    if (QFileInfo(QDir(reached).filePath(missing.first())).isSymLink())
        return QString();
    return QDir(reached).filePath(missing.join(QLatin1Char('/')));
}

// The process's file creation mask, read without setting it: while it is
// set to 0 for the read, a file another thread creates would get no mask.
mode_t currentUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (!line.startsWith("Umask:"))
                continue;
            bool ok = false;
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok && mask <= 0777)
                return mode_t(mask);
        }
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// True for a regular file itself, not a link to one, a pipe or a device.
bool isPlainFile(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// A save cut short by a crash leaves its temporary files behind; they are
// never the only copy, since the rename that makes one the file is the last
// step. Only regular files of exactly the save's own form are taken; those
// of the earlier form without the marker cannot be told from an operator's
// and stay.
void removeLeftovers(const QString& path)
{
    const QFileInfo info(path);
    const QRegularExpression leftover(QStringLiteral("^") + QRegularExpression::escape(info.fileName()) +
                                      QRegularExpression::escape(TempMarker) +
                                      QStringLiteral("[A-Za-z0-9]{6}\\.(new|chk)$"));
    QDirIterator it(info.path(), QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        if (leftover.match(it.fileName()).hasMatch() && isPlainFile(it.filePath()))
            QFile::remove(it.filePath());
    }
}

} // namespace

// Follows a chain of links step by step as the system would: each target
// is taken from the real folder of its link.
QString SettingsFile::resolve(const QString& name, QString* why)
{
    constexpr int MaxLinks = 40; // as the system's own limit
    const auto fail = [why](const char* reason) {
        if (why)
            *why = QString::fromLatin1(reason);
        return QString();
    };
    QString path = name;
    for (int step = 0; step <= MaxLinks; ++step) {
        const QFileInfo info(path);
        const bool link = info.isSymLink();
        if (!link && step == 0)
            return name;
        const QString folder = realFolder(info.path());
        if (folder.isEmpty())
            return fail("its links lead through a folder that cannot be reached");
        path = QDir(folder).filePath(info.fileName());
        if (!link)
            return path;
        QByteArray target(4096, '\0');
        const ssize_t length =
            ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
        if (length <= 0 || length >= target.size())
            return fail("its links cannot be read");
        target.truncate(int(length));
        const QString next = QFile::decodeName(target);
        path = QDir::isAbsolutePath(next) ? next : folder + QLatin1Char('/') + next;
    }
    return fail("its links loop or lead too far");
}

bool SettingsFile::save(const QString& name, QSettings::Format format, const Writer& write,
                        const QString& tag, Access access)
{
    // A link stays a link: the file at the end of the chain is the one
    // replaced, the one the settings class reads.
    QString unreachable;
    const QString path = resolve(name, &unreachable);

    const auto fail = [&](const QString& temp, const QString& why) {
        if (!temp.isEmpty())
            QFile::remove(temp);
        qCritical().noquote().nospace() << tag << " ERROR: Could not save " << (path.isEmpty() ? name : path)
                                        << " : " << why << ". The previous file is kept";
        return false;
    };
    if (path.isEmpty())
        return fail(QString(), unreachable);

    QDir().mkpath(QFileInfo(path).path()); // as the settings class would
    removeLeftovers(path);
    const QString written = reserveSibling(path, TempMarker + QStringLiteral("XXXXXX.new"));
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
    const QString checked = reserveSibling(path, TempMarker + QStringLiteral("XXXXXX.chk"));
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
    stampAfter(path, checked);
    if (!syncToDisk(checked))
        return fail(checked, QStringLiteral("the written file cannot be flushed to the disk"));

    // Same view as before: the old file's mode carries over. A new file
    // holding secrets is the owner's alone.
    struct stat old;
    if (::stat(QFile::encodeName(path).constData(), &old) == 0 && S_ISREG(old.st_mode)) {
        ::chmod(QFile::encodeName(checked).constData(), old.st_mode & 07777);
    } else {
        const mode_t mask = currentUmask();
        const mode_t mode = access == Access::OwnerOnly ? 0600 : 0666;
        ::chmod(QFile::encodeName(checked).constData(), mode & ~mask);
    }
    if (::rename(QFile::encodeName(checked).constData(), QFile::encodeName(path).constData()) != 0)
        return fail(
            checked,
            QStringLiteral("cannot replace the file (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    return true;
}

// The settings class keeps what it read in a cache by file name and reads a
// file again only when its size or its modification time (in milliseconds)
// differs. A replacement written within the same clock tick, with content of
// the same size, would be read stale in this process: its time is put just
// past the old file's. A time well earlier comes from a clock set back and is
// left alone, so a file never stays ahead of the clock.
void SettingsFile::stampAfter(const QString& old, const QString& replacement)
{
    constexpr qint64 JustEarlierMs = 1000;
    const qint64 before = modifiedMs(old);
    const qint64 now = modifiedMs(replacement);
    if (before < 0 || now < 0 || now > before || before - now >= JustEarlierMs)
        return;
    const qint64 next = before + 1;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(next / 1000);
    times[1].tv_nsec = long(next % 1000) * 1000000;
    ::utimensat(AT_FDCWD, QFile::encodeName(replacement).constData(), times, 0);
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

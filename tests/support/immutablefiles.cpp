/*
 * Runs chattr to set the immutable flag on paths and remembers each success, so clear() or the
 * destructor can remove the flag again. supported() probes by flagging a fresh file inside a
 * temporary folder.
 */
#include "tests/support/immutablefiles.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace
{

bool chattr(const QString& flag, const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("chattr"), {flag, path});
    // Success needs chattr to finish within ten seconds and exit normally with code 0.
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

ImmutableFiles::~ImmutableFiles()
{
    clear();
}

bool ImmutableFiles::supported()
{
    QTemporaryDir probe;
    QFile file(probe.filePath(QStringLiteral("probe")));
    if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1)
        return false;
    file.close();
    // Declared after probe, this object is destroyed first, so the flag is gone before
    // QTemporaryDir deletes its folder.
    ImmutableFiles files;
    return files.set(file.fileName());
}

bool ImmutableFiles::set(const QString& path)
{
    if (!chattr(QStringLiteral("+i"), path))
        return false;
    m_paths << path;
    return true;
}

void ImmutableFiles::clear()
{
    for (const QString& path : qAsConst(m_paths))
        chattr(QStringLiteral("-i"), path);
    m_paths.clear();
}

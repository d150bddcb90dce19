/*
 * Reads process facts from Linux /proc: one kB field of the status file, the TCP sockets a process
 * listens on, and its state letter. listeners() keeps the listen-state rows of net/tcp and
 * net/tcp6 whose inode belongs to one of the process's own socket descriptors, and both port
 * queries filter its result. A file that cannot be opened gives -1, an empty list, false or 0.
 */
#include "tests/support/procstatus.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <cstring>
#include <unistd.h>

long procStatusKb(qint64 pid, const char* key)
{
    QFile status(pid == 0 ? QStringLiteral("/proc/self/status") : QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The key carries its colon ("VmRSS:"), so the rest of a line like "VmRSS:   1234 kB", trimmed
    // and split, gives "1234".
    const int length = int(std::strlen(key));
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(length).trimmed().split(' ').value(0).toLong();
    return -1;
}

namespace {

struct Listener {
    QByteArray address; // in the kernel's hexadecimal form
    quint16 port;
};

// The TCP sockets on which process `pid` listens, from /proc.
QList<Listener> listeners(qint64 pid)
{
    const QString base = QStringLiteral("/proc/%1/").arg(pid);
    // The process's own sockets, by inode ("socket:[1234]").
    QSet<QByteArray> inodes;
    const QStringList fds = QDir(base + QStringLiteral("fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& fd : fds) {
        char target[64];
        // readlink does not end the text with a null, so the length it returns bounds the copy; -1
        // on failure leaves an empty link.
        const ssize_t length = ::readlink(QFile::encodeName(base + QStringLiteral("fd/") + fd).constData(), target, sizeof target);
        const QByteArray link(target, length > 0 ? int(length) : 0);
        if (link.startsWith("socket:[") && link.endsWith(']'))
            inodes.insert(link.mid(8, link.size() - 9));
    }
    QList<Listener> found;
    for (const char* table : { "net/tcp", "net/tcp6" }) {
        QFile file(base + QLatin1String(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        // Row 0 is the column header.
        for (int i = 1; i < lines.size(); ++i) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
            const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
            // State 0A is a listening socket; field 9 is the inode.
            if (fields.size() < 10 || fields.at(3) != "0A" || !inodes.contains(fields.at(9)))
                continue;
            const QList<QByteArray> local = fields.at(1).split(':');
            bool ok = false;
            // A local field like "…:075B" gives port 0x075B = 1883; the address part stays in hex.
            const quint16 port = local.size() == 2 ? quint16(local.at(1).toUInt(&ok, 16)) : 0;
            if (ok)
                found.append({ local.at(0), port });
        }
    }
    return found;
}

} // namespace

QList<quint16> procListeningPorts(qint64 pid)
{
    QList<quint16> ports;
    for (const Listener& listener : listeners(pid)) {
        // An all-zero hex address is the wildcard, eight zeros for IPv4 or thirty-two for IPv6.
        const bool everyAddress = listener.address.count('0') == listener.address.size();
        if (everyAddress && !ports.contains(listener.port))
            ports.append(listener.port);
    }
    return ports;
}

bool procListensOn(qint64 pid, quint16 port)
{
    for (const Listener& listener : listeners(pid))
        if (listener.port == port)
            return true;
    return false;
}

char procState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (comm) S ...": the name may hold spaces and parentheses, the
    // state follows its last ')'.
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    // close + 2 skips ") " to the state letter.
    return close >= 0 && close + 2 < line.size() ? line.at(close + 2) : 0;
}

#include "tests/support/procstatus.h"

#include <QFile>

#include <cstring>

long procStatusKb(qint64 pid, const char* key)
{
    QFile status(pid == 0 ? QStringLiteral("/proc/self/status") : QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const int length = int(std::strlen(key));
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(length).trimmed().split(' ').value(0).toLong();
    return -1;
}

#pragma once

#include <QList>
#include <QtGlobal>

// One "<key> <n> kB" field of /proc/<pid>/status ("VmRSS:", "VmHWM:"), in
// kB; pid 0 is this process. -1 when the process or the field is gone.
long procStatusKb(qint64 pid, const char* key);

// The TCP ports on which process `pid` listens on every address (0.0.0.0 or
// ::), from /proc; empty when there are none or the process is gone.
QList<quint16> procListeningPorts(qint64 pid);

// Whether process `pid` listens on TCP port `port` at any address.
bool procListensOn(qint64 pid, quint16 port);

// The state letter of process `pid` from /proc/<pid>/stat ('R', 'S', 'T' when
// stopped by a signal...); 0 when the process is gone.
char procState(qint64 pid);

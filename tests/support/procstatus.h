#pragma once

#include <QtGlobal>

// One "<key> <n> kB" field of /proc/<pid>/status ("VmRSS:", "VmHWM:"), in
// kB; pid 0 is this process. -1 when the process or the field is gone.
long procStatusKb(qint64 pid, const char* key);

#pragma once

#include <QString>
#include <QStringList>

// Files and folders made immutable (chattr +i) by a test, as root meets a
// file it cannot change. The flag comes off again whatever happens, so the
// temporary folder can go.
class ImmutableFiles
{
public:
    ImmutableFiles() = default;
    ImmutableFiles(const ImmutableFiles&) = delete;
    ImmutableFiles& operator=(const ImmutableFiles&) = delete;
    ~ImmutableFiles();

    // Whether this machine keeps the flag (root on a file system that has it).
    static bool supported();

    bool set(const QString& path);
    void clear();

private:
    QStringList m_paths;
};

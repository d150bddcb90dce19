/*
 * Points every QSettings path into a temporary folder.
 */
#include "tests/support/settingssandbox.h"

#include <QSettings>

SettingsSandbox::SettingsSandbox()
{
    if (!m_dir.isValid())
        return;
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, m_dir.filePath(QStringLiteral("user")));
        QSettings::setPath(format, QSettings::SystemScope, m_dir.filePath(QStringLiteral("system")));
    }
}

bool SettingsSandbox::isValid() const
{
    if (!m_dir.isValid())
        return false;
    const QSettings probe(QStringLiteral("zarn"), QStringLiteral("kvet-terminal-ui"));
    // The trailing slash keeps a sibling folder whose name merely starts with the same path from
    // counting.
    return probe.fileName().startsWith(m_dir.path() + QLatin1Char('/'));
}

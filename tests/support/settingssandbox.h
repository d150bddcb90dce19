#pragma once

#include <QString>
#include <QTemporaryDir>

// Sends every QSettings store that is opened by organisation and
// application name (user and system scope, native and INI format) into a
// temporary folder, so a test never reads or writes the real user's stores.
// The redirection is process-wide and is not undone: keep one sandbox alive
// for the whole test program (a member of the test class), and create it
// before the code under test opens a store.
//
//     SettingsSandbox m_settings;              // member of the test class
//     QVERIFY(m_settings.isValid());           // in initTestCase
class SettingsSandbox
{
public:
    SettingsSandbox();

    SettingsSandbox(const SettingsSandbox&) = delete;
    SettingsSandbox& operator=(const SettingsSandbox&) = delete;

    // The folder exists and a store of "zarn"/"kvet-terminal-ui" lies in it.
    bool isValid() const;
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

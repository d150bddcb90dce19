/*
 * Answers the terminal-report queries by reading each value live from the Terminal it was built
 * with, keeping nothing but that reference. Most getters forward one call to the terminal or to
 * one of its device managers. network() copies the Ethernet IPv4 settings, and cameras() builds a
 * type-and-status pair for each listed camera. Every device getter used here is dereferenced at
 * once, so it must be non-null when the report is asked.
 */
#include "terminal/terminalreport.h"

#include "terminal/terminal.h"


TerminalReport::TerminalReport(Terminal& terminal)
    : m_terminal(terminal)
{
}

QString TerminalReport::serialNum() const
{
    return m_terminal.serialNum();
}

QString TerminalReport::customsId() const
{
    return m_terminal.customsId();
}

QString TerminalReport::locationId() const
{
    return m_terminal.locationId();
}

QString TerminalReport::type() const
{
    return m_terminal.type();
}

QString TerminalReport::cardLevel() const
{
    return m_terminal.cardLevel();
}

int TerminalReport::uptime() const
{
    return m_terminal.uptime();
}

QString TerminalReport::softwareVersion() const
{
    // What the update service reports as installed ("" until it has said),
    // not the version this program was built as.
    return m_terminal.update()->current();
}

void TerminalReport::triggerUpdate(const QString& version, const QString& url, const QString& md5)
{
    m_terminal.update()->trigger(version, url, md5);
}

Backend::CardBOTerminal::Network TerminalReport::network() const
{
    Network network;
    const manager::Ethernet* ethernet = m_terminal.network()->ethernet();
    // Without an Ethernet interface, the report carries a default-constructed Network and reads no
    // addresses.
    if (!ethernet)
        return network;
    IPv4* ipv4 = const_cast<manager::Ethernet*>(ethernet)->ipv4();
    network.ipv4 = ipv4->address();
    network.gateway = ipv4->gateway();
    network.dns0 = ipv4->dns0();
    network.dns1 = ipv4->dns1();
    return network;
}

bool TerminalReport::rfidActive() const
{
    return m_terminal.rfid()->active();
}

QString TerminalReport::rfidError() const
{
    return m_terminal.rfid()->error();
}

bool TerminalReport::dispenserActive() const
{
    return m_terminal.dispenser()->active();
}

bool TerminalReport::barrierActive() const
{
    return m_terminal.barrier()->active();
}

QString TerminalReport::barrierReason() const
{
    return m_terminal.barrier()->reason();
}

bool TerminalReport::ntpSynchronized() const
{
    return m_terminal.clock()->ntpSynced();
}

QList<Backend::CardBOTerminal::Camera> TerminalReport::cameras() const
{
    QList<Camera> cameras;
    // There is one entry per listed camera, in list order; no cameras give an empty list.
    for (const ZEZCamera* camera : m_terminal.cameras()->list())
        cameras.append(Camera { camera->type(), camera->status() });
    return cameras;
}

/*
 * Implements IPv4's properties on top of one QVariantMap. Each getter reads its key's text from
 * m_map. Each setter goes through store(), which writes the string and reports whether it
 * differed, so a change signal fires only on a real change. fromMap() runs all five setters on a
 * received map, and a missing key counts as empty text.
 */
#include "system/ipv4.h"

namespace {
// These keys are both the wire names read by fromMap() and the keys of m_map, so toMap() gives
// back the same layout.
const QString KeyAddress = QStringLiteral("address");
const QString KeyNetmask = QStringLiteral("netmask");
const QString KeyGateway = QStringLiteral("gateway");
const QString KeyDns0 = QStringLiteral("dns0");
const QString KeyDns1 = QStringLiteral("dns1");
} // namespace

IPv4::IPv4(QObject* parent)
    : QObject(parent)
{
}

void IPv4::fromMap(const QVariantMap& map)
{
    // Once this runs, all five keys exist in m_map even if the source map lacked some, because
    // store() inserts the key before comparing.
    setAddress(map.value(KeyAddress).toString());
    setMask(map.value(KeyNetmask).toString());
    setGateway(map.value(KeyGateway).toString());
    setDns0(map.value(KeyDns0).toString());
    setDns1(map.value(KeyDns1).toString());
}

QString IPv4::text(const QString& key) const
{
    // An absent key, or a value that is not a string, reads as empty text.
    return m_map.value(key).toString();
}

bool IPv4::store(const QString& key, const QString& value)
{
    // The key is created even when nothing changes, so that the map shows
    // which fields have been written.
    QVariant& stored = m_map[key];
    // An absent key reads as "", so setting "" on a fresh object adds the key but returns false
    // and emits nothing.
    if (stored.toString() == value)
        return false;
    stored = value;
    return true;
}

QString IPv4::address() const { return text(KeyAddress); }
QString IPv4::mask() const { return text(KeyNetmask); }
QString IPv4::gateway() const { return text(KeyGateway); }
QString IPv4::dns0() const { return text(KeyDns0); }
QString IPv4::dns1() const { return text(KeyDns1); }

void IPv4::setAddress(const QString& address)
{
    if (store(KeyAddress, address))
        emit addressChanged();
}

void IPv4::setMask(const QString& mask)
{
    if (store(KeyNetmask, mask))
        emit maskChanged();
}

void IPv4::setGateway(const QString& gateway)
{
    if (store(KeyGateway, gateway))
        emit gatewayChanged();
}

void IPv4::setDns0(const QString& dns0)
{
    if (store(KeyDns0, dns0))
        emit dns0Changed();
}

void IPv4::setDns1(const QString& dns1)
{
    if (store(KeyDns1, dns1))
        emit dns1Changed();
}

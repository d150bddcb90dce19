/*
 * Wraps the board maker's shared library, which is loaded by name at run time. The constructor
 * resolves five exported functions into pointers. Each BoardSdk call passes its arguments and
 * result straight through, or returns notLoaded when its pointer is null.
 */
#include "lane/susiboardsdk.h"

#include <QDebug>

namespace manager {

SusiBoardSdk::SusiBoardSdk(const QString& library)
    : m_library(library)
{
    // On a failed load every pointer stays null, so every call returns notLoaded.
    if (!m_library.load()) {
        qWarning().noquote().nospace() << "[MIOBoard] WARN: Board library not loaded : " << m_library.errorString();
        return;
    }
    // Each symbol is resolved on its own; a missing one disables only the call that needs it.
    m_init = reinterpret_cast<InitFn>(m_library.resolve("SusiLibInitialize"));
    m_string = reinterpret_cast<StringFn>(m_library.resolve("SusiBoardGetStringA"));
    m_level = reinterpret_cast<GetFn>(m_library.resolve("SusiGPIOGetLevel"));
    m_direction = reinterpret_cast<GetFn>(m_library.resolve("SusiGPIOGetDirection"));
    m_setDirection = reinterpret_cast<SetFn>(m_library.resolve("SusiGPIOSetDirection"));
}

quint32 SusiBoardSdk::initialize()
{
    return m_init ? m_init() : notLoaded;
}

quint32 SusiBoardSdk::boardGetString(quint32 id, char* buffer, quint32* length)
{
    return m_string ? m_string(id, buffer, length) : notLoaded;
}

quint32 SusiBoardSdk::gpioGetLevel(quint32 pin, quint32 bitmask, quint32* value)
{
    return m_level ? m_level(pin, bitmask, value) : notLoaded;
}

quint32 SusiBoardSdk::gpioGetDirection(quint32 pin, quint32 bitmask, quint32* value)
{
    return m_direction ? m_direction(pin, bitmask, value) : notLoaded;
}

quint32 SusiBoardSdk::gpioSetDirection(quint32 pin, quint32 bitmask, quint32 direction)
{
    return m_setDirection ? m_setDirection(pin, bitmask, direction) : notLoaded;
}

} // namespace manager

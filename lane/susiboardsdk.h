#pragma once

#include "lane/boardsdk.h"

#include <QLibrary>

namespace manager {

// The board maker's library, loaded at run time so the program builds and
// runs where it is missing: then every call fails with `notLoaded`.
class SusiBoardSdk : public BoardSdk
{
public:
    static constexpr quint32 notLoaded = 0xFFFFFFFFu;

    // `library` names the shared library to load.
    explicit SusiBoardSdk(const QString& library = QStringLiteral("Susi4"));

    quint32 initialize() override;
    quint32 boardGetString(quint32 id, char* buffer, quint32* length) override;
    quint32 gpioGetLevel(quint32 pin, quint32 bitmask, quint32* value) override;
    quint32 gpioGetDirection(quint32 pin, quint32 bitmask, quint32* value) override;
    quint32 gpioSetDirection(quint32 pin, quint32 bitmask, quint32 direction) override;

private:
    using InitFn = quint32 (*)();
    using StringFn = quint32 (*)(quint32, char*, quint32*);
    using GetFn = quint32 (*)(quint32, quint32, quint32*);
    using SetFn = quint32 (*)(quint32, quint32, quint32);

    QLibrary m_library;
    InitFn m_init = nullptr;
    StringFn m_string = nullptr;
    GetFn m_level = nullptr;
    GetFn m_direction = nullptr;
    SetFn m_setDirection = nullptr;
};

} // namespace manager

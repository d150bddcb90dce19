#pragma once

#include <QtGlobal>

#include <memory>

namespace manager {

// The calls the board I/O makes into the board maker's hardware library.
// Each returns a status, 0 meaning success. The real library is loaded at
// run time (SusiBoardSdk); a simulated board (SimulatedBoardSdk) stands in
// for it on machines without the board and in tests.
class BoardSdk
{
public:
    virtual ~BoardSdk() = default;

    virtual quint32 initialize() = 0;
    // Fills `buffer` (capacity in *length) with a NUL-terminated text.
    virtual quint32 boardGetString(quint32 id, char* buffer, quint32* length) = 0;
    virtual quint32 gpioGetLevel(quint32 pin, quint32 bitmask, quint32* value) = 0;
    virtual quint32 gpioGetDirection(quint32 pin, quint32 bitmask, quint32* value) = 0;
    virtual quint32 gpioSetDirection(quint32 pin, quint32 bitmask, quint32 direction) = 0;

    // The board chosen at start-up by the environment variable KVET_BOARD:
    // unset, empty or "susi" loads the board library; "sim" gives a
    // simulated board whose inputs rest at 0; "sim:<path>" a simulated board
    // that takes its input levels from the file at <path> (see
    // SimulatedBoardSdk::setInputFile).
    static std::shared_ptr<BoardSdk> create();
};

} // namespace manager

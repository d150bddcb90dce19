#pragma once

#include <memory>

class QObject;

namespace manager {
class MIOBoard;
}

// The board of the screens' tests: the program's MIOBoard over the simulated
// board library, whose display commands are answered here instead of by the
// machine's display (a brightness that a set command changes).
std::unique_ptr<manager::MIOBoard> makeTestBoard(QObject* parent = nullptr);

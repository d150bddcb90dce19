/*
 * Picks the board implementation at start-up from the KVET_BOARD environment variable. It returns
 * either a simulated board or the library-backed one, and logs which it chose.
 */
#include "lane/boardsdk.h"

#include "lane/simulatedboardsdk.h"
#include "lane/susiboardsdk.h"

#include <QByteArray>
#include <QDebug>
#include <QString>

namespace manager {

std::shared_ptr<BoardSdk> BoardSdk::create()
{
    const QString choice = QString::fromLocal8Bit(qgetenv("KVET_BOARD")).trimmed();
    if (choice == QLatin1String("sim") || choice.startsWith(QLatin1String("sim:"))) {
        auto board = std::make_shared<SimulatedBoardSdk>();
        // After "sim:" the rest is the input file path. For plain "sim", mid(4) starts past the
        // end and yields an empty string, so no file is set; "sim:/tmp/in" gives "/tmp/in".
        const QString file = choice.mid(4);
        if (!file.isEmpty())
            board->setInputFile(file);
        qInfo().noquote().nospace() << "[MIOBoard] Using the simulated board"
                                    << (file.isEmpty() ? QString() : QStringLiteral(", inputs from ") + file);
        return board;
    }
    // Any other value only draws a warning and falls back to the library board.
    if (!choice.isEmpty() && choice != QLatin1String("susi"))
        qWarning().noquote().nospace() << "[MIOBoard] WARN: Unknown KVET_BOARD value " << choice
                                       << ", using the board library";
    return std::make_shared<SusiBoardSdk>();
}

} // namespace manager

/*
 * Builds the MIOBoard for the QML tests from the board SDK's created instance and a runner that
 * keeps one brightness value in memory. A command that carries --brightness stores the value and
 * prints nothing, and any other command prints the stored value.
 */
#include "testboard.h"

#include "lane/boardsdk.h"
#include "lane/boardcommandrunner.h"
#include "lane/mioboard.h"

#include <QRegularExpression>

namespace
{

// Answers the brightness query with the last value set (80 % at first).
class DisplayCommands : public manager::BoardCommandRunner
{
public:
    Result run(const QString&, const QStringList& arguments, int) override
    {
        const QString line = arguments.join(QLatin1Char(' '));
        // For example, the arguments "--brightness" and "0.5" join to "--brightness 0.5" and store
        // "0.5". A later query then outputs "\tBrightness: 0.5\n".
        const QRegularExpressionMatch set = QRegularExpression(QStringLiteral("--brightness ([0-9.]+)")).match(line);
        if (set.hasMatch())
            m_value = set.captured(1);
        Result result;
        result.finished = true;
        result.exitCode = 0;
        if (!set.hasMatch())
            result.output = "\tBrightness: " + m_value.toUtf8() + "\n";
        return result;
    }

private:
    QString m_value = QStringLiteral("0.80");
};

} // namespace

std::unique_ptr<manager::MIOBoard> makeTestBoard(QObject* parent)
{
    return std::unique_ptr<manager::MIOBoard>(
        new manager::MIOBoard(manager::BoardSdk::create(), std::make_shared<DisplayCommands>(), parent));
}

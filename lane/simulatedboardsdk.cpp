/*
 * Stands in for the board library with eight in-memory GPIO pins. Tests drive it through setLevel,
 * setFailing, setInitStatus and levelReads. The simulated lane instead writes an inputs file,
 * which gpioGetLevel re-reads at most every 50 ms. parseInputs takes the level lines from that
 * file, and takePresses turns a rising press count into a one-read pulse on that pin. Every GPIO
 * call fails with `failure` while the init status is nonzero, the pin is out of range or the pin
 * is marked failing.
 */
#include "lane/simulatedboardsdk.h"

#include <QDebug>
#include <QFile>

#include <algorithm>
#include <cstring>

namespace manager {

namespace {

// Matched against the key before '=', so "3.presses=7" is a press line and "3=1" is not.
const QByteArray pressSuffix = QByteArrayLiteral(".presses");
// Only this many bytes are read per refresh; takePresses drops a line the limit cut in two.
constexpr int readLimit = 4096;

// The lines of an inputs file without comments and surrounding blanks;
// empty ones left out.
QList<QByteArray> contentLines(const QByteArray& text)
{
    // Example: "3=1  # door" keeps "3=1", while "  # note" and blank lines are dropped.
    QList<QByteArray> lines;
    for (QByteArray line : text.split('\n')) {
        const int hash = line.indexOf('#');
        if (hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

// "<pin>.presses=<count>", well formed or not.
bool isPressLine(const QByteArray& line)
{
    const int equals = line.indexOf('=');
    // A line with no '=', such as "2.presses", still counts as a press line, so parsePresses
    // reports it as bad and parseInputs never sees it.
    return (equals < 0 ? line : line.left(equals)).trimmed().endsWith(pressSuffix);
}

} // namespace

// Every pin starts at level 0 and direction 0, not failing, with no reads, no press count seen
// (-1) and no press pending.
SimulatedBoardSdk::SimulatedBoardSdk()
    : m_levels(pinCount, 0)
    , m_directions(pinCount, 0)
    , m_failing(pinCount, false)
    , m_levelReads(pinCount, 0)
    , m_presses(pinCount, -1)
    , m_pressPending(pinCount, false)
{
}

quint32 SimulatedBoardSdk::initialize()
{
    // Returns whatever setInitStatus stored; a nonzero value also blocks every GPIO call.
    return m_initStatus;
}

// Only ids 1 (model) and 7 (firmware) are known. The text is cut to *length - 1 bytes and always
// NUL-terminated, and *length becomes the bytes written plus one. Example: "SIM-BOARD" with
// *length 5 writes "SIM-", a NUL, and sets *length to 5.
quint32 SimulatedBoardSdk::boardGetString(quint32 id, char* buffer, quint32* length)
{
    // A zero length is refused because it leaves no room for the terminator.
    if (!buffer || !length || *length == 0)
        return failure;
    QByteArray text;
    if (id == 1)
        text = m_model.toUtf8();
    else if (id == 7)
        text = m_firmware.toUtf8();
    else
        return failure;
    const quint32 n = qMin<quint32>(quint32(text.size()), *length - 1);
    std::memcpy(buffer, text.constData(), n);
    buffer[n] = '\0';
    *length = n + 1;
    return 0;
}

quint32 SimulatedBoardSdk::gpioGetLevel(quint32 pin, quint32 bitmask, quint32* value)
{
    if (!validPin(pin) || !value || m_initStatus != 0 || m_failing[int(pin)])
        return failure;
    // The file is refreshed before the read is counted, so a change in the file shows on this very
    // read.
    refreshFromFile();
    const int i = int(pin);
    // Only calls that pass the checks above are counted.
    ++m_levelReads[i];
    int level = m_levels[i];
    // A pending press wins over the stored level for exactly one read, and is then cleared.
    if (m_pressPending[i]) {
        level = 1;
        m_pressPending[i] = false;
    }
    *value = quint32(level);
    return 0;
}

quint32 SimulatedBoardSdk::gpioGetDirection(quint32 pin, quint32 bitmask, quint32* value)
{
    if (!validPin(pin) || !value || m_initStatus != 0 || m_failing[int(pin)])
        return failure;
    *value = quint32(m_directions[int(pin)]);
    return 0;
}

quint32 SimulatedBoardSdk::gpioSetDirection(quint32 pin, quint32 bitmask, quint32 direction)
{
    if (!validPin(pin) || m_initStatus != 0 || m_failing[int(pin)])
        return failure;
    // Any value is stored as given; gpioGetDirection hands it back unchanged.
    m_directions[int(pin)] = int(direction);
    return 0;
}

void SimulatedBoardSdk::setLevel(int pin, int level)
{
    if (pin >= 0 && pin < pinCount)
        m_levels[pin] = level;
}

int SimulatedBoardSdk::level(int pin) const
{
    // Returns -1 for an out-of-range pin, so it cannot be mistaken for level 0.
    return pin >= 0 && pin < pinCount ? m_levels[pin] : -1;
}

int SimulatedBoardSdk::direction(int pin) const
{
    return pin >= 0 && pin < pinCount ? m_directions[pin] : -1;
}

void SimulatedBoardSdk::setFailing(int pin, bool failing)
{
    if (pin >= 0 && pin < pinCount)
        m_failing[pin] = failing;
}

void SimulatedBoardSdk::setStrings(const QString& model, const QString& firmware)
{
    m_model = model;
    m_firmware = firmware;
}

int SimulatedBoardSdk::levelReads(int pin) const
{
    return pin >= 0 && pin < pinCount ? m_levelReads[pin] : 0;
}

void SimulatedBoardSdk::setInputFile(const QString& path)
{
    m_inputFile = path;
    // Invalidating the timer makes the next level read load the new file at once instead of
    // waiting out the 50 ms.
    m_fileRead.invalidate();
}

// Each non-press line must split on '=' into exactly two integers with the pin in range. "9=1"
// (pin out of range) and "3=1=2" (three parts) are skipped and make the result false, while the
// valid lines are still applied. Levels are not limited to 0 and 1.
bool SimulatedBoardSdk::parseInputs(const QByteArray& text, QVector<int>* levels)
{
    bool allValid = true;
    for (const QByteArray& line : contentLines(text)) {
        if (isPressLine(line))
            continue; // see parsePresses
        const QList<QByteArray> parts = line.split('=');
        bool pinOk = false;
        bool levelOk = false;
        const int pin = parts.size() == 2 ? parts[0].trimmed().toInt(&pinOk) : -1;
        const int level = parts.size() == 2 ? parts[1].trimmed().toInt(&levelOk) : 0;
        if (!pinOk || !levelOk || pin < 0 || pin >= levels->size()) {
            allValid = false;
            continue;
        }
        (*levels)[pin] = level;
    }
    return allValid;
}

void SimulatedBoardSdk::parsePresses(const QByteArray& text, QVector<qint64>* presses, QList<QByteArray>* bad)
{
    for (const QByteArray& line : contentLines(text)) {
        if (!isPressLine(line))
            continue;
        const int equals = line.indexOf('=');
        bool pinOk = false;
        bool countOk = false;
        const QByteArray key = equals < 0 ? line : line.left(equals);
        // Removes the suffix from the trimmed key: "4.presses" leaves "4".
        const int pin = key.trimmed().chopped(int(pressSuffix.size())).toInt(&pinOk);
        const QByteArray count = equals < 0 ? QByteArray() : line.mid(equals + 1).trimmed();
        // Digits only, no sign; more than 63 bits hold fails.
        const bool digits = !count.isEmpty()
                            && std::all_of(count.cbegin(), count.cend(), [](char c) { return c >= '0' && c <= '9'; });
        // When the digit test fails, countOk stays false, so the line lands in `bad` below.
        const qint64 n = digits ? count.toLongLong(&countOk) : -1;
        if (!pinOk || pin < 0 || pin >= presses->size() || !countOk) {
            bad->append(line);
            continue;
        }
        (*presses)[pin] = n;
    }
}

void SimulatedBoardSdk::refreshFromFile()
{
    // The timer restarts before the file is opened, so a missing file is also retried no sooner
    // than 50 ms later.
    if (m_inputFile.isEmpty() || (m_fileRead.isValid() && m_fileRead.elapsed() < 50))
        return;
    m_fileRead.start();
    QFile file(m_inputFile);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // The same text feeds both parsers; each one skips the other's lines.
    const QByteArray text = file.read(readLimit);
    parseInputs(text, &m_levels);
    takePresses(text);
}

void SimulatedBoardSdk::takePresses(const QByteArray& text)
{
    // A line the read cut short could show a smaller count than the file holds.
    const QByteArray whole = text.size() < readLimit ? text : text.left(text.lastIndexOf('\n') + 1);
    QVector<qint64> counts(pinCount, -1);
    QList<QByteArray> bad;
    parsePresses(whole, &counts, &bad);
    // Said once while the file stays the same, not at every read.
    QByteArray complaint;
    for (const QByteArray& line : qAsConst(bad))
        complaint += (complaint.isEmpty() ? "" : ", ") + line.left(80);
    if (complaint != m_lastComplaint && !complaint.isEmpty())
        qWarning().noquote().nospace() << "[MIOBoard] WARN: Ignoring bad press counts in " << m_inputFile << ": "
                                       << complaint;
    // Storing an empty complaint as well means a bad line that goes away and comes back is warned
    // about again.
    m_lastComplaint = complaint;
    for (int pin = 0; pin < pinCount; ++pin) {
        const qint64 count = counts[pin];
        if (count < 0)
            continue; // not named: no news
        // Example: counts 3 then 5 set a pending press; 5 then 5 does nothing; 5 then 2 logs the
        // drop and stores 2, so a later 3 counts as a press. The first count after -1 is only
        // stored.
        if (m_presses[pin] >= 0 && count > m_presses[pin])
            m_pressPending[pin] = true;
        else if (count < m_presses[pin])
            qInfo().noquote().nospace() << "[MIOBoard] Press count of GPIO-" << pin << " went down from "
                                        << m_presses[pin] << " to " << count << ": counting from there";
        m_presses[pin] = count;
    }
}

} // namespace manager

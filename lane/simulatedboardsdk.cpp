#include "lane/simulatedboardsdk.h"

#include <QFile>

#include <cstring>

namespace manager {

SimulatedBoardSdk::SimulatedBoardSdk()
    : m_levels(pinCount, 0)
    , m_directions(pinCount, 0)
    , m_failing(pinCount, false)
    , m_levelReads(pinCount, 0)
{
}

quint32 SimulatedBoardSdk::initialize()
{
    return m_initStatus;
}

quint32 SimulatedBoardSdk::boardGetString(quint32 id, char* buffer, quint32* length)
{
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
    refreshFromFile();
    ++m_levelReads[int(pin)];
    *value = quint32(m_levels[int(pin)]);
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
    m_lastRead.invalidate();
}

bool SimulatedBoardSdk::parseInputs(const QByteArray& text, QVector<int>* levels)
{
    bool allValid = true;
    for (QByteArray line : text.split('\n')) {
        const int hash = line.indexOf('#');
        if (hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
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

void SimulatedBoardSdk::refreshFromFile()
{
    if (m_inputFile.isEmpty() || (m_lastRead.isValid() && m_lastRead.elapsed() < 50))
        return;
    m_lastRead.start();
    QFile file(m_inputFile);
    if (!file.open(QIODevice::ReadOnly))
        return;
    parseInputs(file.read(4096), &m_levels);
}

} // namespace manager

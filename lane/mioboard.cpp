/*
 * Wraps the board library and a command runner behind one object. At construction it initializes
 * the board, reads its model and firmware strings, and starts a 100 ms timer that polls eight GPIO
 * pins. A pin is polled only after setGpioDir gives it a non-zero direction, and a level differing
 * from the last one seen emits gpioStateChanged. Display brightness is read with an xrandr query
 * run through a shell and set by running xrandr directly.
 */
#include "lane/mioboard.h"

#include "lane/boardsdk.h"
#include "lane/boardcommandrunner.h"

#include <QDebug>

namespace manager {

namespace {
// The pipes need a shell; parseBrightness expects an answer such as "Brightness: 0.80".
const QString brightnessQuery = QStringLiteral("xrandr --verbose | grep -A 10 HDMI-1 | grep Brightness");
}

MIOBoard::MIOBoard(QObject* parent)
    : MIOBoard(BoardSdk::create(), std::make_shared<BoardCommandRunner>(), parent)
{
}

MIOBoard::MIOBoard(std::shared_ptr<BoardSdk> sdk, std::shared_ptr<BoardCommandRunner> runner, QObject* parent)
    : QObject(parent)
    , m_sdk(std::move(sdk))
    , m_runner(std::move(runner))
{
    init();
}

MIOBoard::~MIOBoard() = default;

void MIOBoard::init()
{
    const quint32 status = m_sdk->initialize();
    // A failing initialize is only logged; the object is still built, and later calls go to the
    // library anyway.
    if (status != 0)
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to initialize Susi4 library, code " << status;
    else
        qDebug().noquote().nospace() << "[MIOBoard] SUSI library initialized";

    m_manufacturer = QStringLiteral("Advantech");
    m_model = boardString(1);
    m_firmware = boardString(7);

    connect(&m_monitorTimer, &QTimer::timeout, this, &MIOBoard::onGpiosMonitor);
    m_monitorTimer.setInterval(pollIntervalMs);
    m_monitorTimer.setSingleShot(false);
    m_monitorTimer.start();

    // Pins 0 to 7 start unwatched (direction 0) with a remembered level of 1. Once watched, a pin
    // reading 0 on its first poll emits a change, while one reading 1 does not.
    for (int i = 0; i < 8; ++i)
        m_monitors.append(GPIOMonitor { i, 0, 1 });
}

QString MIOBoard::boardString(quint32 id)
{
    QByteArray buffer(1000, '\0');
    quint32 length = quint32(buffer.size());
    m_sdk->boardGetString(id, buffer.data(), &length);
    // Bounded by the buffer, whether or not the library ended the text.
    return QString::fromUtf8(buffer.constData(), int(qstrnlen(buffer.constData(), uint(buffer.size()))));
}

int MIOBoard::gpioState(int pin)
{
    quint32 value = 0;
    // Bitmask 0 is passed to every GPIO call here; a non-zero status gives -1, which Button and
    // Loop treat as low.
    if (m_sdk->gpioGetLevel(quint32(pin), 0, &value) != 0) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to get mode for GPIO-" << pin;
        return -1;
    }
    qDebug().noquote().nospace() << "[MIOBoard] Got state-" << value << " for GPIO-" << pin;
    return int(value);
}

int MIOBoard::gpioDir(int pin)
{
    quint32 value = 0;
    if (m_sdk->gpioGetDirection(quint32(pin), 0, &value) != 0) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to get mode for GPIO-" << pin;
        return -1;
    }
    qDebug().noquote().nospace() << "[MIOBoard] Got direction-" << value << " for GPIO-" << pin;
    return int(value);
}

void MIOBoard::setGpioDir(int pin, int dir)
{
    quint32 current = 0;
    const quint32 status = m_sdk->gpioGetDirection(quint32(pin), 0, &current);
    if (status != 0) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to get mode for GPIO-" << pin
                                        << ", SUSI_STATUS code" << status;
        return;
    }
    // The range check comes after the library read, so an out-of-range pin still reaches the
    // library but is never stored or watched.
    if (pin < 0 || pin >= m_monitors.size())
        return;
    // Already in the wanted direction: the monitor is only marked, with no library call and no
    // signal.
    if (int(current) == dir) {
        qInfo().noquote().nospace() << "[MIOBoard] GPIO-" << pin << " already set to direction " << dir;
        m_monitors[pin].direction = dir;
        return;
    }
    // Any non-zero dir is sent as 1, but the monitor stores dir as given; the signal and the
    // stored direction do not depend on this call's status.
    m_sdk->gpioSetDirection(quint32(pin), 0, dir != 0 ? 1 : 0);
    emit gpioDirChanged(pin, dir);
    m_monitors[pin].direction = dir;
    qInfo().noquote().nospace() << "[MIOBoard] Succesfully set GPIO-" << pin << " to direction " << dir;
}

void MIOBoard::onGpiosMonitor()
{
    // Unwatched pins and failed reads are skipped; a failed read keeps the last level, so no
    // change is reported for it.
    for (int i = 0; i < m_monitors.size(); ++i) {
        GPIOMonitor& monitor = m_monitors[i];
        if (monitor.direction == 0)
            continue;
        quint32 value = 0;
        if (m_sdk->gpioGetLevel(quint32(monitor.pin), 0, &value) != 0)
            continue;
        const int level = int(value);
        // Only a difference from the last reported level emits, so a level held for many polls
        // emits once.
        if (level == monitor.level)
            continue;
        qInfo().noquote().nospace() << "[MIOBoard] GPIO-" << monitor.pin << " state change from " << monitor.level
                                    << " to " << level;
        monitor.level = level;
        emit gpioStateChanged(monitor.pin, level);
    }
}

int MIOBoard::displayBrightness()
{
    return brightnessXrandr();
}

int MIOBoard::parseBrightness(const QByteArray& output)
{
    // The answer is trimmed and split on ':'; "Brightness: 0.8" gives the parts "Brightness" and "
    // 0.8", so the result is 80.
    const QString text = QString::fromUtf8(output.trimmed().constData());
    if (text.isEmpty()) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: xrandr query returned empty result. Is HDMI-1 connected?";
        return -1;
    }
    const QStringList parts = text.split(QLatin1Char(':'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    if (parts.size() < 2) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to parse xrandr response: " << text;
        return -1;
    }
    // Text that is not a number gives 0 from toFloat, so such an answer reads as 0 percent rather
    // than -1.
    const float fraction = parts.at(1).trimmed().toFloat();
    // Rounded, not truncated: 0.53 is stored as 0.5299999, which must read 53
    // so a value just set reads back unchanged.
    return qRound(fraction * 100.0f);
}

int MIOBoard::brightnessXrandr()
{
    // Only the output is used: a query that timed out or failed without output gives -1 through
    // parseBrightness.
    const BoardCommandRunner::Result result =
        m_runner->run(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), brightnessQuery }, commandTimeoutMs);
    return parseBrightness(result.output);
}

void MIOBoard::setDisplayBrightness(int percent)
{
    // Reading first means an unreadable display is never written and an unchanged value is not
    // written again.
    const int current = brightnessXrandr();
    if (current < 0) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to find Brightness value in xrandr output";
        return;
    }
    if (current == percent) {
        qInfo().noquote().nospace() << "[MIOBoard] Display brightness already set to: " << percent;
        return;
    }
    const float fraction = float(percent) / 100.0f;
    const BoardCommandRunner::Result result =
        m_runner->run(QStringLiteral("xrandr"),
                      { QStringLiteral("--output"), QStringLiteral("HDMI-1"), QStringLiteral("--brightness"),
                        QString::number(double(fraction), 'f', 2) },
                      commandTimeoutMs);
    // A command that did not end in time has no exit code of its own; it
    // counts as failed (-1), never as done.
    const int code = result.finished ? result.exitCode : -1;
    if (code == 0) {
        emit displayBrightnessChanged();
        qInfo().noquote().nospace() << "[MIOBoard] Succesfully changed brighness to: " << percent;
    } else {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to set brightness to: " << percent
                                        << " code: " << code;
    }
}

} // namespace manager

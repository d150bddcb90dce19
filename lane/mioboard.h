#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace manager {

class BoardSdk;
class BoardCommandRunner;

// The embedded board: its identification, eight watched GPIO inputs and the
// display brightness.
class MIOBoard : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(int displayBrightness READ displayBrightness WRITE setDisplayBrightness NOTIFY displayBrightnessChanged)

public:
    struct GPIOMonitor
    {
        qint32 pin;
        qint32 direction; // 0: not watched
        qint32 level;
    };

    static constexpr int pollIntervalMs = 100;
    static constexpr int commandTimeoutMs = 1000;

    // The board chosen at start-up (BoardSdk::create) and real child processes.
    explicit MIOBoard(QObject* parent = nullptr);
    MIOBoard(std::shared_ptr<BoardSdk> sdk, std::shared_ptr<BoardCommandRunner> runner, QObject* parent = nullptr);
    ~MIOBoard() override;

    int gpioState(int pin);
    int gpioDir(int pin);
    void setGpioDir(int pin, int dir);

    QString manufacturer() const { return m_manufacturer; }
    QString model() const { return m_model; }
    QString firmware() const { return m_firmware; }

    int displayBrightness();
    void setDisplayBrightness(int percent);

    // The brightness fraction in an answer of the query command, in whole
    // percent; -1 when the answer holds none.
    static int parseBrightness(const QByteArray& output);

signals:
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void gpioStateChanged(int pin, int state);
    void gpioDirChanged(int pin, int dir);
    void displayBrightnessChanged();

private slots:
    void onGpiosMonitor();

private:
    void init();
    QString boardString(quint32 id);
    int brightnessXrandr();

    std::shared_ptr<BoardSdk> m_sdk;
    std::shared_ptr<BoardCommandRunner> m_runner;
    QList<GPIOMonitor> m_monitors;
    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    QTimer m_monitorTimer;
};

} // namespace manager

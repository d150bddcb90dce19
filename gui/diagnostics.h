#pragma once

#include "card/tag.h"
#include "deferred/deferred.h"
#include "gui/test.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVector>

class Terminal;

// The terminal's self-test: the hardware checks (USB devices on their fixed
// ports, the SD card, the Ethernet link), the results a technician confirms
// by eye or ear, and the card self-tests through the card issuer, one card
// per cycle, with the terminal stopped while they run and started again a
// second after. Also the results as a report file and a QR code.
class Diagnostics : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString rtc READ rtc NOTIFY rtcChanged)
    Q_PROPERTY(QString ethernet READ ethernet NOTIFY ethernetChanged)
    Q_PROPERTY(QString usbHub READ usbHub NOTIFY usbHubChanged)
    Q_PROPERTY(QString mPCIe1 READ mPCIe1 NOTIFY mPCIe1Changed)
    Q_PROPERTY(QString rfidUsb READ rfidUsb NOTIFY rfidUsbChanged)
    Q_PROPERTY(QString ftdi READ ftdi NOTIFY ftdiChanged)
    Q_PROPERTY(QString usbHost READ usbHost NOTIFY usbHostChanged)
    Q_PROPERTY(QString touch READ touch NOTIFY touchChanged)
    Q_PROPERTY(QString sdCard READ sdCard NOTIFY sdCardChanged)
    Q_PROPERTY(QString buzzer READ buzzer WRITE setBuzzer NOTIFY buzzerChanged)
    Q_PROPERTY(QString leds READ leds WRITE setLeds NOTIFY ledsChanged)
    Q_PROPERTY(QString ignition READ ignition NOTIFY ignitionChanged)
    Q_PROPERTY(QString temperature READ temperature NOTIFY temperatureChanged)
    Q_PROPERTY(QString voltage READ voltage NOTIFY voltageChanged)
    Q_PROPERTY(QString speaker READ speaker WRITE setSpeaker NOTIFY speakerChanged)
    Q_PROPERTY(QString cardScan READ cardScan WRITE setCardScan NOTIFY cardScanChanged)
    Q_PROPERTY(QString rfidService READ rfidService NOTIFY rfidServiceChanged)
    Q_PROPERTY(QString boardService READ boardService NOTIFY boardServiceChanged)
    Q_PROPERTY(QString lightSensor READ lightSensor WRITE setLightSensor NOTIFY lightSensorChanged)
    Q_PROPERTY(QString rgbTest READ rgbTest WRITE setRgbTest NOTIFY rgbTestChanged)
    Q_PROPERTY(QString testPercent READ testPercent NOTIFY testProgress)
    // Whether a card test runs and which mode, for screens made after it began.
    Q_PROPERTY(bool testRunning READ testRunning NOTIFY testRunningChanged)
    Q_PROPERTY(QString runningTest READ runningTest NOTIFY testRunningChanged)

public:
    struct UsbDevice
    {
        QString name;
        // Vendor and product id in lowercase hex joined by ":", "*" for any.
        QString id;
        // The device's directory name in the USB device tree.
        QString port;
    };

    static const QVector<UsbDevice> UsbDevices;
    static const QString DefaultUsbRoot;
    static const QString DefaultSdCardPath;

    explicit Diagnostics(Terminal& terminal, QObject* parent = nullptr);
    ~Diagnostics() override;

    // Where the board's USB device records and SD card device lie; settable
    // so that the checks can run on other trees.
    const QString& usbRoot() const { return m_usbRoot; }
    void setUsbRoot(const QString& path) { m_usbRoot = path; }
    const QString& sdCardPath() const { return m_sdCardPath; }
    void setSdCardPath(const QString& path) { m_sdCardPath = path; }

    QString rtc() const { return m_rtc; }
    QString ethernet() const;
    QString usbHub() const { return m_usbHub; }
    QString mPCIe1() const { return m_mPCIe1; }
    QString rfidUsb() const { return m_rfidUsb; }
    QString ftdi() const { return m_ftdi; }
    QString usbHost() const { return m_usbHost; }
    QString touch() const { return m_touch; }
    QString sdCard() const { return m_sdCard; }
    QString buzzer() const { return m_buzzer; }
    QString leds() const { return m_leds; }
    QString ignition() const { return m_ignition; }
    QString temperature() const { return m_temperature; }
    QString voltage() const { return m_voltage; }
    QString speaker() const { return m_speaker; }
    QString cardScan() const { return m_cardScan; }
    QString rfidService() const { return QStringLiteral("ERROR"); }
    QString boardService() const { return m_boardService; }
    QString lightSensor() const { return m_lightSensor; }
    QString rgbTest() const { return m_rgbTest; }
    QString testPercent() const { return QString::number(m_current.percent()); }

    // The current (or last) run.
    const Test& currentTest() const { return m_current; }
    // A run has started and not yet ended (also a run for no cards, also a
    // cancelled run whose card operation is still under way).
    bool testRunning() const { return m_running; }
    // The mode of the run under way, empty when none runs.
    QString runningTest() const { return m_running ? m_current.name() : QString(); }
    bool checkRunning() const { return m_checkTimer.isActive(); }

    // The report and the QR payload for the given moment.
    QString reportText(const QDateTime& now) const;
    QString qrPayload(const QDateTime& now) const;
    static QString reportFileName(const QDateTime& now);

public slots:
    void start(int intervalSec);
    void start();
    void stop();
    void check();

    Deferred<Test> performTest(const QString& name, int numberOfCards, const QString& id);
    Deferred<Test> performTest(const QString& name, int numberOfCards);
    void performTestQml(const QString& name, int numberOfCards);
    bool cancelTest();

    void saveReport();
    QString generateQr();

    void setBuzzer(const QString& value);
    void setLeds(const QString& value);
    void setSpeaker(const QString& value);
    void setCardScan(const QString& value);
    void setLightSensor(const QString& value);
    void setRgbTest(const QString& value);

signals:
    void rtcChanged();
    void ethernetChanged();
    void usbHubChanged();
    void mPCIe1Changed();
    void rfidUsbChanged();
    void ftdiChanged();
    void usbHostChanged();
    void touchChanged();
    void sdCardChanged();
    void buzzerChanged();
    void ledsChanged();
    void ignitionChanged();
    void temperatureChanged();
    void voltageChanged();
    void speakerChanged();
    void cardScanChanged();
    void saveReportFinished(bool result, QString message);
    void rfidServiceChanged();
    void boardServiceChanged();
    void lightSensorChanged();
    void rgbTestChanged();
    void testStarted(Test test);
    void testProgress(Test test);
    void testFinished(Test test);
    void testRunningChanged();
    // A start that was refused (another run, a vehicle pass, an unknown
    // mode); announced before its testFinished, the running run goes on.
    void testRefused(Test test);

private slots:
    void onCardDisposed(Tag::Ptr card);

private:
    QString testUsb(const UsbDevice& device) const;
    QString testSdCard() const;
    static QString readFile(const QString& path);

    void notifyTestStarted(const Test& run);
    void notifyTestProgress(const Test& run);
    void notifyTestFinished(const Test& run);
    // Every end of the current run: announce it, start the terminal a
    // second later and drop the card issuer's connections.
    void finishRun();
    // A run that never starts: announced as ended, leaving the terminal and
    // any running run alone.
    Deferred<Test> refuse(const QString& name, int numberOfCards, const QString& id, const QString& error);
    bool isCurrentRun(quint64 serial) const { return m_running && serial == m_runSerial; }
    void failRun(const QString& error, const Tag::Ptr& card);
    void cardDone(const Tag::Ptr& card);

    template<typename Object>
    void scheduleNext(quint64 serial, int delayMs, Object* object, void (Object::*cycle)());

    void startWhenLaneSettled(quint64 serial, int waitedMs);
    void performDispenseTest();
    void performAcceptEjectTest();
    void performAcceptDisposeTest();
    void restartTerminal();
    void setRunning(bool running);

    static void setText(QString& member, const QString& value, Diagnostics* self, void (Diagnostics::*changed)());

    Terminal& m_terminal;
    QTimer m_checkTimer;
    QString m_rtc;
    QString m_usbHub;
    QString m_mPCIe1;
    QString m_rfidUsb;
    QString m_ftdi;
    QString m_usbHost;
    QString m_touch;
    QString m_sdCard;
    QString m_buzzer;
    QString m_leds;
    QString m_ignition;
    QString m_temperature;
    QString m_voltage;
    QString m_speaker;
    QString m_cardScan;
    QString m_boardService;
    QString m_lightSensor;
    QString m_rgbTest;
    Test m_current;
    bool m_running = false;
    // Tells the cycles of one run from those of an earlier one.
    quint64 m_runSerial = 0;
    QString m_usbRoot = DefaultUsbRoot;
    QString m_sdCardPath = DefaultSdCardPath;
};

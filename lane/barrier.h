#pragma once

#include "deferred/deferred.h"

#include <QDateTime>
#include <QModbusDataUnit>
#include <QModbusDevice>
#include <QModbusTcpClient>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

class Config;

namespace manager {

// The lane's boom barrier behind a controller reached over Modbus TCP:
// connection with reconnection, a status poll turned into a state with a
// reason, the open flag and the two loop flags, and the open/close commands.
class Barrier : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)
    Q_PROPERTY(bool loopA READ loopA NOTIFY loopAChanged)
    Q_PROPERTY(bool loopB READ loopB NOTIFY loopBChanged)
    Q_PROPERTY(QDateTime lastChange READ lastChange NOTIFY isOpenChanged)

public:
    enum State { Init = 0, Busy = 1, Ready = 2, Error = 3 };
    Q_ENUM(State)

    static constexpr int pollIntervalMs = 1000;
    static constexpr int reconnectIntervalMs = 5000;

    explicit Barrier(Config& config, QObject* parent = nullptr);
    ~Barrier() override;

    Deferred<> open();
    Deferred<> close();

    QString manufacturer() const { return QStringLiteral("Magnetic"); }
    QString model() const { return QStringLiteral("MGC(MicroDrive)"); }
    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    bool active() const { return m_state == Busy || m_state == Ready; }
    bool isOpen() const { return m_isOpen; }
    bool loopA() const { return m_loopA & 1u; }
    bool loopB() const { return m_loopB & 1u; }
    QDateTime lastChange() const { return m_lastChange; }

    static QString stateToStr(State state);
    // Host and port alone get "tcp://" in front.
    static QUrl parseUrl(const QString& text);
    // The address as logged: the display form without its user info; where
    // the parser finds no authority, the user info it read as a path shows
    // with its password masked. No form shows the password.
    static QString addressText(const QString& text);
    // `count` (1 or 2) values from `index` on as one word, the first value in
    // the high half; values the unit lacks count as 0, a range past its end
    // gives 0.
    static quint32 readWords(const QModbusDataUnit& unit, int index, int count);

signals:
    void manufacturerChanged();
    void modelChanged();
    void stateChanged();
    void isOpenChanged();
    void loopAChanged();
    void loopBChanged();
    void barrierOpened();
    void barrierClosed();

private slots:
    void onConfigChanged(const QVariantMap& changes);
    void onClientStateChanged(QModbusDevice::State state);
    void onClientErrorOccured(QModbusDevice::Error error);
    void readStatus();
    void reconnect();

private:
    void initTimers();
    void initClient();
    void setState(State state, const QString& reason);
    void setIsOpen(bool value);
    void setStatus(quint32 status);
    void setLoopA(quint16 word);
    void setLoopB(quint16 word);
    void setLoop(quint16 word, quint16* stored, const QString& name, void (Barrier::*changed)());
    Deferred<QModbusDataUnit> sendReadRequest(const QModbusDataUnit& unit);
    Deferred<QModbusDataUnit> sendWriteRequest(const QModbusDataUnit& unit);
    Deferred<QModbusDataUnit> sendRequest(const QModbusDataUnit& unit, bool write);
    Deferred<> writeCommand(quint16 command);
    QString urlText() const;

    Config& m_config;
    State m_state = Init;
    QString m_reason;
    bool m_isOpen = false;
    quint32 m_status = 0;
    quint16 m_loopA = 0;
    quint16 m_loopB = 0;
    QDateTime m_lastChange;
    QTimer m_pollTimer;
    QTimer m_reconnectTimer;
    QModbusTcpClient m_client;
    bool m_clientWired = false;
    // Why "barrier/url" cannot be used; empty when it can.
    QString m_urlError;
};

} // namespace manager

Q_DECLARE_METATYPE(manager::Barrier::State)

#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>

class ZEZReading;
class ZIROd1Irid;

// One vehicle's pass through the lane and the lane's current step. The one
// session of the terminal is reused for every vehicle: the lane engine clears
// and refills it and moves its state; the screens, the back-office
// transaction and the service-bus records read it. It holds values and tells
// about changes; the decisions belong to the engines.
class Session : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool result READ result WRITE setResult NOTIFY resultChanged)
    Q_PROPERTY(QString error READ error WRITE setError NOTIFY errorChanged)
    Q_PROPERTY(QDateTime start READ start WRITE setStart NOTIFY startChanged)
    Q_PROPERTY(QDateTime end READ end WRITE setEnd NOTIFY endChanged)
    Q_PROPERTY(QString uuid READ uuid WRITE setUuid NOTIFY uuidChanged)
    Q_PROPERTY(QString type READ type WRITE setType NOTIFY typeChanged)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY deviceIdChanged)
    Q_PROPERTY(QString customsId READ customsId WRITE setCustomsId NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationId READ locationId WRITE setLocationId NOTIFY locationIdChanged)
    Q_PROPERTY(QString cardId READ cardId WRITE setCardId NOTIFY cardIdChanged)
    Q_PROPERTY(bool cardReturned READ cardReturned WRITE setCardReturned NOTIFY cardReturnedChanged)
    Q_PROPERTY(bool buttonPressed READ buttonPressed WRITE setButtonPressed NOTIFY buttonPressedChanged)

public:
    enum State {
        Stopped = 0,
        Idle,
        DataCollect,
        WaitUser,
        Permission,
        CardProcess,
        WaitCollect,
        Exit,
        PostExit,
        Error
    };
    Q_ENUM(State)

    // Camera key ("alpr1", "alpr2", "ccr1", "ccr2") to that camera's reading.
    using Readings = QMap<QString, QSharedPointer<ZEZReading>>;

    explicit Session(QObject* parent = nullptr);
    ~Session() override;

    // "Idle", "DataCollect" ...; "Unknown" for a value outside the enumeration.
    static QString stateToStr(State state);

    State state() const { return m_state; }
    void setState(State state);

    bool result() const { return m_result; }
    const QString& error() const { return m_error; }
    const QDateTime& start() const { return m_start; }
    const QDateTime& end() const { return m_end; }
    const QString& uuid() const { return m_uuid; }
    const QString& type() const { return m_type; }
    const QString& deviceId() const { return m_deviceId; }
    const QString& customsId() const { return m_customsId; }
    const QString& locationId() const { return m_locationId; }
    const QString& cardId() const { return m_cardId; }
    bool cardReturned() const { return m_cardReturned; }
    bool buttonPressed() const { return m_buttonPressed; }

    void setResult(bool result);
    void setError(const QString& error);
    void setStart(const QDateTime& start);
    void setEnd(const QDateTime& end);
    void setUuid(const QString& uuid);
    void setType(const QString& type);
    void setDeviceId(const QString& deviceId);
    void setCustomsId(const QString& customsId);
    void setLocationId(const QString& locationId);
    void setCardId(const QString& cardId);
    void setCardReturned(bool cardReturned);
    void setButtonPressed(bool buttonPressed);

    Readings readings() const { return m_readings; }
    // Stored (and announced) only when a key or a reading object differs.
    void setReadings(const Readings& readings);

    QSharedPointer<ZIROd1Irid> card() const { return m_card; }
    void setCard(const QSharedPointer<ZIROd1Irid>& card) { m_card = card; }

    // The plate reading under `key`; with an empty key the front camera's,
    // else the rear camera's.
    QSharedPointer<ZEZReading> alprReading(const QString& key = QString()) const;
    // The container reading under `key`; with an empty key the first
    // container camera's, else the second's.
    QSharedPointer<ZEZReading> ccrReading(const QString& key = QString()) const;
    // Every container reading, in key order.
    QList<QSharedPointer<ZEZReading>> ccrReadings() const;

    // Clears the pass data for a new vehicle and stamps it with a fresh
    // identifier and the terminal's identity. The state is left alone.
    void reset(const QString& type, const QString& deviceId, const QString& customsId,
               const QString& locationId);

signals:
    void stateChanged(Session::State prev, Session::State curr);
    void resultChanged();
    void errorChanged();
    void startChanged();
    void endChanged();
    void uuidChanged();
    void typeChanged();
    void deviceIdChanged();
    void customsIdChanged();
    void locationIdChanged();
    void readingsChanged();
    void cardIdChanged();
    void cardReturnedChanged();
    void buttonPressedChanged();

private:
    QSharedPointer<ZEZReading> lookup(const QString& key, const QString& first,
                                      const QString& second) const;

    State m_state = Stopped;
    bool m_result = false;
    QString m_error;
    QDateTime m_start;
    QDateTime m_end;
    QString m_uuid;
    QString m_type;
    QString m_deviceId;
    QString m_customsId;
    QString m_locationId;
    Readings m_readings;
    QString m_cardId;
    QSharedPointer<ZIROd1Irid> m_card;
    bool m_cardReturned = false;
    bool m_buttonPressed = false;
};

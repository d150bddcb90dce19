#pragma once

#include "card/card.h"
#include "card/tag.h"
#include "deferred/deferred.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Client of the RFID reader service: mirrors its information and status,
// tracks the tag on the reader, turns its card events into signals and
// offers its commands as deferred results.
class RFID : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString uid READ uid NOTIFY uidChanged)
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString software READ software NOTIFY softwareChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(manager::RFID::State state READ state NOTIFY stateChanged)
    Q_PROPERTY(Tag::Ptr activeCard READ activeCard NOTIFY activeCardChanged)
    Q_PROPERTY(bool active READ active NOTIFY stateChanged)

public:
    // The numbers the service publishes as "device"."state". The fixed
    // underlying type keeps numbers outside the table storable.
    enum State : int {
        Init = 0,
        Idle = 1,
        Searching = 2,
        CardFound = 3,
        Updating = 4,
        Error = 5
    };
    Q_ENUM(State)

    // Outcome of a command: an empty error means success; the tag may be
    // null also on success.
    struct Result
    {
        Tag::Ptr tag;
        QString error;
    };

    static constexpr int DefaultCommandTimeout = 3000;

    RFID(MqttClient& client, const QString& baseTopic, QObject* parent = nullptr);
    ~RFID() override;

    const QString& uid() const { return m_uid; }
    const QString& manufacturer() const { return m_manufacturer; }
    const QString& model() const { return m_model; }
    const QString& firmware() const { return m_firmware; }
    const QString& software() const { return m_software; }
    const QString& error() const { return m_error; }
    State state() const { return m_state; }
    Tag::Ptr activeCard() const { return m_activeCard; }
    bool active() const;
    const QString& baseTopic() const { return m_baseTopic; }

    // Time the service has to answer a command (tests shorten it).
    int commandTimeout() const { return m_commandTimeout; }
    void setCommandTimeout(int msec) { m_commandTimeout = msec; }

    Deferred<RFID::Result> enable(bool autoread);
    Deferred<RFID::Result> disable();
    Deferred<RFID::Result> createCard(const QString& templateName);
    Deferred<RFID::Result> readCard(QString templateName, int usageLogs);
    Deferred<RFID::Result> writeCard(Card::Ptr card);
    Deferred<RFID::Result> waitCardFound(int msec);

    bool beepValid();
    bool beepInvalid();

    static QString stateToStr(RFID::State state);
    static Card::Ptr cardFactory(const QJsonObject& card);

signals:
    void uidChanged();
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void softwareChanged();
    void stateChanged();
    void errorChanged();
    void activeCardChanged();
    void cardFound(Tag::Ptr tag);
    void cardRemoved(Tag::Ptr tag);
    void cardAutoread(Card::Ptr card);
    void cardAutoreadFailed(QString error);
    void updateProgress(int percent, int minutes, int seconds);

private:
    void subscribeToTopics();
    Deferred<RFID::Result> executeRpc(const QString& method, const QJsonObject& request, int msec);
    QString nextRpcId();

    void onMqttReceived(const QByteArray& payload, const QString& topic);
    void onInfoReceived(const QJsonObject& obj, const QString& topic);
    void onStatusReceived(const QJsonObject& obj, const QString& topic);
    void onCardAutoreadReceived(const QJsonObject& obj, const QString& topic);

    void setUid(const QString& uid);
    void setManufacturer(const QString& manufacturer);
    void setModel(const QString& model);
    void setFirmware(const QString& firmware);
    void setSoftware(const QString& software);
    void setError(const QString& error);
    void setState(State state);
    void setActiveCard(Tag::Ptr tag);

    MqttClient& m_client;
    const QString m_baseTopic;
    QString m_uid;
    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    QString m_software;
    State m_state = Init;
    QString m_error;
    int m_rpcId = 0;
    Tag::Ptr m_activeCard;
    int m_commandTimeout = DefaultCommandTimeout;
    // Card reports ("/card/found", "/card/autoread" with a card) so far, and
    // their number when the last enable was sent: a service may report the
    // card before it answers the command.
    quint64 m_cardReports = 0;
    quint64 m_reportsAtEnable = 0;
    bool m_enableSent = false;
};

} // namespace manager

Q_DECLARE_METATYPE(manager::RFID::Result)
Q_DECLARE_METATYPE(manager::RFID::State)

#pragma once

#include "card/cardissuer.h"
#include "card/dispenser.h"
#include "card/rfid.h"
#include "lane/barrier.h"
#include "lane/button.h"
#include "lane/cameramanager.h"
#include "lane/loop.h"
#include "lane/mioboard.h"
#include "system/clock.h"
#include "system/network.h"
#include "system/update.h"
#include "terminal/storagebox.h"
#include "terminal/terminalreport.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVariantMap>

#include <memory>

class Config;
class Engine;
class Session;
class Tag;

namespace Backend {
class CardBO;
class Database;
class ESB;
} // namespace Backend

namespace manager {
class MqttClient;
}

// The root of the lane below the GUI: owns every device manager and
// back-office client, derives the lane type from the dispenser model, runs
// the lane engine of that type and keeps a health state with a reason.
// Also counts disposed cards into the storage box, relays software-update
// progress, lets the lane be driven through fixed MQTT topics, and keeps the
// device identifiers (values or watched files).
class Terminal : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QString serialNum READ serialNum NOTIFY serialNumChanged)
    Q_PROPERTY(QString customsId READ customsId NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationId READ locationId NOTIFY locationIdChanged)
    Q_PROPERTY(QString customsName READ customsName NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationName READ locationName NOTIFY locationIdChanged)
    Q_PROPERTY(int uptime READ uptime NOTIFY uptimeChanged)
    Q_PROPERTY(Session* session READ session NOTIFY sessionChanged)
    Q_PROPERTY(manager::Barrier* barrier READ barrier NOTIFY barrierChanged)
    Q_PROPERTY(manager::Button* button READ button NOTIFY buttonChanged)
    Q_PROPERTY(manager::CameraManager* cameras READ cameras NOTIFY camerasChanged)
    Q_PROPERTY(manager::Clock* clock READ clock NOTIFY clockChanged)
    Q_PROPERTY(manager::Dispenser* dispenser READ dispenser NOTIFY dispenserChanged)
    Q_PROPERTY(manager::Loop* loop READ loop NOTIFY loopChanged)
    Q_PROPERTY(manager::RFID* rfid READ rfid NOTIFY rfidChanged)
    Q_PROPERTY(manager::Network* network READ network CONSTANT)
    Q_PROPERTY(manager::MIOBoard* board READ board CONSTANT)
    Q_PROPERTY(manager::Update* update READ update CONSTANT)
    Q_PROPERTY(StorageBox* storageBox READ storageBox CONSTANT)
    Q_PROPERTY(Backend::ESB* esb READ esb CONSTANT)

public:
    enum State { Init = 0, Busy = 1, Ready = 2, Error = 3, Stopped = 4 };
    Q_ENUM(State)

    static const QString VendingType;
    static const QString CollectionType;
    // A file this young (by its status-change time) counts as just created.
    static constexpr int RecentlyCreatedMs = 2000;

    // What the clock reaches of the machine: tests give a scripted command
    // runner, an empty one takes the real commands. (The board is chosen by
    // its own start-up setting, see manager::BoardSdk::create.)
    struct Platform
    {
        std::shared_ptr<manager::CommandRunner> clockRunner;
    };

    Terminal(Config& config, manager::MqttClient& mqtt, QObject* parent = nullptr);
    Terminal(Config& config, manager::MqttClient& mqtt, const Platform& platform, QObject* parent = nullptr);
    ~Terminal() override;

    Config& config() const { return m_config; }

    const QString& type() const { return m_type; }
    State state() const { return m_state; }
    const QString& reason() const { return m_reason; }
    const QString& serialNum() const { return m_serialNum; }
    const QString& customsId() const { return m_customsId; }
    const QString& locationId() const { return m_locationId; }
    QString customsName() const;
    QString locationName() const;
    int uptime() const;

    Session* session() const { return m_session; }
    manager::Barrier* barrier() const { return m_barrier.get(); }
    manager::Button* button() const { return m_button.get(); }
    manager::CameraManager* cameras() const { return m_cameras.get(); }
    manager::Clock* clock() const { return m_clock.get(); }
    manager::Dispenser* dispenser() const { return m_dispenser.get(); }
    manager::Loop* loop() const { return m_loop.get(); }
    manager::RFID* rfid() const { return m_rfid.get(); }
    manager::Network* network() const { return m_network.get(); }
    manager::MIOBoard* board() const { return m_board.get(); }
    manager::Update* update() const { return m_update.get(); }
    StorageBox* storageBox() const { return m_storageBox.get(); }
    manager::CardIssuer* cardIssuer() const { return m_cardIssuer.get(); }
    Backend::Database* database() const { return m_database; }
    Backend::CardBO* cardBO() const { return m_cardBO; }
    Backend::ESB* esb() const { return m_esb; }
    // The running lane engine; null until the type is known.
    Engine* engine() const { return m_engine.data(); }

    // Fill level of the dispenser's cartridge in a vending lane, of the
    // storage box in a collecting lane, 0 otherwise; and its name.
    int cardLevelPercent() const;
    QString cardLevel() const;

    static QString stateToStr(State state);
    // "ELR19093" and "ELG0909" (exactly); anything else has no type.
    static QString modelToType(const QString& model);

    // Identifiers: a configured value is the identifier itself or the path
    // of a file that holds it.
    QString loadId(const QString& value);
    void setDeviceId(const QString& value);
    void setCustomsId(const QString& value);
    void setLocationId(const QString& value);
    static bool fileRecentlyCreated(const QString& path);

public slots:
    void start();
    void stop();
    void resetBoxCount();
    void onFileChanged(const QString& path);
    void onDirChanged(const QString& path);

signals:
    void typeChanged();
    void stateChanged();
    void serialNumChanged();
    void customsIdChanged();
    void locationIdChanged();
    void uptimeChanged();
    void updateProgress(QString oper, int progress);
    void sessionChanged();
    void sessionStarted();
    void sessionFinished();
    void cardLevelChanged();
    void cardLevelPercentChanged();
    void barrierChanged();
    void camerasChanged();
    void clockChanged();
    void dispenserChanged();
    void rfidChanged();
    void loopChanged();
    void buttonChanged();

private slots:
    void onModelChanged();
    void onTypeChanged();
    void onUpdateProgress();
    void onCardDisposed(QSharedPointer<Tag> card);
    void onButtonPressed();
    void onConfigChanged(const QVariantMap& changes);
    void updateState();

private:
    void init();
    void connectSignals();
    void disconnectSignals();
    bool checkBackend();
    bool checkHardware();
    bool checkData();
    bool checkEngine();
    bool checkStorage();
    QSharedPointer<Engine> createEngine(const QString& type);
    void setType(const QString& type);
    void setState(State state, const QString& reason);
    void printState();
    void onRemoteControl(const QByteArray& data, const QByteArray& from);

    Config& m_config;
    QFileSystemWatcher m_watcher;
    manager::MqttClient& m_mqtt;
    std::unique_ptr<manager::RFID> m_rfid;
    std::unique_ptr<manager::Dispenser> m_dispenser;
    std::unique_ptr<StorageBox> m_storageBox;
    std::unique_ptr<manager::CardIssuer> m_cardIssuer;
    std::unique_ptr<manager::Network> m_network;
    std::unique_ptr<manager::Update> m_update;
    std::unique_ptr<manager::MIOBoard> m_board;
    std::unique_ptr<manager::Barrier> m_barrier;
    std::unique_ptr<manager::Clock> m_clock;
    std::unique_ptr<manager::Button> m_button;
    std::unique_ptr<manager::Loop> m_loop;
    std::unique_ptr<manager::CameraManager> m_cameras;
    TerminalReport m_report;
    Backend::Database* m_database = nullptr;
    Backend::CardBO* m_cardBO = nullptr;
    Backend::ESB* m_esb = nullptr;
    QString m_type;
    State m_state = Init;
    QString m_reason;
    QString m_serialNum;
    QString m_customsId;
    QString m_locationId;
    Session* m_session = nullptr;
    QSharedPointer<Engine> m_engine;
    // The one connection that counts disposed cards: it stays while the
    // terminal is stopped, so the self-test's disposals count too.
    QMetaObject::Connection m_disposalCount;
};

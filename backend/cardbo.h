#pragma once

#include "backend/cardboclock.h"
#include "backend/cardboterminal.h"
#include "backend/cardbotimer.h"
#include "backend/transaction.h"
#include "core/httpclient.h"
#include "deferred/deferred.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>
#include <QVariantMap>

class Config;

namespace Backend
{

class Database;

// Link to the card back office: registration, reference data, heartbeats
// with their answers (blacklist, software, configuration, commands), update
// progress, and store-and-forward delivery of the card transactions. A
// single-shot tick timer drives the state machine; a repeating timer
// delivers stored transactions that fell due.
class CardBO : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastComms READ lastComms NOTIFY lastCommsChanged)
public:
    enum State { Init = 0, NotRegistered = 1, Online = 2, Error = 3, Stopped = 4, Disabled = 5 };
    Q_ENUM(State)

    static constexpr int RequestTimeout = 30000;
    static constexpr int FirstTickInterval = 500;
    static constexpr int DefaultTickInterval = 30000;
    static constexpr int ErrorTickInterval = 5000;
    static constexpr int PendingInterval = 120000;

    // `clock` is for tests; the wall clock when null.
    CardBO(Config& config, Database& database, CardBOTerminal& terminal, QObject* parent = nullptr,
           CardBOClock* clock = nullptr);
    ~CardBO() override;

    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    QDateTime lastComms() const { return m_lastComms; }

    static QString stateToStr(State state);

    QString blacklistVer() const;

    Deferred<> registerDevice();
    Deferred<> updateData();
    Deferred<> heartbeat();
    Deferred<> updateBlacklist(const QString& version);
    Deferred<> sendProgress(const QString& operation, int progress);
    Deferred<> clearProgress();
    Deferred<> transmitTransaction(Transaction::Ptr trans);

    // The heartbeat body as it would be sent now.
    QJsonObject heartbeatBody() const;

    // Retry delay in seconds after the given number of attempts.
    static int retryDelaySec(int attempts);
    // True when an answer of this status is a passing trouble to retry.
    static bool isRetryStatus(int status);

    // Stored-and-forward bookkeeping still held in memory because the
    // database refused it (for diagnostics and tests).
    int unsavedTransactions() const { return m_unsavedInserts.size(); }
    int unsavedOutcomes() const { return m_unsavedOutcomes.size(); }
    // Both together: while any is held the store is failing the lane.
    int heldTransactions() const { return unsavedTransactions() + unsavedOutcomes(); }
    // Stored rows waiting for delivery plus the transactions held unstored.
    int pendingTransactions() const;

    // Requests sent and not yet settled.
    int requestsInFlight() const { return m_inFlight; }

    CardBOTimer* tickTimer() { return &m_tickTimer; }
    CardBOTimer* pendingTimer() { return &m_pendingTimer; }
    HttpClient* client() { return &m_client; }

public slots:
    void start();
    void stop();
    void sendTransaction(Backend::Transaction::Ptr trans);
    void sendCommandResult(const QString& id, const QString& command, bool result,
                           const QString& error = QString());
    void processPendingTransactions();

signals:
    void stateChanged();
    void lastCommsChanged();
    void commandReceived(const QString& id, const QString& command);
    // A delivery attempt was recorded (also when recording it failed).
    void transactionProcessed(const QString& uuid, const QString& status);
    // Transactions held in memory because the database refused them (a
    // record not stored or a delivery outcome not recorded): the first is
    // held (true), or the last has been written (false).
    void transactionsHeldChanged(bool held);

private slots:
    void onTick();
    void onParamChanged(const QString& key, const QVariant& value);
    void onConfigChanged(const QVariantMap& changes);

private:
    void initClient();
    void initTimer();
    QUrl createUrl(const QString& path, const QUrlQuery& query = QUrlQuery()) const;
    void setState(State state, const QString& reason);

    void processStateInit();
    void processStateNotRegistered();
    void processStateOnline();
    bool checkTerminalRegistered();
    bool checkTerminalReady();
    bool hasLostComms() const;
    void updateLastComms();

    int heartbeatIntervalSec() const;

    // Answer handlers of the accepted path: false turns the answer into a
    // failure of the request (an answer that cannot be used).
    template <typename Handler>
    Deferred<> request(Deferred<int, QJsonValue> reply, Handler handler);
    void handleErrorResponse(int status, const QJsonValue& body);
    bool handleRegisterResponse(int status, const QJsonValue& body);
    bool handleUpdateDataResponse(int status, const QJsonValue& body);
    bool handleHeartbeatResponse(int status, const QJsonValue& body);
    bool handleBlacklistResponse(int status, const QJsonValue& body);
    bool acceptAnswer(int status, const QJsonValue& body);
    void handleTransResponse(Transaction::Ptr trans, int status, const QJsonValue& body);
    void applyConfig(const QJsonArray& config);

    QJsonArray deviceStatus() const;
    QJsonArray configList() const;
    QDateTime nextSendDate(int attempts) const;

    // Storing: inserts and row updates that the database refused are kept
    // and written again before anything else is sent.
    bool storeTransaction(const Transaction::Ptr& trans);
    void retryUnsaved();
    void announceHeld(bool wasHeld);
    QStringList heldUuids() const;
    // "uuid=STATUS" of each delivery outcome held, by uuid.
    QStringList heldOutcomes() const;
    bool writeOutcome(const Transaction::Ptr& trans);
    // The stored row to send next, or null; `due` receives how many are due.
    Transaction::Ptr nextDueTransaction(int* due) const;

    Config& m_config;
    Database& m_database;
    CardBOTerminal& m_terminal;
    CardBOClock* m_clock;
    State m_state = Stopped;
    QString m_reason;
    QDateTime m_lastComms;
    HttpClient m_client;
    CardBOTimer m_tickTimer;
    CardBOTimer m_pendingTimer;
    QMutex m_sendLock;
    // Raised by start() and stop(): answers of an earlier run change no state.
    int m_run = 0;
    int m_inFlight = 0;

    QList<Transaction::Ptr> m_unsavedInserts;
    QHash<QString, Transaction::Ptr> m_unsavedOutcomes;
};

} // namespace Backend

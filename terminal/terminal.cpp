/*
 * Assembles the terminal from its hardware managers, its back-office, service-bus and database
 * links, and its single session. It settles Ready or Error through a chain of checks that reruns
 * on every relevant change. The lane type follows the dispenser model, and the matching engine is
 * created lazily inside the checks and dropped when the type changes. Identifiers come from the
 * configuration either as literal values or as watched file paths. start and stop connect and
 * disconnect the change signals as a mirrored pair, while the remote control and the disposal
 * count stay connected throughout.
 */
#include "terminal/terminal.h"

#include "backend/cardbo.h"
#include "backend/database.h"
#include "backend/esb.h"
#include "core/config.h"
#include "core/mqttclient.h"
#include "core/utils.h"
#include "terminal/collectengine.h"
#include "terminal/issueengine.h"
#include "terminal/session.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QPointer>
#include <QStringList>

#include <ctime>

// Lane types that modelToType produces and createEngine matches; any other value leaves the
// terminal without an engine.
const QString Terminal::VendingType = QStringLiteral("CARD_VENDING_MACHINE");
const QString Terminal::CollectionType = QStringLiteral("CARD_COLLECTION_MACHINE");

namespace {

const QString Prefix = QStringLiteral("[Terminal] ");

// Remote-control topics, subscribed once in the constructor; onRemoteControl dispatches on the
// topic alone.
const QString TopicButton = QStringLiteral("zarn/ui/button");
const QString TopicLoopPresent = QStringLiteral("zarn/ui/loop/present");
const QString TopicLoopFree = QStringLiteral("zarn/ui/loop/free");
const QString TopicCameraTrigger = QStringLiteral("zarn/ui/camera/trigger");
const QString TopicBarrierOpen = QStringLiteral("zarn/ui/barrier/open");
const QString TopicBarrierClose = QStringLiteral("zarn/ui/barrier/close");

const QString KeyDeviceId = QStringLiteral("terminal/deviceId");
const QString KeyCustomsId = QStringLiteral("terminal/customsId");
const QString KeyLocationId = QStringLiteral("terminal/locationId");

// Log helpers behind the terminal prefix: noquote prints strings without quotes, and nospace keeps
// the caller's own separators.
QDebug info()
{
    return qInfo().noquote().nospace() << Prefix;
}
QDebug warning()
{
    return qWarning().noquote().nospace() << Prefix;
}
QDebug critical()
{
    return qCritical().noquote().nospace() << Prefix;
}

// A key absent from the configuration yields an invalid QVariant, whose text is empty.
QString text(const Config& config, const QString& key)
{
    return config.get(key).toString();
}

} // namespace

// Delegates with a default Platform; the Clock then gets a runner only if that default carries
// one.
Terminal::Terminal(Config& config, manager::MqttClient& mqtt, QObject* parent)
    : Terminal(config, mqtt, Platform(), parent)
{
}

Terminal::Terminal(Config& config, manager::MqttClient& mqtt, const Platform& platform, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_mqtt(mqtt)
    , m_report(*this)
{
    qRegisterMetaType<Terminal::State>("Terminal::State");
    qRegisterMetaType<Session::State>("Session::State");

    m_rfid.reset(new manager::RFID(mqtt, text(config, QStringLiteral("topics/rfid"))));
    m_dispenser.reset(new manager::Dispenser(mqtt, text(config, QStringLiteral("topics/dispenser"))));
    m_storageBox.reset(new StorageBox(config));
    // Takes the RFID and dispenser managers as plain pointers, so both are built before it.
    m_cardIssuer.reset(new manager::CardIssuer(m_rfid.get(), m_dispenser.get()));
    m_network.reset(new manager::Network(mqtt, text(config, QStringLiteral("topics/network"))));
    m_update.reset(new manager::Update(mqtt, text(config, QStringLiteral("topics/update"))));
    m_board.reset(new manager::MIOBoard());
    m_barrier.reset(new manager::Barrier(config));
    m_clock.reset(platform.clockRunner ? new manager::Clock(platform.clockRunner, nullptr) : new manager::Clock());
    // The button and the loop share the one board, which must exist before them since they take it
    // by reference.
    m_button.reset(new manager::Button(*m_board, 0));
    m_loop.reset(new manager::Loop(*m_board, 1));
    m_cameras.reset(new manager::CameraManager(config, mqtt));

    m_database = new Backend::Database(config, this);
    // The back-office link takes the database by reference, so the database is created first.
    m_cardBO = new Backend::CardBO(config, *m_database, m_report, this);
    m_esb = new Backend::ESB(config, this);
    m_session = new Session(this);

    // Runs before connectSignals, so the identifier setters emit with no updateState attached; the
    // first start's updateState picks the values up.
    init();

    for (const QString& topic : { TopicButton, TopicLoopPresent, TopicLoopFree, TopicCameraTrigger,
                                  TopicBarrierOpen, TopicBarrierClose })
        m_mqtt.subscribe(topic, 0);
    // Connected for the terminal's whole life, so remote commands are handled even while stopped;
    // the simulated inputs still need an engine to reach.
    connect(&m_mqtt, &manager::MqttClient::received, this, &Terminal::onRemoteControl);
    // The back office reports update progress; it reads the terminal only
    // through its report, so the relay is made here.
    connect(this, &Terminal::updateProgress, m_cardBO,
            [this](const QString& oper, int progress) { m_cardBO->sendProgress(oper, progress); });
    // Disposed cards count also while the terminal is stopped (the card
    // self-test disposes of cards then); made once, never dropped.
    m_disposalCount = connect(m_cardIssuer.get(), &manager::CardIssuer::cardDisposed, this,
                              &Terminal::onCardDisposed);
}

Terminal::~Terminal()
{
    // The engine goes first: it still refers to the managers and the session.
    m_engine.reset();
    // The back-office link reads the terminal through its report and the
    // managers, which die before the child objects would.
    delete m_cardBO;
    m_cardBO = nullptr;
    delete m_esb;
    m_esb = nullptr;
}

// --- start and stop --------------------------------------------------------

void Terminal::start()
{
    // Only from Init or Stopped: a second start would connect every signal again and run each
    // handler twice.
    if (m_state != Init && m_state != Stopped)
        return;
    info() << "Starting Terminal engine";
    connectSignals();
    m_cardBO->start();
    // An engine exists here only if an earlier start created it; stop keeps the object, so it is
    // restarted rather than rebuilt.
    if (m_engine)
        m_engine->start();
    // A model reported while the terminal was not listening (before the
    // first start, or during a stop) is taken now; otherwise the lane would
    // wait for a model change that never comes.
    if (modelToType(m_dispenser->model()) != m_type)
        onModelChanged();
    // Runs the checks once; if they get as far as checkEngine, a missing engine is created and
    // started there.
    updateState();
}

void Terminal::stop()
{
    // Stopping from Init also works: the back office is stopped and the state becomes Stopped,
    // which allows start again.
    if (m_state == Stopped)
        return;
    info() << "Stopping Terminal engine";
    m_cardBO->stop();
    if (m_engine)
        m_engine->stop();
    disconnectSignals();
    setState(Stopped, QStringLiteral("User request"));
}

void Terminal::connectSignals()
{
    // Each connection here needs its partner in disconnectSignals; a connection without one fires
    // twice after a stop and start.
    connect(&m_config, &Config::configChanged, this, &Terminal::onConfigChanged);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &Terminal::onFileChanged);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &Terminal::onDirChanged);
    connect(m_update.get(), &manager::Update::progressPercentChanged, this, &Terminal::onUpdateProgress);
    connect(m_update.get(), &manager::Update::statusChanged, this, &Terminal::onUpdateProgress);
    connect(m_dispenser.get(), &manager::Dispenser::modelChanged, this, &Terminal::onModelChanged);
    // The dispenser and the storage box feed the same card-level signals; cardLevelPercent decides
    // which source matters for the current type.
    connect(m_dispenser.get(), &manager::Dispenser::cartridgePercentChanged, this, &Terminal::cardLevelPercentChanged);
    connect(m_dispenser.get(), &manager::Dispenser::cartridgeChanged, this, &Terminal::cardLevelChanged);
    connect(m_storageBox.get(), &StorageBox::levelPercentChanged, this, &Terminal::cardLevelPercentChanged);
    connect(m_storageBox.get(), &StorageBox::levelChanged, this, &Terminal::cardLevelChanged);
    connect(m_cardIssuer.get(), &manager::CardIssuer::stateChanged, this, &Terminal::updateState);
    connect(m_button.get(), &manager::Button::pressed, this, &Terminal::onButtonPressed);
    connect(m_cardBO, &Backend::CardBO::stateChanged, this, &Terminal::updateState);
    connect(m_cardBO, &Backend::CardBO::transactionsHeldChanged, this, &Terminal::updateState);
    // Self-connections: a type change drops the engine, and any identifier change reruns the
    // checks.
    connect(this, &Terminal::typeChanged, this, &Terminal::onTypeChanged);
    connect(this, &Terminal::serialNumChanged, this, &Terminal::updateState);
    connect(this, &Terminal::customsIdChanged, this, &Terminal::updateState);
    connect(this, &Terminal::locationIdChanged, this, &Terminal::updateState);
}

void Terminal::disconnectSignals()
{
    disconnect(&m_config, nullptr, this, nullptr);
    disconnect(&m_watcher, nullptr, this, nullptr);
    disconnect(m_update.get(), nullptr, this, nullptr);
    disconnect(m_dispenser.get(), nullptr, this, nullptr);
    disconnect(m_storageBox.get(), nullptr, this, nullptr);
    disconnect(m_rfid.get(), nullptr, this, nullptr);
    // Only the state relay of the card issuer: the disposal count stays.
    disconnect(m_cardIssuer.get(), &manager::CardIssuer::stateChanged, this, &Terminal::updateState);
    disconnect(m_button.get(), nullptr, this, nullptr);
    disconnect(m_cardBO, nullptr, this, nullptr);
    disconnect(this, &Terminal::typeChanged, this, &Terminal::onTypeChanged);
    disconnect(this, &Terminal::serialNumChanged, this, &Terminal::updateState);
    disconnect(this, &Terminal::customsIdChanged, this, &Terminal::updateState);
    disconnect(this, &Terminal::locationIdChanged, this, &Terminal::updateState);
}

// --- state -----------------------------------------------------------------

void Terminal::updateState()
{
    // Short-circuits, so the first failing check alone sets the Error reason and later checks do
    // not run. The engine is therefore built only once the back office, the hardware and the
    // identifiers pass. Nothing here sets Busy.
    if (!checkBackend() || !checkHardware() || !checkData() || !checkEngine() || !checkStorage())
        return;
    setState(Ready, QString());
}

bool Terminal::checkBackend()
{
    if (!m_cardBO) {
        setState(Error, QStringLiteral("No backend instance"));
        return false;
    }
    // Every back-office state other than NotRegistered and Disabled lets the checks continue.
    switch (m_cardBO->state()) {
    case Backend::CardBO::NotRegistered:
        setState(Error, QStringLiteral("Terminal not registered"));
        return false;
    case Backend::CardBO::Disabled:
        setState(Error, QStringLiteral("Terminal disabled"));
        return false;
    default:
        return true;
    }
}

bool Terminal::checkHardware()
{
    if (m_cardIssuer->state() == manager::CardIssuer::Error) {
        setState(Error, m_cardIssuer->reason());
        return false;
    }
    return true;
}

bool Terminal::checkData()
{
    QString reason;
    // The first missing value wins: with both customs and location empty, the reason is Missing
    // Customs id.
    if (m_serialNum.isEmpty())
        reason = QStringLiteral("Missing Device id");
    else if (m_customsId.isEmpty())
        reason = QStringLiteral("Missing Customs id");
    else if (m_locationId.isEmpty())
        reason = QStringLiteral("Missing Location id");
    else if (m_type.isEmpty())
        reason = QStringLiteral("Missing Terminal type");
    if (reason.isEmpty())
        return true;
    setState(Error, reason);
    return false;
}

bool Terminal::checkEngine()
{
    // Built lazily and kept until onTypeChanged drops it. With an unknown type createEngine
    // returns null, so every rerun of the checks logs the unsupported type again.
    if (!m_engine)
        m_engine = createEngine(m_type);
    if (m_engine)
        return true;
    setState(Error, QStringLiteral("Unsupported dispenser model"));
    return false;
}

// Last, so the other reasons stay as they were; the engine runs on, and the
// Error clears once every held transaction is stored and every held delivery
// recorded.
bool Terminal::checkStorage()
{
    if (!m_cardBO || m_cardBO->heldTransactions() == 0)
        return true;
    setState(Error, QStringLiteral("Database error"));
    return false;
}

QSharedPointer<Engine> Terminal::createEngine(const QString& type)
{
    info() << "Creating terminal engine for : " << type;
    QSharedPointer<Engine> engine;
    if (type == VendingType) {
        engine.reset(new IssueEngine(this));
    } else if (type == CollectionType) {
        engine.reset(new CollectEngine(this));
    } else {
        critical() << "ERROR: Terminal type not supported";
        return engine;
    }
    connect(engine.data(), &Engine::sessionStarted, this, &Terminal::sessionStarted);
    connect(engine.data(), &Engine::sessionFinished, this, &Terminal::sessionFinished);
    // Started as soon as it is made, and sessionChanged follows once it runs.
    engine->start();
    emit sessionChanged();
    return engine;
}

QString Terminal::stateToStr(State state)
{
    // The list must follow the State enumeration's order; a value outside it gives Unknown.
    static const QStringList names = { QStringLiteral("Init"), QStringLiteral("Busy"), QStringLiteral("Ready"),
                                       QStringLiteral("Error"), QStringLiteral("Stopped") };
    const int index = int(state);
    return index >= 0 && index < names.size() ? names.at(index) : QStringLiteral("Unknown");
}

QString Terminal::modelToType(const QString& model)
{
    // Only these two models map to a type. Any other model gives an empty type, which checkData
    // reports as Missing Terminal type before checkEngine is reached.
    if (model == QLatin1String("ELR19093"))
        return VendingType;
    if (model == QLatin1String("ELG0909"))
        return CollectionType;
    return QString();
}

void Terminal::setType(const QString& type)
{
    if (type == m_type)
        return;
    m_type = type;
    emit typeChanged();
}

void Terminal::setState(State state, const QString& reason)
{
    // The reason counts as part of the state: going from Error with Missing Device id to Error
    // with Missing Customs id still logs and emits.
    if (state == m_state && reason == m_reason)
        return;
    info() << QStringLiteral("State changed : (%1) %2 %3")
                  .arg(int(state))
                  .arg(stateToStr(state))
                  .arg(reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QStringLiteral(")"));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
    // The full dump is therefore printed on each new Ready and on each new Error reason.
    if (state == Ready || state == Error)
        printState();
}

void Terminal::printState()
{
    const QString rule = QStringLiteral("-------------------------------------------------");
    auto yesNo = [](bool on, const char* yes, const char* no) {
        return QString::fromLatin1(on ? yes : no);
    };
    info() << rule;
    info() << " TERMINAL STATE";
    info() << rule;
    info() << QStringLiteral(" Serial Num : %1").arg(m_serialNum);
    info() << QStringLiteral(" Type       : %1").arg(m_type);
    info() << QStringLiteral(" State      : %1").arg(stateToStr(m_state));
    info() << QStringLiteral(" Reason     : %1").arg(m_reason);
    info() << QStringLiteral(" Customs    : (%1) %2").arg(m_customsId, customsName());
    info() << QStringLiteral(" Location   : (%1) %2").arg(m_locationId, locationName());
    info() << QStringLiteral(" Uptime     : %1").arg(uptime());
    info() << "--- CARDS ---------------------------------------";
    info() << QStringLiteral(" RFID       : %1").arg(yesNo(m_rfid->active(), "active", "inactive"));
    info() << QStringLiteral(" Dispenser  : %1").arg(yesNo(m_dispenser->active(), "active", "inactive"));
    info() << QStringLiteral(" Card Level : %1 (%2%)").arg(cardLevel()).arg(cardLevelPercent());
    info() << "--- STORAGE BOX ---------------------------------";
    info() << QStringLiteral(" Card count : %1 of %2").arg(m_storageBox->count()).arg(m_storageBox->capacity());
    info() << QStringLiteral(" Fill Level : %1 (%2%)").arg(m_storageBox->level()).arg(m_storageBox->levelPercent());
    info() << "--- CAMERAS -------------------------------------";
    info() << QStringLiteral(" Pres. Loop : %1").arg(yesNo(m_loop->isOccupied(), "occupied", "free"));
    // A field width of -10 left-aligns the camera type in ten columns.
    for (const ZEZCamera* camera : m_cameras->list())
        info() << QStringLiteral(" %1 : %2").arg(camera->type().toUpper(), -10).arg(camera->status());
    info() << "--- BARRIER -------------------------------------";
    info() << QStringLiteral(" Active     : %1").arg(yesNo(m_barrier->active(), "yes", "no"));
    info() << QStringLiteral(" Reason     : %1").arg(m_barrier->reason());
    info() << QStringLiteral(" State      : %1").arg(yesNo(m_barrier->isOpen(), "open", "closed"));
    info() << QStringLiteral(" Loop A     : %1").arg(yesNo(m_barrier->loopA(), "occupied", "free"));
    info() << QStringLiteral(" Loop B     : %1").arg(yesNo(m_barrier->loopB(), "occupied", "free"));
    info() << "--- CARD BO -------------------------------------";
    // valueToKey gives a null pointer for an unnamed value, which fromLatin1 turns into an empty
    // string.
    info() << QStringLiteral(" State      : %1")
                  .arg(QString::fromLatin1(QMetaEnum::fromType<Backend::CardBO::State>().valueToKey(m_cardBO->state())));
    info() << QStringLiteral(" Reason     : %1").arg(m_cardBO->reason());
    info() << "--- ESB -----------------------------------------";
    info() << QStringLiteral(" State      : %1")
                  .arg(QString::fromLatin1(QMetaEnum::fromType<Backend::ESB::State>().valueToKey(m_esb->state())));
    info() << QStringLiteral(" Reason     : %1").arg(m_esb->reason());
    info() << QStringLiteral(" Last comms : %1").arg(m_esb->lastComms().toString(Qt::TextDate));
    info() << rule;
}

// --- type and engine -------------------------------------------------------

void Terminal::onModelChanged()
{
    const QString model = m_dispenser->model();
    // Logged on every call; setType ignores a model that maps to the current type.
    warning() << "WARN: Dispenser model changed : " << model;
    setType(modelToType(model));
}

void Terminal::onTypeChanged()
{
    warning() << "WARN: Terminal type changed : " << m_type;
    // The old engine goes without a stop; whatever it left running is
    // guarded by its lifetime.
    m_engine.reset();
    // Reruns the checks so that checkEngine builds the engine for the new type once the earlier
    // checks pass.
    updateState();
}

// --- card level, storage box, button, update ------------------------------

int Terminal::cardLevelPercent() const
{
    // A vending lane reports the dispenser cartridge, a collection lane the storage box fill;
    // without a type the level is 0.
    if (m_type == VendingType)
        return m_dispenser->cartridgePercent();
    if (m_type == CollectionType)
        return m_storageBox->levelPercent();
    return 0;
}

QString Terminal::cardLevel() const
{
    return Utils::levelToStr(cardLevelPercent());
}

void Terminal::onCardDisposed(QSharedPointer<Tag> card)
{
    info() << "Card disposed : uid=" << (card ? card->uid() : QStringLiteral("<none>"));
    m_storageBox->incrCount();
    info() << "Card Storage box : " << m_storageBox->toString();
}

void Terminal::resetBoxCount()
{
    warning() << "WARN: Resettig card storage box counter";
    m_storageBox->resetCount();
    info() << "Card Storage box : " << m_storageBox->toString();
}

void Terminal::onButtonPressed()
{
    // On a vending lane the internal button does nothing here.
    if (m_type != CollectionType)
        return;
    warning() << "WARN: Internal button pressed";
    resetBoxCount();
}

void Terminal::onUpdateProgress()
{
    const QString status = m_update->status();
    const int percent = m_update->progressPercent();
    // Reached from both percent and status changes, so each download percent emits once more.
    // Statuses not matched below emit nothing, and any status containing failed is forwarded as
    // its own text with 100.
    if (status == QLatin1String("Downloading"))
        emit updateProgress(QStringLiteral("Downloading"), percent);
    if (status == QLatin1String("Installing"))
        emit updateProgress(QStringLiteral("Installing"), 0);
    if (status.contains(QLatin1String("failed")))
        emit updateProgress(status, 100);
    if (status == QLatin1String("Installation success"))
        emit updateProgress(QStringLiteral("Updated"), 100);
}

void Terminal::onConfigChanged(const QVariantMap& changes)
{
    // Only logs: no identifier or engine is reloaded here.
    if (Config::contains(changes, QStringLiteral("terminal\\/.+")))
        warning() << "WARN: Configuration changed. Applying.";
}

int Terminal::uptime() const
{
    timespec now {};
    // Seconds of the monotonic clock, truncated to whole seconds.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int(now.tv_sec);
}

QString Terminal::customsName() const
{
    // A non-numeric identifier converts to 0 before the lookup.
    return m_database->findCustoms(m_customsId.toInt()).name;
}

QString Terminal::locationName() const
{
    return m_database->findLocation(m_locationId.toInt()).name;
}

// --- remote control --------------------------------------------------------

void Terminal::onRemoteControl(const QByteArray&, const QByteArray& from)
{
    // The payload is ignored; only the topic selects the action.
    const QString topic = QString::fromUtf8(from);
    if (topic == TopicButton) {
        info() << "On button pressed from MQTT";
        if (m_engine)
            m_engine->simButtonPressed();
    } else if (topic == TopicLoopPresent) {
        info() << "On Vehicle Present from MQTT";
        if (m_engine)
            m_engine->simLoopPresent();
    } else if (topic == TopicLoopFree) {
        info() << "On Vehicle Free from MQTT";
        if (m_engine)
            m_engine->simLoopFree();
    } else if (topic == TopicCameraTrigger) {
        info() << "On Camera trigger from MQTT";
        // Passes an empty camera name.
        m_cameras->cameraProcess(QString());
    } else if (topic == TopicBarrierOpen) {
        info() << "Openning barrier from MQTT";
        // The barrier may answer after the terminal is gone; the guard then keeps both callbacks
        // silent.
        QPointer<Terminal> self(this);
        m_barrier->open()
            .doneZero([self]() {
                if (self)
                    info() << "BARRIER Openned";
            })
            .failZero([self]() {
                if (self)
                    critical() << "ERROR: Failed to open barrier";
            });
    }
}

// --- identifiers -----------------------------------------------------------

void Terminal::init()
{
    // Called from the constructor, so the identifiers are set before any start.
    setDeviceId(loadId(text(m_config, KeyDeviceId)));
    setCustomsId(loadId(text(m_config, KeyCustomsId)));
    setLocationId(loadId(text(m_config, KeyLocationId)));
}

QString Terminal::loadId(const QString& value)
{
    // Worked: 1234 is returned as is, while a value like ids/device or id.txt is read as a file.
    // An empty value also comes back empty, since no file of that name exists.
    if (!value.contains(QLatin1Char('/')) && !value.contains(QLatin1Char('.')) && !QFile::exists(value))
        return value;
    QFile file(value);
    if (!file.exists()) {
        critical() << "ERROR: File does not exist : " << value;
        // The parent directory is watched so that onDirChanged can load the file once it appears;
        // until then the identifier is empty and checkData reports it missing.
        const QString dir = QFileInfo(value).absoluteDir().absolutePath();
        info() << "Watching path for file creation : " << dir;
        m_watcher.addPath(dir);
        return QString();
    }
    if (!file.open(QIODevice::ReadOnly)) {
        critical() << "ERROR: Could not open file : " << value;
        return QString();
    }
    QByteArray content = file.readAll();
    file.close();
    // Cut at the first NUL byte before decoding: ABC, then a newline, a NUL and more bytes, reads
    // as ABC after trimming.
    const int nul = content.indexOf('\0');
    if (nul >= 0)
        content.truncate(nul);
    // Watched so that edits to the file reach onFileChanged.
    m_watcher.addPath(value);
    return QString::fromUtf8(content).trimmed();
}

void Terminal::setDeviceId(const QString& value)
{
    if (value == m_serialNum)
        return;
    info() << "Device ID changed : " << value;
    m_serialNum = value;
    emit serialNumChanged();
}

void Terminal::setCustomsId(const QString& value)
{
    if (value == m_customsId)
        return;
    info() << "Customs ID changed : " << value;
    m_customsId = value;
    emit customsIdChanged();
}

void Terminal::setLocationId(const QString& value)
{
    if (value == m_locationId)
        return;
    info() << "Location ID changed : " << value;
    m_locationId = value;
    emit locationIdChanged();
}

void Terminal::onFileChanged(const QString& path)
{
    info() << "File changed : " << path;
    // Each configured value is compared with the path, so one file named by several keys updates
    // each of those identifiers.
    if (text(m_config, KeyDeviceId) == path)
        setDeviceId(loadId(path));
    if (text(m_config, KeyCustomsId) == path)
        setCustomsId(loadId(path));
    if (text(m_config, KeyLocationId) == path)
        setLocationId(loadId(path));
    // Re-added because QFileSystemWatcher stops watching a file that is removed or replaced.
    m_watcher.addPath(path);
}

void Terminal::onDirChanged(const QString& path)
{
    qDebug().noquote().nospace() << Prefix << "Directory changed : " << path;
    const QString device = text(m_config, KeyDeviceId);
    // A directory change fires for any entry in it; only a configured file whose metadata changed
    // within RecentlyCreatedMs is reloaded.
    if (fileRecentlyCreated(device)) {
        info() << "File created : " << device;
        setDeviceId(loadId(device));
    }
    const QString customs = text(m_config, KeyCustomsId);
    if (fileRecentlyCreated(customs)) {
        info() << "File created : " << customs;
        setCustomsId(loadId(customs));
    }
    const QString location = text(m_config, KeyLocationId);
    if (fileRecentlyCreated(location)) {
        info() << "File created : " << location;
        setLocationId(loadId(location));
    }
}

bool Terminal::fileRecentlyCreated(const QString& path)
{
    const QFileInfo infoOf(path);
    // An empty or non-existent path, such as a literal identifier, never counts as recent.
    if (path.isEmpty() || !infoOf.exists())
        return false;
    const qint64 age = infoOf.metadataChangeTime().msecsTo(QDateTime::currentDateTime());
    return age < RecentlyCreatedMs;
}

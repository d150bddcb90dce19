/*
 * Simulates the lane's RFID reader over MQTT on top of ServiceSim, reading and changing the card
 * that the shared LaneWorld has in the reader field. The reader state gates commands: Error and
 * Updating refuse everything, enable starts a search that reports the card after a delay, and
 * disable stops it. Create, read and write act directly on the card object held by the world. A
 * search serial counter is raised whenever a search is started, stopped or faulted, so a timer
 * from an earlier search finds a newer serial and does nothing. LaneWorld's arrival and leave
 * signals drive the found and removed events.
 */
#include "sim/rfidservicesim.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QTimer>

RfidServiceSim::RfidServiceSim(manager::MqttClient& client, LaneWorld& world, const QString& baseTopic,
                               QObject* parent)
    : ServiceSim(client, baseTopic, QStringLiteral("rfid"), parent)
    , m_world(world)
{
    // Cards entering and leaving the field come only through these two signals.
    connect(&m_world, &LaneWorld::rfidArrived, this, &RfidServiceSim::onRfidArrived);
    connect(&m_world, &LaneWorld::rfidLeft, this, &RfidServiceSim::onRfidLeft);
}

QJsonObject RfidServiceSim::info() const
{
    return QJsonObject {
        { QStringLiteral("device"), QJsonObject {
              { QStringLiteral("uid"), QStringLiteral("SIM-RFID-0001") },
              { QStringLiteral("firmware"), QStringLiteral("1.4.2") },
              { QStringLiteral("manufacturer"), QStringLiteral("Lane Simulator") },
              { QStringLiteral("model"), QStringLiteral("SIM-RF1") } } },
        { QStringLiteral("service"), QJsonObject { { QStringLiteral("version"), QStringLiteral("1.0.0-sim") } } },
    };
}

QJsonObject RfidServiceSim::status() const
{
    // The state goes out as the enum's integer; the error is JSON null while no error text is set.
    return QJsonObject {
        { QStringLiteral("service"), true },
        { QStringLiteral("device"), QJsonObject {
              { QStringLiteral("state"), int(m_state) },
              { QStringLiteral("error"), m_error.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(m_error) } } },
    };
}

QJsonObject RfidServiceSim::blankData(const QString& templateName)
{
    // Every template gets the same blank data.
    Q_UNUSED(templateName)
    return QJsonObject {
        { QStringLiteral("info"), QJsonObject {
              { QStringLiteral("version"), 0 },
              { QStringLiteral("customsId"), 0 },
              { QStringLiteral("status"), QStringLiteral("available") } } },
        { QStringLiteral("usageCounter"), 0 },
        { QStringLiteral("usageLog"), QJsonArray() },
    };
}

void RfidServiceSim::setReaderFault(int state, const QString& error)
{
    // Dropping the found card and raising the serial cancels any pending search; the integer state
    // is cast as given.
    m_found.reset();
    ++m_searchSerial;
    m_error = error;
    m_state = State(state);
    log(QStringLiteral("reader fault: state %1 %2").arg(state).arg(error));
    publishStatus();
}

void RfidServiceSim::clearReaderFault()
{
    m_error.clear();
    // Clearing returns to Idle, not to the state before the fault, so a client must enable again
    // to search.
    m_state = Idle;
    m_found.reset();
    publishStatus();
}

void RfidServiceSim::setState(State state)
{
    // Only stores the state; each caller decides whether and when to publish status.
    m_state = state;
}

RfidServiceSim::Publication RfidServiceSim::statusPub()
{
    // A deferred status publication for finish, used by disable.
    return [this]() { publishStatus(); };
}

QJsonObject RfidServiceSim::completed(const QJsonObject& card) const
{
    // With no card the answer is just {"completed": true}, as for enable and disable.
    QJsonObject obj { { QStringLiteral("completed"), true } };
    if (!card.isEmpty())
        obj.insert(QStringLiteral("data"), card);
    return obj;
}

QJsonObject RfidServiceSim::refused(const QString& what) const
{
    return QJsonObject {
        { QStringLiteral("completed"), false },
        { QStringLiteral("error"), QJsonObject { { QStringLiteral("what"), what } } },
    };
}

QJsonObject RfidServiceSim::refusal(const SimFault& fault) const
{
    return refused(fault.text);
}

QJsonObject RfidServiceSim::invalidRequest() const
{
    return refused(QStringLiteral("Invalid request"));
}

void RfidServiceSim::handleCommand(const Command& command)
{
    const QString& method = command.method;
    const QJsonObject& request = command.request;

    // These states refuse every command, disable included.
    if (m_state == Error || m_state == Updating) {
        reply(command, refused(m_state == Error ? QStringLiteral("Reader error") : QStringLiteral("Reader updating")));
        return;
    }

    if (method == QLatin1String("/enable")) {
        // Autoread is off unless the request sets it to true.
        m_autoread = request.value(QStringLiteral("autoread")).toBool(false);
        // Enabling (again) restarts the search: a card in the field is
        // reported anew once the reader has found it.
        const bool changed = m_state != Searching;
        setState(Searching);
        m_found.reset();
        ++m_searchSerial;
        if (command.sensorFirst || (m_reportFirst && m_world.rfid())) {
            // The card is reported before the answer: as a fault, with its
            // status too; as the report-first order, the status after it.
            publishStatus();
            // Report-first with a card and no statusFirst: the Searching status goes out,
            // cardFound(true) publishes /card/found and holds back its status, the reply follows,
            // then the CardFound status. With sensorFirst, cardFound publishes that status itself
            // before the reply.
            const bool statusOwed = m_world.rfid() && cardFound(!command.sensorFirst);
            reply(command, completed());
            if (statusOwed)
                publishStatus();
            return;
        }
        // The new state goes out before the answer: a client that starts
        // waiting for a card once the command completes must already see
        // the reader searching.
        if (changed)
            publishStatus();
        reply(command, completed());
        // With a card present it is found after the search delay; without one the reader waits for
        // onRfidArrived.
        if (m_world.rfid())
            scheduleSearch();
        return;
    }

    if (method == QLatin1String("/disable")) {
        // Raising the serial cancels a pending search; status is handed to finish only when the
        // state actually changed.
        const bool changed = m_state != Idle;
        setState(Idle);
        m_found.reset();
        ++m_searchSerial;
        m_autoread = false;
        finish(command, completed(), changed ? QList<Publication> { statusPub() } : QList<Publication>());
        return;
    }

    // May be null; each card command checks it itself, in its own order.
    const SimCardPtr card = m_world.rfid();

    if (method == QLatin1String("/card/create")) {
        const QString name = request.value(QStringLiteral("template")).toString();
        // Create checks the template before the card and read checks the card first, so with an
        // unknown template and no card, create answers "Unknown template" and read answers "No
        // card".
        if (!m_templates.contains(name)) {
            reply(command, refused(QStringLiteral("Unknown template: ") + name));
            return;
        }
        if (!card) {
            reply(command, refused(QStringLiteral("No card")));
            return;
        }
        card->templateName = name;
        // Creating replaces everything on the card, usage log included, with the blank data.
        card->data = blankData(name);
        reply(command, completed(card->toJson()));
        return;
    }

    if (method == QLatin1String("/card/read")) {
        if (!card) {
            reply(command, refused(QStringLiteral("No card")));
            return;
        }
        const QString name = request.value(QStringLiteral("template")).toString();
        // A formatted card is read under "auto" whatever its template; the usage-log count
        // defaults to 0.
        if (card->isBlank()) {
            reply(command, refused(QStringLiteral("Card not formatted")));
            return;
        }
        if (name != QLatin1String("auto") && name != card->templateName) {
            reply(command, refused(QStringLiteral("Template mismatch: ") + card->templateName));
            return;
        }
        reply(command, completed(card->toJson(request.value(QStringLiteral("usageLogs")).toInt(0))));
        return;
    }

    if (method == QLatin1String("/card/write")) {
        if (!card) {
            reply(command, refused(QStringLiteral("No card")));
            return;
        }
        const QString uid = request.value(QStringLiteral("uid")).toString();
        // An empty or missing UID skips the UID check.
        if (!uid.isEmpty() && uid != card->uid) {
            reply(command, refused(QStringLiteral("Card UID mismatch: ") + card->uid));
            return;
        }
        const QString name = request.value(QStringLiteral("template")).toString();
        if (!m_templates.contains(name)) {
            reply(command, refused(QStringLiteral("Unknown template: ") + name));
            return;
        }
        const QJsonValue dataValue = request.value(QStringLiteral("data"));
        if (!dataValue.isObject()) {
            reply(command, refused(QStringLiteral("Invalid card data")));
            return;
        }
        // New usage entries are appended to what the card holds; everything
        // else is replaced.
        QJsonObject data = dataValue.toObject();
        // The old log is kept only when the template stays the same: a card with log [a, b]
        // written under its own template with [c] ends with [a, b, c], under another template with
        // [c].
        QJsonArray log = card->templateName == name
                             ? card->data.value(QStringLiteral("usageLog")).toArray() : QJsonArray();
        for (const QJsonValue& entry : data.value(QStringLiteral("usageLog")).toArray())
            log.append(entry);
        data.insert(QStringLiteral("usageLog"), log);
        card->templateName = name;
        card->data = data;
        reply(command, completed(card->toJson()));
        return;
    }

    reply(command, refused(QStringLiteral("Unknown command: ") + method));
}

void RfidServiceSim::onRfidArrived(SimCardPtr card)
{
    // An arrival matters only while searching; scheduleSearch raises the serial, so a second
    // arrival restarts the delay.
    Q_UNUSED(card)
    if (m_state == Searching)
        scheduleSearch();
}

void RfidServiceSim::onRfidLeft(SimCardPtr card)
{
    // A card that leaves before it was found, or that is not the found one, only cancels any
    // pending search.
    if (!m_found || m_found != card) {
        ++m_searchSerial;
        return;
    }
    m_found.reset();
    // Back to Searching, but no new search is scheduled here; the next arrival schedules it.
    if (m_state == CardFound) {
        setState(Searching);
        publishEvent(QStringLiteral("/card/removed"), QJsonObject());
        publishStatus();
    }
}

void RfidServiceSim::scheduleSearch()
{
    // Each scheduled search takes a new serial, and the timer acts only if no later change raised
    // it; e.g. search 5 is scheduled, disable raises the serial to 6, and the timer finds 5 ≠ 6
    // and does nothing.
    const quint64 serial = ++m_searchSerial;
    QTimer::singleShot(m_searchDelay, this, [this, serial]() {
        if (serial == m_searchSerial)
            cardFound();
    });
}

bool RfidServiceSim::cardFound(bool holdStatus)
{
    const SimCardPtr card = m_world.rfid();
    // Nothing is reported when the reader stopped searching or the card left in the meantime.
    if (m_state != Searching || !card)
        return false;
    m_found = card;
    setState(CardFound);
    // With statusFirst the status precedes /card/found; otherwise it follows, or is left to the
    // caller when holdStatus is set.
    if (m_statusFirst)
        publishStatus();
    publishEvent(QStringLiteral("/card/found"),
                 QJsonObject { { QStringLiteral("uid"), card->uid }, { QStringLiteral("type"), card->type } });
    // True only when the caller asked to hold the status and statusFirst did not already send it.
    const bool statusOwed = holdStatus && !m_statusFirst;
    if (!m_statusFirst && !statusOwed)
        publishStatus();
    // Autoread reports a blank card as an error and any other card with one usage-log entry.
    if (m_autoread) {
        if (card->isBlank())
            publishEvent(QStringLiteral("/card/autoread"),
                         QJsonObject { { QStringLiteral("error"),
                                         QJsonObject { { QStringLiteral("what"), QStringLiteral("Card not formatted") } } } });
        else
            publishEvent(QStringLiteral("/card/autoread"), card->toJson(1));
    }
    return statusOwed;
}

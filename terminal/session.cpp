/*
 * Implements the session's value store. Every setter except setCard goes through one helper that
 * writes the value and emits only on a real change. setState also hands receivers both the
 * previous and the new state. Readings are looked up by an explicit camera key or by a fixed pair
 * of fallback keys. reset rewrites every pass field through those same setters, so listeners hear
 * only about the fields that differ from the last vehicle.
 */
#include "terminal/session.h"

#include <QUuid>

namespace {

// Stores the value and announces it, only when it changes.
template <typename T, typename Signal>
void assign(Session* session, T& field, const T& value, Signal signal)
{
    // Uses the type's own equality, so for QString a null and an empty string count as equal:
    // setting an empty error over a null one emits nothing.
    if (field == value)
        return;
    field = value;
    // Calls the signal through the member pointer on the given session; every signal passed here
    // takes no arguments, so receivers read the new value back through its getter.
    emit(session->*signal)();
}

} // namespace

Session::Session(QObject* parent)
    : QObject(parent)
{
    // The issuing engine takes state changes queued.
    qRegisterMetaType<Session::State>("Session::State");
}

Session::~Session() = default;

QString Session::stateToStr(State state)
{
    // Indexed by the enumeration's value, so the entries must stay in State order, from Stopped at
    // 0 to Error at 9.
    static const QString names[] = {
        QStringLiteral("Stopped"),     QStringLiteral("Idle"),        QStringLiteral("DataCollect"),
        QStringLiteral("WaitUser"),    QStringLiteral("Permission"),  QStringLiteral("CardProcess"),
        QStringLiteral("WaitCollect"), QStringLiteral("Exit"),        QStringLiteral("PostExit"),
        QStringLiteral("Error"),
    };
    static const QString unknown = QStringLiteral("Unknown");

    const int index = int(state);
    // Example: a value of 10, one past Error, fails the bound of 10 entries and yields Unknown
    // instead of reading past the array.
    if (index < 0 || index >= int(sizeof(names) / sizeof(names[0])))
        return unknown;
    return names[index];
}

void Session::setState(State state)
{
    if (state == m_state)
        return;
    // Stored before the announcement: a direct receiver finds the new state.
    const State prev = m_state;
    m_state = state;
    // Both values travel as arguments, so a queued receiver still learns the exact transition even
    // if the state has moved again before it runs.
    emit stateChanged(prev, state);
}

void Session::setResult(bool result) { assign(this, m_result, result, &Session::resultChanged); }
void Session::setError(const QString& error) { assign(this, m_error, error, &Session::errorChanged); }
void Session::setStart(const QDateTime& start) { assign(this, m_start, start, &Session::startChanged); }
void Session::setEnd(const QDateTime& end) { assign(this, m_end, end, &Session::endChanged); }
void Session::setUuid(const QString& uuid) { assign(this, m_uuid, uuid, &Session::uuidChanged); }
void Session::setType(const QString& type) { assign(this, m_type, type, &Session::typeChanged); }

void Session::setDeviceId(const QString& deviceId)
{
    assign(this, m_deviceId, deviceId, &Session::deviceIdChanged);
}

void Session::setCustomsId(const QString& customsId)
{
    assign(this, m_customsId, customsId, &Session::customsIdChanged);
}

void Session::setLocationId(const QString& locationId)
{
    assign(this, m_locationId, locationId, &Session::locationIdChanged);
}

void Session::setCardId(const QString& cardId) { assign(this, m_cardId, cardId, &Session::cardIdChanged); }

void Session::setCardReturned(bool cardReturned)
{
    assign(this, m_cardReturned, cardReturned, &Session::cardReturnedChanged);
}

void Session::setButtonPressed(bool buttonPressed)
{
    assign(this, m_buttonPressed, buttonPressed, &Session::buttonPressedChanged);
}

void Session::setReadings(const Readings& readings)
{
    // Handles compare by the object they point to.
    assign(this, m_readings, readings, &Session::readingsChanged);
}

QSharedPointer<ZEZReading> Session::lookup(const QString& key, const QString& first,
                                           const QString& second) const
{
    // An explicit key never falls back: asking for "alpr3" returns a null handle even when "alpr1"
    // holds a reading, since QMap::value gives a default-constructed pointer for a missing key.
    if (!key.isEmpty())
        return m_readings.value(key);
    const QSharedPointer<ZEZReading> reading = m_readings.value(first);
    // A first key that is present but holds a null handle is treated like a missing one, so the
    // second key is tried.
    if (reading)
        return reading;
    return m_readings.value(second);
}

QSharedPointer<ZEZReading> Session::alprReading(const QString& key) const
{
    return lookup(key, QStringLiteral("alpr1"), QStringLiteral("alpr2"));
}

QSharedPointer<ZEZReading> Session::ccrReading(const QString& key) const
{
    return lookup(key, QStringLiteral("ccr1"), QStringLiteral("ccr2"));
}

QList<QSharedPointer<ZEZReading>> Session::ccrReadings() const
{
    QList<QSharedPointer<ZEZReading>> list;
    // QMap iterates in key order, so "ccr1" comes before "ccr2"; any key containing "ccr" anywhere
    // is included.
    for (auto it = m_readings.cbegin(); it != m_readings.cend(); ++it) {
        // A null handle is no reading; callers use every entry they get.
        if (it.key().contains(QLatin1String("ccr")) && it.value())
            list.append(it.value());
    }
    return list;
}

void Session::reset(const QString& type, const QString& deviceId, const QString& customsId,
                    const QString& locationId)
{
    // The call order only fixes the order of the change signals. The fresh identifier makes
    // uuidChanged fire on practically every reset. setCard emits nothing, and the state is not
    // touched, so the caller moves it separately.
    setResult(false);
    setError(QString());
    setStart(QDateTime());
    setEnd(QDateTime());
    setUuid(QUuid::createUuid().toString(QUuid::WithoutBraces));
    setType(type);
    setDeviceId(deviceId);
    setCustomsId(customsId);
    setLocationId(locationId);
    setCardId(QString());
    setReadings(Readings());
    setCard(QSharedPointer<ZIROd1Irid>());
    setCardReturned(false);
    setButtonPressed(false);
}

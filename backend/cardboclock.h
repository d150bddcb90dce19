#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>

namespace Backend
{

class CardBOTimer;

// Time as the card back office link sees it: the wall clock, or, for tests,
// a clock that stands still until it is moved on. Moving a manual clock fires
// every timer that falls due on the way, in order of their deadlines, with
// now() set to each deadline as it fires.
class CardBOClock : public QObject
{
    Q_OBJECT
public:
    explicit CardBOClock(QObject* parent = nullptr);
    ~CardBOClock() override;

    // The process's wall clock, used when no other clock is given.
    static CardBOClock* system();

    // Current local time.
    QDateTime now() const;

    bool isManual() const { return m_manual; }
    // From now on the time is `start` and moves only with advance().
    void setManual(const QDateTime& start);
    void advance(qint64 msec);

private:
    friend class CardBOTimer;
    void attach(CardBOTimer* timer);
    void detach(CardBOTimer* timer);
    qint64 nowMsec() const;

    bool m_manual = false;
    qint64 m_manualMsec = 0;
    QList<CardBOTimer*> m_timers;
};

} // namespace Backend

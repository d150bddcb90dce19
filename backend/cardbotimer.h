#pragma once

#include <QObject>
#include <QTimer>

namespace Backend
{

class CardBOClock;

// A timer that runs on a CardBOClock: a plain QTimer on the wall clock, a
// deadline that the clock fires when it is moved on in manual mode. The
// clock must outlive the timer.
class CardBOTimer : public QObject
{
    Q_OBJECT
public:
    explicit CardBOTimer(CardBOClock* clock, QObject* parent = nullptr);
    ~CardBOTimer() override;

    void setInterval(int msec);
    int interval() const { return m_interval; }
    void setSingleShot(bool singleShot);
    bool isSingleShot() const { return m_singleShot; }
    bool isActive() const;
    // Msec until the next timeout; -1 while inactive.
    qint64 remainingTime() const;

    void start();
    void start(int msec);
    void stop();

signals:
    void timeout();

private:
    friend class CardBOClock;
    // Manual clock: the deadline fell due.
    void fire();

    CardBOClock* m_clock;
    QTimer m_timer;
    int m_interval = 0;
    bool m_singleShot = false;
    bool m_active = false; // manual clock only
    qint64 m_deadline = 0; // manual clock only, msec of the clock
};

} // namespace Backend

/*
 * Holds one card self-test run as a value. create sets its name, card count and id; incrCardIndex,
 * setPass, setFail and cancel move it along; percent, isFinished and inProgress derive its
 * progress from those fields. One shared Deferred ties all copies of a run together.
 * resolveDeferred settles it with a copy that only weakly refers back, and notifyDeferred reports
 * progress with the current copy.
 */
#include "gui/test.h"

Test::Test()
    : m_deferred(std::make_shared<Deferred<Test> >())
{
}

Test Test::create(const QString& name, int numberOfCards, const QString& id)
{
    Test test;
    test.m_id = id;
    test.m_name = name;
    test.m_numberOfCards = numberOfCards;
    return test;
}

QString Test::cardId() const
{
    return m_card ? m_card->uid() : QStringLiteral("<none>");
}

int Test::percent() const
{
    if (m_numberOfCards < 1)
        return 0;
    // Integer division rounds down: 2 of 3 cards gives 66.
    return m_currCardIndex * 100 / m_numberOfCards;
}

bool Test::isFinished() const
{
    // A run ends either through setPass or setFail, or by reaching its card count.
    return m_finished || m_currCardIndex >= m_numberOfCards;
}

bool Test::inProgress() const
{
    return !isFinished() && !isCancelled();
}

void Test::incrCardIndex()
{
    // Capped at the card count, so stepping alone never takes percent past 100.
    if (m_currCardIndex < m_numberOfCards)
        ++m_currCardIndex;
}

void Test::setPass()
{
    m_result = true;
    m_error.clear();
    m_finished = true;
}

void Test::setFail(const QString& error, const Tag::Ptr& card)
{
    m_result = false;
    m_error = error;
    m_card = card;
    m_finished = true;
}

Deferred<Test> Test::deferred() const
{
    if (m_deferred)
        return *m_deferred;
    if (const std::shared_ptr<Deferred<Test> > held = m_deferredRef.lock())
        return *held;
    // Neither held nor still alive: a fresh Deferred that nothing will settle.
    return Deferred<Test>();
}

bool Test::isPending() const
{
    return deferred().state() == 0;
}

Test Test::settledCopy() const
{
    Test copy(*this);
    if (copy.m_deferred) {
        copy.m_deferredRef = copy.m_deferred;
        copy.m_deferred.reset();
    }
    return copy;
}

void Test::resolveDeferred() const
{
    // Only a holder of the run may settle it; a copy that merely refers to
    // it has nothing to settle once the run is gone.
    const std::shared_ptr<Deferred<Test> > held = m_deferred ? m_deferred : m_deferredRef.lock();
    if (held)
        held->resolve(settledCopy());
}

void Test::notifyDeferred() const
{
    const std::shared_ptr<Deferred<Test> > held = m_deferred ? m_deferred : m_deferredRef.lock();
    if (held)
        held->notify(*this);
}

#pragma once

#include "card/tag.h"
#include "deferred/deferred.h"

#include <QMetaType>
#include <QString>

#include <memory>

// One card self-test run: its mode, how far it got and how it ended. A
// value type; every copy of one run shares that run's deferred result (and
// card), so all copies settle together. The other fields are copied.
class Test
{
    Q_GADGET
    Q_PROPERTY(QString id READ id WRITE setId)
    Q_PROPERTY(QString name READ name WRITE setName)
    Q_PROPERTY(QString error READ error WRITE setError)
    Q_PROPERTY(int currCardIndex READ currCardIndex WRITE setCurrCardIndex)
    Q_PROPERTY(int numberOfCards READ numberOfCards WRITE setNumberOfCards)
    Q_PROPERTY(bool result READ result WRITE setResult)
    Q_PROPERTY(QString cardId READ cardId)
    Q_PROPERTY(int percent READ percent)
    Q_PROPERTY(bool inProgress READ inProgress)
    Q_PROPERTY(bool isFinished READ isFinished)
    Q_PROPERTY(bool isCancelled READ isCancelled)

public:
    // No name, no cards, not cancelled, not finished.
    Test();

    static Test create(const QString& name, int numberOfCards, const QString& id);

    const QString& id() const { return m_id; }
    const QString& name() const { return m_name; }
    const QString& error() const { return m_error; }
    int currCardIndex() const { return m_currCardIndex; }
    int numberOfCards() const { return m_numberOfCards; }
    bool result() const { return m_result; }
    Tag::Ptr card() const { return m_card; }

    void setId(const QString& id) { m_id = id; }
    void setName(const QString& name) { m_name = name; }
    void setError(const QString& error) { m_error = error; }
    void setCurrCardIndex(int index) { m_currCardIndex = index; }
    void setNumberOfCards(int count) { m_numberOfCards = count; }
    void setResult(bool result) { m_result = result; }
    void setCard(const Tag::Ptr& card) { m_card = card; }

    QString cardId() const;
    int percent() const;
    bool isFinished() const;
    bool isCancelled() const { return m_cancelled; }
    bool inProgress() const;

    Q_INVOKABLE void cancel() { m_cancelled = true; }
    void incrCardIndex();
    void setPass();
    void setFail(const QString& error, const Tag::Ptr& card);

    // The run's deferred result. A copy that only refers to it (see
    // settledCopy) hands out a fresh, never settling one once the run itself
    // is gone.
    Deferred<Test> deferred() const;
    // Still pending, neither resolved nor rejected.
    bool isPending() const;
    // Resolves the run's deferred result with a copy of this run, or
    // reports progress with one.
    void resolveDeferred() const;
    void notifyDeferred() const;

private:
    // The copy a resolved deferred result keeps: it refers to that result
    // without holding it, or the result would hold itself and never be
    // freed. Callbacks attached later still get it (and its fields) at once.
    Test settledCopy() const;

    QString m_id;
    QString m_name;
    QString m_error;
    int m_currCardIndex = 0;
    int m_numberOfCards = 0;
    bool m_result = false;
    Tag::Ptr m_card;
    std::shared_ptr<Deferred<Test> > m_deferred;
    std::weak_ptr<Deferred<Test> > m_deferredRef;
    bool m_cancelled = false;
    bool m_finished = false;
};

Q_DECLARE_METATYPE(Test)

/*
 * Appends each watched signal's name to a shared list when it fires. Each lambda holds its own
 * shared_ptr to the list and is tied to m_context, so destroying the SignalOrder disconnects them
 * all.
 */
#pragma once

// Records the order in which watched signals fire, by name.

#include <QObject>
#include <QStringList>

#include <memory>

class SignalOrder
{
public:
    template <typename Object, typename Signal>
    void watch(Object* object, Signal signal, const QString& name)
    {
        auto names = m_names;
        QObject::connect(object, signal, m_context.get(), [names, name]() { names->append(name); });
    }

    QStringList names() const { return *m_names; }
    void clear() { m_names->clear(); }

private:
    std::shared_ptr<QStringList> m_names = std::make_shared<QStringList>();
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
};

#pragma once

// Records how a card-issuer operation settled: how often, which way and
// with what result.

#include "card/cardissuer.h"

#include <QSharedPointer>

struct Outcome
{
    int settles = 0;
    bool ok = false;
    manager::CardIssuer::Result result;
};

inline QSharedPointer<Outcome> track(Deferred<manager::CardIssuer::Result> d)
{
    auto o = QSharedPointer<Outcome>::create();
    d.done([o](manager::CardIssuer::Result r) {
        ++o->settles;
        o->ok = true;
        o->result = r;
    });
    d.fail([o](manager::CardIssuer::Result r) {
        ++o->settles;
        o->ok = false;
        o->result = r;
    });
    return o;
}

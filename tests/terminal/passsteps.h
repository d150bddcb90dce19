#pragma once

// Steps of a vehicle pass through a simulated lane, and the run of one pass
// with its checks: the session states it went through, the transaction it
// left and what the service bus was told.

#include "card/cardissuer.h"
#include "card/dispenser.h"
#include "sim/simcard.h"
#include "terminal/issueengine.h"
#include "tests/support/logcapture.h"
#include "tests/support/settingssandbox.h"
#include "tests/support/terminallane.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <functional>
#include <type_traits>
#include <utility>
#include <memory>

namespace passtest {

using States = QList<Session::State>;

// A step of a pass, or a list of them. Every wait for a state in it looks
// after the mark it is given, and moves it on: `reach` finds only a state
// entered after the states reached before it, never one an earlier pass (or
// the start-up) went through. Called with the lane alone, it takes its mark
// at once, before its first action.
class Drive
{
public:
    using Step = std::function<bool(TerminalLane&, TerminalLane::Mark&)>;

    Drive() = default;
    // A step that waits for no state: an action or a condition.
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Drive>
                                                      && std::is_invocable_r_v<bool, F, TerminalLane&>>>
    Drive(F step) : m_step([step](TerminalLane& lane, TerminalLane::Mark&) { return step(lane); })
    {
    }
    static Drive withMark(Step step)
    {
        Drive drive;
        drive.m_step = std::move(step);
        return drive;
    }

    bool operator()(TerminalLane& lane) const
    {
        TerminalLane::Mark since = lane.mark();
        return (*this)(lane, since);
    }
    bool operator()(TerminalLane& lane, TerminalLane::Mark& since) const { return m_step(lane, since); }

private:
    Step m_step;
};

const Session::State Idle = Session::Idle;
const Session::State DataCollect = Session::DataCollect;
const Session::State WaitUser = Session::WaitUser;
const Session::State Permission = Session::Permission;
const Session::State CardProcess = Session::CardProcess;
const Session::State WaitCollect = Session::WaitCollect;
const Session::State Exit = Session::Exit;
const Session::State PostExit = Session::PostExit;
const Session::State Error = Session::Error;

// Steps of a pass, each true when it went as the lane expects.
inline Drive vehicle()
{
    return [](TerminalLane& lane) { return lane.remote(QStringLiteral("zarn/ui/loop/present")); };
}
inline Drive leaves()
{
    return [](TerminalLane& lane) { return lane.remote(QStringLiteral("zarn/ui/loop/free")); };
}
inline Drive button()
{
    return [](TerminalLane& lane) { return lane.remote(QStringLiteral("zarn/ui/button")); };
}
inline Drive reach(Session::State state, int timeoutMs = 15000)
{
    return Drive::withMark([state, timeoutMs](TerminalLane& lane, TerminalLane::Mark& since) {
        return lane.waitState(state, since, timeoutMs);
    });
}
// The driver takes the card the lane hands out (or back).
inline Drive take()
{
    return [](TerminalLane& lane) {
        return lane.waitFor([&lane]() {
                   const Session::State state = lane.session->state();
                   return (state == Session::WaitCollect || state == Session::Error)
                          && !lane.sim->world().mouth().isNull();
               }, 20000)
               && !lane.sim->takeCard().isNull();
    };
}
// The driver inserts a card of that customs office (-1: a blank card).
inline Drive insert(int customsId)
{
    return [customsId](TerminalLane& lane) {
        return lane.waitFor([&lane]() { return lane.sim->world().mouth().isNull(); })
               && lane.sim->insertCard(lane.sim->makeCard(customsId, 1));
    };
}
inline Drive run(const std::function<void(TerminalLane&)>& action)
{
    return [action](TerminalLane& lane) {
        action(lane);
        return true;
    };
}
// Runs `action` once, when the pass enters Error: faults and the driver's
// habits that must not touch the steps before.
inline Drive atError(const std::function<void(TerminalLane&)>& action)
{
    return [action](TerminalLane& lane) {
        auto done = std::make_shared<bool>(false);
        QObject::connect(lane.session, &Session::stateChanged, lane.sim.get(),
                         [&lane, action, done](Session::State, Session::State curr) {
                             if (curr != Error || *done)
                                 return;
                             *done = true;
                             action(lane);
                         });
        return true;
    };
}

inline Drive steps(const QList<Drive>& list)
{
    return Drive::withMark([list](TerminalLane& lane, TerminalLane::Mark& since) {
        const TerminalLane::Mark start = since;
        for (int i = 0; i < list.size(); ++i)
            if (!list.at(i)(lane, since)) {
                // Said as a failure of its own: a lane's log may well have
                // used up the test's allowance of messages.
                QStringList states;
                for (const Session::State state : lane.statesSince(start))
                    states << Session::stateToStr(state);
                const QString why = QStringLiteral("step %1 did not happen; states: %2")
                                        .arg(i + 1)
                                        .arg(states.join(QLatin1Char(' ')));
                QTest::qVerify(false, "steps", qPrintable(why), __FILE__, __LINE__);
                return false;
            }
        return true;
    });
}


// Starts the lane and waits until it is Ready for a vehicle; in a vending
// lane the first card is prepared by then.
inline bool startReady(TerminalLane& lane, const TerminalLane::Options& options)
{
    if (!lane.start(options)) {
        qWarning("lane did not start: %s", qPrintable(lane.error));
        return false;
    }
    TerminalLane::Mark since = lane.mark();
    lane.terminal->start();
    if (!lane.waitState(Idle, since)
        || !QTest::qWaitFor([&lane] { return lane.terminal->state() == Terminal::Ready; }, 15000)) {
        qWarning("terminal not Ready: %s", qPrintable(lane.terminal->reason()));
        return false;
    }
    if (options.lane != LaneSim::Vending)
        return true;
    auto* engine = static_cast<IssueEngine*>(lane.terminal->engine());
    return QTest::qWaitFor([engine] { return !engine->preparing(); }, 15000);
}

inline void runPass(int lane, bool esb, const Drive& drive, const States& states, const QString& transaction,
                    const QString& error)
{

    TerminalLane::Options options;
    options.lane = LaneSim::LaneType(lane);
    options.esb = esb;
    TerminalLane fixture;
    QVERIFY(startReady(fixture, options));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.terminal->esb()->state(), esb ? Backend::ESB::Online : Backend::ESB::Stopped,
                              15000);
    const TerminalLane::Mark start = fixture.mark();
    const QString uuid = fixture.session->uuid();

    TerminalLane::Mark since = start;
    QVERIFY(drive(fixture, since));
    // Back in Idle after the pass (2000 ms after a success, 5000 ms and the
    // card hand-back after a failure).
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.statesSince(start).isEmpty() && fixture.statesSince(start).last() == Idle,
                             20000);
    QCOMPARE(fixture.statesSince(start), states);
    // The final screen stays 2000 ms after a success, the error screen 5000 ms
    // (after the card hand-back in a collecting lane) after a failure.
    if (states.size() >= 2 && (states.at(states.size() - 2) == PostExit || states.at(states.size() - 2) == Error)) {
        const QList<qint64> times = fixture.timesSince(start);
        const int last = times.size() - 1;
        const qint64 shown = times.at(last) - times.at(last - 1);
        const qint64 least = states.at(states.size() - 2) == PostExit ? Engine::SuccessIdleDelayMs
                                                                      : Engine::FailureIdleDelayMs;
        QVERIFY2(shown >= least - 50, qPrintable(QStringLiteral("shown for %1 ms").arg(shown)));
    }

    if (transaction.isEmpty()) {
        // Whatever the pass stored reaches the back office before a marker
        // stored now; after the marker nothing else may have come.
        const QString marker = fixture.markerTransaction();
        QVERIFY(!marker.isEmpty());
        const QList<QJsonObject> sent = fixture.transactions();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().value("transactionUid").toString(), marker);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(fixture.transactions().size(), 1, 10000);
    const QJsonObject sent = fixture.transactions().first();
    QCOMPARE(sent.value("type").toString(), transaction);
    QCOMPARE(sent.value("transactionUid").toString(), uuid);
    QCOMPARE(sent.value("ruzivDbRecordId").toString(), uuid);
    QCOMPARE(sent.value("deviceSerial").toString(), TerminalLane::deviceId());
    if (error.isEmpty()) {
        QVERIFY(sent.value("errorDetails").isNull());
        QVERIFY(!sent.value("cardUid").toString().isEmpty());
        // The card the driver holds is the one reported.
        QVERIFY(!fixture.sim->world().hand().isEmpty());
        QCOMPARE(sent.value("cardUid").toString(), fixture.sim->world().hand().last()->uid);
    } else {
        QVERIFY2(sent.value("errorDetails").toString().startsWith(error),
                 qPrintable(sent.value("errorDetails").toString()));
    }

    // What the service bus was told.
    if (!esb) {
        QCOMPARE(fixture.esb.requestCount(EsbSim::PermissionPath), 0);
        QCOMPARE(fixture.esb.requestCount(EsbSim::AlprFrontPath) + fixture.esb.requestCount(EsbSim::AlprBackPath), 0);
    } else if (states.contains(Permission)) {
        QCOMPARE(fixture.esb.requestCount(EsbSim::PermissionPath), 1);
        if (options.lane == LaneSim::Vending) {
            QTRY_COMPARE_WITH_TIMEOUT(fixture.esb.requestCount(EsbSim::AlprFrontPath), 1, 5000);
            const QJsonObject front = fixture.esb.requests(EsbSim::AlprFrontPath).first().json;
            QCOMPARE(front.value("frontPlateNumber").toString(), QStringLiteral("ABC1234"));
            QCOMPARE(front.value("cardReaderId").toString(), TerminalLane::deviceId());
        } else {
            QCOMPARE(fixture.esb.requestCount(EsbSim::AlprBackPath), 1);
            const QJsonObject back = fixture.esb.requests(EsbSim::AlprBackPath).first().json;
            QCOMPARE(back.value("backPlateNumber").toString(), QStringLiteral("ABC1235"));
            // With two container readings the second names camera and code;
            // the images of both go along.
            QCOMPARE(back.value("containerISOCode").toString(), QStringLiteral("TGHU7654321"));
            QCOMPARE(back.value("sideAlprId").toString(),
                     fixture.terminal->cameras()->find(QStringLiteral("ccr2"))->serialNumber());
            QVERIFY(back.value("containerImages").toArray().size() >= 2);
        }
    }
}

} // namespace passtest

Q_DECLARE_METATYPE(passtest::Drive)
Q_DECLARE_METATYPE(passtest::States)

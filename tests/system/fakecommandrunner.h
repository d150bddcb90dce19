#pragma once

// Records every command the clock runs (program and arguments exactly as
// split) and answers from a small model of the system: a status text, the
// synchronisation file, and scripted failures.

#include "system/commandrunner.h"

#include <QList>
#include <QMap>
#include <QStringList>

struct FakeCommandRunner : manager::CommandRunner
{
    struct Call
    {
        QString program;
        QStringList arguments;
        int msec = 0;
        // "program arg1 arg2", for short comparisons.
        QString line() const { return (QStringList { program } + arguments).join(QLatin1Char(' ')); }
    };

    QList<Call> calls;
    QByteArray timezoneList = "Europe/Athens\nEurope/Berlin\nUTC\n";
    QByteArray status;
    QByteArray config;
    // The first command whose line starts with a key gets that result (once).
    QMap<QString, Result> failures;

    FakeCommandRunner()
    {
        setConfigFile(QStringLiteral("/sandbox/etc/timesyncd.conf"));
        setScratchFile(QStringLiteral("/sandbox/tmp/timesyncd.conf"));
    }

    static Result finished(const QByteArray& output = QByteArray(), int exitCode = 0)
    {
        Result r;
        r.outcome = Finished;
        r.exitCode = exitCode;
        r.output = output;
        return r;
    }
    static Result failed(Outcome outcome, int error = 0, int exitCode = 0)
    {
        Result r;
        r.outcome = outcome;
        r.error = error;
        r.exitCode = exitCode;
        return r;
    }

    Result run(const QString& program, const QStringList& arguments, int msec) override
    {
        Call call { program, arguments, msec };
        calls.append(call);
        const QString line = call.line();
        for (auto it = failures.begin(); it != failures.end(); ++it) {
            if (line.startsWith(it.key())) {
                const Result r = it.value();
                failures.erase(it);
                return r;
            }
        }
        if (line == QLatin1String("timedatectl --no-pager list-timezones"))
            return finished(timezoneList);
        if (line == QLatin1String("timedatectl status"))
            return finished(status);
        if (program == QLatin1String("cat"))
            return finished(config);
        return finished();
    }

    QStringList lines() const
    {
        QStringList list;
        for (const Call& c : calls)
            list << c.line();
        return list;
    }
};

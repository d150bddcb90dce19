#pragma once

#include "backend/cardbo.h"
#include "backend/cardboclock.h"
#include "backend/database.h"
#include "backend/transaction.h"
#include "core/config.h"
#include "sim/cardbosim.h"
#include "tests/backend/fakecardboterminal.h"
#include "tests/support/tlsfixture.h"

#include <QDir>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// One back-office link against a private simulated back office, in a fresh
// working directory (its "terminal.db", configuration file and API key
// store), on a clock that only the test moves.
//
//     CardBOFixture f;
//     QVERIFY(f.setUp(tls));         // registered: the sim's key is stored
//     f.bo->start();
//     f.clock.advance(500);          // first tick
class CardBOFixture
{
public:
    QTemporaryDir dir;
    QString previousDir = QDir::currentPath();
    Backend::CardBOClock clock;
    FakeCardBOTerminal terminal;
    CardBOSim sim;
    std::unique_ptr<Config> config;
    std::unique_ptr<Backend::Database> db;
    std::unique_ptr<Backend::CardBO> bo;

    ~CardBOFixture()
    {
        bo.reset();
        db.reset();
        config.reset();
        QDir::setCurrent(previousDir);
    }

    static QVariantMap defaults(const TlsFixture& tls, const QUrl& url)
    {
        return {
            {"card-bo/url", url.toString()},
            {"card-bo/pubCert", tls.clientCert()},
            {"card-bo/privKey", tls.clientKey()},
            {"card-bo/rootCA", tls.caCert()},
            {"card-bo/ignoreSslErrors", false},
            {"card-bo/hbIntervalSec", 60},
            {"card-bo/hbPolicy", QStringLiteral("on-change")},
            {"card-bo/respTimeoutMsec", 5000},
            {"barrier/timeout", 1000},
            {"terminal/collectTimeoutSec", 60},
            {"mqtt/host", QStringLiteral("localhost")},
        };
    }

    // registered: the back office has issued a key and the device stores it.
    bool setUp(const TlsFixture& tls, bool registered = true)
    {
        if (!dir.isValid() || !QDir::setCurrent(dir.path()))
            return false;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath(QStringLiteral("settings")));
        QSettings(QStringLiteral("zarn"), QStringLiteral("kvet-card-bo")).remove(QStringLiteral("apiKey"));
        clock.setManual(QDateTime::currentDateTime());
        if (!sim.setCertificates(tls.serverCert(), tls.serverKey(), tls.caCert()) || !sim.start())
            return false;
        sim.setCustoms(QJsonArray{QJsonObject{{"id", 12}, {"name", "Customs Twelve"}}});
        sim.setLocations(QJsonArray{QJsonObject{{"id", 34}, {"name", "Gate Thirty-Four"}}});
        config.reset(new Config(dir.filePath(QStringLiteral("gui.conf")), defaults(tls, sim.url())));
        db.reset(new Backend::Database(*config, nullptr));
        if (registered) {
            sim.setApiKey(QStringLiteral("key-0123"));
            db->setParam(QStringLiteral("apiKey"), QStringLiteral("key-0123"));
        }
        bo.reset(new Backend::CardBO(*config, *db, terminal, nullptr, &clock));
        return true;
    }

    // Moves the clock on in steps, letting each started request settle,
    // until `done` holds or `msec` have passed. True when `done` held.
    template <typename Pred>
    bool advanceUntil(Pred done, qint64 msec, qint64 step = 1000)
    {
        for (qint64 passed = 0; passed <= msec; passed += step) {
            if (!settle())
                return false;
            if (done())
                return true;
            clock.advance(step);
        }
        return settle() && done();
    }

    // Waits (bounded) until no request of the link is in flight.
    bool settle(int timeoutMs = 10000)
    {
        QCoreApplication::processEvents();
        QDeadlineTimer deadline(timeoutMs);
        while (bo && bo->requestsInFlight() > 0 && !deadline.hasExpired())
            QTest::qWait(2);
        return !bo || bo->requestsInFlight() == 0;
    }

    static Backend::Transaction::Ptr transaction(const QString& uuid,
                                                 Backend::Transaction::Type type = Backend::Transaction::Issuance)
    {
        Backend::Transaction::Ptr t(new Backend::Transaction());
        t->setType(type);
        t->setUuid(uuid);
        t->setRuzivDbId(uuid);
        t->setDeviceSerial(QStringLiteral("SN-0001"));
        t->setCardUid(QStringLiteral("04AABBCC"));
        t->setTimestamp(QDateTime::currentDateTime());
        return t;
    }

    // The stored row of a transaction, read afresh; null when there is none.
    Backend::Transaction::Ptr row(const QString& uuid) const
    {
        const QString name = QStringLiteral("fixture-row-%1").arg(quintptr(this));
        Backend::Transaction::Ptr result;
        {
            QSqlDatabase side = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            side.setDatabaseName(dir.filePath(QStringLiteral("terminal.db")));
            if (side.open()) {
                QSqlQuery query(side);
                query.prepare(QStringLiteral("SELECT * FROM Transactions WHERE uuid = ?"));
                query.addBindValue(uuid);
                if (query.exec() && query.next())
                    result = db->deserialize(query);
            }
            side.close();
        }
        QSqlDatabase::removeDatabase(name);
        return result;
    }

    // Runs SQL on the database file through a connection of its own (to
    // break or mend the store under the link's feet).
    bool exec(const QString& sql) const
    {
        const QString name = QStringLiteral("fixture-%1").arg(quintptr(this));
        bool ok = false;
        {
            QSqlDatabase side = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            side.setDatabaseName(dir.filePath(QStringLiteral("terminal.db")));
            if (side.open()) {
                QSqlQuery query(side);
                ok = query.exec(sql);
                if (!ok)
                    qWarning() << "fixture SQL failed:" << sql << query.lastError().text();
            }
            side.close();
        }
        QSqlDatabase::removeDatabase(name);
        return ok;
    }
};

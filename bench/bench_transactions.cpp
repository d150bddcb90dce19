// Store and forward of card transactions: `count` transactions handed at once
// to the back-office link (stored in "terminal.db", then delivered one at a
// time over HTTPS with a client certificate) against an instant simulated
// back office, next to:
//  - raw: a TLS client posting the same bodies over one kept-alive
//    connection, timed per request (the handshake apart);
//  - floor: the same raw posts plus the durable work the link cannot do
//    without, one synced insert per transaction and one synced update per
//    answer, on a table of the same shape;
//  - the terminal's HTTP client alone, without the store.
// `stored` delivered rows are put in both tables first, as a terminal that
// has run for a while has them. Every side runs on the one event loop, each
// against its own simulator, after its connection is up.
//
//   bench_transactions [count, default 1000] [stored, default 0]
//
// Runs of fewer than 500 transactions are repeated (up to 9 rounds) and the
// medians reported.
#include "backend/cardbo.h"
#include "backend/database.h"
#include "core/config.h"
#include "core/httpclient.h"
#include "core/utils.h"
#include "sim/cardbosim.h"
#include "tests/backend/fakecardboterminal.h"
#include "tests/support/tlsfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace
{

void dropChatter(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(msg));
}

Backend::Transaction::Ptr makeTransaction(const QString& prefix, int i)
{
    Backend::Transaction::Ptr t(new Backend::Transaction());
    t->setType(Backend::Transaction::Issuance);
    t->setUuid(QStringLiteral("%1-%2").arg(prefix).arg(i));
    t->setRuzivDbId(t->uuid());
    t->setDeviceSerial(QStringLiteral("SN-0001"));
    t->setCardUid(QStringLiteral("04%1").arg(i, 6, 10, QLatin1Char('0')));
    t->setTimestamp(QDateTime::currentDateTime());
    return t;
}

bool startSim(CardBOSim& sim, const TlsFixture& tls)
{
    sim.setApiKey(QStringLiteral("bench-key"));
    return sim.setCertificates(tls.serverCert(), tls.serverKey(), tls.caCert()) && sim.start();
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

double msPer(qint64 nsec, int count)
{
    return nsec / 1e6 / count;
}

// `stored` delivered rows, in one write, into the Transactions table of the
// file at `path`.
bool addDeliveredRows(const QString& path, int stored)
{
    if (stored <= 0)
        return true;
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("prefill"));
        db.setDatabaseName(path);
        if (db.open() && db.transaction()) {
            QSqlQuery insert(db);
            insert.prepare(QStringLiteral(
                "INSERT INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, ruzivDbId, errorDetails, "
                "sendDate, sendSchedDate, sendStatus, sendAttempts, respStatus, respData) "
                "VALUES ('ISSUANCE', ?, ?, 'SN-0001', '04000000', ?, '', ?, NULL, 'OK', 1, 201, '{}')"));
            const QString when = QDateTime::currentDateTime().addDays(-1).toString(Qt::ISODate);
            ok = true;
            for (int i = 0; i < stored && ok; ++i) {
                const QString uuid = QStringLiteral("old-%1").arg(i);
                insert.addBindValue(uuid);
                insert.addBindValue(when);
                insert.addBindValue(uuid);
                insert.addBindValue(when);
                ok = insert.exec();
            }
            ok = db.commit() && ok;
        }
        if (!ok)
            std::fprintf(stderr, "prefill: %s\n", qPrintable(db.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("prefill"));
    return ok;
}

// One kept-alive TLS connection to a simulator that posts raw requests one
// after another; every answer is timed from its request's first byte.
class RawPoster
{
public:
    RawPoster(const TlsFixture& tls, const QString& apiKey) : m_tls(tls), m_apiKey(apiKey.toUtf8()) {}

    bool connectTo(quint16 port)
    {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        QFile cert(m_tls.clientCert()), key(m_tls.clientKey());
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
            return false;
        ssl.setLocalCertificate(QSslCertificate(cert.readAll()));
        ssl.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
        ssl.setCaCertificates(QSslCertificate::fromPath(m_tls.caCert()));
        ssl.setProtocol(QSsl::TlsV1_2);
        m_socket.setSslConfiguration(ssl);
        QObject::connect(&m_socket, &QSslSocket::readyRead, &m_socket, [this]() { read(); });
        QElapsedTimer clock;
        clock.start();
        m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        if (!waitFor([&] { return m_socket.isEncrypted(); }, 10000))
            return false;
        handshakeNsec = clock.nsecsElapsed();
        return true;
    }

    QByteArray request(const Backend::Transaction::Ptr& t) const
    {
        const QByteArray body = QJsonDocument(t->toJson()).toJson(QJsonDocument::Compact);
        return "POST /api/v1/device/transaction HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Content-Type: application/json\r\nUser-Agent: kvet/terminal\r\nConnection: keep-alive\r\n"
               "X-API-Key: " + m_apiKey + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    // Sends one request; `answered` runs with the answer's status line once
    // the whole answer is in.
    void post(const QByteArray& request, std::function<void(const QByteArray&)> answered)
    {
        m_answered = std::move(answered);
        m_sent.start();
        m_socket.write(request);
    }

    QSslSocket m_socket;
    qint64 handshakeNsec = 0;
    std::vector<qint64> perRequestNsec;

private:
    void read()
    {
        m_buffer += m_socket.readAll();
        for (;;) {
            const int end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const int at = m_buffer.left(end).toLower().indexOf("content-length:");
            const int length =
                at >= 0 ? m_buffer.mid(at + 15, m_buffer.indexOf("\r\n", at) - at - 15).trimmed().toInt() : 0;
            if (m_buffer.size() < end + 4 + length)
                return;
            perRequestNsec.push_back(m_sent.nsecsElapsed());
            const QByteArray statusLine = m_buffer.left(m_buffer.indexOf("\r\n"));
            m_buffer.remove(0, end + 4 + length);
            if (m_answered) {
                auto answered = std::move(m_answered);
                m_answered = nullptr;
                answered(statusLine);
            }
        }
    }

    const TlsFixture& m_tls;
    QByteArray m_apiKey;
    QByteArray m_buffer;
    QElapsedTimer m_sent;
    std::function<void(const QByteArray&)> m_answered;
};

// The raw side: the posts alone, per request.
struct RawResult {
    qint64 totalNsec = -1;
    qint64 handshakeNsec = 0;
    double meanUs = 0;
    double medianUs = 0;
};

RawResult runRaw(const TlsFixture& tls, int count)
{
    RawResult result;
    CardBOSim sim;
    if (!startSim(sim, tls))
        return result;
    RawPoster poster(tls, sim.apiKey());
    QList<QByteArray> requests;
    for (int i = 0; i < count; ++i)
        requests << poster.request(makeTransaction(QStringLiteral("raw"), i));
    if (!poster.connectTo(sim.port()))
        return result;
    int answered = 0;
    std::function<void()> next = [&]() {
        poster.post(requests[answered], [&](const QByteArray&) {
            if (++answered < count)
                next();
        });
    };
    QElapsedTimer clock;
    clock.start();
    next();
    if (!waitFor([&] { return answered == count; }, 600000))
        return result;
    result.totalNsec = clock.nsecsElapsed();
    result.handshakeNsec = poster.handshakeNsec;
    std::vector<qint64> times = poster.perRequestNsec;
    std::sort(times.begin(), times.end());
    qint64 sum = 0;
    for (qint64 t : times)
        sum += t;
    result.meanUs = sum / 1e3 / times.size();
    result.medianUs = times[times.size() / 2] / 1e3;
    return result;
}

// The floor: what the link must do at least for each transaction, durably:
// a synced insert when it is handed over, then a raw post and a synced
// update of its row with the answer. The table has the link's shape, index
// and sync mode; the rows are inserted first and delivered after, as the
// link does with a backlog.
qint64 runFloor(const TlsFixture& tls, const QString& dir, int count, int stored)
{
    CardBOSim sim;
    if (!startSim(sim, tls))
        return -1;
    const QString path = QDir(dir).filePath(QStringLiteral("floor.db"));
    QFile::remove(path);
    qint64 elapsed = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("floor"));
        db.setDatabaseName(path);
        if (!db.open())
            return -1;
        QSqlQuery setup(db);
        setup.exec(QStringLiteral("PRAGMA synchronous = FULL"));
        if (!setup.exec(QStringLiteral("CREATE TABLE Transactions (%1)")
                            .arg(Backend::Database::TransactionsSchema.join(QLatin1Char(','))))
            || !setup.exec(QStringLiteral("CREATE INDEX TransactionsSend ON Transactions (sendStatus, sendSchedDate)")))
            return -1;
        setup.finish();
        if (!addDeliveredRows(path, stored))
            return -1;

        RawPoster poster(tls, sim.apiKey());
        QList<Backend::Transaction::Ptr> transactions;
        QList<QByteArray> requests;
        for (int i = 0; i < count; ++i) {
            transactions << makeTransaction(QStringLiteral("floor"), i);
            requests << poster.request(transactions.last());
        }
        if (!poster.connectTo(sim.port()))
            return -1;

        QSqlQuery insert(db);
        insert.prepare(QStringLiteral(
            "INSERT INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, ruzivDbId, errorDetails, "
            "sendDate, sendSchedDate, sendStatus, sendAttempts, respStatus, respData) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        QSqlQuery update(db);
        update.prepare(QStringLiteral("UPDATE Transactions SET sendDate = ?, sendStatus = ?, sendSchedDate = ?, "
                                      "sendAttempts = ?, respStatus = ?, respData = ? WHERE uuid = ?"));
        bool failed = false;
        QElapsedTimer clock;
        clock.start();
        for (const Backend::Transaction::Ptr& t : qAsConst(transactions)) {
            insert.addBindValue(Backend::Transaction::typeToStr(t->type()));
            insert.addBindValue(t->uuid());
            insert.addBindValue(dateToStr(t->timestamp()));
            insert.addBindValue(t->deviceSerial());
            insert.addBindValue(t->cardUid());
            insert.addBindValue(t->ruzivDbId());
            insert.addBindValue(QLatin1String(""));
            insert.addBindValue(QVariant(QVariant::String));
            insert.addBindValue(dateToStr(QDateTime::currentDateTime()));
            insert.addBindValue(QStringLiteral("PENDING"));
            insert.addBindValue(0);
            insert.addBindValue(0);
            insert.addBindValue(QVariant(QVariant::ByteArray));
            failed = failed || !insert.exec();
        }
        std::printf("floor: %d stored in %.1f ms\n", count, clock.nsecsElapsed() / 1e6);
        int answered = 0;
        std::function<void()> next = [&]() {
            poster.post(requests[answered], [&](const QByteArray& status) {
                update.addBindValue(dateToStr(QDateTime::currentDateTime()));
                update.addBindValue(status.contains(" 201") ? QStringLiteral("OK") : QStringLiteral("PENDING"));
                update.addBindValue(QVariant(QVariant::String));
                update.addBindValue(1);
                update.addBindValue(201);
                update.addBindValue(QByteArray("{}"));
                update.addBindValue(transactions[answered]->uuid());
                failed = failed || !update.exec();
                if (++answered < count && !failed)
                    next();
            });
        };
        next();
        if (waitFor([&] { return answered == count || failed; }, 600000) && !failed)
            elapsed = clock.nsecsElapsed();
        QSqlQuery check(db);
        if (elapsed > 0 && (!check.exec(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE sendStatus = 'OK'"))
                            || !check.next() || check.value(0).toInt() != count + stored))
            elapsed = -1;
        check.finish();
        insert.finish();
        update.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("floor"));
    return elapsed;
}

// Through the link: stored, then delivered; nsec until the back office has
// every one and the store says so.
qint64 runLink(const TlsFixture& tls, const QString& dir, int count, int stored)
{
    CardBOSim sim;
    if (!startSim(sim, tls))
        return -1;
    Config config(QDir(dir).filePath(QStringLiteral("gui.conf")),
                  {{"card-bo/url", sim.url().toString()},
                   {"card-bo/rootCA", tls.caCert()},
                   {"card-bo/pubCert", tls.clientCert()},
                   {"card-bo/privKey", tls.clientKey()},
                   {"card-bo/ignoreSslErrors", false}});
    Backend::Database database(config);
    if (!addDeliveredRows(QDir(dir).filePath(Backend::Database::FileName), stored))
        return -1;
    database.setParam(QStringLiteral("apiKey"), sim.apiKey());
    FakeCardBOTerminal terminal;
    Backend::CardBO link(config, database, terminal);

    // The connection is up before the clock starts, as the floor's is.
    QUrl warmUp = sim.url();
    warmUp.setPath(QStringLiteral("/api/v1/device/bench-warm-up"));
    bool warm = false;
    link.client()->get(warmUp).done([&](int, QJsonValue) { warm = true; }).fail([&](int, QJsonValue) {
        warm = true;
    });
    if (!waitFor([&] { return warm; }, 10000))
        return -1;

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        link.sendTransaction(makeTransaction(QStringLiteral("link"), i));
    std::printf("link: %d stored in %.1f ms\n", count, clock.nsecsElapsed() / 1e6);
    if (!waitFor([&] { return sim.acceptedTransactions().size() == count && link.requestsInFlight() == 0; },
                 600000))
        return -1;
    const qint64 elapsed = clock.nsecsElapsed();
    if (database.transCount(QStringLiteral("OK")) != count + stored)
        return -1;
    return elapsed;
}

// The same posts through the terminal's HTTP client alone, one after another,
// without the store: splits the link's time into transport and bookkeeping.
qint64 runClient(const TlsFixture& tls, int count)
{
    CardBOSim sim;
    if (!startSim(sim, tls))
        return -1;
    HttpClient client;
    client.setTLSCert(tls.clientCert());
    client.setTLSKey(tls.clientKey());
    client.setTLSRootCA(tls.caCert());
    client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    client.setHeader(QStringLiteral("Connection"), QStringLiteral("keep-alive"));
    client.setHeader(QStringLiteral("X-API-Key"), sim.apiKey());
    QUrl url = sim.url();
    url.setPath(QStringLiteral("/api/v1/device/transaction"));
    int answered = -1; // the first post only brings the connection up
    bool failed = false;
    QElapsedTimer clock;
    std::function<void()> next = [&]() {
        client.post(url, makeTransaction(QStringLiteral("client"), answered + 1)->toJson())
            .done([&](int, QJsonValue) {
                if (++answered == 0)
                    clock.start();
                if (answered < count)
                    QTimer::singleShot(0, next);
            })
            .fail([&](int, QJsonValue) { failed = true; });
    };
    next();
    if (!waitFor([&] { return answered == count || failed; }, 600000) || failed)
        return -1;
    return clock.nsecsElapsed();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropChatter);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int stored = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
    // Synced writes dominate and their time swings with the disk's other
    // work: short runs are repeated, floor and link taking turns.
    const int rounds = std::max(1, std::min(9, 1000 / count));

    QTemporaryDir dir;
    TlsFixture tls;
    if (!dir.isValid() || !tls.create()) {
        std::fprintf(stderr, "setup failed: %s\n", qPrintable(tls.errorString()));
        return 1;
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath(QStringLiteral("settings")));

    const RawResult raw = runRaw(tls, count);
    const qint64 client = runClient(tls, count);
    std::vector<double> floors, links, ratios;
    for (int round = 0; round < rounds; ++round) {
        const QString roundDir = dir.filePath(QStringLiteral("round-%1").arg(round));
        if (!QDir().mkpath(roundDir) || !QDir::setCurrent(roundDir))
            return 1;
        const qint64 floor = runFloor(tls, roundDir, count, stored);
        const qint64 link = runLink(tls, roundDir, count, stored);
        if (floor <= 0 || link <= 0) {
            std::fprintf(stderr, "a run failed (floor %lld, link %lld ns)\n", qint64(floor), qint64(link));
            return 1;
        }
        floors.push_back(msPer(floor, count));
        links.push_back(msPer(link, count));
        ratios.push_back(double(link) / double(floor));
    }
    if (raw.totalNsec <= 0) {
        std::fprintf(stderr, "the raw run failed\n");
        return 1;
    }
    std::printf("%d transactions handed at once, %d delivered rows stored before, %d round(s)\n", count, stored,
                rounds);
    std::printf("raw TLS post, one connection: mean %.0f us, median %.0f us per request (handshake %.1f ms apart)\n",
                raw.meanUs, raw.medianUs, raw.handshakeNsec / 1e6);
    if (client > 0)
        std::printf("HTTP client alone, no store: %.3f ms per request\n", msPer(client, count));
    std::printf("floor (raw post + synced insert + synced update): %.3f ms per transaction (median)\n",
                median(floors));
    std::printf("link (stored, then delivered): %.3f ms per transaction (median)\n", median(links));
    std::printf("link / floor: %.2fx (median of rounds; %.2fx to %.2fx)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}

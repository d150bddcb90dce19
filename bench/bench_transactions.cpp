// Store and forward of card transactions: 1,000 transactions handed to the
// back-office link (stored in "terminal.db", then delivered one at a time
// over HTTPS with a client certificate) against an instant simulated back
// office, next to a raw TLS client posting the same bodies over one kept-alive
// connection to an identical simulator. Both share the one event loop.
//
//   bench_transactions [count, default 1000]
#include "backend/cardbo.h"
#include "backend/database.h"
#include "core/config.h"
#include "core/httpclient.h"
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
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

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

// Through the link: stored, then delivered; msec until the back office has
// every one and the store says so.
qint64 runLink(const TlsFixture& tls, const QString& dir, int count)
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
    database.setParam(QStringLiteral("apiKey"), sim.apiKey());
    FakeCardBOTerminal terminal;
    Backend::CardBO link(config, database, terminal);

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        link.sendTransaction(makeTransaction(QStringLiteral("link"), i));
    std::printf("link: %d stored in %lld ms\n", count, qint64(clock.elapsed()));
    if (!waitFor([&] { return sim.acceptedTransactions().size() == count && link.requestsInFlight() == 0; },
                 600000))
        return -1;
    const qint64 elapsed = clock.elapsed();
    if (database.transCount(QStringLiteral("OK")) != count)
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
    int answered = 0;
    bool failed = false;
    std::function<void()> next = [&]() {
        client.post(url, makeTransaction(QStringLiteral("client"), answered)->toJson())
            .done([&](int, QJsonValue) {
                if (++answered < count)
                    QTimer::singleShot(0, next);
            })
            .fail([&](int, QJsonValue) { failed = true; });
    };
    QElapsedTimer clock;
    clock.start();
    next();
    if (!waitFor([&] { return answered == count || failed; }, 600000) || failed)
        return -1;
    return clock.elapsed();
}

// The floor: the same bodies, one request after another, on one connection.
qint64 runRaw(const TlsFixture& tls, int count)
{
    CardBOSim sim;
    if (!startSim(sim, tls))
        return -1;
    QSslSocket socket;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    QFile cert(tls.clientCert()), key(tls.clientKey());
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return -1;
    ssl.setLocalCertificate(QSslCertificate(cert.readAll()));
    ssl.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
    ssl.setCaCertificates(QSslCertificate::fromPath(tls.caCert()));
    ssl.setProtocol(QSsl::TlsV1_2);
    socket.setSslConfiguration(ssl);

    QList<QByteArray> requests;
    for (int i = 0; i < count; ++i) {
        const QByteArray body =
            QJsonDocument(makeTransaction(QStringLiteral("raw"), i)->toJson()).toJson(QJsonDocument::Compact);
        requests << "POST /api/v1/device/transaction HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/json\r\nUser-Agent: kvet/terminal\r\nConnection: keep-alive\r\n"
                    "X-API-Key: " + sim.apiKey().toUtf8() + "\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    QElapsedTimer clock;
    clock.start();
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), sim.port());
    if (!waitFor([&] { return socket.isEncrypted(); }, 10000))
        return -1;
    int answered = 0;
    QByteArray buffer;
    QObject::connect(&socket, &QSslSocket::readyRead, &socket, [&]() {
        buffer += socket.readAll();
        for (;;) {
            const int end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const int at = buffer.toLower().indexOf("content-length:");
            const int length = at >= 0 && at < end ? buffer.mid(at + 15, buffer.indexOf("\r\n", at) - at - 15).trimmed().toInt() : 0;
            if (buffer.size() < end + 4 + length)
                return;
            buffer.remove(0, end + 4 + length);
            if (++answered < count)
                socket.write(requests[answered]);
        }
    });
    socket.write(requests[0]);
    if (!waitFor([&] { return answered == count; }, 600000))
        return -1;
    return clock.elapsed();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropChatter);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;

    QTemporaryDir dir;
    TlsFixture tls;
    if (!dir.isValid() || !tls.create()) {
        std::fprintf(stderr, "setup failed: %s\n", qPrintable(tls.errorString()));
        return 1;
    }
    QDir::setCurrent(dir.path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath(QStringLiteral("settings")));

    const qint64 raw = runRaw(tls, count);
    const qint64 client = runClient(tls, count);
    const qint64 link = runLink(tls, dir.path(), count);
    if (raw <= 0 || link <= 0) {
        std::fprintf(stderr, "a run failed (raw %lld ms, link %lld ms)\n", qint64(raw), qint64(link));
        return 1;
    }
    const double rawRate = count * 1000.0 / raw;
    const double linkRate = count * 1000.0 / link;
    std::printf("%d transactions\n", count);
    std::printf("link (stored, then delivered): %lld ms, %.0f/s\n", qint64(link), linkRate);
    std::printf("raw TLS client, one connection: %lld ms, %.0f/s\n", qint64(raw), rawRate);
    if (client > 0)
        std::printf("HTTP client alone, no store: %lld ms, %.0f/s\n", qint64(client), count * 1000.0 / client);
    std::printf("ratio raw/link: %.2fx\n", rawRate / linkRate);
    return 0;
}

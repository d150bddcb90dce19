// Round trips per second of MqttClient::executeRpc through a private local
// mosquitto, next to a raw libmosquitto client doing the same exchange
// (SUBSCRIBE response, PUBLISH request at QoS 1, wait for the answer,
// UNSUBSCRIBE) as the floor. Both talk to the same responder, which answers
// at once from its own library thread.
//
//   bench_mqtt_rpc [seconds per round, default 2] [rounds, default 3]
#include "core/mqttclient.h"
#include "tests/support/mosquittobroker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The raw client builds kService + "/request/" + id, for example bench/svc/card/read/request/7,
// and that topic matches the responder's filter bench/svc/+/+/request/+.
const char* const kService = "bench/svc/card/read";

// Answers every request on bench/svc/+/+/request/+ with a small object.
class Responder
{
public:
    // Connects, starts the library's network thread, then polls for up to 5 s until the
    // subscription has been acknowledged. Returns false if the connection cannot be made or no
    // acknowledgement arrives.
    bool start(quint16 port)
    {
        m_mosq = mosquitto_new("bench-responder", true, this);
        if (!m_mosq)
            return false;
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        // Subscribes from the connect callback and only on a successful connect (rc 0).
        mosquitto_connect_callback_set(m_mosq, [](mosquitto* m, void*, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, "bench/svc/+/+/request/+", 1);
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            // Set from the library thread while start polls it from the main thread, hence the
            // atomic.
            static_cast<Responder*>(self)->m_ready = true;
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto* m, void*, const mosquitto_message* msg) {
            std::string topic(msg->topic);
            const auto at = topic.rfind("/request/");
            if (at == std::string::npos)
                return;
            // Swaps the last "/request/" (9 characters) for "/response/", so
            // bench/svc/card/read/request/7 is answered on bench/svc/card/read/response/7.
            topic.replace(at, 9, "/response/");
            static const char reply[] = "{\"completed\":true,\"data\":{\"uid\":\"04A1B2C3\"}}";
            mosquitto_publish(m, nullptr, topic.c_str(), int(std::strlen(reply)), reply, 1, false);
        });
        if (mosquitto_connect(m_mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
            return false;
        // From here on the callbacks run in the library's own thread, so answers do not wait for
        // the main thread's event loop.
        if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS)
            return false;
        QElapsedTimer t;
        t.start();
        while (!m_ready && t.elapsed() < 5000)
            QThread::msleep(5);
        return m_ready;
    }
    ~Responder()
    {
        if (m_mosq) {
            // The library thread is stopped after the disconnect and before destroy. This cleanup
            // also runs when start failed after mosquitto_new.
            mosquitto_disconnect(m_mosq);
            mosquitto_loop_stop(m_mosq, false);
            mosquitto_destroy(m_mosq);
        }
    }

private:
    mosquitto* m_mosq = nullptr;
    std::atomic<bool> m_ready{false};
};

// executeRpc, one call after another, for `ms` milliseconds.
double runClient(manager::MqttClient& client, int ms)
{
    QEventLoop loop;
    QElapsedTimer clock;
    long calls = 0;
    bool stop = false;
    // Issues one call. The time check happens only between calls, so the last call may run past
    // ms; the rate uses the real elapsed time.
    std::function<void()> next = [&] {
        if (stop || clock.elapsed() >= ms) {
            loop.quit();
            return;
        }
        // The call count doubles as the request id, so each call in a run has a different id.
        client.executeRpc(QString::fromLatin1(kService), QString::number(calls), QJsonObject{{"block", 4}})
            .done([&](QJsonValue) {
                ++calls;
                // Next call from the event loop, not from inside the callback.
                QTimer::singleShot(0, &loop, [&] { next(); });
            })
            .fail([&](QJsonValue reason) {
                std::fprintf(stderr, "call failed: %s\n", qPrintable(reason.toString()));
                // A failure ends the run; 0 is then returned, which main reports through a zero
                // median.
                stop = true;
                loop.quit();
            });
    };
    clock.start();
    next();
    loop.exec();
    return stop ? 0.0 : calls * 1000.0 / clock.elapsed();
}

// The same exchange on a bare libmosquitto connection: the floor.
struct RawState {
    // Written by the message callback, which runs inside mosquitto_loop on this same thread, so a
    // plain bool is enough.
    bool answered = false;
};

double runRaw(quint16 port, int ms)
{
    RawState state;
    mosquitto* m = mosquitto_new("bench-raw", true, &state);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(m, [](mosquitto*, void* s, const mosquitto_message*) {
        static_cast<RawState*>(s)->answered = true;
    });
    if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(m);
        return 0.0;
    }
    const std::string request = "{\"block\":4}";
    QElapsedTimer clock;
    clock.start();
    long calls = 0;
    bool failed = false;
    while (clock.elapsed() < ms) {
        const std::string id = std::to_string(calls);
        const std::string req = std::string(kService) + "/request/" + id;
        const std::string resp = std::string(kService) + "/response/" + id;
        state.answered = false;
        // The subscription goes out ahead of the request on the same connection, so the broker has
        // it before the responder can answer.
        mosquitto_subscribe(m, nullptr, resp.c_str(), 1);
        mosquitto_publish(m, nullptr, req.c_str(), int(request.size()), request.data(), 1, false);
        QElapsedTimer wait;
        wait.start();
        while (!state.answered) {
            // Without a library thread, each loop call does the network work, waiting up to 100
            // ms. Any loop error, or 3 s without an answer, ends the whole run as failed.
            if (mosquitto_loop(m, 100, 1) != MOSQ_ERR_SUCCESS || wait.elapsed() > 3000) {
                failed = true;
                break;
            }
        }
        if (failed)
            break;
        // Drops each response topic after use, so subscriptions do not pile up over thousands of
        // ids.
        mosquitto_unsubscribe(m, nullptr, resp.c_str());
        ++calls;
    }
    // Taken before teardown, so the disconnect is not counted in the rate.
    const qint64 elapsed = clock.elapsed();
    mosquitto_disconnect(m);
    // One more loop turn so the queued DISCONNECT is actually sent.
    mosquitto_loop(m, 100, 1);
    mosquitto_destroy(m);
    return failed ? 0.0 : calls * 1000.0 / elapsed;
}

// The logger drops debug lines at its default level; so do we.
void dropChatter(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    // Unlike the other benches, warnings are still printed here.
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(msg));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropChatter);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    MosquittoBroker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "broker: %s\n", qPrintable(broker.errorString()));
        return 1;
    }
    // Initialises libmosquitto once, before the responder creates its client.
    mosquitto_lib_init();
    Responder responder;
    if (!responder.start(broker.port())) {
        std::fprintf(stderr, "responder did not come up\n");
        return 1;
    }

    manager::MqttClient client;
    client.setHostname(QStringLiteral("127.0.0.1"));
    client.setPort(broker.port());
    client.setClientId(QStringLiteral("bench-client"));
    {
        QEventLoop wait;
        // Waits up to 5 s for the connected signal; isConnected below decides whether to go on.
        QObject::connect(&client, &manager::MqttClient::connected, &wait, &QEventLoop::quit);
        QTimer::singleShot(5000, &wait, &QEventLoop::quit);
        client.connect();
        wait.exec();
    }
    if (!client.isConnected()) {
        std::fprintf(stderr, "client did not connect\n");
        return 1;
    }

    // Warm up both paths, then alternate so drift hits both alike.
    runClient(client, 300);
    // Warm-up results are discarded.
    runRaw(broker.port(), 300);
    std::vector<double> ours, raw;
    for (int r = 0; r < rounds; ++r) {
        // Alternates the two paths round by round, so each pair runs close together in time.
        ours.push_back(runClient(client, seconds * 1000));
        raw.push_back(runRaw(broker.port(), seconds * 1000));
        std::printf("round %d: executeRpc %.0f/s, raw libmosquitto %.0f/s\n", r + 1, ours.back(), raw.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        // rounds is at least 1, so v is never empty. For an even size this takes the upper middle:
        // with 3 rounds index 1, with 4 rounds index 2.
        return v[v.size() / 2];
    };
    // Rounds run back to back, so their ratio cancels most of the noise of
    // a shared machine.
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i)
        ratios.push_back(ours[i] > 0 ? raw[i] / ours[i] : 0.0);
    const double o = median(ours), f = median(raw);
    std::printf("executeRpc round trips/s (median): %.0f\n", o);
    std::printf("raw libmosquitto round trips/s (median): %.0f\n", f);
    std::printf("ratio raw/executeRpc (median of rounds): %.2fx (target <= 1.30x)\n", median(ratios));
    // Fails the run when either median is 0, meaning a path failed in most rounds.
    return o > 0 && f > 0 ? 0 : 1;
}

/*
 * Checks the Utils helpers with Qt Test data tables and direct calls. The helpers cover
 * percentage-to-level names, log excerpts cut on UTF-8 character boundaries, string/date/JSON
 * conversions, clamped random numbers and waitSignal. For waitSignal, Emitter provides the awaited
 * signals and Outcome counts which callback of the returned Deferred fired. warningCatcher gathers
 * warnings and criticals into g_warnings, which init empties before every test, so a test can show
 * that no second settle was tried. The tests read state 0 as pending, 1 as resolved and 2 as
 * failed, and expect the time-out QTimer to be a child of the awaited object.
 */
#include "core/utils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSharedPointer>
#include <QTimer>
#include <QtTest>

#include <climits>

namespace
{

// Stands in for the device managers whose signals are awaited.
class Emitter : public QObject
{
    Q_OBJECT
signals:
    void plain();
    // Carries an argument so the tests show waitSignal accepts a signal with parameters and still
    // resolves a Deferred<> that carries none.
    void withPayload(QSharedPointer<int> card);
};

// Counts what a deferred result delivered.
struct Outcome {
    int done = 0;
    int failed = 0;

    // Hooks a counter onto each outcome; each test then compares done and failed to show which way
    // the Deferred settled and how often.
    void watch(Deferred<> d)
    {
        d.done([this] { ++done; });
        d.fail([this] { ++failed; });
    }
};

// Counts the warnings a second settle would log.
QStringList g_warnings;
// Installed only around emissions inside a test; other message types are dropped while it is
// active, and the test restores the previous handler afterwards.
void warningCatcher(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtWarningMsg || type == QtCriticalMsg)
        g_warnings << message;
}

} // namespace

class TestUtils : public QObject
{
    Q_OBJECT

private slots:
    void init() { g_warnings.clear(); }

    void levelToStr_data();
    void levelToStr();

    void strToJsonText_data();
    void strToJsonText();
    void excerpt_data();
    void excerpt();
    void dates();
    void strToJsonBytes_data();
    void strToJsonBytes();
    void jsonToStr();

    void randomStaysInRange_data();
    void randomStaysInRange();
    void randomDegenerateRanges();
    void randomIsSpread();

    void waitSignalResolves();
    void waitSignalWithPayloadResolves();
    void waitSignalTimesOut();
    void waitSignalLateEmissionIgnored();
    void waitSignalWithoutTimeout();
    void waitSignalSettlesOnce();
    void waitSignalObjectDestroyed();
};

void TestUtils::levelToStr_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("name");

    // Rows sit on both sides of each boundary: below 10 is EMPTY, 10-24 LOW, 25-74 OK, 75-89
    // ALMOST_FULL, 90 and up FULL, with out-of-range values falling into the end bands.
    QTest::newRow("-5") << -5 << "EMPTY";
    QTest::newRow("0") << 0 << "EMPTY";
    QTest::newRow("9") << 9 << "EMPTY";
    QTest::newRow("10") << 10 << "LOW";
    QTest::newRow("24") << 24 << "LOW";
    QTest::newRow("25") << 25 << "OK";
    QTest::newRow("74") << 74 << "OK";
    QTest::newRow("75") << 75 << "ALMOST_FULL";
    QTest::newRow("89") << 89 << "ALMOST_FULL";
    QTest::newRow("90") << 90 << "FULL";
    QTest::newRow("150") << 150 << "FULL";
}

void TestUtils::levelToStr()
{
    QFETCH(int, percent);
    QFETCH(QString, name);
    QCOMPARE(Utils::levelToStr(percent), name);
}

// What a log line quotes of a payload.
void TestUtils::excerpt_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QString>("quoted");

    QTest::newRow("empty") << QByteArray() << 300 << QString();
    QTest::newRow("short") << QByteArray("{{") << 300 << QString("{{");
    QTest::newRow("at the limit") << QByteArray(300, 'a') << 300 << QString(300, 'a');
    // Past maxBytes, the first maxBytes bytes are kept and the full size is appended, e.g. 301
    // bytes give 300 a's followed by "... (301 bytes)".
    QTest::newRow("one over") << QByteArray(301, 'a') << 300 << QString(300, 'a') + "... (301 bytes)";
    // 10*1024*1024 = 10485760 bytes are quoted the same way, so a large payload still yields a
    // short line.
    QTest::newRow("10 MB") << QByteArray(10 * 1024 * 1024, 'a') << 300 << QString(300, 'a') + "... (10485760 bytes)";
    // Never half a character: the cut goes back to its start.
    QTest::newRow("cut in a character") << QByteArray("ab\xce\xb1\xce\xb2") << 3
                                        << QString::fromUtf8("ab... (6 bytes)");
    // Here the first three bytes end exactly on a character, one byte plus a two-byte sequence, so
    // nothing is dropped.
    QTest::newRow("cut after a character") << QByteArray("a\xce\xb1\xce\xb2") << 3
                                           << QString::fromUtf8("a\xce\xb1... (5 bytes)");
}

void TestUtils::excerpt()
{
    QFETCH(QByteArray, data);
    QFETCH(int, maxBytes);
    QFETCH(QString, quoted);
    QCOMPARE(Utils::excerpt(data, maxBytes), quoted);
}

void TestUtils::strToJsonText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QJsonValue>("json");

    // Both a null and an empty string map to JSON null, while any non-empty text, even a single
    // space, is kept as a string.
    QTest::newRow("empty") << QString() << QJsonValue(QJsonValue::Null);
    QTest::newRow("empty string") << QString("") << QJsonValue(QJsonValue::Null);
    QTest::newRow("blank") << QString(" ") << QJsonValue(" ");
    QTest::newRow("text") << QString("ABC-1234") << QJsonValue("ABC-1234");
}

void TestUtils::strToJsonText()
{
    QFETCH(QString, text);
    QFETCH(QJsonValue, json);
    QCOMPARE(Utils::strToJson(text), json);
}

void TestUtils::dates()
{
    // An invalid date maps to JSON null and to a null QVariant, not to an empty string.
    QCOMPARE(Utils::dateToJson(QDateTime()), QJsonValue(QJsonValue::Null));
    QVERIFY(!dateToStr(QDateTime()).isValid());
    QVERIFY(dateToStr(QDateTime()).isNull());

    const QDateTime utc(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::UTC);
    QCOMPARE(Utils::dateToJson(utc), QJsonValue("2024-02-29T23:59:58Z"));
    QCOMPARE(dateToStr(utc), QVariant("2024-02-29T23:59:58Z"));
    QCOMPARE(strToDate("2024-02-29T23:59:58Z"), utc);

    // A zone offset is accepted: 10:00 at +03:00 is 07:00 UTC, and formatting then parsing again
    // gives back an equal date-time.
    const QDateTime offset = strToDate("2024-06-01T10:00:00+03:00");
    QVERIFY(offset.isValid());
    QCOMPARE(offset.toUTC(), QDateTime(QDate(2024, 6, 1), QTime(7, 0), Qt::UTC));
    QCOMPARE(strToDate(dateToStr(offset).toString()), offset);

    QVERIFY(!strToDate("").isValid());
    QVERIFY(!strToDate("yesterday").isValid());
    // An out-of-range month, day and hour make the parse fail rather than roll over.
    QVERIFY(!strToDate("2024-13-45T99:00:00").isValid());
}

void TestUtils::strToJsonBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QJsonObject>("object");

    QTest::newRow("object") << QByteArray(R"({"a": 1, "b": {"c": null}})")
                            << QJsonObject{{"a", 1}, {"b", QJsonObject{{"c", QJsonValue::Null}}}};
    // Only a JSON object is accepted; arrays, scalars, truncated text, invalid bytes and empty
    // input all give an empty object.
    QTest::newRow("array") << QByteArray("[1, 2]") << QJsonObject();
    QTest::newRow("number") << QByteArray("42") << QJsonObject();
    QTest::newRow("truncated") << QByteArray(R"({"a": )") << QJsonObject();
    // The size is given explicitly because the bytes contain a zero, which would end a C string.
    QTest::newRow("garbage") << QByteArray("\xff\x00\x01", 3) << QJsonObject();
    QTest::newRow("empty") << QByteArray() << QJsonObject();
}

void TestUtils::strToJsonBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QJsonObject, object);
    QCOMPARE(strToJson(bytes), object);
}

void TestUtils::jsonToStr()
{
    const QJsonObject object{{"id", "x"}, {"n", 1}, {"list", QJsonArray{1, 2}}};
    // Qualified with :: because the test slot of the same name hides the free function; the output
    // is compact, with keys in the sorted order QJsonObject keeps.
    QCOMPARE(::jsonToStr(object), QByteArray(R"({"id":"x","list":[1,2],"n":1})"));
    QCOMPARE(strToJson(::jsonToStr(object)), object);
    QCOMPARE(::jsonToStr(QJsonObject()), QByteArray("{}"));
}

void TestUtils::randomStaysInRange_data()
{
    QTest::addColumn<int>("min");
    QTest::addColumn<int>("max");

    QTest::newRow("1..10") << 1 << 10;
    QTest::newRow("0..1") << 0 << 1;
    QTest::newRow("-100..-90") << -100 << -90;
    // The full range makes max - min overflow if computed in int, and the top range sits against
    // INT_MAX, so both rows probe the range arithmetic.
    QTest::newRow("full int range") << INT_MIN << INT_MAX;
    QTest::newRow("top of int") << INT_MAX - 3 << INT_MAX;
}

void TestUtils::randomStaysInRange()
{
    QFETCH(int, min);
    QFETCH(int, max);
    for (int i = 0; i < 20000; ++i) {
        const int value = Utils::random(min, max);
        QVERIFY2(value >= min && value <= max, qPrintable(QString::number(value)));
    }
}

void TestUtils::randomDegenerateRanges()
{
    QCOMPARE(Utils::random(5, 5), 5);
    QCOMPARE(Utils::random(10, 1), 10); // min wins the clamp
    QCOMPARE(Utils::random(INT_MAX, INT_MIN), INT_MAX);
}

void TestUtils::randomIsSpread()
{
    // Mean 5.5, deviation 1.5: both ends are reached (by the clamp) and the
    // middle is the most frequent.
    QVector<int> histogram(11, 0);
    const int draws = 30000;
    double sum = 0;
    for (int i = 0; i < draws; ++i) {
        const int value = Utils::random(1, 10);
        // The index equals the value; slot 0 stays unused and values 1..10 fit the 11 slots.
        ++histogram[value];
        sum += value;
    }
    const double mean = sum / draws;
    // With 30000 draws, the sample mean of a spread centred on 5.5 lands well inside 5.3..5.7.
    QVERIFY2(mean > 5.3 && mean < 5.7, qPrintable(QString::number(mean)));
    QVERIFY(histogram[1] > 0);
    QVERIFY(histogram[10] > 0);
    // Values nearer the mean must come up more often than ones nearer the ends, e.g. 5 over 2 and
    // 6 over 9.
    QVERIFY(histogram[5] > histogram[2]);
    QVERIFY(histogram[6] > histogram[9]);
}

void TestUtils::waitSignalResolves()
{
    Emitter emitter;
    Outcome outcome;
    Deferred<> d = Utils::waitSignal(&emitter, &Emitter::plain, 5000);
    outcome.watch(d);
    // Still pending right after the call, since nothing has been emitted yet.
    QCOMPARE(d.state(), 0);
    // A positive time-out is expected to parent exactly one QTimer to the awaited object.
    QCOMPARE(emitter.findChildren<QTimer*>().size(), 1);

    // Emitted from the event loop 10 ms later, which QTRY_COMPARE_WITH_TIMEOUT keeps running while
    // it polls.
    QTimer::singleShot(10, &emitter, &Emitter::plain);
    QTRY_COMPARE_WITH_TIMEOUT(outcome.done, 1, 2000);
    QCOMPARE(outcome.failed, 0);
    QCOMPARE(d.state(), 1);
    // The timer is released once the wait is over.
    QTRY_COMPARE_WITH_TIMEOUT(emitter.findChildren<QTimer*>().size(), 0, 2000);
}

void TestUtils::waitSignalWithPayloadResolves()
{
    Emitter emitter;
    Outcome outcome;
    outcome.watch(Utils::waitSignal(&emitter, &Emitter::withPayload, 5000));
    emit emitter.withPayload(QSharedPointer<int>::create(7));
    // Checked without waiting: the emission is expected to settle the Deferred and run its
    // callbacks before emit returns.
    QCOMPARE(outcome.done, 1);
    QCOMPARE(outcome.failed, 0);
}

void TestUtils::waitSignalTimesOut()
{
    Emitter emitter;
    Outcome outcome;
    QElapsedTimer clock;
    clock.start();
    Deferred<> d = Utils::waitSignal(&emitter, &Emitter::plain, 100);
    outcome.watch(d);

    QTRY_COMPARE_WITH_TIMEOUT(outcome.failed, 1, 5000);
    // Compared with 90 rather than 100 to leave room for timer coarseness.
    QVERIFY(clock.elapsed() >= 90);
    QCOMPARE(outcome.done, 0);
    QCOMPARE(d.state(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(emitter.findChildren<QTimer*>().size(), 0, 2000);
}

void TestUtils::waitSignalLateEmissionIgnored()
{
    Emitter emitter;
    Outcome outcome;
    Deferred<> d = Utils::waitSignal(&emitter, &Emitter::plain, 50);
    outcome.watch(d);
    QTRY_COMPARE_WITH_TIMEOUT(outcome.failed, 1, 5000);

    // Only messages from these two emissions are caught; processEvents flushes anything they
    // queued before the handler is removed.
    const QtMessageHandler previous = qInstallMessageHandler(warningCatcher);
    emit emitter.plain();
    emit emitter.plain();
    QCoreApplication::processEvents();
    qInstallMessageHandler(previous);

    QCOMPARE(outcome.done, 0);
    QCOMPARE(d.state(), 2);
    QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join('\n'))); // no second settle attempted
}

void TestUtils::waitSignalWithoutTimeout()
{
    Emitter emitter;
    Outcome outcome;
    // A zero time-out means no timer, so the wait stays pending until the signal comes; the
    // negative one below behaves the same.
    Deferred<> d = Utils::waitSignal(&emitter, &Emitter::plain, 0);
    outcome.watch(d);

    QTest::qWait(200);
    QCOMPARE(outcome.failed, 0);
    QCOMPARE(d.state(), 0);

    emit emitter.plain();
    QCOMPARE(outcome.done, 1);

    Outcome negative;
    negative.watch(Utils::waitSignal(&emitter, &Emitter::plain, -5));
    QTest::qWait(50);
    QCOMPARE(negative.failed, 0);
    emit emitter.plain();
    QCOMPARE(negative.done, 1);
}

void TestUtils::waitSignalSettlesOnce()
{
    Emitter emitter;
    Outcome outcome;
    outcome.watch(Utils::waitSignal(&emitter, &Emitter::plain, 100));

    const QtMessageHandler previous = qInstallMessageHandler(warningCatcher);
    // Both emissions come before the time-out: the first resolves, and the second must neither
    // resolve again nor log a warning.
    emit emitter.plain();
    emit emitter.plain();
    QTest::qWait(250); // past the time-out, which must not fire any more
    qInstallMessageHandler(previous);

    QCOMPARE(outcome.done, 1);
    QCOMPARE(outcome.failed, 0);
    QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join('\n')));
}

void TestUtils::waitSignalObjectDestroyed()
{
    Outcome outcome;
    // Declared outside the block so the Deferred outlives the Emitter destroyed at the closing
    // brace.
    Deferred<> d;
    {
        Emitter emitter;
        d = Utils::waitSignal(&emitter, &Emitter::plain, 50);
        outcome.watch(d);
    }
    QTest::qWait(150);
    // Destroying the awaited object is expected to leave the Deferred pending, even past its 50 ms
    // time-out, with no callback run.
    QCOMPARE(outcome.done + outcome.failed, 0);
    QCOMPARE(d.state(), 0);
}

// QTEST_GUILESS_MAIN provides a QCoreApplication, giving the timers and queued calls an event
// loop.
QTEST_GUILESS_MAIN(TestUtils)
#include "tst_utils.moc"

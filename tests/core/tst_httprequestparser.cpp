/*
 * Checks HttpRequestParser against a table of inputs, feeding each one whole and then one byte per
 * call and expecting the same status, method, path, body and zero buffered bytes both ways.
 * Separate cases test the header and body size caps at and just past their limits. One case reuses
 * a single parser after an Invalid result and after a Complete one. The last case replays every
 * file in a corpus directory, plus 2000 seeded random mutations of each, through
 * httprequestcheck::checkOne, the same checks the fuzz target uses, so any failing check aborts
 * the run.
 */
#include "core/httprequestparser.h"
#include "httprequestcheck.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

using Status = HttpRequestParser::Status;
// Lets Status serve as a QTest data column type and be read back with QFETCH in parse().
Q_DECLARE_METATYPE(HttpRequestParser::Status)

// A literal with its NUL bytes.
#define BYTES(literal) QByteArray(literal, int(sizeof(literal)) - 1)

class TestHttpRequestParser : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void oversizeHeaderRefused();
    void oversizeBodyRefused();
    void headerAtLimitAccepted();
    void nextRequestStartsClean();
    void corpusAndMutations();
};

// Rows with an empty method, path and body report no request: either the result is not Complete,
// or the parser took the bytes without a usable request line.
void TestHttpRequestParser::parse_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("crlf") << QByteArray("POST /reading HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello")
                          << Status::Complete << "POST"
                          << "/reading" << QByteArray("hello");
    QTest::newRow("bare lf") << QByteArray("POST /r HTTP/1.1\nContent-Length: 3\n\nabc") << Status::Complete
                             << "POST"
                             << "/r" << QByteArray("abc");
    QTest::newRow("mixed case, blanks")
        << QByteArray("PUT /x HTTP/1.1\r\ncOnTeNt-LeNgTh:   4  \r\n\r\nbody") << Status::Complete << "PUT"
        << "/x" << QByteArray("body");
    QTest::newRow("query dropped") << QByteArray("POST /reading?id=5 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx")
                                   << Status::Complete << "POST"
                                   << "/reading" << QByteArray("x");
    QTest::newRow("bytes after body dropped")
        << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nabPOST /b HTTP/1.1") << Status::Complete
        << "POST"
        << "/a" << QByteArray("ab");
    // There are two Content-Length headers, 2 then 4, and the first one wins, so the body is "ab"
    // and the remaining "cd" is discarded rather than kept.
    QTest::newRow("first length counts")
        << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nabcd")
        << Status::Complete << "POST"
        << "/a" << QByteArray("ab");
    // A header ended by a bare blank line whose body holds a CRLF blank line.
    QTest::newRow("lf header, crlf in body")
        << QByteArray("POST /lf HTTP/1.1\nContent-Length: 8\n\nab\r\n\r\ncd") << Status::Complete << "POST"
        << "/lf" << QByteArray("ab\r\n\r\ncd");
    QTest::newRow("binary body") << BYTES("POST /img HTTP/1.1\r\nContent-Length: 4\r\n\r\n\x00\xff\r\n")
                                 << Status::Complete << "POST"
                                 << "/img" << QByteArray("\x00\xff\r\n", 4);
    // The result is Complete yet the method is empty, so parse() expects hasRequest() to be false:
    // the bytes were taken without a request to report.
    QTest::newRow("no request line: consumed, not reported")
        << QByteArray("   \r\nContent-Length: 2\r\n\r\nxx") << Status::Complete << QString() << QString()
        << QByteArray();
    QTest::newRow("method alone, target on the next line")
        << QByteArray("POST\r\nContent-Length: 3\r\n\r\nabc") << Status::Complete << QString() << QString()
        << QByteArray();
    QTest::newRow("blank target, header next")
        << QByteArray("POST \nContent-Length: 3\n\nabc") << Status::Complete << QString() << QString()
        << QByteArray();
    QTest::newRow("tab between method and target")
        << QByteArray("POST\t/t HTTP/1.1\r\nContent-Length: 1\r\n\r\nx") << Status::Complete << "POST"
        << "/t" << QByteArray("x");
    // BYTES keeps the NUL inside the request line, where a QByteArray built from a plain char
    // pointer would stop; the request is then not reported.
    QTest::newRow("nul cuts the request line") << BYTES("POST \0/a HTTP/1.1\r\nContent-Length: 2\r\n\r\nxx")
                                               << Status::Complete << QString() << QString() << QByteArray();

    // Only 3 of the announced 10 body bytes have arrived, so the parser must keep waiting.
    QTest::newRow("body short") << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")
                                << Status::Incomplete << QString() << QString() << QByteArray();
    QTest::newRow("header open") << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 1\r\n")
                                 << Status::Incomplete << QString() << QString() << QByteArray();
    QTest::newRow("no length") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") << Status::Invalid
                               << QString() << QString() << QByteArray();
    // A length of zero is refused like a missing one, because only a positive Content-Length is
    // accepted.
    QTest::newRow("zero length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                                 << Status::Invalid << QString() << QString() << QByteArray();
    QTest::newRow("negative length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc")
                                     << Status::Invalid << QString() << QString() << QByteArray();
    QTest::newRow("length not a number") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\nabc")
                                         << Status::Invalid << QString() << QString() << QByteArray();
    // Twenty digits are beyond the range of a 64-bit integer and must come out Invalid.
    QTest::newRow("length overflows")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n") << Status::Invalid
        << QString() << QString() << QByteArray();
    // One byte more than 16777216 is refused from the header alone, with no body sent.
    QTest::newRow("length above body cap")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n") << Status::Invalid << QString()
        << QString() << QByteArray();
    // Binary bytes ending in a bare blank line close the header without any Content-Length, so the
    // result is Invalid rather than Incomplete.
    QTest::newRow("garbage") << BYTES("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\n\n") << Status::Invalid
                             << QString() << QString() << QByteArray();
}

void TestHttpRequestParser::parse()
{
    QFETCH(QByteArray, input);
    QFETCH(Status, status);
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);

    // Whole, then byte by byte: the same outcome.
    for (int piece : {input.size(), 1}) {
        HttpRequestParser parser;
        Status got = Status::Incomplete;
        // Feeding stops at the first status other than Incomplete, so in the byte-by-byte pass any
        // bytes after the request are never fed; Incomplete rows are fed to the end.
        for (int at = 0; at < input.size() && got == Status::Incomplete; at += piece)
            got = parser.feed(input.mid(at, piece));
        QCOMPARE(got, status);
        if (status == Status::Complete) {
            // hasRequest() is expected only for rows that name a method.
            QCOMPARE(parser.hasRequest(), !method.isEmpty());
            QCOMPARE(parser.method(), method);
            QCOMPARE(parser.path(), path);
            QCOMPARE(parser.body(), body);
            // Nothing stays buffered after Complete, not even bytes that followed the body.
            QCOMPARE(parser.bufferedBytes(), 0);
        }
        // An Invalid result must also empty the buffer and set a non-empty error text.
        if (status == Status::Invalid) {
            QVERIFY(!parser.errorString().isEmpty());
            QCOMPARE(parser.bufferedBytes(), 0);
        }
    }
}

void TestHttpRequestParser::oversizeHeaderRefused()
{
    // A header that never ends is refused once it passes the cap, whether
    // it comes at once or dribbles in.
    HttpRequestParser parser;
    // Each filler line is 10 + 1000 + 2 = 1012 bytes. The bound of 200 lines only keeps the loop
    // finite if the parser never refuses.
    const QByteArray line = "X-Filler: " + QByteArray(1000, 'a') + "\r\n";
    Status status = parser.feed("POST / HTTP/1.1\r\n");
    int fed = 0;
    while (status == Status::Incomplete && fed < 200) {
        status = parser.feed(line);
        ++fed;
    }
    QCOMPARE(status, Status::Invalid);
    // Refusal must come within one line of crossing the cap. For a cap of 65536, 65536 / 1012 =
    // 64, so at most 65 lines may be fed.
    QVERIFY(fed <= HttpRequestParser::MaxHeaderSize / line.size() + 1);
    QVERIFY(parser.errorString().contains(QLatin1String("header")));
    QCOMPARE(parser.bufferedBytes(), 0);

    // A complete header block just above the cap is refused too.
    HttpRequestParser whole;
    // Here the header block does end and names a length, yet its size alone makes it Invalid.
    QCOMPARE(whole.feed("POST / HTTP/1.1\r\nContent-Length: 1\r\nX: " +
                        QByteArray(HttpRequestParser::MaxHeaderSize, 'b') + "\r\n\r\nx"),
             Status::Invalid);
}

void TestHttpRequestParser::oversizeBodyRefused()
{
    HttpRequestParser parser;
    // MaxBodySize + 1 is refused as soon as the header ends, before any body bytes are sent, and
    // the error text must mention the body.
    QCOMPARE(parser.feed("POST / HTTP/1.1\r\nContent-Length: " +
                         QByteArray::number(HttpRequestParser::MaxBodySize + 1) + "\r\n\r\n"),
             Status::Invalid);
    QVERIFY(parser.errorString().contains(QLatin1String("body")));

    // The cap itself is allowed: readings carry images.
    HttpRequestParser atCap;
    // At exactly MaxBodySize the header is accepted and the parser waits; the body then completes
    // in a single feed.
    QCOMPARE(atCap.feed("POST /img HTTP/1.1\r\nContent-Length: " +
                        QByteArray::number(HttpRequestParser::MaxBodySize) + "\r\n\r\n"),
             Status::Incomplete);
    QCOMPARE(atCap.feed(QByteArray(HttpRequestParser::MaxBodySize, 'i')), Status::Complete);
    QCOMPARE(atCap.body().size(), HttpRequestParser::MaxBodySize);
}

void TestHttpRequestParser::headerAtLimitAccepted()
{
    // Pads the last header value so that the header text before its closing blank line is exactly
    // MaxHeaderSize bytes. The filler length is the cap minus the prefix already written.
    QByteArray header = "POST /a HTTP/1.1\r\nContent-Length: 1\r\nX: ";
    header += QByteArray(HttpRequestParser::MaxHeaderSize - header.size(), 'h');
    QCOMPARE(header.size(), HttpRequestParser::MaxHeaderSize);
    HttpRequestParser parser;
    QCOMPARE(parser.feed(header + "\r\n\r\nz"), Status::Complete);
    QCOMPARE(parser.body(), QByteArray("z"));
}

void TestHttpRequestParser::nextRequestStartsClean()
{
    // One parser object handles three requests. After an Invalid result and after a Complete one,
    // the next feed starts a fresh request, and the third request switches from CRLF to bare LF
    // line ends.
    HttpRequestParser parser;
    QCOMPARE(parser.feed("GET / HTTP/1.1\r\n\r\n"), Status::Invalid);
    QCOMPARE(parser.feed("POST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"), Status::Complete);
    QCOMPARE(parser.path(), QStringLiteral("/b"));
    QCOMPARE(parser.feed("POST /c HTTP/1.1\nContent-Length: 1\n\nz"), Status::Complete);
    QCOMPARE(parser.path(), QStringLiteral("/c"));
    QCOMPARE(parser.body(), QByteArray("z"));
}

// Every corpus file, then seeded mutations of each, through the same checks
// as the fuzz target (a failed check aborts the test).
void TestHttpRequestParser::corpusAndMutations()
{
    // The corpus path comes from the KVET_HTTP_CORPUS_DIR build macro. Fewer than ten files fails
    // the test and prints that path.
    const QDir corpus(QStringLiteral(KVET_HTTP_CORPUS_DIR));
    const QStringList files = corpus.entryList(QDir::Files);
    QVERIFY2(files.size() >= 10, qPrintable(corpus.path()));

    // A fixed seed makes the mutations the same on every run, so a failure can be reproduced.
    QRandomGenerator random(20240611);
    int runs = 0;
    for (const QString& name : files) {
        QFile file(corpus.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray original = file.readAll();
        // Each unmodified file is checked once before its mutations.
        httprequestcheck::checkOne(reinterpret_cast<const uint8_t*>(original.constData()),
                                   size_t(original.size()));
        ++runs;
        for (int i = 0; i < 2000; ++i) {
            QByteArray mutated = original;
            // Each mutant gets one to four edits, each at its own random position.
            const int edits = 1 + int(random.bounded(4));
            for (int e = 0; e < edits; ++e) {
                // at lies in [0, size), so truncation always shortens a non-empty input; on an
                // empty input every edit acts at 0.
                const int at = mutated.isEmpty() ? 0 : int(random.bounded(mutated.size()));
                switch (random.bounded(6)) {
                case 0: // flip a bit
                    if (!mutated.isEmpty())
                        mutated[at] = char(mutated[at] ^ (1 << random.bounded(8)));
                    break;
                case 1: // truncate
                    mutated.truncate(at);
                    break;
                case 2: // duplicate a slice
                    // Inserts a copy of up to 63 bytes taken from the position, clipped at the end
                    // of the data.
                    mutated.insert(at, mutated.mid(at, int(random.bounded(64))));
                    break;
                case 3: // interesting bytes
                {
                    // The tokens target line ends, the query separator, the length header and
                    // edge-case numbers.
                    static const char* const tokens[] = {"\r\n",       "\n\n", "\r\n\r\n",         "\0",
                                                         "?",          " ",    "Content-Length: ", "-1",
                                                         "4294967296", "0"};
                    const char* token = tokens[random.bounded(10)];
                    // The NUL token reads as an empty C string, so a one-byte NUL array is built
                    // explicitly instead.
                    mutated.insert(at, token[0] ? QByteArray(token) : QByteArray(1, '\0'));
                    break;
                }
                case 4: // delete a slice
                    // Removes up to 15 bytes; a range that runs past the end is clipped.
                    mutated.remove(at, int(random.bounded(16)));
                    break;
                case 5: // random byte
                    mutated.insert(at, char(random.bounded(256)));
                    break;
                }
            }
            httprequestcheck::checkOne(reinterpret_cast<const uint8_t*>(mutated.constData()),
                                       size_t(mutated.size()));
            ++runs;
        }
    }
    // Each file yields 2001 inputs: itself plus its 2000 mutants.
    qInfo("%d inputs checked", runs);
}

// Creates a QCoreApplication rather than a GUI application and runs each private slot as a test.
QTEST_GUILESS_MAIN(TestHttpRequestParser)
#include "tst_httprequestparser.moc"

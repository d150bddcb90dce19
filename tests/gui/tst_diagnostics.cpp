// The self-test's values and outputs: the run record, the hardware checks on
// fixture device trees, the report text and file, the QR payload and its SVG
// image against the encoder's own module matrix.

#include "gui/diagnostics.h"
#include "gui/qrcodegenerator.h"
#include "gui/test.h"
#include "tests/support/logcapture.h"
#include "tests/support/settingssandbox.h"
#include "tests/support/terminallane.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Succeeds only if the file could be opened, which also creates or truncates it, and every byte
// was written, so a short write counts as failure. Empty content writes nothing and still
// succeeds; the SD card tests use this to create an empty file at the card path.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size();
}

// A USB device record as the board's device tree holds it; a null text
// leaves its file out.
bool makeUsbDevice(const QString& root, const QString& port, const QByteArray& vendor, const QByteArray& product,
                   const QByteArray& name = QByteArray("Device\n"))
{
    // Each port is a folder of its own under the root, for example root/1-1.3. mkpath also creates
    // the root when this is the first device of the test.
    const QString dir = root + QLatin1Char('/') + port;
    if (!QDir().mkpath(dir))
        return false;
    // Only a null array leaves a file out; an empty but non-null array would still write an empty
    // file. The usbCheck rows pass QByteArray(), which is null, so their "no id files" cases leave
    // only the product name file in the folder.
    return (vendor.isNull() || writeFile(dir + QStringLiteral("/idVendor"), vendor))
        && (product.isNull() || writeFile(dir + QStringLiteral("/idProduct"), product))
        && (name.isNull() || writeFile(dir + QStringLiteral("/product"), name));
}

// The property that holds the USB check of a row of the device table.
const char* const UsbProperties[] = { "usbHub", "mPCIe1", "rfidUsb", "usbHost", "ftdi", "touch" };

// The dark modules of an SVG path made of unit squares, as (x, y) in the
// image's coordinates.
QSet<QPair<int, int> > darkModules(const QString& svg, QString* error)
{
    // Returns whatever was collected before an error, and sets the error text only on failure, so
    // the caller must start with an empty string.
    QSet<QPair<int, int> > found;
    // Takes the first black-filled path. The white background is a rect, not a path, so it never
    // matches.
    const QRegularExpression pathRe(QStringLiteral("<path d=\"([^\"]*)\" fill=\"#000000\"/>"));
    const QRegularExpressionMatch path = pathRe.match(svg);
    if (!path.hasMatch()) {
        *error = QStringLiteral("no path");
        return found;
    }
    // Squares are split on single blanks. An empty path gives one empty piece, which the square
    // pattern rejects as a bad square.
    const QStringList squares = path.captured(1).split(QLatin1Char(' '));
    // Each piece must be exactly one unit square drawn from an integer corner. Any other size, or
    // a negative or fractional corner, is reported as an error.
    const QRegularExpression squareRe(QStringLiteral("^M(\\d+),(\\d+)h1v1h-1z$"));
    for (const QString& square : squares) {
        const QRegularExpressionMatch m = squareRe.match(square);
        if (!m.hasMatch()) {
            *error = QStringLiteral("bad square: ") + square;
            return found;
        }
        // Coordinates are taken as drawn, so they already include the border offset.
        found.insert(qMakePair(m.captured(1).toInt(), m.captured(2).toInt()));
    }
    // The set merges repeats, so fewer entries than pieces means a repeat; for example, ten
    // squares with one drawn twice leave nine entries.
    if (found.size() != squares.size())
        *error = QStringLiteral("a square drawn twice");
    return found;
}

} // namespace

// Qt Test runs initTestCase once, then init before each private slot in turn, and cleanupTestCase
// at the end.
class TestDiagnostics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void runPercentAndEnd_data();
    void runPercentAndEnd();
    void runRecord();
    void copiesShareTheResult();
    void resolvedRunDoesNotHoldItself();

    void usbCheck_data();
    void usbCheck();
    void checkSignalsOnlyChanges();
    void periodicCheck();
    void ethernetFollowsLink();
    void technicianResults();

    void reportText();
    void reportFile();
    void reportFileCannotBeWritten();
    void qrPayload();
    void qrSvgIsTheCodesMatrix_data();
    void qrSvgIsTheCodesMatrix();
    void qrSvgLayout();
    void generateQr();

private:
    // Must be valid before the lane starts, since the lane's settings are written while it starts.
    SettingsSandbox m_settings;
    // One lane is shared by all tests. It is started once in initTestCase and outlives every
    // Diagnostics built on its terminal.
    std::unique_ptr<TerminalLane> m_lane;
    // Rebuilt for each test, so no signal counts or technician results carry over from one test to
    // the next.
    std::unique_ptr<Diagnostics> m_diag;
    // A folder for each test that holds the fixture USB tree and the SD card path.
    std::unique_ptr<QTemporaryDir> m_tree;
};

void TestDiagnostics::initTestCase()
{
    QVERIFY(m_settings.isValid());
    // This version appears verbatim in the report's App Version row and in the QR payload, which
    // lets those tests compare exact text.
    QCoreApplication::setApplicationVersion(QStringLiteral("9.8.7-test"));
    m_lane.reset(new TerminalLane);
    TerminalLane::Options options;
    options.cameras = false;
    options.esb = false;
    options.cardBo = false;
    // No barrier: the self-test does not move it.
    options.settings.insert(QStringLiteral("barrier/url"), QString());
    // If the lane fails to start, the whole test case stops with the lane's own error text.
    QVERIFY2(m_lane->start(options), qPrintable(m_lane->error));
}

void TestDiagnostics::cleanupTestCase()
{
    // The self-test holds a reference to the lane's terminal, so it is destroyed first; resetting
    // the lane first would leave it referring to a destroyed terminal.
    m_diag.reset();
    m_lane.reset();
}

// A fresh self-test for every test, on a device tree of its own.
void TestDiagnostics::init()
{
    // The old self-test goes before its tree folder is deleted on the next line, so it never
    // outlives the paths it reads.
    m_diag.reset();
    m_tree.reset(new QTemporaryDir);
    QVERIFY(m_tree->isValid());
    // Built on the shared terminal, so the ethernet state and board firmware come from the running
    // lane.
    m_diag.reset(new Diagnostics(*m_lane->terminal));
    // Neither the usb folder nor the SD card file exists yet, so every port reads MISSING and the
    // SD card reads MISSING until a test creates them.
    m_diag->setUsbRoot(m_tree->path() + QStringLiteral("/usb"));
    m_diag->setSdCardPath(m_tree->path() + QStringLiteral("/mmcblk1p1"));
}

// The percent is integer division that truncates, so 2 of 3 gives 66, not 67. A count of zero or
// below is finished at once with 0 percent.
void TestDiagnostics::runPercentAndEnd_data()
{
    QTest::addColumn<int>("cards");
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("percent");
    QTest::addColumn<bool>("finished");

    QTest::newRow("no cards") << 0 << 0 << 0 << true;
    QTest::newRow("negative count") << -2 << 0 << 0 << true;
    QTest::newRow("1 of 3") << 3 << 1 << 33 << false;
    QTest::newRow("2 of 3") << 3 << 2 << 66 << false;
    QTest::newRow("3 of 3") << 3 << 3 << 100 << true;
    QTest::newRow("0 of 1") << 1 << 0 << 0 << false;
    // Five increments on two cards stop at two, which gives 100 percent and a finished run.
    QTest::newRow("count capped") << 2 << 5 << 100 << true;
}

void TestDiagnostics::runPercentAndEnd()
{
    QFETCH(int, cards);
    QFETCH(int, done);
    QFETCH(int, percent);
    QFETCH(bool, finished);

    Test run = Test::create(QStringLiteral("dispense"), cards, QStringLiteral("r1"));
    for (int i = 0; i < done; ++i)
        run.incrCardIndex();
    // The expected index is done clamped to the range 0 to cards. For -2 cards, qMin(0, -2) is -2
    // and qMax(0, -2) is 0.
    QCOMPARE(run.currCardIndex(), qMax(0, qMin(done, cards)));
    QCOMPARE(run.percent(), percent);
    QCOMPARE(run.isFinished(), finished);
    QCOMPARE(run.inProgress(), !finished);
    // Cancelling ends progress whether or not the run had finished.
    run.cancel();
    QVERIFY(run.isCancelled());
    QVERIFY(!run.inProgress());
}

void TestDiagnostics::runRecord()
{
    const Test none;
    QVERIFY(none.name().isEmpty());
    QCOMPARE(none.numberOfCards(), 0);
    QVERIFY(!none.isCancelled());
    QCOMPARE(none.cardId(), QStringLiteral("<none>"));
    QCOMPARE(none.deferred().state(), 0);

    Test run = Test::create(QStringLiteral("acceptEject"), 2, QStringLiteral("id-7"));
    QCOMPARE(run.id(), QStringLiteral("id-7"));
    QCOMPARE(run.name(), QStringLiteral("acceptEject"));
    QCOMPARE(run.currCardIndex(), 0);
    QVERIFY(run.error().isEmpty());
    QVERIFY(!run.result());
    QVERIFY(run.inProgress());

    Tag::Ptr card(new Tag);
    card->setUid(QStringLiteral("04AABBCC"));
    // A failure finishes the run at once, keeps the message, and takes the card's uid as the card
    // id.
    run.setFail(QStringLiteral("Dispenser jammed"), card);
    QVERIFY(!run.result());
    QVERIFY(run.isFinished());
    QCOMPARE(run.error(), QStringLiteral("Dispenser jammed"));
    QCOMPARE(run.cardId(), QStringLiteral("04AABBCC"));
    // The later call wins: passing after a failure clears the error and sets the result.
    run.setPass();
    QVERIFY(run.result());
    QVERIFY(run.error().isEmpty());

    // The gadget's properties are what the screens and signals read.
    const QMetaObject& meta = Test::staticMetaObject;
    // Checked by name, and QVERIFY2 reports the failing name, so a renamed or dropped property
    // fails here.
    const QStringList names = { "id", "name", "error", "currCardIndex", "numberOfCards", "result",
                                "cardId", "percent", "inProgress", "isFinished", "isCancelled" };
    for (const QString& name : names)
        QVERIFY2(meta.indexOfProperty(qPrintable(name)) >= 0, qPrintable(name));
    QVERIFY(meta.indexOfMethod("cancel()") >= 0);
    // Registered as a metatype, so a Test can be carried in a QVariant or a queued signal.
    QVERIFY(QMetaType::type("Test") != QMetaType::UnknownType);
}

void TestDiagnostics::copiesShareTheResult()
{
    Test run = Test::create(QStringLiteral("dispense"), 1, QString());
    // The copy gets its own fields but shares the pending result with the original.
    Test copy = run;
    copy.incrCardIndex();
    QCOMPARE(run.currCardIndex(), 0); // fields are the copy's own

    QList<int> seen;
    // The callback is attached through the original, yet it sees index 1, which is the state of
    // the copy that resolved.
    run.deferred().done([&seen](Test t) { seen.append(t.currCardIndex()); });
    copy.setPass();
    copy.resolveDeferred();
    QCOMPARE(seen, QList<int>({ 1 }));
    // Resolving through one copy ends the pending state of both, because that state is shared.
    QVERIFY(!run.isPending());
    QVERIFY(!copy.isPending());
}

// A resolved run keeps a copy of itself for late callbacks; that copy must
// not keep the result (and what the run holds, such as its card) alive for
// ever.
void TestDiagnostics::resolvedRunDoesNotHoldItself()
{
    // Watches the card's lifetime without keeping it alive.
    QWeakPointer<Tag> cardRef;
    Deferred<Test> handle;
    {
        Test run = Test::create(QStringLiteral("dispense"), 1, QStringLiteral("x"));
        Tag::Ptr card(new Tag);
        card->setUid(QStringLiteral("0455"));
        cardRef = card;
        run.setFail(QStringLiteral("boom"), card);
        handle = run.deferred();
        // Resolves while the run holds the card through its failure.
        run.resolveDeferred();

        // A callback attached after the resolution runs at once, with the
        // run, whose result is still the very same one.
        bool late = false;
        // Attached after resolution, so it runs synchronously inside done(); the QVERIFY after it
        // depends on that.
        handle.done([&late, &run](Test t) {
            late = true;
            QCOMPARE(t.error(), QStringLiteral("boom"));
            QCOMPARE(t.cardId(), QStringLiteral("0455"));
            // State 1 is what a resolved deferred reports.
            QCOMPARE(t.deferred().state(), 1);
            int inner = 0;
            // Done() called on the run handed to the callback also runs at once, so inner is 1
            // right after it.
            t.deferred().done([&inner](Test) { ++inner; });
            QCOMPARE(inner, 1);
            Q_UNUSED(run)
        });
        QVERIFY(late);
    }
    // Only the handle is left: it still serves late callbacks.
    QVERIFY(!cardRef.isNull());
    bool late = false;
    handle.done([&late](Test t) { late = t.error() == QLatin1String("boom"); });
    QVERIFY(late);
    // Once the last handle goes, the result and its payload go with it.
    handle = Deferred<Test>();
    QVERIFY(cardRef.isNull());
}

// The row number indexes both Diagnostics::UsbDevices and UsbProperties, so the two must list the
// devices in the same order.
void TestDiagnostics::usbCheck_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("vendor");
    QTest::addColumn<QByteArray>("product");
    QTest::addColumn<QString>("expected");

    // A trailing newline in the id files is trimmed, but case counts: the same id in upper case is
    // an ERROR.
    QTest::newRow("rfid, expected id") << 2 << true << QByteArray("0ab1\n") << QByteArray("0007\n") << "OK";
    QTest::newRow("rfid, other product") << 2 << true << QByteArray("0ab1") << QByteArray("0008") << "ERROR";
    QTest::newRow("rfid, upper case") << 2 << true << QByteArray("0AB1") << QByteArray("0007") << "ERROR";
    QTest::newRow("rfid, missing port") << 2 << false << QByteArray() << QByteArray() << "MISSING";
    QTest::newRow("rfid, no id files") << 2 << true << QByteArray() << QByteArray() << "ERROR";
    QTest::newRow("hub, expected id") << 0 << true << QByteArray("0451") << QByteArray("2077") << "OK";
    QTest::newRow("hub, missing") << 0 << false << QByteArray() << QByteArray() << "MISSING";
    QTest::newRow("ftdi, expected id") << 4 << true << QByteArray("0403") << QByteArray("6015") << "OK";
    QTest::newRow("touch, other vendor") << 5 << true << QByteArray("222b") << QByteArray("0001") << "ERROR";
    QTest::newRow("touch, expected id") << 5 << true << QByteArray("222a") << QByteArray("0001") << "OK";
    // These rows check only that something is at the port; any ids, or none at all, give OK. Rows
    // with ids compare the whole vendor:product id.
    QTest::newRow("mPCIe, any device") << 1 << true << QByteArray("1234") << QByteArray("5678") << "OK";
    QTest::newRow("mPCIe, no id files") << 1 << true << QByteArray() << QByteArray() << "OK";
    QTest::newRow("usb host, missing") << 3 << false << QByteArray() << QByteArray() << "MISSING";
    QTest::newRow("usb host, any device") << 3 << true << QByteArray("abcd") << QByteArray("ef01") << "OK";
}

void TestDiagnostics::usbCheck()
{
    QFETCH(int, row);
    QFETCH(bool, present);
    QFETCH(QByteArray, vendor);
    QFETCH(QByteArray, product);
    QFETCH(QString, expected);

    const QString root = m_diag->usbRoot();
    const QString port = Diagnostics::UsbDevices.at(row).port;
    if (present)
        QVERIFY(makeUsbDevice(root, port, vendor, product));
    // Another row's device does not count for this one.
    QVERIFY(makeUsbDevice(root, QStringLiteral("2-1"), "0ab1", "0007"));

    LogCapture log;
    m_diag->check();
    // Reads the result by property name, just as the screens do.
    QCOMPARE(m_diag->property(UsbProperties[row]).toString(), expected);
    // A missing vendor file is logged at critical level with its full path.
    if (present && vendor.isNull()) {
        const QString missing = root + QLatin1Char('/') + port + QStringLiteral("/idVendor");
        QVERIFY(log.contains(QtCriticalMsg, QStringLiteral("[Diagnostics] ERROR: Failed to open fle : ") + missing));
    }
    if (present) {
        // The logged id is vendor:product, each trimmed, so "0ab1\n" and "0007\n" give 0ab1:0007.
        // With no id files it is just ":". The product name comes from makeUsbDevice's default
        // "Device\n", trimmed.
        const QString id = QString::fromUtf8(vendor).trimmed() + QLatin1Char(':') + QString::fromUtf8(product).trimmed();
        const QString line = QStringLiteral("[Diagnostics] name=%1 deviceId=%2 expected=%3 product=Device")
                                 .arg(Diagnostics::UsbDevices.at(row).name, id, Diagnostics::UsbDevices.at(row).id);
        QVERIFY2(log.contains(QtDebugMsg, line), qPrintable(log.all().join('\n')));
    }
}

void TestDiagnostics::checkSignalsOnlyChanges()
{
    QCOMPARE(Diagnostics::DefaultUsbRoot, QStringLiteral("/sys/bus/usb/devices"));
    QCOMPARE(Diagnostics::DefaultSdCardPath, QStringLiteral("/dev/mmcblk1p1"));
    QCOMPARE(Diagnostics::UsbDevices.size(), 6);

    const QString root = m_diag->usbRoot();
    // Only the RFID port is populated; the hub port and the SD card stay absent.
    QVERIFY(makeUsbDevice(root, QStringLiteral("1-1.3"), "0ab1", "0007"));
    QSignalSpy rfid(m_diag.get(), &Diagnostics::rfidUsbChanged);
    QSignalSpy hub(m_diag.get(), &Diagnostics::usbHubChanged);
    QSignalSpy sd(m_diag.get(), &Diagnostics::sdCardChanged);

    // The first check moves each value from its initial state to a result, so each signal fires
    // exactly once.
    m_diag->check();
    QCOMPARE(m_diag->rfidUsb(), QStringLiteral("OK"));
    QCOMPARE(m_diag->usbHub(), QStringLiteral("MISSING"));
    QCOMPARE(m_diag->sdCard(), QStringLiteral("MISSING"));
    QCOMPARE(rfid.count(), 1);
    QCOMPARE(hub.count(), 1);
    QCOMPARE(sd.count(), 1);

    // A second check with nothing changed must emit nothing, because signals fire only on change.
    m_diag->check();
    QCOMPARE(rfid.count(), 1);
    QCOMPARE(hub.count(), 1);
    QCOMPARE(sd.count(), 1);

    // The card is put in, the reader changes its id.
    QVERIFY(writeFile(m_diag->sdCardPath(), QByteArray()));
    // With a product id that differs from the expected one, the same reader turns ERROR, while the
    // hub, still missing, emits nothing more.
    QVERIFY(writeFile(root + QStringLiteral("/1-1.3/idProduct"), "0009"));
    m_diag->check();
    QCOMPARE(m_diag->sdCard(), QStringLiteral("OK"));
    QCOMPARE(m_diag->rfidUsb(), QStringLiteral("ERROR"));
    QCOMPARE(rfid.count(), 2);
    QCOMPARE(hub.count(), 1);
    QCOMPARE(sd.count(), 2);
}

void TestDiagnostics::periodicCheck()
{
    LogCapture log;
    QSignalSpy sd(m_diag.get(), &Diagnostics::sdCardChanged);
    // An interval of 0 checks once at once and starts no timer.
    m_diag->start(0);
    QCOMPARE(sd.count(), 1); // checked at once
    QVERIFY(!m_diag->checkRunning());
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Diagnostics] Starting Diagnostic check (interval=0 sec)")));

    // A negative interval is rejected with a warning and starts no timer. The SD count stays 1
    // because the value has not changed.
    m_diag->start(-5);
    QCOMPARE(sd.count(), 1);
    QVERIFY(!m_diag->checkRunning());
    QVERIFY(log.contains(QtWarningMsg, QStringLiteral("[Diagnostics] WARN: Invalid check interval : -5")));

    // Without an argument the default interval is used. The wait below relies on a check coming
    // within 3 seconds of the file appearing.
    m_diag->start();
    QVERIFY(m_diag->checkRunning());
    QVERIFY(writeFile(m_diag->sdCardPath(), QByteArray()));
    QVERIFY(sd.wait(3000));
    QCOMPARE(m_diag->sdCard(), QStringLiteral("OK"));

    m_diag->stop();
    QVERIFY(!m_diag->checkRunning());
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Diagnostics] Stopping Diagnostic check")));
}

void TestDiagnostics::ethernetFollowsLink()
{
    QCOMPARE(m_diag->ethernet(), QStringLiteral("ERROR"));
    QSignalSpy changed(m_diag.get(), &Diagnostics::ethernetChanged);
    // The link state arrives as a message through the lane's broker, so the TRY macros poll for up
    // to 5 seconds. The spy counts at least one change, not an exact number.
    m_lane->remote(QStringLiteral("zarn/network/ethernet/state"), R"({"stateStr": "Connected"})");
    QTRY_COMPARE_WITH_TIMEOUT(m_diag->ethernet(), QStringLiteral("OK"), 5000);
    QVERIFY(changed.count() >= 1);
    m_lane->remote(QStringLiteral("zarn/network/ethernet/state"), R"({"stateStr": "Disconnected"})");
    QTRY_COMPARE_WITH_TIMEOUT(m_diag->ethernet(), QStringLiteral("ERROR"), 5000);
}

void TestDiagnostics::technicianResults()
{
    using Setter = void (Diagnostics::*)(const QString&);
    using Signal = void (Diagnostics::*)();
    // One row for each result the technician enters: the property name, its setter, and its change
    // signal.
    const struct
    {
        const char* property;
        Setter set;
        Signal changed;
    } rows[] = {
        { "buzzer", &Diagnostics::setBuzzer, &Diagnostics::buzzerChanged },
        { "leds", &Diagnostics::setLeds, &Diagnostics::ledsChanged },
        { "speaker", &Diagnostics::setSpeaker, &Diagnostics::speakerChanged },
        { "cardScan", &Diagnostics::setCardScan, &Diagnostics::cardScanChanged },
        { "lightSensor", &Diagnostics::setLightSensor, &Diagnostics::lightSensorChanged },
        { "rgbTest", &Diagnostics::setRgbTest, &Diagnostics::rgbTestChanged },
    };
    for (const auto& row : rows) {
        QSignalSpy spy(m_diag.get(), row.changed);
        // Every technician result starts empty.
        QVERIFY(m_diag->property(row.property).toString().isEmpty());
        (m_diag.get()->*row.set)(QStringLiteral("OK"));
        (m_diag.get()->*row.set)(QStringLiteral("OK"));
        // Setting the same value twice emits only once.
        QCOMPARE(m_diag->property(row.property).toString(), QStringLiteral("OK"));
        QCOMPARE(spy.count(), 1);
        // Written through the property system too (the screens do).
        QVERIFY(m_diag->setProperty(row.property, QStringLiteral("ERROR")));
        QCOMPARE(spy.count(), 2);
    }
    // These values are never set by this test: the RFID service reads ERROR, RTC and board service
    // are empty, and the percent is the text "0".
    QCOMPARE(m_diag->rfidService(), QStringLiteral("ERROR"));
    QVERIFY(m_diag->rtc().isEmpty());
    QVERIFY(m_diag->boardService().isEmpty());
    QCOMPARE(m_diag->testPercent(), QStringLiteral("0"));
}

void TestDiagnostics::reportText()
{
    // The hub has its expected id, so it reads OK. The RFID reader has another product id, so it
    // reads ERROR.
    QVERIFY(makeUsbDevice(m_diag->usbRoot(), QStringLiteral("1-1"), "0451", "2077"));
    QVERIFY(makeUsbDevice(m_diag->usbRoot(), QStringLiteral("1-1.3"), "0ab1", "0001"));
    m_diag->check();
    m_diag->setBuzzer(QStringLiteral("OK"));
    m_diag->setLeds(QStringLiteral("ERROR"));
    m_diag->setCardScan(QStringLiteral("OK"));
    m_diag->setRgbTest(QStringLiteral("a value longer than the thirty-five characters of a field"));
    // The simulated board's firmware fills the MIOBoard Firmware row.
    QCOMPARE(m_lane->terminal->board()->firmware(), QStringLiteral("SIM 1.0"));

    // The rule is 53 dashes: an 18-character label plus a 35-character value field.
    const QString rule(53, QLatin1Char('-'));
    const QString blank35(35, QLatin1Char(' '));
    // Label, then the value right-aligned in 35 characters.
    const auto row = [](const QString& label, const QString& value) {
        // Values shorter than 35 characters are padded on the left. A longer value gets no padding
        // and runs past the field, as the RGB test row shows. An empty value leaves 35 blanks
        // after the label.
        return label + QString(qMax(0, 35 - value.size()), QLatin1Char(' ')) + value;
    };
    const QStringList expected = {
        rule,
        " DEVICE TEST REPORT",
        rule,
        row(" Device UID       ", "SN4711"),
        row(" Date             ", "2026-03-07 14:05"),
        row(" MIOBoard Firmware   ", "SIM 1.0"),
        row(" App Version      ", "9.8.7-test"),
        row(" Bundle Version   ", "<null>"),
        row(" Image Version    ", "<null>"),
        rule,
        " RTC              " + blank35,
        row(" Ethernet         ", "ERROR"),
        row(" USB Hub          ", "OK"),
        row(" USB Host         ", "MISSING"),
        row(" FTDI             ", "MISSING"),
        row(" mPCIe #1         ", "MISSING"),
        row(" Touch            ", "MISSING"),
        row(" SD Card          ", "MISSING"),
        row(" RFID             ", "ERROR"),
        row(" Buzzer           ", "OK"),
        row(" Front LEDs       ", "ERROR"),
        row(" Card Scan        ", "OK"),
        row(" RFID Manager     ", "ERROR"),
        " MIOBoard Manager    " + blank35,
        " Light Sensor     " + blank35,
        " Display RGB Test a value longer than the thirty-five characters of a field",
        rule,
    };
    // The seconds (59) take no part in either the report's time or the file name.
    const QDateTime when(QDate(2026, 3, 7), QTime(14, 5, 59));
    const QString text = m_diag->reportText(when);
    // Lines are joined with single newlines, and there is no newline after the last rule.
    QCOMPARE(text.split(QLatin1Char('\n')), expected);
    QVERIFY(!text.endsWith(QLatin1Char('\n')));
    // "OK" after the label is preceded by 33 blanks.
    QVERIFY(text.contains(QStringLiteral(" USB Hub          ") + QString(33, QLatin1Char(' ')) + QStringLiteral("OK\n")));

    // The name is ./TestReport_ followed by the date as yyyyMMdd, an underscore, the time as HHmm,
    // and .txt, in the working directory. Because seconds are dropped, every save within one
    // minute shares a name.
    QCOMPARE(Diagnostics::reportFileName(when), QStringLiteral("./TestReport_20260307_1405.txt"));
    QCOMPARE(Diagnostics::reportFileName(QDateTime(QDate(2026, 12, 1), QTime(23, 7))),
             QStringLiteral("./TestReport_20261201_2307.txt"));
}

void TestDiagnostics::reportFile()
{
    LogCapture log;
    // The signal carries success as its first argument and the message shown to the user as its
    // second.
    QSignalSpy finished(m_diag.get(), &Diagnostics::saveReportFinished);
    // The clock is read before and after the save because the minute may change during it; the
    // name must match one of the two readings.
    const QDateTime before = QDateTime::currentDateTime();
    m_diag->saveReport();
    const QDateTime after = QDateTime::currentDateTime();
    QCOMPARE(finished.count(), 1);
    QVERIFY(finished.at(0).at(0).toBool());
    const QString message = finished.at(0).at(1).toString();
    QVERIFY2(message.startsWith(QStringLiteral("Test report saved successfully:\n./TestReport_")), qPrintable(message));

    // The file is named from the minute it was written in, and holds the
    // report of that minute.
    const QString name = message.section(QLatin1Char('\n'), 1);
    QVERIFY(name == Diagnostics::reportFileName(before) || name == Diagnostics::reportFileName(after));
    const QDateTime when = name == Diagnostics::reportFileName(before) ? before : after;
    QFile file(name);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), m_diag->reportText(when));
    // The whole report is also logged at info level, after a newline.
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Diagnostics] \n") + m_diag->reportText(when)));
    QVERIFY(log.contains(QtInfoMsg, QStringLiteral("[Diagnostics] Saving Diagnostics report to : ") + name));
    file.close();

    // A second report of the same minute replaces the first.
    QVERIFY(writeFile(name, QByteArray(5000, 'x')));
    m_diag->setBuzzer(QStringLiteral("OK"));
    m_diag->saveReport();
    QCOMPARE(finished.count(), 2);
    const QString second = finished.at(1).at(1).toString().section(QLatin1Char('\n'), 1);
    // The contents are compared only when the second save fell in the same minute.
    // reportText(when) now includes the buzzer result, just as the saved file does.
    if (second == name) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), m_diag->reportText(when));
    }
    // Both names are removed, whether they are one file or two.
    QFile::remove(name);
    QFile::remove(second);
}

void TestDiagnostics::reportFileCannotBeWritten()
{
    // Folders in the way of this minute's and the next minute's file names.
    const QDateTime now = QDateTime::currentDateTime();
    // This minute's and the next minute's names are both blocked, so a minute change during the
    // save cannot avoid the folders.
    const QStringList names = { Diagnostics::reportFileName(now), Diagnostics::reportFileName(now.addSecs(60)) };
    for (const QString& name : names)
        QVERIFY(QDir().mkpath(name));

    LogCapture log;
    QSignalSpy finished(m_diag.get(), &Diagnostics::saveReportFinished);
    m_diag->saveReport();
    QCOMPARE(finished.count(), 1);
    QVERIFY(!finished.at(0).at(0).toBool());
    const QString message = finished.at(0).at(1).toString();
    // The message adds a non-empty reason after its fixed prefix.
    QVERIFY2(message.startsWith(QStringLiteral("Could not save Test Report\nERROR: ")), qPrintable(message));
    QVERIFY(message.size() > QStringLiteral("Could not save Test Report\nERROR: ").size());
    QCOMPARE(log.startingWith(QStringLiteral("[Diagnostics] ERROR: Could not save file : ")).size(), 1);
    for (const QString& name : names)
        QVERIFY(QDir().rmdir(name));
}

void TestDiagnostics::qrPayload()
{
    // An FTDI device at its port, with its expected id, turns that result OK.
    QVERIFY(makeUsbDevice(m_diag->usbRoot(), QStringLiteral("1-1.5"), "0403", "6015"));
    m_diag->check();
    m_diag->setSpeaker(QStringLiteral("OK"));
    m_diag->setLightSensor(QStringLiteral("ERROR"));

    // Unset values become empty fields, where the report shows blanks or <null>, and each field
    // ends with ';', the last one included.
    const QString payload = m_diag->qrPayload(QDateTime(QDate(2026, 1, 2), QTime(3, 4)));
    QCOMPARE(payload, QStringLiteral("SN4711;2026-01-02 03:04;SIM 1.0;9.8.7-test;;;;ERROR;MISSING;MISSING;MISSING;OK;"
                                     "MISSING;MISSING;MISSING;;;OK;;ERROR;;ERROR;"));
    // Twenty-two fields, each ending with ';', give 22 separators.
    QCOMPARE(payload.count(QLatin1Char(';')), 22);
}

void TestDiagnostics::qrSvgIsTheCodesMatrix_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("border");
    QTest::addColumn<int>("ecc");

    // The rows cover all four error correction levels, borders from 0 to 4, and non-ASCII text,
    // which both sides encode as UTF-8.
    QTest::newRow("payload, medium, border 1")
        << "SN4711;2026-01-02 03:04;SIM 1.0;9.8.7;;;;OK;OK;OK;OK;OK;OK;OK;OK;OK;OK;OK;OK;ERROR;;OK;OK" << 1
        << int(qrcodegen::QrCode::Ecc::MEDIUM);
    QTest::newRow("short, low, no border") << "A" << 0 << int(qrcodegen::QrCode::Ecc::LOW);
    QTest::newRow("digits, high, border 4") << "0123456789012345" << 4 << int(qrcodegen::QrCode::Ecc::HIGH);
    QTest::newRow("greek text, quartile") << QStringLiteral("Δοκιμή κάρτας;ΟΚ") << 2
                                          << int(qrcodegen::QrCode::Ecc::QUARTILE);
}

void TestDiagnostics::qrSvgIsTheCodesMatrix()
{
    QFETCH(QString, text);
    QFETCH(int, border);
    QFETCH(int, ecc);

    const auto level = qrcodegen::QrCode::Ecc(ecc);
    const QByteArray utf8 = text.toUtf8();
    // A reference code built straight from the library with the same bytes and level.
    const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(utf8.constData(), level);
    QrCodeGenerator generator;
    const QString svg = generator.generateSvgQr(text, quint16(border), level);

    // The image's side is the code's size plus a border on each side; 21 modules with a border of
    // 1 give 23.
    const int n = code.getSize() + 2 * border;
    QVERIFY(svg.contains(QStringLiteral("viewBox=\"0 0 %1 %1\"").arg(n)));
    QString error;
    const QSet<QPair<int, int> > dark = darkModules(svg, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QSet<QPair<int, int> > expected;
    // Each dark module at (x, y) must be drawn at (x + border, y + border).
    for (int y = 0; y < code.getSize(); ++y)
        for (int x = 0; x < code.getSize(); ++x)
            if (code.getModule(x, y))
                expected.insert(qMakePair(x + border, y + border));
    // The counts are compared first, so a mismatch is reported with both numbers before the set
    // comparison.
    QCOMPARE(dark.size(), expected.size());
    QVERIFY(dark == expected);
    // The generator must output exactly the library code's SVG, with nothing added or changed.
    QCOMPARE(svg, generator.toSvgString(code, quint16(border)));
}

void TestDiagnostics::qrSvgLayout()
{
    // The finder pattern puts a dark module at the top left corner.
    const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText("HELLO", qrcodegen::QrCode::Ecc::MEDIUM);
    // "HELLO" at medium level fits the smallest code, which is 21 modules wide.
    QCOMPARE(code.getSize(), 21);
    QVERIFY(code.getModule(0, 0));
    // A border of 1 gives the 23-unit viewBox. The first squares are at y = 1, starting from x =
    // 1, which shows the path runs along a row and is offset by the border.
    const QString svg = QrCodeGenerator().toSvgString(code, 1);
    const QString head = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 23 23\" stroke=\"none\">"
        "<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>"
        "<path d=\"M1,1h1v1h-1z M2,1h1v1h-1z");
    QVERIFY2(svg.startsWith(head), qPrintable(svg.left(400)));
    // All dark modules are in one path that closes the document, and the whole SVG is a single
    // line.
    QVERIFY(svg.endsWith(QStringLiteral("\" fill=\"#000000\"/></svg>")));
    QVERIFY(!svg.contains(QLatin1Char('\n')));

    // A text too long for any code is no crash.
    LogCapture log;
    // 8000 characters exceed what any code can hold. The generator returns an empty string and
    // logs exactly one error.
    QVERIFY(QrCodeGenerator().generateSvgQr(QString(8000, QLatin1Char('x')), 1, qrcodegen::QrCode::Ecc::MEDIUM).isEmpty());
    QCOMPARE(log.startingWith(QStringLiteral("[QrCodeGenerator] ERROR: ")).size(), 1);
}

void TestDiagnostics::generateQr()
{
    m_diag->setBuzzer(QStringLiteral("OK"));
    const QDateTime before = QDateTime::currentDateTime();
    const QString image = m_diag->generateQr();
    const QDateTime after = QDateTime::currentDateTime();
    // The image is a data URI with the raw SVG after the comma; it is not base64.
    QVERIFY(image.startsWith(QStringLiteral("data:image/svg,<?xml")));

    bool matched = false;
    // The payload carries the current minute, so the image must match the code built from the time
    // before or after the call, at medium level with a border of 1.
    for (const QDateTime& when : { before, after }) {
        const QByteArray payload = m_diag->qrPayload(when).toUtf8();
        const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(payload.constData(), qrcodegen::QrCode::Ecc::MEDIUM);
        if (image == QStringLiteral("data:image/svg,") + QrCodeGenerator().toSvgString(code, 1))
            matched = true;
    }
    QVERIFY(matched);
}

// Creates the application object and runs the test slots.
QTEST_MAIN(TestDiagnostics)
#include "tst_diagnostics.moc"

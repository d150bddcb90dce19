// The reading-application configuration: the patch of a camera's XML from
// the settings file, and the download-patch-upload round against a
// simulated camera.

#include "lane/container.h"
#include "lane/plate.h"
#include "sim/camerasim.h"
#include "tests/lane/camerafixture.h"
#include "tests/support/logcapture.h"

#include <QDomDocument>
#include <QSignalSpy>
#include <QtTest>

using camtest::ownName;
using camtest::SettingsFile;
using camtest::startedCamera;
using camtest::startFailure;

namespace
{

// Foo appears twice, once nested in group, so a patch by tag must reach both. engine and Push each
// appear once.
const QByteArray fixtureXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<application>
  <engine mode="auto" zeta="1"/>
  <outputs>
    <Foo bar="1"/>
    <group><Foo/></group>
  </outputs>
  <Push host="0.0.0.0" port="80"/>
</application>
)";

// Sections are picked by camera type, as the tests show: alpr1 and alpr2 read "alpr", ccr types
// read "ccr", and "other" is never read. "Missing" names no element of the fixture, and the patch
// still succeeds.
const QByteArray settings = R"({
  "alpr": { "Push": { "port": 8000, "host": "10.0.0.1", "enabled": true },
            "Foo": { "bar": 5, "baz": "x" },
            "Missing": { "a": 1 } },
  "ccr": { "engine": { "mode": "manual" } },
  "other": { "engine": { "mode": "ignored" } }
})";

// Attribute values of every element of a tag, in document order.
QStringList values(const QByteArray& xml, const QString& tag, const QString& attribute)
{
    QDomDocument doc;
    if (!doc.setContent(xml))
        return { "<not XML>" };
    QStringList found;
    // elementsByTagName searches the whole tree in document order, so the nested Foo is the second
    // entry.
    const QDomNodeList nodes = doc.elementsByTagName(tag);
    for (int i = 0; i < nodes.size(); ++i)
        found << nodes.at(i).toElement().attribute(attribute, "<none>");
    return found;
}

} // namespace

class TestCameraConfig : public QObject
{
    Q_OBJECT

private slots:
    void patchPlate();
    void patchContainer();
    void nothingToPatch_data();
    void nothingToPatch();
    void emptySectionReserialises();
    void settingsPath_data();
    void settingsPath();
    void uploadRound();
    void noUpload_data();
    void noUpload();
};

// The path is given with a "./" prefix here and without one in patchContainer; settingsPath shows
// both resolve to the application directory.
void TestCameraConfig::patchPlate()
{
    const SettingsFile file(ownName("cfgtest-plate.json"), settings);
    Plate camera(QUrl("http://127.0.0.250"));
    camera.setType("alpr1");
    // An empty result means nothing was patched, as the nothingToPatch rows show.
    const QByteArray patched = camera.parseCameraXMLData(fixtureXml, "./" + file.name());
    QVERIFY(!patched.isEmpty());
    // Both Foo elements take bar 5 and gain the new attribute baz. A setting therefore adds
    // attributes the element lacks.
    QCOMPARE(values(patched, "Foo", "bar"), (QStringList{ "5", "5" }));
    QCOMPARE(values(patched, "Foo", "baz"), (QStringList{ "x", "x" }));
    QCOMPARE(values(patched, "Push", "port"), QStringList{ "8000" });
    QCOMPARE(values(patched, "Push", "host"), QStringList{ "10.0.0.1" });
    // The JSON number 8000 and boolean true are written as the attribute texts "8000" and "true".
    QCOMPARE(values(patched, "Push", "enabled"), QStringList{ "true" });
    // Untouched elements keep what they had.
    QCOMPARE(values(patched, "engine", "mode"), QStringList{ "auto" });
    // One blank of indentation per level.
    QVERIFY2(patched.contains("\n <engine ") && patched.contains("\n  <Foo "), patched.constData());
}

// A ccr2 camera reads only the "ccr" section. engine mode becomes manual while zeta stays 1, and
// Foo keeps its original attributes because the "alpr" settings are not applied.
void TestCameraConfig::patchContainer()
{
    const SettingsFile file(ownName("cfgtest-ccr.json"), settings);
    Container camera(QUrl("http://127.0.0.250"));
    camera.setType("ccr2");
    const QByteArray patched = camera.parseCameraXMLData(fixtureXml, file.name());
    QCOMPARE(values(patched, "engine", "mode"), QStringList{ "manual" });
    QCOMPARE(values(patched, "engine", "zeta"), QStringList{ "1" });
    QCOMPARE(values(patched, "Foo", "bar"), (QStringList{ "1", "<none>" }));
}

// Rows in which parseCameraXMLData returns empty bytes. The logged column, when not empty, must
// match exactly one log line.
void TestCameraConfig::nothingToPatch_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("logged");
    // The settings name no section for an alpr type, so nothing is patched and nothing is logged.
    QTest::newRow("no section for the kind") << "alpr1" << QByteArray(R"({"ccr": {}})") << fixtureXml << "";
    QTest::newRow("file not an object") << "alpr1" << QByteArray("[1]") << fixtureXml << "";
    QTest::newRow("file not JSON") << "alpr1" << QByteArray("alpr") << fixtureXml << "";
    // An empty type and the type "side" select no section.
    QTest::newRow("empty type") << "" << settings << fixtureXml << "";
    QTest::newRow("unknown type") << "side" << settings << fixtureXml << "";
    // The unclosed Foo makes the document unparsable; the error line carries the camera type in
    // brackets.
    QTest::newRow("bad XML") << "alpr1" << settings << QByteArray("<application><Foo></application>")
                             << "[ZEZCamera] [alpr1] XML data Error";
    QTest::newRow("empty XML") << "alpr1" << settings << QByteArray() << "[ZEZCamera] [alpr1] XML data Error";
    // An empty file column means no settings file is written, so the name points at nothing.
    QTest::newRow("missing file") << "alpr1" << QByteArray() << fixtureXml << "file does not exist";
}

void TestCameraConfig::nothingToPatch()
{
    QFETCH(QString, type);
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, xml);
    QFETCH(QString, logged);
    const QString name = ownName("cfgtest-none.json");
    // The file is created only when the row gives content.
    std::unique_ptr<SettingsFile> settingsFile;
    if (!file.isEmpty())
        settingsFile.reset(new SettingsFile(name, file));
    Plate camera(QUrl("http://127.0.0.250"));
    camera.setType(type);
    LogCapture log;
    QVERIFY(camera.parseCameraXMLData(xml, name).isEmpty());
    if (!logged.isEmpty())
        QCOMPARE(log.matching(logged).size(), 1);
}

// An empty "alpr" section changes nothing, yet the document is still reparsed and written out.
// Each element goes on its own line with one blank of indentation per level, and no declaration is
// added.
void TestCameraConfig::emptySectionReserialises()
{
    const SettingsFile file(ownName("cfgtest-empty.json"), R"({"alpr": {}})");
    Plate camera(QUrl("http://127.0.0.250"));
    camera.setType("alpr2");
    const QByteArray patched = camera.parseCameraXMLData("<a><b c=\"1\"><d/></b></a>", file.name());
    QCOMPARE(patched, QByteArray("<a>\n <b c=\"1\">\n  <d/>\n </b>\n</a>\n"));
}

// As the rows show, a leading "./" is dropped and the path is appended after a slash. An absolute
// path is not treated specially: "/etc/x.json" becomes the directory followed by "//etc/x.json".
void TestCameraConfig::settingsPath_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("resolved");
    const QString dir = QCoreApplication::applicationDirPath();
    QTest::newRow("default") << "./cameraSettings.json" << dir + "/cameraSettings.json";
    QTest::newRow("plain") << "x.json" << dir + "/x.json";
    QTest::newRow("absolute") << "/etc/x.json" << dir + "//etc/x.json";
    QTest::newRow("parent") << "../x.json" << dir + "/../x.json";
}

void TestCameraConfig::settingsPath()
{
    QFETCH(QString, configured);
    QFETCH(QString, resolved);
    QCOMPARE(ZEZCamera::settingsFilePath(configured), resolved);
}

// One full round: the configuration is downloaded with GET, patched from the settings file, then
// uploaded with POST to the same application path. Both requests carry the XML content type.
void TestCameraConfig::uploadRound()
{
    const SettingsFile file(ownName("cfgtest-round.json"), settings);
    const std::unique_ptr<CameraSim> owned = startedCamera(CameraSim::Plate, "127.0.0.21");
    CameraSim& sim = *owned;
    if (!sim.isListening())
        QFAIL(startFailure(sim.errorString()));
    sim.setConfiguration(fixtureXml);
    LogCapture log;
    Plate camera(QUrl("http://" + sim.address().toString()));
    // Each request is bounded at 2 s, well inside the 5 s the checks below wait.
    camera.setResponseTimeoutMsec(2000);
    camera.setType("alpr1");
    camera.updateCameraConfiguration("./" + file.name());
    QTRY_COMPARE_WITH_TIMEOUT(sim.uploadCount(), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(
        log.contains(QtInfoMsg, "[ZEZCamera] [alpr1] Uploading camera configuration was successfull!"), 5000);
    QVERIFY(log.contains(QtInfoMsg, "[ZEZCamera] [alpr1] Uploading camera configuration was successfull: 200"));

    // Only requests to alpr.cgi are counted: exactly the download followed by the upload.
    const auto downloads = sim.requests("alpr.cgi");
    QCOMPARE(downloads.size(), 2);
    QCOMPARE(downloads.at(0).method, QByteArray("GET"));
    QCOMPARE(downloads.at(0).path, QByteArray("/local/Rurodiraz/alpr.cgi"));
    QCOMPARE(downloads.at(0).headers.value("content-type"), QByteArray("application/xml"));
    QCOMPARE(downloads.at(1).method, QByteArray("POST"));
    QCOMPARE(downloads.at(1).headers.value("content-type"), QByteArray("application/xml"));
    // What the simulator stored is the patched document, both Foo elements included.
    QCOMPARE(values(sim.configuration(), "Foo", "bar"), (QStringList{ "5", "5" }));
    QCOMPARE(values(sim.configuration(), "Push", "port"), QStringList{ "8000" });

    // Back to JSON for what follows (the next device-information poll).
    camera.retrieveCameraInfo();
    QTRY_COMPARE_WITH_TIMEOUT(sim.requests("basicdeviceinfo").size(), 2, 5000);
    // The last device-information request carries the JSON content type, so the XML type of the
    // round was not left in place.
    QCOMPARE(sim.requests("basicdeviceinfo").last().headers.value("content-type"), QByteArray("application/json"));
}

// Rows where no upload takes place. times is how often the error line must appear.
void TestCameraConfig::noUpload_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("plateSim");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("times");
    // Status 0 with this message is logged when patching yields nothing to upload.
    const QString cannot =
        "[ZEZCamera] [%1] ERROR downloading camera configuration : 0 - ERROR: Cannot update XML configuration";
    // A ccr1 camera finds only an "alpr" section, so there is nothing to patch.
    QTest::newRow("no section") << "ccr1" << false << QByteArray(R"({"alpr": {"Foo": {"a": 1}}})") << fixtureXml
                                << cannot.arg("ccr1") << 1;
    // The downloaded configuration does not parse.
    QTest::newRow("bad XML") << "alpr1" << true << settings << QByteArray("<a><b></a>") << cannot.arg("alpr1") << 1;
    // No settings file is written.
    QTest::newRow("missing file") << "alpr1" << true << QByteArray() << fixtureXml << cannot.arg("alpr1") << 1;
    // A container camera knows no plate application: 404.
    QTest::newRow("download fails") << "alpr1" << false << settings << fixtureXml
                                    << "[ZEZCamera] [alpr1] ERROR downloading camera configuration : 404 - " << 2;
}

void TestCameraConfig::noUpload()
{
    QFETCH(QString, type);
    QFETCH(bool, plateSim);
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, xml);
    QFETCH(QString, error);
    QFETCH(int, times);
    const QString name = ownName("cfgtest-noupload.json");
    std::unique_ptr<SettingsFile> settingsFile;
    if (!file.isEmpty())
        settingsFile.reset(new SettingsFile(name, file));
    const std::unique_ptr<CameraSim> owned = startedCamera(plateSim ? CameraSim::Plate : CameraSim::Container, "127.0.0.22");
    CameraSim& sim = *owned;
    if (!sim.isListening())
        QFAIL(startFailure(sim.errorString()));
    sim.setConfiguration(xml);
    const QUrl url("http://" + sim.address().toString());
    std::unique_ptr<ZEZCamera> camera;
    // The type's prefix picks the camera class: alpr types are Plate, others Container.
    if (type.startsWith("alpr"))
        camera.reset(new Plate(url));
    else
        camera.reset(new Container(url));
    camera->setResponseTimeoutMsec(2000);
    camera->setType(type);
    LogCapture log;
    camera->updateCameraConfiguration(name);
    // An HTTP failure is logged by the download and again by the update.
    QTRY_COMPARE_WITH_TIMEOUT(log.startingWith(error).size(), times, 5000);
    // Whatever the failure, exactly one download was made and nothing was uploaded or logged as
    // uploading.
    QCOMPARE(sim.requests("alpr.cgi").size(), 1);
    QCOMPARE(sim.uploadCount(), 0);
    QVERIFY(log.matching("uploadConfiguration").isEmpty());
}

QTEST_GUILESS_MAIN(TestCameraConfig)
#include "tst_cameraconfig.moc"

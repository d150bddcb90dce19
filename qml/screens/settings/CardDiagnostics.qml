import QtQuick 2.7
import QtQuick.Controls 2.0
import "../../controls"

// Card tests through the card issuer, the operator's checks and the report.
Flickable {
    id: page
    objectName: "CardDiagnosticsPage"
    readonly property var diagnostics: manager.diagnostics
    readonly property var dispenser: terminal.dispenser
    readonly property var rfid: terminal.rfid
    readonly property var rfidStates: ["Init", "Idle", "Searching", "CardFound", "Updating", "Error"]
    // The run is the self-test's, not the page's: a page made during a run
    // shows it and can stop it. Both names of the discard mode share a row.
    readonly property string runningTest: {
        var mode = page.diagnostics.testRunning ? page.diagnostics.runningTest : ""
        return mode === "acceptDiscard" ? "acceptDispose" : mode
    }
    property string refusal: ""
    property bool reportSaved: false

    signal reportClosed()

    contentHeight: content.height + 24
    clip: true
    ScrollIndicator.vertical: ScrollIndicator {}

    function yesNo(value) {
        return value ? "Yes" : "No"
    }

    function online(active) {
        return active ? "online" : "offline"
    }

    function percent() {
        var p = parseInt(page.diagnostics.testPercent)
        return p >= 1 && p <= 100 ? p : 0
    }

    function runTest(mode, count) {
        page.refusal = ""
        page.diagnostics.performTestQml(mode, count)
    }

    Connections {
        target: page.diagnostics
        function onTestStarted(test) {
            page.refusal = ""
        }
        function onTestRefused(test) {
            page.refusal = test.error
        }
        function onSaveReportFinished(result, message) {
            page.reportSaved = result
            reportPopup.show("Test report", message, result ? page.diagnostics.generateQr() : "")
        }
    }

    Column {
        id: content
        x: 24
        y: 12
        width: page.width - 48
        spacing: 16

        Row {
            spacing: 24
            width: parent.width

            CustomBubbleTable {
                id: dispenserTable
                width: (parent.width - 24) / 2
                nameWidth: 200
                title: "Dispenser"
                rows: [
                    { name: "Service", value: page.online(page.dispenser.active),
                      color: dispenserTable.statusColor(page.online(page.dispenser.active)) },
                    { name: "Device Active", value: page.yesNo(page.dispenser.active) },
                    { name: "Has Card In Mouth", value: page.yesNo(page.dispenser.cardInMouth) },
                    { name: "Has Card In RFID", value: page.yesNo(page.dispenser.cardInRfid) },
                    { name: "Catridge Status", value: page.dispenser.cartridge },
                    { name: "Catridge Percent", value: page.dispenser.cartridgePercent + " %" },
                    { name: "Catridge Door Opened", value: page.yesNo(page.dispenser.isDoorOpen) },
                    { name: "Jammed", value: page.yesNo(page.dispenser.isJammed) }
                ]
            }

            Column {
                width: (parent.width - 24) / 2
                spacing: 16

                CustomBubbleTable {
                    id: rfidTable
                    width: parent.width
                    title: "RFID"
                    rows: [
                        { name: "Service", value: page.online(page.rfid.active),
                          color: rfidTable.statusColor(page.online(page.rfid.active)) },
                        { name: "Device Active", value: page.yesNo(page.rfid.active) },
                        { name: "Device State", value: page.rfidStates[page.rfid.state] !== undefined
                                                       ? page.rfidStates[page.rfid.state] : String(page.rfid.state) }
                    ]
                }

                Label {
                    text: "Operator checks"
                    font.pixelSize: 18
                    font.bold: true
                    color: "#112D63"
                }
                Flow {
                    width: parent.width
                    spacing: 8
                    Repeater {
                        model: [
                            { label: "Buzzer", property: "buzzer", question: "Did the buzzer sound?" },
                            { label: "LEDs", property: "leds", question: "Are the front LEDs lit?" },
                            { label: "Speaker", property: "speaker", question: "Did the speaker play the sound?" },
                            { label: "Sensor", property: "lightSensor", question: "" },
                            { label: "RGB", property: "rgbTest", question: "Are the colours shown correctly?" }
                        ]
                        delegate: CustomButton {
                            objectName: "check_" + modelData.property
                            width: 86
                            height: 44
                            fontSize: 16
                            text: modelData.label
                            color: page.diagnostics[modelData.property] === "OK" ? "#41b987"
                                 : page.diagnostics[modelData.property] === "ERROR" ? "#db4a37" : "#00ADD7"
                            onClicked: page.check(modelData)
                        }
                    }
                }
            }
        }

        Item {
            width: parent.width
            height: tests.height

        Column {
            id: tests
            spacing: 8

        Repeater {
            model: [
                { label: "Dispenser Test", mode: "dispense", unit: "cards" },
                { label: "Eject Test", mode: "acceptEject", unit: "times" },
                { label: "Discard Test", mode: "acceptDispose", unit: "cards" }
            ]
            delegate: Row {
                spacing: 16
                CustomButton {
                    objectName: "test_" + modelData.mode
                    width: 240
                    height: 44
                    text: (page.runningTest === modelData.mode ? "Stop " : "Run ") + modelData.label
                    enabled: page.runningTest === "" || page.runningTest === modelData.mode
                    color: page.runningTest === modelData.mode ? "#db4a37" : "#00ADD7"
                    onClicked: {
                        if (page.runningTest === modelData.mode)
                            page.diagnostics.cancelTest()
                        else
                            page.runTest(modelData.mode, count.value)
                    }
                }
                SpinBox {
                    id: count
                    objectName: "count_" + modelData.mode
                    from: 1
                    to: 250
                    value: 1
                    editable: true
                    enabled: page.runningTest === ""
                }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 60
                    text: modelData.unit
                    font.pixelSize: 16
                }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Success : " + (page.runningTest === modelData.mode ? page.percent() : 0) + "%"
                    font.pixelSize: 16
                }
            }
        }

        Label {
            objectName: "testRefusal"
            visible: page.refusal !== ""
            text: "Test not started : " + page.refusal
            font.pixelSize: 16
            color: "#db4a37"
        }
        }

        CustomButton {
            objectName: "finishButton"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            text: "FINISH"
            color: "#41b987"
            onClicked: page.diagnostics.saveReport()
        }
        }
    }

    property var pendingCheck: null

    function check(item) {
        page.pendingCheck = item
        if (item.property === "speaker")
            inspector.audioPlay("/opt/zarn/kvet-terminal-ui/Valid.wav")
        var question = item.question !== "" ? item.question
                     : "Does the brightness read " + board.displayBrightness + " % as expected?"
        checkPopup.ask(item.label, question)
    }

    CustomPopup {
        id: checkPopup
        objectName: "checkPopup"
        parent: page
        onYes: page.diagnostics[page.pendingCheck.property] = "OK"
        onNo: page.diagnostics[page.pendingCheck.property] = "ERROR"
    }

    CustomPopup {
        id: reportPopup
        objectName: "reportPopup"
        parent: page
        onClosed: {
            if (page.reportSaved)
                page.reportClosed()
            page.reportSaved = false
        }
    }
}

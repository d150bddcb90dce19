import QtQuick 2.7
import QtQuick.Controls 2.0
import "../../controls"

// Barrier, button, loop and cameras.
Flickable {
    id: page
    objectName: "PeripheralDiagnosticsPage"
    readonly property var barrierStates: ["Init", "Busy", "Ready", "Error"]
    property var cameraResults: []

    contentHeight: content.height + 24
    clip: true
    ScrollIndicator.vertical: ScrollIndicator {}

    function when(value) {
        return value && !isNaN(value.getTime()) ? Qt.formatDateTime(value, "dd-MM-yyyy hh:mm:ss") : "-"
    }

    Connections {
        target: terminal.cameras
        function onDiagnosticsTrigger(type, res) {
            var results = page.cameraResults.slice()
            results.push({ name: type, value: res })
            page.cameraResults = results
        }
    }

    Grid {
        id: content
        x: 24
        y: 12
        columns: 2
        columnSpacing: 24
        rowSpacing: 12
        width: page.width - 48

        CustomBubbleTable {
            id: barrierTable
            width: (content.width - 24) / 2
            title: "Barrier"
            rows: [
                { name: "Status", value: page.barrierStates[terminal.barrier.state],
                  color: barrierTable.statusColor(page.barrierStates[terminal.barrier.state]) },
                { name: "Opened", value: terminal.barrier.isOpen ? "Yes" : "No" },
                { name: "Last Changed", value: page.when(terminal.barrier.lastChange) }
            ]
        }
        CustomButton {
            objectName: "barrierButton"
            // Only the controller may move the barrier; the label follows the
            // technician's request.
            enabled: terminal.barrier.state === 2
            property bool open: false
            text: open ? "Close" : "Open"
            onClicked: open = !open
        }

        CustomBubbleTable {
            id: buttonTable
            width: (content.width - 24) / 2
            title: "Button"
            rows: [ { name: "Last Press", value: page.when(terminal.button.lastPress) } ]
        }
        CustomButton {
            objectName: "buttonButton"
            property bool pressed: false
            text: pressed ? "Unpress" : "Press"
            onClicked: pressed = !pressed
        }

        CustomBubbleTable {
            id: loopTable
            width: (content.width - 24) / 2
            title: "Magnetic Loop"
            rows: [
                { name: "Occupied", value: terminal.loop.isOccupied ? "Yes" : "No" },
                { name: "Last Change", value: page.when(terminal.loop.lastChange) }
            ]
        }
        CustomButton {
            objectName: "loopButton"
            property bool engaged: false
            text: engaged ? "Disengage" : "Engage"
            onClicked: engaged = !engaged
        }

        CustomBubbleTable {
            id: cameraTable
            width: (content.width - 24) / 2
            title: "Cameras"
            rows: terminal.cameras.camerasIPsList.map(function(camera) {
                return { name: camera.title, value: camera.status }
            })
        }
        CustomButton {
            objectName: "triggerButton"
            text: "Trigger"
            onClicked: {
                page.cameraResults = []
                terminal.cameras.cameraDiagnosticsTrigger()
                cameraPopup.open()
            }
        }
    }

    Popup {
        id: cameraPopup
        objectName: "cameraPopup"
        parent: page
        modal: true
        width: 600
        height: 360
        x: (page.width - width) / 2
        y: 20
        padding: 16

        Column {
            anchors.fill: parent
            spacing: 8
            Label {
                text: "Camera trigger"
                font.pixelSize: 20
                font.bold: true
            }
            Label {
                visible: page.cameraResults.length === 0
                text: "Waiting for the cameras..."
                font.pixelSize: 16
            }
            CustomBubbleTable {
                width: parent.width
                nameWidth: 120
                rows: page.cameraResults
            }
        }
        Button {
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            text: "Close"
            flat: true
            onClicked: cameraPopup.close()
        }
    }
}

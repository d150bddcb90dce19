import QtQuick 2.7
import QtQuick.Controls 2.0
import "../../controls"

// Terminal information: the terminal, its dispenser, barrier and RFID reader.
Flickable {
    id: page
    objectName: "TerminalPage"
    property string title: "Terminal"
    readonly property var barrierStates: ["Init", "Busy", "Ready", "Error"]
    readonly property var rfidStates: ["Init", "Idle", "Searching", "CardFound", "Updating", "Error"]

    contentHeight: content.height + 40
    clip: true
    ScrollIndicator.vertical: ScrollIndicator {}

    function online(active) {
        return active ? "online" : "offline"
    }

    function duration(seconds) {
        var s = Math.max(0, seconds)
        var days = Math.floor(s / 86400)
        var pad = function(n) { return (n < 10 ? "0" : "") + n }
        var hms = pad(Math.floor(s % 86400 / 3600)) + ":" + pad(Math.floor(s % 3600 / 60)) + ":" + pad(s % 60)
        return days > 0 ? days + "d " + hms : hms
    }

    function stateName(names, value) {
        return value >= 0 && value < names.length ? names[value] : String(value)
    }

    Item {
        id: content
        x: 24
        y: 16
        width: page.width - 48
        height: Math.max(left.height, right.height)

        Column {
            id: left
            width: (parent.width - 24) / 2
            spacing: 20

            CustomBubbleTable {
                id: terminalTable
                width: parent.width
                title: "Terminal"
                rows: [
                    { name: "Type", value: terminal.type },
                    { name: "Serial Number", value: terminal.serialNum },
                    { name: "Customs", value: terminal.customsId },
                    { name: "Location", value: terminal.locationId },
                    { name: "Uptime", value: page.duration(terminal.uptime) }
                ]
            }

            CustomBubbleTable {
                width: parent.width
                title: "Dispenser"
                rows: [
                    { name: "Status", value: page.online(terminal.dispenser.active),
                      color: terminalTable.statusColor(page.online(terminal.dispenser.active)) },
                    { name: "Manufacturer", value: terminal.dispenser.manufacturer },
                    { name: "Model", value: terminal.dispenser.model },
                    { name: "Firmware", value: terminal.dispenser.firmware },
                    { name: "Software", value: terminal.dispenser.software },
                    { name: "Catridge Status", value: terminal.dispenser.cartridge }
                ]
            }

            CustomButton {
                objectName: "configureButton"
                text: "Configure"
                onClicked: page.StackView.view.replace("TerminalConfig.qml")
            }
        }

        Column {
            id: right
            x: left.width + 24
            width: left.width
            spacing: 20

            CustomBubbleTable {
                width: parent.width
                title: "Barrier"
                rows: [
                    { name: "Manufacturer", value: terminal.barrier.manufacturer },
                    { name: "Model", value: terminal.barrier.model },
                    { name: "State", value: page.stateName(page.barrierStates, terminal.barrier.state),
                      color: terminalTable.statusColor(page.stateName(page.barrierStates, terminal.barrier.state)) },
                    { name: "Reason", value: terminal.barrier.reason },
                    { name: "Open", value: terminal.barrier.isOpen ? "Yes" : "No" },
                    { name: "Loop A engaged", value: terminal.barrier.loopA ? "Yes" : "No" },
                    { name: "Loop B engaged", value: terminal.barrier.loopB ? "Yes" : "No" }
                ]
            }

            CustomBubbleTable {
                width: parent.width
                title: "RFID"
                rows: [
                    { name: "Status", value: page.online(terminal.rfid.active),
                      color: terminalTable.statusColor(page.online(terminal.rfid.active)) },
                    { name: "UID", value: terminal.rfid.uid },
                    { name: "Manufacturer", value: terminal.rfid.manufacturer },
                    { name: "Model", value: terminal.rfid.model },
                    { name: "Firmware", value: terminal.rfid.firmware },
                    { name: "Software", value: terminal.rfid.software },
                    { name: "State", value: page.stateName(page.rfidStates, terminal.rfid.state),
                      color: terminalTable.statusColor(page.stateName(page.rfidStates, terminal.rfid.state)) },
                    { name: "Error", value: terminal.rfid.error },
                    { name: "Active card", value: terminal.rfid.state === 3 ? "Yes" : "No" }
                ]
            }
        }
    }
}

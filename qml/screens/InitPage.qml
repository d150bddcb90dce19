import QtQuick 2.7
import QtQuick.Controls 2.0

// Shown while the back office has not registered the device: what a
// technician needs to register it.
Item {
    objectName: "InitPage"

    Column {
        anchors.centerIn: parent
        anchors.verticalCenterOffset: 60
        spacing: 48

        Label {
            objectName: "screenMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            text: manager.dynTr + qsTr("Not Registered")
            color: "#112D63"
            font.pointSize: 30
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 40

            Repeater {
                model: [
                    { name: "Device S/N", value: terminal.serialNum },
                    { name: "IP Address", value: network.ethernet.ipv4.address },
                    { name: "Subnet Mask", value: network.ethernet.ipv4.mask },
                    { name: "Gateway", value: network.ethernet.ipv4.gateway }
                ]
                delegate: Column {
                    spacing: 8
                    width: 200
                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: modelData.name
                        color: "#112D63"
                        font.pixelSize: 18
                    }
                    Label {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: modelData.value !== "" ? modelData.value : "-"
                        color: "#112D63"
                        font.pixelSize: 22
                        font.bold: true
                        elide: Text.ElideRight
                    }
                }
            }
        }
    }
}

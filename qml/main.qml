import QtQuick 2.7
import QtQuick.Controls 2.0
import QtQuick.Controls.Material 2.0

// The application window. For now it only shows the Busy screen; the other
// screens join as they are built.
ApplicationWindow {
    id: window

    x: 0
    y: -1
    width: 1024
    height: 600
    visible: true
    title: "KVETTerminal"
    flags: Qt.Window
    color: "white"

    FontLoader {
        source: "qrc:/qml/fonts/DejaVuSans.ttf"
    }

    Item {
        id: busy
        objectName: "Busy"
        anchors.fill: parent
        visible: manager.screen === "Busy"

        Column {
            anchors.centerIn: parent
            spacing: 40

            Label {
                objectName: "busyMessage"
                anchors.horizontalCenter: parent.horizontalCenter
                text: manager.dynTr + manager.message
                color: "#112D63"
                font.pointSize: 30
            }

            BusyIndicator {
                anchors.horizontalCenter: parent.horizontalCenter
                running: busy.visible
                Material.accent: "#009FDF"
            }
        }
    }

    Label {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 4
        text: "v" + Qt.application.version
        font.pixelSize: 12
        color: Material.color(Material.Grey, Material.Shade700)
        opacity: 0.5
    }
}

import QtQuick 2.7
import QtQuick.Controls 2.0

// The vehicle's licence plate with its title; a collecting terminal also
// shows the container code.
Row {
    id: plate
    objectName: "plate"
    property string title: ""

    spacing: 80

    Column {
        spacing: 4
        Label {
            objectName: "plateText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: manager.plate
            color: "#112D63"
            font.pixelSize: 64
            font.bold: true
        }
        Label {
            objectName: "plateTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: plate.title
            color: "#112D63"
            font.pixelSize: 22
        }
    }

    Column {
        objectName: "containerColumn"
        visible: terminal.type === "CARD_COLLECTION_MACHINE"
        spacing: 4
        Label {
            objectName: "containerText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: manager.container
            color: "#112D63"
            font.pixelSize: 64
            font.bold: true
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: manager.dynTr + qsTr("Container Plate")
            color: "#112D63"
            font.pixelSize: 22
        }
    }
}

import QtQuick 2.7
import QtQuick.Controls 2.0
import "../../controls"

// One entry of the settings list: icon, title and description.
Rectangle {
    id: row
    property string title: ""
    property string description: ""
    property string icon: ""

    signal clicked()

    // Eight rows fit under the title bar.
    height: 66
    color: area.pressed ? "#eef9fc" : "white"

    ImageBox {
        id: image
        anchors.left: parent.left
        anchors.leftMargin: 24
        anchors.verticalCenter: parent.verticalCenter
        width: 36
        height: 36
        color: "#00ADD7"
        source: row.icon
    }

    Column {
        anchors.left: image.right
        anchors.leftMargin: 20
        anchors.right: parent.right
        anchors.rightMargin: 24
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Label {
            width: parent.width
            text: row.title
            font.pixelSize: 18
            color: "#112D63"
            elide: Text.ElideRight
        }
        Label {
            width: parent.width
            text: row.description
            font.pixelSize: 14
            color: "#666666"
            elide: Text.ElideRight
        }
    }

    Rectangle {
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.leftMargin: 80
        anchors.right: parent.right
        height: 1
        color: "#e0e0e0"
    }

    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: row.clicked()
    }
}

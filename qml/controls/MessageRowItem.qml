import QtQuick 2.7
import QtQuick.Controls 2.0

// One event of the log: its name and time; a tap shows the description.
Rectangle {
    id: row
    property string title: ""
    property string description: ""
    property date timestamp
    property bool expanded: false

    height: content.height + 16
    color: area.pressed ? "#eef9fc" : "white"

    Column {
        id: content
        x: 12
        y: 8
        width: row.width - 24
        spacing: 4

        Item {
            width: parent.width
            height: titleLabel.height
            Label {
                id: titleLabel
                anchors.left: parent.left
                anchors.right: timeLabel.left
                anchors.rightMargin: 12
                text: row.title
                font.pixelSize: 16
                font.bold: true
                elide: Text.ElideRight
            }
            Label {
                id: timeLabel
                anchors.right: chevron.left
                anchors.rightMargin: 8
                text: Qt.formatDateTime(row.timestamp, "dd-MMM-yy hh:mm")
                font.pixelSize: 14
                color: "#666666"
            }
            ImageBox {
                id: chevron
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                rotation: row.expanded ? 180 : 0
                visible: row.description !== ""
                color: "#666666"
                source: "qrc:/qml/images/Icons/chevron-down.svg"
            }
        }
        Label {
            visible: row.expanded && row.description !== ""
            width: parent.width
            text: row.description
            wrapMode: Text.Wrap
            font.pixelSize: 14
            color: "#333333"
        }
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: "#e0e0e0"
    }

    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: row.expanded = !row.expanded
    }
}

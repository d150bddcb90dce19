import QtQuick 2.7
import QtQuick.Controls 2.0

// A round button showing one character or a short text.
Rectangle {
    id: button
    property string text: ""
    property color textColor: "#112D63"
    property int fontSize: 28

    signal clicked()

    width: 72
    height: 72
    radius: width / 2
    color: area.pressed ? "#cceef7" : "#f2f2f2"
    border.color: "#00ADD7"
    border.width: 2
    opacity: enabled ? 1.0 : 0.4

    Label {
        anchors.centerIn: parent
        text: button.text
        color: button.textColor
        font.pixelSize: button.fontSize
    }

    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: button.clicked()
    }
}

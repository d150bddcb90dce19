import QtQuick 2.7
import QtQuick.Controls 2.0
import "../../controls"

// PIN entry of the settings area.
Item {
    id: login
    objectName: "Login"

    onVisibleChanged: pad.clear()

    Connections {
        target: manager
        function onSettingsAccessGranted() {
            manager.screen = "Settings"
        }
        function onSettingsAccessDenied() {
            pad.clear()
            shake.restart()
        }
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 128
        spacing: 16

        Item {
            id: pinBox
            objectName: "pinBox"
            anchors.horizontalCenter: parent.horizontalCenter
            width: pad.width
            height: 52

            Rectangle {
                id: pinField
                objectName: "pinField"
                width: parent.width
                height: parent.height
                radius: 6
                border.color: "#00ADD7"
                border.width: 2

                ImageBox {
                    id: lockIcon
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 26
                    height: 26
                    color: "#112D63"
                    source: "qrc:/qml/images/Icons/lock.svg"
                }
                Label {
                    objectName: "pinText"
                    anchors.left: lockIcon.right
                    anchors.leftMargin: 12
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: pad.text === "" ? manager.dynTr + qsTr("Pin") : pad.text.replace(/./g, "\u25CF")
                    color: pad.text === "" ? "#9e9e9e" : "#112D63"
                    font.pixelSize: 24
                }
            }

            SequentialAnimation {
                id: shake
                objectName: "shake"
                loops: 2
                NumberAnimation { target: pinField; property: "x"; to: 10; duration: 50 }
                NumberAnimation { target: pinField; property: "x"; to: -10; duration: 100 }
                NumberAnimation { target: pinField; property: "x"; to: 0; duration: 50 }
            }
        }

        NumberPad {
            id: pad
            objectName: "numberPad"
            anchors.horizontalCenter: parent.horizontalCenter
            padStyle: NumberPadStyle {
                keyHeight: 56
            }
        }

        CustomButton {
            objectName: "loginButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: pad.width
            height: 52
            text: manager.dynTr + qsTr("LOGIN")
            enabled: pad.text !== ""
            onClicked: manager.settingsLoginRequest(pad.text)
        }
    }
}

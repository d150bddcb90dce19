import QtQuick 2.7
import QtQuick.Controls 2.0
import "../../controls"

// Terminal settings.
Item {
    id: page
    objectName: "TerminalConfigPage"
    property string title: "Terminal"

    Column {
        x: 24
        y: 24
        spacing: 24

        Switch {
            id: showErrorDesc
            objectName: "showErrorDescSwitch"
            text: manager.dynTr + qsTr("Show Error Description")
            font.pixelSize: 18
            checked: manager.showErrorDesc
        }

        Row {
            spacing: 16
            CustomButton {
                objectName: "saveButton"
                text: "Save"
                onClicked: {
                    if (showErrorDesc.checked !== manager.showErrorDesc)
                        manager.showErrorDesc = showErrorDesc.checked
                    page.StackView.view.replace("Terminal.qml")
                }
            }
            CustomButton {
                objectName: "cancelButton"
                text: "Back"
                color: "#9e9e9e"
                onClicked: page.StackView.view.replace("Terminal.qml")
            }
        }
    }
}

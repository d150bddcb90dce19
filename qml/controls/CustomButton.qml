import QtQuick 2.7
import QtQuick.Controls 1.4 as C1
import QtQuick.Controls.Styles 1.4

// A flat rounded button in the screens' colours.
C1.Button {
    id: button
    property color color: "#00ADD7"
    property color textColor: "white"
    property int fontSize: 18

    implicitWidth: 160
    implicitHeight: 48

    style: ButtonStyle {
        background: Rectangle {
            radius: 6
            color: !control.enabled ? "#c8c8c8" : (control.pressed ? Qt.darker(button.color, 1.2) : button.color)
        }
        label: Text {
            text: control.text
            color: button.textColor
            font.pixelSize: button.fontSize
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
}

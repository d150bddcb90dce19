import QtQuick 2.7
import QtQuick.Controls 2.0
import "../../controls"

// Display brightness, cursor, theme and the display-off interval.
Flickable {
    id: page
    objectName: "DisplayPage"
    property string title: "Display"

    contentHeight: content.height + 48
    clip: true
    ScrollIndicator.vertical: ScrollIndicator {}

    Column {
        id: content
        x: 24
        y: 24
        width: page.width - 48
        spacing: 20

        Row {
            spacing: 16
            Label {
                width: 220
                height: mode.height
                verticalAlignment: Text.AlignVCenter
                text: "Brightness mode"
                font.pixelSize: 16
            }
            ComboBox {
                id: mode
                objectName: "brightnessMode"
                width: 220
                model: ["manual"]
            }
        }

        Row {
            spacing: 16
            Label {
                width: 220
                height: brightness.height
                verticalAlignment: Text.AlignVCenter
                text: "Brightness"
                font.pixelSize: 16
            }
            Slider {
                id: brightness
                objectName: "brightnessSlider"
                width: 500
                from: 0
                to: 100
                stepSize: 1
                value: board.displayBrightness
                onPressedChanged: {
                    if (!pressed)
                        board.displayBrightness = Math.round(value)
                }
            }
            Label {
                height: brightness.height
                verticalAlignment: Text.AlignVCenter
                text: Math.round(brightness.value) + " %"
                font.pixelSize: 16
            }
        }

        Switch {
            objectName: "showCursorSwitch"
            text: "Show Cursor"
            font.pixelSize: 16
            checked: manager.showCursor
            onClicked: manager.showCursor = checked
        }

        Switch {
            objectName: "darkThemeSwitch"
            text: "Dark Theme"
            font.pixelSize: 16
        }

        CustomSpinBox {
            objectName: "displayOffSpin"
            label: "Display OFF (min)"
            from: 0
            to: 86400
            stepSize: 1
            value: manager.displayOffMin
            onValueModified: {
                if (value !== manager.displayOffMin)
                    manager.displayOffMin = value
            }
        }
    }
}

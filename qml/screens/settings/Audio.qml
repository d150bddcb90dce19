import QtQuick 2.7
import QtQuick.Controls 2.0

// Speaker volume.
Item {
    id: page
    objectName: "AudioPage"
    property string title: "Audio"

    Column {
        x: 24
        y: 24
        width: page.width - 48
        spacing: 24

        Switch {
            id: enabledSwitch
            objectName: "audioEnabled"
            text: "Audio Enabled"
            font.pixelSize: 18
            checked: true
        }

        Row {
            spacing: 16
            Label {
                width: 120
                height: volume.height
                verticalAlignment: Text.AlignVCenter
                text: "Volume"
                font.pixelSize: 18
            }
            Slider {
                id: volume
                objectName: "volumeSlider"
                width: 600
                from: 0
                to: 100
                stepSize: 1
                enabled: enabledSwitch.checked
                value: inspector.audioVolume
                onPressedChanged: {
                    if (!pressed) {
                        inspector.audioPlay("/opt/zarn/kvet-terminal-ui/Valid.wav")
                        inspector.setAudioVolume(Math.round(value))
                    }
                }
            }
            Label {
                height: volume.height
                verticalAlignment: Text.AlignVCenter
                text: Math.round(volume.value) + " %"
                font.pixelSize: 18
            }
        }
    }
}

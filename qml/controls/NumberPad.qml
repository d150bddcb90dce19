import QtQuick 2.7
import QtQuick.Controls 2.0

// Telephone-order digit pad: 1 2 3 / 4 5 6 / 7 8 9 / delete 0 clear.
// `text` holds the typed digits.
Grid {
    id: pad
    objectName: "numberPad"
    property string text: ""
    property NumberPadStyle padStyle: NumberPadStyle {}
    property int maxLength: 16

    signal keyPressed(string key)

    columns: 3
    spacing: padStyle.spacing

    Repeater {
        model: ["1", "2", "3", "4", "5", "6", "7", "8", "9", "\u2190", "0", "CLR"]
        delegate: Rectangle {
            objectName: "key_" + (modelData === "\u2190" ? "back" : modelData)
            width: pad.padStyle.keyWidth
            height: pad.padStyle.keyHeight
            radius: 6
            color: area.pressed ? pad.padStyle.pressedColor : pad.padStyle.keyColor
            border.color: pad.padStyle.borderColor
            border.width: 1
            Label {
                anchors.centerIn: parent
                text: modelData === "CLR" ? manager.dynTr + qsTr("CLR") : modelData
                color: pad.padStyle.textColor
                font.pixelSize: modelData === "CLR" ? 20 : pad.padStyle.fontSize
            }
            MouseArea {
                id: area
                anchors.fill: parent
                onClicked: pad.press(modelData)
            }
        }
    }

    function press(key) {
        if (key === "\u2190")
            pad.text = pad.text.slice(0, -1)
        else if (key === "CLR")
            pad.text = ""
        else if (pad.text.length < pad.maxLength)
            pad.text += key
        pad.keyPressed(key)
    }

    function clear() {
        pad.text = ""
    }
}

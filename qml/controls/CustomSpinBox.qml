import QtQuick 2.7
import QtQuick.Controls 2.0

// A spin box with a label in front of it.
Row {
    id: row
    property string label: ""
    property alias from: spin.from
    property alias to: spin.to
    property alias stepSize: spin.stepSize
    property alias value: spin.value
    property alias spinBox: spin

    signal valueModified(int value)

    spacing: 16

    Label {
        width: 220
        height: spin.height
        verticalAlignment: Text.AlignVCenter
        text: row.label
        font.pixelSize: 16
    }
    SpinBox {
        id: spin
        objectName: "spinBox"
        editable: true
        width: 220
        onValueChanged: row.valueModified(spin.value)
    }
}

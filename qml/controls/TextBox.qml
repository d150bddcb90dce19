import QtQuick 2.7
import QtQuick.Controls 2.0

// A labelled text field.
Row {
    id: box
    property string label: ""
    property alias text: field.text
    property alias field: field
    property alias placeholderText: field.placeholderText
    property int labelWidth: 160

    spacing: 16

    Label {
        width: box.labelWidth
        height: field.height
        verticalAlignment: Text.AlignVCenter
        text: box.label
        font.pixelSize: 16
        elide: Text.ElideRight
    }
    TextField {
        id: field
        width: box.width - box.labelWidth - box.spacing
        font.pixelSize: 16
        inputMethodHints: Qt.ImhPreferNumbers
    }
}

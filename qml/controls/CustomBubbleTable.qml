import QtQuick 2.7
import QtQuick.Controls 2.0

// A titled table of name/value rows. `rows` is a list of objects with
// `name`, `value` and an optional `color` of the value's box border.
Column {
    id: table
    property string title: ""
    property var rows: []
    property int nameWidth: 180

    spacing: 4

    Label {
        text: table.title
        font.pixelSize: 18
        font.bold: true
        color: "#112D63"
    }

    Repeater {
        model: table.rows
        delegate: Row {
            spacing: 8
            Label {
                width: table.nameWidth
                height: 28
                verticalAlignment: Text.AlignVCenter
                text: modelData.name
                font.pixelSize: 14
                elide: Text.ElideRight
            }
            Rectangle {
                width: table.width - table.nameWidth - 8
                height: 28
                radius: 14
                border.width: 2
                border.color: modelData.color !== undefined ? modelData.color : table.statusColor(String(modelData.value))
                Label {
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    verticalAlignment: Text.AlignVCenter
                    text: modelData.value === undefined || modelData.value === null ? "" : String(modelData.value)
                    font.pixelSize: 14
                    elide: Text.ElideRight
                }
            }
        }
    }

    // The border colour of a status value: red for "offline" or "Error",
    // amber for "out-of-service", else green.
    function statusColor(value) {
        if (value === "offline" || value === "Error")
            return "#db4a37"
        if (value === "out-of-service")
            return "#f0a030"
        return "#41b987"
    }
}

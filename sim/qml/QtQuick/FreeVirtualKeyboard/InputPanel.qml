import QtQuick 2.7
import QtQuick.Window 2.2

// Stand-in for the platform's on-screen keyboard panel, for machines that do
// not have it (desktops, the test machines). A tap on a key edits the text
// item that has the active focus, as the platform's panel does through the
// input method. The keys never take the focus themselves.
Rectangle {
    id: panel
    objectName: "inputPanel"

    property bool shift: false
    readonly property var rows: [
        ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0"],
        ["q", "w", "e", "r", "t", "y", "u", "i", "o", "p"],
        ["a", "s", "d", "f", "g", "h", "j", "k", "l", "-"],
        ["\u21E7", "z", "x", "c", "v", "b", "n", "m", ".", "\u232B"],
        [":", "/", " ", "\u2714"]
    ]

    color: "#263238"

    // The item the panel types into: the focused text input of the window.
    function target() {
        var item = panel.Window.activeFocusItem
        return item && item.insert !== undefined && item.remove !== undefined ? item : null
    }

    function press(key) {
        var item = target()
        if (key === "\u21E7") {
            panel.shift = !panel.shift
            return
        }
        if (key === "\u2714") {
            if (item && item.editingFinished)
                item.editingFinished()
            if (item)
                item.focus = false
            Qt.inputMethod.hide()
            return
        }
        if (!item)
            return
        if (key === "\u232B") {
            if (item.selectedText.length > 0)
                item.remove(item.selectionStart, item.selectionEnd)
            else if (item.cursorPosition > 0)
                item.remove(item.cursorPosition - 1, item.cursorPosition)
            return
        }
        var text = panel.shift ? key.toUpperCase() : key
        if (item.selectedText.length > 0)
            item.remove(item.selectionStart, item.selectionEnd)
        item.insert(item.cursorPosition, text)
        panel.shift = false
    }

    Column {
        anchors.centerIn: parent
        spacing: 6

        Repeater {
            model: panel.rows
            delegate: Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 6
                readonly property var keys: modelData

                Repeater {
                    model: keys
                    delegate: Rectangle {
                        objectName: "key_" + modelData
                        width: modelData === " " ? 420 : 84
                        height: 42
                        radius: 4
                        color: area.pressed ? "#546e7a" : (modelData === "\u21E7" && panel.shift ? "#00ADD7" : "#37474f")
                        Text {
                            anchors.centerIn: parent
                            text: panel.shift ? modelData.toUpperCase() : modelData
                            color: "white"
                            font.pixelSize: 20
                        }
                        MouseArea {
                            id: area
                            anchors.fill: parent
                            onClicked: panel.press(modelData)
                        }
                    }
                }
            }
        }
    }
}

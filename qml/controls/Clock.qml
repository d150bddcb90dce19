import QtQuick 2.7
import QtQuick.Controls 2.0

// Date and time of the header. Also the hidden entry of the settings area:
// press-and-hold, or more than two presses within one second of the first.
Item {
    id: clock
    objectName: "clock"

    property color textColor: "#112D63"
    property date now: new Date()
    property int presses: 0

    signal magic()

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    Timer {
        interval: 1000
        running: true
        repeat: true
        triggeredOnStart: true
        onTriggered: clock.now = new Date()
    }

    Timer {
        id: pressWindow
        objectName: "pressWindow"
        interval: 1000
        onTriggered: {
            if (clock.presses > 2)
                clock.magic()
            clock.presses = 0
        }
    }

    Column {
        id: column
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter

        Label {
            objectName: "clockTime"
            anchors.right: parent.right
            text: Qt.formatTime(clock.now, "hh:mm")
            color: clock.textColor
            font.pixelSize: 44
        }
        Label {
            objectName: "clockDate"
            anchors.right: parent.right
            text: Qt.formatDate(clock.now, "dd-MM-yyyy")
            color: clock.textColor
            font.pixelSize: 20
        }
    }

    MouseArea {
        anchors.fill: parent
        onPressed: {
            if (clock.presses === 0)
                pressWindow.restart()
            clock.presses++
        }
        onPressAndHold: {
            // A hold is its own gesture; the presses it began do not count.
            pressWindow.stop()
            clock.presses = 0
            clock.magic()
        }
    }
}

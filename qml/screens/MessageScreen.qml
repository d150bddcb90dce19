import QtQuick 2.7
import QtQuick.Controls 2.0
import "../controls"

// The common layout of the driver screens under the header: an optional
// plate block, a large message and an icon or indicator below it.
Item {
    id: screen
    property string message: ""
    property string detail: ""
    property string plateTitle: ""
    property bool plateVisible: false
    property alias icon: iconSlot.data
    property color messageColor: "#112D63"
    property string messageName: "screenMessage"

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: 60
        width: parent.width - 80
        spacing: 24

        Plate {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: screen.plateVisible
            title: screen.plateTitle
        }

        Label {
            objectName: screen.messageName
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: screen.message
            color: screen.messageColor
            font.pointSize: 30
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }

        Item {
            id: iconSlot
            anchors.horizontalCenter: parent.horizontalCenter
            width: childrenRect.width
            height: childrenRect.height
        }

        Label {
            objectName: "screenDetail"
            width: parent.width
            visible: screen.detail !== ""
            horizontalAlignment: Text.AlignHCenter
            text: screen.detail
            color: screen.messageColor
            font.pixelSize: 18
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }
    }
}

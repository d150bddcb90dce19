import QtQuick 2.7

// Logo at the left and the clock at the right, across the top of the window.
Item {
    id: header
    objectName: "header"
    height: 120

    signal magic()

    Image {
        objectName: "logo"
        anchors.left: parent.left
        anchors.leftMargin: 24
        anchors.verticalCenter: parent.verticalCenter
        width: 266
        height: 74
        sourceSize.width: 266
        sourceSize.height: 74
        source: "qrc:/qml/images/Icons/omru-logo-top-gr.svg"
    }

    Clock {
        anchors.right: parent.right
        anchors.rightMargin: 24
        anchors.verticalCenter: parent.verticalCenter
        width: 200
        height: 90
        onMagic: header.magic()
    }
}

import QtQuick 2.7
import QtGraphicalEffects 1.0

// An icon drawn in one colour: the image's shape tinted with `color`.
Item {
    id: box
    property alias source: image.source
    property color color: "#112D63"

    implicitWidth: 48
    implicitHeight: 48

    Image {
        id: image
        anchors.fill: parent
        sourceSize.width: width
        sourceSize.height: height
        fillMode: Image.PreserveAspectFit
        smooth: true
        visible: false
    }

    ColorOverlay {
        anchors.fill: image
        source: image
        color: box.color
    }
}

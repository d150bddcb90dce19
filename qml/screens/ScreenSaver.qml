import QtQuick 2.7

// Screen-saver page: the configured background with the configured image.
Rectangle {
    objectName: "ScreenSaver"
    color: manager.screenSaverBg

    Image {
        anchors.centerIn: parent
        width: 300
        height: 300
        sourceSize.width: 300
        sourceSize.height: 300
        fillMode: Image.PreserveAspectFit
        source: manager.screenSaverImg
    }
}

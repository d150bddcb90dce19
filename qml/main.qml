import QtQuick 2.7
import QtQuick.Controls 2.0
import QtQuick.Controls.Material 2.0
import "controls"

// The application window: the header and one page per screen name, of which
// only the one the manager names is shown.
ApplicationWindow {
    id: window

    property string currentScreen: manager.screen
    property var cameras: []

    x: 0
    y: -1
    width: 1024
    height: 600
    visible: true
    title: "KVETTerminal"
    flags: Qt.Window
    color: "white"
    locale: Qt.locale(manager.language)

    FontLoader {
        source: "qrc:/qml/fonts/DejaVuSans.ttf"
    }

    Connections {
        target: manager
        function onScreenChanged() {
            console.log("[QML] Screen changed : " + manager.screen)
            window.currentScreen = manager.screen
        }
        function onLanguageChanged() {
            window.locale = Qt.locale(manager.language)
        }
    }

    Connections {
        target: terminal.cameras
        function onCamerasIPsChanged() {
            window.cameras = terminal.cameras.camerasIPsList
        }
    }

    Component.onCompleted: cameras = terminal.cameras.camerasIPsList

    Repeater {
        model: [
            { name: "Busy", page: "screens/Busy.qml" },
            { name: "CollectScreen", page: "screens/CollectScreen.qml" },
            { name: "DispenseScreen", page: "screens/DispenseScreen.qml" },
            { name: "ErrorScreen", page: "screens/ErrorScreen.qml" },
            { name: "InitPage", page: "screens/InitPage.qml" },
            { name: "Login", page: "screens/settings/Login.qml" },
            { name: "OutOfOrder", page: "screens/OutOfOrder.qml" },
            { name: "Settings", page: "screens/settings/Main.qml" },
            { name: "Success", page: "screens/Success.qml" }
        ]
        delegate: Loader {
            objectName: "loader_" + modelData.name
            x: 0
            y: 0
            width: window.width
            height: window.height
            active: true
            asynchronous: false
            source: modelData.page
            visible: window.currentScreen === modelData.name
        }
    }

    Header {
        objectName: "header"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: window.currentScreen !== "Settings"
        onMagic: manager.setMaintenanceScreen()
    }

    Label {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 4
        // The settings pages use the whole window.
        visible: window.currentScreen !== "Settings"
        text: "v" + Qt.application.version
        font.pixelSize: 12
        color: Material.color(Material.Grey, Material.Shade700)
        opacity: 0.5
    }

    // Only sets the pointer's shape; clicks pass through.
    MouseArea {
        anchors.fill: parent
        enabled: false
        cursorShape: manager.showCursor ? Qt.ArrowCursor : Qt.BlankCursor
    }
}

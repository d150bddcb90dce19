import QtQuick 2.7
import QtQuick.Controls 2.0
import QtQuick.Controls.Material 2.0

// Title bar of the settings screen: back button while a page is open, the
// title and the menu of the power and logout actions.
ToolBar {
    id: bar
    property string title: "Settings"
    property bool canGoBack: false

    signal back()
    signal restartApplication()
    signal reboot()
    signal shutdown()
    signal logout()

    height: 64
    Material.background: "#00ADD7"

    ToolButton {
        id: backButton
        objectName: "backButton"
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        visible: bar.canGoBack
        width: 64
        height: 64
        onClicked: bar.back()
        Image {
            anchors.centerIn: parent
            width: 32
            height: 32
            sourceSize.width: 32
            sourceSize.height: 32
            source: "qrc:/qml/images/Icons/back.png"
        }
    }

    Label {
        objectName: "settingsTitle"
        anchors.left: parent.left
        anchors.leftMargin: bar.canGoBack ? 72 : 24
        anchors.right: menuButton.left
        anchors.verticalCenter: parent.verticalCenter
        text: bar.title
        color: "white"
        font.pixelSize: 24
        elide: Text.ElideRight
    }

    ToolButton {
        id: menuButton
        objectName: "menuButton"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 64
        height: 64
        onClicked: menu.open()
        Image {
            anchors.centerIn: parent
            width: 32
            height: 32
            sourceSize.width: 32
            sourceSize.height: 32
            source: "qrc:/qml/images/Icons/menu.png"
        }

        Menu {
            id: menu
            objectName: "settingsMenu"
            y: menuButton.height
            x: menuButton.width - width
            MenuItem { text: "Restart Application"; onTriggered: bar.restartApplication() }
            MenuItem { text: "Reboot"; onTriggered: bar.reboot() }
            MenuItem { text: "Shutdown"; onTriggered: bar.shutdown() }
            MenuItem { text: "Logout"; onTriggered: bar.logout() }
        }
    }

    function closeMenu() {
        menu.close()
    }
}

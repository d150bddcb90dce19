import QtQuick 2.7
import QtQuick.Controls 2.0
import QtQuick.FreeVirtualKeyboard 1.0
import "../../controls" as Controls

// The settings screen: a list of pages, each opened one level deep.
Item {
    id: settings
    objectName: "Settings"

    readonly property var pages: [
        { title: "Terminal", description: "Terminal information and settings", page: "Terminal.qml", icon: "ticket" },
        { title: "Diagnostics", description: "System health and diagnostic", page: "Diagnostics.qml", icon: "diagnostic" },
        { title: "Region", description: "Date, time and languange settings", page: "Region.qml", icon: "region" },
        { title: "Audio", description: "Adjust audio volume", page: "Audio.qml", icon: "audio" },
        { title: "Display", description: "Adjust display brightness and mode", page: "Display.qml", icon: "brightness-2" },
        { title: "Network", description: "Configure Ethernet, WiFi and Modem", page: "Network.qml", icon: "network" },
        { title: "Update", description: "Check for software and sytem updates", page: "Update.qml", icon: "update" },
        { title: "Event Log", description: "Examine system events and alarms", page: "EventLog.qml", icon: "log" }
    ]
    property var pendingAction: null

    onVisibleChanged: {
        if (visible) {
            stack.pop(null, StackView.Immediate)
            popup.close()
            header.closeMenu()
            Qt.inputMethod.hide()
        }
    }

    Header {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: stack.depth > 1 && stack.currentItem ? stack.currentItem.title : "Settings"
        canGoBack: stack.depth > 1
        onBack: settings.back()
        onRestartApplication: settings.confirm(function() { manager.exitRequest() })
        onReboot: settings.confirm(function() { manager.rebootRequest() })
        onShutdown: settings.confirm(function() { manager.shutdownRequest() })
        onLogout: manager.settingsLogoutRequest()
    }

    StackView {
        id: stack
        objectName: "settingsStack"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        clip: true

        initialItem: ListView {
            objectName: "settingsList"
            property string title: "Settings"
            model: settings.pages
            delegate: RowButton {
                objectName: "row_" + modelData.page
                width: ListView.view.width
                title: modelData.title
                description: modelData.description
                icon: "qrc:/qml/images/Icons/" + modelData.icon + ".svg"
                onClicked: settings.open(modelData.page)
            }
        }
    }

    Controls.CustomPopup {
        id: popup
        parent: settings
        onYes: {
            if (settings.pendingAction)
                settings.pendingAction()
            settings.pendingAction = null
        }
        onNo: settings.pendingAction = null
    }

    InputPanel {
        id: inputPanel
        objectName: "inputPanel"
        z: 99
        x: 0
        width: settings.width
        height: 250
        y: Qt.inputMethod.visible ? settings.height - height : settings.height
        Behavior on y {
            NumberAnimation { duration: 150 }
        }
    }

    // Opens a page of the list, or of a page (one level below it).
    function open(page, properties) {
        if (stack.depth > 1)
            stack.replace(page, properties ? properties : {})
        else
            stack.push(page, properties ? properties : {})
        return stack.currentItem
    }

    function back() {
        Qt.inputMethod.hide()
        stack.pop(null)
    }

    function confirm(action) {
        settings.pendingAction = action
        popup.ask("Are you sure?", "")
    }

    function currentPage() {
        return stack.currentItem
    }
}

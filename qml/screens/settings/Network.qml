import QtQuick 2.7
import QtQuick.Controls 2.0
import QtQuick.Layouts 1.3

// Network state: the general view and the Ethernet interface.
Item {
    id: page
    objectName: "NetworkPage"
    property string title: "Network"
    property alias currentTab: tabs.currentIndex

    TabBar {
        id: tabs
        objectName: "networkTabs"
        width: parent.width
        TabButton { text: "General" }
        TabButton { text: "Ethernet" }
    }

    StackLayout {
        anchors.top: tabs.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        currentIndex: tabs.currentIndex

        NetworkPri {}
        Ethernet {}
    }
}

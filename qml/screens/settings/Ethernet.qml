import QtQuick 2.7
import QtQuick.Controls 2.0
import "../../controls"

// The Ethernet interface's live state.
Flickable {
    id: page
    objectName: "EthernetPage"
    readonly property var ethernet: network.ethernet

    contentHeight: content.height + 32
    clip: true
    ScrollIndicator.vertical: ScrollIndicator {}

    Item {
        id: content
        x: 24
        y: 16
        width: page.width - 48
        height: table.height + configure.height + 16

        CustomBubbleTable {
            id: table
            width: parent.width * 0.6
            title: "Ethernet"
            rows: [
                { name: "State", value: page.ethernet.state,
                  color: page.ethernet.state === "Connected" ? "#41b987" : "#db4a37" },
                { name: "IPv4 Address", value: page.ethernet.ipv4.address },
                { name: "Netmask", value: page.ethernet.ipv4.mask },
                { name: "Gateway", value: page.ethernet.ipv4.gateway },
                { name: "DNS#0", value: page.ethernet.ipv4.dns0 },
                { name: "DNS#1", value: page.ethernet.ipv4.dns1 },
                { name: "MAC", value: page.ethernet.mac },
                { name: "Interface", value: page.ethernet.interface },
                { name: "Reason", value: page.ethernet.reason }
            ]
        }

        CustomButton {
            id: configure
            objectName: "configureButton"
            anchors.right: parent.right
            anchors.top: table.top
            text: "Configure"
            onClicked: {
                var view = page.parent ? page.parent.parent : null
                // The enclosing Network page sits on the settings stack.
                var stackPage = view
                while (stackPage && !stackPage.StackView.view)
                    stackPage = stackPage.parent
                if (stackPage)
                    stackPage.StackView.view.replace("EthernetConfig.qml")
            }
        }
    }
}

import QtQuick 2.7
import QtQuick.Controls 2.0
import "../../controls"

// The network service's state and its primary connection.
Flickable {
    id: page
    objectName: "NetworkPriPage"
    readonly property var primary: network.primaryConnection

    contentHeight: content.height + 32
    clip: true
    ScrollIndicator.vertical: ScrollIndicator {}

    Row {
        id: content
        x: 24
        y: 16
        spacing: 24
        width: page.width - 48

        CustomBubbleTable {
            width: (parent.width - 24) / 2
            title: "General"
            rows: [
                { name: "State", value: network.connectionState,
                  color: network.isConnected ? "#41b987" : "#db4a37" },
                { name: "Connectivity", value: network.connectivity },
                { name: "Hostname", value: network.hostname }
            ]
        }

        CustomBubbleTable {
            width: (parent.width - 24) / 2
            title: "Primary connection"
            rows: [
                { name: "Type", value: page.primary ? page.primary.type : "" },
                { name: "Interface", value: page.primary ? page.primary.interface : "" },
                { name: "IPv4 Address", value: page.primary && page.primary.ipv4 ? page.primary.ipv4.address : "" },
                { name: "Netmask", value: page.primary && page.primary.ipv4 ? page.primary.ipv4.mask : "" },
                { name: "Gateway", value: page.primary && page.primary.ipv4 ? page.primary.ipv4.gateway : "" },
                { name: "DNS", value: page.primary && page.primary.ipv4 ? page.primary.ipv4.dns0 : "" }
            ]
        }
    }
}

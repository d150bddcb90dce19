import QtQuick 2.7
import QtQuick.Controls 2.0
import "../../controls"

// The Ethernet interface's stored configuration: automatic or manual.
Flickable {
    id: page
    objectName: "EthernetConfigPage"
    property string title: "Ethernet"
    readonly property var ethernet: network.ethernet
    readonly property string ipPattern: "^((25[0-5]|(2[0-4]|1\\d|[1-9]|)\\d)\\.?\\b){4}$"

    contentHeight: content.height + 300
    clip: true
    ScrollIndicator.vertical: ScrollIndicator {}

    // The first failing check's message, or "" when the form may be saved.
    function validate(method, address, mask, gateway, dns0, dns1) {
        if (method !== "manual")
            return ""
        if (address === "")
            return "IPv4 address cannot be empty in 'manual' mode"
        if (mask === "")
            return "IPv4 netmask cannot be empty in 'manual' mode"
        var re = new RegExp(ipPattern)
        var fields = [[address, "IPv4 address"], [mask, "IPv4 netmask"], [gateway, "IPv4 gateway"],
                      [dns0, "IPv4 DNS #0"], [dns1, "IPv4 DNS #1"]]
        for (var i = 0; i < fields.length; ++i) {
            if (fields[i][0] !== "" && !re.test(fields[i][0]))
                return fields[i][1] + " is not a valid IP address"
        }
        return ""
    }

    function save() {
        var error = validate(method.currentText, address.text, mask.text, gateway.text, dns0.text, dns1.text)
        if (error !== "") {
            popup.show("Ethernet", error)
            return false
        }
        ethernet.config.address = address.text
        ethernet.config.mask = mask.text
        ethernet.config.gateway = gateway.text
        ethernet.config.dns0 = dns0.text
        ethernet.config.dns1 = dns1.text
        ethernet.save()
        if (page.StackView.view)
            page.StackView.view.replace("Network.qml", { currentTab: 1 })
        return true
    }

    Column {
        id: content
        x: 24
        y: 16
        width: 600
        spacing: 10

        Row {
            spacing: 16
            Label {
                width: 160
                height: method.height
                verticalAlignment: Text.AlignVCenter
                text: "Mode"
                font.pixelSize: 16
            }
            ComboBox {
                id: method
                objectName: "methodBox"
                width: 200
                model: ["auto", "manual"]
                currentIndex: page.ethernet.method === "manual" ? 1 : 0
                onActivated: page.ethernet.method = currentText
            }
        }

        TextBox { id: address; objectName: "addressField"; width: parent.width; label: "IPv4 Address"; text: page.ethernet.config.address }
        TextBox { id: mask; objectName: "maskField"; width: parent.width; label: "Netmask"; text: page.ethernet.config.mask }
        TextBox { id: gateway; objectName: "gatewayField"; width: parent.width; label: "Gateway"; text: page.ethernet.config.gateway }
        TextBox { id: dns0; objectName: "dns0Field"; width: parent.width; label: "DNS #0"; text: page.ethernet.config.dns0 }
        TextBox { id: dns1; objectName: "dns1Field"; width: parent.width; label: "DNS #1"; text: page.ethernet.config.dns1 }

        Row {
            spacing: 16
            CustomButton {
                objectName: "saveButton"
                text: "Save"
                onClicked: page.save()
            }
            CustomButton {
                objectName: "backButton"
                text: "Back"
                color: "#9e9e9e"
                onClicked: {
                    if (page.StackView.view)
                        page.StackView.view.replace("Network.qml", { currentTab: 1 })
                }
            }
        }
    }

    CustomPopup {
        id: popup
        objectName: "ethernetPopup"
        parent: page
    }
}

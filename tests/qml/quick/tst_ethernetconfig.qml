import QtQuick 2.7
import QtTest 1.1

// The Ethernet form's checks before it saves.
// Events reach the items of the window that holds the test.
Item {
    id: root
    width: 1024
    height: 600

    TestCase {
        id: testCase
        name: "EthernetConfig"
        when: windowShown

        Component {
            id: pageComponent
            Loader {
                width: 1024
                height: 600
                source: "qrc:/qml/screens/settings/EthernetConfig.qml"
            }
        }

        function makePage() {
            var loader = createTemporaryObject(pageComponent, root)
            verify(loader && loader.item, "the page loads")
            return loader.item
        }

        function test_validate_data() {
            return [
                { tag: "auto ignores the fields", method: "auto", fields: ["", "", "x", "", ""], error: "" },
                { tag: "manual, complete", method: "manual",
                  fields: ["192.168.1.20", "255.255.255.0", "192.168.1.1", "8.8.8.8", "1.1.1.1"], error: "" },
                { tag: "manual, only address and mask", method: "manual",
                  fields: ["10.0.0.2", "255.0.0.0", "", "", ""], error: "" },
                { tag: "empty address", method: "manual", fields: ["", "255.255.255.0", "", "", ""],
                  error: "IPv4 address cannot be empty in 'manual' mode" },
                { tag: "empty address before empty mask", method: "manual", fields: ["", "", "", "", ""],
                  error: "IPv4 address cannot be empty in 'manual' mode" },
                { tag: "empty mask", method: "manual", fields: ["10.0.0.2", "", "", "", ""],
                  error: "IPv4 netmask cannot be empty in 'manual' mode" },
                { tag: "address out of range", method: "manual", fields: ["256.1.1.1", "255.0.0.0", "", "", ""],
                  error: "IPv4 address is not a valid IP address" },
                { tag: "address with leading zero", method: "manual", fields: ["10.0.0.02", "255.0.0.0", "", "", ""],
                  error: "IPv4 address is not a valid IP address" },
                { tag: "address with three parts", method: "manual", fields: ["10.0.2", "255.0.0.0", "", "", ""],
                  error: "IPv4 address is not a valid IP address" },
                { tag: "address with a name", method: "manual", fields: ["router", "255.0.0.0", "", "", ""],
                  error: "IPv4 address is not a valid IP address" },
                { tag: "mask", method: "manual", fields: ["10.0.0.2", "255.255.255.", "", "", ""],
                  error: "IPv4 netmask is not a valid IP address" },
                { tag: "gateway", method: "manual", fields: ["10.0.0.2", "255.0.0.0", "10.0.0.300", "", ""],
                  error: "IPv4 gateway is not a valid IP address" },
                { tag: "dns 0", method: "manual", fields: ["10.0.0.2", "255.0.0.0", "10.0.0.1", "8.8.8", ""],
                  error: "IPv4 DNS #0 is not a valid IP address" },
                { tag: "dns 1", method: "manual", fields: ["10.0.0.2", "255.0.0.0", "10.0.0.1", "8.8.8.8", "1.1.1.1.1"],
                  error: "IPv4 DNS #1 is not a valid IP address" },
                { tag: "first failure wins", method: "manual", fields: ["10.0.0.2", "x", "y", "", ""],
                  error: "IPv4 netmask is not a valid IP address" }
            ]
        }

        function test_validate(data) {
            var page = makePage()
            var f = data.fields
            compare(page.validate(data.method, f[0], f[1], f[2], f[3], f[4]), data.error)
        }

        // Saving in manual mode with an empty address shows the message and
        // stores nothing.
        function test_saveRefusesEmptyAddress() {
            var page = makePage()
            var method = findChild(page, "methodBox")
            method.currentIndex = 1
            compare(method.currentText, "manual")
            var address = findChild(page, "addressField")
            address.text = ""
            findChild(page, "maskField").text = "255.255.255.0"
            var before = network.ethernet.config.mask
            mouseClick(findChild(page, "saveButton"))
            var popup = findChild(page, "ethernetPopup")
            tryCompare(popup, "opened", true, 2000)
            compare(popup.message, "IPv4 address cannot be empty in 'manual' mode")
            compare(network.ethernet.config.mask, before)
        }
    }
}

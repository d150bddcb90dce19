import QtQuick 2.7
import QtTest 1.1

// The Login page's number pad, PIN field and LOGIN button, against the
// manager's settings access.
// Events reach the items of the window that holds the test.
Item {
    id: root
    width: 1024
    height: 600

    TestCase {
        id: testCase
        name: "LoginPad"
        when: windowShown

        Component {
            id: loginComponent
            Item {
                width: 1024
                height: 600
                Loader {
                    id: loader
                    objectName: "loader"
                    anchors.fill: parent
                    source: "qrc:/qml/screens/settings/Login.qml"
                }
                property alias page: loader.item
            }
        }

        SignalSpy { id: granted; target: manager; signalName: "settingsAccessGranted" }
        SignalSpy { id: denied; target: manager; signalName: "settingsAccessDenied" }
        SignalSpy { id: moves; signalName: "xChanged" }

        function makePage() {
            var holder = createTemporaryObject(loginComponent, root)
            verify(holder && holder.page, "the Login page loads")
            return holder.page
        }

        function tap(page, key) {
            var name = key === "\u2190" ? "back" : key
            var item = findChild(page, "key_" + name)
            verify(item, "key " + key)
            mouseClick(item)
        }

        function typeKeys(page, keys) {
            for (var i = 0; i < keys.length; ++i)
                tap(page, keys[i])
        }

        function cleanup() {
            manager.settingsLogoutRequest()
            granted.clear()
            denied.clear()
        }

        function test_keys_data() {
            return [
                { tag: "digits", keys: ["1", "2", "3"], typed: "123" },
                { tag: "delete last", keys: ["1", "2", "\u2190"], typed: "1" },
                { tag: "delete on empty", keys: ["\u2190"], typed: "" },
                { tag: "clear", keys: ["4", "5", "CLR"], typed: "" },
                { tag: "clear then type", keys: ["4", "CLR", "0", "7"], typed: "07" },
                { tag: "every digit", keys: ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0"], typed: "1234567890" }
            ]
        }

        function test_keys(data) {
            var page = makePage()
            typeKeys(page, data.keys)
            var pad = findChild(page, "numberPad")
            compare(pad.text, data.typed)
            var field = findChild(page, "pinText")
            // A grey placeholder until a digit is typed, then one dot per digit.
            compare(field.text, data.typed === "" ? "Pin" : data.typed.replace(/./g, "\u25CF"))
            compare(findChild(page, "loginButton").enabled, data.typed !== "")
        }

        function test_pin_data() {
            return [
                { tag: "configured", pin: "8642", granted: true },
                { tag: "one digit more", pin: "86421", granted: false },
                { tag: "last digit missing", pin: "864", granted: false },
                { tag: "leading zero", pin: "08642", granted: false },
                { tag: "other", pin: "1111", granted: false }
            ]
        }

        function test_pin(data) {
            manager.screen = "Login"
            var page = makePage()
            typeKeys(page, data.pin.split(""))
            mouseClick(findChild(page, "loginButton"))
            if (data.granted) {
                tryCompare(granted, "count", 1, 2000)
                tryCompare(manager, "screen", "Settings", 2000)
                compare(denied.count, 0)
            } else {
                tryCompare(denied, "count", 1, 2000)
                compare(granted.count, 0)
                compare(manager.screen, "Login")
                // The typed PIN is cleared and the field shakes, then rests.
                compare(findChild(page, "numberPad").text, "")
                verify(findChild(page, "shake").running)
                moves.target = findChild(page, "pinField")
                moves.clear()
                tryCompare(findChild(page, "shake"), "running", false, 2000)
                compare(findChild(page, "pinField").x, 0)
                // Out to +10, to -10 and back, twice.
                verify(moves.count >= 6, "the field moved " + moves.count + " times")
            }
        }

        function test_hidingClearsTheField() {
            var page = makePage()
            typeKeys(page, ["5", "5"])
            page.visible = false
            compare(findChild(page, "numberPad").text, "")
            page.visible = true
            typeKeys(page, ["5"])
            page.visible = false
            page.visible = true
            compare(findChild(page, "numberPad").text, "")
        }
    }
}

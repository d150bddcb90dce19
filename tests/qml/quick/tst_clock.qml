import QtQuick 2.7
import QtTest 1.1

// The clock's hidden entry to the settings area.
// Events reach the items of the window that holds the test.
Item {
    id: root
    width: 1024
    height: 600

    TestCase {
        id: testCase
        name: "ClockGesture"
        when: windowShown

        Component {
            id: headerComponent
            Loader {
                width: 1024
                height: 120
                source: "qrc:/qml/controls/Header.qml"
            }
        }

        SignalSpy { id: magic; signalName: "magic" }

        function makeClock() {
            var loader = createTemporaryObject(headerComponent, root)
            verify(loader && loader.item, "the header loads")
            var clock = findChild(loader.item, "clock")
            verify(clock)
            magic.clear()
            magic.target = clock
            return clock
        }

        function test_taps_data() {
            return [
                { tag: "one", taps: 1, fires: 0 },
                { tag: "two", taps: 2, fires: 0 },
                { tag: "three", taps: 3, fires: 1 },
                { tag: "five", taps: 5, fires: 1 }
            ]
        }

        function test_taps(data) {
            var clock = makeClock()
            for (var i = 0; i < data.taps; ++i)
                mouseClick(clock)
            // Counted when the second after the first press ends.
            compare(magic.count, 0)
            tryCompare(findChild(clock, "pressWindow"), "running", false, 2000)
            compare(magic.count, data.fires)
            compare(clock.presses, 0)
        }

        // Presses in two separate seconds do not add up.
        function test_tapsInTwoWindows() {
            var clock = makeClock()
            mouseClick(clock)
            mouseClick(clock)
            tryCompare(findChild(clock, "pressWindow"), "running", false, 2000)
            mouseClick(clock)
            tryCompare(findChild(clock, "pressWindow"), "running", false, 2000)
            compare(magic.count, 0)
        }

        function test_pressAndHold() {
            var clock = makeClock()
            mousePress(clock)
            tryCompare(magic, "count", 1, 3000)
            mouseRelease(clock)
            // The hold ends the press window: nothing is left to count.
            compare(findChild(clock, "pressWindow").running, false)
            compare(clock.presses, 0)
            compare(magic.count, 1)
        }

        function test_timeAndDate() {
            var clock = makeClock()
            var now = new Date()
            compare(findChild(clock, "clockDate").text, Qt.formatDate(now, "dd-MM-yyyy"))
            verify(/^\d\d:\d\d$/.test(findChild(clock, "clockTime").text))
        }

        // Through the window's header: the gesture opens the PIN pad.
        function test_gestureOpensAndClosesLogin() {
            var loader = createTemporaryObject(headerComponent, root)
            loader.item.magic.connect(manager.setMaintenanceScreen)
            var clock = findChild(loader.item, "clock")
            manager.screen = "Busy"
            for (var i = 0; i < 3; ++i)
                mouseClick(clock)
            tryCompare(manager, "screen", "Login", 3000)
            tryCompare(findChild(clock, "pressWindow"), "running", false, 2000)
            // The second gesture closes the pad, here in a lane in error.
            compare(terminal.state, 3)
            for (var j = 0; j < 3; ++j)
                mouseClick(clock)
            tryVerify(function() { return manager.screen !== "Login" }, 3000)
            verify(manager.screen === "OutOfOrder" || manager.screen === "InitPage", manager.screen)
        }
    }
}

import QtQuick 2.7
import QtQuick.Controls 2.0
import "../../controls"

// The event log, newest first, grouped by day, with name and period filters.
Item {
    id: page
    objectName: "EventLogPage"
    property string title: "Event Log"

    Row {
        id: filters
        x: 16
        y: 8
        spacing: 12

        TextField {
            id: search
            objectName: "searchField"
            width: 360
            placeholderText: "Search"
            inputMethodHints: Qt.ImhNoAutoUppercase
            onTextChanged: eventLogManager.applyFilter(text)
        }
        ComboBox {
            objectName: "severityBox"
            width: 220
            model: ["Critical", "Warning", "All messages"]
            currentIndex: 2
        }
        ComboBox {
            objectName: "periodBox"
            width: 220
            model: ["All history", "Last hour", "Last 2 hours", "Today", "Yesterday", "Last week", "Last month"]
            onActivated: eventLogManager.applyFilterPeriod(currentText)
        }
    }

    ListView {
        id: list
        objectName: "eventList"
        anchors.top: filters.bottom
        anchors.topMargin: 8
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        model: eventLogManager.data
        delegate: Column {
            width: ListView.view.width
            readonly property string day: Qt.formatDate(modelData.timestamp, "yyyy-MM-dd")
            readonly property bool firstOfDay: index === 0
                || Qt.formatDate(list.model[index - 1].timestamp, "yyyy-MM-dd") !== day

            Rectangle {
                visible: parent.firstOfDay
                width: parent.width
                height: 32
                color: "#f2f2f2"
                Label {
                    x: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: Qt.formatDate(modelData.timestamp, "dddd, dd MMMM yyyy")
                    font.pixelSize: 14
                    font.bold: true
                    color: "#112D63"
                }
            }
            MessageRowItem {
                width: parent.width
                title: modelData.name
                description: modelData.description
                timestamp: modelData.timestamp
            }
        }
    }
}

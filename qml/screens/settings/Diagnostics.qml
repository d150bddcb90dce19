import QtQuick 2.7
import QtQuick.Controls 2.0

// Self-test: peripherals on the first sub-page, card tests and operator
// checks on the second.
Item {
    id: page
    objectName: "DiagnosticsPage"
    property string title: "Diagnostics"
    property alias currentPage: pages.currentIndex

    SwipeView {
        id: pages
        objectName: "diagnosticsPages"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: indicator.top
        clip: true

        PeripheralDiagnostics {}
        CardDiagnostics {
            onReportClosed: {
                if (page.StackView.view)
                    page.StackView.view.pop(null)
            }
        }
    }

    Row {
        id: indicator
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 4
        spacing: 16
        height: 40

        Button {
            objectName: "previousPage"
            text: "<"
            flat: true
            enabled: pages.currentIndex > 0
            onClicked: pages.currentIndex--
        }
        Label {
            objectName: "pageCounter"
            anchors.verticalCenter: parent.verticalCenter
            text: (pages.currentIndex + 1) + " / " + pages.count
            font.pixelSize: 16
        }
        Button {
            objectName: "nextPage"
            text: ">"
            flat: true
            enabled: pages.currentIndex < pages.count - 1
            onClicked: pages.currentIndex++
        }
    }
}

import QtQuick 2.7
import QtQuick.Controls 2.0
import "../../controls"

// Software update: versions, progress, check and install.
Item {
    id: page
    objectName: "UpdatePage"
    property string title: "Update"
    readonly property var update: manager.update

    function statusColor(status) {
        if (status === "Ready to install" || status === "Up to date")
            return "#41b987"
        if (status.indexOf("rror") >= 0 || status.indexOf("ail") >= 0)
            return "#db4a37"
        return "#112D63"
    }

    Column {
        x: 24
        y: 24
        width: page.width - 48
        spacing: 16

        Row {
            spacing: 16
            Label { width: 200; text: "Status"; font.pixelSize: 18 }
            Label {
                objectName: "updateStatus"
                text: page.update.status
                color: page.statusColor(page.update.status)
                font.pixelSize: 18
                font.bold: true
            }
        }
        Row {
            spacing: 16
            Label { width: 200; text: "Current version"; font.pixelSize: 16 }
            Label { text: page.update.current !== "" ? page.update.current : "None"; font.pixelSize: 16 }
        }
        Row {
            spacing: 16
            Label { width: 200; text: "Pending version"; font.pixelSize: 16 }
            Label { text: page.update.pending !== "" ? page.update.pending : "None"; font.pixelSize: 16 }
        }
        ProgressBar {
            objectName: "updateProgress"
            width: parent.width
            from: 0
            to: 100
            value: page.update.progressPercent
        }
        Label {
            width: parent.width
            text: page.update.progressMessage
            font.pixelSize: 14
            elide: Text.ElideRight
        }
        Row {
            spacing: 16
            CustomButton {
                objectName: "checkButton"
                text: "Check"
                onClicked: page.update.check()
            }
            CustomButton {
                objectName: "installButton"
                text: "Install"
                enabled: page.update.status === "Ready to install"
                onClicked: page.update.install()
            }
        }
    }
}

import QtQuick 2.7
import QtQuick.Controls 2.0
import QtQuick.Controls.Material 2.0

MessageScreen {
    objectName: "Busy"
    plateVisible: manager.plate !== ""
    plateTitle: manager.dynTr + qsTr("License Plate")
    message: manager.message

    icon: BusyIndicator {
        running: visible
        width: 96
        height: 96
        Material.accent: "#009FDF"
    }
}

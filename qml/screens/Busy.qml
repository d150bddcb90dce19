import QtQuick 2.7
import QtQuick.Controls 2.0
import QtQuick.Controls.Material 2.0

MessageScreen {
    objectName: "Busy"
    messageName: "busyMessage"
    plateVisible: manager.plate !== ""
    plateTitle: manager.dynTr + qsTr("License Plate")
    // A message stored before the translation was installed is translated here.
    message: manager.dynTr + qsTranslate("GUIManager", manager.message)

    icon: BusyIndicator {
        running: visible
        width: 96
        height: 96
        Material.accent: "#009FDF"
    }
}

import QtQuick 2.7
import "../controls"

MessageScreen {
    objectName: "Success"
    plateVisible: true
    plateTitle: manager.dynTr + qsTr("License Plate")
    // A message stored before the translation was installed is translated here.
    message: manager.dynTr + qsTranslate("GUIManager", manager.message)

    icon: ImageBox {
        width: 150
        height: 150
        color: "#41b987"
        source: "qrc:/qml/images/Icons/valid.svg"
    }
}

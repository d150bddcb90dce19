import QtQuick 2.7
import "../controls"

MessageScreen {
    objectName: "ErrorScreen"
    message: manager.dynTr + qsTr("Transaction error")
    detail: manager.dynTr + qsTranslate("GUIManager", manager.message)

    icon: ImageBox {
        width: 150
        height: 150
        color: "#db4a37"
        source: "qrc:/qml/images/Icons/invalid.svg"
    }
}

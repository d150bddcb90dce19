import QtQuick 2.7
import "../controls"

MessageScreen {
    objectName: "OutOfOrder"
    message: manager.dynTr + qsTr("Out-of-order")
    detail: terminal.reason

    icon: ImageBox {
        width: 150
        height: 150
        color: "#db4a37"
        source: "qrc:/qml/images/Icons/warning.svg"
    }
}

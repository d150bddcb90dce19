import QtQuick 2.7
import "../controls"

MessageScreen {
    objectName: "CollectScreen"
    plateVisible: manager.plate !== ""
    plateTitle: manager.dynTr + qsTr("Rear License Plate")
    message: manager.dynTr + qsTr("Insert your card")

    icon: ImageBox {
        width: 96
        height: 96
        color: "#112D63"
        source: "qrc:/qml/images/Icons/chevron-down.svg"
    }
}

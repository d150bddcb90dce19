import QtQuick 2.7
import "../controls"

MessageScreen {
    objectName: "DispenseScreen"
    plateVisible: manager.plate !== ""
    plateTitle: manager.dynTr + qsTr("Front License Plate")
    message: manager.dynTr + qsTr("Press button to issue card")

    icon: ImageBox {
        width: 96
        height: 96
        color: "#112D63"
        source: "qrc:/qml/images/Icons/chevron-down.svg"
    }
}

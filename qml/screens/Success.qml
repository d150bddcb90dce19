import QtQuick 2.7
import "../controls"

MessageScreen {
    objectName: "Success"
    plateVisible: true
    plateTitle: manager.dynTr + qsTr("License Plate")
    message: manager.message

    icon: ImageBox {
        width: 150
        height: 150
        color: "#41b987"
        source: "qrc:/qml/images/Icons/valid.svg"
    }
}

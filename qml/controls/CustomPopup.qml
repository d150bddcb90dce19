import QtQuick 2.7
import QtQuick.Controls 2.0
import QtQuick.Controls.Material 2.0

// A 400 x 200 message box, taller when it shows an image. As a dialog
// it offers Yes and No and tells which was pressed.
Popup {
    id: popup
    objectName: "customPopup"

    property string title: ""
    property string message: ""
    property string imageSource: ""
    property bool dialog: false

    signal yes()
    signal no()

    modal: true
    focus: true
    closePolicy: dialog ? Popup.NoAutoClose : Popup.CloseOnPressOutside | Popup.CloseOnEscape
    width: 400
    // Room for the 200 x 200 image under the message.
    height: imageSource !== "" ? 440 : 200
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    padding: 16

    Column {
        anchors.fill: parent
        spacing: 8

        Label {
            width: parent.width
            visible: popup.title !== ""
            text: popup.title
            font.pixelSize: 20
            font.bold: true
            elide: Text.ElideRight
        }
        Label {
            objectName: "popupMessage"
            width: parent.width
            text: popup.message
            wrapMode: Text.Wrap
            font.pixelSize: 16
            maximumLineCount: 4
            elide: Text.ElideRight
        }
        Image {
            objectName: "popupImage"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: popup.imageSource !== ""
            width: 200
            height: 200
            sourceSize.width: 200
            sourceSize.height: 200
            source: popup.imageSource
            fillMode: Image.PreserveAspectFit
        }
    }

    Row {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        spacing: 8
        visible: popup.dialog

        Button {
            objectName: "popupNo"
            text: manager.dynTr + qsTr("No")
            flat: true
            onClicked: {
                popup.close()
                popup.no()
            }
        }
        Button {
            objectName: "popupYes"
            text: manager.dynTr + qsTr("Yes")
            highlighted: true
            onClicked: {
                popup.close()
                popup.yes()
            }
        }
    }

    Button {
        objectName: "popupClose"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: !popup.dialog
        text: "Close"
        flat: true
        onClicked: popup.close()
    }

    // Shows a message box; `image` is optional.
    function show(titleText, messageText, image) {
        popup.dialog = false
        popup.title = titleText
        popup.message = messageText
        popup.imageSource = image ? image : ""
        popup.open()
    }

    // Shows the Yes/No dialog.
    function ask(titleText, messageText) {
        popup.dialog = true
        popup.title = titleText
        popup.message = messageText
        popup.imageSource = ""
        popup.open()
    }
}

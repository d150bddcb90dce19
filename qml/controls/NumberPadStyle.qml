import QtQuick 2.7

// Sizes and colours of the number pad's keys.
QtObject {
    property int keyWidth: 96
    property int keyHeight: 64
    property int spacing: 10
    property int fontSize: 28
    property color keyColor: "#f2f2f2"
    property color pressedColor: "#cceef7"
    property color borderColor: "#00ADD7"
    property color textColor: "#112D63"
}

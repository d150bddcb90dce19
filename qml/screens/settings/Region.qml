import QtQuick 2.7
import QtQuick.Controls 2.0
import "../../controls"

// Language, time zone and time synchronisation.
Flickable {
    id: page
    objectName: "RegionPage"
    property string title: "Region"
    readonly property var locales: ["en_US", "en_IE", "el_GR"]
    readonly property var sampleLocale: Qt.locale(manager.language)
    property date now: new Date()

    contentHeight: content.height + 48
    clip: true
    ScrollIndicator.vertical: ScrollIndicator {}

    Component.onCompleted: terminal.clock.refresh()

    Timer {
        interval: 1000
        running: page.visible
        repeat: true
        onTriggered: page.now = new Date()
    }

    Column {
        id: content
        x: 24
        y: 24
        width: page.width - 48
        spacing: 16

        Row {
            spacing: 16
            Label {
                width: 200
                height: localeBox.height
                verticalAlignment: Text.AlignVCenter
                text: "Language"
                font.pixelSize: 16
            }
            ComboBox {
                id: localeBox
                objectName: "localeBox"
                width: 220
                model: page.locales
                currentIndex: Math.max(0, page.locales.indexOf(manager.language))
                onActivated: manager.language = page.locales[index]
            }
            Image {
                objectName: "flag"
                height: localeBox.height - 12
                width: height * 1.5
                anchors.verticalCenter: localeBox.verticalCenter
                sourceSize.width: width
                sourceSize.height: height
                source: manager.language === "el_GR" ? "qrc:/qml/images/Flags/gr.png" : "qrc:/qml/images/Flags/uk.png"
            }
            Label {
                objectName: "nativeLanguage"
                height: localeBox.height
                verticalAlignment: Text.AlignVCenter
                text: page.sampleLocale.nativeLanguageName
                font.pixelSize: 16
            }
        }

        Row {
            spacing: 16
            Label {
                width: 200
                text: "Currency"
                font.pixelSize: 16
            }
            Label {
                text: Number(1234.5).toLocaleCurrencyString(page.sampleLocale)
                font.pixelSize: 16
            }
        }

        Row {
            spacing: 16
            Label {
                width: 200
                text: "Date and time"
                font.pixelSize: 16
            }
            Label {
                text: page.now.toLocaleString(page.sampleLocale, Locale.ShortFormat)
                font.pixelSize: 16
            }
        }

        Row {
            spacing: 16
            Label {
                width: 200
                height: zoneBox.height
                verticalAlignment: Text.AlignVCenter
                text: "Time zone"
                font.pixelSize: 16
            }
            ComboBox {
                id: zoneBox
                objectName: "timezoneBox"
                width: 360
                model: terminal.clock.timezones
                currentIndex: terminal.clock.timezones.indexOf(terminal.clock.timezone)
                onActivated: terminal.clock.timezone = terminal.clock.timezones[index]
            }
        }

        TextBox {
            id: ntpServer
            objectName: "ntpServer"
            width: 576
            labelWidth: 200
            label: "NTP server"
            text: terminal.clock.ntpServer
            field.inputMethodHints: Qt.ImhNoAutoUppercase
            field.onEditingFinished: {
                if (ntpServer.text !== terminal.clock.ntpServer)
                    terminal.clock.ntpServer = ntpServer.text
            }
        }

        Row {
            spacing: 24
            Switch {
                objectName: "ntpActive"
                text: "NTP Active"
                font.pixelSize: 16
                checked: terminal.clock.ntpEnabled
                onClicked: terminal.clock.ntpEnabled = checked
            }
            Row {
                spacing: 8
                anchors.verticalCenter: parent.verticalCenter
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 16
                    height: 16
                    radius: 8
                    color: terminal.clock.ntpSynced ? "#41b987" : "#db4a37"
                }
                Label {
                    text: "NTP Synced"
                    font.pixelSize: 16
                }
            }
            CustomButton {
                objectName: "ntpSync"
                text: "NTP SYNC"
                onClicked: terminal.clock.ntpSync()
            }
        }
    }
}

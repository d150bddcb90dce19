#pragma once

#include <QObject>
#include <QString>

#include <qrcodegen/qrcodegen.hpp>

// Turns a text into the SVG image of its QR code. Keeps no state.
class QrCodeGenerator : public QObject
{
    Q_OBJECT

public:
    explicit QrCodeGenerator(QObject* parent = nullptr);

    // The QR code of the text's UTF-8 bytes as SVG; empty (and logged) when
    // the text does not fit in any QR code.
    QString generateSvgQr(const QString& text, quint16 border, qrcodegen::QrCode::Ecc ecl) const;
    QString toSvgString(const qrcodegen::QrCode& code, quint16 border) const;
};

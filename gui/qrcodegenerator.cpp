/*
 * Turns a text into an SVG QR code. generateSvgQr encodes the text's UTF-8 bytes with the
 * qrcodegen library at the given error-correction level, and toSvgString draws the resulting
 * module grid as one SVG path of unit squares on a white background, shifted inward by the
 * quiet-zone border. Neither method reads or changes member state.
 */
#include "gui/qrcodegenerator.h"

#include <QDebug>

#include <stdexcept>

QrCodeGenerator::QrCodeGenerator(QObject* parent)
    : QObject(parent)
{
}

QString QrCodeGenerator::generateSvgQr(const QString& text, quint16 border, qrcodegen::QrCode::Ecc ecl) const
{
    // Kept in a named local so the pointer handed to encodeText stays valid for the whole call.
    const QByteArray utf8 = text.toUtf8();
    try {
        return toSvgString(qrcodegen::QrCode::encodeText(utf8.constData(), ecl), border);
    } catch (const std::length_error& e) {
        // Texts of the device's own making; one too long for the largest
        // code must not take the program down.
        qCritical().noquote().nospace() << "[QrCodeGenerator] ERROR: Text does not fit in a QR code : " << e.what();
        // An empty string tells the caller there is no image; the exception goes no further than
        // this method.
        return QString();
    }
}

QString QrCodeGenerator::toSvgString(const qrcodegen::QrCode& code, quint16 border) const
{
    const int size = code.getSize();
    // Side of the square viewBox in modules, a border on each side: a 21-module code with border 4
    // gives 29.
    const int n = size + 2 * int(border);
    QString svg;
    svg.reserve(400 + size * size * 8);
    svg += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    svg += QStringLiteral("<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                          "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">");
    svg += QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 %1 %1\" "
                          "stroke=\"none\">")
               .arg(n);
    svg += QStringLiteral("<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>");
    svg += QStringLiteral("<path d=\"");
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (!code.getModule(x, y))
                continue;
            if (x != 0 || y != 0)
                svg += QLatin1Char(' ');
            // Each dark module becomes a 1x1 square moved by the border: module (2,3) with border
            // 4 becomes M6,7h1v1h-1z.
            svg += QLatin1Char('M') + QString::number(x + border) + QLatin1Char(',') + QString::number(y + border)
                + QLatin1String("h1v1h-1z");
        }
    }
    svg += QStringLiteral("\" fill=\"#000000\"/>");
    svg += QStringLiteral("</svg>");
    return svg;
}

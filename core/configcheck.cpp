#include "core/configcheck.h"

#include "core/config.h"
#include "core/utils.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

#include <climits>
#include <cmath>

namespace
{

// An empty value of these means "not set": no camera, no barrier, no back
// office, no service bus, no broker login.
bool mayBeUnset(const QString& key)
{
    static const QStringList keys {
        QStringLiteral("cameras/alpr1"), QStringLiteral("cameras/alpr2"), QStringLiteral("cameras/ccr1"),
        QStringLiteral("cameras/ccr2"),  QStringLiteral("barrier/url"),   QStringLiteral("card-bo/url"),
        QStringLiteral("esb/url"),       QStringLiteral("mqtt/username"), QStringLiteral("mqtt/password"),
    };
    return keys.contains(key);
}

bool isText(const QVariant& value)
{
    return value.userType() == QMetaType::QString;
}

bool isNumber(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// A whole number within [min, max] given as a number.
bool wholeNumber(const QVariant& value, double min, double max, qint64* out)
{
    if (!isNumber(value))
        return false;
    if (value.userType() == QMetaType::ULongLong || value.userType() == QMetaType::ULong) {
        const qulonglong n = value.toULongLong();
        if (double(n) > max)
            return false;
        *out = qint64(n);
        return true;
    }
    if (value.userType() == QMetaType::Double || value.userType() == QMetaType::Float) {
        const double d = value.toDouble();
        if (!std::isfinite(d) || std::floor(d) != d || d < min || d > max)
            return false;
        *out = qint64(d);
        return true;
    }
    const qint64 n = value.toLongLong();
    if (double(n) < min || double(n) > max)
        return false;
    *out = n;
    return true;
}

// Bytes the value would take in the file, as far as it can grow.
qint64 size(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::QString:
        // Cheap bound first: a character is at most three UTF-8 bytes.
        if (value.toString().size() * 3 <= ConfigCheck::MaxTextBytes)
            return value.toString().size();
        return value.toString().toUtf8().size();
    case QMetaType::QByteArray:
        return value.toByteArray().size();
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact).size();
    default:
        return 0;
    }
}

QString integerRefusal(const QVariant& value, qint64* number)
{
    if (isText(value)) {
        bool ok = false;
        *number = value.toString().toInt(&ok);
        return ok ? QString() : QStringLiteral("not a whole number");
    }
    if (!wholeNumber(value, INT_MIN, INT_MAX, number))
        return QStringLiteral("not a whole number within range");
    return QString();
}

QString booleanRefusal(QVariant* value)
{
    if (value->userType() == QMetaType::Bool)
        return QString();
    // A peer may send a switch as the number 0 or 1; stored as a boolean,
    // so it is published and written as one.
    qint64 number = 0;
    if (wholeNumber(*value, 0, 1, &number)) {
        *value = number == 1;
        return QString();
    }
    if (isText(*value)) {
        // What readers take as false is only "false", "0" and empty: any
        // other text would read as true.
        static const QStringList words {QStringLiteral("true"), QStringLiteral("false"), QStringLiteral("1"),
                                        QStringLiteral("0")};
        if (words.contains(value->toString().toLower()))
            return QString();
    }
    return QStringLiteral("not true or false");
}

QString textRefusal(QVariant* value)
{
    if (isText(*value))
        return QString();
    qint64 number = 0;
    // A peer may send a text of digits (an identifier, a numeric password)
    // as a JSON number. 2^53: the largest whole number it holds exactly.
    if (wholeNumber(*value, -9007199254740992.0, 9007199254740992.0, &number)) {
        // As text: a floating-point value would read as "1e+04".
        *value = QString::number(number);
        return QString();
    }
    return QStringLiteral("not a text");
}

bool isTopicKey(const QString& key)
{
    return key == QLatin1String("mqtt/base") || key.startsWith(QLatin1String("topics/"));
}

// The ranges: only where a bad value cuts the terminal off.
QString rangeRefusal(const QString& key, const QVariant& value)
{
    if (key == QLatin1String("mqtt/port")) {
        const int port = value.toInt();
        if (port < 1 || port > 65535)
            return QStringLiteral("not a port number 1-65535");
    } else if (key == QLatin1String("mqtt/host")) {
        if (value.toString().trimmed().isEmpty())
            return QStringLiteral("empty");
    } else if (isTopicKey(key)) {
        const QString topic = value.toString();
        if (topic.isEmpty())
            return QStringLiteral("empty");
        if (topic.contains(QLatin1Char('+')) || topic.contains(QLatin1Char('#')) || topic.contains(QChar(0)))
            return QStringLiteral("not a topic name: holds a wildcard or NUL");
    } else if (key == QLatin1String("gui/settingsPin")) {
        static const QRegularExpression pin(QStringLiteral("^[0-9]{1,%1}$").arg(ConfigCheck::MaxPinDigits));
        if (!pin.match(value.toString()).hasMatch())
            return QStringLiteral("not 1 to %1 digits").arg(ConfigCheck::MaxPinDigits);
    }
    return QString();
}

} // namespace

ConfigCheck::Verdict ConfigCheck::check(const QString& key, const QVariant& value, const QVariant& typical)
{
    // A JSON null may come as a null pointer: stored as no value, as the
    // settings file writes it.
    Verdict verdict {value.userType() == QMetaType::Nullptr ? QVariant() : value, QString()};

    if (size(verdict.value) > MaxTextBytes) {
        verdict.refusal = QStringLiteral("longer than %1 bytes").arg(MaxTextBytes);
        return verdict;
    }
    // A key without a default keeps any value, as it always did.
    if (!typical.isValid())
        return verdict;

    if (!verdict.value.isValid()) {
        if (!mayBeUnset(key))
            verdict.refusal = QStringLiteral("no value");
        return verdict;
    }

    qint64 number = 0;
    switch (typical.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        verdict.refusal = integerRefusal(value, &number);
        break;
    case QMetaType::Bool:
        verdict.refusal = booleanRefusal(&verdict.value);
        break;
    case QMetaType::QString:
        verdict.refusal = textRefusal(&verdict.value);
        break;
    default:
        break;
    }
    if (verdict.refusal.isEmpty())
        verdict.refusal = rangeRefusal(key, verdict.value);
    return verdict;
}

QString ConfigCheck::shown(const QString& key, const QVariant& value)
{
    if (!value.isValid() || value.userType() == QMetaType::Nullptr)
        return QStringLiteral("null");
    // The configuration's own masking decides what is secret.
    const QVariant masked = Config::maskedValue(key, value);
    switch (masked.userType()) {
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        return Utils::excerpt(QJsonDocument::fromVariant(masked).toJson(QJsonDocument::Compact));
    default:
        return Utils::excerpt(masked.toString().toUtf8());
    }
}

#include "core/httprequestparser.h"

#include <QList>
#include <QRegularExpression>

HttpRequestParser::Status HttpRequestParser::feed(const QByteArray& data)
{
    const int scannedBefore = m_buffer.size();
    m_buffer.append(data);

    if (m_headerEnd < 0) {
        // Only the new bytes (and the three before them, which may start a
        // terminator) need a look: the earlier ones held none.
        const int from = qMax(0, scannedBefore - 3);
        const int limit = qMin(m_buffer.size(), MaxHeaderSize + 4);
        const QByteArray head = QByteArray::fromRawData(m_buffer.constData(), limit);
        const int crlf = head.indexOf("\r\n\r\n", from);
        const int lf = head.indexOf("\n\n", from);
        // The earlier of the two ends the header, so a blank line inside the
        // body is never taken for the end of a header ended the other way.
        int end = -1;
        if (crlf >= 0 && (lf < 0 || crlf < lf)) {
            end = crlf;
            m_bodyOffset = crlf + 4;
        } else if (lf >= 0) {
            end = lf;
            m_bodyOffset = lf + 2;
        }
        if (end < 0) {
            if (m_buffer.size() > MaxHeaderSize + 3)
                return fail(QStringLiteral("Request header exceeds %1 bytes").arg(MaxHeaderSize));
            return Status::Incomplete;
        }
        if (end > MaxHeaderSize)
            return fail(QStringLiteral("Request header exceeds %1 bytes").arg(MaxHeaderSize));
        m_headerEnd = end;

        // The first Content-Length line counts; a value that is no number
        // counts as 0.
        qint64 length = 0;
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        for (const QByteArray& raw : lines) {
            const QByteArray line = raw.trimmed().toLower();
            if (line.startsWith("content-length:")) {
                bool ok = false;
                length = line.mid(15).trimmed().toLongLong(&ok);
                if (!ok)
                    length = 0;
                break;
            }
        }
        if (length <= 0)
            return fail(QStringLiteral("Request without a positive Content-Length"));
        if (length > MaxBodySize)
            return fail(
                QStringLiteral("Request body of %1 bytes exceeds %2 bytes").arg(length).arg(MaxBodySize));
        m_contentLength = int(length);
    }

    if (m_buffer.size() - m_bodyOffset < m_contentLength) {
        return Status::Incomplete;
    }

    // Blanks within the first line only: a method alone on its line must not
    // take a header for its target.
    static const QRegularExpression requestLine(QStringLiteral("^(\\w+)[ \\t]+([^\\s?]+)"));
    // constData() is NUL-terminated: the text ends at the first NUL byte.
    const QByteArray header = m_buffer.left(m_headerEnd);
    const QRegularExpressionMatch match = requestLine.match(QString::fromUtf8(header.constData()));
    m_hasRequest = match.hasMatch();
    m_method = m_hasRequest ? match.captured(1) : QString();
    m_path = m_hasRequest ? match.captured(2) : QString();
    m_body = m_hasRequest ? m_buffer.mid(m_bodyOffset, m_contentLength) : QByteArray();
    m_error.clear();

    m_buffer.clear();
    m_headerEnd = -1;
    m_bodyOffset = 0;
    m_contentLength = 0;
    return Status::Complete;
}

void HttpRequestParser::reset()
{
    m_buffer = QByteArray();
    m_headerEnd = -1;
    m_bodyOffset = 0;
    m_contentLength = 0;
    m_hasRequest = false;
    m_method.clear();
    m_path.clear();
    m_body = QByteArray();
    m_error.clear();
}

HttpRequestParser::Status HttpRequestParser::fail(const QString& error)
{
    reset();
    m_error = error;
    return Status::Invalid;
}

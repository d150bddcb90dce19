#pragma once

#include <QByteArray>
#include <QString>

// Gathers the bytes of one pushed HTTP request: the header block, ended by an
// empty line, and exactly Content-Length bytes of body. Only the request line
// and the Content-Length header are looked at. One parser per connection.
//
// The parser refuses what a camera never sends and what would let a peer
// hold memory: a header block above MaxHeaderSize, a body above MaxBodySize,
// and a header without a positive Content-Length.
class HttpRequestParser
{
public:
    enum class Status {
        Incomplete, // waiting for more bytes
        Complete,   // one request consumed; see hasRequest()
        Invalid,    // refused; see errorString(). Drop the connection.
    };

    static constexpr int MaxHeaderSize = 64 * 1024;
    static constexpr int MaxBodySize = 16 * 1024 * 1024;

    // Adds received bytes. After Complete or Invalid the buffer is empty and
    // the next bytes start a new request; bytes beyond the body are dropped.
    Status feed(const QByteArray& data);

    // After Complete: whether the request line read "<method> <target>".
    bool hasRequest() const { return m_hasRequest; }
    QString method() const { return m_method; }
    // The target up to the first "?" (the query is dropped).
    QString path() const { return m_path; }
    QByteArray body() const { return m_body; }

    // After Invalid: why the request was refused.
    QString errorString() const { return m_error; }

    // Bytes held for the request in progress.
    int bufferedBytes() const { return m_buffer.size(); }

    void reset();

private:
    Status fail(const QString& error);

    QByteArray m_buffer;
    int m_headerEnd = -1;
    int m_bodyOffset = 0;
    int m_contentLength = 0;

    bool m_hasRequest = false;
    QString m_method;
    QString m_path;
    QByteArray m_body;
    QString m_error;
};

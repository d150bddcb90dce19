#pragma once

// One fuzz input through the request parser, with the checks that must hold
// for any input. Shared by the libFuzzer target and the corpus test of the
// normal suite. A failed check aborts.

#include "core/httprequestparser.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace httprequestcheck
{

inline void require(bool condition)
{
    if (!condition)
        std::abort();
}

struct Outcome {
    HttpRequestParser::Status status = HttpRequestParser::Status::Incomplete;
    bool hasRequest = false;
    QString method;
    QString path;
    QByteArray body;
};

inline Outcome feedInPieces(const QByteArray& input, int pieceSize)
{
    HttpRequestParser parser;
    Outcome outcome;
    for (int at = 0; at < input.size(); at += pieceSize) {
        outcome.status = parser.feed(input.mid(at, pieceSize));
        // Never more than a header block and a body held.
        require(parser.bufferedBytes() <=
                HttpRequestParser::MaxHeaderSize + 4 + HttpRequestParser::MaxBodySize + pieceSize);
        if (outcome.status == HttpRequestParser::Status::Invalid) {
            require(!parser.errorString().isEmpty());
            require(parser.bufferedBytes() == 0);
            return outcome;
        }
        if (outcome.status == HttpRequestParser::Status::Complete) {
            require(parser.bufferedBytes() == 0);
            outcome.hasRequest = parser.hasRequest();
            outcome.method = parser.method();
            outcome.path = parser.path();
            outcome.body = parser.body();
            if (outcome.hasRequest) {
                require(!outcome.method.isEmpty());
                require(!outcome.path.isEmpty());
                require(!outcome.path.contains(QLatin1Char('?')));
                require(outcome.body.size() > 0 && outcome.body.size() <= HttpRequestParser::MaxBodySize);
            }
            return outcome; // a connection carries one request
        }
    }
    return outcome;
}

// The input first whole, then in pieces whose size comes from its first
// byte: the outcome must not depend on how the bytes were split.
inline void checkOne(const uint8_t* data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    const Outcome whole = feedInPieces(input, qMax(1, input.size()));
    const int piece = size > 0 ? 1 + data[0] % 7 : 1;
    const Outcome split = feedInPieces(input, piece);
    require(whole.status == split.status);
    require(whole.hasRequest == split.hasRequest);
    require(whole.method == split.method);
    require(whole.path == split.path);
    require(whole.body == split.body);
}

} // namespace httprequestcheck

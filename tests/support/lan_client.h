#pragma once

// A raw HTTP/1.1 client over loopback sockets for the LAN server's tests and demo checks:
// it sends exactly the bytes it is given and reads the answer until the server closes, so
// tests see what went over the wire (HEAD without a body, refused oversized bodies).
// Blocking: call it off the UI loop (exchangeAsync does), since the server answers there.

#include <QByteArray>
#include <QList>
#include <QPair>

#include <optional>

namespace qv::test {

struct RawReply {
    bool answered = false; // a status line arrived
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case
    QByteArray body;                              // everything after the header block
    QByteArray raw;

    std::optional<QByteArray> header(const QByteArray& lowerName) const;
};

// "METHOD path HTTP/1.1" with Host, Connection: close, the extra header lines, and a
// Content-Length when there is a body.
QByteArray requestBytes(const QByteArray& method, const QByteArray& path, const QList<QByteArray>& headerLines = {},
                        const QByteArray& body = {});

// Sends the bytes to 127.0.0.1:port, then reads until the server closes or timeoutMs passes.
RawReply exchange(int port, const QByteArray& bytes, int timeoutMs = 30000);

// Sends a chunked POST of totalBytes (chunks of chunkBytes, each byte 'a'), stopping when
// the server stops reading, then reads the answer.
RawReply sendChunked(int port, const QByteArray& path, qint64 totalBytes, qint64 chunkBytes = 64 * 1024,
                     int timeoutMs = 10000);

// exchange on another thread, while this thread's event loop runs.
RawReply exchangeAsync(int port, const QByteArray& bytes, int timeoutMs = 30000);

// A connected socket to 127.0.0.1:port that has sent the bytes and is left open; -1 on failure.
int openAndSend(int port, const QByteArray& bytes);
// Reads from such a socket until it closes or timeoutMs passes, and closes it.
RawReply readAndClose(int socket, int timeoutMs = 5000);

// Parses an answer read from the wire.
RawReply parseReply(const QByteArray& raw);

} // namespace qv::test

/*
 * Each call here opens its own loopback socket, and a failure travels as a descriptor of -1 that
 * readAndClose turns into an empty reply, so callers look at answered instead of handling errors.
 * exchange is openAndSend followed by readAndClose, sendChunked writes its body piece by piece
 * before the same read, and exchangeAsync runs exchange on a pool thread. Whoever holds a
 * descriptor owns it: the failing paths close it themselves, and readAndClose closes it after the
 * last read.
 */
#include "support/lan_client.h"

#include <QtConcurrent>

#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace qv::test {

namespace {

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the data, so the pointer and the remaining size move on by what was
// taken. MSG_NOSIGNAL makes a peer that has already closed show up as an error here, where SIGPIPE
// would end the whole process.
bool sendAll(int fd, const char* data, qint64 size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}

QByteArray readUntilClosed(int fd, int timeoutMs) {
    QByteArray raw;
    // One deadline covers the whole read, so a server that trickles bytes cannot stretch it: each
    // poll gets only the time left. A timeout, an error and a normal close all return what has
    // arrived so far.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[16384];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        raw.append(buffer, static_cast<qsizetype>(got));
    }
    return raw;
}

} // namespace

// The comparison is exact, which works because parseReply stores names in lower case. When a
// header is repeated, the first one wins.
std::optional<QByteArray> RawReply::header(const QByteArray& lowerName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerName)
            return value;
    }
    return std::nullopt;
}

QByteArray requestBytes(const QByteArray& method, const QByteArray& path, const QList<QByteArray>& headerLines,
                        const QByteArray& body) {
    QByteArray bytes = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const QByteArray& line : headerLines)
        bytes += line + "\r\n";
    if (!body.isEmpty())
        bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return bytes + "\r\n" + body;
}

RawReply parseReply(const QByteArray& raw) {
    RawReply reply;
    reply.raw = raw;
    // Without the blank line that ends the headers the reply stays unanswered with status 0, but
    // raw still holds what came.
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0 || !raw.startsWith("HTTP/1."))
        return reply;
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() drops.
    // "HTTP/1.1 404 Not Found" then gives 404 as its second part.
    const QList<QByteArray> lines = raw.left(end).split('\n');
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    reply.answered = statusLine.size() >= 2;
    reply.status = reply.answered ? statusLine[1].toInt() : 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Only the first colon separates, so a value may hold more of them; a line without a name
        // before the colon is skipped.
        if (colon > 0)
            reply.headers.append({lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed()});
    }
    reply.body = raw.mid(end + 4);
    return reply;
}

int openAndSend(int port, const QByteArray& bytes) {
    const int fd = connectLoopback(port);
    if (fd >= 0 && !sendAll(fd, bytes.constData(), bytes.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

RawReply readAndClose(int socket, int timeoutMs) {
    if (socket < 0)
        return {};
    const QByteArray raw = readUntilClosed(socket, timeoutMs);
    ::close(socket);
    return parseReply(raw);
}

RawReply exchange(int port, const QByteArray& bytes, int timeoutMs) {
    return readAndClose(openAndSend(port, bytes), timeoutMs);
}

RawReply sendChunked(int port, const QByteArray& path, qint64 totalBytes, qint64 chunkBytes, int timeoutMs) {
    const int fd = connectLoopback(port);
    if (fd < 0)
        return {};
    const QByteArray head = "POST " + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n";
    bool open = sendAll(fd, head.constData(), head.size());
    // The size line is hexadecimal: 65536 bytes are announced as 10000.
    const QByteArray chunk =
        QByteArray::number(chunkBytes, 16) + "\r\n" + QByteArray(static_cast<qsizetype>(chunkBytes), 'a') + "\r\n";
    // Only whole chunks go out: a total of 150000 with chunks of 65536 sends two, 131072 bytes.
    for (qint64 sent = 0; open && sent + chunkBytes <= totalBytes; sent += chunkBytes)
        open = sendAll(fd, chunk.constData(), chunk.size());
    // The empty chunk ends the body. After a failed send it is left out, but the answer is still
    // read, since the server may have refused before the body was complete.
    if (open)
        sendAll(fd, "0\r\n\r\n", 5);
    return readAndClose(fd, timeoutMs);
}

// The outer wait is five seconds longer than the read's own limit, so a slow server ends in a
// partial reply and not in a failed wait.
RawReply exchangeAsync(int port, const QByteArray& bytes, int timeoutMs) {
    return waitFor(QtConcurrent::run([=] { return exchange(port, bytes, timeoutMs); }), timeoutMs + 5000);
}

} // namespace qv::test

#pragma once

// Plain keep-alive HTTP over loopback sockets for the benchmarks that play tablets: no client
// library between the measurement and the server.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qv::bench {

// A connected TCP socket to 127.0.0.1:port with Nagle's delay off; -1 when refused.
inline int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

// Sends one keep-alive request and reads its whole answer into buffer; false when the
// exchange fails or the answer is not 200.
inline bool oneRequest(int fd, const std::string& request, std::string& buffer) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    buffer.clear();
    char chunk[65536];
    // The head is looked for until found, then only the body's length is awaited: a reply of
    // megabytes is not searched again at every chunk.
    size_t end = std::string::npos;
    size_t length = 0;
    for (;;) {
        if (end == std::string::npos) {
            end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto at = buffer.find("Content-Length: ");
                length = at == std::string::npos || at > end ? 0 : std::stoul(buffer.substr(at + 16, 20));
            }
        }
        if (end != std::string::npos && buffer.size() >= end + 4 + length)
            return buffer.compare(0, 12, "HTTP/1.1 200") == 0;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(got));
    }
}

} // namespace qv::bench

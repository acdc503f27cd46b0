/*
 * Speaks HTTP/1.1 over plain loopback sockets, without altering the request text. rawRequest()
 * composes the text, sends it on a new RawConnection and lets receive() collect and split the
 * reply. Since the end of the reply is the end of the connection, the composed request asks for
 * "Connection: close"; text sent directly through send() needs the same for receive() to return
 * promptly. The remaining functions bind sockets just to obtain a free port or a socket file.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kes::test {

std::string RawReply::header(std::string const& name) const {
    auto const found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

RawConnection::RawConnection(int port) : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (descriptor_.get() < 0) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
    timeval limit{30, 0};
    ::setsockopt(descriptor_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(descriptor_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved first, since building the message may change it.
        int const error = errno;
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(error));
    }
}

bool RawConnection::send(std::string_view bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // The kernel may accept just part of the bytes, hence the loop. MSG_NOSIGNAL turns a
        // closed peer into an error return instead of a SIGPIPE that would end the test program.
        auto const n = ::send(descriptor_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The descriptor stays open, so a thread still using it cannot end up on an unrelated file that
// reused its number.
void RawConnection::shutdown() { ::shutdown(descriptor_.get(), SHUT_RDWR); }

RawReply RawConnection::receive() {
    std::string raw;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(descriptor_.get(), buffer, sizeof buffer, 0)) > 0) raw.append(buffer, static_cast<std::size_t>(n));
    // An error after some bytes arrived, such as a reset or the timeout, is tolerated: what was
    // received is still parsed.
    if (n < 0 && raw.empty()) throw std::runtime_error(std::string("no reply: ") + std::strerror(errno));
    auto const end = raw.find("\r\n\r\n");
    if (end == std::string::npos) throw std::runtime_error("no reply head: " + raw);
    RawReply reply;
    reply.head = raw.substr(0, end);
    // The four bytes skipped are the blank line's CRLF CRLF. The body is kept as received, so
    // chunked framing would remain in it.
    reply.body = raw.substr(end + 4);
    std::istringstream head(reply.head);
    std::string line, version;
    std::getline(head, line);
    std::istringstream(line) >> version >> reply.status;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto const colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto const value = line.find_first_not_of(' ', colon + 1);
        // For "Content-Length: 5" the colon is at 14 and the value starts at 16, giving
        // "content-length" and "5". A repeated header keeps its last value.
        reply.headers[name] = value == std::string::npos ? std::string() : line.substr(value);
    }
    return reply;
}

std::string rawRequestText(std::string const& method, std::string const& target, std::string const& headers,
                           std::string const& body) {
    // No Content-Length is added; a request with a body needs it in `headers`.
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

RawReply rawRequest(int port, std::string const& method, std::string const& target, std::string const& headers,
                    std::string const& body) {
    RawConnection connection(port);
    // A service that stops reading part way may still have answered: read what it said.
    connection.send(rawRequestText(method, target, headers, body));
    return connection.receive();
}

int unusedLoopbackPort() {
    Descriptor const descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 in the zeroed address makes bind pick a free port, which getsockname then reads back.
    if (::bind(descriptor.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(descriptor.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no loopback port");
    return ntohs(address.sin_port);
}

void makeSocketFile(std::filesystem::path const& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating null, so a length equal to the array's size is
    // already too long for the strcpy below.
    if (path.string().size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path.string());
    std::strcpy(address.sun_path, path.c_str());
    Descriptor const descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // bind creates the file, and closing the socket does not remove it. A path that already exists
    // makes bind fail.
    if (::bind(descriptor.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int const error = errno;
        throw std::runtime_error("bind " + path.string() + ": " + std::strerror(error));
    }
}

} // namespace kes::test

/*
 * Serves scripted HTTP replies to tests over a real loopback socket. One thread accepts
 * connections and gives each its own worker, which reads a single request, logs it, runs the
 * handler registered for its path and closes. Handlers write through a connection object that can
 * throttle, pause, reset or wait on a gate the test controls. The listener, open sockets, routes
 * and log are shared between threads, with one mutex for all but the listener. Blocking steps work
 * in short slices and watch a stop flag, so that the destructor can join every thread.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>

namespace kes::test {

namespace {

// The longest a waiting step goes without looking at the stop flag, and so roughly what each wait
// can add to the server's shutdown.
constexpr auto slice = std::chrono::milliseconds(50);
// Reading stops at 1 MiB without the blank line that ends a head, so a client that never sends it
// cannot grow the buffer for ever.
constexpr std::size_t headLimit = 1 << 20;

// Handles ASCII only, independent of the locale, which is enough for header names.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Text of only spaces and tabs gives an empty string. A carriage return is dropped at the end but
// not at the start.
std::string trim(std::string_view text) {
    auto const first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto const last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// Waits for readable data in short slices so that a stopping server is noticed.
// Returns false on end of stream, error or stop.
bool receiveSome(int socket, std::string& buffer, std::atomic<bool> const& stopping,
                 std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    while (!stopping.load() && std::chrono::steady_clock::now() < deadline) {
        pollfd descriptor{socket, POLLIN, 0};
        int const ready = ::poll(&descriptor, 1, static_cast<int>(slice.count()));
        // An interrupted call is no failure: going back to the loop condition also checks the stop
        // flag and the deadline again.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) continue;
        char chunk[65536];
        ssize_t const n = ::recv(socket, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the client closed its side. The caller gets false for that as for an error,
        // and the buffer keeps what came before.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

// Expects the head with the line break of its last line still attached. For "GET /a?b=1 HTTP/1.1"
// the target is "/a?b=1" and the path "/a". A request line without two spaces gives nullopt, while
// a header line without a colon is skipped.
std::optional<HttpRequest> parseHead(std::string_view head) {
    HttpRequest request;
    auto const lineEnd = head.find("\r\n");
    auto const requestLine = head.substr(0, lineEnd);
    auto const firstSpace = requestLine.find(' ');
    auto const secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) return std::nullopt;
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // Without a question mark find() gives npos, and the path is the whole target.
    request.path = request.target.substr(0, request.target.find('?'));
    for (auto position = lineEnd + 2; position < head.size();) {
        auto end = head.find("\r\n", position);
        if (end == std::string_view::npos) end = head.size();
        auto const line = head.substr(position, end - position);
        position = end + 2;
        auto const colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return request;
}

std::string_view reason(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}


} // namespace

// Reads a single range: "bytes=0-99" gives 0 and 99, "bytes=100-" gives 100 and no end. Refused
// are a suffix such as "bytes=-5", whose first number is empty, a reversed pair, and a list such
// as "bytes=0-1,4-5", because the second number must use up all the remaining text.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> rangeOf(std::string_view value) {
    constexpr std::string_view prefix = "bytes=";
    if (!value.starts_with(prefix)) return std::nullopt;
    value.remove_prefix(prefix.size());
    auto const dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto const number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        std::uint64_t n = 0;
        auto const [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The end pointer has to reach the last character, otherwise "12abc" would pass as 12. A
        // number too large for 64 bits is refused through the error code.
        if (digits.empty() || code != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return n;
    };
    auto const first = number(value.substr(0, dash));
    if (!first) return std::nullopt;
    if (dash + 1 == value.size()) return std::pair{*first, std::optional<std::uint64_t>()};
    auto const last = number(value.substr(dash + 1));
    if (!last || *last < *first) return std::nullopt;
    return std::pair{*first, last};
}

// Returns the first match when a header is repeated.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (auto const& [key, value] : headers)
        if (equalsIgnoringCase(key, name)) return value;
    return std::nullopt;
}

// The flag stays set, so a handler arriving after the release passes without waiting.
void Gate::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

// Returns false when no handler arrives within the timeout, so a test can fail instead of hanging.
bool Gate::waitUntilReached(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reached_; });
}

// Marks the arrival once and wakes the test, then waits a limited time for the release. Callers
// repeat it: a false result only means that the time is up, and the arrival is remembered.
bool Gate::arriveAndWait(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    if (!reached_) {
        reached_ = true;
        changed_.notify_all();
    }
    return changed_.wait_for(lock, duration, [&] { return released_; });
}

bool HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (stopping_.load()) return false;
        // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
        // that has gone away into an error result; otherwise SIGPIPE would end the test process.
        ssize_t const n = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool HttpConnection::sendThrottled(std::string_view bytes, std::uint64_t bytesPerSecond) {
    if (bytesPerSecond == 0) return send(bytes);
    // Sends about twenty pieces a second. At 100000 bytes per second that is 5000 bytes every 50
    // ms; at 10 it is the minimum of one byte every 100 ms. The minimum keeps a rate below 20 from
    // giving empty pieces and an endless loop.
    auto const piece = std::max<std::uint64_t>(1, bytesPerSecond / 20);
    auto const interval = std::chrono::milliseconds(piece * 1000 / bytesPerSecond);
    while (!bytes.empty()) {
        auto const part = bytes.substr(0, piece);
        if (!send(part)) return false;
        bytes.remove_prefix(part.size());
        // No pause follows the last piece, so the reply ends as soon as its bytes are out.
        if (!bytes.empty() && !pause(interval)) return false;
    }
    return true;
}

bool HttpConnection::pause(std::chrono::milliseconds duration) {
    auto const until = std::chrono::steady_clock::now() + duration;
    while (!stopping_.load()) {
        auto const now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(slice, until - now));
    }
    return false;
}

void HttpConnection::reset() {
    // A linger of zero makes close() send RST and drop whatever is unsent.
    ::linger const abort{1, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    // Tells serve() to leave out the half-close and the draining, so that the socket is closed at
    // once and the client sees the reset.
    reset_ = true;
}

// Waits in slices, because the gate knows nothing of the server stopping. False means the server
// is going down and the handler should return without replying.
bool HttpConnection::wait(Gate& gate) {
    while (!stopping_.load())
        if (gate.arriveAndWait(slice)) return true;
    return false;
}

namespace {

std::string httpHead(int status, std::vector<std::pair<std::string, std::string>> const& headers,
                     std::size_t contentLength) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
    for (auto const& [name, value] : headers) text += name + ": " + value + "\r\n";
    // Each response ends its connection, matching serve(), which handles one request per socket.
    return text + "Content-Length: " + std::to_string(contentLength) + "\r\nConnection: close\r\n\r\n";
}

} // namespace

std::string httpResponse(int status, std::string_view body,
                         std::vector<std::pair<std::string, std::string>> const& headers) {
    return httpHead(status, headers, body.size()) + std::string(body);
}

HttpHandler respond(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    // The reply is built once, when the route is set up, and sent unchanged for each request.
    return [text = httpResponse(status, body, headers)](HttpRequest const&, HttpConnection& connection) {
        connection.send(text);
    };
}

HttpHandler serveBytes(std::string content, ServeOptions options) {
    return [content = std::move(content), options](HttpRequest const& request, HttpConnection& connection) {
        auto const size = std::to_string(content.size());
        std::uint64_t start = 0, end = content.size();
        std::vector<std::pair<std::string, std::string>> headers;
        int status = 200;
        if (auto const range = request.header("Range")) {
            auto const asked = rangeOf(*range);
            if (!asked) {
                connection.send(httpResponse(400, "unsupported range"));
                return;
            }
            // A start at or past the end gets 416 with the real size. This also covers empty
            // content, so the size minus one computed below cannot wrap around.
            if (asked->first >= content.size()) {
                connection.send(httpResponse(416, {}, {{"Content-Range", "bytes */" + size}}));
                return;
            }
            start = asked->first;
            // Turns the inclusive last byte into an exclusive end and cuts it to the content. For
            // 1000 bytes, "bytes=900-" and "bytes=900-5000" both give 900 to 1000, announced as
            // "bytes 900-999/1000".
            end = std::min<std::uint64_t>(asked->second.value_or(content.size() - 1) + 1, content.size());
            status = 206;
            headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) +
                                                      "/" + size);
        }
        std::string_view body(content);
        body = body.substr(start, end - start);
        if (!connection.send(httpHead(status, headers, body.size()))) return;
        auto const sendPart = [&](std::string_view part) {
            return connection.sendThrottled(part, options.bytesPerSecond);
        };
        // The head already promised the full length, so a client held here sees a download stopped
        // midway. The count starts at the beginning of the requested range, and a value beyond the
        // body sends all of it before the gate.
        if (options.pauseAfter) {
            auto const before = body.substr(0, *options.pauseAfter);
            if (!sendPart(before)) return;
            body.remove_prefix(before.size());
            if (options.gate && !connection.wait(*options.gate)) return;
        }
        sendPart(body);
    };
}

HttpServer::HttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("test server: socket failed");
    int const yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back, so servers in
    // parallel tests do not collide.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the listener and port are ready, because the loop uses the listener at
    // once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
    // The order matters. Once the acceptor has been joined, no new sockets or workers can appear;
    // then the open sockets are shut down, and the workers are joined after the mutex is released,
    // since each one needs it to take its socket off the list.
    stopping_ = true;
    acceptor_.join();
    {
        // Wakes handlers blocked in send() towards a client that stopped reading.
        std::lock_guard lock(mutex_);
        for (int socket : open_) ::shutdown(socket, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
}

std::string HttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::route(std::string path, HttpHandler handler) {
    std::lock_guard lock(mutex_);
    // Registering a path again replaces its handler, for later requests only.
    routes_[std::move(path)] = std::move(handler);
}

std::vector<LoggedRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void HttpServer::clearRequests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void HttpServer::acceptLoop() {
    while (!stopping_.load()) {
        pollfd descriptor{listener_, POLLIN, 0};
        // Times out regularly so that the stop flag is seen even when no client connects.
        if (::poll(&descriptor, 1, static_cast<int>(slice.count())) <= 0) continue;
        int const socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        // Held while both lists grow, so a worker that finishes at once still finds its socket in
        // the open list.
        std::lock_guard lock(mutex_);
        open_.push_back(socket);
        workers_.emplace_back([this, socket] { serve(socket); });
    }
}

// Handles one connection from the first byte to the close. Failures are thrown to reach the common
// ending below, where the socket leaves the open list whatever happened.
void HttpServer::serve(int socket) {
    bool reset = false;
    try {
        std::string buffer;
        std::size_t headEnd;
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos && buffer.size() < headLimit)
            if (!receiveSome(socket, buffer, stopping_)) throw std::runtime_error("no request");
        if (headEnd == std::string::npos) throw std::runtime_error("head too large");
        // Keeps the line break after the last header, so that the parser finds an end of line even
        // when the request has no headers at all.
        auto request = parseHead(std::string_view(buffer).substr(0, headEnd + 2));
        HttpConnection connection(socket, stopping_);
        if (!request) {
            connection.send(httpResponse(400));
            throw std::runtime_error("bad request line");
        }
        std::size_t length = 0;
        // A value that is not a number throws and ends the connection without a reply.
        if (auto const value = request->header("Content-Length")) length = std::stoull(*value);
        request->body = buffer.substr(headEnd + 4);
        auto const expect = request->header("Expect");
        // Some clients hold back a body until they get this interim reply. It is left out when the
        // whole body has already arrived with the head.
        if (expect && equalsIgnoringCase(*expect, "100-continue") && request->body.size() < length)
            connection.send("HTTP/1.1 100 Continue\r\n\r\n");
        while (request->body.size() < length)
            if (!receiveSome(socket, request->body, stopping_)) throw std::runtime_error("short body");
        // Drops bytes beyond the declared length; only one request is read per connection.
        request->body.resize(length);

        HttpHandler handler;
        {
            std::lock_guard lock(mutex_);
            // Logged once the body is complete and before any reply, so a test whose client has
            // its answer will find the request here, including one for an unknown path.
            log_.push_back({request->method, request->path, request->header("Range"), request->header("User-Agent"),
                            request->header("Cache-Control"), request->header("Content-Type"), request->body});
            // Copies the handler and runs it after the lock is released; a handler waiting at a
            // gate would otherwise block other connections and requests().
            if (auto const found = routes_.find(request->path); found != routes_.end()) handler = found->second;
        }
        if (handler)
            handler(*request, connection);
        else
            connection.send(httpResponse(404, "Not Found"));
        reset = connection.wasReset();
    } catch (std::exception const&) {
        // A broken request or a failing handler only ends this connection.
    }
    // Half-close, then let the client finish reading before the socket goes,
    // so that a close with unread input does not reset what was sent.
    if (!reset) {
        ::shutdown(socket, SHUT_WR);
        std::string rest;
        // Drains for at most two seconds, so a client that never closes cannot keep the worker
        // alive.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (receiveSome(socket, rest, stopping_, deadline)) rest.clear();
    }
    // The socket is taken off the list and closed under the same lock. Otherwise the destructor
    // could shut down a descriptor number that the system had already given to something else.
    std::lock_guard lock(mutex_);
    open_.erase(std::find(open_.begin(), open_.end(), socket));
    ::close(socket);
}

} // namespace kes::test

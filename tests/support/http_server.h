// A scriptable HTTP/1.1 server on 127.0.0.1 for tests of the transport and of
// installation.
//
// Each route (exact path, any method) maps to a handler that gets the parsed
// request and writes raw bytes to the connection, so a test can misbehave in
// any way a real server might: interim responses, lone line feeds, wrong
// Content-Range, oversized bodies, redirects, pauses mid-body, early close.
// serveBytes() covers the ordinary case of a file with byte ranges.
//
// Every connection gets its own thread and is closed when its handler
// returns (one request per connection). A request carrying
// "Expect: 100-continue" gets the interim answer before its body is read, as
// real servers do. Unknown paths get 404. The destructor stops and joins
// everything, releasing handlers that wait on a Gate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kes::test {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // target without its query
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
    std::string body;

    // Value of the first header of that name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// What the request log keeps of each request, in arrival order.
struct LoggedRequest {
    std::string method;
    std::string path;
    std::optional<std::string> range;
    std::optional<std::string> userAgent;
    std::optional<std::string> cacheControl;
    std::optional<std::string> contentType;
    std::string body;
};

// A point where a handler waits until the test lets it go on. Shared with the
// server through a shared_ptr so either may be destroyed first.
class Gate {
public:
    // Lets every current and future waiter go on.
    void release();
    // Blocks until some handler has reached the gate; false after the timeout.
    bool waitUntilReached(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Used by the server: marks the gate reached and waits up to `slice`;
    // true once released.
    bool arriveAndWait(std::chrono::milliseconds slice);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
};

class HttpConnection {
public:
    HttpConnection(int socket, std::atomic<bool> const& stopping) : socket_(socket), stopping_(stopping) {}
    HttpConnection(HttpConnection const&) = delete;
    HttpConnection& operator=(HttpConnection const&) = delete;

    // Sends the bytes as they are; false once the peer is gone or the server stops.
    bool send(std::string_view bytes);
    // Sends at about `bytesPerSecond` in small pieces.
    bool sendThrottled(std::string_view bytes, std::uint64_t bytesPerSecond);
    // Sleeps, cut short when the server stops; false then.
    bool pause(std::chrono::milliseconds duration);
    // Waits until the gate is released; false when the server stops first.
    bool wait(Gate& gate);
    bool stopping() const { return stopping_.load(); }
    // Ends the connection with a TCP reset instead of a close once the
    // handler returns, as a middlebox that drops a connection does.
    void reset();
    bool wasReset() const { return reset_; }

private:
    int socket_;
    std::atomic<bool> const& stopping_;
    bool reset_ = false;
};

using HttpHandler = std::function<void(HttpRequest const&, HttpConnection&)>;

struct ServeOptions {
    std::uint64_t bytesPerSecond = 0;         // 0: as fast as possible
    std::optional<std::uint64_t> pauseAfter;  // body bytes sent before waiting on `gate`
    std::shared_ptr<Gate> gate;
};

// A complete response: status line with a generic reason, the extra headers,
// Content-Length, Connection: close, then the body.
std::string httpResponse(int status, std::string_view body = {},
                         std::vector<std::pair<std::string, std::string>> const& headers = {});

// Answers every request with that exact response.
HttpHandler respond(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {});

// Serves `content` as a file: 200 with the whole of it, or for a single
// "Range: bytes=N-" or "bytes=N-M" 206 with Content-Range (416 when N is past
// the end).
HttpHandler serveBytes(std::string content, ServeOptions options = {});

// A Range header's "bytes=N-" or "bytes=N-M": the first byte and, for a
// closed range, the last; nothing for any other form.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> rangeOf(std::string_view value);

class HttpServer {
public:
    HttpServer();
    HttpServer(HttpServer const&) = delete;
    HttpServer& operator=(HttpServer const&) = delete;
    ~HttpServer();

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(std::string_view path = {}) const;

    // Adds or replaces the handler of `path`.
    void route(std::string path, HttpHandler handler);

    std::vector<LoggedRequest> requests() const;
    void clearRequests();

private:
    void acceptLoop();
    void serve(int socket);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, HttpHandler> routes_;
    std::vector<LoggedRequest> log_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace kes::test

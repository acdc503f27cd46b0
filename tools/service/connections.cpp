#include "connections.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace kes::service {

using Limits = ConnectionLimits;
using Clock = std::chrono::steady_clock;

namespace {

// After a final answer, what the client still sends is read and dropped for
// a moment, so that closing does not reset the connection before the client
// has read the answer.
constexpr std::chrono::seconds lingerTime{1};
constexpr std::size_t lingerBytes = 1024 * 1024;
// Room for the chunk sizes and trailers around a chunked body.
constexpr std::size_t chunkFraming = 64 * 1024;

constexpr char headTooLarge[] = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char headTooSlow[] = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// At the connection bound: the client learns to come back rather than seeing a bare close.
constexpr char busy[] = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 45\r\nConnection: close\r\n\r\n"
                        "Service occupé, réessayez dans un instant.\n";
// A connection that has sent nothing for this long is not a client of a burst
// whose request is on its way: it may be closed to make room.
constexpr std::chrono::seconds silentTime{1};

} // namespace

// A client connection: between requests it belongs to the watching thread,
// with a whole request head to a worker.
struct Connection {
    Descriptor descriptor;
    std::atomic<std::size_t>& open;
    std::string received;           // bytes not yet handed to httplib
    std::size_t scanned = 0;        // prefix of `received` known to hold no end of head
    std::size_t lines = 0;          // line ends in that prefix
    Clock::time_point since;        // start of the current wait
    bool started = false;           // the next request has begun to arrive
    std::uint64_t skipping = 0;     // unread body bytes of the last request, dropped as they come
    bool closing = false;           // answered for the last time; waiting for the client to close
    std::size_t dropped = 0;        // bytes dropped while closing
    std::size_t served = 0;
    bool refused = false;           // answered 503 at the bound; held apart from the bound

    Connection(Descriptor d, std::atomic<std::size_t>& count)
        : descriptor(std::move(d)), open(count), since(Clock::now()) { ++open; }
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    // Closed before it leaves the count, which bounds the descriptors held.
    ~Connection() {
        descriptor = Descriptor();
        --open;
    }

    // No further request: the client gets the end of the stream after what it was sent.
    void close(char const* answer = nullptr) {
        if (answer) (void)!::send(descriptor.get(), answer, std::strlen(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(descriptor.get(), SHUT_WR);
        closing = true;
        since = Clock::now();
        received.clear();
        scanned = lines = 0;
        skipping = 0;
    }

    Clock::time_point deadline() const {
        if (closing) return since + lingerTime;
        if (started || skipping > 0) return since + Limits::headTime;
        return since + Limits::idleTime;
    }
};

namespace {

// Whether closing it now costs a client nothing it asked for.
bool evictable(Connection const& c, Clock::time_point now) {
    if (c.refused) return false;
    return c.closing || (!c.started && c.skipping == 0 && (c.served > 0 || now - c.since >= silentTime));
}

// The request head at the start of a connection's received bytes, as far as
// the connection's own handling needs it: httplib reads it again in full.
struct Head {
    enum class State { partial, whole, refused } state = State::partial;
    std::size_t size = 0;                  // through the blank line
    std::optional<std::uint64_t> length;   // Content-Length
    bool framed = true;                    // the body's end is known: no body, or a valid Content-Length
};

bool named(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string_view valueOf(std::string_view line) {
    line.remove_prefix(line.find(':') + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// httplib ends a head at the first line that is exactly CRLF, whatever ended
// the line before it; the end is looked for the same way here.
Head examine(Connection& connection) {
    Head head;
    std::string_view const text = connection.received;
    auto const end = text.find("\n\r\n", connection.scanned >= 2 ? connection.scanned - 2 : 0);
    if (end == std::string_view::npos) {
        // Counted as they come, so a head sent a byte at a time is not scanned again and again.
        connection.lines += static_cast<std::size_t>(std::count(text.begin() + connection.scanned, text.end(), '\n'));
        connection.scanned = text.size();
        // Lines so far: the request line, then header lines.
        if (text.size() >= Limits::headBytes || connection.lines > Limits::headLines + 1)
            head.state = Head::State::refused;
        return head;
    }
    head.size = end + 3;
    // Before the end found: the request line and every header line but the last.
    auto const lines = static_cast<std::size_t>(std::count(text.begin(), text.begin() + end, '\n'));
    if (head.size > Limits::headBytes || lines > Limits::headLines) {
        head.state = Head::State::refused;
        return head;
    }
    head.state = Head::State::whole;
    auto rest = text.substr(0, end + 1);
    rest.remove_prefix(rest.find('\n') + 1);
    while (!rest.empty()) {
        auto const next = rest.find('\n');
        auto const line = rest.substr(0, next);
        rest.remove_prefix(next + 1);
        if (named(line, "Transfer-Encoding")) {
            head.framed = false;
        } else if (named(line, "Content-Length") && !head.length) {
            auto const value = valueOf(line);
            std::uint64_t length = 0;
            auto const [stop, error] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (error == std::errc::result_out_of_range) length = UINT64_MAX;
            else if (error != std::errc() || stop != value.data() + value.size()) head.framed = false;
            head.length = length;
        }
    }
    return head;
}

std::uint64_t declaredLength(httplib::Request const& request) {
    auto const value = request.get_header_value("Content-Length");
    std::uint64_t length = 0;
    auto const error = std::from_chars(value.data(), value.data() + value.size(), length).ec;
    return error == std::errc::result_out_of_range ? UINT64_MAX : length;
}

// Waits until `descriptor` is ready for `events`; false at `deadline` or once
// the service stops.
bool ready(int descriptor, short events, int stopSignal, Clock::time_point deadline) {
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) return false;
        pollfd watched[2] = {{descriptor, events, 0}, {stopSignal, POLLIN, 0}};
        int const n = ::poll(watched, 2, static_cast<int>(std::min<long long>(left, 1000)) + 1);
        if (n < 0 && errno != EINTR) return false;
        if (watched[1].revents) return false;
        if (n > 0 && watched[0].revents) return true;
    }
}

// One request's view of its connection for httplib: the head and any bytes
// already received, then the socket, never past the end of the request's body
// (or past the body bound when that end is not known).
class RequestStream final : public httplib::Stream {
public:
    RequestStream(Connection& connection, int stopSignal, std::uint64_t allowance)
        : connection_(connection), stopSignal_(stopSignal), allowance_(allowance),
          bodyDeadline_(Clock::now() + Limits::bodyTime) {}

    using httplib::Stream::write;

    bool is_readable() const override {
        return position_ < connection_.received.size() ||
               ready(connection_.descriptor.get(), POLLIN, stopSignal_,
                     std::min(Clock::now() + Limits::ioTime, bodyDeadline_));
    }
    bool is_writable() const override {
        return !failed_ && ready(connection_.descriptor.get(), POLLOUT, stopSignal_, Clock::now() + Limits::ioTime);
    }

    ssize_t read(char* out, std::size_t size) override {
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, allowance_ - delivered_));
        if (size == 0) return 0;
        auto const& received = connection_.received;
        if (position_ < received.size()) {
            auto const n = std::min(size, received.size() - position_);
            std::memcpy(out, received.data() + position_, n);
            position_ += n;
            delivered_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            if (!ready(connection_.descriptor.get(), POLLIN, stopSignal_,
                       std::min(Clock::now() + Limits::ioTime, bodyDeadline_)))
                return fail();
            auto const n = ::recv(connection_.descriptor.get(), out, size, 0);
            if (n >= 0) {
                delivered_ += static_cast<std::uint64_t>(n);
                return n;
            }
            if (errno != EAGAIN && errno != EINTR) return fail();
        }
    }

    ssize_t write(char const* data, std::size_t size) override {
        for (std::size_t sent = 0; sent < size;) {
            auto const n = ::send(connection_.descriptor.get(), data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
            } else if (n < 0 && errno == EAGAIN) {
                if (!ready(connection_.descriptor.get(), POLLOUT, stopSignal_, Clock::now() + Limits::ioTime))
                    return fail();
            } else {
                return fail();
            }
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return connection_.descriptor.get(); }

    std::size_t fromBuffer() const { return position_; }
    std::uint64_t delivered() const { return delivered_; }
    bool failed() const { return failed_; }

private:
    ssize_t fail() {
        failed_ = true;
        return -1;
    }
    void address(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        char host[NI_MAXHOST], service[NI_MAXSERV];
        if (query(connection_.descriptor.get(), reinterpret_cast<sockaddr*>(&storage), &length) == 0 &&
            ::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, service, sizeof service,
                          NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(service);
        }
    }

    Connection& connection_;
    int stopSignal_;
    std::uint64_t allowance_;
    Clock::time_point bodyDeadline_;
    std::size_t position_ = 0;      // in connection_.received
    std::uint64_t delivered_ = 0;   // to httplib, head included
    bool failed_ = false;
};

void notify(int descriptor) {
    std::uint64_t const one = 1;
    (void)!::write(descriptor, &one, sizeof one);
}

} // namespace

ConnectionServer::ConnectionServer() {
    lanes_[0].limit = Limits::workers;
    stopSignal_ = Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    wakeSignal_ = Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stopSignal_.get() < 0 || wakeSignal_.get() < 0) throw std::runtime_error("Ressources système épuisées.");
    // httplib's checks on a connection use select(), which cannot watch a
    // descriptor past FD_SETSIZE; the bound keeps every descriptor below it,
    // and below the process's own limit.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        capacity_ = std::clamp<std::size_t>(files.rlim_cur > 128 ? files.rlim_cur - 128 : 16, 16, capacity_);

    // What httplib announces in its Keep-Alive header.
    set_keep_alive_timeout(Limits::idleTime.count());
    set_keep_alive_max_count(Limits::requestsPerConnection);
    set_payload_max_length(Limits::bodyBytes);
    // Refused from the head alone, before any byte of the body is read.
    set_pre_routing_handler([](httplib::Request const& request, httplib::Response& response) {
        if (declaredLength(request) <= Limits::bodyBytes) return HandlerResponse::Unhandled;
        response.status = 413;
        return HandlerResponse::Handled;
    });
    set_expect_100_continue_handler([](httplib::Request const& request, httplib::Response& response) {
        if (declaredLength(request) <= Limits::bodyBytes) return 100;
        response.status = 413;
        return 413;
    });
}

ConnectionServer::~ConnectionServer() {
    stop();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
    for (auto& lane : lanes_) lane.queued.clear();
    returned_.clear();
}

int ConnectionServer::bind(std::string const& address, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    for (auto const* candidate = found; candidate && listening_.get() < 0; candidate = candidate->ai_next) {
        Descriptor descriptor(
            ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, candidate->ai_protocol));
        if (descriptor.get() < 0) continue;
        // Only TIME_WAIT reuse: SO_REUSEPORT would let a second service share
        // the port and split the requests.
        int const yes = 1;
        ::setsockopt(descriptor.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // The system's largest backlog: a burst of clients waits in it rather
        // than being turned away while the service is busy.
        if (::bind(descriptor.get(), candidate->ai_addr, candidate->ai_addrlen) == 0 &&
            ::listen(descriptor.get(), SOMAXCONN) == 0)
            listening_ = std::move(descriptor);
    }
    ::freeaddrinfo(found);
    if (listening_.get() < 0) return -1;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    // httplib streams a response body only while this names a listening socket.
    svr_sock_ = listening_.get();
    return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void ConnectionServer::stop() {
    stopping_ = true;
    // httplib stops streaming bodies.
    svr_sock_ = INVALID_SOCKET;
    notify(stopSignal_.get());
    std::lock_guard lock(mutex_);
    for (auto& lane : lanes_) lane.ready.notify_all();
}

void ConnectionServer::answerApart(std::vector<std::string> prefixes, std::size_t workers) {
    apart_ = std::move(prefixes);
    lanes_[1].limit = std::max<std::size_t>(workers, 1);
}

std::size_t ConnectionServer::laneOf(Connection const& connection) const {
    if (apart_.empty()) return 0;
    // The path as routes see it: decoded, without its query.
    std::string_view line = connection.received;
    line = line.substr(0, line.find('\n'));
    auto const start = line.find(' ');
    if (start == std::string_view::npos) return 0;
    line.remove_prefix(start + 1);
    line = line.substr(0, line.find_first_of(" ?"));
    auto const path = httplib::detail::decode_url(std::string(line), false);
    for (auto const& prefix : apart_)
        if (path.starts_with(prefix)) return 1;
    return 0;
}

void ConnectionServer::wake() { notify(wakeSignal_.get()); }

bool ConnectionServer::run() {
    if (listening_.get() < 0) return false;
    refuseUnroutedBodies();
    watch();
    stop();
    // Clients that come now are refused rather than left waiting in the backlog.
    listening_ = Descriptor();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    std::lock_guard lock(mutex_);
    for (auto& lane : lanes_) lane.queued.clear();
    returned_.clear();
    return !failed_;
}

void ConnectionServer::refuseUnroutedBodies() {
    // Behind every route, so that a body no route takes is never read. A POST,
    // PUT, PATCH or DELETE route must therefore take a ContentReader: httplib
    // tries those first.
    HandlerWithContentReader const none = [](httplib::Request const&, httplib::Response& response,
                                             httplib::ContentReader const&) { response.status = 404; };
    std::string const anything = R"([\s\S]*)";
    Post(anything, none);
    Put(anything, none);
    Patch(anything, none);
    Delete(anything, none);
}

void ConnectionServer::watch() {
    std::vector<std::unique_ptr<Connection>> waiting;
    std::vector<pollfd> watched;
    while (!stopping_) {
        {
            std::lock_guard lock(mutex_);
            for (auto& connection : returned_) waiting.push_back(std::move(connection));
            returned_.clear();
        }
        auto now = Clock::now();
        auto next = now + std::chrono::seconds(1);
        std::erase_if(waiting, [&](auto& connection) { return expire(*connection, now); });
        for (auto const& connection : waiting) next = std::min(next, connection->deadline());

        watched.assign({{stopSignal_.get(), POLLIN, 0}, {wakeSignal_.get(), POLLIN, 0}, {listening_.get(), 0, 0}});
        // At capacity, a new client is only taken in place of a waiting one.
        if (now < acceptFrom_) next = std::min(next, acceptFrom_);
        else if (open_ < capacity_ + Limits::refusals ||
                 std::any_of(waiting.begin(), waiting.end(), [&](auto const& c) { return evictable(*c, now); }))
            watched[2].events = POLLIN;
        for (auto const& connection : waiting) watched.push_back({connection->descriptor.get(), POLLIN, 0});
        auto const wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        if (::poll(watched.data(), watched.size(), static_cast<int>(std::max<long long>(wait, 0))) < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            return;
        }
        if (watched[0].revents) return;
        if (watched[1].revents) {
            std::uint64_t count;
            (void)!::read(wakeSignal_.get(), &count, sizeof count);
        }
        for (std::size_t i = 3; i < watched.size(); ++i) {
            if (!watched[i].revents) continue;
            auto& connection = waiting[i - 3];
            if (!receive(*connection)) {
                connection.reset();
                continue;
            }
            if (connection->closing) continue;
            switch (examine(*connection).state) {
            case Head::State::whole: dispatch(std::move(connection)); break;
            case Head::State::refused: connection->close(headTooLarge); break;
            case Head::State::partial: break;
            }
        }
        if (watched[2].revents) accept(waiting);
        std::erase(waiting, nullptr);
    }
}

void ConnectionServer::accept(std::vector<std::unique_ptr<Connection>>& waiting) {
    // Makes room by closing, of the connections waiting for nothing in
    // particular, the one that has waited longest: one idle between requests,
    // one silent since it was accepted, or one already answered for the last
    // time. A client whose request is on its way is never closed unanswered.
    auto const evict = [&] {
        auto const now = Clock::now();
        auto oldest = waiting.end();
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            auto const& c = *it;
            if (!c || !evictable(*c, now)) continue;
            if (oldest == waiting.end() || c->since < (*oldest)->since) oldest = it;
        }
        if (oldest == waiting.end()) return false;
        oldest->reset();
        return true;
    };
    for (;;) {
        bool const room = open_ < capacity_ || evict();
        // Past the bound, clients are answered 503 while the refusals have
        // descriptors left; beyond that they wait in the backlog.
        if (!room && open_ >= capacity_ + Limits::refusals) return;
        Descriptor descriptor(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (descriptor.get() < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors before the bound: a waiting connection
                // makes room, or new clients wait in the backlog for a moment.
                if (evict()) continue;
                acceptFrom_ = Clock::now() + std::chrono::milliseconds(100);
                return;
            }
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
            failed_ = true;
            stopping_ = true;
            return;
        }
        // Without it a client that keeps its connection open waits on delayed
        // acknowledgements after every response head: about 15 ms per object.
        int const yes = 1;
        ::setsockopt(descriptor.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        waiting.push_back(std::make_unique<Connection>(std::move(descriptor), open_));
        if (!room) {
            // Lingers like any last answer, so that the client reads it before the close.
            waiting.back()->refused = true;
            waiting.back()->close(busy);
        }
    }
}

// False when the connection is over.
bool ConnectionServer::receive(Connection& connection) {
    char buffer[16384];
    auto const n = ::recv(connection.descriptor.get(), buffer, sizeof buffer, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    if (connection.closing) {
        connection.dropped += static_cast<std::size_t>(n);
        return connection.dropped < lingerBytes;
    }
    std::string_view data(buffer, static_cast<std::size_t>(n));
    auto const skipped = std::min<std::uint64_t>(connection.skipping, data.size());
    connection.skipping -= skipped;
    data.remove_prefix(static_cast<std::size_t>(skipped));
    if (!data.empty() && !connection.started) {
        connection.started = true;
        connection.since = Clock::now();
    }
    connection.received.append(data);
    return true;
}

// True when the connection is to be closed now.
bool ConnectionServer::expire(Connection& connection, Clock::time_point now) {
    if (now < connection.deadline()) return false;
    // A head still coming gets an answer; a silent or closing client does not.
    if (connection.started && !connection.closing && connection.skipping == 0) {
        connection.close(headTooSlow);
        return false;
    }
    return true;
}

void ConnectionServer::dispatch(std::unique_ptr<Connection> connection) {
    auto const which = laneOf(*connection);
    auto& lane = lanes_[which];
    std::lock_guard lock(mutex_);
    lane.queued.push_back(std::move(connection));
    if (lane.queued.size() > lane.idle && lane.workers < lane.limit) {
        try {
            workers_.emplace_back([this, which] { work(which); });
            ++lane.workers;
            return;
        } catch (std::system_error const&) {
            // No more threads for now: the workers there are take it in turn.
        }
    }
    lane.ready.notify_one();
}

void ConnectionServer::work(std::size_t which) {
    auto& lane = lanes_[which];
    std::unique_lock lock(mutex_);
    for (;;) {
        ++lane.idle;
        lane.ready.wait(lock, [&] { return stopping_ || !lane.queued.empty(); });
        --lane.idle;
        if (stopping_) return;
        auto connection = std::move(lane.queued.front());
        lane.queued.pop_front();
        lock.unlock();
        answer(std::move(connection));
        lock.lock();
    }
}

void ConnectionServer::answer(std::unique_ptr<Connection> connection) {
    auto const lane = laneOf(*connection);
    for (;;) {
        auto const head = examine(*connection);
        bool const refused = head.length.value_or(0) > Limits::bodyBytes;
        std::uint64_t allowance = head.size;
        if (!head.framed) allowance += Limits::bodyBytes + chunkFraming;
        else if (!refused) allowance += head.length.value_or(0);
        // The connection ends after this request when the end of its body is
        // unknown, or the body is refused unread.
        bool const last = !head.framed || refused || stopping_ ||
                          connection->served + 1 >= Limits::requestsPerConnection;

        RequestStream stream(*connection, stopSignal_.get(), allowance);
        bool closedByClient = false;
        // The routes answer Range from the request's header themselves;
        // httplib would otherwise cut their part of a file a second time.
        bool const answered = process_request(stream, last, closedByClient,
                                              [](httplib::Request& request) { request.ranges.clear(); });
        ++connection->served;
        connection->received.erase(0, stream.fromBuffer());
        connection->scanned = connection->lines = 0;
        // A head httplib did not read to its end was not a request it could answer.
        bool const over = !answered || last || closedByClient || stream.failed() || stream.delivered() < head.size;
        if (stopping_) return;
        if (over) {
            connection->close();
            return handBack(std::move(connection));
        }
        auto unread = head.length.value_or(0) - (stream.delivered() - head.size);
        auto const buffered = static_cast<std::size_t>(std::min<std::uint64_t>(unread, connection->received.size()));
        connection->received.erase(0, buffered);
        unread -= buffered;
        connection->skipping = unread;
        connection->started = !connection->received.empty();
        connection->since = Clock::now();
        if (unread > 0) return handBack(std::move(connection));
        // A request sent right behind the last one is answered at once, by
        // this worker when it is of its lane.
        switch (examine(*connection).state) {
        case Head::State::whole:
            if (laneOf(*connection) == lane) continue;
            return dispatch(std::move(connection));
        case Head::State::refused: connection->close(headTooLarge); break;
        case Head::State::partial: break;
        }
        return handBack(std::move(connection));
    }
}

void ConnectionServer::handBack(std::unique_ptr<Connection> connection) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        returned_.push_back(std::move(connection));
    }
    wake();
}

} // namespace kes::service

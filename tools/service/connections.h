// Connections of the local update service.
//
// The service owns its listening socket and its connections; httplib parses,
// routes and answers one request at a time (Server::process_request, its
// entry point for a server with its own transport) once a whole request head
// has arrived. httplib's own accept loop is not used: it reads heads on its
// workers with no bound on their size or number of lines and listens with a
// backlog of 5, both fixed when the library was compiled.
//
// Waiting for a head costs no thread: one thread watches every connection
// between requests, so idle or slow clients cannot take the workers that
// answer the others. What a client can hold is bounded:
//
//   connections      768 at once; past it, the one that has waited longest
//                    for nothing (idle between requests, silent for 1 s since
//                    it came, or already answered) is closed, and when none
//                    is, the newcomer gets 503 with Retry-After: 1 (64 such
//                    answers at once, then the backlog holds the rest)
//   request head     32 KiB and 100 header lines, else 431 and closed
//   head time        10 s from its first byte to its end, else 408 and closed
//   idle connection  5 s without a request, then closed
//   request body     1 MiB, else 413 (the body is not read) and closed
//   body time        10 s from the head to the end of the body, and 5 s at
//                    most between two reads, else closed
//   response writes  5 s at most without progress, else closed
//   requests         100 per connection, then "Connection: close"
//   workers          64 requests answered at once; further heads wait
//   apart            routes set apart (answerApart) have workers of their
//                    own, and wait for those only
//
// A body sent to no route is never read: the request gets 404 and the
// remaining bytes are skipped without being kept.
#pragma once

#include "descriptor.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kes::service {

struct ConnectionLimits {
    static constexpr std::size_t connections = 768;
    static constexpr std::size_t refusals = 64;
    static constexpr std::size_t workers = 64;
    static constexpr std::size_t headBytes = 32 * 1024;
    static constexpr std::size_t headLines = 100;
    // Far above the largest statistics upload (64 KiB), the only bodies a route takes.
    static constexpr std::size_t bodyBytes = 1024 * 1024;
    static constexpr std::size_t requestsPerConnection = 100;
    static constexpr std::chrono::seconds headTime{10};
    static constexpr std::chrono::seconds idleTime{5};
    static constexpr std::chrono::seconds ioTime{5};
    static constexpr std::chrono::seconds bodyTime{10};
};

struct Connection;

class ConnectionServer : public httplib::Server {
public:
    ConnectionServer();
    ConnectionServer(ConnectionServer const&) = delete;
    ConnectionServer& operator=(ConnectionServer const&) = delete;
    ~ConnectionServer() override;

    // Listens on `address`; port 0 picks a free one. Returns the port, or -1.
    int bind(std::string const& address, int port);
    // Accepts and answers until stop(); false when listening failed.
    bool run();
    // From any thread, any time: run() closes every connection and returns soon.
    void stop();
    // Before run(): requests whose path starts with one of `prefixes` are
    // answered by up to `workers` threads of their own, and never by the
    // others. Routes that wait on something slow (a database) then cannot take
    // the threads every other request needs.
    void answerApart(std::vector<std::string> prefixes, std::size_t workers);

private:
    using Clock = std::chrono::steady_clock;

    void refuseUnroutedBodies();
    void watch();
    void accept(std::vector<std::unique_ptr<Connection>>& waiting);
    bool receive(Connection& connection);
    bool expire(Connection& connection, Clock::time_point now);
    std::size_t laneOf(Connection const& connection) const;
    void dispatch(std::unique_ptr<Connection> connection);
    void work(std::size_t lane);
    void answer(std::unique_ptr<Connection> connection);
    void handBack(std::unique_ptr<Connection> connection);
    void wake();

    Descriptor listening_;
    Descriptor stopSignal_;   // readable once stop() was called, for every thread that waits
    Descriptor wakeSignal_;   // wakes the watching thread when connections come back
    std::size_t capacity_ = ConnectionLimits::connections;
    Clock::time_point acceptFrom_;   // accepting waits until then after running out of descriptors
    std::atomic<bool> stopping_{false};
    bool failed_ = false;
    std::atomic<std::size_t> open_{0};

    // Lane 0 answers everything but the paths set apart, which lane 1 answers.
    struct Lane {
        std::condition_variable ready;
        std::deque<std::unique_ptr<Connection>> queued;   // whole heads for its workers
        std::size_t limit = 0;
        std::size_t workers = 0;
        std::size_t idle = 0;
    };
    std::vector<std::string> apart_;
    Lane lanes_[2];

    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> returned_;    // back from the workers
    std::vector<std::thread> workers_;
};

} // namespace kes::service

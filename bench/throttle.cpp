// Loopback TCP forwarder that caps the upstream-to-client rate, so that bench/window
// can keep an installation running at a player's connection speed during a whole run,
// and can hold every byte for a one-way delay, so that bench/run sees a distant server.
//   kestrane_throttle UPSTREAM_PORT BYTES_PER_SECOND [DELAY_MS]   (rate 0: no cap)
// Listens on 127.0.0.1 (a free port), prints that port on the first line of standard
// output, then forwards every connection to 127.0.0.1:UPSTREAM_PORT until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

double rate = 0;
Clock::duration delay{};
std::mutex pacing;
Clock::time_point next = Clock::now();  // when the next byte may leave, shared by all connections

// Both ends close once both directions have ended.
struct Pair {
    int client, upstream;
    ~Pair() {
        close(client);
        close(upstream);
    }
};

bool sendAll(int fd, char const* data, ssize_t length) {
    while (length > 0) {
        ssize_t const sent = send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        length -= sent;
    }
    return true;
}

// Bytes in flight in one direction, each piece released `delay` after it arrived.
struct Line {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<Clock::time_point, std::string>> pieces;
    std::size_t queued = 0;
    bool ended = false;
};

// Waits for the shared rate's next slot for `bytes`.
void pace(std::size_t bytes) {
    if (rate <= 0) return;
    Clock::time_point slot;
    {
        std::lock_guard lock(pacing);
        slot = std::max(next, Clock::now());
        next = slot + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes / rate));
    }
    std::this_thread::sleep_until(slot);
}

void deliver(std::shared_ptr<Line> line, int to, int from, bool paced) {
    while (true) {
        std::unique_lock lock(line->mutex);
        line->changed.wait(lock, [&] { return line->ended || !line->pieces.empty(); });
        if (line->pieces.empty()) break;
        auto [due, bytes] = std::move(line->pieces.front());
        line->pieces.pop_front();
        line->queued -= bytes.size();
        line->changed.notify_all();
        lock.unlock();
        std::this_thread::sleep_until(due);
        if (paced) pace(bytes.size());
        if (!sendAll(to, bytes.data(), static_cast<ssize_t>(bytes.size()))) {
            shutdown(from, SHUT_RD);
            break;
        }
    }
    shutdown(to, SHUT_WR);
}

// A new connection costs a round trip before its first byte, as a TCP handshake would.
// Under a rate, at most a round trip of bytes at that rate (and 1 MiB) is in
// flight, as in a link's buffers; the sender then waits, as TCP's window would
// make it.
void pumpDelayed(std::shared_ptr<Pair> owner, int from, int to, Clock::time_point opened, bool paced) {
    auto line = std::make_shared<Line>();
    std::thread sender(deliver, line, to, from, paced);
    std::size_t const window = paced && rate > 0
        ? (1 << 20) + static_cast<std::size_t>(rate * 2 * std::chrono::duration<double>(delay).count())
        : SIZE_MAX;
    char buffer[65536];
    while (true) {
        ssize_t const got = recv(from, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        std::unique_lock lock(line->mutex);
        line->changed.wait(lock, [&] { return line->queued < window; });
        line->pieces.emplace_back(std::max(Clock::now(), opened) + delay, std::string(buffer, static_cast<std::size_t>(got)));
        line->queued += static_cast<std::size_t>(got);
        line->changed.notify_all();
    }
    {
        std::lock_guard lock(line->mutex);
        line->ended = true;
        line->changed.notify_all();
    }
    sender.join();
    shutdown(from, SHUT_RD);
    (void)owner;
}

// Holding the pair keeps both sockets open until the last direction ends.
void pump(std::shared_ptr<Pair> /*owner*/, int from, int to, bool paced) {
    char buffer[16384];
    while (true) {
        ssize_t const got = recv(from, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        if (paced) pace(static_cast<std::size_t>(got));
        if (!sendAll(to, buffer, got)) break;
    }
    shutdown(to, SHUT_WR);
    shutdown(from, SHUT_RD);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

int main(int argc, char** argv) {
    if ((argc != 3 && argc != 4) || std::atoi(argv[1]) <= 0 || std::atof(argv[2]) < 0 ||
        (argc == 4 && std::atoi(argv[3]) < 0)) {
        std::fprintf(stderr, "usage: kestrane_throttle UPSTREAM_PORT BYTES_PER_SECOND [DELAY_MS]\n");
        return 2;
    }
    int const upstreamPort = std::atoi(argv[1]);
    rate = std::atof(argv[2]);
    if (argc == 4) delay = std::chrono::milliseconds(std::atoi(argv[3]));

    int const listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("kestrane_throttle");
        return 1;
    }
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    while (true) {
        int const client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        int const upstream = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in const target = loopback(upstreamPort);
        if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr const*>(&target), sizeof target) != 0) {
            close(client);
            if (upstream >= 0) close(upstream);
            continue;
        }
        auto pair = std::make_shared<Pair>(client, upstream);
        if (delay > Clock::duration::zero()) {
            // Pieces leave when due, not when Nagle's algorithm sees them acknowledged.
            int const on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto const opened = Clock::now() + 2 * delay;
            std::thread(pumpDelayed, pair, client, upstream, opened, false).detach();
            std::thread(pumpDelayed, pair, upstream, client, Clock::now(), true).detach();
            continue;
        }
        std::thread(pump, pair, client, upstream, false).detach();
        std::thread(pump, pair, upstream, client, true).detach();
    }
}

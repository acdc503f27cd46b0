// Loopback TCP forwarder that caps the upstream-to-client rate, so that bench/window
// can keep an installation running at a player's connection speed during a whole run.
//   kestrane_throttle UPSTREAM_PORT BYTES_PER_SECOND
// Listens on 127.0.0.1 (a free port), prints that port on the first line of standard
// output, then forwards every connection to 127.0.0.1:UPSTREAM_PORT until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

double rate = 0;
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

// Holding the pair keeps both sockets open until the last direction ends.
void pump(std::shared_ptr<Pair> /*owner*/, int from, int to, bool paced) {
    char buffer[16384];
    while (true) {
        ssize_t const got = recv(from, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        if (paced) {
            Clock::time_point slot;
            {
                std::lock_guard lock(pacing);
                slot = std::max(next, Clock::now());
                next = slot + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(got / rate));
            }
            std::this_thread::sleep_until(slot);
        }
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
    if (argc != 3 || std::atoi(argv[1]) <= 0 || std::atof(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: kestrane_throttle UPSTREAM_PORT BYTES_PER_SECOND\n");
        return 2;
    }
    int const upstreamPort = std::atoi(argv[1]);
    rate = std::atof(argv[2]);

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
        std::thread(pump, pair, client, upstream, false).detach();
        std::thread(pump, pair, upstream, client, true).detach();
    }
}

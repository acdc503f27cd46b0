// The service while its PostgreSQL server restarts or freezes, driven by
// bench/outage.
//   kestrane_outage restart URL DATABASE STOP START [RUNS]
//       8 clients deliver launch events without pause (each sent again
//       after a 503, as the launcher does); each run the shell command STOP
//       shuts the server down and START starts it again. Prints, per run, the
//       seconds from the server accepting connections (polled every 5 ms) to
//       the statistics routes answering 200 again; then the events accepted
//       and the launches the page counts, which must be equal.
//   kestrane_outage freeze URL FREEZE THAW OBJECT
//       the latency of the release routes (a manifest and OBJECT, in turn,
//       on one connection) for 3 s, then for 3 s while FREEZE has stopped the
//       server and 100 event posts wait on it; prints p50, p99 and max of
//       each, and what the posts were answered.
#include "page_text.h"
#include "updater.h"

#include <httplib.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

// Splits the service URL into the part httplib connects to and the path prefix put before each
// route. A URL ending in /kes gives base "/kes", one without a path gives an empty base. Routes
// are appended with their own leading slash, so the URL should not end in one.
struct Target {
    std::string host, base;
    explicit Target(std::string const& url) {
        // Skips the two slashes after the scheme, so that the first slash found is the one opening
        // the path. Without "//" in the URL, npos + 2 wraps to 1 and the search simply starts at
        // the second character.
        auto const slash = url.find('/', url.find("//") + 2);
        host = url.substr(0, slash);
        base = slash == std::string::npos ? "" : url.substr(slash);
    }
    // Each call makes a separate connection, so threads that call it share none. The read timeout
    // bounds how long a request waits on a silent service: after 30 s it yields an empty reply,
    // which callers treat as a failure.
    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>(host);
        c->set_keep_alive(true);
        c->set_tcp_nodelay(true);
        c->set_read_timeout(30, 0);
        return c;
    }
};

// Shared by postProfile and launch: an event refers to its profile by this hash, so both must send
// the same value.
std::string const profileHash(64, 'a');

// Returns the HTTP status, or 0 when no answer came at all. It registers the profile the events
// need, and restart also calls it repeatedly to see whether the statistics routes work again.
int postProfile(httplib::Client& client, Target const& target) {
    Json const profile = {{"cpu", "Proc"}, {"gpus", {"PCI 0x10de:0x2684"}}, {"logicalCores", 8}, {"os", "Linux"},
                          {"ramMiB", 16000}};
    auto const reply = client.Post(target.base + "/telemetry/profile",
                                   Json{{"hash", profileHash}, {"profile", profile}}.dump(), "application/json");
    return reply ? reply->status : 0;
}

// The body depends on n alone: the same n gives the same session and id, a different n gives a
// different launch.
std::string launch(std::int64_t n) {
    Json event = {{"kind", "launch"}, {"commit", std::string(40, '2')}, {"installation", std::string(64, '1')},
                  {"profileHash", profileHash}, {"session", kes::updates::sha256Text("session " + std::to_string(n))},
                  {"schema", 1}};
    // The id is the digest of the event without its id, so it has to be computed before the field
    // is added.
    event["id"] = kes::updates::sha256Text(event.dump());
    return event.dump();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Keeps eight clients posting across all the stop and start cycles, times each recovery with a
// separate probe, then compares the acceptances the clients saw with the launches on the page.
// Returns 0 only if the two are equal.
int restart(Target const& target, std::string const& database, std::string const& stop, std::string const& start,
            int runs) {
    if (postProfile(*target.client(), target) != 200) {
        std::cerr << "profile refused\n";
        return 1;
    }
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> next{0}, accepted{0}, unavailable{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&] {
            auto client = target.client();
            // The flag is read between events only, so a client never abandons one it has begun:
            // it leaves after that event is accepted.
            while (!done) {
                auto const body = launch(next++);
                // Repeats the identical body until it is accepted. An event stored just before its
                // answer was lost is therefore sent again under the same id, and counts once in
                // accepted.
                for (;;) {
                    auto const reply = client->Post(target.base + "/telemetry/event", body, "application/json");
                    if (reply && reply->status == 200 && reply->body == R"({"accepted":true})") {
                        ++accepted;
                        break;
                    }
                    // Only 503 answers are tallied; lost connections and other replies are retried
                    // without being counted.
                    if (reply && reply->status == 503) ++unavailable;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        });
    std::vector<double> recoveries;
    auto probe = target.client();
    for (int run = 0; run < runs; ++run) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (std::system(stop.c_str()) != 0) return 1;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Runs beside the polling below, so the moment the server accepts connections is seen even
        // if the command returns later. Its exit status is ignored because PQping decides.
        std::thread starting([&] { (void)!std::system(start.c_str()); });
        while (PQping(database.c_str()) != PQPING_OK) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto const accepting = Clock::now();
        // A service that never recovers is reported, not waited on for ever.
        while (postProfile(*probe, target) != 200 && Clock::now() - accepting < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Includes the successful request itself, and reaches 30 or more when the loop above gave
        // up.
        recoveries.push_back(seconds(Clock::now() - accepting));
        starting.join();
        if (recoveries.back() >= 30) {
            std::printf("  run %d: statistics still refused 30 s after the database accepts connections\n", run + 1);
            std::fflush(stdout);
            // The clients may still be retrying events that are never accepted, so joining them
            // could hang. quick_exit ends the process without joining, and the output is flushed
            // first because it might otherwise be lost.
            std::quick_exit(1);
        }
        std::printf("  run %d: statistics answer again %.2f s after the database accepts connections\n", run + 1,
                    recoveries.back());
    }
    // Set before the joins, which would otherwise never return. Once they have, no event is in
    // flight and accepted is final.
    done = true;
    for (auto& client : clients) client.join();
    auto const page = target.client()->Get(target.base + "/statistiques/");
    std::sort(recoveries.begin(), recoveries.end());
    std::printf("recovery after a database restart: median %.2f s, max %.2f s over %d runs (goal: at most 2 s)\n",
                recoveries[recoveries.size() / 2], recoveries.back(), runs);
    // -1 stands for a page that failed or shows no total. Since accepted is never negative, that
    // case cannot pass as equal.
    auto const stored = page && page->status == 200 ? kes::test::pageTotal(page->body, "lancements").value_or(-1) : -1;
    std::printf("events accepted %lld, launches stored %lld (503 answers on the way: %lld)\n",
                static_cast<long long>(accepted.load()), static_cast<long long>(stored),
                static_cast<long long>(unavailable.load()));
    return stored == accepted ? 0 : 1;
}

struct Latencies {
    std::vector<double> ms;
    std::size_t failed = 0;
    // Sorted once measured.
    double at(double q) const {
        // Takes q from 0 to 1. With 250 samples, 0.5 reads index 125 and 0.99 reads 247; 1 would
        // read 250, one past the end, and is capped to 249, the maximum.
        return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    }
};

// Sends one request at a time, the next only after the previous answer, so slow answers also mean
// fewer samples. The deadline is checked between requests, and the last one may run past it.
Latencies measureReleases(Target const& target, std::string const& object, std::chrono::seconds span) {
    Latencies result;
    auto client = target.client();
    auto const end = Clock::now() + span;
    for (int i = 0; Clock::now() < end; ++i) {
        auto const path = target.base + (i % 2 ? "/objects/" + object : std::string("/current/linux-x64.json"));
        auto const start = Clock::now();
        auto const reply = client->Get(path);
        result.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // A failed request keeps its time in the samples as well, so a timeout shows in the
        // maximum.
        if (!reply || reply->status != 200) ++result.failed;
    }
    std::sort(result.ms.begin(), result.ms.end());
    return result;
}

// Measures the release routes twice with the same code, before and during the freeze, so that the
// two sets of figures compare directly. The profile is posted first, while the database can still
// store it.
int freeze(Target const& target, std::string const& freezeCommand, std::string const& thawCommand,
           std::string const& object) {
    if (postProfile(*target.client(), target) != 200) {
        std::cerr << "profile refused\n";
        return 1;
    }
    auto const normal = measureReleases(target, object, std::chrono::seconds(3));
    if (std::system(freezeCommand.c_str()) != 0) return 1;
    std::vector<std::thread> posts;
    std::map<int, int> answers;
    std::mutex mutex;
    auto const posted = Clock::now();
    std::atomic<double> lastAnswer{0};
    for (int i = 0; i < 100; ++i)
        posts.emplace_back([&, i] {
            // Each post opens a connection of its own, so none queues behind another on the client
            // side. Numbers from 1000000 up make the hundred launches distinct.
            auto const reply = target.client()->Post(target.base + "/telemetry/event", launch(1000000 + i),
                                                     "application/json");
            lastAnswer = std::max(lastAnswer.load(), seconds(Clock::now() - posted));
            std::lock_guard lock(mutex);
            ++answers[reply ? reply->status : 0];
        });
    // Gives the posts time to reach the service, so that the measurement runs while they wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto const frozen = measureReleases(target, object, std::chrono::seconds(3));
    // Joined before the thaw, so every post ends while the database is still frozen, by an answer
    // from the service or by the client's timeout. Thawing earlier would let the late ones
    // succeed.
    for (auto& post : posts) post.join();
    (void)!std::system(thawCommand.c_str());
    std::printf("release routes, p50 / p99 / max: %.2f / %.2f / %.2f ms normally (%zu requests, %zu failed)\n",
                normal.at(0.5), normal.at(0.99), normal.at(1), normal.ms.size(),
                normal.failed);
    std::printf("release routes with the database frozen, 100 posts waiting: p99 %.2f ms (goal: at most 50 ms); "
                "p50 %.2f ms, max %.2f ms (%zu requests, %zu failed)\n",
                frozen.at(0.99), frozen.at(0.5), frozen.at(1), frozen.ms.size(), frozen.failed);
    std::printf("the 100 posts:");
    // Status 0 counts the posts that got no HTTP answer; the map prints the statuses in ascending
    // order.
    for (auto const& [status, count] : answers) std::printf(" %d× HTTP %d", count, status);
    std::printf(", the last answered after %.1f s\n", lastAnswer.load());
    // Failed release requests alone decide the exit code; the 50 ms goal is printed for the reader
    // and not enforced.
    return frozen.failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> const args(argv + 1, argv + argc);
    try {
        // RUNS is optional and defaults to 3. A value std::stoi cannot read throws, and ends in
        // the handler below with exit code 1, while a wrong argument count gives the usage text
        // and 2.
        if ((args.size() == 5 || args.size() == 6) && args[0] == "restart")
            return restart(Target(args[1]), args[2], args[3], args[4], args.size() == 6 ? std::stoi(args[5]) : 3);
        if (args.size() == 5 && args[0] == "freeze") return freeze(Target(args[1]), args[2], args[3], args[4]);
    } catch (std::exception const& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    std::cerr << "usage: kestrane_outage restart URL DATABASE STOP START [RUNS] | freeze URL FREEZE THAW OBJECT\n";
    return 2;
}

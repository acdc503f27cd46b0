// Statistics benchmark tools, driven by bench/statistics.
//   kestrane_statistics fill URL EVENTS [SEED] [CLIENTS]
//       posts EVENTS events to a running kestrane_service through its own
//       routes (after the profiles they need) on CLIENTS connections at once,
//       timed until its statistics page counts them all
//       (default 4): launches, and performance reports rewritten while a game
//       runs, some sent twice, some late, some before their launch, a tenth
//       from the editor. Same seed, same sessions (the last few may be cut
//       short differently). Up to 50,000 events are all made before the clock
//       starts, so that the rate is the service's, not the generator's.
//   kestrane_statistics refuse URL EVENTS [SEED] [CLIENTS]
//       the same events without their profiles: each is read, checked and
//       answered {"accepted":false}, nothing stored. What the routes take at
//       most on this machine, whatever the database.
//   kestrane_statistics load DATABASE EVENTS [SEED]
//       the same events stored straight into a database (a SQLite file or a
//       postgresql:// URI) on four connections, without HTTP: a large
//       database made in minutes.
//   kestrane_statistics store DATABASE EVENTS [SEED]
//       the events of fill, read before the clock starts, stored in
//       statements of 32 on two connections as the service stores a burst,
//       timed until folded: what the database takes at most, without HTTP.
//   kestrane_statistics page DATABASE [RUNS]
//       prints the median, min and max milliseconds statisticsPage takes on
//       that database, and the page's size.
#include "service/statistics_page.h"
#include "service/statistics_store.h"
#include "updater.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

// Real adapters, by PCI id, with how long they take per image on the first
// commit; the last id is in no pci.ids.
struct Adapter {
    char const* id;
    double ms;
};
constexpr Adapter adapters[] = {
    {"PCI 0x10de:0x2684", 4.1},  {"PCI 0x10de:0x2504", 8.9},  {"PCI 0x10de:0x1f08", 11.8},
    {"PCI 0x1002:0x73bf", 6.2},  {"PCI 0x1002:0x73df", 9.4},  {"PCI 0x1002:0x1638", 19.5},
    {"PCI 0x8086:0x46a6", 21.0}, {"PCI 0x8086:0x9bc4", 27.5}, {"PCI 0x8086:0x3e92", 31.0},
    {"PCI 0x1af4:0x1050", 38.0}, {"PCI 0x10de:0xfff0", 10.5},
};
constexpr char const* processors[] = {
    "AMD Ryzen 7 5800X 8-Core Processor", "AMD Ryzen 5 5600X 6-Core Processor", "Intel(R) Core(TM) i7-12700H",
    "Intel(R) Core(TM) i5-10400 CPU @ 2.90GHz", "AMD Ryzen 9 7950X 16-Core Processor", "Intel(R) Core(TM) i3-8100 CPU @ 3.60GHz",
};
constexpr char const* systems[] = {"Linux 6.1.0-18-amd64", "Linux 6.5.0-35-generic", "Linux 6.8.9-arch1-1",
                                   "Linux 5.15.0-105-generic"};
constexpr std::int64_t memories[] = {7900, 15900, 31900, 64200};

// How much slower each commit is than the first: one regression, one fix.
constexpr double commitCost[] = {1.00, 1.00, 0.98, 0.98, 1.12, 1.12, 1.02, 0.97,
                                 0.97, 0.95, 0.95, 0.96, 0.94, 0.94, 0.93, 0.93};
constexpr int commits = sizeof commitCost / sizeof commitCost[0];

std::string hex64(std::mt19937_64& random) {
    char text[65];
    std::snprintf(text, sizeof text, "%016llx%016llx%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()), static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return text;
}

std::string commitId(int i) {
    char text[41];
    std::snprintf(text, sizeof text, "%08x%032x", 0x5eed0000u + static_cast<unsigned>(i), 0u);
    return text;
}

struct Machine {
    std::string installation, hash;
    Json profile;
    double ms;  // of its fastest adapter
};

// As the launcher completes an event: its id is the digest of the rest.
Json complete(Json event, Machine const& machine) {
    event["installation"] = machine.installation;
    event["profileHash"] = machine.hash;
    event["schema"] = 1;
    event["id"] = kes::updates::sha256Text(event.dump(-1, ' ', true));
    return event;
}

// What one session sends, in the order it is sent.
std::vector<Json> session(std::mt19937_64& random, Machine const& machine, int commit) {
    auto const id = hex64(random);
    std::uniform_real_distribution<double> unit(0, 1);
    bool const editor = unit(random) < 0.1;
    bool const vsync = unit(random) < 0.7;
    double const base = machine.ms * commitCost[commit] * (editor ? 1.3 : 1.0);
    Json const launch = complete({{"kind", "launch"}, {"session", id}, {"commit", commitId(commit)}}, machine);

    // A report every 30 s of play, each a rewrite of the one before.
    int const versions = 1 + static_cast<int>(std::min(3.0, std::floor(-std::log(1 - unit(random)) * 1.2)));
    std::vector<Json> reports;
    std::int64_t frames = 0;
    std::exponential_distribution<double> jitter(1 / (0.04 * base));
    for (int v = 0; v < versions; ++v) {
        frames += 1200 + static_cast<std::int64_t>(unit(random) * 900);
        Json samples = Json::array();
        double worst = 0, total = 0;
        for (int s = 0; s < 1200; ++s) {
            double ms = base + jitter(random);
            if (unit(random) < 0.002) ms += 25 + unit(random) * 90;  // a stall
            if (vsync) ms = std::max(ms, 1000.0 / 60) + unit(random) * 0.05;
            ms = std::round(ms * 100) / 100;
            samples.push_back(ms);
            worst = std::max(worst, ms);
            total += ms;
        }
        Json report = {{"schema", 1},           {"samples", samples},       {"frames", frames},
                       {"meanMs", std::round(total / 12) / 100}, {"worstMs", worst}, {"commit", commitId(commit)},
                       {"editor", editor},      {"renderer", "opengl"},     {"videoDriver", "x11"},
                       {"vsync", vsync}};
        reports.push_back(complete({{"kind", "performance"}, {"session", id}, {"report", report}}, machine));
    }

    std::vector<Json> sent;
    bool const early = unit(random) < 0.02;  // a report delivered before its launch
    if (!early) sent.push_back(launch);
    for (auto const& report : reports) sent.push_back(report);
    if (reports.size() > 1 && unit(random) < 0.05) std::swap(sent[sent.size() - 1], sent[sent.size() - 2]);
    if (unit(random) < 0.05) sent.push_back(reports.back());  // sent again after a lost answer
    if (early) sent.push_back(launch);
    return sent;
}

struct Plan {
    std::size_t machine;
    int commit;
    std::uint64_t seed;
};

// The machines and the sessions of EVENTS events, in play order.
struct Population {
    std::vector<Machine> machines;
    std::vector<Plan> plans;
};

Population population(std::int64_t events, unsigned seed) {
    std::mt19937_64 random(seed);
    Population result;
    std::int64_t const installations = std::max<std::int64_t>(4, events / 60);
    for (std::int64_t i = 0; i < installations; ++i) {
        Machine machine;
        machine.installation = hex64(random);
        std::uniform_int_distribution<std::size_t> pick(0, 1 << 20);
        auto const& adapter = adapters[pick(random) % std::size(adapters)];
        Json gpus = Json::array({adapter.id});
        // Some laptops show their integrated adapter too.
        if (pick(random) % 6 == 0 && std::string(adapter.id).starts_with("PCI 0x10de")) gpus.push_back("PCI 0x8086:0x46a6");
        machine.ms = adapter.ms;
        machine.profile = {{"architecture", "x86_64"},
                           {"cpu", processors[pick(random) % std::size(processors)]},
                           {"gpus", gpus},
                           {"logicalCores", 4 << (pick(random) % 3)},
                           {"os", systems[pick(random) % std::size(systems)]},
                           {"ramMiB", memories[pick(random) % std::size(memories)]},
                           {"schema", 1}};
        machine.hash = kes::updates::sha256Text(machine.profile.dump(-1, ' ', true));
        result.machines.push_back(std::move(machine));
    }

    // A commit replaces the previous one as time goes, while a few players
    // stay a version behind. Only the plan is kept: each session's events are
    // made when sent, from a seed of their own.
    std::int64_t const expected = events / 3 + 1;
    std::uniform_real_distribution<double> unit(0, 1);
    for (std::int64_t i = 0; i < expected * 2; ++i) {
        auto const progress = static_cast<double>(i) / static_cast<double>(expected);
        int commit = std::min(commits - 1, static_cast<int>(progress * commits));
        if (commit > 0 && unit(random) < 0.15) --commit;
        result.plans.push_back({static_cast<std::size_t>(random() % result.machines.size()), commit, random()});
    }
    return result;
}

// Hands every event to `workers` threads, each with sessions of its own so
// that a session's events keep their order; `send.forWorker(w)` gives worker
// w its sender, which returns false when an event is refused.
template <typename Send>
void distribute(Population const& people, std::int64_t events, unsigned workers, std::atomic<std::int64_t>& refused,
                std::atomic<std::int64_t>& sessions, Send const& send) {
    std::atomic<std::int64_t> posted{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            auto&& own = send.forWorker(w);
            for (std::size_t s = w; s < people.plans.size(); s += workers) {
                std::mt19937_64 random(people.plans[s].seed);
                ++sessions;
                for (auto const& event : session(random, people.machines[people.plans[s].machine], people.plans[s].commit)) {
                    if (posted.fetch_add(1) >= events) return;
                    if (!own(event)) ++refused;
                }
            }
        });
    for (auto& thread : threads) thread.join();
}

// Each worker's events as distribute() would hand them, already written out.
std::vector<std::vector<std::string>> bodies(Population const& people, std::int64_t events, unsigned workers,
                                             std::int64_t& sessions) {
    std::vector<std::vector<std::string>> out(workers);
    std::atomic<std::int64_t> refused{0}, counted{0};
    struct Writer {
        std::vector<std::vector<std::string>>& out;
        auto forWorker(unsigned w) const {
            return [&list = out[w]](Json const& event) {
                list.push_back(event.dump());
                return true;
            };
        }
    };
    distribute(people, events, workers, refused, counted, Writer{out});
    sessions = counted;
    return out;
}

void report(Population const& people, std::int64_t profiles, std::int64_t sessions, std::int64_t events,
            double seconds, std::int64_t refused) {
    std::printf("profiles %lld, installations %lld, sessions %lld, events %lld (%.0f per second), refused %lld\n",
                static_cast<long long>(profiles), static_cast<long long>(people.machines.size()),
                static_cast<long long>(sessions), static_cast<long long>(events), static_cast<double>(events) / seconds,
                static_cast<long long>(refused));
}

// Without the profiles first (`known` false), every event is expected to be
// answered as not accepted, and "refused" counts those that were.
int fill(std::string const& url, std::int64_t events, unsigned seed, unsigned clients, bool known = true) {
    auto const slash = url.find('/', url.find("//") + 2);
    std::string const host = url.substr(0, slash), base = slash == std::string::npos ? "" : url.substr(slash);
    auto const people = population(events, seed);

    httplib::Client client(host);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    std::int64_t profiles = 0;
    for (auto const& machine : people.machines) {
        if (!known) break;
        auto const reply = client.Post(base + "/telemetry/profile",
                                       Json({{"hash", machine.hash}, {"profile", machine.profile}}).dump(),
                                       "application/json");
        if (!reply || reply->status != 200) {
            std::cerr << "profile refused: " << (reply ? std::to_string(reply->status) : httplib::to_string(reply.error()))
                      << '\n';
            return 1;
        }
        ++profiles;
    }

    std::string const expected = known ? R"({"accepted":true})" : R"({"accepted":false})";
    auto const post = [&base, &expected](httplib::Client& connection, std::string const& body) {
        auto const reply = connection.Post(base + "/telemetry/event", body, "application/json");
        return reply && reply->status == 200 && reply->body == expected;
    };
    auto const open = [&host] {
        auto connection = std::make_shared<httplib::Client>(host);
        connection->set_keep_alive(true);
        connection->set_tcp_nodelay(true);
        return connection;
    };
    std::atomic<std::int64_t> refused{0}, sessions{0};
    // Until the page counts every event: a service may fold them after
    // answering.
    auto const counted = [&](Clock::time_point start) {
        auto const page = client.Get(base + "/statistiques/");
        auto const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!page || page->status != 200) {
            std::cerr << "page refused\n";
            return 1;
        }
        report(people, profiles, sessions, events, seconds, refused);
        return refused == 0 ? 0 : 1;
    };
    if (events <= 50000) {
        std::int64_t made = 0;
        auto const ready = bodies(people, events, clients, made);
        sessions = made;
        std::vector<std::thread> threads;
        auto const start = Clock::now();
        for (auto const& list : ready)
            threads.emplace_back([&, connection = open()] {
                for (auto const& body : list)
                    if (!post(*connection, body)) ++refused;
            });
        for (auto& thread : threads) thread.join();
        return counted(start);
    }
    struct Poster {
        decltype(open) const& connect;
        decltype(post) const& send;
        auto forWorker(unsigned) const {
            return [connection = connect(), this](Json const& event) { return send(*connection, event.dump()); };
        }
    };
    auto const start = Clock::now();
    distribute(people, events, clients, refused, sessions, Poster{open, post});
    return counted(start);
}

void storeProfiles(std::string const& location, Population const& people, std::int64_t now) {
    auto db = kes::service::openStatistics(location);
    for (auto const& machine : people.machines) kes::service::storeProfile(db, machine.hash, machine.profile, now);
}

int load(std::string const& location, std::int64_t events, unsigned seed) {
    auto const people = population(events, seed);
    auto const now = static_cast<std::int64_t>(std::time(nullptr));
    storeProfiles(location, people, now);
    struct Storer {
        std::string const& location;
        std::int64_t now;
        auto forWorker(unsigned) const {
            auto db = std::make_shared<kes::service::Database>(kes::service::openStatistics(location));
            return [db, this](Json const& event) { return kes::service::storeEvent(*db, event, now); };
        }
    };
    std::atomic<std::int64_t> refused{0}, sessions{0};
    auto const start = Clock::now();
    distribute(people, events, 4, refused, sessions, Storer{location, now});
    auto const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    report(people, static_cast<std::int64_t>(people.machines.size()), sessions, events, seconds, refused);
    return refused == 0 ? 0 : 1;
}

// The events of fill, written out and read back before the clock starts,
// stored as the service's intake stores them when many arrive at once: in
// statements of 32 on two connections, until all are folded. The most the
// database and the store take on this machine, before any HTTP or parsing.
int store(std::string const& location, std::int64_t events, unsigned seed) {
    constexpr unsigned connections = 2;
    constexpr std::size_t together = 32;
    auto const people = population(events, seed);
    auto const now = static_cast<std::int64_t>(std::time(nullptr));
    storeProfiles(location, people, now);
    std::int64_t sessions = 0;
    auto const texts = bodies(people, events, connections, sessions);
    std::vector<std::vector<Json>> parsed(connections);
    for (unsigned c = 0; c < connections; ++c)
        for (auto const& text : texts[c]) parsed[c].push_back(Json::parse(text));
    std::atomic<std::int64_t> refused{0};
    auto const start = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < connections; ++c)
        threads.emplace_back([&, c] {
            auto db = kes::service::openStatistics(location);
            for (std::size_t first = 0; first < parsed[c].size(); first += together) {
                std::vector<kes::service::Incoming> batch;
                for (auto i = first; i < std::min(parsed[c].size(), first + together); ++i)
                    batch.push_back({&parsed[c][i], now, &texts[c][i]});
                for (bool const accepted : kes::service::storeEvents(db, batch))
                    if (!accepted) ++refused;
            }
        });
    for (auto& thread : threads) thread.join();
    {
        auto db = kes::service::openStatistics(location);
        kes::service::foldPending(db);
    }
    auto const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    report(people, static_cast<std::int64_t>(people.machines.size()), sessions, events, seconds, refused);
    return refused == 0 ? 0 : 1;
}

int page(std::string const& file, int runs) {
    auto db = kes::service::openStatistics(file);
    std::vector<double> times;
    std::size_t size = 0;
    for (int i = 0; i < runs; ++i) {
        auto const start = Clock::now();
        size = kes::service::statisticsPage(db).size();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("page build: median %.2f ms, min %.2f ms, max %.2f ms over %d runs; page %zu bytes\n",
                times[times.size() / 2], times.front(), times.back(), runs, size);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> const args(argv + 1, argv + argc);
    try {
        if (args.size() >= 3 && args.size() <= 5 && (args[0] == "fill" || args[0] == "refuse"))
            return fill(args[1], std::stoll(args[2]), args.size() >= 4 ? static_cast<unsigned>(std::stoul(args[3])) : 7,
                        args.size() == 5 ? static_cast<unsigned>(std::stoul(args[4])) : 4, args[0] == "fill");
        if ((args.size() == 3 || args.size() == 4) && args[0] == "load")
            return load(args[1], std::stoll(args[2]), args.size() == 4 ? static_cast<unsigned>(std::stoul(args[3])) : 7);
        if ((args.size() == 3 || args.size() == 4) && args[0] == "store")
            return store(args[1], std::stoll(args[2]), args.size() == 4 ? static_cast<unsigned>(std::stoul(args[3])) : 7);
        if ((args.size() == 2 || args.size() == 3) && args[0] == "page")
            return page(args[1], args.size() == 3 ? std::stoi(args[2]) : 11);
    } catch (std::exception const& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    std::cerr << "usage: kestrane_statistics fill|refuse URL EVENTS [SEED] [CLIENTS] | load DATABASE EVENTS [SEED] |\n"
                 "       store DATABASE EVENTS [SEED] | page DATABASE [RUNS]\n";
    return 2;
}

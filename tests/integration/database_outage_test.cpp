// The service while its PostgreSQL server restarts, is down or freezes: the
// statistics routes say so and come back by themselves, releases never wait
// on them, and nothing accepted is lost.
#include "page_text.h"
#include "postgres_server.h"
#include "process.h"
#include "raw_http.h"
#include "service_fixture.h"
#include "updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kes::test::RawReply;
using kes::updates::Json;

namespace {

std::string hex(char c) { return std::string(64, c); }
std::string const installation = hex('1'), profileHash = hex('a');

RawReply post(int port, std::string const& route, Json const& body) {
    auto const text = body.dump();
    return kes::test::rawRequest(port, "POST", "/kestrane-desktop/telemetry/" + route,
                                 "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                                     "\r\n",
                                 text);
}

RawReply postProfile(int port) {
    Json const profile = {{"cpu", "Proc"}, {"gpus", {"PCI 0x10de:0x2684"}}, {"logicalCores", 8}, {"os", "Linux"},
                          {"ramMiB", 16000}};
    return post(port, "profile", {{"hash", profileHash}, {"profile", profile}});
}

// The launch of session `n`: every one a session of its own, so that the
// page counts each stored once.
Json launch(int n) {
    Json event = {{"kind", "launch"}, {"commit", std::string(40, '2')}, {"installation", installation},
                  {"profileHash", profileHash}, {"session", kes::updates::sha256Text("session " + std::to_string(n))},
                  {"schema", 1}};
    event["id"] = kes::updates::sha256Text(event.dump());
    return event;
}

// What a client is told while the database cannot answer.
void expectUnavailable(RawReply const& reply) {
    EXPECT_EQ(reply.status, 503) << reply.head << reply.body;
    EXPECT_FALSE(reply.header("retry-after").empty()) << reply.head;
    EXPECT_NE(reply.body.find("Statistiques momentanément indisponibles"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("PostgreSQL"), std::string::npos) << reply.body;
}

// A manifest and an object the release routes serve from the root.
struct Release {
    std::string manifest = R"({"files": []})";
    std::string object = std::string(200000, 'o');
    std::string digest = kes::updates::sha256Text(object);
    explicit Release(kes::test::Service const& service) {
        kes::test::writeFile(service.root / "current/linux-x64.json", manifest);
        kes::test::writeFile(service.root / "objects" / digest, object);
    }
    void expectServed(int port) const {
        auto const current = kes::test::rawRequest(port, "GET", "/kestrane-desktop/current/linux-x64.json");
        EXPECT_EQ(current.status, 200);
        EXPECT_EQ(current.body, manifest);
        auto const stored = kes::test::rawRequest(port, "GET", "/kestrane-desktop/objects/" + digest);
        EXPECT_EQ(stored.status, 200);
        EXPECT_EQ(stored.body, object);
    }
};

// Posts `event` until it is accepted, as the launcher does from its queue,
// waiting a little after each 503; gives up after `attempts` (a service that
// never recovers fails the test rather than holding it).
bool deliver(int port, Json const& event, int attempts, std::atomic<int>& unavailable) {
    for (int i = 0; i < attempts; ++i) {
        auto const reply = post(port, "event", event);
        if (reply.status == 200) return Json::parse(reply.body) == Json{{"accepted", true}};
        if (reply.status == 503) ++unavailable;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::int64_t launches(int port) {
    auto const page = kes::test::rawRequest(port, "GET", "/kestrane-desktop/statistiques/");
    EXPECT_EQ(page.status, 200);
    return kes::test::pageTotal(page.body, "lancements").value_or(-1);
}

// A private cluster for each test, which it restarts, stops or freezes, and
// a service with a release to serve.
class DatabaseOutage : public ::testing::Test {
protected:
    kes::test::PostgresServer postgres;
    kes::test::Service service;
    Release const release{service};

    void SetUp() override {
        if (!postgres.unavailable().empty()) GTEST_SKIP() << postgres.unavailable();
    }
    // The service on `database`; with `known`, the machine's profile stored first.
    void start(std::string const& database, bool known = true) {
        service.start({"--database", database});
        if (known) {
            ASSERT_EQ(postProfile(service.port).status, 200);
        }
    }
};

} // namespace

TEST_F(DatabaseOutage, StatisticsComeBackAfterARestartAndNothingAcceptedIsLost) {
    start(postgres.newDatabase());

    // Four clients deliver 60 events each while the server goes down and up.
    constexpr int clients = 4, each = 60;
    std::atomic<int> accepted{0}, unavailable{0};
    std::atomic<bool> gaveUp{false};
    std::vector<std::thread> senders;
    for (int c = 0; c < clients; ++c)
        senders.emplace_back([&, c] {
            for (int i = 0; i < each && !gaveUp; ++i) {
                if (deliver(service.port, launch(c * each + i), 400, unavailable)) ++accepted;
                else gaveUp = true;
            }
        });
    while (accepted < 40 && !gaveUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    postgres.stop();
    // Down: the statistics say so in French, releases are served as ever.
    expectUnavailable(postProfile(service.port));
    auto const page = kes::test::rawRequest(service.port, "GET", "/kestrane-desktop/statistiques/");
    EXPECT_EQ(page.status, 503);
    EXPECT_NE(page.body.find("Statistiques momentanément indisponibles"), std::string::npos);
    release.expectServed(service.port);
    postgres.start();
    for (auto& sender : senders) sender.join();

    EXPECT_EQ(accepted, clients * each);
    EXPECT_GT(unavailable, 0);
    EXPECT_EQ(launches(service.port), clients * each);
}

TEST_F(DatabaseOutage, ServiceStartsWithoutItsDatabaseAndConnectsOnceItAnswers) {
    auto const database = postgres.newDatabase();
    postgres.stop();
    start(database, false);
    EXPECT_NE(kes::test::readFile(service.dir / "err").find("Base de données injoignable"), std::string::npos);
    expectUnavailable(postProfile(service.port));
    release.expectServed(service.port);

    postgres.start();
    RawReply reply;
    for (int i = 0; i < 200 && (reply = postProfile(service.port)).status != 200; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::atomic<int> unavailable{0};
    EXPECT_TRUE(deliver(service.port, launch(1), 1, unavailable));
    EXPECT_EQ(launches(service.port), 1);
}

TEST_F(DatabaseOutage, AFrozenDatabaseNeverHoldsUpReleases) {
    start(postgres.newDatabase());

    postgres.freeze();
    // A hundred posts wait on the frozen server, each on a connection of its own.
    std::vector<std::thread> posts;
    std::vector<int> statuses(100);
    for (std::size_t i = 0; i < statuses.size(); ++i)
        posts.emplace_back([&, i] {
            try {
                statuses[i] = post(service.port, "event", launch(static_cast<int>(i))).status;
            } catch (std::exception const&) {
                statuses[i] = -1;  // no answer within the client's 30 s
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 10; ++i) release.expectServed(service.port);
    for (auto& thread : posts) thread.join();
    // Each was answered: the statement's timeout, then at once while the
    // server stays silent.
    for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 503) << "post " << i;
    expectUnavailable(post(service.port, "event", launch(100)));

    postgres.thaw();
    std::atomic<int> unavailable{0};
    EXPECT_TRUE(deliver(service.port, launch(101), 200, unavailable));
    // The statements left waiting on the frozen server may have run once it
    // woke: stored then, though answered 503, and stored once when sent again.
    EXPECT_GE(launches(service.port), 1);
}

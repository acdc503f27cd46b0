// The service beyond one machine: several instances sharing one PostgreSQL
// database behind a balancer (nginx, as Debian ships it).
#include "page_text.h"
#include "postgres_server.h"
#include "process.h"
#include "raw_http.h"
#include "service_fixture.h"
#include "updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using kes::test::readFile;
using kes::test::TempDir;
using kes::test::writeFile;
using kes::updates::Json;

namespace {

fs::path const nginxProgram = "/usr/sbin/nginx";

// nginx in the foreground on `http` (the http block's content, where PORT
// stands for the port it gets), with everything it writes in a folder of its
// own; stopped at destruction.
struct Nginx {
    TempDir dir;
    int port = kes::test::unusedLoopbackPort();
    std::unique_ptr<kes::test::Child> child;

    explicit Nginx(std::string http) {
        for (std::size_t at; (at = http.find("PORT")) != std::string::npos;) http.replace(at, 4, std::to_string(port));
        writeFile(dir / "nginx.conf", "worker_processes 2;\nerror_log " + (dir / "error.log").string() +
                                          ";\npid " + (dir / "nginx.pid").string() +
                                          ";\nevents { worker_connections 1024; }\nhttp {\naccess_log off;\n" + http +
                                          "\n}\n");
        child = std::make_unique<kes::test::Child>(
            std::vector<std::string>{nginxProgram.string(), "-p", dir.path().string(), "-c",
                                     (dir / "nginx.conf").string(), "-g", "daemon off;"},
            kes::test::EnvChanges{}, dir / "out", dir / "err");
        // Listening once a connection is taken (a guard of 20 s against a hung start).
        for (int i = 0; i < 2000; ++i) {
            if (!child->running()) throw std::runtime_error("nginx: " + readFile(dir / "err"));
            try {
                kes::test::RawConnection probe(port);
                return;
            } catch (std::exception const&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        throw std::runtime_error("nginx does not listen");
    }
};

std::string hex(char c) { return std::string(64, c); }

kes::test::RawReply post(int port, std::string const& route, Json const& body) {
    auto const text = body.dump();
    return kes::test::rawRequest(port, "POST", "/kestrane-desktop/telemetry/" + route,
                                 "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                                     "\r\n",
                                 text);
}

Json event(char session, Json fields) {
    fields["installation"] = hex('1');
    fields["profileHash"] = hex('a');
    fields["session"] = hex(session);
    fields["schema"] = 1;
    fields["id"] = kes::updates::sha256Text(fields.dump());
    return fields;
}

} // namespace

TEST(Scale, ServicesSharingOneDatabaseCountEachSessionOnceAndShowOnePage) {
    auto& postgres = kes::test::sharedPostgres();
    if (!postgres.unavailable().empty()) GTEST_SKIP() << postgres.unavailable();
    if (!fs::exists(nginxProgram)) GTEST_SKIP() << "nginx is not installed (scripts/bootstrap installs nginx-light)";
    auto const database = postgres.newDatabase();
    kes::test::Service first, second;
    first.start({"--database", database});
    second.start({"--database", database});
    Nginx balancer("upstream services { server 127.0.0.1:" + std::to_string(first.port) + "; server 127.0.0.1:" +
                   std::to_string(second.port) +
                   "; }\nserver { listen 127.0.0.1:PORT; location / { proxy_pass http://services; } }");

    Json const profile = {{"cpu", "Proc"}, {"gpus", {"PCI 0x10de:0x2684"}}, {"logicalCores", 8}, {"os", "Linux"},
                          {"ramMiB", 16000}};
    EXPECT_EQ(post(balancer.port, "profile", {{"hash", hex('a')}, {"profile", profile}}).status, 200);
    // Every event of three sessions reaches each service once and the
    // balancer twice; the services take them in parallel.
    std::vector<Json> events;
    for (char session : {'1', '2', '3'}) {
        events.push_back(event(session, {{"kind", "launch"}, {"commit", std::string(40, '2')}}));
        events.push_back(event(session, {{"kind", "performance"},
                                         {"report", {{"schema", 1}, {"frames", 100}, {"samples", {16.7, 16.7, 33.3}}}}}));
    }
    std::vector<std::thread> senders;
    std::atomic<int> accepted{0};
    for (int port : {first.port, second.port, balancer.port, balancer.port})
        senders.emplace_back([&, port] {
            for (auto const& e : events) {
                auto const reply = post(port, "event", e);
                if (reply.status == 200 && Json::parse(reply.body) == Json{{"accepted", true}}) ++accepted;
            }
        });
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(accepted, 24);

    auto const page = kes::test::rawRequest(first.port, "GET", "/kestrane-desktop/statistiques/").body;
    EXPECT_EQ(kes::test::pageTotal(page, "machines"), 1);
    EXPECT_EQ(kes::test::pageTotal(page, "lancements"), 3);
    EXPECT_EQ(kes::test::pageTotal(page, "rapports"), 3);
    EXPECT_EQ(kes::test::rawRequest(second.port, "GET", "/kestrane-desktop/statistiques/").body, page);
    EXPECT_EQ(kes::test::rawRequest(balancer.port, "GET", "/kestrane-desktop/statistiques/").body, page);
}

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

TEST(Scale, ShippedNginxConfigurationServesReleasesOverTls) {
    if (!fs::exists(nginxProgram)) GTEST_SKIP() << "nginx is not installed (scripts/bootstrap installs nginx-light)";
    TempDir site;
    // nginx's workers run as an unprivileged user, which must reach the tree.
    fs::permissions(site.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto const made = kes::test::runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                             "-keyout", (site / "server.key").string(), "-out",
                                             (site / "server.crt").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string const object(100000, 'o');
    auto const digest = kes::updates::sha256Text(object);
    writeFile(site / "root/objects" / digest, object);
    writeFile(site / "root/current/linux-x64.json", "{}");
    // The shipped file with this machine's paths and a free port.
    auto conf = readFile(fs::path(KES_SOURCE_DIR) / "tools/service/nginx/kestrane.conf");
    auto const replace = [&](std::string const& from, std::string const& to) {
        for (std::size_t at; (at = conf.find(from)) != std::string::npos;) conf.replace(at, from.size(), to);
    };
    replace("listen [::]:443 ssl http2;", "");
    replace("listen 443", "listen 127.0.0.1:PORT");
    replace("/etc/ssl/kestrane", site.path().string());
    replace("/srv/kestrane", (site / "root").string());
    Nginx server(conf);

    auto const fetch = [&](std::string const& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"/usr/bin/curl", "-sS", "--http2", "--cacert", (site / "server.crt").string(),
                                              "-D", "-", "https://127.0.0.1:" + std::to_string(server.port) +
                                                             "/kestrane-desktop/" + path};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return kes::test::runProcess(arguments);
    };
    auto const part = fetch("objects/" + digest, {"-r", "1000-1999"});
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_NE(part.out.find("HTTP/2 206"), std::string::npos) << part.out.substr(0, 300);
    EXPECT_NE(part.out.find("immutable"), std::string::npos);
    EXPECT_TRUE(part.out.ends_with("\r\n\r\n" + std::string(1000, 'o')));
    auto const manifest = fetch("current/linux-x64.json");
    EXPECT_NE(manifest.out.find("cache-control: no-cache"), std::string::npos) << manifest.out;
    EXPECT_TRUE(manifest.out.ends_with("{}"));
    EXPECT_NE(fetch("objects/.hidden").out.find("HTTP/2 404"), std::string::npos);
}

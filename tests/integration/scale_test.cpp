// The service beyond one machine: several instances sharing one PostgreSQL
// database behind a balancer (nginx, as Debian ships it).
#include "chunks.h"
#include "launcher_runner.h"
#include "manifest_builder.h"
#include "page_text.h"
#include "postgres_server.h"
#include "process.h"
#include "raw_http.h"
#include "service_fixture.h"
#include "updater.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <random>
#include <sstream>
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

    Nginx(Nginx const&) = delete;
    Nginx& operator=(Nginx const&) = delete;
    ~Nginx() { stop(); }
    // Through its master, which waits for its workers: killed outright, it
    // would leave them serving the port after the test.
    void stop() {
        if (child) child->kill(SIGTERM);
    }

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
        stop();
        throw std::runtime_error("nginx does not listen");
    }
};

// A self-signed certificate for 127.0.0.1 in DIR/server.crt and DIR/server.key.
void makeCertificate(fs::path const& dir) {
    auto const made = kes::test::runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                                             "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                             "-keyout", (dir / "server.key").string(), "-out",
                                             (dir / "server.crt").string()});
    if (made.status != 0) throw std::runtime_error("openssl: " + made.err);
}

// The shipped nginx configuration with this machine's paths (a site folder
// holding server.crt, server.key and root/) and the test's port; `edit` may
// change more of it.
std::string shippedConfiguration(fs::path const& site,
                                 std::vector<std::pair<std::string, std::string>> const& edits = {}) {
    auto conf = readFile(fs::path(KES_SOURCE_DIR) / "tools/service/nginx/kestrane.conf");
    auto const replace = [&](std::string const& from, std::string const& to) {
        if (conf.find(from) == std::string::npos) throw std::runtime_error("not in the configuration: " + from);
        for (std::size_t at = 0; (at = conf.find(from, at)) != std::string::npos; at += to.size())
            conf.replace(at, from.size(), to);
    };
    replace("listen [::]:443 ssl http2;", "");
    replace("listen 443", "listen 127.0.0.1:PORT");
    replace("/etc/ssl/kestrane", site.string());
    replace("/srv/kestrane", (site / "root").string());
    for (auto const& [from, to] : edits) replace(from, to);
    return conf;
}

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

    // Stopped, it leaves nothing behind that answers on its port.
    balancer.stop();
    EXPECT_THROW(kes::test::RawConnection{balancer.port}, std::exception);
}

TEST(Scale, ShippedNginxConfigurationServesReleasesOverTls) {
    if (!fs::exists(nginxProgram)) GTEST_SKIP() << "nginx is not installed (scripts/bootstrap installs nginx-light)";
    TempDir site;
    // nginx's workers run as an unprivileged user, which must reach the tree.
    fs::permissions(site.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    makeCertificate(site.path());
    std::string const object(100000, 'o');
    auto const digest = kes::updates::sha256Text(object);
    writeFile(site / "root/objects" / digest, object);
    writeFile(site / "root/current/linux-x64.json", "{}");
    Nginx server(shippedConfiguration(site.path()));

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

// The launcher itself against the shipped configuration over TLS, with no code
// of ours serving: a first install cut short by a kill and resumed with a
// range, then an update that fetches only the changed chunk of a large file.
TEST(Scale, LauncherInstallsResumesAndUpdatesThroughShippedNginx) {
    if (!fs::exists(nginxProgram)) GTEST_SKIP() << "nginx is not installed (scripts/bootstrap installs nginx-light)";
    // The launcher trusts the test's certificate through the system's bundle,
    // replaced in a mount namespace of this process (and its children) only.
    static bool const isolated =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!isolated) GTEST_SKIP() << "no private mount namespace (needs root)";
    TempDir site;
    fs::permissions(site.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    makeCertificate(site.path());
    fs::path const bundle = "/etc/ssl/certs/ca-certificates.crt";
    ASSERT_EQ(::mount((site / "server.crt").c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount(path.c_str()); }
    } const unmount{bundle};

    std::mt19937_64 random(26);
    std::string pack(6u << 20, '\0');
    for (auto& c : pack) c = static_cast<char>(random());
    kes::test::Release first;
    first.files = {{"data/pack.bin", pack}};
    first.chunkAverage = kes::updates::defaultChunkAverage;
    kes::test::publish(site / "root", first);
    auto const packDigest = kes::test::digestOf(pack);

    // Slow enough to be cut short; every request logged with its range.
    Nginx server("log_format ranges '$request_method $uri $status $body_bytes_sent \"$http_range\"';\n" +
                 shippedConfiguration(site.path(),
                                      {{"access_log off;", "access_log " + (site / "access.log").string() + " ranges;"},
                                       {"max_ranges 1;", "max_ranges 1;\n        limit_rate 2m;"}}));
    auto const requests = [&] {
        std::vector<std::vector<std::string>> lines;
        std::istringstream text(readFile(site / "access.log"));
        for (std::string line; std::getline(text, line);) {
            std::istringstream words(line);
            std::vector<std::string> fields;
            for (std::string word; words >> word;) fields.push_back(word);
            if (fields.size() == 5 && fields[1].find("/objects/") != std::string::npos) lines.push_back(fields);
        }
        fs::resize_file(site / "access.log", 0);
        return lines;
    };

    TempDir state;
    kes::test::LauncherRunner const launcher(state.path(),
                                             "https://127.0.0.1:" + std::to_string(server.port) + "/kestrane-desktop");
    {
        auto const child = launcher.start({"--install"}, state / "out", state / "err");
        auto const part = state / "objects" / (packDigest + ".part");
        for (int i = 0; i < 2000 && child->running() && !(fs::exists(part) && fs::file_size(part) > (1u << 20)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(child->running()) << readFile(state / "err");
        child->kill(SIGKILL);
    }
    auto const kept = fs::file_size(state / "objects" / (packDigest + ".part"));
    ASSERT_GT(kept, 0u);
    requests();
    auto const installed = launcher.run({"--install"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(readFile(state / "releases" / kes::test::manifestOf(first)["revision"].get<std::string>() / "data/pack.bin"),
              pack);
    auto const resumed = requests();
    EXPECT_TRUE(std::ranges::any_of(resumed, [&](auto const& fields) {
        return fields[1].ends_with(packDigest) && fields[2] == "206" &&
               fields[4] == "\"bytes=" + std::to_string(kept) + "-\"";
    })) << "no request resumed the pack from byte " << kept;

    // One byte changed in the middle: only ranges of the pack come over.
    auto changed = pack;
    changed[changed.size() / 2] ^= 0x5a;
    auto second = first;
    second.files = {{"data/pack.bin", changed}};
    kes::test::publish(site / "root", second);
    auto const updated = launcher.run({"--install"});
    ASSERT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(readFile(state / "releases" / kes::test::manifestOf(second)["revision"].get<std::string>() / "data/pack.bin"),
              changed);
    std::uint64_t sent = 0;
    auto const update = requests();
    ASSERT_FALSE(update.empty());
    for (auto const& fields : update) {
        SCOPED_TRACE(fields[1] + " " + fields[4]);
        EXPECT_EQ(fields[2], "206");
        EXPECT_TRUE(fields[4].starts_with("\"bytes=") && !fields[4].ends_with("-\""));
        sent += std::stoull(fields[3]);
    }
    EXPECT_LE(sent, kes::updates::chunkMaximum(kes::updates::defaultChunkAverage));
}

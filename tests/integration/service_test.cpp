// The local update service, run as a real process.
#include "manifest_builder.h"
#include "process.h"
#include "raw_http.h"
#include "logged_service.h"
#include "service_fixture.h"
#include "updater.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using kes::test::Child;
using kes::test::digestOf;
using kes::test::RawConnection;
using kes::test::RawReply;
using kes::test::readFile;
using kes::test::runProcess;
using kes::test::TempDir;
using kes::test::text;
using kes::test::writeFile;
using Service = kes::test::LoggedService;
using kes::updates::Json;

namespace {

RawReply request(int port, std::string const& target, std::string const& headers = {},
                 std::string const& method = "GET", std::string const& body = {}) {
    return kes::test::rawRequest(port, method, target, headers, body);
}

// Sends `head`, then `filler` repeated up to `bytes`, from another thread so
// that the reply can be read while the service refuses the rest; sending
// stops at the first refused write.
RawReply flood(int port, std::string const& head, std::string const& filler, std::size_t bytes) {
    RawConnection connection(port);
    std::string block;
    while (block.size() < (1u << 20)) block += filler;
    std::thread sender([&] {
        if (!connection.send(head)) return;
        for (std::size_t sent = 0; sent < bytes; sent += block.size())
            if (!connection.send(std::string_view(block).substr(0, std::min(block.size(), bytes - sent)))) return;
    });
    struct Done {
        RawConnection& connection;
        std::thread& sender;
        ~Done() {
            connection.shutdown();
            sender.join();
        }
    } done{connection, sender};
    return connection.receive();
}

// The highest resident memory the process has used, in KiB.
std::size_t peakMemory(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    throw std::runtime_error("no VmHWM");
}

// Sends `signal` and returns the exit status, or -1 when the service is still
// running after 20 s (a guard against a hung test, not a speed goal).
int stopWith(Child& child, int signal) {
    ::kill(child.pid(), signal);
    for (int i = 0; i < 2000 && child.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return child.running() ? -1 : child.status();
}

} // namespace

TEST(Service, ServesManifestsUncached) {
    Service service;
    writeFile(service.root / "current/linux-x64.json", R"({"component":"game"})" "\n");
    writeFile(service.root / "current/launcher-linux-x64.json", R"({"component":"launcher"})" "\n");
    service.start();
    for (std::string const name : {"linux-x64.json", "launcher-linux-x64.json"}) {
        SCOPED_TRACE(name);
        auto const reply = request(service.port, "/kestrane-desktop/current/" + name);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, readFile(service.root / "current" / name));
        EXPECT_EQ(reply.header("cache-control"), "no-cache");
        EXPECT_EQ(reply.header("content-type"), "application/json");
    }
}

TEST(Service, ServesObjectsWholeOrFromOneRange) {
    Service service;
    auto const big = text(200000);   // several reads of the streamed file
    service.object(big);
    service.object("");
    service.start();
    struct Case {
        std::string content, range;
        int status;
        std::string contentRange;
        std::size_t first, length;
    };
    std::vector<Case> const cases = {
        {big, "", 200, "", 0, 200000},
        {big, "bytes=0-", 206, "bytes 0-199999/200000", 0, 200000},
        {big, "bytes=131071-", 206, "bytes 131071-199999/200000", 131071, 68929},
        {big, "bytes=10-19", 206, "bytes 10-19/200000", 10, 10},
        {big, "bytes=199990-999999", 206, "bytes 199990-199999/200000", 199990, 10},
        {big, "bytes=-5", 206, "bytes 199995-199999/200000", 199995, 5},
        {big, "bytes=-300000", 206, "bytes 0-199999/200000", 0, 200000},
        {big, "bytes=200000-", 416, "bytes */200000", 0, 0},
        {big, "bytes=-0", 416, "bytes */200000", 0, 0},
        {big, "bytes=0-1,5-6", 200, "", 0, 200000},
        {"", "", 200, "", 0, 0},
        {"", "bytes=0-", 416, "bytes */0", 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.content.size()) + " " + c.range);
        auto const reply = request(service.port, "/kestrane-desktop/objects/" + digestOf(c.content),
                                   c.range.empty() ? "" : "Range: " + c.range + "\r\n");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-range"), c.contentRange);
        EXPECT_EQ(reply.header("cache-control"), "public, max-age=31536000, immutable");
        EXPECT_EQ(reply.header("content-length"), std::to_string(c.length));
        EXPECT_TRUE(reply.body == c.content.substr(c.first, c.length)) << "body of " << reply.body.size() << " bytes";
    }
}

TEST(Service, AnswersNothingOutsideItsRoutes) {
    Service service;
    auto const digest = digestOf("content");
    service.object("content");
    writeFile(service.root / "current/linux-x64.json", "{}");
    writeFile(service.root / "current/linux-x64.json.tmp", "{}");
    writeFile(service.root / "current/other.json", "{}");
    writeFile(service.root / "objects" / (digest + ".1234.tmp"), "content");
    writeFile(service.dir / "secret", "secret");
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    writeFile(service.root / "objects" / upper, "content");
    auto const linked = digestOf("elsewhere");
    fs::create_symlink(service.dir / "secret", service.root / "objects" / linked);
    service.start();

    std::vector<std::string> const targets = {
        "/kestrane-desktop/objects/" + upper,
        "/kestrane-desktop/objects/" + digest.substr(1),
        "/kestrane-desktop/objects/" + digest + "0",
        "/kestrane-desktop/objects/" + digest + "/",
        "/kestrane-desktop/objects/" + digest + ".1234.tmp",
        "/kestrane-desktop/objects/" + digestOf("absent"),
        "/kestrane-desktop/objects/" + linked,
        "/kestrane-desktop/objects/../current/linux-x64.json",
        "/kestrane-desktop/objects/%2e%2e/current/linux-x64.json",
        "/kestrane-desktop/objects/%2E%2E%2Fcurrent%2Flinux-x64.json",
        "/kestrane-desktop/current/../objects/" + digest,
        "/kestrane-desktop/current/./linux-x64.json",
        "/kestrane-desktop/current/other.json",
        "/kestrane-desktop/current/linux-x64.json.tmp",
        "/kestrane-desktop/%2e%2e/%2e%2e/secret",
        "/kestrane-desktop/../secret",
        "/kestrane-desktop/current/",
        "/kestrane-desktop/objects/",
        "/current/linux-x64.json",
        "/objects/" + digest,
        "/",
    };
    for (auto const& target : targets) {
        SCOPED_TRACE(target);
        auto const reply = request(service.port, target);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, "");
    }
    auto const post = request(service.port, "/kestrane-desktop/objects/" + digest, "Content-Length: 0\r\n", "POST");
    EXPECT_EQ(post.status, 404);
    EXPECT_EQ(request(service.port, "/kestrane-desktop/objects/" + digest).body, "content");
}

TEST(Service, LogsOneLinePerRequest) {
    Service service;
    auto const content = text(1000);
    auto const digest = digestOf(content);
    service.object(content);
    service.start();
    request(service.port, "/kestrane-desktop/objects/" + digest);
    request(service.port, "/kestrane-desktop/objects/" + digest, "Range: bytes=900-\r\n");
    request(service.port, "/kestrane-desktop/objects/" + digest, "Range: bytes=5000-\r\n");
    request(service.port, "/kestrane-desktop/current/linux-x64.json");

    auto const lines = service.requests();
    ASSERT_EQ(lines.size(), 4u);
    struct Expected {
        std::string path, range;
        int status;
        std::uint64_t bytes;
    };
    std::vector<Expected> const expected = {
        {"/kestrane-desktop/objects/" + digest, "", 200, 1000},
        {"/kestrane-desktop/objects/" + digest, "bytes=900-", 206, 100},
        {"/kestrane-desktop/objects/" + digest, "bytes=5000-", 416, 0},
        {"/kestrane-desktop/current/linux-x64.json", "", 404, 0},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(lines[i].dump());
        EXPECT_EQ(lines[i].at("method"), "GET");
        EXPECT_EQ(lines[i].at("path"), expected[i].path);
        EXPECT_EQ(lines[i].value("range", ""), expected[i].range);
        EXPECT_EQ(lines[i].contains("range"), !expected[i].range.empty());
        EXPECT_EQ(lines[i].at("status"), expected[i].status);
        EXPECT_EQ(lines[i].at("bytes"), expected[i].bytes);
        EXPECT_TRUE(lines[i].at("time").is_string());
    }
    EXPECT_NE(readFile(service.dir / "err").find("GET \"/kestrane-desktop/objects/" + digest + "\" 206 100"),
              std::string::npos);
}

TEST(Service, StopsCleanlyOnSignal) {
    for (int const signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Service service;
        service.start();
        // An idle kept-alive connection must not hold the service up.
        RawConnection idle(service.port);
        service.child->kill(signal);
        EXPECT_EQ(service.child->status(), 0);
    }
}

TEST(Service, ServesOnlyRegularFiles) {
    Service service;
    auto const pipe = digestOf("pipe"), folder = digestOf("folder"), endpoint = digestOf("socket");
    ASSERT_EQ(mkfifo((service.root / "current/linux-x64.json").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((service.root / "objects" / pipe).c_str(), 0644), 0);
    fs::create_directories(service.root / "current/launcher-linux-x64.json");
    fs::create_directories(service.root / "objects" / folder);
    kes::test::makeSocketFile(service.root / "objects" / endpoint);
    service.start();

    for (auto const& target : {"current/linux-x64.json", "current/launcher-linux-x64.json"})
        EXPECT_EQ(request(service.port, std::string("/kestrane-desktop/") + target).status, 404) << target;
    for (auto const& digest : {pipe, folder, endpoint})
        EXPECT_EQ(request(service.port, "/kestrane-desktop/objects/" + digest).status, 404) << digest;
    EXPECT_EQ(stopWith(*service.child, SIGTERM), 0);
}

TEST(Service, BoundsRequestBodies) {
    Service service;
    writeFile(service.root / "current/linux-x64.json", "{}");
    service.start();
    std::string const route = "/kestrane-desktop/telemetry/profile", unrouted = "/kestrane-desktop/upload";
    // The largest upload a route takes, to show the bound leaves it alone.
    auto const upload = R"({"hash":")" + std::string(64, 'a') + R"(","padding":")" + std::string(65000, ' ') + "\"}";
    auto const head = [](std::string const& target, std::string const& framing) {
        return kes::test::rawRequestText("POST", target, framing);
    };
    auto const length = [](std::size_t bytes) { return "Content-Length: " + std::to_string(bytes) + "\r\n"; };
    std::string const chunked = "Transfer-Encoding: chunked\r\n";
    std::size_t const huge = 256u << 20;
    struct Case {
        std::string name, head;
        std::size_t bytes;
        int status;
    };
    std::vector<Case> const cases = {
        {"largest statistics upload", head(route, length(upload.size())) + upload, 0, 200},
        {"over what the route takes", head(route, length(1u << 20)), 1u << 20, 400},
        {"over the service's bound", head(route, length((1u << 20) + 1)), (1u << 20) + 1, 413},
        {"huge, to a route", head(route, length(huge)), huge, 413},
        {"huge, to no route", head(unrouted, length(huge)), huge, 413},
        {"huge and chunked, to a route", head(route, chunked) + "10000000\r\n", huge, 400},
        {"huge and chunked, to no route", head(unrouted, chunked) + "10000000\r\n", huge, 404},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(flood(service.port, c.head, "x", c.bytes).status, c.status);
    }
    EXPECT_LT(peakMemory(service.child->pid()), 64u << 10) << "KiB";
    EXPECT_EQ(request(service.port, "/kestrane-desktop/current/linux-x64.json").status, 200);
}

TEST(Service, BoundsRequestHeads) {
    Service service;
    writeFile(service.root / "current/linux-x64.json", "{}");
    service.start();
    std::string const start =
        "GET /kestrane-desktop/current/linux-x64.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    auto const lines = [](int count, std::size_t width) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "X-Filler-" + std::to_string(i) + ": " + std::string(width, 'a') + "\r\n";
        return text;
    };
    struct Case {
        std::string name, head, filler;
        std::size_t bytes;
        int status;
    };
    // With Host and Connection, 98 filler lines make 100 header lines.
    std::vector<Case> const cases = {
        {"100 header lines", start + lines(98, 1) + "\r\n", "", 0, 200},
        {"101 header lines", start + lines(99, 1) + "\r\n", "", 0, 431},
        {"a head of 28 KB", start + lines(4, 7000) + "\r\n", "", 0, 200},
        {"a head over 32 KiB", start + lines(5, 7000) + "\r\n", "", 0, 431},
        {"endless header lines", start, "X-Filler: 1\r\n", 64u << 20, 431},
        {"an endless header line", start + "X-Filler: ", "a", 64u << 20, 431},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(flood(service.port, c.head, c.filler.empty() ? "\r\n" : c.filler, c.bytes).status, c.status);
    }
    EXPECT_LT(peakMemory(service.child->pid()), 64u << 10) << "KiB";
    EXPECT_EQ(request(service.port, "/kestrane-desktop/current/linux-x64.json").status, 200);
}

TEST(Service, IdleAndSlowClientsLeaveRoomForOthers) {
    Service service;
    writeFile(service.root / "current/linux-x64.json", "{}");
    service.start();
    // Slow clients first, so that they are the ones holding the service when the others come.
    std::vector<std::unique_ptr<RawConnection>> slow, idle;
    for (int i = 0; i < 8; ++i) slow.push_back(std::make_unique<RawConnection>(service.port));
    std::atomic<bool> done{false};
    std::thread dripping([&] {
        std::string const head = "GET /kestrane-desktop/current/linux-x64.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (std::size_t sent = 0; !done; ++sent) {
            for (auto& client : slow) client->send(head.substr(sent % head.size(), 1));
            for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    RawReply reply;
    auto const error = kes::test::messageOf([&] {
        for (int i = 0; i < 500; ++i) idle.push_back(std::make_unique<RawConnection>(service.port));
        reply = request(service.port, "/kestrane-desktop/current/linux-x64.json");
    });
    // With all of them still connected: stopping must not wait for them either.
    auto const status = stopWith(*service.child, SIGTERM);
    done = true;
    dripping.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{}");
    EXPECT_EQ(status, 0);
}

TEST(Service, AnswersBusyAtItsConnectionBound) {
    Service service;
    writeFile(service.root / "current/linux-x64.json", "{}");
    // The bound follows the descriptors the service may open: 144 leaves room
    // for 16 connections, its smallest bound.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    rlimit lowered = files;
    lowered.rlim_cur = 144;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto const started = kes::test::messageOf([&] { service.start(); });
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_EQ(started, "");

    // Clients in the middle of their request head hold every place.
    std::string const target = "/kestrane-desktop/current/linux-x64.json";
    std::vector<std::unique_ptr<RawConnection>> holding;
    for (int i = 0; i < 16; ++i) {
        holding.push_back(std::make_unique<RawConnection>(service.port));
        ASSERT_TRUE(holding.back()->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    for (int i = 0; i < 3; ++i) {
        auto const refused = request(service.port, target);
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.header("retry-after"), "1");
        EXPECT_EQ(refused.body, "Service occupé, réessayez dans un instant.\n");
    }

    // Those clients are still served, and the place they leave is taken again.
    for (auto& client : holding) {
        ASSERT_TRUE(client->send("Connection: close\r\n\r\n"));
        auto const reply = client->receive();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "{}");
    }
    holding.clear();
    EXPECT_EQ(request(service.port, target).status, 200);
}

TEST(Service, AnswersBurstsOfClients) {
    Service service;
    service.start();
    auto const body = R"({"hash":")" + std::string(64, 'b') + "\"}";
    auto const headers = "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    std::string const target = "/kestrane-desktop/telemetry/profile";
    auto const answered = [](RawReply const& reply) {
        return reply.status == 200 && reply.body == R"({"needDetails":true})";
    };

    // While the service is held up, the system alone keeps a whole burst of
    // clients waiting for it; then 50 clients at once, 100 requests each.
    ::kill(service.child->pid(), SIGSTOP);
    std::vector<std::unique_ptr<RawConnection>> burst;
    auto const error = kes::test::messageOf([&] {
        for (int i = 0; i < 200; ++i) {
            burst.push_back(std::make_unique<RawConnection>(service.port));
            burst.back()->send(kes::test::rawRequestText("POST", target, headers, body));
        }
    });
    ::kill(service.child->pid(), SIGCONT);
    ASSERT_EQ(error, "");
    for (auto& client : burst) EXPECT_TRUE(answered(client->receive()));

    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int client = 0; client < 50; ++client) {
        clients.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                try {
                    auto const reply = request(service.port, target, headers, "POST", body);
                    if (answered(reply)) continue;
                    std::lock_guard lock(mutex);
                    failures.push_back(std::to_string(reply.status) + " " + reply.body);
                } catch (std::exception const& error) {
                    std::lock_guard lock(mutex);
                    failures.push_back(error.what());
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(failures.size(), 0u) << (failures.empty() ? "" : failures.front());
}

TEST(Service, RefusesUnusableSettings) {
    Service running;
    running.start();
    TempDir dir;
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    std::vector<Case> const cases = {
        {{"--port", "0"}, "Option requise : --root\n"},
        {{"--root", (dir / "absent").string()}, "Dossier introuvable : " + (dir / "absent").string() + "\n"},
        {{"--root", dir.path().string(), "--port", "65536"}, "Port invalide : 65536\n"},
        {{"--root", dir.path().string(), "--port", "-1"}, "Port invalide : -1\n"},
        {{"--root", dir.path().string(), "--verbose"}, "Option inconnue : --verbose\n"},
        {{"--root", dir.path().string(), "--rate", "0"}, "Débit invalide : 0\n"},
        {{"--root", dir.path().string(), "--rate", "-5"}, "Débit invalide : -5\n"},
        {{"--root", dir.path().string(), "--rate", "2.5.1"}, "Débit invalide : 2.5.1\n"},
        {{"--root", dir.path().string(), "--rate", "25Mio"}, "Débit invalide : 25Mio\n"},
        {{"--root", dir.path().string(), "--rate", "100001"}, "Débit invalide : 100001\n"},
        {{"--root", dir.path().string(), "--rate"}, "Valeur manquante : --rate\n"},
        {{"--root", dir.path().string(), "--port", std::to_string(running.port)},
         "Écoute impossible : 127.0.0.1:" + std::to_string(running.port) + "\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        auto arguments = c.arguments;
        arguments.insert(arguments.begin(), KES_SERVICE);
        auto const result = runProcess(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.message);
    }
}

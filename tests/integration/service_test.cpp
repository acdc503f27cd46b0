// The local update service and the publishing tool, run as real processes.
#include "manifest_builder.h"
#include "process.h"
#include "raw_http.h"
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
using kes::test::writeFile;
using kes::updates::Json;

namespace {

constexpr char commit[] = "89abcdef0123456789abcdef0123456789abcdef";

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

std::string text(std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return content;
}

// One service on a fresh root, logging its requests; killed by Child's
// destructor if a test fails early.
struct Service {
    kes::test::Service running;
    TempDir const& dir = running.dir;
    fs::path const& root = running.root;
    fs::path log = dir / "requests.log";
    Child* child = nullptr;
    int port = 0;
    std::string url;

    void start() {
        running.start({"--log", log.string()});
        child = &running.child();
        url = running.url;
        port = running.port;
        ASSERT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/kestrane-desktop");
    }

    fs::path object(std::string const& content) {
        auto const file = root / "objects" / digestOf(content);
        writeFile(file, content);
        return file;
    }

    std::vector<Json> requests() const {
        std::vector<Json> lines;
        std::istringstream in(readFile(log));
        for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
        return lines;
    }
};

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

namespace {

// A game build folder: an executable, two files with the same content, nested folders.
void gameFolder(fs::path const& folder) {
    writeFile(folder / "kestrane", "#!/bin/sh\necho game\n");
    fs::permissions(folder / "kestrane", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    writeFile(folder / "data/combat.json", "{\"rules\":1}\n");
    writeFile(folder / "data/gameplay.json", "{\"rules\":1}\n");
    writeFile(folder / "data/maps/north/level 1.bin", text(70000));
    fs::create_directories(folder / "empty/folder");
}

kes::test::ProcessResult publish(fs::path const& root, fs::path const& source, std::vector<std::string> extra = {},
                                 std::string const& commitId = commit) {
    return kes::test::publishFolder(root, source, commitId, extra);
}

std::set<std::string> names(fs::path const& folder) {
    std::set<std::string> result;
    std::error_code ec;
    for (auto const& item : fs::directory_iterator(folder, ec)) result.insert(item.path().filename().string());
    return result;
}

} // namespace

TEST(Publish, TurnsAFolderIntoARelease) {
    TempDir dir;
    gameFolder(dir / "build");
    auto const result = publish(dir / "root", dir / "build", {"--capability", "rendering-statistics-v1"});
    ASSERT_EQ(result.status, 0) << result.err;

    auto const manifest = Json::parse(readFile(dir / "root/current/linux-x64.json"));
    EXPECT_NO_THROW(kes::updates::validateManifest(manifest, kes::updates::Component::game));
    EXPECT_EQ(Json::parse(result.out),
              (Json{{"component", "game"}, {"files", 4}, {"revision", manifest.at("revision")}}));
    EXPECT_EQ(manifest.at("format"), 1);
    EXPECT_EQ(manifest.at("platform"), "linux-x64");
    EXPECT_EQ(manifest.at("commit"), commit);
    EXPECT_EQ(manifest.at("component"), "game");
    EXPECT_EQ(manifest.at("capabilities"), Json::array({"rendering-statistics-v1"}));

    auto const same = digestOf("{\"rules\":1}\n");
    auto const level = digestOf(text(70000));
    auto const game = digestOf("#!/bin/sh\necho game\n");
    Json const files = Json::parse(R"([
        {"path": "data/combat.json", "size": 12, "sha256": ")" + same + R"("},
        {"path": "data/gameplay.json", "size": 12, "sha256": ")" + same + R"("},
        {"path": "data/maps/north/level 1.bin", "size": 70000, "sha256": ")" + level + R"("},
        {"path": "kestrane", "size": 20, "sha256": ")" + game + R"(", "executable": true}])");
    EXPECT_EQ(manifest.at("files"), files);

    // Identical contents are stored once, under their digest, not executable.
    EXPECT_EQ(names(dir / "root/objects"), (std::set<std::string>{same, level, game}));
    for (auto const& name : names(dir / "root/objects")) {
        SCOPED_TRACE(name);
        EXPECT_EQ(digestOf(readFile(dir / "root/objects" / name)), name);
        EXPECT_EQ(fs::status(dir / "root/objects" / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    EXPECT_EQ(names(dir / "root/current"), std::set<std::string>{"linux-x64.json"});
}

TEST(Publish, RevisionFollowsContentOnly) {
    auto const unchanged = [](fs::path const&) {};
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> change;
        std::vector<std::string> options;   // of the second publication
        bool sameRevision;
    };
    std::vector<Case> const cases = {
        {"unchanged", unchanged, {}, true},
        {"touched",
         [](fs::path const& f) {
             fs::last_write_time(f / "kestrane", fs::file_time_type::clock::now() - std::chrono::hours(5));
         },
         {}, true},
        {"empty folder added", [](fs::path const& f) { fs::create_directories(f / "more"); }, {}, true},
        {"content changed", [](fs::path const& f) { writeFile(f / "data/combat.json", "{\"rules\":2}\n"); }, {}, false},
        {"file added", [](fs::path const& f) { writeFile(f / "data/extra.txt", "x"); }, {}, false},
        {"file renamed", [](fs::path const& f) { fs::rename(f / "data/maps", f / "data/cartes"); }, {}, false},
        {"made executable",
         [](fs::path const& f) {
             fs::permissions(f / "data/combat.json", fs::perms::owner_exec, fs::perm_options::add);
         },
         {}, false},
        {"other commit", unchanged, {"--commit", "0123456789abcdef0123456789abcdef01234567"}, false},
        {"capability added", unchanged, {"--capability", "rendering-statistics-v1"}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        gameFolder(dir / "build");
        auto const first = publish(dir / "root", dir / "build");
        ASSERT_EQ(first.status, 0) << first.err;
        c.change(dir / "build");
        auto const second = publish(dir / "root", dir / "build", c.options);
        ASSERT_EQ(second.status, 0) << second.err;
        auto const before = Json::parse(first.out).at("revision"), after = Json::parse(second.out).at("revision");
        EXPECT_EQ(before == after, c.sameRevision);
        EXPECT_EQ(Json::parse(readFile(dir / "root/current/linux-x64.json")).at("revision"), after);
    }
}

TEST(Publish, RefusedFolderLeavesTheRootAsItWas) {
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> change;
        std::string commitId, message;
    };
    std::vector<Case> const cases = {
        {"symbolic link", [](fs::path const& f) { fs::create_symlink("combat.json", f / "data/link.json"); }, commit,
         "Lien symbolique refusé : data/link.json\n"},
        {"linked folder", [](fs::path const& f) { fs::create_directory_symlink("maps", f / "data/cartes"); }, commit,
         "Lien symbolique refusé : data/cartes\n"},
        {"named pipe", [](fs::path const& f) { ASSERT_EQ(mkfifo((f / "data/pipe").c_str(), 0644), 0); }, commit,
         "Fichier spécial refusé : data/pipe\n"},
        {"gameplay missing", [](fs::path const& f) { fs::remove(f / "data/gameplay.json"); }, commit,
         "Version incomplète : data/gameplay.json\n"},
        {"colon in a name", [](fs::path const& f) { writeFile(f / "data/a:b", "x"); }, commit,
         "Fichier de version invalide : data/a:b\n"},
        // The launcher keeps its copy of the manifest under these names in every release.
        {"manifest at the top", [](fs::path const& f) { writeFile(f / "manifest.json", "{}"); }, commit,
         "Nom réservé au lanceur : manifest.json\n"},
        {"its temporary name", [](fs::path const& f) { writeFile(f / "manifest.json.tmp", "{}"); }, commit,
         "Nom réservé au lanceur : manifest.json.tmp\n"},
        {"in another letter case", [](fs::path const& f) { writeFile(f / "Manifest.json", "{}"); }, commit,
         "Nom réservé au lanceur : Manifest.json\n"},
        {"upper-case commit", [](fs::path const&) {}, "89ABCDEF0123456789abcdef0123456789abcdef",
         "Commit invalide : 89ABCDEF0123456789abcdef0123456789abcdef\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        gameFolder(dir / "build");
        ASSERT_EQ(publish(dir / "root", dir / "build").status, 0);
        auto const manifest = readFile(dir / "root/current/linux-x64.json");
        auto const objects = names(dir / "root/objects");
        writeFile(dir / "build/data/new.txt", "new content");
        c.change(dir / "build");
        auto const result = publish(dir / "root", dir / "build", {}, c.commitId);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(readFile(dir / "root/current/linux-x64.json"), manifest);
        EXPECT_EQ(names(dir / "root/objects"), objects);
        EXPECT_EQ(names(dir / "root/current"), std::set<std::string>{"linux-x64.json"});
    }
}

TEST(Publish, RepairsDamagedObjects) {
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> damage;
    };
    std::vector<Case> const cases = {
        {"same length", [](fs::path const& o) { writeFile(o, std::string(70000, 'x')); }},
        {"truncated", [](fs::path const& o) { writeFile(o, text(69999)); }},
        {"removed", [](fs::path const& o) { fs::remove(o); }},
        {"replaced by a link", [](fs::path const& o) { fs::remove(o); fs::create_symlink("/dev/null", o); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        gameFolder(dir / "build");
        ASSERT_EQ(publish(dir / "root", dir / "build").status, 0);
        auto const object = dir / "root/objects" / digestOf(text(70000));
        c.damage(object);
        auto const result = publish(dir / "root", dir / "build");
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_FALSE(fs::is_symlink(object));
        EXPECT_TRUE(readFile(object) == text(70000));
        EXPECT_EQ(names(dir / "root/objects").size(), 3u);
    }
}

TEST(Publish, LauncherReleaseHasItsOwnManifest) {
    TempDir dir;
    gameFolder(dir / "game");
    ASSERT_EQ(publish(dir / "root", dir / "game").status, 0);
    auto const game = readFile(dir / "root/current/linux-x64.json");
    for (std::string const name : {"sans.ttf", "serif.ttf", "launcher.png"}) writeFile(dir / "launcher" / name, name);
    writeFile(dir / "launcher/kestrane_launcher", "launcher");
    fs::permissions(dir / "launcher/kestrane_launcher", fs::perms::owner_exec, fs::perm_options::add);

    auto const result = publish(dir / "root", dir / "launcher", {"--component", "launcher"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto const manifest = Json::parse(readFile(dir / "root/current/launcher-linux-x64.json"));
    EXPECT_NO_THROW(kes::updates::validateManifest(manifest, kes::updates::Component::launcher));
    EXPECT_EQ(manifest.at("component"), "launcher");
    EXPECT_FALSE(manifest.contains("capabilities"));
    EXPECT_EQ(readFile(dir / "root/current/linux-x64.json"), game);
    // A game folder is not a launcher release.
    auto const refused = publish(dir / "root", dir / "game", {"--component", "launcher"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Version incomplète : kestrane_launcher\n");
}

TEST(Publish, ServedReleaseReachesTheClient) {
    Service service;
    gameFolder(service.dir / "build");
    ASSERT_EQ(publish(service.root, service.dir / "build").status, 0);
    service.start();
    kes::updates::Client client(service.dir / "state", service.url, true);
    EXPECT_EQ(client.check(), Json::parse(readFile(service.root / "current/linux-x64.json")));
    auto const lines = service.requests();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("path"), "/kestrane-desktop/current/linux-x64.json");
    EXPECT_EQ(lines[0].at("status"), 200);
}

namespace {

void launcherFolder(fs::path const& folder) {
    for (std::string const name : {"sans.ttf", "serif.ttf", "launcher.png"}) writeFile(folder / name, name);
    writeFile(folder / "kestrane_launcher", "launcher");
    fs::permissions(folder / "kestrane_launcher", fs::perms::owner_exec, fs::perm_options::add);
}

std::uint64_t publishedIn(fs::path const& manifest) {
    return Json::parse(readFile(manifest)).at("published").get<std::uint64_t>();
}

} // namespace

TEST(Publish, SignedReleasesReachAClientThatTrustsTheKey) {
    kes::test::Service service;
    auto const keys = service.dir / "keys";
    auto const made = kes::test::runPublisher({"--new-key", keys.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    auto const summary = Json::parse(made.out);
    EXPECT_EQ(kes::test::modeOf(keys / "release-key.pem"), 0600u);
    EXPECT_EQ(readFile(keys / "release-key.pem").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(Json::parse(readFile(keys / "release-key.pub.json")).at("id"), summary.at("id"));
    auto const key = readFile(keys / "release-key.pem");
    auto const again = kes::test::runPublisher({"--new-key", keys.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "Clé déjà présente : " + (keys / "release-key.pem").string() + "\n");
    EXPECT_EQ(readFile(keys / "release-key.pem"), key);

    auto const sign = std::vector<std::string>{"--sign", (keys / "release-key.pem").string()};
    auto const trust = std::vector<std::string>{"--trust", (keys / "release-key.pub.json").string()};
    gameFolder(service.dir / "game");
    launcherFolder(service.dir / "launcher");
    auto options = sign;
    options.insert(options.end(), trust.begin(), trust.end());
    options.insert(options.end(), {"--component", "launcher"});
    auto const launcher = publish(service.root, service.dir / "launcher", options);
    ASSERT_EQ(launcher.status, 0) << launcher.err;
    EXPECT_EQ(Json::parse(launcher.out).at("key"), summary.at("id"));
    ASSERT_EQ(publish(service.root, service.dir / "game", sign).status, 0);
    auto const refused = publish(service.root, service.dir / "game", trust);
    EXPECT_EQ(refused.err, "L’option --trust ne vaut que pour le lanceur.\n");

    // The key list travels as a file of the launcher release, and so counts in its revision.
    auto const manifest = Json::parse(readFile(service.root / "current/launcher-linux-x64.json"));
    std::string listed;
    for (auto const& file : manifest.at("files"))
        if (file.at("path") == kes::updates::trustedKeysFile) listed = file.at("sha256");
    ASSERT_FALSE(listed.empty());
    auto const list = kes::updates::loadTrustedKeys(service.root / "objects" / listed);
    ASSERT_TRUE(list.has_value());

    service.start();
    kes::updates::Client client(service.dir / "state", service.url, true);
    client.trustedKeys = list;
    EXPECT_EQ(client.checkLauncher(), manifest);
    EXPECT_EQ(client.check(), Json::parse(readFile(service.root / "current/linux-x64.json")));
    // Another studio's key does not vouch for these releases.
    ASSERT_EQ(kes::test::runPublisher({"--new-key", (service.dir / "other").string()}).status, 0);
    auto const other = Json::parse(readFile(service.dir / "other/release-key.pub.json"));
    client.trustedKeys = kes::updates::TrustedKeys{
        {other.at("id"), kes::updates::fromBase64(other.at("ed25519").get<std::string>()).value()}};
    EXPECT_EQ(kes::test::messageOf([&] { client.check(); }), "Signature de la version invalide.");
}

TEST(Publish, PublicationStampsIncreaseWithinARoot) {
    TempDir dir;
    gameFolder(dir / "game");
    launcherFolder(dir / "launcher");
    auto const start = static_cast<std::uint64_t>(std::time(nullptr));
    std::vector<std::uint64_t> stamps;
    // Within one second, each of the root's publications still gets its own later stamp.
    for (std::string const component : {"game", "launcher", "game", "launcher"}) {
        ASSERT_EQ(publish(dir / "root", dir / component, {"--component", component}).status, 0);
        auto const name = component == "game" ? "linux-x64.json" : "launcher-linux-x64.json";
        stamps.push_back(publishedIn(dir / "root/current" / name));
        EXPECT_GE(stamps.back(), start);
        if (stamps.size() > 1) {
            EXPECT_GT(stamps.back(), stamps[stamps.size() - 2]);
        }
    }
    // The root's record wins over a clock that is behind it, and so do the manifests it serves.
    kes::updates::atomicJson(dir / "root/published.json", Json{{"published", start + 1000}});
    ASSERT_EQ(publish(dir / "root", dir / "game").status, 0);
    EXPECT_EQ(publishedIn(dir / "root/current/linux-x64.json"), start + 1001);
    fs::remove(dir / "root/published.json");
    ASSERT_EQ(publish(dir / "root", dir / "game").status, 0);
    EXPECT_EQ(publishedIn(dir / "root/current/linux-x64.json"), start + 1002);
    EXPECT_EQ(publishedIn(dir / "root/published.json"), start + 1002);
}

// A publication that launchers with keys stop taking after some days, so a
// service that stops renewing its releases does not look current forever.
TEST(Publish, ExpiresDaysAfterPublication) {
    TempDir dir;
    gameFolder(dir / "game");
    ASSERT_EQ(publish(dir / "root", dir / "game", {"--expires-days", "30"}).status, 0);
    auto const manifest = Json::parse(readFile(dir / "root/current/linux-x64.json"));
    EXPECT_EQ(manifest["expires"].get<std::uint64_t>(), manifest["published"].get<std::uint64_t>() + 30 * 86400);
    for (std::string const bad : {"0", "-3", "2.5", "trente", "99999999"}) {
        SCOPED_TRACE(bad);
        auto const result = publish(dir / "root", dir / "game", {"--expires-days", bad});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "--expires-days attend un nombre entier de jours, de 1 à 36500, pas « " + bad + " ».\n");
    }
}

// Installing over HTTP/2 from a static web server (nginx, where the machine
// has it): many objects in flight on one connection, while the files, the
// reports and the failures keep the manifest's order.
#include "manifest_builder.h"
#include "process.h"
#include "raw_http.h"
#include "updater.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Client;
using kes::updates::Json;
using kes::updates::Progress;

namespace {

fs::path const nginx = "/usr/sbin/nginx";
// The bind mount in SetUp needs this path to exist already, and TearDown unmounts the same path.
fs::path const caBundle = "/etc/ssl/certs/ca-certificates.crt";

// Readiness probe for the loop in SetUp: a constructor that throws means no, and the connection is
// dropped again on return.
bool answers(int port) {
    try {
        RawConnection connection(port);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

// 300 small files of a few sizes, so that hundreds of requests are in flight at once.
Release manyFiles() {
    Release release;
    for (int i = 0; i < 300; ++i) {
        auto const name = "assets/pack" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".bin";
        // The lengths wrap at 3000: file81 gets 500 + 2997 = 3497 times 'd', then "81", while
        // file82 falls back to 534 times 'e', then "82". The number at the end is part of the
        // content, so it counts in the digest.
        release.files.push_back({name, std::string(500 + (i * 37) % 3000, static_cast<char>('a' + i % 26)) +
                                           std::to_string(i)});
    }
    return release;
}

// One access-log line: connection serial, protocol, path, status.
struct Served {
    // served() reads these fields in the order that log_format writes them in SetUp; change both
    // together.
    std::string connection, protocol, path;
    int status = 0;
};

// Gives each test its own nginx, certificate and folders. SetUp puts the certificate over the
// system's bundle before a Client exists, then waits for the port; the tests publish into root,
// install through a Client and read the access log back with served().
class Multiplexed : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(nginx)) GTEST_SKIP() << "nginx is not installed";
        // The client trusts the test's certificate through the system's
        // bundle, replaced in a mount namespace of this process only.
        static bool const isolated = ::unshare(CLONE_NEWNS) == 0 &&
                                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!isolated) GTEST_SKIP() << "no private mount namespace (needs root)";
        auto const key = dir / "key.pem", cert = dir / "cert.pem";
        // Self-signed, so one file serves as nginx's certificate and as the authority the client
        // trusts. The client connects by address, hence the IP entry in subjectAltName; -nodes
        // leaves the key without a passphrase nobody could type.
        auto const made = runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                      key.string(), "-out", cert.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(::mount(cert.c_str(), caBundle.c_str(), nullptr, MS_BIND, nullptr), 0);
        // Set only once the mount has succeeded: the assertion above leaves SetUp on failure, and
        // TearDown still runs.
        mounted = true;

        port = unusedLoopbackPort();
        fs::create_directories(root / "objects");
        // The stream is a temporary, closed at the end of this statement, so the configuration is
        // complete on disk before nginx starts. With "daemon off" and "master_process off", the
        // process held by Child is the server itself, not a parent that exits or forks workers.
        std::ofstream(dir / "nginx.conf") << "daemon off;\nmaster_process off;\nuser root;\n"
                                          << "pid " << (dir / "nginx.pid").string() << ";\n"
                                          << "error_log " << (dir / "error.log").string() << ";\n"
                                          << "events { worker_connections 1024; }\nhttp {\n"
                                          << "    log_format served '$connection $server_protocol $uri $status';\n"
                                          << "    access_log " << log.string() << " served;\n"
                                          << "    server {\n"
                                          << "        listen 127.0.0.1:" << port << " ssl http2;\n"
                                          << "        ssl_certificate " << cert.string() << ";\n"
                                          << "        ssl_certificate_key " << key.string() << ";\n"
                                          << "        root " << root.string() << ";\n    }\n}\n";
        server = std::make_unique<Child>(std::vector<std::string>{nginx.string(), "-c", (dir / "nginx.conf").string(),
                                                                  "-p", dir.path().string()},
                                         EnvChanges{}, dir / "out", dir / "err");
        // Up to 100 tries with 50 ms between them, about five seconds; the assertion below probes
        // once more and shows nginx's error output.
        for (int i = 0; i < 100 && !answers(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(answers(port)) << readFile(dir / "err");
    }

    void TearDown() override {
        server.reset();
        // A bundle left covered would have the next test's bind stacked on top of it.
        if (mounted) ::umount(caBundle.c_str());
    }

    std::vector<Served> served() const {
        std::vector<Served> lines;
        std::istringstream text(readFile(log));
        // Stops at the first line that does not give four fields, the last being a number.
        // Splitting on blanks works because the published paths contain none.
        for (Served line; text >> line.connection >> line.protocol >> line.path >> line.status;) lines.push_back(line);
        return lines;
    }

    TempDir dir;
    TempDir state;
    // root and log are built from dir, so dir must stay declared above them.
    fs::path root = dir / "root";
    fs::path log = dir / "access.log";
    int port = 0;
    bool mounted = false;
    std::unique_ptr<Child> server;
    std::atomic<bool> cancel{false};
};

TEST_F(Multiplexed, ManyObjectsShareOneConnectionAndArriveInManifestOrder) {
    auto const release = manyFiles();
    auto const manifest = publish(root, release);
    Client client(state.path(), "https://127.0.0.1:" + std::to_string(port), false);
    ASSERT_EQ(client.check(), manifest);
    std::vector<Progress> reports;
    client.install(manifest, [&](Progress const& p) { reports.push_back(p); }, cancel);

    EXPECT_EQ(client.installed(), manifest);
    auto const files = filesOf(release);
    auto const releaseDir = client.installationRoot() / "releases" / manifest["revision"].get<std::string>();
    for (auto const& file : files) EXPECT_EQ(readFile(releaseDir / file.path), file.content) << file.path;

    std::vector<std::string> laidOut;
    std::uint64_t before = 0;
    // Progress may stand still but never go back; after the loop, before holds the last done,
    // compared with the total below.
    for (auto const& report : reports) {
        EXPECT_GE(report.done, before) << report.label;
        before = report.done;
        // 15 is the length of "Installation : ", which leaves the bare path.
        if (report.label.starts_with("Installation : ")) laidOut.push_back(report.label.substr(15));
    }
    std::vector<std::string> order;
    for (auto const& file : files) order.push_back(file.path);
    // Comparing whole lists catches a file that is missing, repeated or out of turn.
    EXPECT_EQ(laidOut, order);
    EXPECT_EQ(before, reports.back().total);

    // Every object once, all over one HTTP/2 connection with the check.
    std::set<std::string> connections;
    std::map<std::string, int> objects;
    for (auto const& line : served()) {
        EXPECT_EQ(line.protocol, "HTTP/2.0") << line.path;
        connections.insert(line.connection);
        if (line.path.starts_with("/objects/")) objects[line.path.substr(9)] += 1;
    }
    EXPECT_EQ(connections.size(), 1u);
    std::set<std::string> digests;
    for (auto const& file : files) digests.insert(digestOf(file.content));
    // Compared with distinct digests, not files, because files with equal bytes share one object.
    EXPECT_EQ(objects.size(), digests.size());
    for (auto const& [digest, count] : objects) EXPECT_EQ(count, 1) << digest;
}

TEST_F(Multiplexed, TheFirstFailureInManifestOrderIsTheOneReported) {
    auto const release = manyFiles();
    auto const files = filesOf(release);
    // Indexes into the manifest; the later damage arrives first or together,
    // since both objects are in flight at once.
    auto const pathOf = [&](std::size_t i) { return files.at(i).path; };
    auto const objectOf = [&](std::size_t i) { return root / "objects" / digestOf(files.at(i).content); };
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string message;
        std::size_t refused;  // whose object is asked for again when its turn comes
    };
    // The lambdas only run inside the loop, after publish has written the objects they damage. A
    // refused of 0 means that no repeated request is checked.
    std::vector<Case> const cases = {
        {"two objects with other bytes",
         [&] {
             // The replacements keep the original sizes, so only the digest can tell them apart.
             // Both 250 and 120 are damaged, yet the message must name 120.
             writeFile(objectOf(250), std::string(files[250].content.size(), '!'));
             writeFile(objectOf(120), std::string(files[120].content.size(), '?'));
         },
         "Intégrité incorrecte : " + pathOf(120) + ". Réessayez la mise à jour.", 0},
        {"a missing object ahead of the awaited one",
         [&] { fs::remove(objectOf(200)); }, "Téléchargement refusé (HTTP 404).", 200},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        // Objects kept from the previous case would otherwise be reused instead of requested.
        fs::remove_all(state.path() / "objects");
        auto const manifest = publish(root, release);
        c.damage();
        // nginx keeps the log open in append mode, so its next line starts at the beginning of the
        // emptied file. Without this, requests from the previous case would count in asked.
        std::ofstream(log, std::ios::trunc).flush();
        Client client(state.path(), "https://127.0.0.1:" + std::to_string(port), false);
        EXPECT_EQ(messageOf([&] { client.install(manifest, {}, cancel); }), c.message);
        EXPECT_TRUE(client.installed().empty());
        // What arrived ahead of the failure stays for the next attempt: each
        // file of the store holds what the server sent for it, whole or a prefix.
        std::size_t kept = 0;
        for (auto const& item : fs::directory_iterator(state.path() / "objects")) {
            auto name = item.path().filename().string();
            bool const part = name.ends_with(".part");
            // Dropping the five characters of ".part" gives the digest, which is also the object's
            // name on the server. The comparison is with the bytes served, damaged or not.
            auto const sent = readFile(root / "objects" / (part ? name.substr(0, name.size() - 5) : name));
            auto const held = readFile(item.path());
            kept += part;
            if (part) EXPECT_TRUE(sent.starts_with(held)) << name;
            else EXPECT_EQ(held, sent) << name;
        }
        // Only partial files are counted, so at least one unfinished download must survive the
        // failure.
        EXPECT_GT(kept, 0u);
        if (c.refused != 0) {
            auto const missing = "/objects/" + digestOf(files[c.refused].content);
            int asked = 0;
            for (auto const& line : served()) asked += line.path == missing;
            // Once while requests run ahead of the awaited file, and once more when its own turn
            // comes; only then is the 404 reported.
            EXPECT_EQ(asked, 2);
        }
    }
}

} // namespace

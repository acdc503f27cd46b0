// The check family of the command line against the real service and releases
// made by the real publisher.
#include "http_server.h"
#include "launcher_runner.h"
#include "manifest_builder.h"
#include "process.h"
#include "service_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include "json.h"
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Component;
using Json = nlohmann::json;

namespace {

// Forwards loopback connections to a port and counts them.
class CountingForwarder {
public:
    // Relays on a port picked by the kernel. Binding to port 0 asks for any free one, and
    // getsockname then reads the number that url() hands out. The accept thread starts last
    // because it uses the listening socket at once, and from then on it holds `this`.
    explicit CountingForwarder(int upstream) : upstream_(upstream) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = loopback(0);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("forwarder");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The accept thread keeps a pointer to this object and the destructor closes its descriptors,
    // so there must be one object, staying where it was built.
    CountingForwarder(CountingForwarder const&) = delete;
    CountingForwarder& operator=(CountingForwarder const&) = delete;
    // The order matters. Shutting the listener down wakes the blocked accept and ends
    // acceptLoop(), and joining that thread guarantees that neither vector grows any more.
    // Shutting the sockets down then ends each recv so that the pumps can be joined, and only
    // afterwards are descriptors closed, since a number closed earlier could be reused while a
    // pump still read from it.
    ~CountingForwarder() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        for (auto& pump : pumps_) pump.join();
        for (int fd : sockets_) ::close(fd);
    }
    // `path` has to start with a slash, as it is appended right after the port.
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int connections() const { return connections_.load(); }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    // Copies one direction until the sender finishes, an error occurs or a send falls short.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program. Only the writing half of `to` is shut at the end: the receiver sees
    // the end of the stream while the opposite pump can still carry a reply.
    static void pump(int from, int to) {
        char buffer[65536];
        for (ssize_t n; (n = ::recv(from, buffer, sizeof buffer, 0)) > 0;)
            if (::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        ::shutdown(to, SHUT_WR);
    }
    // Pairs each accepted client with its own upstream connection and gives the pair two pumps,
    // one per direction. It ends when accept4 fails, which is what the destructor's shutdown
    // causes.
    void acceptLoop() {
        for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            // Counted before the upstream is reached, so a client turned away below counts as a
            // connection too.
            ++connections_;
            int const server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            auto const target = loopback(upstream_);
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr const*>(&target), sizeof target) != 0) {
                ::close(client);
                if (server >= 0) ::close(server);
                continue;
            }
            // Both descriptors are kept until destruction, even once the exchange is over, so the
            // destructor can shut them down without hitting a reused number.
            sockets_.insert(sockets_.end(), {client, server});
            pumps_.emplace_back(pump, client, server);
            pumps_.emplace_back(pump, server, client);
        }
    }

    int upstream_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the accept thread increments it while the test reads it through
    // connections().
    std::atomic<int> connections_{0};
    // This vector and the next are touched by the accept thread alone until the destructor has
    // joined it, which is why no mutex guards them.
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
    std::thread acceptor_;
};

// Gives each test a running service and a work folder. Launcher runs share the state directory
// `work/state`, so a later run sees what an earlier one installed or left behind.
class Cli : public ::testing::Test {
protected:
    Service service;
    TempDir work;
    // Copied from `service`, which therefore has to be declared first: members are initialised in
    // declaration order.
    fs::path root = service.root;

    void SetUp() override { service.start(); }

    ProcessResult launcher(std::vector<std::string> const& arguments) {
        return LauncherRunner(work / "state", service.url).run(arguments);
    }

    // Builds a small game whose program and combat.json carry the version, while gameplay.json is
    // the same for any version. Version "1" gives the folder build-1 and a script that prints 1.
    // The program needs its executable bit set by hand, as a plain written file has none.
    fs::path gameFolder(std::string const& version) {
        auto const folder = work / ("build-" + version);
        writeFile(folder / "kestrane", "#!/bin/sh\necho " + version + "\n");
        fs::permissions(folder / "kestrane", fs::perms(0755));
        writeFile(folder / "data/combat.json", "{\"version\":\"" + version + "\"}\n");
        writeFile(folder / "data/gameplay.json", "{}\n");
        return folder;
    }
};

} // namespace

TEST_F(Cli, CheckPrintsTheIndentedManifestAndInstallSwitches) {
    auto const manifest = service.publish(gameFolder("1"));
    auto const check = launcher({"--check"});
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, manifest.dump(2) + "\n");
    // A successful check leaves neither its temporary manifest nor a current.json: only an
    // installation makes a release current.
    EXPECT_FALSE(fs::exists(work / "state/available.tmp"));
    EXPECT_FALSE(fs::exists(work / "state/current.json"));

    auto const install = launcher({"--install"});
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(install.out, manifest.dump(2) + "\n");
    auto const release = work / ("state/releases/" + manifest["revision"].get<std::string>());
    EXPECT_EQ(readFile(release / "kestrane"), "#!/bin/sh\necho 1\n");
    EXPECT_EQ(Json::parse(readFile(work / "state/current.json")), manifest);
    // With the installation complete there is no download left to describe or pause, and both
    // modes answer with an empty object.
    EXPECT_EQ(launcher({"--download-status"}).out, "{}\n");
    EXPECT_EQ(launcher({"--pause-download"}).out, "{}\n");

    // The launcher's own release goes to the launcher directory and is not started.
    auto const folder = work / "launcher-build";
    for (auto const* name : {"sans.ttf", "serif.ttf", "launcher.png"}) writeFile(folder / name, name);
    writeFile(folder / "kestrane_launcher", "#!/bin/sh\n");
    fs::permissions(folder / "kestrane_launcher", fs::perms(0755));
    auto const launcherManifest = service.publish(folder, Component::launcher);
    auto const update = launcher({"--update-launcher"});
    ASSERT_EQ(update.status, 0) << update.err;
    EXPECT_EQ(update.out, launcherManifest.dump(2) + "\n");
    EXPECT_TRUE(fs::exists(work / ("state/launcher/releases/" + launcherManifest["revision"].get<std::string>() +
                                   "/kestrane_launcher")));
    EXPECT_EQ(launcher({"--check-launcher"}).out, launcherManifest.dump(2) + "\n");
}

TEST_F(Cli, ARefusedManifestKeepsAvailableTmpUntilAValidCheck) {
    // A launcher manifest served at the game's address.
    auto const folder = work / "launcher-build";
    for (auto const* name : {"kestrane_launcher", "sans.ttf", "serif.ttf", "launcher.png"}) writeFile(folder / name, name);
    service.publish(folder, Component::launcher);
    fs::create_directories(root / "current");
    // Nothing has been published for the game yet, so the destination is free; copy_file would
    // throw on an existing file.
    fs::copy_file(root / "current/launcher-linux-x64.json", root / "current/linux-x64.json");

    auto const refused = launcher({"--check"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Composant de mise à jour incorrect.\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(fs::exists(work / "state/available.tmp"));

    service.publish(gameFolder("1"));
    EXPECT_EQ(launcher({"--check"}).status, 0);
    EXPECT_FALSE(fs::exists(work / "state/available.tmp"));

    // This check succeeds first, so the 404 below can only come from removing the manifest.
    auto const missing = launcher({"--check-launcher"});
    EXPECT_EQ(missing.status, 0) << missing.err;
    fs::remove(root / "current/launcher-linux-x64.json");
    auto const gone = launcher({"--check-launcher"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "Téléchargement refusé (HTTP 404).\n");
}

TEST_F(Cli, ModesFollowTheirOrderOfPrecedence) {
    service.publish(gameFolder("1"));
    // The status wins over the check family; nothing is fetched for it.
    auto const status = launcher({"--check", "--download-status"});
    // An empty object instead of the published manifest shows which of the two modes ran.
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "{}\n");
    // Only the window honours --offline: the check still asks the service.
    auto const offline = launcher({"--offline", "--check"});
    EXPECT_EQ(offline.status, 0);
    EXPECT_EQ(Json::parse(offline.out)["commit"], releaseCommit);

    service.child().kill(SIGTERM);
    auto const unreachable = launcher({"--check"});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.err, "Téléchargement interrompu : connexion au serveur 127.0.0.1:" +
                                   std::to_string(service.port) + " impossible (refusée ou injoignable).\n");
}

// A captive portal answers every address with its own web page.
TEST_F(Cli, AWebPageInsteadOfAManifestNamesTheServer) {
    HttpServer portal;
    auto const page = "<html><head><title>Wi-Fi</title></head><body>Acceptez les conditions</body></html>";
    portal.route("/kestrane-desktop/current/linux-x64.json", respond(200, page));
    portal.route("/kestrane-desktop/current/launcher-linux-x64.json", respond(200, page));
    auto const expected = "Le serveur 127.0.0.1:" + std::to_string(portal.port()) +
                          " a répondu par une page web au lieu des mises à jour : ce réseau demande peut-être de "
                          "vous connecter avant d’accéder à Internet.\n";
    // The four modes run in turn on one state directory, and each must fail with the same sentence
    // and print nothing a script could take for a manifest.
    for (auto const* mode : {"--check", "--install", "--check-launcher", "--update-launcher"}) {
        SCOPED_TRACE(mode);
        auto const result = LauncherRunner(work / "state", portal.url("/kestrane-desktop")).run({mode});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, expected);
        EXPECT_EQ(result.out, "");
    }
}

// A handshake per object would cost three round trips each on a distant
// server; the check and every object share one connection instead.
TEST_F(Cli, ACheckAndItsInstallTravelOverOneConnection) {
    auto const folder = gameFolder("1");
    // Sizes run from 70000 to 70007 bytes, so the contents differ and so do their digests. Equal
    // packs would be a single object and leave fewer transfers to share the connection.
    for (int i = 0; i < 8; ++i) writeFile(folder / ("assets/pack" + std::to_string(i) + ".bin"), std::string(70000 + i, 'p'));
    service.publish(folder);
    CountingForwarder forwarder(service.port);
    // The launcher is given the forwarder's address rather than the service's, so its connections
    // pass through the counter.
    auto const result = LauncherRunner(work / "state", forwarder.url("/kestrane-desktop")).run({"--install"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(forwarder.connections(), 1);
}

// On a terminal, an installation and a move keep one line up to date on
// standard error and clear it; standard output is what a script reads anyway.
TEST_F(Cli, ProgressOnATerminalIsOneLineClearedAtTheEnd) {
    auto const folder = gameFolder("1");
    std::string pack(5u << 20, '\0');
    // The product is computed in size_t, 64 bits wide on this platform, so it does not wrap for 5
    // Mio of indices. Byte 1, for example, is 2654435761 >> 13 = 324027, cut to its low eight
    // bits: 187.
    for (std::size_t i = 0; i < pack.size(); ++i) pack[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeFile(folder / "data/pack.bin", pack);
    auto const manifest = service.publish(folder);
    LauncherRunner const runner(work / "state", service.url);

    // Held to 2 Mio/s, the transfer lasts long enough to show its speed.
    auto const install = runOnTerminal(runner.command({"--install", "--limit-rate", "2"}));
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(install.out, manifest.dump(2) + "\n");
    // A carriage return followed by the escape sequence that erases to the end of the line: each
    // update starts by wiping the one before.
    EXPECT_TRUE(install.err.starts_with("\r\033[KInstallation du jeu [")) << install.err.substr(0, 200);
    EXPECT_NE(install.err.find("Mio/s"), std::string::npos) << install.err;
    EXPECT_NE(install.err.find(" %"), std::string::npos);
    EXPECT_TRUE(install.err.ends_with("\r\033[K")) << install.err.substr(install.err.size() - 100);
    // A newline would leave an old progress line on the screen, out of reach of the next erase.
    EXPECT_EQ(install.err.find('\n'), std::string::npos);
    // Every line fits the terminal's 100 columns.
    for (std::size_t at = 0; (at = install.err.find("\r\033[K", at)) != std::string::npos; at += 4) {
        // The erase sequence is four bytes long, so a line's text runs from `at + 4` to the next
        // carriage return, or to the end of the output for the last one.
        auto const end = install.err.find('\r', at + 4);
        auto const line = install.err.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
        // Counts characters, not bytes: UTF-8 continuation bytes have 10 as their top bits and are
        // skipped, so the two bytes of "é" count once. At most 99 characters pass, one short of
        // the full width.
        EXPECT_LT(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }), 100) << line;
    }

    // Uses the runner of the installation above, because a move needs a game already installed in
    // that state directory.
    auto const move = runOnTerminal(runner.command({"--move-game", (work / "elsewhere").string()}));
    ASSERT_EQ(move.status, 0) << move.err;
    Json const moved = {{"directory", (work / "elsewhere").string()}};
    EXPECT_EQ(move.out, moved.dump() + "\n");
    EXPECT_TRUE(move.err.starts_with("\r\033[KDéplacement du jeu [")) << move.err;
    EXPECT_TRUE(move.err.ends_with("\r\033[K"));

    // Anywhere else, nothing on standard error.
    auto const plain = LauncherRunner(work / "other", service.url).run({"--install", "--limit-rate", "0"});
    // The state directory `other` holds no game yet, so this is a full installation and its
    // silence is not for lack of work.
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out, manifest.dump(2) + "\n");
}

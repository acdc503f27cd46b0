// Kills `kestrane_launcher --install` at many moments of an update and checks
// that nothing installed is lost and nothing verified is fetched again.
#include "launcher_runner.h"
#include "process.h"
#include "served_release.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Json;

namespace {

struct KillPoint {
    std::size_t object;      // index among release 2's objects to fetch
    std::uint64_t after;     // bytes of it sent before the server holds
};

class InstallInterruption : public ::testing::Test {
protected:
    HttpServer server;
    TempDir work;
    fs::path state = work / "state";

    LauncherRunner runner() const { return LauncherRunner(state, server.url("/svc")); }
    ProcessResult launcher(std::vector<std::string> const& arguments) const { return runner().run(arguments); }

    void expectIntact(Release const& release, Json const& manifest) {
        EXPECT_EQ(Json::parse(readFile(state / "current.json")), manifest);
        auto const root = state / ("releases/" + manifest["revision"].get<std::string>());
        for (auto const& file : filesOf(release)) {
            SCOPED_TRACE(file.path);
            EXPECT_EQ(kes::updates::sha256(root / file.path), digestOf(file.content));
        }
    }
};

Release version(int n) {
    Release release;
    release.files = {{"kestrane", "#!/bin/sh\necho " + std::to_string(n) + "\n", true}};
    for (int i = 0; i < 5; ++i) {
        std::string content(400000 + 50000 * i, static_cast<char>('a' + i));
        content += "v" + std::to_string(n);
        release.files.push_back({"assets/pack" + std::to_string(i) + ".bin", content});
    }
    release.files.push_back({"assets/shared.bin", "same in every version"});
    release.files.push_back({"assets/copy.bin", std::string(300000, 'z') + std::to_string(n)});
    release.files.push_back({"assets/copy2.bin", std::string(300000, 'z') + std::to_string(n)});
    return release;
}

} // namespace

TEST_F(InstallInterruption, KillsNeverLoseTheInstalledReleaseAndResumeEverything) {
    auto const first = version(1);
    auto const firstManifest = serveRelease(server, first, "/svc");
    ASSERT_EQ(launcher({"--install"}).status, 0);
    expectIntact(first, firstManifest);

    auto const second = version(2);
    auto const secondManifest = serveRelease(server, second, "/svc");
    // Objects of release 2 in manifest order, each once.
    std::vector<std::string> objects;
    std::map<std::string, std::string> contents;
    for (auto const& file : filesOf(second)) {
        auto const digest = digestOf(file.content);
        if (contents.emplace(digest, file.content).second) objects.push_back(digest);
    }

    auto const last = static_cast<std::size_t>(
        std::find(objects.begin(), objects.end(), digestOf(std::string(300000, 'z') + "2")) - objects.begin());
    std::vector<KillPoint> const points = {{0, 0}, {1, 1}, {1, 100000}, {2, 200000}, {3, 100},
                                           {4, 250000}, {last, 150000}};
    std::set<std::string> complete;  // objects the launcher had in full before the current attempt
    bool resumed = false;
    // No attempt asks for an object a previous attempt received in full.
    auto const checkRequests = [&] {
        for (auto const& request : server.requests()) {
            if (!request.path.starts_with("/svc/objects/")) continue;
            auto const digest = request.path.substr(13);
            EXPECT_FALSE(complete.contains(digest)) << "verified object fetched again: " << digest;
            EXPECT_NE(digestOf("same in every version"), digest) << "object of release 1 fetched again";
            resumed = resumed || (request.range && *request.range != "bytes=0-");
        }
        server.clearRequests();
    };
    server.clearRequests();
    std::size_t killed = 0, intact = 0;
    for (auto const& point : points) {
        SCOPED_TRACE("object " + std::to_string(point.object) + " after " + std::to_string(point.after));
        auto const gate = std::make_shared<Gate>();
        auto const digest = objects[point.object];
        serveObject(server, "/svc", contents[digest], {0, point.after, gate});
        bool reached = false;
        {
            auto const child = runner().start({"--install"}, work / "out.txt", work / "err.txt");
            reached = gate->waitUntilReached();
            // Give the launcher a moment to write what it has received.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            child->kill(SIGKILL);
            killed += child->status() == 128 + SIGKILL;
        }
        gate->release();
        serveObject(server, "/svc", contents[digest]);
        if (!reached) {
            // Already held in full from an earlier attempt: nothing to hold here.
            EXPECT_TRUE(complete.contains(digest)) << readFile(work / "err.txt");
            continue;
        }
        checkRequests();
        for (std::size_t i = 0; i < point.object; ++i) complete.insert(objects[i]);

        expectIntact(first, firstManifest);
        intact += !HasFailure();
        auto const status = launcher({"--download-status"});
        ASSERT_EQ(status.status, 0) << status.err;
        auto const record = Json::parse(status.out);
        EXPECT_EQ(record["manifest"], secondManifest);
        EXPECT_EQ(record["paused"], false);
        EXPECT_LE(record["done"].get<std::uint64_t>(), record["total"].get<std::uint64_t>());
    }

    // One kill more while files are being laid out: every object is served at
    // once and the launcher dies when the new release directory appears.
    {
        auto const release = state / ("releases/" + secondManifest["revision"].get<std::string>());
        auto const child = runner().start({"--install"}, work / "out.txt", work / "err.txt");
        while (child->running() && !fs::exists(release / "assets/copy.bin")) std::this_thread::yield();
        child->kill(SIGKILL);
        if (!fs::exists(state / "download.json")) {
            expectIntact(second, secondManifest);  // it finished first
        } else {
            expectIntact(first, firstManifest);
        }
    }

    checkRequests();
    auto const finish = launcher({"--install"});
    ASSERT_EQ(finish.status, 0) << finish.err;
    expectIntact(second, secondManifest);
    EXPECT_FALSE(fs::exists(state / "download.json"));
    EXPECT_EQ(launcher({"--download-status"}).out, "{}\n");

    checkRequests();
    EXPECT_TRUE(resumed) << "no part file was resumed with a Range request";
    std::cout << "kill points: " << killed << " killed, " << intact << " left release 1 intact\n";
}

// Launcher releases on trial: a switch is counted before it happens and the
// release's first frame confirms it; two unconfirmed switches in a row refuse
// the revision and bring the previous release back.
#include "http_server.h"
#include "manifest_builder.h"
#include "process.h"
#include "served_release.h"
#include "updater.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Client;
using kes::updates::Component;
using kes::updates::Json;

namespace {

Release launcher(std::string const& note) {
    Release release;
    release.component = Component::launcher;
    release.files = {{"note.txt", note}};
    return release;
}

} // namespace

class LauncherTrial : public ::testing::Test {
protected:
    // Installs `release` as the current launcher and returns its revision.
    std::string install(Release const& release) {
        Json const manifest = serveRelease(server, release, "/svc");
        std::atomic<bool> const never{false};
        client.installLauncher(manifest, {}, never);
        return manifest.at("revision").get<std::string>();
    }
    fs::path release(std::string const& revision) const { return state.path() / "launcher/releases" / revision; }
    std::string installedRevision() const { return client.installedLauncher().value("revision", std::string()); }

    HttpServer server;
    TempDir state;
    Client client{state.path(), server.url("/svc"), true};
};

TEST_F(LauncherTrial, AReleaseThatComesUpIsNeverRefused) {
    std::string const previous = install(launcher("previous"));
    std::string const next = install(launcher("next"));
    // Killed once before its first frame (the record written, nothing confirmed),
    // then up: five starts in a row later it is still the one that runs.
    ASSERT_TRUE(client.beginLauncherTrial(next, previous));
    for (int start = 0; start < 5; ++start) {
        ASSERT_TRUE(client.beginLauncherTrial(next, previous)) << start;
        client.confirmLauncher(release(next));
    }
    // A confirmation from anywhere else (the build, another release) does not count.
    ASSERT_TRUE(client.beginLauncherTrial(next, previous));
    client.confirmLauncher(release(previous));
    client.confirmLauncher(state.path());
    ASSERT_TRUE(client.beginLauncherTrial(next, previous));
    EXPECT_FALSE(client.launcherRefused(next));
    EXPECT_FALSE(client.takeLauncherNotice());
    EXPECT_EQ(installedRevision(), next);
}

TEST_F(LauncherTrial, TwoUnconfirmedStartsRefuseTheRevisionAndBringThePreviousBack) {
    struct Case {
        std::string name;
        bool previousUsable;
    };
    for (auto const& c : std::vector<Case>{{"previous release intact", true}, {"previous release gone", false}}) {
        SCOPED_TRACE(c.name);
        TempDir home;
        Client client{home.path(), server.url("/svc"), true};
        std::atomic<bool> const never{false};
        Json const previousManifest = serveRelease(server, launcher("previous " + c.name), "/svc");
        client.installLauncher(previousManifest, {}, never);
        Json const badManifest = serveRelease(server, launcher("bad " + c.name), "/svc");
        client.installLauncher(badManifest, {}, never);
        std::string const previous = previousManifest["revision"], bad = badManifest["revision"];
        if (!c.previousUsable) fs::remove(home.path() / "launcher/releases" / previous / "kestrane_launcher");

        // The window's restart, then the player's start: both die before a frame.
        EXPECT_TRUE(client.beginLauncherTrial(bad, previous));
        EXPECT_TRUE(client.beginLauncherTrial(bad, ""));
        EXPECT_FALSE(client.beginLauncherTrial(bad, ""));
        EXPECT_TRUE(client.launcherRefused(bad));
        if (c.previousUsable) {
            EXPECT_EQ(client.installedLauncher(), previousManifest);
        } else {
            EXPECT_FALSE(fs::exists(home.path() / "launcher/current.json"));
        }
        EXPECT_TRUE(client.takeLauncherNotice());
        EXPECT_FALSE(client.takeLauncherNotice());
        // Never switched into again, whoever asks; a later revision starts afresh.
        EXPECT_FALSE(client.beginLauncherTrial(bad, previous));
        Json const laterManifest = serveRelease(server, launcher("later " + c.name), "/svc");
        client.installLauncher(laterManifest, {}, never);
        EXPECT_TRUE(client.beginLauncherTrial(laterManifest["revision"], previous));
        EXPECT_FALSE(client.launcherRefused(laterManifest["revision"]));
    }
}

// Installed without a window (--update-launcher) and then started only from
// the downloaded launcher, which is no release: the fallback still finds the
// release it replaced.
TEST_F(LauncherTrial, TheReleaseReplacedIsTheFallbackWhoeverInstalled) {
    std::string const previous = install(launcher("previous"));
    std::string const bad = install(launcher("bad"));
    EXPECT_TRUE(client.beginLauncherTrial(bad, ""));
    EXPECT_TRUE(client.beginLauncherTrial(bad, ""));
    EXPECT_FALSE(client.beginLauncherTrial(bad, ""));
    EXPECT_EQ(installedRevision(), previous);
}

TEST_F(LauncherTrial, ADamagedRecordCountsAsNothingTried) {
    std::string const next = install(launcher("next"));
    for (std::string const content : {"", "{\"trying\": {\"revision\": ", "[1, 2]", "{\"trying\": 7, \"refused\": {}}"}) {
        SCOPED_TRACE(content);
        writeFile(state.path() / "launcher/trial.json", content);
        EXPECT_FALSE(client.launcherRefused(next));
        EXPECT_TRUE(client.beginLauncherTrial(next, ""));
        client.confirmLauncher(release(next));
    }
}

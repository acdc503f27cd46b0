// The check family of the command line against the real service and releases
// made by the real publisher.
#include "launcher_runner.h"
#include "manifest_builder.h"
#include "process.h"
#include "service_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Component;
using Json = nlohmann::json;

namespace {

class Cli : public ::testing::Test {
protected:
    Service service;
    TempDir work;
    fs::path root = service.root;

    void SetUp() override { service.start(); }

    ProcessResult launcher(std::vector<std::string> const& arguments) {
        return LauncherRunner(work / "state", service.url).run(arguments);
    }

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
    EXPECT_FALSE(fs::exists(work / "state/available.tmp"));
    EXPECT_FALSE(fs::exists(work / "state/current.json"));

    auto const install = launcher({"--install"});
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(install.out, manifest.dump(2) + "\n");
    auto const release = work / ("state/releases/" + manifest["revision"].get<std::string>());
    EXPECT_EQ(readFile(release / "kestrane"), "#!/bin/sh\necho 1\n");
    EXPECT_EQ(Json::parse(readFile(work / "state/current.json")), manifest);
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
    fs::copy_file(root / "current/launcher-linux-x64.json", root / "current/linux-x64.json");

    auto const refused = launcher({"--check"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Composant de mise à jour incorrect.\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(fs::exists(work / "state/available.tmp"));

    service.publish(gameFolder("1"));
    EXPECT_EQ(launcher({"--check"}).status, 0);
    EXPECT_FALSE(fs::exists(work / "state/available.tmp"));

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
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "{}\n");
    // Only the window honours --offline: the check still asks the service.
    auto const offline = launcher({"--offline", "--check"});
    EXPECT_EQ(offline.status, 0);
    EXPECT_EQ(Json::parse(offline.out)["commit"], releaseCommit);

    service.child().kill(SIGTERM);
    auto const unreachable = launcher({"--check"});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_TRUE(unreachable.err.starts_with("Téléchargement interrompu : ")) << unreachable.err;
}

// The check family of the command line against the real service and releases
// made by the real publisher.
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <thread>

namespace fs = std::filesystem;
using namespace kes::test;
using Json = nlohmann::json;

namespace {

constexpr char commit[] = "89abcdef0123456789abcdef0123456789abcdef";

class Cli : public ::testing::Test {
protected:
    TempDir home;
    fs::path root = home / "service";
    std::unique_ptr<ListeningProcess> service;
    std::string url;

    void SetUp() override {
        fs::create_directories(root);
        service = std::make_unique<ListeningProcess>(
            std::vector<std::string>{KES_SERVICE, "--root", root.string(), "--port", "0"}, home.path());
        url = service->url();
    }
    void TearDown() override { service->child().kill(SIGTERM); }

    ProcessResult launcher(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(),
                         {KES_LAUNCHER, "--state", (home / "state").string(), "--url", url, "--allow-local-http"});
        return runProcess(arguments, {{"HOME", home.path().string()}});
    }

    Json publish(fs::path const& source, std::string const& component = "game") {
        auto const r = runProcess({KES_PUBLISH, "--root", root.string(), "--source", source.string(), "--commit", commit,
                                   "--component", component});
        EXPECT_EQ(r.status, 0) << r.err;
        auto const name = component == "game" ? "linux-x64.json" : "launcher-linux-x64.json";
        return Json::parse(readFile(root / "current" / name));
    }

    fs::path gameFolder(std::string const& version) {
        auto const folder = home / ("build-" + version);
        writeFile(folder / "kestrane", "#!/bin/sh\necho " + version + "\n");
        fs::permissions(folder / "kestrane", fs::perms(0755));
        writeFile(folder / "data/combat.json", "{\"version\":\"" + version + "\"}\n");
        writeFile(folder / "data/gameplay.json", "{}\n");
        return folder;
    }
};

} // namespace

TEST_F(Cli, CheckPrintsTheIndentedManifestAndInstallSwitches) {
    auto const manifest = publish(gameFolder("1"));
    auto const check = launcher({"--check"});
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, manifest.dump(2) + "\n");
    EXPECT_FALSE(fs::exists(home / "state/available.tmp"));
    EXPECT_FALSE(fs::exists(home / "state/current.json"));

    auto const install = launcher({"--install"});
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(install.out, manifest.dump(2) + "\n");
    auto const release = home / ("state/releases/" + manifest["revision"].get<std::string>());
    EXPECT_EQ(readFile(release / "kestrane"), "#!/bin/sh\necho 1\n");
    EXPECT_EQ(Json::parse(readFile(home / "state/current.json")), manifest);
    EXPECT_EQ(launcher({"--download-status"}).out, "{}\n");
    EXPECT_EQ(launcher({"--pause-download"}).out, "{}\n");

    // The launcher's own release goes to the launcher directory and is not started.
    auto const folder = home / "launcher-build";
    for (auto const* name : {"sans.ttf", "serif.ttf", "launcher.png"}) writeFile(folder / name, name);
    writeFile(folder / "kestrane_launcher", "#!/bin/sh\n");
    fs::permissions(folder / "kestrane_launcher", fs::perms(0755));
    auto const launcherManifest = publish(folder, "launcher");
    auto const update = launcher({"--update-launcher"});
    ASSERT_EQ(update.status, 0) << update.err;
    EXPECT_EQ(update.out, launcherManifest.dump(2) + "\n");
    EXPECT_TRUE(fs::exists(home / ("state/launcher/releases/" + launcherManifest["revision"].get<std::string>() +
                                   "/kestrane_launcher")));
    EXPECT_EQ(launcher({"--check-launcher"}).out, launcherManifest.dump(2) + "\n");
}

TEST_F(Cli, ARefusedManifestKeepsAvailableTmpUntilAValidCheck) {
    // A launcher manifest served at the game's address.
    auto const folder = home / "launcher-build";
    for (auto const* name : {"kestrane_launcher", "sans.ttf", "serif.ttf", "launcher.png"}) writeFile(folder / name, name);
    publish(folder, "launcher");
    fs::create_directories(root / "current");
    fs::copy_file(root / "current/launcher-linux-x64.json", root / "current/linux-x64.json");

    auto const refused = launcher({"--check"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Composant de mise à jour incorrect.\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(fs::exists(home / "state/available.tmp"));

    publish(gameFolder("1"));
    EXPECT_EQ(launcher({"--check"}).status, 0);
    EXPECT_FALSE(fs::exists(home / "state/available.tmp"));

    auto const missing = launcher({"--check-launcher"});
    EXPECT_EQ(missing.status, 0) << missing.err;
    fs::remove(root / "current/launcher-linux-x64.json");
    auto const gone = launcher({"--check-launcher"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "Téléchargement refusé (HTTP 404).\n");
}

TEST_F(Cli, ModesFollowTheirOrderOfPrecedence) {
    publish(gameFolder("1"));
    // The status wins over the check family; nothing is fetched for it.
    auto const status = launcher({"--check", "--download-status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "{}\n");
    // Only the window honours --offline: the check still asks the service.
    auto const offline = launcher({"--offline", "--check"});
    EXPECT_EQ(offline.status, 0);
    EXPECT_EQ(Json::parse(offline.out)["commit"], commit);

    service->child().kill(SIGTERM);
    auto const unreachable = launcher({"--check"});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_TRUE(unreachable.err.starts_with("Téléchargement interrompu : ")) << unreachable.err;
}

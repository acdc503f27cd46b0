// The launcher release the build produces: what the folder holds, that the
// real publisher and service deliver it, and that the installed copy starts
// on its own libraries, without the build's SDL3.
#include "launcher_runner.h"
#include "process.h"
#include "service_fixture.h"

#include <gtest/gtest.h>
#include "json.h"
#include <signal.h>

#include <sstream>

namespace fs = std::filesystem;
using namespace kes::test;
using Json = nlohmann::json;

namespace {

// Two of these tests use a service on a fresh root: they publish this folder there, let a launcher
// update itself into a state directory, then run or inspect the copy that landed under
// launcher/releases. The first test looks only at the built folder, through file types, mode bits
// and the dynamic section of the binaries. In the others the order matters: publish, start the
// service, update, and only then use the installed copy, whose directory is named by the
// manifest's revision.
fs::path const release = KES_LAUNCHER_RELEASE;

// Where the loader finds `library` for `executable`, with LD_LIBRARY_PATH unset.
std::string resolved(fs::path const& executable, std::string const& library) {
    auto const result = runProcess({"/usr/bin/ldd", executable.string()}, {{"LD_LIBRARY_PATH", ""}});
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        auto const arrow = line.find(library + " => ");
        if (arrow == std::string::npos) continue;
        // For "libSDL3.so.0 => /r/lib/libSDL3.so.0 (0x7f00)" the name is 12 characters and " => "
        // 4 more, so the path starts 16 past the match and ends before " (". A line ending in "=>
        // not found" has no " (" and comes back as "not found".
        auto const path = line.substr(arrow + library.size() + 4);
        return path.substr(0, path.find(" ("));
    }
    // Returned rather than thrown, so a failed comparison prints all that ldd said.
    return "not found in: " + result.out;
}

} // namespace

TEST(LauncherRelease, TheFolderCarriesTheProgramItsResourcesAndSdl) {
    for (auto const* name : {"kestrane_launcher", "lib/libSDL3.so.0", "launcher.png", "kestrane.png", "sans.ttf",
                             "serif.ttf", "fonts-licence.txt"}) {
        SCOPED_TRACE(name);
        // symlink_status does not follow links: a symbolic link fails here even if its target
        // exists.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(release / name)));
    }
    // Passes when at least one of the owner, group and other execute bits is set.
    EXPECT_NE(modeOf(release / "kestrane_launcher") & 0111, 0u);
    EXPECT_EQ(dynamicEntries(release / "lib/libSDL3.so.0", "SONAME"), std::vector<std::string>{"libSDL3.so.0"});
    // Only its own folder: a path into the build machine would hide a missing library there.
    EXPECT_EQ(dynamicEntries(release / "kestrane_launcher", "RUNPATH"), std::vector<std::string>{"$ORIGIN/lib"});
    EXPECT_TRUE(dynamicEntries(release / "kestrane_launcher", "RPATH").empty());
}

TEST(LauncherRelease, PublishedInstalledAndStartedWithoutTheBuildsLibraries) {
    Service service;
    auto const state = service.dir / "state";
    auto const manifest = service.publish(release, kes::updates::Component::launcher);
    EXPECT_EQ(manifest["component"], "launcher");
    // The seven names checked in the test above; a file added to the release must be counted here
    // too.
    EXPECT_EQ(manifest["files"].size(), 7u);

    service.start();
    auto const update = LauncherRunner(state, service.url).run({"--update-launcher"});
    // Everything below works from the disk. Stopping comes before the assertion, so a failed
    // update ends the service as well.
    service.child().kill(SIGTERM);
    ASSERT_EQ(update.status, 0) << update.err;

    auto const installed = state / "launcher/releases" / manifest["revision"].get<std::string>();
    for (auto const& entry : manifest["files"]) {
        auto const path = entry["path"].get<std::string>();
        SCOPED_TRACE(path);
        EXPECT_EQ(readFile(installed / path), readFile(release / path));
    }
    EXPECT_NE(modeOf(installed / "kestrane_launcher") & 0111, 0u);

    // $ORIGIN follows the executable, so the copy must find the library beside itself and not in
    // the build's release folder.
    EXPECT_EQ(resolved(installed / "kestrane_launcher", "libSDL3.so.0"), (installed / "lib/libSDL3.so.0").string());
    auto const version = runProcess({(installed / "kestrane_launcher").string(), "--launcher-version"},
                                    {{"LD_LIBRARY_PATH", ""}});
    EXPECT_EQ(version.status, 0) << version.err;
    // The whole output is compared, final newline included, so a change of version or protocol
    // must be made here as well.
    EXPECT_EQ(version.out, "{\"platform\":\"linux-x64\",\"updateProtocol\":1,\"version\":\"0.3.0\"}\n");
}

// The installed release carries the studio's key list: from then on the
// launcher takes only what that key signed.
TEST(LauncherRelease, AReleaseCarryingKeysChecksWhatItIsOffered) {
    Service service;
    auto const keys = service.dir / "keys";
    ASSERT_EQ(runPublisher({"--new-key", keys.string()}).status, 0);
    std::string const commit = "0123456789abcdef0123456789abcdef01234567";
    std::vector<std::string> const sign = {"--sign", (keys / "release-key.pem").string()};
    auto const launcher = publishFolder(service.root, release, commit,
                                        {"--component", "launcher", "--sign", (keys / "release-key.pem").string(),
                                         "--trust", (keys / "release-key.pub.json").string()});
    ASSERT_EQ(launcher.status, 0) << launcher.err;
    auto const game = service.dir / "game";
    writeFile(game / "kestrane", "#!/bin/sh\nexit 0\n");
    fs::permissions(game / "kestrane", fs::perms(0755));
    writeFile(game / "data/combat.json", "{}");
    writeFile(game / "data/gameplay.json", "{}");
    ASSERT_EQ(publishFolder(service.root, game, commit).status, 0);

    service.start();
    auto const state = service.dir / "state";
    ASSERT_EQ(LauncherRunner(state, service.url).run({"--update-launcher"}).status, 0);
    LauncherRunner installed(state, service.url);
    // The first update ran the runner's default program; from here the installed copy runs, found
    // through the revision the publisher printed as JSON.
    installed.program = state / "launcher/releases" /
                        Json::parse(launcher.out).at("revision").get<std::string>() / "kestrane_launcher";
    auto const unsigned_ = installed.run({"--check"});
    EXPECT_EQ(unsigned_.status, 1);
    EXPECT_EQ(unsigned_.err, "Signature de la version invalide.\n");

    // Same folder and same commit as before: the signature is the only difference, so it alone
    // turns the refusal into an installation.
    ASSERT_EQ(publishFolder(service.root, game, commit, sign).status, 0);
    auto const signed_ = installed.run({"--install"});
    EXPECT_EQ(signed_.status, 0) << signed_.err;
    service.child().kill(SIGTERM);
}

// Moving and uninstalling through kestrane_launcher: the run modes around a
// move, kills in the middle of a copy, and a destination that fills up.
#include "launcher_runner.h"
#include "process.h"
#include "served_release.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <set>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Json;

namespace {

// A game release of `count` distinct files of `size` bytes each, beside the required ones.
Release bulky(int count, std::size_t size) {
    Release release;
    for (int i = 0; i < count; ++i) {
        std::string content(size, static_cast<char>('a' + i % 26));
        content += std::to_string(i);
        auto const path = "assets/pack" + std::to_string(i / 10) + "/file" + std::to_string(i) + ".bin";
        release.files.push_back({path, content});
    }
    return release;
}

// Bytes of the regular files below `directory`, tolerant of a tree that is being written.
std::uint64_t bytesBelow(fs::path const& directory) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sizeError;
        auto const size = it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0;
        if (!sizeError) bytes += size;
    }
    return bytes;
}

class MoveCli : public ::testing::Test {
protected:
    HttpServer server;
    TempDir work;
    fs::path state = work / "state";

    LauncherRunner on(fs::path const& stateDirectory) const {
        return LauncherRunner(stateDirectory, server.url("/svc"));
    }
    ProcessResult launcher(std::vector<std::string> const& arguments, fs::path const& stateDirectory) const {
        return on(stateDirectory).run(arguments);
    }
    ProcessResult launcher(std::vector<std::string> const& arguments) const { return launcher(arguments, state); }

    Json serve(Release const& release) { return serveRelease(server, release, "/svc"); }
    std::size_t objectRequests() const { return kes::test::objectRequests(server, "/svc").size(); }

    // The release is installed at `root`, every file with its manifest digest.
    void expectIntact(fs::path const& root, Release const& release, Json const& manifest) {
        EXPECT_EQ(Json::parse(readFile(root / "current.json")), manifest);
        auto const directory = root / "releases" / manifest["revision"].get<std::string>();
        for (auto const& file : filesOf(release)) {
            SCOPED_TRACE(file.path);
            EXPECT_EQ(kes::updates::sha256(directory / file.path), digestOf(file.content));
        }
    }

    // --check and --install still work from the current root, and the
    // installation finds every object in place.
    void expectUsable() {
        server.clearRequests();
        auto const check = launcher({"--check"});
        EXPECT_EQ(check.status, 0) << check.err;
        auto const install = launcher({"--install"});
        EXPECT_EQ(install.status, 0) << install.err;
        EXPECT_EQ(objectRequests(), 0u);
    }
};

} // namespace

TEST_F(MoveCli, AMoveRunsFirstAndTheSelectionGoesOn) {
    Release release;
    auto const manifest = serve(release);
    struct Case {
        std::string name;
        std::vector<std::string> arguments;  // "DEST" stands for the move target
        std::string output;                  // "MANIFEST" stands for the indented manifest
        bool moved;
        bool installedAfter;
    };
    std::vector<Case> const cases = {
        {"a move alone", {"--move-game", "DEST"}, R"({"directory":"DEST"})", true, true},
        {"the other spelling", {"--install-dir", "DEST"}, R"({"directory":"DEST"})", true, true},
        {"a move then a check", {"--move-game", "DEST", "--check"}, "MANIFEST", true, true},
        {"a move then the status", {"--move-game", "DEST", "--download-status"}, "{}", true, true},
        {"the status wins over a check", {"--check", "--download-status"}, "{}", false, true},
        {"an uninstallation", {"--uninstall-game"}, R"({"uninstalled":true})", false, false},
        {"a move then an uninstallation", {"--move-game", "DEST", "--uninstall-game"}, R"({"uninstalled":true})",
         true, false},
    };
    int row = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const stateDirectory = work / ("state" + std::to_string(row));
        auto const dest = work / ("games" + std::to_string(row++));
        ASSERT_EQ(launcher({"--install"}, stateDirectory).status, 0);
        server.clearRequests();

        auto arguments = c.arguments;
        for (auto& argument : arguments)
            if (argument == "DEST") argument = dest.string();
        auto const result = launcher(arguments, stateDirectory);
        EXPECT_EQ(result.status, 0) << result.err;
        auto expected = c.output == "MANIFEST" ? manifest.dump(2) : c.output;
        if (auto const at = expected.find("DEST"); at != std::string::npos) expected.replace(at, 4, dest.string());
        EXPECT_EQ(result.out, expected + "\n");
        EXPECT_EQ(server.requests().size(), c.output == "MANIFEST" ? 1u : 0u);

        auto const root = c.moved ? dest : stateDirectory;
        EXPECT_EQ(fs::exists(stateDirectory / "installation.json"), c.moved);
        EXPECT_EQ(fs::exists(root / "current.json"), c.installedAfter);
        EXPECT_EQ(fs::exists(root / "releases" / manifest["revision"].get<std::string>() / "kestrane"),
                  c.installedAfter);
        if (c.moved) {
            EXPECT_FALSE(fs::exists(stateDirectory / "current.json"));
        }
    }
}

TEST_F(MoveCli, KillsDuringTheCopyLeaveTheOldFolderInUse) {
    auto const release = bulky(48, 1 << 20);
    auto const manifest = serve(release);
    auto const old = work / "games/old";
    ASSERT_EQ(launcher({"--move-game", old.string()}).status, 0);
    ASSERT_EQ(launcher({"--install"}).status, 0);
    auto const choice = readFile(state / "installation.json");
    ASSERT_EQ(Json::parse(choice), Json({{"directory", old.string()}}));
    auto const full = bytesBelow(old / "releases") + bytesBelow(old / "objects");
    // Within one filesystem a move links its files in a moment: the kills aim
    // at a copy. A folder mounted onto itself is on the same disk, but the
    // kernel refuses links into it as from another disk.
    auto const far = work / "games/far";
    fs::create_directories(far);
    BindMount const separate(far, far);
    if (!separate.mounted()) GTEST_SKIP() << "mounting a folder is not allowed here";

    // Moments of the copy, as shares of the bytes a complete copy writes:
    // release files first, then the objects from about half-way.
    std::vector<double> const moments = {0.0, 0.1, 0.3, 0.49, 0.6, 0.8, 0.95};
    auto root = old;
    int beforeSwitch = 0;
    for (std::size_t i = 0; i < moments.size(); ++i) {
        SCOPED_TRACE("kill at " + std::to_string(moments[i]));
        auto const dest = far / ("new" + std::to_string(i));
        auto const threshold = static_cast<std::uint64_t>(moments[i] * static_cast<double>(full));
        int status = 0;
        {
            auto const child = on(state).start({"--move-game", dest.string()}, work / "out.txt", work / "err.txt");
            while (child->running() && !(fs::exists(dest / "releases") && bytesBelow(dest) >= threshold)) {}
            child->kill(SIGKILL);
            status = child->status();
        }
        if (readFile(state / "installation.json") != choice) {
            // The kill came after the switch (a slow machine): the new folder must then be complete.
            expectIntact(dest, release, manifest);
            root = dest;
            std::cout << "kill at " << moments[i] << " came after the switch\n";
            break;
        }
        EXPECT_EQ(status, 128 + SIGKILL) << readFile(work / "err.txt");
        ++beforeSwitch;
        std::cout << "killed with " << bytesBelow(dest) << " of " << full << " bytes copied\n";
        expectIntact(old, release, manifest);
        expectUsable();
        EXPECT_FALSE(fs::exists(state / "current.json"));
    }
    std::cout << "kills before the switch: " << beforeSwitch << " of " << moments.size() << "\n";
    EXPECT_GE(beforeSwitch, 5);

    // A partial copy is never taken over, and a clean move still works.
    auto const partial = launcher({"--move-game", (far / "new1").string()});
    EXPECT_EQ(partial.status, 1);
    EXPECT_EQ(partial.err, "Choisissez un dossier vide pour installer ou déplacer Kestrane.\n");
    auto const final = work / "games/final";
    auto const moved = launcher({"--move-game", final.string()});
    ASSERT_EQ(moved.status, 0) << moved.err;
    expectIntact(final, release, manifest);
    EXPECT_FALSE(fs::exists(root / "releases"));
    expectUsable();
}

TEST_F(MoveCli, AFullDiskStopsTheMoveBeforeTheSwitch) {
    auto const release = bulky(8, 1 << 20);
    auto const manifest = serve(release);
    ASSERT_EQ(launcher({"--install"}).status, 0);
    auto const releaseBytes = bytesBelow(state / "releases");
    {
        SmallTmpfs disk(releaseBytes / 2);
        if (!disk.available()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
        auto const dest = disk.path() / "kestrane";
        auto const result = launcher({"--move-game", dest.string()});
        EXPECT_EQ(result.status, 1);
        // The player reads why in French, not the system's own English text.
        EXPECT_NE(result.err.find("(disque plein)"), std::string::npos) << result.err;
        EXPECT_TRUE(fs::is_directory(dest));
        EXPECT_TRUE(fs::is_empty(dest));
        EXPECT_FALSE(fs::exists(state / "installation.json"));
        expectIntact(state, release, manifest);
        expectUsable();
    }
    // Release files share their objects' storage there as here: room for one
    // copy and a half is enough.
    SmallTmpfs disk(releaseBytes * 3 / 2);
    auto const dest = disk.path() / "kestrane";
    ASSERT_EQ(launcher({"--move-game", dest.string()}).status, 0);
    expectIntact(dest, release, manifest);
    expectUsable();
}

// A chosen folder emptied by hand takes the game again; one that is gone
// (an unplugged disk) is never recreated, yet uninstalling still succeeds.
TEST_F(MoveCli, AnEmptiedFolderInstallsAgainAndAGoneOneStillUninstalls) {
    Release release;
    auto const manifest = serve(release);
    auto const folder = work / "disk/kestrane";
    ASSERT_EQ(launcher({"--move-game", folder.string(), "--install"}).status, 0);

    for (auto const& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    auto const again = launcher({"--install"});
    EXPECT_EQ(again.status, 0) << again.err;
    expectIntact(folder, release, manifest);

    fs::remove_all(work / "disk");
    auto const refused = launcher({"--install"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Dossier d’installation introuvable : " + folder.string() +
                               ". Branchez le disque qui le contient ou choisissez un autre dossier.\n");
    auto const uninstalled = launcher({"--uninstall-game"});
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_EQ(uninstalled.out, "{\"uninstalled\":true}\n");
    EXPECT_FALSE(fs::exists(work / "disk"));
}

// A launcher release whose copy of the manifest was cut short (a crash, a
// full disk) still owns its objects in the shared store, and updating the
// launcher writes that copy again.
TEST_F(MoveCli, ATornLauncherManifestNeitherBlocksUninstallingNorSurvivesAnUpdate) {
    Release launcherRelease;
    launcherRelease.component = kes::updates::Component::launcher;
    auto const launcherManifest = serve(launcherRelease);
    Release game;
    auto const gameManifest = serve(game);
    ASSERT_EQ(launcher({"--update-launcher"}).status, 0);
    ASSERT_EQ(launcher({"--install"}).status, 0);
    auto const copy = state / "launcher/releases" / launcherManifest["revision"].get<std::string>() / "manifest.json";
    auto const text = readFile(copy);
    writeFile(copy, text.substr(0, text.size() / 2));

    auto const uninstalled = launcher({"--uninstall-game"});
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_FALSE(fs::exists(state / "current.json"));
    std::set<std::string> kept;
    for (auto const& file : filesOf(launcherRelease)) kept.insert(digestOf(file.content));
    for (auto const& file : filesOf(launcherRelease)) {
        SCOPED_TRACE(file.path);
        EXPECT_TRUE(fs::exists(state / "objects" / digestOf(file.content)));
    }
    for (auto const& file : filesOf(game)) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(fs::exists(state / "objects" / digestOf(file.content)), kept.contains(digestOf(file.content)));
    }

    server.clearRequests();
    auto const updated = launcher({"--update-launcher"});
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(Json::parse(readFile(copy)), launcherManifest);
    EXPECT_EQ(objectRequests(), 0u);
}

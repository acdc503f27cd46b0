// The demo game's release folder as the build makes it: what it holds, and
// that once published and installed it starts for a player who is not the
// account that built it, the way JOUER starts it.
#include "game_launch.h"
#include "launcher_runner.h"
#include "process.h"
#include "service_fixture.h"
#include "updater.h"

#include <gtest/gtest.h>
#include "json.h"
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace kes::test;

namespace {

fs::path const release = KES_GAME_RELEASE;

// Each library ldd lists for `executable` with the launcher's LD_LIBRARY_PATH
// (ROOT/lib), and where the loader takes it from.
std::vector<std::pair<std::string, std::string>> resolvedLibraries(fs::path const& executable) {
    auto const lib = (executable.parent_path() / "lib").string();
    auto const result = runProcess({"/usr/bin/ldd", executable.string()}, {{"LD_LIBRARY_PATH", lib}});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::pair<std::string, std::string>> libraries;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        auto const arrow = line.find(" => ");
        if (arrow == std::string::npos) continue;
        auto const name = line.substr(line.find_first_not_of(" \t"), arrow - line.find_first_not_of(" \t"));
        auto const path = line.substr(arrow + 4);
        libraries.emplace_back(name, path.substr(0, path.find(" (")));
    }
    return libraries;
}

bool below(std::string const& path, std::string const& folder) { return path.rfind(folder + "/", 0) == 0; }

// Starts the installed game of `state` with play(), as the window's JOUER
// does, lets it draw until it has written its first rendering report, then
// asks it to quit as closing its window would. Throws with what went wrong,
// game.log included, when it ends early or not with 0.
void playUntilFirstReport(fs::path const& home, fs::path const& state, std::string const& url) {
    // A player's session: their own home, no display, nothing of the test's.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("LD_LIBRARY_PATH");
    // SDL's offscreen video leaks a few allocations of its own at exit.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    kes::updates::Client const client(state, url, true);
    auto const report = home / "report.json";
    auto const pid = kes::play(client, false, report);
    auto const log = [&] { return "; game.log: " + readFile(state / "game.log"); };
    int status = 0;
    auto const ending = [&] {
        return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status));
    };
    for (int i = 0; !fs::exists(report); ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            throw std::runtime_error("the game ended before its first report, " + ending() + log());
        if (i == 6000) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw std::runtime_error("no report after 60 s" + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGTERM);
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the game did not end with 0 but " + ending() + log());
    auto const save = kes::updates::Json::parse(readFile(state / "progression.json"));
    if (save.value("runs", 0) != 1) throw std::runtime_error("the save counts no run: " + save.dump());
}

} // namespace

TEST(GameRelease, TheFolderCarriesTheGameItsDataAndSdl) {
    for (auto const* name : {"kestrane", "lib/libSDL3.so.0", "data/gameplay.json", "data/combat.json"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(release / name)));
    }
    EXPECT_NE(modeOf(release / "kestrane") & 0111, 0u);
    EXPECT_EQ(dynamicEntries(release / "lib/libSDL3.so.0", "SONAME"), std::vector<std::string>{"libSDL3.so.0"});
    // Only its own folder: a path into the build machine works for whoever built it alone.
    EXPECT_EQ(dynamicEntries(release / "kestrane", "RUNPATH"), std::vector<std::string>{"$ORIGIN/lib"});
    EXPECT_TRUE(dynamicEntries(release / "kestrane", "RPATH").empty());
    // What the release does not carry must come with the system, not from a home or a cache.
    auto const libraries = resolvedLibraries(release / "kestrane");
    EXPECT_FALSE(libraries.empty());
    for (auto const& [name, path] : libraries) {
        SCOPED_TRACE(name + " => " + path);
        bool const own = below(path, (release / "lib").string());
        EXPECT_TRUE(own || below(path, "/lib") || below(path, "/usr/lib") || below(path, "/lib64"));
        EXPECT_EQ(name == "libSDL3.so.0", own);
    }
}

// Published and installed like the demo's release, then started by a player:
// as root (CI) the user nobody, who cannot read root's dependency cache;
// unprivileged, the user running the tests.
TEST(GameRelease, PublishedInstalledAndStartedByAnotherUser) {
    bool const root = ::geteuid() == 0;
    if (root && !::getpwnam("nobody")) GTEST_SKIP() << "no user nobody to play as";
    Service service;
    auto const manifest = service.publish(release);
    bool listed = false;
    for (auto const& entry : manifest["files"]) listed = listed || entry["path"] == "lib/libSDL3.so.0";
    EXPECT_TRUE(listed) << manifest.dump();

    TempDir home;
    auto const state = home / "state";
    service.start();
    auto const install = LauncherRunner(state, service.url, headless()).run({"--install"});
    service.child().kill(SIGTERM);
    ASSERT_EQ(install.status, 0) << install.err;

    auto const play = [&] { playUntilFirstReport(home.path(), state, service.url); };
    if (root) {
        EXPECT_EQ(asPlayer(home.path(), play), "");
    } else {
        EXPECT_EQ(messageOf(play), "");
    }
}

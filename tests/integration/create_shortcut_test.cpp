#include "process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using kes::test::readFile;
using kes::test::runProcess;
using kes::test::TempDir;

namespace {

class CreateShortcut : public ::testing::Test {
protected:
    TempDir home;
    kes::test::ProcessResult run(fs::path const& launcher, std::string const& directory) {
        return runProcess({launcher.string(), "--state", (home / "state").string(), "--create-shortcut", directory},
                          {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""},
                           {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEO_DRIVER", "offscreen"}});
    }
};

} // namespace

TEST_F(CreateShortcut, WritesTheEntryForTheRunningLauncher) {
    auto const target = home / "Bureau d’été";
    auto const result = run(KES_LAUNCHER, target.string());

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    auto const file = target / "kestrane-launcher.desktop";
    EXPECT_EQ(result.out, "{\"shortcut\":\"" + file.string() + "\"}\n");
    auto const folder = fs::canonical(KES_LAUNCHER).parent_path().string();
    EXPECT_EQ(readFile(file), "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Version=1.0\n"
                              "Name=Kestrane\n"
                              "Comment=Kestrane — Vexmoria\n"
                              "Exec=\"" + folder + "/kestrane_launcher\" --state \"" + (home / "state").string() +
                                  "\"\n"
                              "Path=" + folder + "\n"
                              "Icon=" + folder + "/kestrane.png\n"
                              "Terminal=false\n"
                              "Categories=Game;\n");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0755));
    auto const check = runProcess({"/usr/bin/desktop-file-validate", file.string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_FALSE(fs::exists(home / "Desktop"));
}

TEST_F(CreateShortcut, Failures) {
    // A launcher file not named kestrane_launcher has no entry to point at.
    fs::create_directories(home / "bin");
    fs::copy_file(KES_LAUNCHER, home / "bin/kestrane-renamed");
    struct Case {
        char const* name;
        fs::path launcher;
        std::string directory;
        std::string err;
    };
    std::vector<Case> const cases = {
        {"renamed launcher", home / "bin/kestrane-renamed", (home / "out").string(),
         "Exécutable du lanceur introuvable pour le raccourci.\n"},
        // The entry is written, but a path that is no UTF-8 text is not printed.
        {"folder name that is not UTF-8", KES_LAUNCHER, (home / "d\xff").string(), ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = run(c.launcher, c.directory);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        if (!c.err.empty()) EXPECT_EQ(result.err, c.err);
        else EXPECT_NE(result.err, "");
    }
    EXPECT_FALSE(fs::exists(home / "out"));
}

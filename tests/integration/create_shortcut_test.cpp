/*
 * Runs the launcher with --create-shortcut and checks the desktop entry it writes: its full text,
 * its permissions and its validity according to desktop-file-validate. The entry has to start the
 * same launcher again with the same state folder and, when one was given, the same local service.
 * The failure cases cover a launcher under another name and a folder whose path is not UTF-8.
 */
#include "launcher_runner.h"
#include "process.h"
#include "test_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <utility>

namespace fs = std::filesystem;
using kes::test::readFile;
using kes::test::runProcess;
using kes::test::TempDir;

namespace {

class CreateShortcut : public ::testing::Test {
protected:
    TempDir work;
    // The program is replaced after construction, so a test can run a copy of the launcher from
    // elsewhere. An empty url stands for a run without a service address of its own.
    kes::test::ProcessResult run(fs::path const& launcher, std::string const& directory, std::string url = {}) {
        kes::test::LauncherRunner runner(work / "state", std::move(url), kes::test::headless());
        runner.program = launcher;
        return runner.run({"--create-shortcut", directory});
    }
};

} // namespace

TEST_F(CreateShortcut, WritesTheEntryForTheRunningLauncher) {
    // The folder does not exist yet, and its name has a space, a typographic apostrophe and
    // accents, so creation, quoting and encoding are tested together.
    auto const target = work / "Bureau d’été";
    auto const result = run(KES_LAUNCHER, target.string());

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    auto const file = target / "kestrane-launcher.desktop";
    EXPECT_EQ(result.out, "{\"shortcut\":\"" + file.string() + "\"}\n");
    // The entry holds the resolved path of the launcher, so symbolic links in KES_LAUNCHER must be
    // resolved before comparing.
    auto const folder = fs::canonical(KES_LAUNCHER).parent_path().string();
    EXPECT_EQ(readFile(file), "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Version=1.0\n"
                              "Name=Kestrane\n"
                              "Comment=Kestrane — Vexmoria\n"
                              "Exec=\"" + folder + "/kestrane_launcher\" --state \"" + (work / "state").string() +
                                  "\"\n"
                              "Path=" + folder + "\n"
                              "Icon=" + folder + "/kestrane.png\n"
                              "Terminal=false\n"
                              "Categories=Game;\n");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0755));
    auto const check = runProcess({"/usr/bin/desktop-file-validate", file.string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // Only the folder asked for: nothing on the player's desktop.
    EXPECT_FALSE(fs::exists(kes::test::testHome() / "Desktop"));
}

// Started on a local service (the demo), the entry reaches that service again.
TEST_F(CreateShortcut, KeepsALocalServiceOnTheCommandLine) {
    // The test starts no server: writing the entry must work without an answer from this address.
    auto const url = std::string("http://127.0.0.1:9/kestrane-desktop");
    auto const result = run(KES_LAUNCHER, (work / "out").string(), url);
    ASSERT_EQ(result.status, 0) << result.err;
    auto const text = readFile(work / "out/kestrane-launcher.desktop");
    auto const folder = fs::canonical(KES_LAUNCHER).parent_path().string();
    // The closing line break in the searched text makes sure that nothing follows
    // --allow-local-http on the Exec line.
    EXPECT_NE(text.find("Exec=\"" + folder + "/kestrane_launcher\" --state \"" + (work / "state").string() +
                        "\" --url \"" + url + "\" --allow-local-http\n"),
              std::string::npos)
        << text;
}

TEST_F(CreateShortcut, Failures) {
    // A launcher file not named kestrane_launcher has no entry to point at.
    fs::create_directories(work / "bin");
    fs::copy_file(KES_LAUNCHER, work / "bin/kestrane-renamed");
    struct Case {
        char const* name;
        fs::path launcher;
        std::string directory;
        std::string err;
    };
    std::vector<Case> const cases = {
        {"renamed launcher", work / "bin/kestrane-renamed", (work / "out").string(),
         "Exécutable du lanceur introuvable pour le raccourci.\n"},
        // The entry is written, but a path that is no UTF-8 text is not printed.
        {"folder name that is not UTF-8", KES_LAUNCHER, (work / "d\xff").string(), ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = run(c.launcher, c.directory);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        if (!c.err.empty()) EXPECT_EQ(result.err, c.err);
        else EXPECT_NE(result.err, "");
    }
    // The renamed launcher must be refused before the requested folder is created.
    EXPECT_FALSE(fs::exists(work / "out"));
}

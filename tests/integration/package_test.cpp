// The player's package, as `./run --package` makes it: cpack from this build,
// lintian over the .deb, then the .deb unpacked with dpkg-deb -x into a
// temporary root whose launcher must start from there alone.
#include "display.h"
#include "process.h"
#include "product.h"
#include "test_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;
using kes::test::readFile;
using kes::test::runProcess;
using kes::test::TempDir;

namespace {

std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (!line.empty()) result.push_back(line);
    return result;
}

// Every path of the tree below `root`, relative, sorted, with a trailing "/" on folders.
std::vector<std::string> listing(fs::path const& root) {
    std::vector<std::string> result;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        auto name = entry.path().lexically_relative(root).string();
        if (entry.is_directory() && !entry.is_symlink()) name += "/";
        result.push_back(name);
    }
    std::sort(result.begin(), result.end());
    return result;
}

// What `tar -t` or `dpkg-deb -c` lists, in the same form.
std::vector<std::string> archived(std::string const& text, bool deb) {
    std::vector<std::string> result;
    for (auto line : lines(text)) {
        if (deb) {
            // "drwxr-xr-x root/root 0 2025-01-01 00:00 ./opt/" and links as "a -> b".
            std::istringstream fields(line);
            std::string skip;
            for (int i = 0; i < 5; ++i) fields >> skip;
            std::getline(fields >> std::ws, line);
            line = line.substr(0, line.find(" -> "));
        }
        if (line.starts_with("./")) line = line.substr(2);
        if (!line.empty()) result.push_back(line);
    }
    std::sort(result.begin(), result.end());
    return result;
}

bool toolsPresent() {
    return fs::exists("/usr/bin/dpkg-deb") && fs::exists("/usr/bin/lintian") && fs::exists("/usr/bin/dpkg-shlibdeps");
}

// The packages are made and unpacked once for the three tests.
class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!toolsPresent()) return;
        work = std::make_unique<TempDir>();
        root = *work / "racine";
        made = runProcess({KES_CPACK, "--config", KES_CPACK_CONFIG, "-B", (*work / "out").string()});
        deb = *work / "out" / (std::string("kestrane-launcher_") + kes::version + "_amd64.deb");
        tarball = *work / "out" / (std::string("kestrane-launcher_") + kes::version + "_amd64.tar.gz");
        if (fs::is_regular_file(deb)) unpacked = runProcess({"/usr/bin/dpkg-deb", "-x", deb.string(), root.string()});
    }
    static void TearDownTestSuite() {
        work.reset();
    }
    void SetUp() override {
        if (!toolsPresent())
            GTEST_SKIP() << "dpkg-deb, dpkg-shlibdeps ou lintian manque : scripts/bootstrap les installe";
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        ASSERT_TRUE(fs::is_regular_file(deb)) << made.out;
        ASSERT_TRUE(fs::is_regular_file(tarball)) << made.out;
        ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    }

    static inline std::unique_ptr<TempDir> work;
    static inline fs::path root, deb, tarball;
    static inline kes::test::ProcessResult made, unpacked;
};

} // namespace

TEST_F(Package, LintianFindsNoErrorAndNoWarning) {
    auto const result = runProcess({"/usr/bin/lintian", "--no-tag-display-limit", deb.string()});
    for (auto const& line : lines(result.out + result.err))
        EXPECT_FALSE(line.starts_with("E:") || line.starts_with("W:")) << line;
}

TEST_F(Package, HoldsTheReleaseTheMenuEntryTheIconsAndTheLicences) {
    auto const opt = root / "opt/kestrane-launcher";
    for (char const* file : {"kestrane_launcher", "lib/libSDL3.so.0", "launcher.png", "kestrane.png", "sans.ttf",
                             "serif.ttf", "fonts-licence.txt"}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(fs::is_regular_file(opt / file));
    }
    EXPECT_EQ(fs::read_symlink(root / "usr/bin/kestrane-launcher"), "/opt/kestrane-launcher/kestrane_launcher");
    EXPECT_TRUE(fs::is_regular_file(root / "usr/share/man/man1/kestrane-launcher.1.gz"));
    for (int size : {256, 512}) {
        SCOPED_TRACE(size);
        auto const icon = kes::test::readPng(root / "usr/share/icons/hicolor" /
                                             (std::to_string(size) + "x" + std::to_string(size)) / "apps/kestrane-launcher.png");
        EXPECT_EQ(icon.width, size);
        EXPECT_EQ(icon.height, size);
    }
    auto const entry = root / "usr/share/applications/kestrane-launcher.desktop";
    auto const valid = runProcess({"/usr/bin/desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    EXPECT_NE(readFile(entry).find("\nExec=kestrane-launcher\n"), std::string::npos);
    EXPECT_NE(readFile(entry).find("\nIcon=kestrane-launcher\n"), std::string::npos);
    auto const copyright = readFile(root / "usr/share/doc/kestrane-launcher/copyright");
    EXPECT_NE(copyright.find("Bitstream Vera"), std::string::npos);
    EXPECT_NE(copyright.find(readFile(opt / "fonts-licence.txt")), std::string::npos);

    // Dependencies come from the binaries; the C library at least.
    auto const depends = runProcess({"/usr/bin/dpkg-deb", "-f", deb.string(), "Depends"});
    EXPECT_NE(depends.out.find("libc6"), std::string::npos) << depends.out;
    // The .tar.gz holds the same tree.
    auto const inDeb = runProcess({"/usr/bin/dpkg-deb", "-c", deb.string()});
    auto const inTar = runProcess({"/usr/bin/tar", "-tzf", tarball.string()});
    auto deb = archived(inDeb.out, true), tar = archived(inTar.out, false);
    EXPECT_EQ(tar, deb);
    EXPECT_EQ(deb, listing(root));
}

// The launcher starts from the unpacked /opt alone: without LD_LIBRARY_PATH it
// finds its own SDL3, answers its version, draws a frame on a private display
// and writes nothing beside itself.
TEST_F(Package, LauncherRunsFromTheUnpackedTree) {
    // /usr/bin/kestrane-launcher points at /opt itself, outside this root.
    auto const launcher = (root / "opt/kestrane-launcher/kestrane_launcher").string();
    auto const before = listing(root);
    kes::test::EnvChanges environment = {{"LD_LIBRARY_PATH", ""}};

    auto const version = runProcess({launcher, "--launcher-version"}, environment);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string("{\"platform\":\"linux-x64\",\"updateProtocol\":1,\"version\":\"") +
                               kes::version + "\"}\n");

    kes::test::Display display;
    environment.insert({{"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEO_DRIVER", "x11"}});
    auto const capture = *work / "capture.png";
    auto const frame = runProcess({launcher, "--state", (*work / "état").string(), "--offline", "--frames", "1",
                                   "--capture", capture.string()},
                                  environment);
    EXPECT_EQ(frame.status, 0) << frame.err;
    auto const image = kes::test::readPng(capture);
    EXPECT_EQ(image.width, 1280);
    EXPECT_EQ(image.height, 720);
    EXPECT_EQ(listing(root), before);
    EXPECT_TRUE(fs::is_directory(*work / "état"));
}

// What a power cut leaves: the state lives on an ext4 image mounted through a
// loop device, and a copy of the image taken after the launcher exited (before
// the kernel's own writeback) is what the disk would hold if the power went
// then. Every record must name the old data or new data that is complete.
#include "launcher_runner.h"
#include "process.h"
#include "served_release.h"
#include "updater.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Component;
using kes::updates::Json;

namespace {

// Runs a system tool, found in the administrator's folders as well.
bool run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/env", "PATH=/usr/sbin:/sbin:/usr/bin:/bin"});
    auto const result = runProcess(arguments);
    if (result.status != 0) std::cerr << arguments[2] << ": " << result.err << "\n";
    return result.status == 0;
}

// An ext4 image mounted with a journal commit every second, so metadata
// reaches the image quickly while file data waits for the kernel's writeback
// (30 s): the window in which a power cut finds records ahead of their data.
class Disk {
public:
    Disk(fs::path image, fs::path mountPoint, bool format) : image_(std::move(image)), mount_(std::move(mountPoint)) {
        fs::create_directories(mount_);
        if (format) {
            writeFile(image_, "");
            fs::resize_file(image_, 64 << 20);
            if (!run({"mkfs.ext4", "-q", "-F", image_.string()})) return;
        }
        mounted_ = run({"mount", "-o", "loop,commit=1", image_.string(), mount_.string()});
    }
    Disk(Disk const&) = delete;
    Disk& operator=(Disk const&) = delete;
    ~Disk() {
        if (mounted_) run({"umount", mount_.string()});
    }
    bool mounted() const { return mounted_; }
    fs::path const& path() const { return mount_; }
    fs::path const& image() const { return image_; }

private:
    fs::path image_;
    fs::path mount_;
    bool mounted_ = false;
};

// The files a manifest lists are in `release` with their digests, each
// sharing its storage with its object in `store` (ext4 has no reflinks).
void expectComplete(fs::path const& release, fs::path const& store, Json const& manifest) {
    std::vector<std::string> broken;
    for (auto const& file : manifest["files"]) {
        auto const path = release / file["path"].get<std::string>();
        auto const digest = file["sha256"].get<std::string>();
        std::error_code ec;
        if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != file["size"].get<std::uint64_t>() ||
            kes::updates::sha256(path) != digest || !fs::equivalent(path, store / digest, ec))
            broken.push_back(path.string());
    }
    EXPECT_TRUE(broken.empty()) << broken.size() << " of " << manifest["files"].size()
                                << " files differ from the record that names them, first " << broken.front();
}

Release bulky(Component component, std::string const& tag) {
    Release release;
    release.component = component;
    for (int i = 0; i < 24; ++i)
        release.files.push_back({"data/part" + std::to_string(i) + ".bin", std::string(150000 + i, 'a' + i % 26) + tag});
    return release;
}

class PowerCut : public ::testing::Test {
protected:
    HttpServer server;
    TempDir work;
    std::unique_ptr<Disk> disk;
    fs::path state;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
        disk = std::make_unique<Disk>(work / "disk.img", work / "disk", true);
        if (!disk->mounted()) GTEST_SKIP() << "this machine cannot mount a loop device";
        state = disk->path() / "state";
    }

    Json serve(Release const& release) { return serveRelease(server, release, "/svc"); }

    ProcessResult launcher(std::vector<std::string> const& arguments) {
        return LauncherRunner(state, server.url("/svc")).run(arguments);
    }

    // The power goes a moment after the launcher exited: the image as it is then.
    std::unique_ptr<Disk> cut() {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        auto const copy = work / "cut.img";
        fs::remove(copy);
        EXPECT_TRUE(run({"cp", "--sparse=always", disk->image().string(), copy.string()}));
        auto after = std::make_unique<Disk>(copy, work / "cut", false);
        EXPECT_TRUE(after->mounted());
        return after;
    }
};

} // namespace

TEST_F(PowerCut, AnUpdatedGameIsTheOldOneOrTheCompleteNewOne) {
    auto const first = serve(bulky(Component::game, "1"));
    ASSERT_EQ(launcher({"--install"}).status, 0);
    ::sync();
    auto const second = serve(bulky(Component::game, "2"));
    auto const result = launcher({"--install"});
    ASSERT_EQ(result.status, 0) << result.err;

    auto const after = cut();
    auto const current = Json::parse(readFile(after->path() / "state/current.json"));
    ASSERT_TRUE(current == first || current == second) << current.dump();
    expectComplete(after->path() / "state/releases" / current["revision"].get<std::string>(),
                   after->path() / "state/objects", current);
}

TEST_F(PowerCut, AnUpdatedLauncherIsTheOldOneOrTheCompleteNewOne) {
    auto const first = serve(bulky(Component::launcher, "1"));
    ASSERT_EQ(launcher({"--update-launcher"}).status, 0);
    ::sync();
    auto const second = serve(bulky(Component::launcher, "2"));
    auto const result = launcher({"--update-launcher"});
    ASSERT_EQ(result.status, 0) << result.err;

    auto const after = cut();
    auto const current = Json::parse(readFile(after->path() / "state/launcher/current.json"));
    ASSERT_TRUE(current == first || current == second) << current.dump();
    expectComplete(after->path() / "state/launcher/releases" / current["revision"].get<std::string>(),
                   after->path() / "state/objects", current);
}

TEST_F(PowerCut, AMovedGameIsInTheOldFolderOrCompleteInTheNewOne) {
    auto const manifest = serve(bulky(Component::game, "1"));
    ASSERT_EQ(launcher({"--install"}).status, 0);
    ::sync();
    auto const dest = disk->path() / "games/kestrane";
    auto const result = launcher({"--move-game", dest.string()});
    ASSERT_EQ(result.status, 0) << result.err;

    auto const after = cut();
    // Paths in the record are those of the mounted original.
    auto root = after->path() / "state";
    if (auto const record = after->path() / "state/installation.json"; fs::exists(record)) {
        auto const directory = fs::path(Json::parse(readFile(record))["directory"].get<std::string>());
        root = after->path() / directory.lexically_relative(disk->path());
    }
    auto const current = Json::parse(readFile(root / "current.json"));
    EXPECT_EQ(current, manifest);
    expectComplete(root / "releases" / manifest["revision"].get<std::string>(), root / "objects", manifest);
}

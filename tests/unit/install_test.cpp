/*
 * Runs a real Client against a local HTTP server and checks what installing, repairing, resuming,
 * cancelling and pruning leave on disk and which requests they cost. On the main path a Release is
 * built, serve() publishes it and returns its manifest, and install() or installLauncher() takes
 * that manifest with a progress callback and a cancel flag. Under the state folder, objects/ holds
 * contents named by digest, releases/ holds the laid-out files that share their storage,
 * current.json names the installed release and download.json a pending one. Server, state and
 * client live through a whole test, so a later install builds on what an earlier one left, and the
 * request log has to be cleared before the install whose fetches are counted.
 */
#include "http_server.h"
#include "manifest_builder.h"
#include "process.h"
#include "descriptor.h"
#include "install_steps.h"
#include "served_release.h"
#include "updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::Descriptor;
using kes::updates::Client;
using kes::updates::Component;
using kes::updates::Json;
using kes::updates::Progress;

namespace {

class Install : public ::testing::Test {
protected:
    // Server and state come before the client because its initialiser uses both; the reverse order
    // of destruction also ends the client first.
    HttpServer server;
    TempDir state;
    Client client{state.path(), server.url("/svc"), true};
    // Passed by reference to each install on this fixture. A test that raises it has to lower it
    // again before the next install can finish.
    std::atomic<bool> cancel{false};

    Json serve(Release const& release) { return serveRelease(server, release, "/svc"); }
    // The qualification is needed: inside the class the member hides the free function of the same
    // name.
    std::vector<LoggedRequest> objectRequests() const { return kes::test::objectRequests(server, "/svc"); }
};

// The version is part of the three contents, so two versions share none of these objects. Tests
// pick the files by position: 0 is kestrane, 1 is data/combat.json and 2 is assets/big.bin, so new
// files belong at the end.
Release gameRelease(std::string const& version) {
    Release release;
    release.files = {{"kestrane", "#!/bin/sh\necho " + version + "\n", true},
                     {"data/combat.json", "{\"v\":\"" + version + "\"}"},
                     {"assets/big.bin", std::string(300000, 'b') + version}};
    return release;
}

} // namespace

TEST_F(Install, FreshInstallReportsLaysOutAndSwitches) {
    auto release = gameRelease("1");
    release.files.push_back({"tools/editor", "editor", true});
    auto const manifest = serve(release);
    std::vector<Progress> reports;
    client.install(manifest, [&](Progress const& p) { reports.push_back(p); }, cancel);

    // Stops the test before the first two reports are indexed.
    ASSERT_GE(reports.size(), 2u);
    // Reading the disk, then the download, then laying the release out.
    EXPECT_EQ(reports[0].label, kes::updates::verifyingLabel);
    EXPECT_EQ(reports[1].label, "Reprise du téléchargement");
    EXPECT_EQ(reports[1].done, 0u);
    EXPECT_EQ(reports.back().label, kes::updates::layingOutLabel);
    EXPECT_EQ(reports.back().done, reports.back().total);
    // Progress must not run backwards, not even where the download gives way to laying out.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].done, reports[i - 1].done);
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](auto& p) { return p.label == "assets/big.bin"; }));
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](auto& p) { return p.label == "Installation : kestrane"; }));

    auto const root = state / ("releases/" + manifest["revision"].get<std::string>());
    for (auto const& file : filesOf(release)) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(readFile(root / file.path), file.content);
        // Installed files carry no write bit for anyone, because writing to one would also change
        // the object behind it.
        EXPECT_EQ(modeOf(root / file.path), file.executable ? 0555u : 0444u);
    }
    // Each byte once at rest: a release file shares its object's storage.
    std::uint64_t bytes = 0;
    for (auto const& file : filesOf(release)) bytes += file.content.size();
    // Allows 4096 bytes of rounding per file and 8192 on top. Copying instead of sharing would add
    // another 300001 bytes for assets/big.bin alone.
    EXPECT_LE(storageOf({state / "objects", state / "releases"}), bytes + filesOf(release).size() * 4096 + 8192);
    EXPECT_EQ(Json::parse(readFile(state / "current.json")), manifest);
    EXPECT_EQ(Json::parse(readFile(root / "manifest.json")), manifest);
    EXPECT_FALSE(fs::exists(state / "download.json"));
    EXPECT_EQ(client.installed(), manifest);
    EXPECT_EQ(client.gameRoot(), root);
    // An empty object means that no download is pending.
    EXPECT_EQ(client.pending(), Json::object());
    // Nothing was on disk beforehand, so no request may ask for the rest of a file.
    for (auto const& r : objectRequests()) EXPECT_FALSE(r.range.has_value());
}

TEST_F(Install, SharedContentIsFetchedOnceAndCountedPerEntry) {
    auto release = gameRelease("1");
    release.files.push_back({"copy/one.bin", std::string(5000, 's')});
    release.files.push_back({"copy/two.bin", std::string(5000, 's')});
    auto const manifest = serve(release);
    // Holds the progress at the moment the first of the two twins is reported as laid out.
    std::uint64_t doneAfterShared = 0;
    client.install(manifest, [&](Progress const& p) {
        if (p.label == "Installation : copy/one.bin") doneAfterShared = p.done;
    }, cancel);
    auto const shared = digestOf(std::string(5000, 's'));
    auto const requests = server.requests();
    // Counts the requests for this one object in the full log: two entries, one fetch.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](auto const& r) { return r.path == "/svc/objects/" + shared; }), 1);
    EXPECT_EQ(readFile(client.gameRoot() / "copy/two.bin"), std::string(5000, 's'));
    // Sums the entries listed ahead of the first twin.
    std::uint64_t before = 0;
    for (auto const& file : filesOf(release)) {
        if (file.path == "copy/one.bin") break;
        before += file.content.size();
    }
    // The report for the first twin already includes the second: one object serves both entries,
    // so the count moves by 2 * 5000 = 10000 at once. Counting it once would leave the total,
    // which is per entry, out of reach.
    EXPECT_EQ(doneAfterShared, before + 2 * 5000);
}

TEST_F(Install, ReusesVerifiedObjectsAndPartFilesAndReplacesCorruptOnes) {
    auto const release = gameRelease("2");
    auto const files = filesOf(release);
    auto const manifest = serve(release);
    auto const big = digestOf(files[2].content);
    auto const exe = digestOf(files[0].content);
    auto const combat = digestOf(files[1].content);
    // big: half received; kestrane: complete part file; combat: a corrupt object.
    writeFile(state / ("objects/" + big + ".part"), files[2].content.substr(0, 1000));
    // All the bytes are there but not yet under the object's final name, so this file should cost
    // no request.
    writeFile(state / ("objects/" + exe + ".part"), files[0].content);
    std::string corrupt = files[1].content;
    // Flips one bit and keeps the length, so a size check would accept the object and only its
    // digest gives it away.
    corrupt[0] ^= 1;
    writeFile(state / ("objects/" + combat), corrupt);

    std::vector<Progress> reports;
    client.install(manifest, [&](Progress const& p) { reports.push_back(p); }, cancel);
    // The first report after reading the disk starts from what was kept.
    EXPECT_EQ(reports.at(1).done, 1000u + files[0].content.size());

    std::map<std::string, std::optional<std::string>> ranges;
    // Drops the 13 characters of "/svc/objects/" and leaves the digest as the key.
    for (auto const& r : objectRequests()) ranges[r.path.substr(13)] = r.range;
    EXPECT_FALSE(ranges.contains(exe));
    ASSERT_TRUE(ranges.contains(big));
    // The 1000 bytes in the part file are kept and the request asks for the remainder.
    EXPECT_EQ(ranges[big], "bytes=1000-");
    ASSERT_TRUE(ranges.contains(combat));
    EXPECT_EQ(readFile(state / ("objects/" + combat)), files[1].content);
    EXPECT_FALSE(fs::exists(state / ("objects/" + big + ".part")));

    // A second installation of the same release fetches nothing.
    server.clearRequests();
    client.install(manifest, {}, cancel);
    // Every object is now in the store, so the same manifest can be installed again without a
    // fetch.
    EXPECT_TRUE(objectRequests().empty());
}

TEST_F(Install, WrongBytesFailIntegrityAndLeaveNoPartFile) {
    auto const release = gameRelease("1");
    auto const manifest = serve(release);
    auto const files = filesOf(release);
    auto const digest = digestOf(files[1].content);
    std::string wrong = files[1].content;
    // The length stays right, so the download itself succeeds and the digest check has to fail.
    wrong.back() ^= 1;
    // Replaces the route that serve() set up for this object, so it has to come after that call.
    server.route("/svc/objects/" + digest, serveBytes(wrong));
    EXPECT_EQ(messageOf([&] { client.install(manifest, {}, cancel); }),
              "Intégrité incorrecte : data/combat.json. Réessayez la mise à jour.");
    // A part file kept here would hold the full length of wrong bytes and offer a retry nothing to
    // resume from.
    EXPECT_FALSE(fs::exists(state / ("objects/" + digest + ".part")));
    EXPECT_FALSE(fs::exists(state / ("objects/" + digest)));
    // The download stays pending, so the player can try again, while no release has become
    // current.
    EXPECT_TRUE(fs::exists(state / "download.json"));
    EXPECT_FALSE(fs::exists(state / "current.json"));
}

TEST_F(Install, CancellationKeepsThePreviousRelease) {
    auto const first = serve(gameRelease("1"));
    client.install(first, {}, cancel);
    auto const second = serve(gameRelease("2"));
    EXPECT_EQ(messageOf([&] {
        client.install(second, [&](Progress const& p) {
            // Raised from inside the callback at the first laid-out entry, when the downloads are
            // done but the new release is not complete.
            if (p.label.starts_with("Installation : ")) cancel = true;
        }, cancel);
    }), "Installation annulée. La version précédente reste disponible.");
    EXPECT_EQ(client.installed(), first);
    // The cancelled release is still remembered as a pending download next to the installed one.
    EXPECT_EQ(client.pending()["manifest"], second);

    // Raised after the last entry: nothing switches either.
    cancel = false;
    // Counts the entries of the whole release, so the flag below goes up at the last of them.
    auto const count = filesOf(gameRelease("2")).size();
    std::size_t laid = 0;
    EXPECT_EQ(messageOf([&] {
        client.install(second, [&](Progress const& p) {
            // The label is tested first, so laid counts only laid-out entries and not download
            // reports.
            if (p.label.starts_with("Installation : ") && ++laid == count) cancel = true;
        }, cancel);
    }), "Installation annulée.");
    // Even with the files in place, the flag is looked at once more before the switch.
    EXPECT_EQ(client.installed(), first);
}

TEST_F(Install, RepairRestoresContentAndModes) {
    auto const release = gameRelease("1");
    auto const manifest = serve(release);
    client.install(manifest, {}, cancel);
    auto const root = client.gameRoot();
    // Replaced by another file: its object is untouched.
    fs::remove(root / "data/combat.json");
    // The file was removed first, so this creates a new one. Writing into the old one would have
    // reached the object through the shared storage and damaged both.
    writeFile(root / "data/combat.json", "damaged");
    // An object damaged behind an intact release file is still caught.
    auto const bigDigest = digestOf(filesOf(release)[2].content);
    std::string damaged = filesOf(release)[2].content;
    // One flipped bit in the middle: the size stays right and the damage shows only when the
    // content is read.
    damaged[damaged.size() / 2] ^= 1;
    // Removed before it is written for the same reason, the other way round: the release file has
    // to stay intact.
    fs::remove(state / ("objects/" + bigDigest));
    writeFile(state / ("objects/" + bigDigest), damaged);
    // Both modes are wrong while the contents are right, one too narrow and one too wide, so the
    // repair has to correct modes without replacing files.
    fs::permissions(root / "kestrane", fs::perms(0600), fs::perm_options::replace);
    fs::permissions(root / "assets/big.bin", fs::perms(0777), fs::perm_options::replace);
    // An intact file is left as it is: same inode, same write time.
    auto const past = fs::file_time_type::clock::now() - std::chrono::hours(48);
    // Two days back, so that a rewrite during the repair would show in the write time.
    fs::last_write_time(root / "assets/big.bin", past);
    struct stat before {};
    ::stat((root / "assets/big.bin").c_str(), &before);
    server.clearRequests();
    client.install(manifest, {}, cancel);
    auto const requests = objectRequests();
    // Only the damaged object is fetched. The damaged data/combat.json is restored from its own
    // object, which is still good.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/svc/objects/" + bigDigest);
    EXPECT_EQ(readFile(state / ("objects/" + bigDigest)), filesOf(release)[2].content);
    EXPECT_EQ(readFile(root / "data/combat.json"), "{\"v\":\"1\"}");
    EXPECT_EQ(modeOf(root / "kestrane"), 0555u);
    EXPECT_EQ(modeOf(root / "assets/big.bin"), 0444u);
    struct stat after {};
    ::stat((root / "assets/big.bin").c_str(), &after);
    // The same inode shows that the intact release file was not exchanged for the object fetched
    // again.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(fs::last_write_time(root / "assets/big.bin"), past);
}

// The first file of a shared object is the one read beside the object; when
// it is damaged, the object still has to prove itself, whatever its twin says.
TEST_F(Install, RepairOfASharedObjectWhoseFirstFileIsDamaged) {
    // Both copies hold the same 5000 bytes, so they share one digest and one object.
    auto release = gameRelease("1");
    std::string const shared(5000, 's');
    release.files.push_back({"copy/one.bin", shared});
    release.files.push_back({"copy/two.bin", shared});
    auto const manifest = serve(release);
    client.install(manifest, {}, cancel);
    auto const root = client.gameRoot();
    auto const object = state / ("objects/" + digestOf(shared));
    // The intact case comes first; its repair puts the tree back in order for the second.
    for (bool const objectDamaged : {false, true}) {
        SCOPED_TRACE(objectDamaged ? "object damaged too" : "object intact");
        std::string damaged = shared;
        damaged[10] ^= 1;
        // Written through its shared storage, the object is damaged too;
        // replaced by another file, it is not.
        if (!objectDamaged) fs::remove(root / "copy/one.bin");
        writeFile(root / "copy/one.bin", damaged);
        // Written explicitly, so this case does not depend on whether the file and the object
        // still share storage after the first round.
        if (objectDamaged) writeFile(object, damaged);
        server.clearRequests();
        client.install(manifest, {}, cancel);
        // An intact object repairs both files without the network; a damaged one has to be fetched
        // once.
        EXPECT_EQ(objectRequests().size(), objectDamaged ? 1u : 0u);
        EXPECT_EQ(readFile(object), shared);
        EXPECT_EQ(readFile(root / "copy/one.bin"), shared);
        EXPECT_EQ(readFile(root / "copy/two.bin"), shared);
    }
}

TEST_F(Install, LinkedObjectsAndDestinationsAreRefused) {
    auto const release = gameRelease("1");
    auto const manifest = serve(release);
    auto const digest = digestOf(filesOf(release)[1].content);
    // The link's target does not exist. Following the link when opening for writing would create
    // it, and the last check would find it.
    fs::create_symlink(state / "elsewhere", state / ("objects/" + digest + ".part"));
    EXPECT_EQ(messageOf([&] { client.install(manifest, {}, cancel); }), "Lien symbolique refusé.");
    EXPECT_FALSE(fs::exists(state / "elsewhere"));
}

TEST_F(Install, OddEntriesInTheStoreAreNamedNotWaitedOn) {
    auto const release = gameRelease("1");
    auto const manifest = serve(release);
    auto const digest = digestOf(filesOf(release)[1].content);
    struct Case {
        char const* name;
        fs::path path;
        std::function<void(fs::path const&)> plant;
    };
    // Opening a FIFO for reading blocks until a writer comes, so the kind of file has to be known
    // before the open.
    auto const fifo = [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    // The inner folder makes the directory non-empty, so a plain remove or a rename onto it would
    // fail.
    auto const folder = [](fs::path const& p) { fs::create_directories(p / "inside"); };
    std::vector<Case> const cases = {
        {"FIFO at a part file", state / ("objects/" + digest + ".part"), fifo},
        {"directory at an object", state / ("objects/" + digest), folder},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(state / "objects");
        c.plant(c.path);
        // Before, a FIFO blocked the install on open and a directory failed the final rename.
        EXPECT_EQ(messageOf([&] { client.install(manifest, {}, cancel); }), "Fichier d’état invalide : " + c.path.string());
        // The next case must meet nothing but its own obstacle.
        fs::remove_all(c.path);
    }
}

TEST_F(Install, LauncherAtTheInstalledRevisionIsOnlyVerified) {
    Release release;
    release.component = Component::launcher;
    release.files = {{"kestrane_launcher", "launcher binary", true}};
    auto const manifest = serve(release);
    client.installLauncher(manifest, {}, cancel);
    // Once the launcher is installed, no pending download is left behind.
    EXPECT_FALSE(fs::exists(state / "download.json"));
    EXPECT_EQ(client.launcherRoot(), state / ("launcher/releases/" + manifest["revision"].get<std::string>()));

    server.clearRequests();
    client.installLauncher(manifest, {}, cancel);
    // Looks at the whole log rather than at object fetches: checking an installed launcher needs
    // no request of any kind.
    EXPECT_TRUE(server.requests().empty());

    fs::remove(client.launcherRoot() / "sans.ttf");
    // Unlike a game release, a damaged launcher at the same revision is not repaired: the call
    // fails, sends nothing and leaves the file missing.
    EXPECT_EQ(messageOf([&] { client.installLauncher(manifest, {}, cancel); }),
              "Lanceur endommagé : relancez le fichier téléchargé.");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(client.launcherRoot() / "sans.ttf"));
}

TEST_F(Install, PendingDownloadAndPause) {
    EXPECT_EQ(client.pending(), Json::object());
    // With nothing pending, pausing must not create a download file.
    client.pauseDownload(true);
    EXPECT_FALSE(fs::exists(state / "download.json"));

    auto release = gameRelease("1");
    // Two entries with one content, placed after the big file so that the interrupted install does
    // not reach them.
    release.files.push_back({"copy/a.bin", std::string(7000, 'c')});
    release.files.push_back({"copy/b.bin", std::string(7000, 'c')});
    auto const manifest = serve(release);
    auto const files = filesOf(release);
    // The big object stops after 1000 bytes: the connection closes early.
    auto const big = files[2].content;
    // The handler keeps a reference to big, which therefore has to outlive the route; it does,
    // being a local of the whole test.
    server.route("/svc/objects/" + digestOf(big), [&](HttpRequest const&, HttpConnection& c) {
        // Promises the full length but sends 1000 bytes, so the client sees a broken transfer
        // rather than a short file.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big.substr(0, 1000));
    });
    EXPECT_TRUE(messageOf([&] { client.install(manifest, {}, cancel); }).starts_with("Téléchargement interrompu : "));

    // Works out the expected progress: files ahead of the big one are complete, the big one counts
    // 1000 bytes and later ones nothing. For version 1 that is 17 + 9 + 1000 = 1026.
    std::uint64_t total = 0, done = 0;
    bool beforeBig = true;
    for (auto const& file : files) {
        total += file.content.size();
        // The comma joins both assignments into one statement, which keeps the else below attached
        // to this if.
        if (file.path == "assets/big.bin") beforeBig = false, done += 1000;
        else if (beforeBig) done += file.content.size();
    }
    auto status = client.pending();
    EXPECT_EQ(status["manifest"], manifest);
    EXPECT_EQ(status["paused"], false);
    EXPECT_EQ(status["total"], total);
    EXPECT_EQ(status["done"], done);

    // An over-long object is ignored in favour of its part file.
    writeFile(state / ("objects/" + digestOf(big)), big + "extra");
    // An object longer than its entry cannot be right, so the count stays at the 1000 bytes of the
    // part file.
    EXPECT_EQ(client.pending()["done"], done);

    client.pauseDownload(true);
    // Pausing stores the progress next to the flag.
    auto const stored = Json::parse(readFile(state / "download.json"));
    EXPECT_EQ(stored["paused"], true);
    EXPECT_EQ(stored["done"], done);
    writeFile(state / ("objects/" + digestOf(std::string(7000, 'c'))), std::string(7000, 'c'));
    // No install ran in between: the progress is read from the disk again, and one object of 7000
    // bytes counts for both of its entries, 14000 in total.
    EXPECT_EQ(client.pending()["done"], done + 2 * 7000);
    EXPECT_EQ(client.pending()["paused"], true);

    server.route("/svc/objects/" + digestOf(big), serveBytes(big));
    // Installing does not require lifting the pause first, and finishing clears the pending
    // download together with its paused flag.
    client.install(manifest, {}, cancel);
    EXPECT_EQ(client.pending(), Json::object());
    client.pauseDownload(true);
    EXPECT_FALSE(fs::exists(state / "download.json"));
}

namespace {

// Adds up sizes by name, so a content that is both in the store and laid out counts twice even
// where the two share storage.
std::uint64_t bytesBelow(fs::path const& directory) {
    std::uint64_t bytes = 0;
    for (auto const& entry : fs::recursive_directory_iterator(directory))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

// Names of the direct children alone, as a set, so that the order in which the directory is read
// does not matter.
std::set<std::string> namesIn(fs::path const& directory) {
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

} // namespace

TEST_F(Install, UpdatesKeepTheNewAndThePreviousReleaseOnly) {
    auto launcher = Release{};
    launcher.component = Component::launcher;
    launcher.files = {{"kit.bin", std::string(200000, 'k')}};
    auto const launcherManifest = serve(launcher);
    client.installLauncher(launcherManifest, {}, cancel);

    std::vector<Json> manifests;
    std::uint64_t pair = 0;  // bytes of the last two releases' files
    // Five updates in a row; releases 4 and 5, at positions 3 and 4 of manifests, are the ones
    // that must remain.
    for (int update = 1; update <= 5; ++update) {
        auto const release = gameRelease(std::to_string(update));
        manifests.push_back(serve(release));
        client.install(manifests.back(), {}, cancel);
        if (update >= 4)
            for (auto const& file : filesOf(release)) pair += file.content.size();
    }
    // A pending download of a sixth release, half-way through its big object.
    auto const sixth = gameRelease("6");
    // Built without being served: the sixth release is never installed, its download is only
    // staged on disk.
    auto const sixthManifest = manifestOf(sixth);
    kes::updates::atomicJson(state / "download.json", {{"manifest", sixthManifest}, {"paused", true}});
    // The part file is named after the digest in the pending manifest, which is what ties it to
    // that download during pruning.
    auto const partial = state / "objects" / (digestOf(filesOf(sixth)[2].content) + ".part");
    writeFile(partial, "half");
    // A launcher update prunes the shared store: the game's and the pending download's objects stay.
    launcher.files.push_back({"more.bin", "more"});
    // The added file changes the launcher's manifest, so this is a second launcher revision and
    // the first becomes its previous one.
    client.installLauncher(serve(launcher), {}, cancel);

    auto const revision = [&](Json const& m) { return m["revision"].get<std::string>(); };
    EXPECT_EQ(namesIn(state / "releases"), (std::set<std::string>{revision(manifests[3]), revision(manifests[4])}));
    EXPECT_EQ(namesIn(state / "launcher/releases").size(), 2u);
    EXPECT_TRUE(fs::exists(partial));
    // The store may hold these two names besides the objects of the four kept releases. The set
    // merges digests that both launcher releases share.
    std::set<std::string> expected{digestOf(filesOf(sixth)[2].content) + ".part", "verified.json"};
    for (auto const& manifest : {manifests[3], manifests[4], launcherManifest, manifestOf(launcher)})
        for (auto const& file : manifest["files"]) expected.insert(file["sha256"].get<std::string>());
    EXPECT_EQ(namesIn(state / "objects"), expected);
    // The previous release still runs from its folder.
    auto const previous = state / "releases" / revision(manifests[3]);
    EXPECT_EQ(readFile(previous / "kestrane"), "#!/bin/sh\necho 4\n");

    // Each kept release once in the store and once laid out, the launcher's twice over.
    std::uint64_t launcherBytes = 0;
    for (auto const& file : filesOf(launcher)) launcherBytes += file.content.size();
    // bytesBelow counts a content in the store and again in a release folder, hence twice the game
    // pair, and four times for two launcher releases. A third game release left behind would add
    // over 600000 bytes.
    EXPECT_LE(bytesBelow(state.path()), 2 * pair + 4 * launcherBytes + 64 * 1024) << "after five updates";
}

TEST_F(Install, NotEnoughRoomIsRefusedBeforeDownloading) {
    // 1 << 20 is 1048576 bytes, less than the 300001 + 900000 bytes of the two large files
    // together.
    SmallTmpfs disk(1 << 20);
    if (!disk.available()) GTEST_SKIP() << "tmpfs needs root";
    // A client of its own, because the fixture's client keeps its state on another disk.
    Client small(disk.path() / "state", server.url("/svc"), true);
    auto release = gameRelease("1");
    release.files.push_back({"assets/huge.bin", std::string(900000, 'h')});
    auto const manifest = serve(release);

    auto const message = messageOf([&] { small.install(manifest, {}, cancel); });
    // The amounts are matched as patterns, because the space needed includes more than file
    // contents and the space left depends on the file system.
    EXPECT_TRUE(std::regex_match(message, std::regex("Espace disque insuffisant dans " + (disk.path() / "state").string() +
                                                     " : 1,[0-9] Mo nécessaires, "
                                                     "[0-9]+(,[0-9])? (Ko|Mo) disponibles\\.")))
        << message;
    EXPECT_TRUE(objectRequests().empty());
    EXPECT_EQ(small.installed(), Json::object());
    // A refusal writes nothing: no pending download, no release folder.
    EXPECT_FALSE(fs::exists(disk.path() / "state/download.json"));
    // is_empty throws on a missing path, so this also shows that the folder exists.
    EXPECT_TRUE(fs::is_empty(disk.path() / "state/releases"));
    EXPECT_TRUE(fs::is_empty(disk.path() / "state/objects"));
}

// Room that runs out during the download: the installed release stays, and
// the player reads where room is missing and how much.
TEST_F(Install, ADiskFilledDuringTheDownloadNamesTheFolderAndKeepsTheGame) {
    // 2 << 20 is 2097152 bytes. The first release takes about 300000 and the second about 900000
    // more, so there is room at the start and the install gets past its check.
    SmallTmpfs disk(2 << 20);
    if (!disk.available()) GTEST_SKIP() << "tmpfs needs root";
    Client small(disk.path() / "state", server.url("/svc"), true);
    auto const first = serve(gameRelease("1"));
    small.install(first, {}, cancel);
    auto next = gameRelease("2");
    next.files.push_back({"assets/huge.bin", std::string(600000, 'h')});
    auto const manifest = serve(next);
    // Makes the callback fill the disk on its first call and do nothing later.
    bool filled = false;
    auto const message = messageOf([&] {
        small.install(manifest, [&](Progress const&) {
            // Another program takes the room left, once the check has passed.
            if (!std::exchange(filled, true)) {
                std::ofstream filler(disk.path() / "filler", std::ios::binary);
                std::string const block(65536, 'f');
                // Writes blocks of 65536 bytes until one fails, which turns the stream false and
                // ends the loop. The file stays after the stream is closed and keeps the disk
                // full.
                while (filler.write(block.data(), block.size())) {}
            }
        }, cancel);
    });
    EXPECT_TRUE(std::regex_match(message, std::regex("Espace disque insuffisant dans " + (disk.path() / "state").string() +
                                                     " : [0-9]+(,[0-9])? (Ko|Mo) nécessaires, "
                                                     "[0-9]+(,[0-9])? (octets|Ko) disponibles\\.")))
        << message;
    EXPECT_EQ(small.installed(), first);
    auto const game = small.gameRoot();
    // Hashes the files again from disk, so the old game is shown to be whole and not merely still
    // named as current.
    for (auto const& file : first["files"])
        EXPECT_EQ(kes::updates::sha256(game / file["path"].get<std::string>()), file["sha256"]);
}


// As the player, not root: release files share their objects' storage and are
// read-only, so a program that opens one for writing (an older launcher
// repairing in place) is refused instead of changing every release that shares
// it; this launcher replaces such a file instead, and updates and repairs work.
TEST(InstallAsPlayer, SharedFilesAreReadOnlyAndReplacedNeverWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
    TempDir home;
    // The work runs inside the callback so that the files belong to the unprivileged user; root
    // would pass the permission checks under test.
    auto const failure = asPlayer(home.path(), [&] {
        // Problems are thrown as exceptions, and their text is what the comparison with the empty
        // string at the end reports.
        auto const require = [](bool condition, std::string const& what) {
            if (!condition) throw std::runtime_error(what);
        };
        // Two names with the same inode number are one file on disk. A failed stat gives 0.
        auto const inode = [](fs::path const& file) {
            struct stat info {};
            return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
        };
        HttpServer server;
        Client client(home / "state", server.url("/svc"), true);
        std::atomic<bool> cancel{false};
        auto const first = serveRelease(server, gameRelease("1"), "/svc");
        client.install(first, {}, cancel);
        auto const one = client.gameRoot();
        auto const combat = one / "data/combat.json";
        require(modeOf(combat) == 0444 && modeOf(one / "kestrane") == 0555, "release files are not read-only");

        // O_TRUNC would empty the file the moment the open succeeded, so the content is read again
        // below even though the open is expected to fail.
        Descriptor writer(::open(combat.c_str(), O_WRONLY | O_TRUNC));
        require(writer.get() < 0 && errno == EACCES, "a shared file could be opened for writing");
        require(readFile(combat) == "{\"v\":\"1\"}", "a shared file was truncated");

        // An update shares what did not change with the release it keeps.
        auto second = gameRelease("2");
        // The same content as in release 1, hence the same digest, so the update has an object it
        // can share.
        second.files[1].content = "{\"v\":\"1\"}";
        auto const secondManifest = serveRelease(server, second, "/svc");
        client.install(secondManifest, {}, cancel);
        auto const two = client.gameRoot();
        require(inode(two / "data/combat.json") == inode(combat), "an unchanged file is stored twice");

        // The player replaces a file by hand; the repair puts back a shared one.
        fs::remove(two / "data/combat.json");
        // The name was removed first, so the edit goes into a new file and leaves the object and
        // release 1 untouched.
        writeFile(two / "data/combat.json", "edited");
        client.install(secondManifest, {}, cancel);
        require(readFile(two / "data/combat.json") == "{\"v\":\"1\"}", "the repair did not restore the file");
        // Equal content would not be enough: a repair that copied the bytes would pass the check
        // above and fail this one.
        require(inode(two / "data/combat.json") == inode(combat), "the repair did not share the object");
        require(modeOf(two / "data/combat.json") == 0444, "the repaired file is writable");
    });
    EXPECT_EQ(failure, "");
}

// An update reads again only the objects that changed since the last
// installation verified them: one written through its release file, even with
// its size and write time put back, is caught and fetched again.
TEST_F(Install, AnUpdateTrustsOnlyObjectsUnchangedSinceTheyWereVerified) {
    auto first = gameRelease("1");
    auto const firstManifest = serve(first);
    client.install(firstManifest, {}, cancel);
    auto const big = client.gameRoot() / "assets/big.bin";
    // Taken before the damage, so that it can be put back afterwards.
    auto const when = fs::last_write_time(big);
    std::string damaged = filesOf(first)[2].content;
    damaged[7] ^= 1;
    // The release file and its object are one file on disk, so this write damages the object too.
    writeFile(big, damaged);
    // Size and write time now match the earlier ones. The inode's change time does not, because
    // setting the write time moves it forward.
    fs::last_write_time(big, when);

    auto second = gameRelease("2");
    // Makes the new release need the very object that was damaged; trusting it would put wrong
    // bytes into the new release.
    second.files[2].content = filesOf(first)[2].content;  // unchanged
    auto const manifest = serve(second);
    server.clearRequests();
    client.install(manifest, {}, cancel);
    auto const digest = digestOf(filesOf(first)[2].content);
    std::set<std::string> fetched;
    for (auto const& request : objectRequests()) fetched.insert(request.path);
    // Without this fetch the damaged object would have been reused.
    EXPECT_TRUE(fetched.contains("/svc/objects/" + digest));
    EXPECT_EQ(readFile(client.gameRoot() / "assets/big.bin"), filesOf(first)[2].content);
}

// The plan reads what the disk holds and what the install will write, and
// writes nothing itself, so a refusal after it leaves the disk as it was.
TEST_F(Install, ThePlanCountsWhatIsThereAndWhatWillBeWrittenAndWritesNothing) {
    using kes::updates::detail::planInstall;
    auto const release = gameRelease("1");
    // Not served: planning works from the manifest and the disk. The last case serves the release
    // itself, because it installs it.
    auto const manifest = manifestOf(release);
    auto const files = filesOf(release);
    std::uint64_t bytes = 0;
    for (auto const& file : files) bytes += file.content.size();
    auto const big = digestOf(files[2].content);
    // Lists the paths below the state folder, so comparing two lists shows files or folders that
    // planning created or removed.
    auto const tree = [&] {
        std::set<std::string> names;
        for (auto const& entry : fs::recursive_directory_iterator(state.path())) names.insert(entry.path().string());
        return names;
    };
    // Metadata beyond the bytes of the files: folders, manifests, a block each.
    std::uint64_t const slack = 64 * 1024;

    struct Case {
        std::string name;
        // The steps build on one another: each case starts from the disk the previous one left, so
        // their order matters.
        std::function<void()> arrange;
        std::uint64_t done;
        std::uint64_t objects;  // bytes of objects still to write
        bool repair;
    };
    // In each row the bytes already there and the object bytes still to write add up to the whole
    // release. The part file counts for its 1000 bytes, and an installed release leaves nothing to
    // write.
    std::vector<Case> const cases = {
        {"nothing yet", [] {}, 0, bytes, false},
        {"the big object half received",
         [&] { writeFile(state / "objects" / (big + ".part"), files[2].content.substr(0, 1000)); }, 1000,
         bytes - 1000, false},
        {"the big object verified",
         [&] {
             // Left by the previous case; without removing it, both a part file and a finished
             // object would be present.
             fs::remove(state / "objects" / (big + ".part"));
             writeFile(state / "objects" / big, files[2].content);
         },
         files[2].content.size(), bytes - files[2].content.size(), false},
        {"installed: a repair", [&] { client.install(serve(release), {}, cancel); }, bytes, 0, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto const before = tree();
        auto const plan = planInstall(client, manifest, Component::game);
        // The plan was computed between the two listings, so equal lists mean it added and removed
        // no entry.
        EXPECT_EQ(tree(), before);
        EXPECT_EQ(plan.total, bytes);
        EXPECT_EQ(plan.done, c.done);
        EXPECT_EQ(plan.repair, c.repair);
        EXPECT_GE(plan.needed, c.objects);
        // A range rather than one figure, because the plan also counts metadata; at most 65536
        // bytes of it are accepted here.
        EXPECT_LE(plan.needed, c.objects + slack);
        // The plan flags entries that are already right on disk: every one in a repair, none while
        // no release is installed. The cast matches the signed type that count returns.
        EXPECT_EQ(std::count(plan.intact.begin(), plan.intact.end(), 1), c.repair ? static_cast<long>(files.size()) : 0);
    }
}

// An entry one byte longer than its object, whose digest is that of the
// object's bytes: the file would be installed one byte short. Refused like
// wrong bytes, however the object arrives.
TEST_F(Install, AnObjectShorterThanItsEntryIsRefused) {
    auto const release = gameRelease("1");
    auto const files = filesOf(release);
    auto manifest = manifestOf(release);
    // Raises the size of this one entry from 300001 to 300002 and leaves its digest alone, so the
    // digest check passes and only the size can reveal the mismatch.
    for (auto& file : manifest["files"])
        if (file["path"] == "assets/big.bin") file["size"] = file["size"].get<std::uint64_t>() + 1;
    // Publishes the altered manifest with the unaltered contents.
    serveRelease(server, release, "/svc", manifest);
    auto const digest = digestOf(files[2].content);
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    // The object can arrive in three ways, and the size has to be checked on each: by download,
    // from a complete part file, and from the store.
    std::vector<Case> const cases = {
        {"fetched whole", [] {}},
        {"its part file complete already", [&] { writeFile(state / "objects" / (digest + ".part"), files[2].content); }},
        {"in the store already", [&] { writeFile(state / "objects" / digest, files[2].content); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(messageOf([&] { client.install(manifest, {}, cancel); }),
                  "Intégrité incorrecte : assets/big.bin. Réessayez la mise à jour.");
        // A part file kept here would already hold the full object and bring the same failure at
        // the next try.
        EXPECT_FALSE(fs::exists(state / "objects" / (digest + ".part")));
        EXPECT_EQ(client.installed(), Json::object());
        // The next case must not find an object left by this one. Removing a missing file is not
        // an error.
        fs::remove(state / "objects" / digest);
    }
}

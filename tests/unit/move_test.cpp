// Moving the game to another folder and uninstalling it, through the client's
// public API against a local service.
#include "http_server.h"
#include "manifest_builder.h"
#include "process.h"
#include "served_release.h"
#include "updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Client;
using kes::updates::Component;
using kes::updates::Json;
using kes::updates::Progress;

namespace {

// Every entry below `directory` ("name/" for folders, content for files), to
// tell whether anything at all changed.
std::map<std::string, std::string> snapshot(fs::path const& directory) {
    // Paths are recorded relative to the directory. Modes and timestamps are left out, so two
    // equal snapshots mean the same names, link targets and bytes, nothing more.
    std::map<std::string, std::string> entries;
    // A missing directory gives the same empty map as an empty one, so a test that cares about the
    // difference has to check for existence itself.
    if (!fs::exists(directory)) return entries;
    for (auto const& entry : fs::recursive_directory_iterator(directory)) {
        auto const name = fs::relative(entry.path(), directory).string();
        // Links are tested first because is_directory() and reading a file both follow them: a
        // link to a folder would otherwise be recorded as a folder and its target lost. The
        // iterator does not descend into linked folders either.
        if (entry.is_symlink()) entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory()) entries[name + "/"] = "";
        else entries[name] = readFile(entry.path());
    }
    return entries;
}

// Looks one level deep only and returns an empty set for a missing directory, so comparing with an
// empty set does not prove that the folder still exists.
std::set<std::string> namesIn(fs::path const& directory) {
    std::set<std::string> names;
    if (!fs::exists(directory)) return names;
    for (auto const& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

// Object files are named by the digest of their content, so this is the set of names a release
// needs under objects/. Equal contents collapse: the five files listed in game() give four
// digests, since assets/big.bin and assets/twin/big.bin hold the same bytes.
std::set<std::string> digestsOf(Release const& release) {
    std::set<std::string> digests;
    for (auto const& file : filesOf(release)) digests.insert(digestOf(file.content));
    return digests;
}

// Gives both components one object in common. While the game lives in the state directory, a move
// must bring this object along and also leave it behind for the launcher.
std::string const sharedContent = "bytes the launcher and the game both ship\n";

// Two versions have only the shared file's content in common. Tests pick files by position (0 the
// executable, 1 combat.json, 2 big.bin), so keep this order when adding files.
Release game(std::string const& version) {
    Release release;
    release.files = {{"kestrane", "#!/bin/sh\necho " + version + "\n", true},
                     {"data/combat.json", "{\"v\":\"" + version + "\"}"},
                     {"assets/big.bin", std::string(300000, 'b') + version},
                     {"assets/shared.bin", sharedContent},
                     {"assets/twin/big.bin", std::string(300000, 'b') + version}};
    return release;
}

// Ships one content that the game also has and one of its own, so tests can tell an object kept
// for the launcher from one that was merely forgotten.
Release launcher() {
    Release release;
    release.component = Component::launcher;
    release.files = {{"shared.bin", sharedContent}, {"launcher-only.bin", "only the launcher\n"}};
    return release;
}

// A file whose every read gives other bytes: bind-mounted over a file, the
// copy can never digest like its source, whatever the order of the reads.
fs::path const changingBytes = "/proc/sys/kernel/random/uuid";

// One state directory with its client; the service is shared.
struct Scene {
    // Members are initialised in declaration order: home must come first because both the state
    // path and the client's directory are built from it. The client is also destroyed before the
    // directory it works in.
    TempDir home;
    fs::path state = home / "state";
    Client client;
    explicit Scene(std::string const& url) : client(home / "state", url, true) {}
};

class Move : public ::testing::Test {
protected:
    // Declared before the scene, whose initialiser asks the server for its URL.
    HttpServer server;
    std::atomic<bool> cancel{false};
    Scene scene{server.url("/svc")};
    // These three are shorthands for the fixture's own scene. A test that declares a local Scene
    // must go through that one, because home, state and client still mean the fixture's.
    fs::path const& home = scene.home.path();
    fs::path const& state = scene.state;
    Client& client = scene.client;

    Json serve(Release const& release) { return serveRelease(server, release, "/svc"); }

    // Serves the release, then installs it through the entry point its component needs. The target
    // is a parameter so that tests with their own Scene can share this server. The manifest comes
    // back for comparison with what the client later reports.
    Json install(Client& target, Release const& release) {
        auto const manifest = serve(release);
        if (release.component == Component::launcher) target.installLauncher(manifest, {}, cancel);
        else target.install(manifest, {}, cancel);
        return manifest;
    }

    std::vector<LoggedRequest> objectRequests() const { return kes::test::objectRequests(server, "/svc"); }
};

// The game `manifest` is the installed one, complete and usable at `root`.
void expectInstalledAt(Client const& client, fs::path const& root, Release const& release, Json const& manifest) {
    // Checks both sides: what the client answers about its root and release, then the files on
    // disk, hashed again rather than taken from the manifest.
    EXPECT_EQ(client.installationRoot(), root);
    EXPECT_EQ(client.installed(), manifest);
    auto const directory = root / "releases" / manifest["revision"].get<std::string>();
    EXPECT_EQ(client.gameRoot(), directory);
    for (auto const& file : filesOf(release)) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(kes::updates::sha256(directory / file.path), digestOf(file.content));
        // Installed files are read-only, 0555 if executable and 0444 otherwise. A release file can
        // be a hard link to its object, so a write through one name would change the other.
        EXPECT_EQ(modeOf(directory / file.path), file.executable ? 0555u : 0444u);
    }
}

} // namespace

TEST_F(Move, TheCurrentRootWrittenAnyOtherWayChangesNothing) {
    auto const release = game("1");
    install(client, release);
    // One snapshot serves the whole list, because no target may change anything. The callback
    // catches a move that copies files and ends up with the same tree, which the snapshot alone
    // would miss.
    auto const check = [&](std::vector<fs::path> const& targets) {
        auto const before = snapshot(home);
        for (auto const& target : targets) {
            SCOPED_TRACE(target.string());
            bool reported = false;
            client.moveGame(target, [&](Progress const&) { reported = true; });
            EXPECT_FALSE(reported);
            EXPECT_EQ(snapshot(home), before);
        }
    };
    // The link is created before check() takes its snapshot, so it belongs to the expected state.
    // The installed release matters too: it makes releases/ and objects/ real folders for the
    // paths with ".." to pass through.
    fs::create_directory_symlink(state, home / "to-state");
    check({state.string() + "/", state / "./", state / "releases/..", state / "objects/../releases/..",
           home / "to-state"});
    fs::remove(home / "to-state");

    auto const custom = home / "games/kestrane";
    // The second round repeats the check with a root that comes from the recorded choice instead
    // of the state directory. The game moves along, so releases/ exists there for the path that
    // goes through it.
    client.moveGame(custom, {});
    fs::create_directory_symlink(custom, home / "to-custom");
    check({custom.string() + "/", home / "games/./kestrane/releases/..", home / "to-custom", home / "to-custom/"});
}

TEST_F(Move, RefusesFoldersAroundTheRootOrTheStateDirectory) {
    // The root sits two levels down so that its parent, games, is a folder distinct from home,
    // which holds both the root and the state directory.
    auto const custom = home / "games/kestrane";
    client.moveGame(custom, {});
    auto const release = game("1");
    install(client, release);
    // The link leads to the root, so alias/sub means custom/sub, a folder that does not exist yet.
    // The comparison therefore has to resolve links in a path whose end is missing.
    fs::create_directory_symlink(custom, home / "alias");
    auto const before = snapshot(home);
    struct Case {
        std::string name;
        fs::path target;
    };
    // The state directory is refused here because the game lives elsewhere; while it is itself the
    // root, naming it is accepted as no move at all, as the previous test shows.
    std::vector<Case> const cases = {
        {"inside the root", custom / "sub"},
        {"inside the root through a link", home / "alias/sub"},
        {"the folder holding the root", home / "games"},
        {"the state directory", state},
        {"inside the state directory", state / "games"},
        {"the folder holding both", home},
        {"the root's parent written with ..", custom / ".."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf([&] { client.moveGame(c.target, {}); }),
                  "Choisissez un dossier distinct du dossier actuel et du cache du lanceur.");
        // Compared after each refusal, so even a target folder created before the check failed
        // would show up.
        EXPECT_EQ(snapshot(home), before);
    }
    expectInstalledAt(client, custom, release, manifestOf(release));
}

TEST_F(Move, NeedsAnEmptyFolderAndCreatesAMissingOne) {
    auto const release = game("1");
    auto const manifest = install(client, release);
    // A single file that is not the game's is enough to make the folder unacceptable, and it must
    // survive the refusal.
    writeFile(home / "busy/notes.txt", "mine");
    auto const before = snapshot(home);
    EXPECT_EQ(messageOf([&] { client.moveGame(home / "busy", {}); }),
              "Choisissez un dossier vide pour installer ou déplacer Kestrane.");
    EXPECT_EQ(snapshot(home), before);

    // Neither the folder nor its two parents exist: the move has to create the whole chain.
    auto const fresh = home / "new/deeper/kestrane";
    client.moveGame(fresh, {});
    expectInstalledAt(client, fresh, release, manifest);
    // The choice is recorded in the state directory, not in the chosen folder, so the client can
    // find the root from the one place it always knows.
    EXPECT_EQ(Json::parse(readFile(state / "installation.json")), Json({{"directory", fresh.string()}}));
}

TEST_F(Move, FromTheStateDirectoryCopiesEveryReleaseAndKeepsTheLauncherObjects) {
    auto const launcherManifest = install(client, launcher());
    auto const first = game("1");
    auto const second = game("2");
    auto const firstManifest = install(client, first);
    auto const secondManifest = install(client, second);
    // A well-formed object name that no manifest lists. The move may take only what a game release
    // or a pending download accounts for, so this one has to stay.
    auto const stray = digestOf("nobody's object");
    writeFile(state / "objects" / stray, "nobody's object");

    auto const dest = home / "games";
    std::vector<Progress> reports;
    client.moveGame(dest, [&](Progress const& p) { reports.push_back(p); });

    EXPECT_EQ(Json::parse(readFile(state / "installation.json")), Json({{"directory", dest.string()}}));
    expectInstalledAt(client, dest, second, secondManifest);
    // The earlier release is no longer the current one but is still kept, so its folder has to
    // arrive too, manifest included.
    EXPECT_EQ(Json::parse(readFile(dest / "releases" / firstManifest["revision"].get<std::string>() / "manifest.json")),
              firstManifest);
    // The union of both releases: four distinct contents each with the shared one in common, so
    // seven for the files listed in game(). The exact comparison also shows that neither the stray
    // nor the launcher-only object came along.
    auto gameObjects = digestsOf(first);
    gameObjects.merge(digestsOf(second));
    EXPECT_EQ(namesIn(dest / "objects"), gameObjects);

    // Behind: only the launcher's objects and the one nobody lists.
    EXPECT_FALSE(fs::exists(state / "releases"));
    EXPECT_FALSE(fs::exists(state / "current.json"));
    // The shared content belongs to this set as well as to gameObjects, so it is expected in both
    // places.
    auto expectedLeft = digestsOf(launcher());
    expectedLeft.insert(stray);
    EXPECT_EQ(namesIn(state / "objects"), expectedLeft);
    EXPECT_EQ(client.installedLauncher(), launcherManifest);
    EXPECT_FALSE(client.launcherRoot().empty());

    // Release files first, then objects; the total is fixed up front and reached.
    ASSERT_FALSE(reports.empty());
    // Adds up file sizes by name, so a release file and its object both count in full even when
    // they share one inode. The reported total is therefore not the disk space used. The manifests
    // below releases/ count too.
    std::uint64_t bytes = 0;
    for (auto const& entry : fs::recursive_directory_iterator(dest / "releases"))
        if (entry.is_regular_file()) bytes += entry.file_size();
    for (auto const& name : gameObjects) bytes += fs::file_size(dest / "objects" / name);
    EXPECT_EQ(reports.back().total, bytes);
    EXPECT_EQ(reports.back().done, bytes);
    EXPECT_EQ(reports.back().label, "Déplacement des téléchargements");
    EXPECT_EQ(reports.front().label, "Déplacement du jeu");
    // Works as a latch: once one report carries the objects' label, all later ones must, so the
    // two phases cannot alternate.
    bool objectsStarted = false;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        objectsStarted = objectsStarted || reports[i].label == "Déplacement des téléchargements";
        EXPECT_EQ(reports[i].label, objectsStarted ? "Déplacement des téléchargements" : "Déplacement du jeu");
        EXPECT_EQ(reports[i].total, bytes);
        if (i > 0) {
            // Strictly greater: each report must bring new bytes, and a repeated one fails as well
            // as one that goes back.
            EXPECT_GT(reports[i].done, reports[i - 1].done);
        }
    }
}

TEST_F(Move, BeforeAnyInstallationOnlyRecordsTheChoiceAndBetweenCustomFoldersLeavesNothingBehind) {
    auto const first = home / "first";
    client.moveGame(first, {});
    EXPECT_EQ(Json::parse(readFile(state / "installation.json")), Json({{"directory", first.string()}}));
    // Folders may be prepared in advance, but no file may appear before something is installed.
    for (auto const& entry : fs::recursive_directory_iterator(first)) EXPECT_TRUE(entry.is_directory()) << entry.path();

    // The launcher goes to the state directory whatever folder was chosen for the game, so from
    // here on the two components have separate object stores.
    install(client, launcher());
    auto const release = game("1");
    auto const manifest = install(client, release);
    EXPECT_FALSE(fs::exists(state / "current.json"));
    expectInstalledAt(client, first, release, manifest);
    // With a custom root, this store is the launcher's alone. Taken before the second move, the
    // snapshot shows that moving the game does not touch it.
    auto const launcherStore = snapshot(state / "objects");
    auto const stray = digestOf("nobody's object");
    writeFile(first / "objects" / stray, "nobody's object");

    auto const second = home / "second";
    client.moveGame(second, {});
    expectInstalledAt(client, second, release, manifest);
    // The shared object goes too: the launcher keeps its own copy in the state directory.
    EXPECT_EQ(namesIn(first), std::set<std::string>{"objects"});
    EXPECT_EQ(namesIn(first / "objects"), std::set<std::string>{stray});
    EXPECT_EQ(snapshot(state / "objects"), launcherStore);
}

TEST_F(Move, APendingDownloadMovesWithItsPartFilesAndResumesThere) {
    auto const installedRelease = game("1");
    install(client, installedRelease);
    // Release 2 was being fetched: its executable is complete, its big file half received.
    auto const next = game("2");
    // The manifest is built without serving the release, which happens only after the move, so the
    // move has to work from what is on disk.
    auto const nextManifest = manifestOf(next);
    auto const files = filesOf(next);
    auto const big = digestOf(files[2].content);
    writeFile(state / "objects" / digestOf(files[0].content), files[0].content);
    // The part file holds the first 1000 of the 300001 bytes of big.bin, under the digest of the
    // complete content.
    writeFile(state / "objects" / (big + ".part"), files[2].content.substr(0, 1000));
    kes::updates::atomicJson(state / "download.json", {{"manifest", nextManifest}, {"paused", true}});
    auto const pendingBefore = client.pending();

    auto const dest = home / "games";
    client.moveGame(dest, {});
    EXPECT_EQ(client.pending(), pendingBefore);
    EXPECT_EQ(readFile(dest / "objects" / (big + ".part")), files[2].content.substr(0, 1000));
    EXPECT_FALSE(fs::exists(state / "objects" / (big + ".part")));
    EXPECT_FALSE(fs::exists(state / "download.json"));

    serve(next);
    // Drops the requests made while installing release 1, so that only those of the resumed
    // download are examined.
    server.clearRequests();
    client.install(nextManifest, {}, cancel);
    expectInstalledAt(client, dest, next, nextManifest);
    std::map<std::string, std::optional<std::string>> ranges;
    // Dropping 13 characters, the length of "/svc/objects/", leaves the digest as the key. The
    // value is the Range header, empty when the object was asked for from the start.
    for (auto const& r : objectRequests()) ranges[r.path.substr(13)] = r.range;
    EXPECT_FALSE(ranges.contains(digestOf(files[0].content)));
    ASSERT_TRUE(ranges.contains(big));
    // The 1000 bytes received before the move are kept, so the request starts at offset 1000.
    EXPECT_EQ(ranges[big], "bytes=1000-");
}

TEST_F(Move, WithinOneFilesystemEveryFileKeepsItsInode) {
    auto const release = game("1");
    auto const revision = install(client, release)["revision"].get<std::string>();
    auto const files = filesOf(game("2"));
    auto const part = digestOf(files[2].content) + ".part";
    writeFile(state / "objects" / part, files[2].content.substr(0, 1000));
    kes::updates::atomicJson(state / "download.json", {{"manifest", manifestOf(game("2"))}, {"paused", true}});
    // One name for each kind of file that moves: an executable, an ordinary release file, the
    // object with the same content as that file, and a part file.
    std::vector<std::string> const names = {"releases/" + revision + "/kestrane",
                                            "releases/" + revision + "/assets/big.bin",
                                            "objects/" + digestOf(filesOf(release)[2].content), "objects/" + part};
    struct Before {
        ino_t inode;
        nlink_t links;
        unsigned mode;
        std::string content;
    };
    std::map<std::string, Before> before;
    for (auto const& name : names) {
        struct stat info {};
        ASSERT_EQ(::stat((state / name).c_str(), &info), 0) << name;
        before[name] = {info.st_ino, info.st_nlink, modeOf(state / name), readFile(state / name)};
    }

    auto const dest = home / "games";
    client.moveGame(dest, {});
    for (auto const& name : names) {
        SCOPED_TRACE(name);
        struct stat info {};
        ASSERT_EQ(::stat((dest / name).c_str(), &info), 0);
        // A rename keeps the inode while a copy gets a new one, so this tells a real move from a
        // copy followed by a deletion.
        EXPECT_EQ(info.st_ino, before[name].inode);
        EXPECT_EQ(info.st_nlink, before[name].links);  // the old names are gone
        EXPECT_EQ(modeOf(dest / name), before[name].mode);
        EXPECT_EQ(readFile(dest / name), before[name].content);
    }
    expectInstalledAt(client, dest, release, manifestOf(release));
}

// To another filesystem each byte is copied once: a release file and its
// object share their storage there as they did here, and so do two releases.
TEST_F(Move, ToAnotherFilesystemTheReleasesShareTheirObjectsThereToo) {
    // 8 MiB leaves room even for a move that shares nothing, so such a mistake shows up in the
    // storage check below and not as a full disk.
    SmallTmpfs disk(8 << 20);
    if (!disk.available()) GTEST_SKIP() << "tmpfs needs root";
    install(client, game("1"));
    auto const release = game("2");
    auto const manifest = install(client, release);
    auto const files = filesOf(release);
    auto const folder = client.gameRoot();
    // A file laid out as a copy of its object (a reflink, or an older
    // launcher's layout) shares it there all the same.
    fs::remove(folder / "assets/big.bin");
    // The file was removed first because it may be a hard link to its object: writing in place
    // would change the object too. Written anew, it has the same bytes but its own inode.
    writeFile(folder / "assets/big.bin", files[2].content);
    fs::permissions(folder / "assets/big.bin", fs::perms(0444));
    // An object that lost its bytes is no source for its files: they go as they are.
    auto const combat = state / "objects" / digestOf(files[1].content);
    fs::remove(folder / files[1].path);
    // The release file gets its own good copy before the object is replaced by damaged bytes, so
    // the two are independent. It has to arrive with its right digest, which expectInstalledAt
    // checks.
    writeFile(folder / files[1].path, files[1].content);
    fs::permissions(folder / files[1].path, fs::perms(0444));
    fs::remove(combat);
    writeFile(combat, "damaged");
    auto const dest = disk.path() / "games";
    client.moveGame(dest, {});
    expectInstalledAt(client, dest, release, manifest);
    // Each distinct content counts once, across both releases.
    std::uint64_t bytes = 0;
    std::set<std::string> seen;
    for (auto const& r : {game("1"), release})
        for (auto const& file : filesOf(r))
            if (seen.insert(digestOf(file.content)).second) bytes += file.content.size();
    // The margin covers block rounding, folders and manifests: for seven contents it is 18 blocks
    // of 4096, or 73728 bytes. One needless second copy of big.bin adds 300001 bytes and breaks
    // the bound.
    EXPECT_LE(storageOf({dest}), bytes + 2 * seen.size() * 4096 + 4 * 4096);
    auto const big = client.gameRoot() / "assets/big.bin";
    struct stat file {}, object {};
    ASSERT_EQ(::stat(big.c_str(), &file), 0);
    ASSERT_EQ(::stat((dest / "objects" / digestOf(filesOf(release)[2].content)).c_str(), &object), 0);
    // big.bin was a separate copy at the source, yet here it must be the same inode as its object.
    EXPECT_EQ(file.st_ino, object.st_ino);
}

TEST_F(Move, AFailedMoveLeavesTheOldRootInUseAndTheTargetEmpty) {
    auto const release = game("1");
    auto const manifest = manifestOf(release);
    auto const revision = manifest["revision"].get<std::string>();
    auto const bigObject = digestOf(filesOf(release)[2].content);
    struct Case {
        std::string name;
        // Damages the old root; may return what must stay alive until the move ran.
        std::function<std::shared_ptr<void>(fs::path const& root, fs::path const& state)> damage;
        std::string message;
    };
    // Returns null when the mount could not be made, which the loop takes as a reason to skip the
    // case. Otherwise the mount lasts as long as the returned pointer.
    auto const changing = [](fs::path const& file) -> std::shared_ptr<void> {
        auto mount = std::make_shared<BindMount>(changingBytes, file);
        return mount->mounted() ? mount : nullptr;
    };
    std::vector<Case> const cases = {
        {"a release file copies differently",
         [&](fs::path const& root, fs::path const&) {
             // A mount covers one path, not the inode: big.bin and the object with the same
             // content still read their real bytes, so the failure can only come from copying this
             // release file.
             return changing(root / "releases" / revision / "assets/twin/big.bin");
         },
         "La copie du jeu n’a pas pu être vérifiée."},
        {"an object copies differently",
         [&](fs::path const& root, fs::path const&) { return changing(root / "objects" / bigObject); },
         "Le cache déplacé n’a pas pu être vérifié."},
        {"a pipe in a release",
         [&](fs::path const& root, fs::path const&) {
             ::mkfifo((root / "releases" / revision / "assets/pipe").c_str(), 0644);
             // The value means nothing; it only has to be non-null, since null tells the loop that
             // the damage could not be done.
             return std::make_shared<int>();
         },
         "Fichier spécial refusé dans l’installation."},
        {"a link in a release",
         [&](fs::path const& root, fs::path const&) {
             // The link leads to an existing file of the same release, so it is refused for being
             // a link and not for being broken.
             fs::create_symlink("../kestrane", root / "releases" / revision / "assets/link");
             return std::make_shared<int>();
         },
         "Lien symbolique refusé."},
        {"a linked object",
         [&](fs::path const& root, fs::path const&) {
             fs::rename(root / "objects" / bigObject, root / "elsewhere");
             // Reading through the link would give the right bytes, so a digest check alone would
             // accept this object.
             fs::create_symlink(root / "elsewhere", root / "objects" / bigObject);
             return std::make_shared<int>();
         },
         "Lien symbolique refusé."},
        {"a release manifest of another protocol",
         [&](fs::path const& root, fs::path const&) {
             auto old = manifest;
             old["format"] = 2;
             auto const other = root / "releases" / std::string(64, '0');
             // A second release folder beside the installed one, which stays valid: a kept release
             // with an unsupported manifest is enough to stop the move.
             fs::create_directories(other);
             kes::updates::atomicJson(other / "manifest.json", old);
             return std::make_shared<int>();
         },
         "Version incompatible avec ce lanceur."},
        {"the switch itself fails, with a pending download copied",
         [&](fs::path const& root, fs::path const& state) {
             kes::updates::atomicJson(root / "download.json", {{"manifest", manifest}, {"paused", true}});
             // The link occupies the temporary name used to write installation.json, so the
             // failure comes when the new choice is recorded, with the files already copied. The
             // target must then be emptied of all of them, the pending download included.
             fs::create_symlink(root / "elsewhere", state / "installation.json.tmp");
             return std::make_shared<int>();
         },
         "Lien symbolique refusé."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scene for each case, hiding the fixture's, so that one kind of damage cannot
        // affect the next.
        Scene scene(server.url("/svc"));
        auto const root = scene.home / "games";
        scene.client.moveGame(root, {});
        install(scene.client, release);
        auto const choice = readFile(scene.state / "installation.json");
        auto const dest = scene.home / "new";
        {
            // Done after the first move and the installation, which need a sound root. The block
            // ends before the checks below because a mount still in place would make them read
            // changing bytes.
            auto const damage = c.damage(root, scene.state);
            if (!damage) {
                std::cout << "[ SKIPPED  ] " << c.name << ": bind mounts are not allowed here\n";
                continue;
            }
            EXPECT_EQ(messageOf([&] { scene.client.moveGame(dest, {}); }), c.message);
        }
        EXPECT_TRUE(fs::is_directory(dest));
        // The target folder itself may stay, but nothing copied into it may, or it would be
        // refused as not empty at the next attempt.
        EXPECT_TRUE(fs::is_empty(dest));
        EXPECT_EQ(readFile(scene.state / "installation.json"), choice);
        expectInstalledAt(scene.client, root, release, manifest);
    }
}

TEST_F(Move, UninstallKeepsTheSaveTheLauncherAndTheChosenFolder) {
    auto const release = game("1");
    // The player's own files and the launcher's, which live beside the game.
    char const* const ownFiles[] = {"progression.json", "launcher/preferences.json", "telemetry/installation.json",
                                    "game.log"};
    struct Case {
        std::string name;
        bool custom;     // the game lives outside the state directory
        bool installed;  // a release and a pending download with a part file
    };
    std::vector<Case> const cases = {
        {"nothing installed", false, false},
        {"root in the state directory", false, true},
        {"custom root", true, true},
        {"custom root, nothing installed", true, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(server.url("/svc"));
        // The launcher is installed in all cases. With the root in the state directory, its
        // objects lie among the game's and have to be told apart.
        auto const launcherManifest = install(scene.client, launcher());
        auto const root = c.custom ? scene.home / "games" : scene.state;
        if (c.custom) scene.client.moveGame(root, {});
        auto const stray = digestOf("nobody's object");
        // Unlike a move, which leaves unlisted objects where they are, uninstalling clears them,
        // part files included. The checks below expect only the launcher's objects, or an empty
        // folder.
        writeFile(root / "objects" / stray, "nobody's object");
        writeFile(root / "objects" / (stray + ".part"), "nobody");
        if (c.installed) {
            auto const manifest = install(scene.client, release);
            kes::updates::atomicJson(root / "download.json", {{"manifest", manifest}, {"paused", true}});
        }
        for (auto const* own : ownFiles) writeFile(scene.state / own, own);
        auto const choice = readFile(scene.state / "installation.json");
        // Taken after the own files are written, so that launcher/preferences.json is part of the
        // comparison.
        auto const launcherFiles = snapshot(scene.state / "launcher");
        auto const stateObjects = snapshot(scene.state / "objects");

        scene.client.uninstallGame();

        EXPECT_EQ(scene.client.installed(), Json::object());
        EXPECT_EQ(scene.client.pending(), Json::object());
        EXPECT_EQ(scene.client.gameRoot(), fs::path());
        EXPECT_FALSE(fs::exists(root / "releases"));
        EXPECT_FALSE(fs::exists(root / "current.json"));
        EXPECT_FALSE(fs::exists(root / "download.json"));
        if (c.custom) {
            // Nothing is left behind, not even an empty folder.
            EXPECT_EQ(namesIn(root), std::set<std::string>{});
            EXPECT_EQ(snapshot(scene.state / "objects"), stateObjects);
        } else {
            // The store is shared here, so comparing it with the earlier snapshot would be wrong:
            // the game's objects and the stray have to go and exactly the launcher's remain, the
            // shared one among them.
            EXPECT_EQ(namesIn(root / "objects"), digestsOf(launcher()));
        }
        EXPECT_EQ(readFile(scene.state / "installation.json"), choice);
        EXPECT_EQ(snapshot(scene.state / "launcher"), launcherFiles);
        EXPECT_EQ(scene.client.installedLauncher(), launcherManifest);
        for (auto const* own : ownFiles) EXPECT_EQ(readFile(scene.state / own), own);

        // The next installation goes to the same root.
        auto const manifest = install(scene.client, release);
        expectInstalledAt(scene.client, root, release, manifest);
    }
}

TEST_F(Move, UninstallRefusesLinkedStateBeforeRemovingAnything) {
    auto const release = game("1");
    for (auto const* name : {"releases", "current.json", "download.json"}) {
        SCOPED_TRACE(name);
        Scene scene(server.url("/svc"));
        install(scene.client, release);
        auto const original = scene.state / name;
        auto const moved = scene.home / "moved";
        // An entry that exists after the installation is moved aside and linked back, so it still
        // leads to valid content. One that does not exist gets a small file to point to.
        if (fs::exists(original)) fs::rename(original, moved);
        else writeFile(moved, "{}");
        fs::create_symlink(moved, original);
        // The link's target lies inside home, so the snapshot would also reveal a removal that
        // went through the link, or a partial one that began before the link was noticed.
        auto const before = snapshot(scene.home.path());
        EXPECT_EQ(messageOf([&] { scene.client.uninstallGame(); }), "Lien symbolique refusé.");
        EXPECT_EQ(snapshot(scene.home.path()), before);
    }
}

TEST_F(Move, AFolderOnAnUnpluggedDiskIsNeverRecreated) {
    // The game goes into a subfolder so that deleting the parent takes the whole path away, as a
    // disk that is no longer mounted would.
    auto const disk = home / "disk";
    client.moveGame(disk / "kestrane", {});
    auto const release = game("1");
    auto const manifest = install(client, release);
    fs::remove_all(disk);  // unplugged

    auto const message = "Dossier d’installation introuvable : " + (disk / "kestrane").string() +
                         ". Branchez le disque qui le contient ou choisissez un autre dossier.";
    // Installing must stop here instead of creating the folder, which would put the game on
    // whatever disk holds the empty mount point.
    EXPECT_EQ(messageOf([&] { client.install(manifest, {}, cancel); }), message);
    // Nothing of the game is left to remove: uninstalling succeeds and keeps the choice.
    EXPECT_EQ(messageOf([&] { client.uninstallGame(); }), "");
    EXPECT_FALSE(fs::exists(disk));
    EXPECT_EQ(client.installationRoot(), disk / "kestrane");
    EXPECT_EQ(client.installed(), Json::object());
    EXPECT_EQ(client.pending(), Json::object());

    // Choosing another folder starts over there.
    auto const other = home / "other";
    // A root that cannot be reached does not block a new choice: there is nothing to copy, so only
    // the choice is recorded.
    client.moveGame(other, {});
    EXPECT_FALSE(fs::exists(disk));
    install(client, release);
    expectInstalledAt(client, other, release, manifest);
}

// A folder emptied by hand is still the player's choice: the game can be
// installed there again, and uninstalled before that.
TEST_F(Move, AnEmptiedFolderTakesTheGameAgain) {
    auto const folder = home / "games/kestrane";
    client.moveGame(folder, {});
    auto const release = game("1");
    auto const manifest = install(client, release);
    // Removes the contents but keeps the folder. That is the difference from the unplugged disk,
    // where the folder itself is missing and installing is refused.
    auto const emptied = [&] {
        for (auto const& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    };
    struct Case {
        std::string name;
        std::function<void()> first;  // what the player does before installing again
    };
    std::vector<Case> const cases = {
        {"installed again at once", [] {}},
        {"uninstalled first", [&] { client.uninstallGame(); }},
    };
    // Both cases run on the same client in turn: the first ends with the game installed, which
    // gives the second something to empty.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        emptied();
        EXPECT_EQ(client.installed(), Json::object());
        EXPECT_EQ(messageOf(c.first), "");
        EXPECT_EQ(messageOf([&] { client.install(manifest, {}, cancel); }), "");
        expectInstalledAt(client, folder, release, manifest);
    }
}

TEST_F(Move, OffAFullStateDisk) {
    SmallTmpfs disk(4 << 20);
    if (!disk.available()) GTEST_SKIP() << "tmpfs needs root";
    // Only this client's state directory is on the small disk. The target below is in the
    // fixture's home, on another filesystem, so the files have to be copied and cannot simply be
    // renamed.
    Client full(disk.path() / "state", server.url("/svc"), true);
    // The release kept beside the current one is what the switch can give up.
    install(full, game("0"));
    auto const release = game("1");
    auto const manifest = install(full, release);
    // Fill the disk to its last byte.
    {
        std::ofstream filler(disk.path() / "filler", std::ios::binary);
        std::string const block(4096, 'f');
        // The write itself is the condition: the stream turns false once the disk takes no more,
        // and that ends the loop.
        while (filler.write(block.data(), block.size())) {
        }
    }
    auto const dest = home / "games";
    full.moveGame(dest, {});
    // The choice is still written on the full disk, so the switch depends on room being freed
    // there first.
    EXPECT_EQ(Json::parse(readFile(disk.path() / "state/installation.json")), Json({{"directory", dest.string()}}));
    expectInstalledAt(full, dest, release, manifest);
}

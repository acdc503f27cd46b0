// The publishing tool, run as a real process, and the releases it writes as
// the service serves them.
#include "logged_service.h"
#include "process.h"
#include "updater.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace fs = std::filesystem;
using kes::test::digestOf;
using kes::test::readFile;
using kes::test::TempDir;
using kes::test::text;
using kes::test::writeFile;
using kes::updates::Json;
using Service = kes::test::LoggedService;

namespace {

constexpr char commit[] = "89abcdef0123456789abcdef0123456789abcdef";

// A game build folder: an executable, two files with the same content, nested folders.
void gameFolder(fs::path const& folder) {
    writeFile(folder / "kestrane", "#!/bin/sh\necho game\n");
    fs::permissions(folder / "kestrane", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    writeFile(folder / "data/combat.json", "{\"rules\":1}\n");
    writeFile(folder / "data/gameplay.json", "{\"rules\":1}\n");
    writeFile(folder / "data/maps/north/level 1.bin", text(70000));
    fs::create_directories(folder / "empty/folder");
}

kes::test::ProcessResult publish(fs::path const& root, fs::path const& source, std::vector<std::string> extra = {},
                                 std::string const& commitId = commit) {
    return kes::test::publishFolder(root, source, commitId, extra);
}

std::set<std::string> names(fs::path const& folder) {
    std::set<std::string> result;
    std::error_code ec;
    for (auto const& item : fs::directory_iterator(folder, ec)) result.insert(item.path().filename().string());
    return result;
}

} // namespace

TEST(Publish, TurnsAFolderIntoARelease) {
    TempDir dir;
    gameFolder(dir / "build");
    auto const result = publish(dir / "root", dir / "build", {"--capability", "rendering-statistics-v1"});
    ASSERT_EQ(result.status, 0) << result.err;

    auto const manifest = Json::parse(readFile(dir / "root/current/linux-x64.json"));
    EXPECT_NO_THROW(kes::updates::validateManifest(manifest, kes::updates::Component::game));
    EXPECT_EQ(Json::parse(result.out),
              (Json{{"component", "game"}, {"files", 4}, {"revision", manifest.at("revision")}}));
    EXPECT_EQ(manifest.at("format"), 1);
    EXPECT_EQ(manifest.at("platform"), "linux-x64");
    EXPECT_EQ(manifest.at("commit"), commit);
    EXPECT_EQ(manifest.at("component"), "game");
    EXPECT_EQ(manifest.at("capabilities"), Json::array({"rendering-statistics-v1"}));

    auto const same = digestOf("{\"rules\":1}\n");
    auto const level = digestOf(text(70000));
    auto const game = digestOf("#!/bin/sh\necho game\n");
    Json const files = Json::parse(R"([
        {"path": "data/combat.json", "size": 12, "sha256": ")" + same + R"("},
        {"path": "data/gameplay.json", "size": 12, "sha256": ")" + same + R"("},
        {"path": "data/maps/north/level 1.bin", "size": 70000, "sha256": ")" + level + R"("},
        {"path": "kestrane", "size": 20, "sha256": ")" + game + R"(", "executable": true}])");
    EXPECT_EQ(manifest.at("files"), files);

    // Identical contents are stored once, under their digest, not executable.
    EXPECT_EQ(names(dir / "root/objects"), (std::set<std::string>{same, level, game}));
    for (auto const& name : names(dir / "root/objects")) {
        SCOPED_TRACE(name);
        EXPECT_EQ(digestOf(readFile(dir / "root/objects" / name)), name);
        EXPECT_EQ(fs::status(dir / "root/objects" / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    EXPECT_EQ(names(dir / "root/current"), std::set<std::string>{"linux-x64.json"});
}

TEST(Publish, RevisionFollowsContentOnly) {
    auto const unchanged = [](fs::path const&) {};
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> change;
        std::vector<std::string> options;   // of the second publication
        bool sameRevision;
    };
    std::vector<Case> const cases = {
        {"unchanged", unchanged, {}, true},
        {"touched",
         [](fs::path const& f) {
             fs::last_write_time(f / "kestrane", fs::file_time_type::clock::now() - std::chrono::hours(5));
         },
         {}, true},
        {"empty folder added", [](fs::path const& f) { fs::create_directories(f / "more"); }, {}, true},
        {"content changed", [](fs::path const& f) { writeFile(f / "data/combat.json", "{\"rules\":2}\n"); }, {}, false},
        {"file added", [](fs::path const& f) { writeFile(f / "data/extra.txt", "x"); }, {}, false},
        {"file renamed", [](fs::path const& f) { fs::rename(f / "data/maps", f / "data/cartes"); }, {}, false},
        {"made executable",
         [](fs::path const& f) {
             fs::permissions(f / "data/combat.json", fs::perms::owner_exec, fs::perm_options::add);
         },
         {}, false},
        {"other commit", unchanged, {"--commit", "0123456789abcdef0123456789abcdef01234567"}, false},
        {"capability added", unchanged, {"--capability", "rendering-statistics-v1"}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        gameFolder(dir / "build");
        auto const first = publish(dir / "root", dir / "build");
        ASSERT_EQ(first.status, 0) << first.err;
        c.change(dir / "build");
        auto const second = publish(dir / "root", dir / "build", c.options);
        ASSERT_EQ(second.status, 0) << second.err;
        auto const before = Json::parse(first.out).at("revision"), after = Json::parse(second.out).at("revision");
        EXPECT_EQ(before == after, c.sameRevision);
        EXPECT_EQ(Json::parse(readFile(dir / "root/current/linux-x64.json")).at("revision"), after);
    }
}

TEST(Publish, RefusedFolderLeavesTheRootAsItWas) {
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> change;
        std::string commitId, message;
    };
    std::vector<Case> const cases = {
        {"symbolic link", [](fs::path const& f) { fs::create_symlink("combat.json", f / "data/link.json"); }, commit,
         "Lien symbolique refusé : data/link.json\n"},
        {"linked folder", [](fs::path const& f) { fs::create_directory_symlink("maps", f / "data/cartes"); }, commit,
         "Lien symbolique refusé : data/cartes\n"},
        {"named pipe", [](fs::path const& f) { ASSERT_EQ(mkfifo((f / "data/pipe").c_str(), 0644), 0); }, commit,
         "Fichier spécial refusé : data/pipe\n"},
        {"gameplay missing", [](fs::path const& f) { fs::remove(f / "data/gameplay.json"); }, commit,
         "Version incomplète : data/gameplay.json\n"},
        {"colon in a name", [](fs::path const& f) { writeFile(f / "data/a:b", "x"); }, commit,
         "Fichier de version invalide : data/a:b\n"},
        // The launcher keeps its copy of the manifest under these names in every release.
        {"manifest at the top", [](fs::path const& f) { writeFile(f / "manifest.json", "{}"); }, commit,
         "Nom réservé au lanceur : manifest.json\n"},
        {"its temporary name", [](fs::path const& f) { writeFile(f / "manifest.json.tmp", "{}"); }, commit,
         "Nom réservé au lanceur : manifest.json.tmp\n"},
        {"in another letter case", [](fs::path const& f) { writeFile(f / "Manifest.json", "{}"); }, commit,
         "Nom réservé au lanceur : Manifest.json\n"},
        {"upper-case commit", [](fs::path const&) {}, "89ABCDEF0123456789abcdef0123456789abcdef",
         "Commit invalide : 89ABCDEF0123456789abcdef0123456789abcdef\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        gameFolder(dir / "build");
        ASSERT_EQ(publish(dir / "root", dir / "build").status, 0);
        auto const manifest = readFile(dir / "root/current/linux-x64.json");
        auto const objects = names(dir / "root/objects");
        writeFile(dir / "build/data/new.txt", "new content");
        c.change(dir / "build");
        auto const result = publish(dir / "root", dir / "build", {}, c.commitId);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(readFile(dir / "root/current/linux-x64.json"), manifest);
        EXPECT_EQ(names(dir / "root/objects"), objects);
        EXPECT_EQ(names(dir / "root/current"), std::set<std::string>{"linux-x64.json"});
    }
}

TEST(Publish, RepairsDamagedObjects) {
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> damage;
    };
    std::vector<Case> const cases = {
        {"same length", [](fs::path const& o) { writeFile(o, std::string(70000, 'x')); }},
        {"truncated", [](fs::path const& o) { writeFile(o, text(69999)); }},
        {"removed", [](fs::path const& o) { fs::remove(o); }},
        {"replaced by a link", [](fs::path const& o) { fs::remove(o); fs::create_symlink("/dev/null", o); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        gameFolder(dir / "build");
        ASSERT_EQ(publish(dir / "root", dir / "build").status, 0);
        auto const object = dir / "root/objects" / digestOf(text(70000));
        c.damage(object);
        auto const result = publish(dir / "root", dir / "build");
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_FALSE(fs::is_symlink(object));
        EXPECT_TRUE(readFile(object) == text(70000));
        EXPECT_EQ(names(dir / "root/objects").size(), 3u);
    }
}

TEST(Publish, LauncherReleaseHasItsOwnManifest) {
    TempDir dir;
    gameFolder(dir / "game");
    ASSERT_EQ(publish(dir / "root", dir / "game").status, 0);
    auto const game = readFile(dir / "root/current/linux-x64.json");
    for (std::string const name : {"sans.ttf", "serif.ttf", "launcher.png"}) writeFile(dir / "launcher" / name, name);
    writeFile(dir / "launcher/kestrane_launcher", "launcher");
    fs::permissions(dir / "launcher/kestrane_launcher", fs::perms::owner_exec, fs::perm_options::add);

    auto const result = publish(dir / "root", dir / "launcher", {"--component", "launcher"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto const manifest = Json::parse(readFile(dir / "root/current/launcher-linux-x64.json"));
    EXPECT_NO_THROW(kes::updates::validateManifest(manifest, kes::updates::Component::launcher));
    EXPECT_EQ(manifest.at("component"), "launcher");
    EXPECT_FALSE(manifest.contains("capabilities"));
    EXPECT_EQ(readFile(dir / "root/current/linux-x64.json"), game);
    // A game folder is not a launcher release.
    auto const refused = publish(dir / "root", dir / "game", {"--component", "launcher"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Version incomplète : kestrane_launcher\n");
}

TEST(Publish, ServedReleaseReachesTheClient) {
    Service service;
    gameFolder(service.dir / "build");
    ASSERT_EQ(publish(service.root, service.dir / "build").status, 0);
    service.start();
    kes::updates::Client client(service.dir / "state", service.url, true);
    EXPECT_EQ(client.check(), Json::parse(readFile(service.root / "current/linux-x64.json")));
    auto const lines = service.requests();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("path"), "/kestrane-desktop/current/linux-x64.json");
    EXPECT_EQ(lines[0].at("status"), 200);
}

namespace {

void launcherFolder(fs::path const& folder) {
    for (std::string const name : {"sans.ttf", "serif.ttf", "launcher.png"}) writeFile(folder / name, name);
    writeFile(folder / "kestrane_launcher", "launcher");
    fs::permissions(folder / "kestrane_launcher", fs::perms::owner_exec, fs::perm_options::add);
}

std::uint64_t publishedIn(fs::path const& manifest) {
    return Json::parse(readFile(manifest)).at("published").get<std::uint64_t>();
}

} // namespace

TEST(Publish, SignedReleasesReachAClientThatTrustsTheKey) {
    kes::test::Service service;
    auto const keys = service.dir / "keys";
    auto const made = kes::test::runPublisher({"--new-key", keys.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    auto const summary = Json::parse(made.out);
    EXPECT_EQ(kes::test::modeOf(keys / "release-key.pem"), 0600u);
    EXPECT_EQ(readFile(keys / "release-key.pem").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(Json::parse(readFile(keys / "release-key.pub.json")).at("id"), summary.at("id"));
    auto const key = readFile(keys / "release-key.pem");
    auto const again = kes::test::runPublisher({"--new-key", keys.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "Clé déjà présente : " + (keys / "release-key.pem").string() + "\n");
    EXPECT_EQ(readFile(keys / "release-key.pem"), key);

    auto const sign = std::vector<std::string>{"--sign", (keys / "release-key.pem").string()};
    auto const trust = std::vector<std::string>{"--trust", (keys / "release-key.pub.json").string()};
    gameFolder(service.dir / "game");
    launcherFolder(service.dir / "launcher");
    auto options = sign;
    options.insert(options.end(), trust.begin(), trust.end());
    options.insert(options.end(), {"--component", "launcher"});
    auto const launcher = publish(service.root, service.dir / "launcher", options);
    ASSERT_EQ(launcher.status, 0) << launcher.err;
    EXPECT_EQ(Json::parse(launcher.out).at("key"), summary.at("id"));
    ASSERT_EQ(publish(service.root, service.dir / "game", sign).status, 0);
    auto const refused = publish(service.root, service.dir / "game", trust);
    EXPECT_EQ(refused.err, "L’option --trust ne vaut que pour le lanceur.\n");

    // The key list travels as a file of the launcher release, and so counts in its revision.
    auto const manifest = Json::parse(readFile(service.root / "current/launcher-linux-x64.json"));
    std::string listed;
    for (auto const& file : manifest.at("files"))
        if (file.at("path") == kes::updates::trustedKeysFile) listed = file.at("sha256");
    ASSERT_FALSE(listed.empty());
    auto const list = kes::updates::loadTrustedKeys(service.root / "objects" / listed);
    ASSERT_TRUE(list.has_value());

    service.start();
    kes::updates::Client client(service.dir / "state", service.url, true);
    client.trustedKeys = list;
    EXPECT_EQ(client.checkLauncher(), manifest);
    EXPECT_EQ(client.check(), Json::parse(readFile(service.root / "current/linux-x64.json")));
    // Another studio's key does not vouch for these releases.
    ASSERT_EQ(kes::test::runPublisher({"--new-key", (service.dir / "other").string()}).status, 0);
    auto const other = Json::parse(readFile(service.dir / "other/release-key.pub.json"));
    client.trustedKeys = kes::updates::TrustedKeys{
        {other.at("id"), kes::updates::fromBase64(other.at("ed25519").get<std::string>()).value()}};
    EXPECT_EQ(kes::test::messageOf([&] { client.check(); }), "Signature de la version invalide.");
}

TEST(Publish, PublicationStampsIncreaseWithinARoot) {
    TempDir dir;
    gameFolder(dir / "game");
    launcherFolder(dir / "launcher");
    auto const start = static_cast<std::uint64_t>(std::time(nullptr));
    std::vector<std::uint64_t> stamps;
    // Within one second, each of the root's publications still gets its own later stamp.
    for (std::string const component : {"game", "launcher", "game", "launcher"}) {
        ASSERT_EQ(publish(dir / "root", dir / component, {"--component", component}).status, 0);
        auto const name = component == "game" ? "linux-x64.json" : "launcher-linux-x64.json";
        stamps.push_back(publishedIn(dir / "root/current" / name));
        EXPECT_GE(stamps.back(), start);
        if (stamps.size() > 1) {
            EXPECT_GT(stamps.back(), stamps[stamps.size() - 2]);
        }
    }
    // The root's record wins over a clock that is behind it, and so do the manifests it serves.
    kes::updates::atomicJson(dir / "root/published.json", Json{{"published", start + 1000}});
    ASSERT_EQ(publish(dir / "root", dir / "game").status, 0);
    EXPECT_EQ(publishedIn(dir / "root/current/linux-x64.json"), start + 1001);
    fs::remove(dir / "root/published.json");
    ASSERT_EQ(publish(dir / "root", dir / "game").status, 0);
    EXPECT_EQ(publishedIn(dir / "root/current/linux-x64.json"), start + 1002);
    EXPECT_EQ(publishedIn(dir / "root/published.json"), start + 1002);
}

// A publication that launchers with keys stop taking after some days, so a
// service that stops renewing its releases does not look current forever.
TEST(Publish, ExpiresDaysAfterPublication) {
    TempDir dir;
    gameFolder(dir / "game");
    ASSERT_EQ(publish(dir / "root", dir / "game", {"--expires-days", "30"}).status, 0);
    auto const manifest = Json::parse(readFile(dir / "root/current/linux-x64.json"));
    EXPECT_EQ(manifest["expires"].get<std::uint64_t>(), manifest["published"].get<std::uint64_t>() + 30 * 86400);
    for (std::string const bad : {"0", "-3", "2.5", "trente", "99999999"}) {
        SCOPED_TRACE(bad);
        auto const result = publish(dir / "root", dir / "game", {"--expires-days", bad});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "--expires-days attend un nombre entier de jours, de 1 à 36500, pas « " + bad + " ».\n");
    }
}

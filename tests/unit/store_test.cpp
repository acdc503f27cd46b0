/*
 * Exercises the updater's Client and the atomicJson writer against real temporary directories,
 * checking both what lands on disk and the exact French text of each refusal. messageOf turns a
 * call into its error text, and yields an empty string when the call succeeds. Most tests build a
 * Client on a fresh TempDir, plant a state file, a link or a blocking file, run one operation,
 * then compare the result with what was there before. installation.json links several of them:
 * installationRoot reads it, and moveGame is judged by whether it changed.
 */
#include "manifest_builder.h"
#include "process.h"
#include "raw_http.h"
#include "updater.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace kes::updates;
using kes::test::readFile;
using kes::test::TempDir;
using kes::test::messageOf;
using kes::test::writeFile;

TEST(Client, UrlRules) {
    TempDir dir;
    struct Case {
        std::string url;
        bool loopback;
        std::string stored;  // empty: refused
    };
    std::vector<Case> const cases = {
        {"https://example.org/kestrane-desktop///", false, "https://example.org/kestrane-desktop"},
        {"https:///", false, ""},
        {"HTTPS://example.org", false, ""},
        {"http://localhost:8080", true, "http://localhost:8080"},
        {"http://127.0.0.1:9000/svc/", true, "http://127.0.0.1:9000/svc"},
        {"http://localhost", true, ""},
        {"http://localhost:8080", false, ""},
        {"http://127.0.0.1:80/a?b", true, ""},
        {"http://example.org:80", true, ""},
        {"http://localhost:/svc", true, ""},
        {"http://localhost:80x", true, ""},
        {"http://127.0.0.1:1/a-b_c.d/E9", true, "http://127.0.0.1:1/a-b_c.d/E9"},
        {"http://127.0.0.1:1/a b", true, ""},
        {"http://localhost.example.org:80", true, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        // An empty string can mark refusal because no accepted address is stored as one. Each
        // refusal gives this same message, even when loopback mode is on.
        if (c.stored.empty()) {
            EXPECT_EQ(messageOf([&] { Client(dir.path(), c.url, c.loopback); }), "Une adresse HTTPS est requise.");
        } else {
            EXPECT_EQ(Client(dir.path(), c.url, c.loopback).baseUrl, c.stored);
        }
    }
}

TEST(Client, CreatesItsDirectoriesAndRefusesLinkedAncestors) {
    TempDir dir;
    Client client(dir / "a/b/state", "https://example.org", false);
    EXPECT_TRUE(fs::is_directory(dir / "a/b/state/objects"));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/state/releases"));

    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The link sits two levels above the state directory, so checking only the last component or
    // its parent would miss it. The message names the link itself, not the requested path.
    EXPECT_EQ(messageOf([&] { Client(dir / "link/inner/state", "https://example.org", false); }),
              "Lien symbolique refusé : " + (dir / "link").string());
    // The refusal has to come before any directory is made, otherwise folders would appear on the
    // far side of the link.
    EXPECT_FALSE(fs::exists(dir / "real/inner"));
}

// The system's refusal reaches the player in French, naming the directory.
TEST(Client, DirectoriesItCannotCreateAreNamed) {
    TempDir dir;
    writeFile(dir / "file", "");
    struct Case {
        fs::path state;
        std::string reason;
    };
    // /proc refuses new directories even to root, so the first row holds for any user. The
    // 300-character name exceeds the 255-byte limit usual for one path component on Linux.
    std::vector<Case> const cases = {
        {"/proc/kestrane-state", "chemin introuvable"},
        {dir / "file", "un fichier occupe le chemin"},
        {dir / "file/state", "un fichier occupe le chemin"},
        {dir / std::string(300, 'n'), "chemin trop long"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state.string());
        EXPECT_EQ(messageOf([&] { Client(c.state, "https://example.org", false); }),
                  "Création du dossier impossible : " + c.state.string() + " (" + c.reason + ").");
    }
    // The state directory exists; one of its own subdirectories cannot be made.
    writeFile(dir / "state/objects", "");
    // The message names the subdirectory that failed rather than the state directory passed to the
    // constructor.
    EXPECT_EQ(messageOf([&] { Client(dir / "state", "https://example.org", false); }),
              "Création du dossier impossible : " + (dir / "state/objects").string() + " (un fichier occupe le chemin).");
}

TEST(AtomicJson, WritesSortedIndentedUtf8WithFinalLineFeed) {
    TempDir dir;
    auto const file = dir / "doc.json";
    atomicJson(file, Json::parse(R"({"z": 1, "a": "é"})"));
    EXPECT_EQ(readFile(file), "{\n  \"a\": \"é\",\n  \"z\": 1\n}\n");
    EXPECT_FALSE(fs::exists(dir / "doc.json.tmp"));
}

TEST(AtomicJson, RefusesLinksAndKeepsTheOldContentOnFailure) {
    TempDir dir;
    writeFile(dir / "target.json", "old");
    fs::create_symlink(dir / "target.json", dir / "link.json");
    // A link is neither followed nor replaced: both it and its target must survive unchanged.
    EXPECT_EQ(messageOf([&] { atomicJson(dir / "link.json", Json::object()); }), "Lien symbolique refusé.");
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(readFile(dir / "target.json"), "old");

    // This link dangles, since elsewhere does not exist. A check that follows links would find
    // nothing there and let the write create a file at the link's target.
    fs::create_symlink(dir / "elsewhere", dir / "target.json.tmp");
    EXPECT_EQ(messageOf([&] { atomicJson(dir / "target.json", Json::object()); }), "Lien symbolique refusé.");
    EXPECT_EQ(readFile(dir / "target.json"), "old");

    // atomicJson does not create missing parent directories, and the path it reports is the
    // temporary sibling it tried to open.
    EXPECT_EQ(messageOf([&] { atomicJson(dir / "missing/doc.json", Json::object()); }),
              "Écriture impossible : " + (dir / "missing/doc.json.tmp").string());
}

TEST(AtomicJson, AFullDiskLeavesTheOldFileIntact) {
    kes::test::SmallTmpfs disk(64 * 1024);
    if (!disk.available()) GTEST_SKIP() << "tmpfs needs root";
    auto const file = disk.path() / "current.json";
    atomicJson(file, Json{{"revision", "old"}});
    // The filler takes 60 of the 64 KiB and the old document needs some as well, so at most 4 KiB
    // remain for a 16 KiB string. The write therefore fails partway, after the temporary file has
    // been opened.
    writeFile(disk.path() / "filler", std::string(60 * 1024, 'x'));
    EXPECT_EQ(messageOf([&] { atomicJson(file, Json{{"big", std::string(16 * 1024, 'y')}}); }),
              "Écriture incomplète.");
    EXPECT_EQ(readFile(file), "{\n  \"revision\": \"old\"\n}\n");
}

TEST(InstallationRoot, FollowsInstallationJson) {
    TempDir dir;
    Client client(dir.path(), "https://example.org", false);
    // With no installation.json, the state directory itself is the root.
    EXPECT_EQ(client.installationRoot(), dir.path());

    atomicJson(dir / "installation.json", Json{{"directory", "/games/kestrane"}});
    EXPECT_EQ(client.installationRoot(), fs::path("/games/kestrane"));

    atomicJson(dir / "installation.json", Json{{"directory", "games/kestrane"}});
    EXPECT_EQ(messageOf([&] { client.installationRoot(); }), "Répertoire d’installation invalide.");

    atomicJson(dir / "installation.json", Json{{"directory", 3}});
    // A value of the wrong type must fail, but the wording is left open, unlike the relative path
    // above.
    EXPECT_NE(messageOf([&] { client.installationRoot(); }), "");

    fs::remove(dir / "installation.json");
    // The link's target is a valid record, so the link alone can cause the refusal.
    writeFile(dir / "elsewhere.json", R"({"directory": "/x"})");
    fs::create_symlink(dir / "elsewhere.json", dir / "installation.json");
    EXPECT_EQ(messageOf([&] { client.installationRoot(); }), "Lien symbolique refusé.");
}

// A state record is read whole as one JSON document, through the
// operation that reads download.json.
TEST(Read, MissingAndMalformedFiles) {
    TempDir dir;
    Client client(dir.path(), "https://example.org", false);
    auto const record = dir / "download.json";

    // A socket exists on disk but is not a regular file, and is reported as absent.
    kes::test::makeSocketFile(record);
    EXPECT_EQ(messageOf([&] { client.pending(); }), "Fichier absent : " + record.string());
    fs::remove(record);

    // The leading {} is valid JSON by itself, so a parser that stopped after the first value would
    // accept this record.
    writeFile(record, "{} trailing");
    EXPECT_THROW(client.pending(), Json::parse_error);

    auto const manifest = kes::test::manifestOf(kes::test::Release{});
    writeFile(record, Json{{"manifest", manifest}, {"paused", true}}.dump());
    auto const pending = client.pending();
    EXPECT_EQ(pending["manifest"], manifest);
    EXPECT_EQ(pending["paused"], true);
}

// Whether two folders are the same or one lies in the other decides what a
// move does: nothing for the current folder, a refusal for a folder inside
// or around it or the launcher's state, a move anywhere else.
TEST(Within, ComparesWholeComponents) {
    enum class Outcome { same, refused, moved };
    struct Case {
        std::string current;  // under the temporary folder, as installation.json names it
        std::string target;
        Outcome outcome;
    };
    // The a/bc rows catch plain string prefix tests, which would place a/bc inside a/b. The alias
    // rows need links resolved, and the row with .. needs the path normalised first.
    std::vector<Case> const cases = {
        {"a/b", "a/b", Outcome::same},
        {"a/b", "a/b/", Outcome::same},
        {"a/b/", "a/b", Outcome::same},
        {"a/b", "alias/b", Outcome::same},
        {"a/b", "a/b/new", Outcome::refused},
        {"a/b", "a/b/../b/new", Outcome::refused},
        {"a/b", "alias/b/new", Outcome::refused},
        {"a/b", "a", Outcome::refused},  // a parent is not within its child, so not the same folder
        {"a/b", "state/games", Outcome::refused},
        {"a/b", "a/bc", Outcome::moved},
        {"a/bc", "a/b", Outcome::moved},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.current + " to " + c.target);
        // Each row gets its own tree, because a move rewrites the record that the next row would
        // start from.
        TempDir dir;
        fs::create_directories(dir / "a/b");
        fs::create_directories(dir / "a/bc");
        fs::create_directory_symlink(dir / "a", dir / "alias");
        Client client(dir / "state", "https://example.org", false);
        auto const record = dir / "state/installation.json";
        // The path is stored exactly as the row spells it, so the trailing slash of a/b/ reaches
        // the comparison.
        atomicJson(record, Json{{"directory", (dir / c.current).string()}});
        auto const before = readFile(record);
        auto const target = dir / c.target;

        auto const message = messageOf([&] { client.moveGame(target, {}); });
        switch (c.outcome) {
        case Outcome::same:
            EXPECT_EQ(message, "");
            // Staying put and moving both end without an error, so the unchanged bytes of the
            // record are what prove nothing was moved.
            EXPECT_EQ(readFile(record), before);
            break;
        case Outcome::refused:
            EXPECT_EQ(message, "Choisissez un dossier distinct du dossier actuel et du cache du lanceur.");
            EXPECT_EQ(readFile(record), before);
            break;
        case Outcome::moved:
            EXPECT_EQ(message, "");
            EXPECT_EQ(client.installationRoot(), fs::absolute(target).lexically_normal());
            break;
        }
    }
}

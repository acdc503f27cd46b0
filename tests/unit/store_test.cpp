#include "internal.h"
#include "process.h"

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
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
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
    EXPECT_EQ(messageOf([&] { Client(dir / "link/inner/state", "https://example.org", false); }),
              "Lien symbolique refusé : " + (dir / "link").string());
    EXPECT_FALSE(fs::exists(dir / "real/inner"));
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
    EXPECT_EQ(messageOf([&] { atomicJson(dir / "link.json", Json::object()); }), "Lien symbolique refusé.");
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(readFile(dir / "target.json"), "old");

    fs::create_symlink(dir / "elsewhere", dir / "target.json.tmp");
    EXPECT_EQ(messageOf([&] { atomicJson(dir / "target.json", Json::object()); }), "Lien symbolique refusé.");
    EXPECT_EQ(readFile(dir / "target.json"), "old");

    EXPECT_EQ(messageOf([&] { atomicJson(dir / "missing/doc.json", Json::object()); }),
              "Écriture impossible : " + (dir / "missing/doc.json.tmp").string());
}

TEST(AtomicJson, AFullDiskLeavesTheOldFileIntact) {
    kes::test::SmallTmpfs disk(64 * 1024);
    if (!disk.available()) GTEST_SKIP() << "tmpfs needs root";
    auto const file = disk.path() / "current.json";
    atomicJson(file, Json{{"revision", "old"}});
    writeFile(disk.path() / "filler", std::string(60 * 1024, 'x'));
    EXPECT_EQ(messageOf([&] { atomicJson(file, Json{{"big", std::string(16 * 1024, 'y')}}); }),
              "Écriture incomplète.");
    EXPECT_EQ(readFile(file), "{\n  \"revision\": \"old\"\n}\n");
}

TEST(InstallationRoot, FollowsInstallationJson) {
    TempDir dir;
    Client client(dir.path(), "https://example.org", false);
    EXPECT_EQ(client.installationRoot(), dir.path());

    atomicJson(dir / "installation.json", Json{{"directory", "/games/kestrane"}});
    EXPECT_EQ(client.installationRoot(), fs::path("/games/kestrane"));

    atomicJson(dir / "installation.json", Json{{"directory", "games/kestrane"}});
    EXPECT_EQ(messageOf([&] { client.installationRoot(); }), "Répertoire d’installation invalide.");

    atomicJson(dir / "installation.json", Json{{"directory", 3}});
    EXPECT_NE(messageOf([&] { client.installationRoot(); }), "");

    fs::remove(dir / "installation.json");
    writeFile(dir / "elsewhere.json", R"({"directory": "/x"})");
    fs::create_symlink(dir / "elsewhere.json", dir / "installation.json");
    EXPECT_EQ(messageOf([&] { client.installationRoot(); }), "Lien symbolique refusé.");
}

TEST(Read, MissingAndMalformedFiles) {
    TempDir dir;
    EXPECT_EQ(messageOf([&] { detail::read(dir / "none.json"); }), "Fichier absent : " + (dir / "none.json").string());
    writeFile(dir / "bad.json", "{} trailing");
    EXPECT_THROW(detail::read(dir / "bad.json"), Json::parse_error);
    writeFile(dir / "good.json", R"({"a": [1, 2]})");
    EXPECT_EQ(detail::read(dir / "good.json")["a"][1], 2);
}

TEST(Within, ComparesWholeComponents) {
    TempDir dir;
    fs::create_directories(dir / "a/b");
    fs::create_directory_symlink(dir / "a", dir / "alias");
    struct Case {
        fs::path candidate, root;
        bool expected;
    };
    std::vector<Case> const cases = {
        {dir / "a", dir / "a", true},
        {dir / "a/b", dir / "a", true},
        {dir / "a", dir / "a/b", false},
        {dir / "a/bc", dir / "a/b", false},
        {dir / "a/b/../b/new", dir / "a/b", true},
        {dir / "alias/b", dir / "a", true},
        {dir / "a/", dir / "a", true},
        {dir / "a", dir / "a/", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.candidate.string() + " in " + c.root.string());
        EXPECT_EQ(detail::within(c.candidate, c.root), c.expected);
    }
}

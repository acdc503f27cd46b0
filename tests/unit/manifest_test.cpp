/*
 * Feeds `validateManifest` manifests that start out valid and are then changed on purpose, and
 * compares the exact text of the outcome. `check` builds a new manifest for a case, applies its
 * `change` and hands it to `verdict`, which turns acceptance, a refusal or a JSON library error
 * into a string. Some cases break two rules at once; the message they expect fixes the order of
 * the checks, so reordering the validator can fail tests even if each rule still works.
 */
#include "manifest_builder.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kes::updates;
using kes::test::manifestOf;
using kes::test::Release;

namespace {

// A marker that `verdict` returns itself. The library's wording is not compared, so a change in
// its texts does not break these tests.
constexpr char libraryError[] = "(JSON library error)";
constexpr char incompatible[] = "Version incompatible avec ce lanceur.";
constexpr char wrongComponent[] = "Composant de mise à jour incorrect.";
constexpr char badList[] = "Liste de fichiers invalide.";
// A prefix: the tests append the offending path exactly as the manifest spells it. `incomplete`
// below works the same way, with the name of the required file.
constexpr char badFile[] = "Fichier de version invalide : ";
constexpr char badPermissions[] = "Permissions invalides.";
constexpr char launcherTooBig[] = "Paquet du lanceur trop volumineux.";
constexpr char incomplete[] = "Version incomplète : ";
constexpr char fileAsFolder[] = "Un fichier ne peut pas être un dossier.";

constexpr std::uint64_t gib = 1073741824;
constexpr std::uint64_t mib = 1048576;

// `component` is used twice, to choose which valid manifest is built and to tell the validator
// what to expect. A mismatch between the two is therefore made inside `change`.
struct Case {
    std::string name;
    Component component;
    std::function<void(Json&)> change;
    std::string expected;  // empty: accepted
};

// The manifest's verdict: "" when accepted, the player's message, or
// libraryError when the JSON library's own exception came through.
std::string verdict(Json const& manifest, Component component) {
    // The JSON library's exceptions derive from `std::exception`, so their handler has to come
    // first; in the other order the marker would not be returned.
    try {
        validateManifest(manifest, component);
    } catch (nlohmann::json::exception const&) {
        return libraryError;
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

// The release lists no files, so the entries come from `manifestOf`, which supplies the required
// ones. Tests rely on `files[0]` existing, and for a game it is `kestrane`.
Json valid(Component component) {
    Release release;
    release.component = component;
    return manifestOf(release);
}

void check(std::vector<Case> const& cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one case's change cannot leak into the next. A mismatch is
        // reported without stopping the remaining cases.
        auto manifest = valid(c.component);
        c.change(manifest);
        EXPECT_EQ(verdict(manifest, c.component), c.expected);
    }
}

// Returns an entry that passes on its own unless the path or size is bad. The digest is the same
// for each one, which is allowed because several paths may share content. `size` is a Json value
// so that tests can choose its number type.
Json entry(std::string const& path, Json size = 1) {
    return {{"path", path}, {"size", std::move(size)}, {"sha256", std::string(64, 'a')}};
}

void add(Json& manifest, std::vector<std::string> const& paths) {
    for (auto const& path : paths) manifest["files"].push_back(entry(path));
}

// Adds entries until the list holds `count` of them.
void fill(Json& manifest, std::size_t count) {
    // Numbering starts at the current length, so the new paths differ from each other, and a list
    // that is already long enough is left as it is.
    for (std::size_t i = manifest["files"].size(); i < count; ++i)
        manifest["files"].push_back(entry("files/" + std::to_string(i)));
}

// Lets the size tests work out how many bytes remain below a limit without hard-coding the sizes
// of the built files.
std::uint64_t totalSize(Json const& manifest) {
    std::uint64_t total = 0;
    for (auto const& file : manifest["files"]) total += file["size"].get<std::uint64_t>();
    return total;
}

} // namespace

// The capitalised `Kestrane` takes the place of the required `kestrane`; a list holding both
// spellings would be refused as a duplicate.
TEST(ValidateManifest, BuiltReleasesAreAccepted) {
    Release release;
    release.capabilities = {"rendering-statistics-v1"};
    release.files = {{"Kestrane", "#!/bin/sh\n", true}, {"readme.txt", "hello", false}};
    auto manifest = manifestOf(release);
    manifest["notes"] = {{"unknown", "keys are kept, not examined"}};
    EXPECT_EQ(verdict(manifest, Component::game), "");
    EXPECT_EQ(verdict(valid(Component::launcher), Component::launcher), "");
}

// The near misses sit right beside the rule: 65 digits where a revision has 64, 39 where a commit
// has 40, and a 40-character commit whose last letter is not a hexadecimal digit.
TEST(ValidateManifest, Identity) {
    check({
        {"format 2", Component::game, [](Json& m) { m["format"] = 2; }, incompatible},
        {"format as text", Component::game, [](Json& m) { m["format"] = "1"; }, incompatible},
        {"other platform", Component::game, [](Json& m) { m["platform"] = "linux-arm64"; }, incompatible},
        {"platform not text", Component::game, [](Json& m) { m["platform"] = 1; }, incompatible},
        {"upper-case revision", Component::game,
         [](Json& m) { m["revision"] = std::string(64, 'A'); }, incompatible},
        {"65-digit revision", Component::game,
         [](Json& m) { m["revision"] = std::string(65, 'a'); }, incompatible},
        {"39-digit commit", Component::game, [](Json& m) { m["commit"] = std::string(39, 'a'); }, incompatible},
        {"non-hexadecimal commit", Component::launcher,
         [](Json& m) { m["commit"] = std::string(39, 'a') + "g"; }, incompatible},
        {"identity before component", Component::launcher,
         [](Json& m) {
             // Both fields are wrong for a launcher, so the message shows which is examined first.
             m["format"] = 2;
             m["component"] = "game";
         },
         incompatible},
    });
}

// A missing component is read as a game. That is why the same omission is accepted for one kind
// and refused for the other.
TEST(ValidateManifest, Component) {
    check({
        {"game without component", Component::game, [](Json& m) { m.erase("component"); }, ""},
        {"launcher without component", Component::launcher, [](Json& m) { m.erase("component"); },
         wrongComponent},
        {"launcher manifest for the game", Component::game, [](Json& m) { m["component"] = "launcher"; },
         wrongComponent},
        {"game manifest for the launcher", Component::launcher, [](Json& m) { m["component"] = "game"; },
         wrongComponent},
        {"letter case matters", Component::launcher, [](Json& m) { m["component"] = "Launcher"; },
         wrongComponent},
    });
}

// The limit is inclusive: 20000 entries pass and 20001 do not. A launcher with 20001 also exceeds
// its own smaller limit, but the general list error comes first. In the second case the braces
// hold a key and a value, so the library builds an object, not an array.
TEST(ValidateManifest, FileList) {
    check({
        {"empty", Component::game, [](Json& m) { m["files"] = Json::array(); }, badList},
        {"object", Component::game, [](Json& m) { m["files"] = {{"path", "kestrane"}}; }, badList},
        {"20000 entries", Component::game, [](Json& m) { fill(m, 20000); }, ""},
        {"20001 entries", Component::game, [](Json& m) { fill(m, 20001); }, badList},
        {"20001 entries in a launcher", Component::launcher, [](Json& m) { fill(m, 20001); }, badList},
    });
}

TEST(ValidateManifest, Paths) {
    // Covers names that would be ambiguous or unusable on some system: parent and empty segments,
    // segments ending in a dot or space, Windows device names in either letter case and with an
    // extension, and characters outside the permitted set. The explicit length in
    // `std::string("a\0b", 3)` keeps the NUL, where the plain constructor would stop.
    std::vector<std::string> const refused = {
        "a/../b", "./a", "a/b.", "a /b", "con.txt", "Com1.log", "lpt9", "x/aux", "NUL.tar.gz", "prn",
        "a//b", "/a", "a/", "", ".", "..", "a/.", "a/..", "a b ", std::string(241, 'a'), "a\\b",
        "\xc3\xa9t\xc3\xa9.txt", "a:b", "a\tb", std::string("a\0b", 3), "a*b",
        // The launcher writes its own copy of the manifest at the top of the release.
        "manifest.json", "manifest.json.tmp", "Manifest.JSON",
    };
    // Each name comes close to a refused one. `COM10` has a digit too many for a device, `a..b`
    // has dots inside a segment, 240 characters is the longest length allowed, and
    // `data/manifest.json` is free because the reserved name applies at the top level.
    std::vector<std::string> const accepted = {
        "COM10", "lpt", "COM", "console.txt", "a b/c+d-e_f.txt", std::string(240, 'a'), ".hidden",
        "a/.config/b", "a..b", "LPT1x.txt", "-", "x/y/z/w", "data/manifest.json", "manifest.json.old", "manifest",
    };
    std::vector<Case> cases;
    for (auto const& path : refused) {
        // what() is a C string, so the message stops at an embedded NUL.
        std::string const message = (badFile + path).c_str();
        // `path` is captured by value because the change runs later, in `check`, when the loop
        // variable is gone.
        cases.push_back({"refused " + path, Component::game, [path](Json& m) { add(m, {path}); }, message});
    }
    for (auto const& path : accepted)
        cases.push_back({"accepted " + path, Component::game, [path](Json& m) { add(m, {path}); }, ""});
    check(cases);
}

// Paths are compared without regard to letter case, both for duplicates and for a file that is
// also a folder. A duplicate is reported under its second spelling. Sharing leading characters is
// not a conflict: `a/b` and `a/bc` are two files in one folder.
TEST(ValidateManifest, DuplicatesAndFolders) {
    check({
        {"case-folded duplicate names the second", Component::game, [](Json& m) { add(m, {"data/x", "Data/x"}); },
         std::string(badFile) + "Data/x"},
        {"duplicate of a required file", Component::game, [](Json& m) { add(m, {"KESTRANE"}); },
         std::string(badFile) + "KESTRANE"},
        {"exact duplicate", Component::launcher, [](Json& m) { add(m, {"a", "a"}); }, std::string(badFile) + "a"},
        {"file and its parent", Component::game, [](Json& m) { add(m, {"data"}); }, fileAsFolder},
        {"grandparent listed later, other case", Component::game, [](Json& m) { add(m, {"x/y/z", "X"}); },
         fileAsFolder},
        {"in a launcher", Component::launcher, [](Json& m) { add(m, {"fonts/a", "fonts"}); }, fileAsFolder},
        {"names sharing a prefix", Component::game, [](Json& m) { add(m, {"ab", "a/b", "a/bc", "a.b", "a b"}); },
         ""},
        {"required files come first", Component::game,
         [](Json& m) {
             // Removing the first entry takes away `kestrane`, while `x` and `x/y` clash as file
             // and folder. The missing file is what gets reported.
             m["files"].erase(0);
             add(m, {"x", "x/y"});
         },
         std::string(incomplete) + "kestrane"},
    });
}

TEST(ValidateManifest, Permissions) {
    // Sets the field on an existing, otherwise valid entry, so the outcome depends on the value's
    // type alone. A null counts as a wrong type, not as an absent field.
    auto const executable = [](Json value) {
        return [value](Json& m) { m["files"][0]["executable"] = value; };
    };
    check({
        {"true", Component::game, executable(true), ""},
        {"false", Component::game, executable(false), ""},
        {"string", Component::game, executable("true"), badPermissions},
        {"number", Component::launcher, executable(1), badPermissions},
        {"null", Component::game, executable(nullptr), badPermissions},
        {"path checked first", Component::game,
         [](Json& m) {
             // This entry has a bad path and a bad permission value together, and the path decides
             // the message.
             auto file = entry("a//b");
             file["executable"] = "yes";
             m["files"].push_back(file);
         },
         std::string(badFile) + "a//b"},
    });
}

TEST(ValidateManifest, Digests) {
    // Adds a separate entry instead of changing a required one, so the expected message can name
    // `x` whichever component is built.
    auto const digest = [](Json value) {
        return [value](Json& m) {
            auto file = entry("x");
            file["sha256"] = value;
            m["files"].push_back(file);
        };
    };
    check({
        {"upper case", Component::game, digest(std::string(64, 'A')), std::string(badFile) + "x"},
        {"63 digits", Component::game, digest(std::string(63, 'a')), std::string(badFile) + "x"},
        {"not hexadecimal", Component::game, digest(std::string(63, 'a') + "z"), std::string(badFile) + "x"},
        {"shared by two paths", Component::game,
         [](Json& m) { m["files"].push_back({{"path", "copy"}, {"size", 1}, {"sha256", m["files"][0]["sha256"]}}); },
         ""},
    });
}

TEST(ValidateManifest, Sizes) {
    // Adds `count` entries of `size` bytes, then one of `last` bytes.
    auto const big = [](std::size_t count, std::uint64_t size, std::uint64_t last) {
        // Captures by value because the returned function runs after `big` has returned and its
        // parameters no longer exist.
        return [=](Json& m) {
            for (std::size_t i = 0; i < count; ++i) m["files"].push_back(entry("big" + std::to_string(i), size));
            // A `last` of zero means that no closing entry is added.
            if (last) m["files"].push_back(entry("last", last));
        };
    };
    // Measured from the built manifests, so the limits are met to the byte. Seven files of 1 GiB,
    // one of 1 GiB minus this sum and the built files themselves make exactly 8 GiB.
    auto const smallGame = totalSize(valid(Component::game));
    auto const smallLauncher = totalSize(valid(Component::launcher));
    // With nine files of 1 GiB, `big0` to `big6` bring the sum to 7 GiB plus the small files.
    // `big7` is the one that passes 8 GiB, so it is named and `big8` plays no part. The launcher
    // limits have a message of their own, without a path.
    check({
        {"1 GiB", Component::game, big(1, gib, 0), ""},
        {"1 GiB + 1", Component::game, big(1, gib + 1, 0), std::string(badFile) + "big0"},
        {"signed size from code", Component::game, [](Json& m) { m["files"][0]["size"] = std::int64_t{5}; }, ""},
        {"total of 8 GiB", Component::game, big(7, gib, gib - smallGame), ""},
        {"total one byte over 8 GiB", Component::game, big(7, gib, gib - smallGame + 1),
         std::string(badFile) + "last"},
        {"the crossing entry is named", Component::game, big(9, gib, 0), std::string(badFile) + "big7"},
        {"launcher of 256 MiB", Component::launcher, big(0, 0, 256 * mib - smallLauncher), ""},
        {"launcher over 256 MiB", Component::launcher, big(0, 0, 256 * mib - smallLauncher + 1), launcherTooBig},
        {"launcher of 512 entries", Component::launcher, [](Json& m) { fill(m, 512); }, ""},
        {"launcher of 513 entries", Component::launcher, [](Json& m) { fill(m, 513); }, launcherTooBig},
        {"count before required files", Component::launcher,
         [](Json& m) {
             // Drops a launcher entry and then fills the list up to 513, so a required file is
             // missing and the count is too high; the count wins.
             m["files"].erase(0);
             fill(m, 513);
         },
         launcherTooBig},
    });
}

TEST(ValidateManifest, RequiredFiles) {
    // Requires the path to be present. Otherwise the manifest would stay valid and the mismatch
    // would look like a validator error instead of a mistake in the test.
    auto const without = [](std::string path) {
        return [path](Json& m) {
            auto& files = m["files"];
            for (auto i = files.begin(); i != files.end(); ++i)
                if ((*i)["path"] == path) {
                    // Erasing invalidates the iterator, so the function returns at once instead of
                    // continuing the loop.
                    files.erase(i);
                    return;
                }
            FAIL() << path << " not in the built manifest";
        };
    };
    // Changes the spelling and keeps the size and digest, so letter case is the single difference
    // from the built manifest.
    auto const renamed = [](std::string from, std::string to) {
        return [from, to](Json& m) {
            for (auto& file : m["files"])
                if (file["path"] == from) file["path"] = to;
        };
    };
    check({
        {"gameplay data", Component::game, without("data/gameplay.json"),
         std::string(incomplete) + "data/gameplay.json"},
        {"game executable", Component::game, without("kestrane"), std::string(incomplete) + "kestrane"},
        {"first missing in table order", Component::game,
         [&](Json& m) {
             // The removals are made in the opposite order to the expected report, which shows
             // that the validator follows its own table and not the manifest.
             without("data/gameplay.json")(m);
             without("data/combat.json")(m);
         },
         std::string(incomplete) + "data/combat.json"},
        {"launcher image", Component::launcher, without("launcher.png"), std::string(incomplete) + "launcher.png"},
        {"launcher executable", Component::launcher, without("kestrane_launcher"),
         std::string(incomplete) + "kestrane_launcher"},
        {"game files do not make a launcher", Component::launcher, without("sans.ttf"),
         std::string(incomplete) + "sans.ttf"},
        {"letter case ignored", Component::game, renamed("kestrane", "Kestrane"), ""},
        {"letter case ignored in folders", Component::game, renamed("data/combat.json", "DATA/Combat.JSON"), ""},
        {"launcher letter case", Component::launcher, renamed("serif.ttf", "Serif.TTF"), ""},
    });
}

// Missing fields and wrong JSON types surface as the library's own exceptions, not as a player's
// message. Callers of `validateManifest` therefore have to expect both kinds.
TEST(ValidateManifest, JsonLibraryErrorsPassThrough) {
    auto const erase = [](std::string key) { return [key](Json& m) { m.erase(key); }; };
    // Narrows a change to the first file entry. The function is copied into the result, so the
    // temporary passed in may end before the case runs.
    auto const first = [](std::function<void(Json&)> change) {
        return [change](Json& m) { change(m["files"][0]); };
    };
    // The number 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. It
    // is parsed from text because no integer literal can express it, and the library then stores
    // it as a floating-point value, which is refused like 1.5. The last entry lacks a digest, but
    // its bad path is reported before that is noticed.
    check({
        {"manifest not an object", Component::game, [](Json& m) { m = Json::array({m}); }, libraryError},
        {"manifest null", Component::game, [](Json& m) { m = nullptr; }, libraryError},
        {"no format", Component::game, erase("format"), libraryError},
        {"no platform", Component::game, erase("platform"), libraryError},
        {"no revision", Component::game, erase("revision"), libraryError},
        {"no commit", Component::launcher, erase("commit"), libraryError},
        {"revision a number", Component::game, [](Json& m) { m["revision"] = 5; }, libraryError},
        {"commit null", Component::game, [](Json& m) { m["commit"] = nullptr; }, libraryError},
        {"no files", Component::game, erase("files"), libraryError},
        {"entry not an object", Component::game, [](Json& m) { m["files"][0] = "kestrane"; }, libraryError},
        {"no path", Component::game, first([](Json& f) { f.erase("path"); }), libraryError},
        {"path a number", Component::game, first([](Json& f) { f["path"] = 3; }), libraryError},
        {"no size", Component::game, first([](Json& f) { f.erase("size"); }), libraryError},
        {"size as text", Component::game, first([](Json& f) { f["size"] = "1"; }), libraryError},
        {"negative size", Component::game, first([](Json& f) { f["size"] = -1; }), libraryError},
        {"fractional size", Component::game, first([](Json& f) { f["size"] = 1.5; }), libraryError},
        {"size beyond 64 bits", Component::game,
         first([](Json& f) { f["size"] = Json::parse("18446744073709551616"); }), libraryError},
        {"no digest", Component::game, first([](Json& f) { f.erase("sha256"); }), libraryError},
        {"digest a number", Component::launcher, first([](Json& f) { f["sha256"] = 7; }), libraryError},
        {"bad path reported before the digest is read", Component::game,
         [](Json& m) { m["files"].push_back({{"path", "a/"}, {"size", 1}}); }, std::string(badFile) + "a/"},
    });
}

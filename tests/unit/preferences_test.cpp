// The preferences file as every process reads it: what counts as damaged,
// what a damaged file means for sharing, how the save keeps it aside, and
// when a long-running reader looks at the file again; then the window's
// record of the player's choices, loaded and saved.
#include "preferences_file.h"
#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <set>

namespace fs = std::filesystem;
using kes::PreferencesReading;
using kes::updates::Json;
using kes::test::messageOf;
using kes::test::readFile;
using kes::test::TempDir;
using kes::test::writeFile;

namespace {

// A JSON object of exactly `size` bytes that says sharing is allowed.
std::string sharingDocumentOf(std::size_t size) {
    // This frame is 36 bytes long, so `size` must be at least 36. Below that, the unsigned
    // subtraction on the next line wraps and the insert throws.
    std::string text = R"({"shareStatistics": true, "pad": ""})";
    // Position size() - 2 lies between the two quotes of "pad", just before the closing quote and
    // brace, so the padding stays inside the string and the text stays valid JSON. For size 40 it
    // inserts 40 - 36 = 4 letters.
    text.insert(text.size() - 2, size - text.size(), 'x');
    return text;
}

// Lists the direct entries, folders and links included, as a sorted set, so the order in which the
// file system returns them does not matter. A missing directory throws.
std::set<std::string> names(fs::path const& directory) {
    std::set<std::string> found;
    for (auto const& entry : fs::directory_iterator(directory)) found.insert(entry.path().filename().string());
    return found;
}

class PreferencesFile : public ::testing::Test {
protected:
    TempDir state;
    // Declared after `state` because its initialiser calls state.path(), and members are built in
    // the order of their declaration.
    fs::path file = kes::preferencesFile(state.path());
};

} // namespace

TEST_F(PreferencesFile, ADamagedFileMeansNoSharingAndReadersLeaveItAlone) {
    struct Case {
        std::string name;
        std::function<void()> plant;  // puts the file in place; nothing for "missing"
        bool damaged;
        bool sharing;
    };
    // Builds a `plant` step from a text. The content is captured by value because the parameter is
    // gone by the time the step runs in the loop below.
    auto const text = [&](std::string content) { return [this, content] { writeFile(file, content); }; };
    std::vector<Case> const cases = {
        // Not asked yet: nothing is shared before the player says yes.
        {"missing", [] {}, false, false},
        {"empty object", text("{}"), false, false},
        {"refusal", text(R"({"shareStatistics": false})"), false, false},
        {"consent", text(R"({"shareStatistics": true})"), false, true},
        {"unknown members, no answer", text(R"({"theme": {"dark": [1, 2]}, "editor": true})"), false, false},
        {"unknown members and consent", text(R"({"theme": {"dark": [1, 2]}, "shareStatistics": true})"), false, true},
        {"exactly the limit", text(sharingDocumentOf(kes::preferencesLimit)), false, true},
        {"one byte over the limit", text(sharingDocumentOf(kes::preferencesLimit + 1)), true, false},
        {"truncated refusal", text(R"({"shareStatistics": fal)"), true, false},
        {"empty", text(""), true, false},
        {"an array", text("[true]"), true, false},
        {"nested too deep", text(R"({"shareStatistics": false, "x": )" + std::string(100, '[') +
                                 std::string(100, ']') + "}"),
         true, false},
        {"sharing a string", text(R"({"shareStatistics": "yes"})"), true, false},
        {"editor a number", text(R"({"editor": 1})"), true, false},
        {"shortcut null", text(R"({"desktopShortcutCreated": null})"), true, false},
        {"a folder", [this] { fs::create_directories(file); }, true, false},
        {"a link to a good file",
         [this] {
             // The target is a usable document, so the damage reported must come from the link
             // itself. It lies outside launcher/, where the listing at the end of the loop would
             // count it as an extra name.
             writeFile(state / "elsewhere.json", "{}");
             fs::create_directories(file.parent_path());
             fs::create_symlink(state / "elsewhere.json", file);
         },
         true, false},
        // Opened without blocking: a reader must not wait for a writer.
        {"a FIFO",
         [this] {
             // mkfifo() does not create missing folders, and the loop has just removed this one.
             fs::create_directories(file.parent_path());
             // A failed ASSERT returns from this lambda alone; the loop body would still go on
             // with its checks.
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         },
         true, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the folder. For the link case this removes the link and not its
        // target.
        fs::remove_all(state / "launcher");
        c.plant();
        // symlink_status() looks at the entry itself, so the link, the FIFO and the folder all
        // give nullopt here. That also keeps readFile() away from the FIFO, where a plain open
        // would wait for a writer.
        auto const before = fs::is_regular_file(fs::symlink_status(file)) ? std::optional(readFile(file)) : std::nullopt;

        PreferencesReading const reading = kes::readPreferences(file);
        EXPECT_EQ(reading.damaged, c.damaged);
        // A damaged file yields an empty object, so a caller that looks up a member finds no
        // answer rather than part of one.
        if (c.damaged) {
            EXPECT_EQ(reading.document, Json::object());
        }
        EXPECT_EQ(kes::sharingAllowed(state.path()), c.sharing);
        // A new SharingChoice for each case has no earlier answer to fall back on, so it has to
        // agree with the one-off sharingAllowed() from the file alone.
        EXPECT_EQ(kes::SharingChoice(state.path()).allowed(), c.sharing);

        if (before) {
            EXPECT_EQ(readFile(file), *before);
        }
        // One name in the folder proves that reading left neither a copy set aside nor a temporary
        // file. In the "missing" case the folder must not appear at all: if a reader created it,
        // the listing would be empty and differ from the expected name.
        if (fs::exists(file.parent_path())) {
            EXPECT_EQ(names(file.parent_path()), std::set<std::string>{"preferences.json"});
        }
    }
}

TEST_F(PreferencesFile, SaveKeepsUnknownMembersAndADamagedFileAside) {
    writeFile(file, R"({"shareStatistics": fal)");
    // The last argument says that the file being replaced was damaged, and with it the old bytes
    // move to a name ending in ".damaged" before the new document takes their place.
    kes::writePreferences(file, Json{{"shareStatistics", false}, {"editor", false}}, true);
    EXPECT_EQ(readFile(file.string() + ".damaged"), R"({"shareStatistics": fal)");
    // Both sides are compared as parsed values, so spacing and member order in the saved text are
    // free to differ.
    EXPECT_EQ(Json::parse(readFile(file)), (Json{{"editor", false}, {"shareStatistics", false}}));

    // Damaged again later: the first copy stays as it was.
    writeFile(file, "[]");
    // ".damaged" is taken by now, so this copy gets the next free name, ".damaged-2". Overwriting
    // the first copy would lose the older evidence of what the player had chosen.
    kes::writePreferences(file, Json{{"shareStatistics", true}, {"theme", "nuit"}}, true);
    EXPECT_EQ(readFile(file.string() + ".damaged"), R"({"shareStatistics": fal)");
    EXPECT_EQ(readFile(file.string() + ".damaged-2"), "[]");
    EXPECT_EQ(Json::parse(readFile(file)), (Json{{"shareStatistics", true}, {"theme", "nuit"}}));

    // A save of a usable file keeps nothing aside.
    kes::writePreferences(file, Json{{"shareStatistics", false}}, false);
    // The exact set also rules out a temporary file left behind by any of the three saves.
    EXPECT_EQ(names(file.parent_path()),
              (std::set<std::string>{"preferences.json", "preferences.json.damaged", "preferences.json.damaged-2"}));

    // Something that is not a file moves aside whole.
    TempDir other;
    auto const folder = kes::preferencesFile(other.path());
    // Writing a file below the preferences path turns that path itself into a folder.
    writeFile(folder / "inside", "x");
    // The folder has to be moved as a whole before the save, since a regular file cannot take the
    // place of a folder that still has entries.
    kes::writePreferences(folder, Json::object(), true);
    EXPECT_EQ(readFile(folder.string() + ".damaged/inside"), "x");
    EXPECT_EQ(Json::parse(readFile(folder)), Json::object());
}

TEST_F(PreferencesFile, SharingChoiceReadsAgainOnlyWhenTheFileChanged) {
    // One object lives through all the steps, so each result depends on what it remembers from the
    // step before as well as on the file.
    kes::SharingChoice choice(state.path());
    EXPECT_FALSE(choice.allowed()) << "not asked yet";
    kes::writePreferences(file, Json{{"shareStatistics", true}}, false);
    // The earlier "no" came from a missing file, so the appearance of a file has to count as a
    // change.
    EXPECT_TRUE(choice.allowed());
    struct Step {
        std::string name;
        std::function<void()> change;
        bool expected;
    };
    // Same size and inode, modification time put back: what a reader that
    // trusts the file's identity cannot tell from no change at all.
    auto const damageInPlaceUnseen = [this] {
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        auto content = readFile(file);
        // Four characters replace four, so the size stays the same while "tru " is no longer valid
        // JSON. The step needs a file that holds consent, which the step before it in the table
        // saves.
        content.replace(content.find("true"), 4, "tru ");
        writeFile(file, content);
        // utimensat() takes the access time first and the modification time second.
        timespec const times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    // The order matters, as each step starts from the file the previous one left. The unseen
    // damage still expects true because the remembered answer stands; the touch then moves the
    // modification time by one second, the file is read again, and the damage turns the answer to
    // false.
    std::vector<Step> const steps = {
        {"refusal saved by the window", [this] { kes::writePreferences(file, Json{{"shareStatistics", false}}, false); },
         false},
        {"consent saved again", [this] { kes::writePreferences(file, Json{{"shareStatistics", true}}, false); }, true},
        {"damaged in place, same size, time kept", damageInPlaceUnseen, true},
        {"then touched", [this] { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1)); },
         false},
        {"too large", [this] { writeFile(file, sharingDocumentOf(kes::preferencesLimit + 1)); }, false},
        {"consent saved once more", [this] { kes::writePreferences(file, Json{{"shareStatistics", true}}, false); },
         true},
        {"removed", [this] { fs::remove(file); }, false},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(choice.allowed(), step.expected);
        // Asked again with no change in between, so a remembered answer has to match the one just
        // read.
        EXPECT_EQ(choice.allowed(), step.expected);
    }
}

// A damaged file may have held the player's refusal: it shares nothing, and
// the window's record says so, ready for the first save. Without an answer
// nothing is shared and the main screen asks.
TEST(Preferences, DefaultsAndUnusableFiles) {
    struct Case {
        char const* name;
        std::optional<std::string> file;  // nullopt: no file at all
        bool editor;
        bool share;
        // Kept apart from `share`, because a refusal and no answer both share nothing. A damaged
        // file counts as answered with a refusal, while a missing one is still unanswered.
        bool answered;
        Json document;  // what the window's first save writes
    };
    Json const refusal = {{"editor", false}, {"shareStatistics", false}};
    // One bad member spoils the whole file: with "editor" as a string, the valid consent beside it
    // is dropped too. The 100000 brackets check that deep nesting ends as damage instead of
    // exhausting the stack, and 1 << 20 letters plus the frame around them come to just over 1
    // MiB.
    std::vector<Case> const cases = {
        {"missing", std::nullopt, false, false, false, Json{{"editor", false}}},
        {"malformed", "{\"editor\": tru", false, false, true, refusal},
        {"array", "[true]", false, false, true, refusal},
        {"nested 100000 deep", "{\"theme\":" + std::string(100000, '[') + std::string(100000, ']') + "}", false, false,
         true, refusal},
        {"editor not a boolean", R"({"editor": "yes", "shareStatistics": true})", false, false, true, refusal},
        {"over 1 MiB", R"({"editor": true, "pad": ")" + std::string(1 << 20, 'x') + "\"}", false, false, true, refusal},
        {"sharing off", R"({"shareStatistics": false})", false, false, true, refusal},
        {"sharing on", R"({"shareStatistics": true})", false, true, true,
         Json{{"editor", false}, {"shareStatistics", true}}},
        {"editor on, unknown kept, not asked yet", R"({"editor": true, "theme": "nuit"})", true, false, false,
         Json{{"editor", true}, {"theme", "nuit"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir state;
        // Without a file the launcher/ folder is missing as well, and loading has to cope with
        // both.
        if (c.file) writeFile(kes::preferencesFile(state.path()), *c.file);
        auto const loaded = kes::loadPreferences(state.path());
        EXPECT_EQ(loaded.editor, c.editor);
        EXPECT_EQ(loaded.sharing(), c.share);
        EXPECT_EQ(loaded.shareStatistics.has_value(), c.answered);
        // Shows what a save would write without touching the disk.
        EXPECT_EQ(kes::preferencesDocument(loaded), c.document);
        // The record carries its own path, which is how savePreferences() knows where to write
        // when given nothing but the record.
        EXPECT_EQ(loaded.path, kes::preferencesFile(state.path()));
    }
}

// A limit the launcher cannot use means none, and leaves the rest of the file
// usable; a save writes it back as it was until the player sets one.
TEST(Preferences, DownloadLimitInMebibytesPerSecond) {
    // Zero stands for no limit. 100000 is accepted while 1e9 is out of range, and a negative
    // number, a string or null is treated as none.
    std::vector<std::pair<std::string, double>> const cases = {
        {R"({})", 0},
        {R"({"downloadLimit": 2.5})", 2.5},
        {R"({"downloadLimit": 0})", 0},
        {R"({"downloadLimit": 100000})", 100000},
        {R"({"downloadLimit": -3})", 0},
        {R"({"downloadLimit": 1e9})", 0},
        {R"({"downloadLimit": "5"})", 0},
        {R"({"downloadLimit": null, "editor": true})", 0},
    };
    for (auto const& [file, limit] : cases) {
        SCOPED_TRACE(file);
        TempDir state;
        writeFile(kes::preferencesFile(state.path()), file);
        auto const loaded = kes::loadPreferences(state.path());
        EXPECT_EQ(loaded.downloadLimitOrNone(), limit);
        // Unlike a wrong type in "editor" or "shareStatistics", an unusable limit does not cost
        // the player the other settings.
        EXPECT_FALSE(loaded.damaged);
        Json const held = Json::parse(file);
        Json const saved = kes::preferencesDocument(loaded);
        // A save neither adds a limit the file lacked nor drops one it held, even when that value
        // is unusable: null goes back as null and "5" as a string.
        EXPECT_EQ(saved.contains("downloadLimit"), held.contains("downloadLimit"));
        // Both documents are const, and looking up a missing key in a const Json object with [] is
        // not allowed.
        if (held.contains("downloadLimit")) {
            EXPECT_EQ(saved["downloadLimit"], held["downloadLimit"]);
        }
    }
    // 2.5 MiB is 2.5 * 1048576 = 2621440 bytes.
    EXPECT_EQ(kes::limitBytes(2.5), 2621440u);
}

TEST(Preferences, WrongTypesOfTheOtherMembersCountAsDamaged) {
    for (char const* file : {R"({"shareStatistics": "yes"})", R"({"desktopShortcutCreated": 1})"}) {
        SCOPED_TRACE(file);
        TempDir state;
        writeFile(kes::preferencesFile(state.path()), file);
        // Loading must not throw over a wrong type; the damage is reported through the record
        // instead.
        EXPECT_EQ(messageOf([&] { kes::loadPreferences(state.path()); }), "");
        auto const loaded = kes::loadPreferences(state.path());
        EXPECT_FALSE(loaded.sharing());
        EXPECT_TRUE(loaded.damaged);
    }
}

TEST(Preferences, FirstSaveAfterADamagedFileKeepsItAsideAndWritesTheRefusal) {
    TempDir state;
    writeFile(kes::preferencesFile(state.path()), R"({"shareStatistics": fal)");
    auto preferences = kes::loadPreferences(state.path());
    EXPECT_EQ(readFile(kes::preferencesFile(state.path())), R"({"shareStatistics": fal)") << "loading changes nothing";
    // The test sets nothing but the editor flag, so the refusal in the saved document has to come
    // from loading the damaged file.
    preferences.editor = true;
    kes::savePreferences(preferences);
    EXPECT_EQ(Json::parse(readFile(kes::preferencesFile(state.path()))), (Json{{"editor", true}, {"shareStatistics", false}}));
    EXPECT_EQ(readFile(kes::preferencesFile(state.path()).string() + ".damaged"), R"({"shareStatistics": fal)");

    // The player ticks the box again: later saves keep nothing more aside.
    preferences.shareStatistics = true;
    // The same record is saved twice. The damage found at loading must not count again here, or
    // the good file from the first save would be moved to ".damaged-2".
    kes::savePreferences(preferences);
    EXPECT_EQ(Json::parse(readFile(kes::preferencesFile(state.path()))), (Json{{"editor", true}, {"shareStatistics", true}}));
    EXPECT_FALSE(fs::exists(kes::preferencesFile(state.path()).string() + ".damaged-2"));
}

namespace {

// The file of `state` after it held `text` and the window loaded it, let
// `change` act on the record and saved it.
Json savedAfter(TempDir const& state, std::string const& text, std::function<void(kes::Preferences&)> const& change) {
    // The caller owns `state`, so the saved file is still there afterwards for another load.
    auto const file = kes::preferencesFile(state.path());
    writeFile(file, text);
    auto preferences = kes::loadPreferences(state.path());
    change(preferences);
    kes::savePreferences(preferences);
    return Json::parse(readFile(file));
}

} // namespace

TEST(Preferences, SaveRewritesTheWholeDocumentWithTheEditorFlag) {
    TempDir state;
    EXPECT_EQ(savedAfter(state, R"({"shareStatistics": false, "theme": "nuit"})",
                         [](kes::Preferences& preferences) { preferences.editor = true; }),
              (Json{{"editor", true}, {"shareStatistics", false}, {"theme", "nuit"}}));

    TempDir fresh;  // no launcher/ folder yet
    auto first = kes::loadPreferences(fresh.path());
    // Saving creates the missing folder. The document holds no "shareStatistics", so a save before
    // the player has answered does not turn silence into a refusal.
    kes::savePreferences(first);
    EXPECT_EQ(Json::parse(readFile(kes::preferencesFile(fresh.path()))), (Json{{"editor", false}}));
}

TEST(Preferences, AnAnswerIsSavedWithWhatTheFileHeld) {
    // Both answers are tried because a saved false has to stay distinct from no answer at all.
    for (bool const answer : {true, false}) {
        SCOPED_TRACE(answer);
        TempDir state;
        EXPECT_EQ(savedAfter(state, R"({"desktopShortcutCreated": true, "theme": "nuit"})",
                             [answer](kes::Preferences& preferences) { preferences.shareStatistics = answer; }),
                  (Json{{"desktopShortcutCreated", true},
                        {"editor", false},
                        {"shareStatistics", answer},
                        {"theme", "nuit"}}));
        auto const again = kes::loadPreferences(state.path());
        // sharing() alone is false both for a refusal and for no answer, so has_value() is what
        // proves that the "no" was kept.
        EXPECT_TRUE(again.shareStatistics.has_value());
        EXPECT_EQ(again.sharing(), answer);
    }
}

// The recorder the game embeds: when it records, and which launcher it starts
// in the background with which arguments.
#include "manifest_builder.h"
#include "process.h"
#include "statistics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using kes::statistics::GameSession;
using kes::statistics::Json;
using kes::test::readFile;
using kes::test::TempDir;
using kes::test::writeFile;

namespace {

// Forty lowercase hexadecimal digits; the refused commits below differ from it by letter case, by
// length or by an extra character.
constexpr char commit[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char httpsUrl[] = "https://example.invalid/kestrane-desktop";
constexpr char loopbackUrl[] = "http://127.0.0.1:9/kestrane-desktop";

// Gives a test its own temporary tree with sharing already allowed. A new fixture object is built
// for each test, so no preference, queued event or recorded start carries over to the next one.
class Recorder : public ::testing::Test {
protected:
    // Declared first because the paths below are computed from it, and members are initialised in
    // declaration order.
    TempDir dir;
    fs::path state = dir / "state";
    fs::path launchers = dir / "launchers";  // where the game looks first
    fs::path calls = dir / "calls";          // one file per started launcher: its argv

    // The player said yes in the window; cases about consent write their own file.
    void SetUp() override {
        fs::create_directories(launchers);
        // Has to exist before a test lists it: directory_iterator and is_empty throw on a missing
        // path.
        fs::create_directories(calls);
        consent();
    }

    // A launcher that records its arguments, one per line, into `record`.
    void fakeLauncher(fs::path const& file, fs::path const& record) {
        fs::create_directories(file.parent_path());
        fs::create_directories(record);
        // The script writes to a .tmp name and then renames it, so a reader looking for .args
        // cannot meet a half-written file. $$ is the shell's process id, which keeps several
        // starts in one folder apart, and $0 puts the launcher's own path on the first line.
        writeFile(file, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" + record.string() + "/$$.tmp\" && mv \"" +
                            record.string() + "/$$.tmp\" \"" + record.string() + "/$$.args\"\n");
        // Without the execute bit the script could not be started.
        fs::permissions(file, fs::perms::owner_all);
    }
    void fakeLauncher(fs::path const& file) { fakeLauncher(file, calls); }

    // The first recorded start; the launcher runs detached, so this waits.
    std::vector<std::string> firstCall(fs::path const& record) {
        // At most 2000 rounds of 10 ms, about 20 seconds, so a launcher that was not started ends
        // in an empty result and a failed check rather than a hang.
        for (int i = 0; i < 2000; ++i) {
            for (auto const& entry : fs::directory_iterator(record)) {
                if (entry.path().extension() != ".args") continue;
                std::vector<std::string> lines;
                std::istringstream in(readFile(entry.path()));
                // One line is one argument, so an argument containing a newline would come back as
                // two.
                for (std::string line; std::getline(in, line);) lines.push_back(line);
                return lines;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }
    std::vector<std::string> firstCall() { return firstCall(calls); }

    // Takes raw text rather than a Json value, so that tests can also store content that does not
    // parse.
    void preferences(std::string const& content) { writeFile(state / "launcher/preferences.json", content); }
    void consent() { preferences(R"({"shareStatistics": true})"); }
};

} // namespace

TEST_F(Recorder, WithConsentTheSessionIsRecorded) {
    GameSession session(state, launchers, commit, httpsUrl, false);
    auto const report = session.reportPath();
    // The id is cut out of this path next, so the empty path of a session that does not record has
    // to stop the test here.
    ASSERT_EQ(report.parent_path(), state / "telemetry/sessions");
    auto const id = report.stem().string();
    EXPECT_EQ(id.size(), 64u);
    EXPECT_TRUE(fs::exists(state / "telemetry/sessions" / (id + ".profile.json")));
    std::vector<Json> queued;
    for (auto const& entry : fs::directory_iterator(state / "telemetry/queue"))
        queued.push_back(Json::parse(readFile(entry.path())));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["kind"], "launch");
    EXPECT_EQ(queued[0]["session"], id);
    EXPECT_EQ(queued[0]["commit"], commit);
}

TEST_F(Recorder, NothingIsRecordedWithoutConsentOrWithAMalformedCommit) {
    struct Case {
        std::optional<std::string> preferences;  // nullopt: no file
        std::string commit;
    };
    std::string const good = commit;
    std::string const yes = R"({"shareStatistics": true})";
    // Each row breaks one condition. The first three have a good commit but no yes; the rest have
    // a yes and a bad commit: uppercase letters, 39 digits, 41 digits, a leading space, a trailing
    // newline, and an empty string.
    std::vector<Case> const cases = {
        {R"({"shareStatistics": false})", good},
        // The player has not answered the window's question yet.
        {std::nullopt, good},
        {R"({"editor": true, "desktopShortcutCreated": true})", good},
        {yes, "0123456789ABCDEF0123456789abcdef01234567"},
        {yes, good.substr(1)},
        {yes, good + "0"},
        {yes, " " + good},
        {yes, good + "\n"},
        {R"({"editor": true, "shareStatistics": true})", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.preferences.value_or("no file") + " / " + c.commit);
        // Also removes the consent written by SetUp, so that the nullopt row really runs without a
        // file.
        fs::remove_all(state);
        if (c.preferences) preferences(*c.preferences);
        {
            // Lives in its own block so that its destructor has run before the folder is checked;
            // ending a session must not create the store either.
            GameSession session(state, launchers, c.commit, httpsUrl, false);
            EXPECT_EQ(session.reportPath(), fs::path());
            session.tick(true);
        }
        EXPECT_FALSE(fs::exists(state / "telemetry"));
    }
}

// The file may have said no before it was damaged: nothing is recorded.
TEST_F(Recorder, DamagedPreferencesRecordNothing) {
    // In order: JSON that is not an object, a yes that is not a boolean, text cut off in the
    // middle, an empty file, and a valid yes padded with 2 << 20 = 2097152 characters, which its
    // size alone must disqualify.
    std::vector<std::string> const damaged = {
        "[true]", R"({"shareStatistics": "yes"})", R"({"shareStatistics": fal)", "",
        R"({"shareStatistics": true, "pad": ")" + std::string(2 << 20, 'x') + "\"}"};  // over 1 MiB
    for (auto const& content : damaged) {
        // Cut to 40 characters, or a failure in the last case would print two megabytes.
        SCOPED_TRACE(content.substr(0, 40));
        fs::remove_all(state);
        preferences(content);
        {
            GameSession session(state, launchers, commit, httpsUrl, false);
            EXPECT_EQ(session.reportPath(), fs::path());
            EXPECT_FALSE(session.writeReport(Json{{"schema", 1}, {"samples", Json::array()}}));
        }
        EXPECT_FALSE(fs::exists(state / "telemetry"));
    }
}

TEST_F(Recorder, StartsTheLauncherInUploadModeWithItsArguments) {
    struct Case {
        bool allowLocalHttp;
        std::string url;
        std::vector<std::string> tail;
    };
    std::vector<Case> const cases = {
        {false, httpsUrl, {}},
        {true, loopbackUrl, {"--allow-local-http"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        // Each session's destructor starts one more launcher: keep their records apart.
        auto const name = std::to_string(c.allowLocalHttp);
        auto const launcher = launchers / name / "kestrane_launcher";
        fakeLauncher(launcher, calls / name);
        GameSession session(state, launchers / name, commit, c.url, c.allowLocalHttp);
        session.tick(false);
        std::vector<std::string> expected = {launcher.string(), "--telemetry-flush", "--state", state.string(),
                                             "--url", c.url};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        // Read while the session is still alive, so the start found here cannot be the one made by
        // its destructor.
        EXPECT_EQ(firstCall(calls / name), expected);
    }
}

TEST_F(Recorder, FallsBackToTheInstalledLauncherRelease) {
    kes::test::Release release;
    release.component = kes::updates::Component::launcher;
    auto const manifest = kes::test::manifestOf(release);
    auto const root = state / "launcher/releases" / manifest["revision"].get<std::string>();
    fakeLauncher(root / "kestrane_launcher");
    // The launchers folder stays empty in this test; this file is what leads from the state folder
    // to the release, through the revision that also names its directory.
    kes::updates::atomicJson(state / "launcher/current.json", manifest);

    GameSession session(state, launchers, commit, httpsUrl, false);
    session.tick(true);
    auto const call = firstCall();
    // An empty result means no launcher was started in time, and indexing it would be undefined.
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(call[0], (root / "kestrane_launcher").string());
}

TEST_F(Recorder, WithoutAnyLauncherTickStaysQuietAndTheSessionActive) {
    GameSession session(state, launchers, commit, httpsUrl, false);
    session.tick(true);
    session.tick(false);
    EXPECT_NE(session.reportPath(), fs::path());
    EXPECT_TRUE(fs::is_empty(calls));
}

TEST_F(Recorder, ConsentWithdrawnDuringTheGameEmptiesTheStore) {
    GameSession session(state, launchers, commit, httpsUrl, false);
    // Stands in for the game's own report, so that the withdrawal has a session file to delete.
    writeFile(session.reportPath(), R"({"schema": 1, "samples": [16.7]})");
    preferences(R"({"shareStatistics": false, "editor": true})");
    // The constructor still saw a yes; this tick is the first call on the session after the
    // preference changed.
    session.tick(true);
    EXPECT_EQ(session.reportPath(), fs::path());
    EXPECT_TRUE(fs::is_empty(state / "telemetry/queue"));
    EXPECT_TRUE(fs::is_empty(state / "telemetry/sessions"));
    // Emptying the store covers the queue and the sessions but leaves this file in place.
    EXPECT_TRUE(fs::exists(state / "telemetry/installation.json"));
}

TEST_F(Recorder, ConsentWithdrawnAndGivenAgainStopsTheRunForGood) {
    GameSession session(state, launchers, commit, httpsUrl, false);
    auto const report = session.reportPath();
    ASSERT_NE(report, fs::path());
    writeFile(report, R"({"schema": 1, "samples": [16.7]})");
    // The window: sharing off (the reporter empties the store), then on again.
    preferences(R"({"shareStatistics": false})");
    {
        // A separate client and reporter in their own block: they share nothing with the running
        // session but the state folder, so the session can learn of the withdrawal from the files
        // alone.
        kes::updates::Client client(state, httpsUrl, false);
        kes::statistics::Reporter(client, true).sharing(false);
    }
    writeFile(report, R"({"schema": 1, "samples": [16.7, 16.8]})");  // the game had not looked yet
    preferences(R"({"shareStatistics": true})");

    // The preferences say yes again by now, so rereading them would not be enough to stop the run.
    // The late report written above must be gone after this call, before any tick.
    EXPECT_EQ(session.reportPath(), fs::path());
    EXPECT_FALSE(fs::exists(report));
    session.tick(true);
    EXPECT_EQ(session.reportPath(), fs::path());
    EXPECT_TRUE(fs::is_empty(state / "telemetry/sessions"));
}

// What the window does before starting the game: open the session, whose
// report path it passes as --performance-report.
class LauncherSession : public Recorder {
protected:
    // The client and reporter are destroyed on return, so what the game finds afterwards is the
    // session id and the files on disk.
    std::string open() {
        kes::updates::Client client(state, httpsUrl, false);
        kes::statistics::Reporter reporter(client, true);
        return reporter.launch(commit);
    }
    fs::path reportOf(std::string const& session) const {
        return state / "telemetry/sessions" / (session + ".json");
    }
    std::vector<Json> queued() const {
        std::vector<Json> events;
        for (auto const& entry : fs::directory_iterator(state / "telemetry/queue"))
            events.push_back(Json::parse(readFile(entry.path())));
        return events;
    }
    Json const report = {{"schema", 1}, {"samples", {16.7, 16.8}}};
};

TEST_F(LauncherSession, IsCarriedOnWithoutASecondLaunch) {
    struct Case {
        std::string name;
        std::string url;  // empty: the game has no service of its own
        std::string commit;
    };
    std::vector<Case> const cases = {
        {"with a service", httpsUrl, commit},
        {"without a service", "", commit},
        {"whatever the commit", httpsUrl, "not a commit"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        // Has to come between wiping the state and open(), because the wipe removed the yes that
        // SetUp wrote.
        consent();
        auto const session = open();
        ASSERT_EQ(queued().size(), 1u);
        {
            // The sixth argument makes the game join the session behind that report path instead
            // of opening its own, which is why even a malformed commit is accepted here.
            GameSession game(state, launchers, c.commit, c.url, false, reportOf(session));
            EXPECT_EQ(game.reportPath(), reportOf(session));
            EXPECT_TRUE(game.writeReport(report));
            EXPECT_EQ(Json::parse(readFile(reportOf(session))), report);
        }
        auto const events = queued();
        ASSERT_EQ(events.size(), 1u) << "one run of the game, one launch";
        EXPECT_EQ(events[0]["kind"], "launch");
        EXPECT_EQ(events[0]["session"], session);
        // Looked for after the block, once the game object's destructor has run.
        EXPECT_TRUE(fs::exists(state / "telemetry/sessions" / (session + ".ended")));
    }
}

TEST_F(LauncherSession, AReportPathWithoutItsSessionRecordsNothing) {
    struct Case {
        std::string name;
        std::string preferences;  // empty: the player's yes
        // A function of the session id, because the id is not known until open() has run inside
        // the loop.
        std::function<fs::path(std::string const&)> report;
    };
    // The last path has the right shape, 64 characters and .json, but belongs to a session nobody
    // opened.
    std::vector<Case> const cases = {
        {"sharing refused", R"({"shareStatistics": false})", [&](auto const& s) { return reportOf(s); }},
        {"damaged preferences", R"({"shareStatistics")", [&](auto const& s) { return reportOf(s); }},
        {"no such session", "", [&](auto const&) { return reportOf(std::string(64, 'e')); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        consent();
        auto const session = open();
        // Changed after open(), so a real session exists and the refusal comes from what the game
        // itself reads.
        if (!c.preferences.empty()) preferences(c.preferences);
        auto const before = queued();
        {
            GameSession game(state, launchers, commit, httpsUrl, false, c.report(session));
            EXPECT_EQ(game.reportPath(), fs::path());
            EXPECT_FALSE(game.writeReport(report));
        }
        EXPECT_FALSE(fs::exists(c.report(session)));
        // The launch queued by the window stays and nothing is added to it.
        EXPECT_EQ(queued(), before);
    }
}

TEST_F(LauncherSession, WithdrawnAndGivenAgainNothingMoreIsWritten) {
    auto const session = open();
    GameSession game(state, launchers, commit, "", false, reportOf(session));
    // Proves that writing worked before the withdrawal, so the later refusal has no other cause.
    ASSERT_TRUE(game.writeReport(report));
    // The window: box unchecked (the reporter empties the store), then checked again.
    preferences(R"({"shareStatistics": false})");
    {
        kes::updates::Client client(state, httpsUrl, false);
        kes::statistics::Reporter(client, true).sharing(false);
    }
    preferences(R"({"shareStatistics": true})");

    // No tick or reportPath call comes in between: writeReport has to notice by itself that its
    // session is gone.
    EXPECT_FALSE(game.writeReport(report));
    EXPECT_FALSE(fs::exists(reportOf(session)));
    EXPECT_TRUE(fs::is_empty(state / "telemetry/sessions"));
    EXPECT_TRUE(fs::is_empty(state / "telemetry/queue"));
}

// The reporter's upload against a scripted service: which reports become
// events, what is announced, what stays queued and what status is recorded.
#include "http_server.h"
#include "process.h"
#include "statistics.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using kes::statistics::Json;
using kes::statistics::Reporter;
using kes::test::HttpConnection;
using kes::test::HttpRequest;
using kes::test::HttpServer;
using kes::test::readFile;
using kes::test::TempDir;
using kes::test::writeFile;
using kes::updates::Client;

using kes::test::messageOf;

namespace {

// Repeats one character 64 times, the length of a SHA-256 digest in hexadecimal and the only name
// length the cases below show being accepted for a session. The character itself doesn't have to
// be a hexadecimal digit: id('k') is delivered like any other.
std::string id(char c) { return std::string(64, c); }

// Counts the direct entries of a folder, subfolders included but not entered. The iterator throws
// when the folder doesn't exist, so a count of zero also proves that the folder is still there.
std::size_t count(fs::path const& directory) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

using Answer = std::function<std::string(Json const& body)>;

// Gives each test its own service and state folder. The order of the members matters: the client
// is built from the folder and the server's address, so both are declared before it and outlive
// it.
class Upload : public ::testing::Test {
protected:
    HttpServer server;
    TempDir dir;
    Client client{dir / "state", server.url("/kestrane-desktop"), true};
    fs::path telemetry = dir / "state/telemetry";
    fs::path sessions = telemetry / "sessions";
    // What the service answers; the handlers run while the test waits in flush().
    Answer profileAnswer = [](Json const&) { return R"({"needDetails": false})"; };
    Answer eventAnswer = [](Json const&) { return R"({"accepted": true})"; };
    int eventStatus = 200;

    // The handlers capture the fixture and read the answers and the status at each request, not
    // when the route is registered. A test can therefore change what the service says between two
    // flushes without registering the route again.
    void SetUp() override {
        server.route("/kestrane-desktop/telemetry/profile", [this](HttpRequest const& request, HttpConnection& c) {
            c.send(kes::test::httpResponse(200, profileAnswer(Json::parse(request.body))));
        });
        server.route("/kestrane-desktop/telemetry/event", [this](HttpRequest const& request, HttpConnection& c) {
            c.send(kes::test::httpResponse(eventStatus, eventAnswer(Json::parse(request.body))));
        });
    }

    // Works from the requests the server recorded, whatever it answered, so a refused post counts
    // as much as an accepted one.
    std::vector<Json> posted(std::string const& route) const {
        std::vector<Json> bodies;
        for (auto const& request : server.requests())
            if (request.path == "/kestrane-desktop/telemetry/" + route) bodies.push_back(Json::parse(request.body));
        return bodies;
    }

    // Sessions of the performance events delivered so far.
    std::multiset<std::string> performanceSessions() const {
        // A multiset keeps repeats: a session posted twice appears twice, which lets the tests
        // tell a resend from a single delivery.
        std::multiset<std::string> found;
        for (auto const& event : posted("event"))
            if (event["kind"] == "performance") found.insert(event["session"].get<std::string>());
        return found;
    }

    Json status() const { return Json::parse(readFile(telemetry / "status.json")); }
};

Json const report = {{"schema", 1}, {"samples", {16.6, 16.7, 33.4}}, {"renderer", "opengl"}};

} // namespace

// Statistics post to their own routes only, refused before the network otherwise.
TEST_F(Upload, StatisticsPostToTheirRoutesOnly) {
    // Each route misses the accepted form by one thing: no name, a capital letter, a further path
    // segment, a query, no leading slash, or a path outside telemetry.
    for (std::string const route : {"/telemetry/", "/telemetry/Events", "/telemetry/events/x", "/telemetry/events?x=1",
                                    "telemetry/events", "/current/linux-x64.json"}) {
        SCOPED_TRACE(route);
        EXPECT_EQ(messageOf([&] { kes::statistics::postStatistics(client, route, Json::object()); }),
                  "Route statistique invalide.");
    }
    // The exception alone could also come after a round trip; the empty request log shows that the
    // route was checked first.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(kes::statistics::postStatistics(client, "/telemetry/event", Json::object()), Json({{"accepted", true}}));
}

TEST_F(Upload, WithoutConsentNothingIsSentOrWritten) {
    Reporter reporter(client, false);
    // A valid report is waiting, so the silence that follows comes from the missing consent and
    // not from an empty store.
    writeFile(sessions / (id('a') + ".json"), report.dump());
    reporter.flush();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(telemetry / "status.json"));
}

TEST_F(Upload, AnEmptyStoreStillAnnouncesTheMachine) {
    Reporter reporter(client, true);
    reporter.flush();
    // The body holds the hash alone, because the default answer to a profile says that no details
    // are needed.
    EXPECT_EQ(posted("profile"), std::vector<Json>{Json({{"hash", reporter.profileHash}})});
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(status(), Json({{"error", ""}, {"sent", true}}));
}

TEST_F(Upload, OnlyAcceptableReportsBecomePerformanceEvents) {
    // Trailing spaces are legal JSON whitespace, so padding changes the size of the file and
    // nothing else. The size asked for must be at least that of the report, since the subtraction
    // is unsigned.
    auto padded = [](std::size_t size) {
        auto text = report.dump();
        return text + std::string(size - text.size(), ' ');
    };
    struct Case {
        std::string name, content;
        bool queued;
    };
    // The size limit is inclusive: 65536 bytes pass and 65537 don't. The schema is taken loosely,
    // as true and 1.5 both count as 1, the value they have when converted to an integer, while the
    // string "1" is refused. The samples member only has to be present, so null is enough. The
    // .profile.json case has the content of a good report and is left out for its name.
    std::vector<Case> const cases = {
        {id('a') + ".json", report.dump(2), true},
        {id('b') + ".json", padded(65536), true},
        {id('c') + ".json", padded(65537), false},
        {std::string(63, 'd') + ".json", report.dump(), false},
        {std::string(65, 'e') + ".json", report.dump(), false},
        {id('f') + ".profile.json", Json({{"hash", id('f')}, {"schema", 1}, {"samples", 1}}).dump(), false},
        {id('g') + ".txt", report.dump(), false},
        {id('h') + ".json", R"({"schema": 2, "samples": []})", false},
        {id('i') + ".json", R"({"schema": 1})", false},
        {id('j') + ".json", R"({"schema": 1, "samples": [)", false},
        {id('k') + ".json", R"({"schema": true, "samples": null})", true},
        {id('l') + ".json", R"({"schema": 1.5, "samples": []})", true},
        {id('m') + ".json", R"({"schema": "1", "samples": []})", false},
        {id('n') + ".json", R"([{"schema": 1, "samples": []}])", false},
        {id('o') + ".json", R"({"samples": []})", false},
    };
    std::multiset<std::string> expected;
    for (auto const& c : cases) {
        writeFile(sessions / c.name, c.content);
        if (c.queued) expected.insert(fs::path(c.name).stem().string());
    }
    Reporter reporter(client, true);
    reporter.flush();
    // Comparing whole multisets catches a missing report, an unwanted one and one sent twice.
    EXPECT_EQ(performanceSessions(), expected);
    EXPECT_EQ(status(), Json({{"error", ""}, {"sent", true}}));
    EXPECT_EQ(count(telemetry / "queue"), 0u);
    EXPECT_EQ(count(sessions), cases.size());  // reports are never deleted by an upload

    for (auto const& event : posted("event")) {
        // The loop would pass without checking anything if this session were absent; the
        // comparison of sessions above rules that out.
        if (event["session"] != id('a')) continue;
        std::vector<std::string> keys;
        // The JSON library's default object iterates in key order, so the expected names are
        // listed alphabetically. An added or lost member fails here.
        for (auto const& [key, value] : event.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "installation", "kind", "profileHash", "report", "schema",
                                                  "session"}));
        // The file was written with an indent of two, so this equality is between parsed values
        // and not between texts.
        EXPECT_EQ(event["report"], report);
        EXPECT_EQ(event["profileHash"], reporter.profileHash);
    }
}

TEST_F(Upload, AReportIsQueuedAgainOnlyWhenItsContentChanges) {
    auto const file = sessions / (id('a') + ".json");
    writeFile(file, R"({"schema": 1, "samples": [1, 2], "note": "é"})");
    {
        Reporter reporter(client, true);
        reporter.flush();
        reporter.flush();
        EXPECT_EQ(performanceSessions().size(), 1u);
        // The same value in another spelling: members in another order, é as an escape, other
        // spacing and a final newline. It isn't queued again, so what is remembered can't be the
        // raw bytes of the file.
        writeFile(file, "{\"note\":\"\\u00e9\",\n \"samples\":[1,2],   \"schema\":1}\n");
        reporter.flush();
        EXPECT_EQ(performanceSessions().size(), 1u);
        // One more sample makes this a different report for the same session, so it goes out as a
        // second event.
        writeFile(file, R"({"schema": 1, "samples": [1, 2, 3], "note": "é"})");
        reporter.flush();
        EXPECT_EQ(performanceSessions().size(), 2u);
    }
    Reporter(client, true).flush();  // what was queued is remembered across reporters
    EXPECT_EQ(performanceSessions().size(), 2u);
}

TEST_F(Upload, ReportsAreQueuedOnceInTheirLifeAndEndedDeliveredOnesGo) {
    for (int i = 0; i < 100; ++i) {
        // Hashing the index gives a hundred distinct names of the required 64 characters.
        auto const session = kes::updates::sha256Text(std::to_string(i));
        writeFile(sessions / (session + ".json"), report.dump());
        // Even indexes get an .ended file beside the report, so 50 sessions are over and 50 still
        // run. The folder starts with 150 entries.
        if (i % 2 == 0) writeFile(sessions / (session + ".ended"), "{}");
    }
    // Each flush from a reporter of its own, as the game's background uploads are.
    std::vector<std::size_t> delivered;
    for (int upload = 0; upload < 3; ++upload) {
        Reporter(client, true).flush();
        delivered.push_back(performanceSessions().size());
    }
    // The totals are cumulative: the first upload stops at 64, the second sends the other 36, and
    // the third finds nothing new although 50 reports are still on disk.
    EXPECT_EQ(delivered, (std::vector<std::size_t>{64, 100, 100}));
    EXPECT_EQ(count(telemetry / "queue"), 0u);
    // The 50 ended sessions are gone; the 50 still running keep their reports.
    EXPECT_EQ(count(sessions), 50u);

    // A report refused by the service stays until it is delivered.
    auto const refused = id('r');
    writeFile(sessions / (refused + ".json"), report.dump());
    writeFile(sessions / (refused + ".ended"), "{}");
    eventStatus = 500;
    // With status 500 the flush throws. The session has ended, but its report may go only after a
    // delivery, so the file has to survive this call.
    EXPECT_NE(messageOf([&] { Reporter(client, true).flush(); }), "");
    EXPECT_TRUE(fs::exists(sessions / (refused + ".json")));
    eventStatus = 200;
    Reporter(client, true).flush();
    EXPECT_FALSE(fs::exists(sessions / (refused + ".json")));
    EXPECT_EQ(performanceSessions().count(refused), 2u);  // refused once, then accepted
}

TEST_F(Upload, AnUploadRunningElsewhereMakesFlushGiveWayAtOnce) {
    Reporter reporter(client, true);
    // Gives the flush something to send, so an empty request log means that it gave way and not
    // that it had no work.
    reporter.queue(Json{{"kind", "launch"}});
    // O_CREAT makes the file but not its parent, so the telemetry folder must exist by now. An
    // flock belongs to the open file description, so this second descriptor conflicts with the
    // reporter's own even within one process and can stand for another program.
    int const other = ::open((telemetry / "upload.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    // A busy lock is reported by the return value, not by an exception, and the event stays queued
    // for the flush after the close.
    EXPECT_FALSE(reporter.flush());
    EXPECT_TRUE(server.requests().empty());
    ::close(other);
    EXPECT_TRUE(reporter.flush());
    EXPECT_EQ(posted("event").size(), 1u);
}

TEST_F(Upload, SessionsKeepTheProfileTheyStartedWithAndEachHashIsAnnouncedOnce) {
    std::string const older = id('0');
    Reporter reporter(client, true);
    kes::updates::atomicJson(telemetry / "profiles" / (older + ".json"), Json{{"cpu", "old"}});
    // Session a has a profile file naming the older hash, while session b has none and falls back
    // to the reporter's current one. The queued launch event carries its hash itself.
    writeFile(sessions / (id('a') + ".profile.json"), Json({{"hash", older}}).dump());
    writeFile(sessions / (id('a') + ".json"), report.dump());
    writeFile(sessions / (id('b') + ".json"), report.dump());
    reporter.queue(Json{{"kind", "launch"}, {"session", id('c')}, {"profileHash", older}});
    reporter.flush();

    std::map<std::string, std::string> hashOf;
    for (auto const& event : posted("event")) hashOf[event["session"]] = event["profileHash"];
    EXPECT_EQ(hashOf, (std::map<std::string, std::string>{{id('a'), older}, {id('b'), reporter.profileHash},
                                                          {id('c'), older}}));
    // Two events, those of a and c, use the older hash, yet it is announced once. The current
    // profile comes first.
    auto const announcements = posted("profile");
    ASSERT_EQ(announcements.size(), 2u);
    EXPECT_EQ(announcements[0], Json({{"hash", reporter.profileHash}}));
    EXPECT_EQ(announcements[1], Json({{"hash", older}}));
}

TEST_F(Upload, DetailsAreSentWhenTheServiceAsks) {
    std::string const older = id('0');
    // The service asks for details whenever a body holds only a hash, and is satisfied once the
    // profile comes with it. Each hash therefore takes two posts, four in all.
    profileAnswer = [](Json const& body) {
        return body.contains("profile") ? R"({"stored": true})" : R"({"needDetails": true})";
    };
    Reporter reporter(client, true);
    kes::updates::atomicJson(telemetry / "profiles" / (older + ".json"), Json{{"cpu", "old"}});
    reporter.queue(Json{{"kind", "launch"}, {"profileHash", older}});
    reporter.flush();
    EXPECT_EQ(posted("profile"), (std::vector<Json>{{{"hash", reporter.profileHash}},
                                                    {{"hash", reporter.profileHash}, {"profile", reporter.profile}},
                                                    {{"hash", older}},
                                                    {{"hash", older}, {"profile", {{"cpu", "old"}}}}}));

    // An older profile whose file is gone cannot be described: the upload ends.
    fs::remove(telemetry / "profiles" / (older + ".json"));
    reporter.queue(Json{{"kind", "launch"}, {"profileHash", older}});
    auto const message = messageOf([&] { reporter.flush(); });
    // The missing file shows up as the JSON library's parse error, and the same text goes into the
    // status. The event that needed the profile stays queued.
    EXPECT_NE(message.find("parse_error"), std::string::npos) << message;
    EXPECT_EQ(status(), Json({{"error", message}, {"sent", false}}));
    EXPECT_EQ(count(telemetry / "queue"), 1u);
}

TEST_F(Upload, ARefusedEventStaysQueuedAndTheStatusSaysWhy) {
    struct Case {
        int status;
        std::string answer, message;
    };
    // A 200 isn't enough: "accepted" must be the boolean true, and its absence counts as false. A
    // value of another type or an array surfaces as the library's own message. The last case shows
    // that the HTTP status outweighs a favourable body.
    std::vector<Case> const cases = {
        {200, R"({"accepted": false})", "Profil statistique non reconnu."},
        {200, "{}", "Profil statistique non reconnu."},
        {200, R"({"accepted": "yes"})", "[json.exception.type_error.302] type must be boolean, but is string"},
        {200, "[]", "[json.exception.type_error.306] cannot use value() with array"},
        {503, R"({"accepted": true})", "Statistiques refusées (HTTP 503)."},
    };
    Reporter reporter(client, true);
    reporter.queue(Json{{"kind", "launch"}});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        eventStatus = c.status;
        eventAnswer = [&](Json const&) { return c.answer; };
        EXPECT_EQ(messageOf([&] { reporter.flush(); }), c.message);
        EXPECT_EQ(status(), Json({{"error", c.message}, {"sent", false}}));
        // The count stays at one through all the cases, so the same event is retried each time,
        // neither lost nor duplicated.
        EXPECT_EQ(count(telemetry / "queue"), 1u);
    }
    eventStatus = 200;
    eventAnswer = [](Json const&) { return R"({"accepted": true})"; };
    reporter.flush();
    EXPECT_EQ(count(telemetry / "queue"), 0u);
    EXPECT_EQ(status(), Json({{"error", ""}, {"sent", true}}));
}

TEST_F(Upload, AtMost64EventsGoOutPerUpload) {
    Reporter reporter(client, true);
    for (int i = 0; i < 100; ++i) reporter.queue(Json{{"kind", "launch"}, {"n", i}});
    reporter.flush();
    EXPECT_EQ(posted("event").size(), 64u);
    // Of the 100 events, 64 went out and 36 remain for the next call.
    EXPECT_EQ(count(telemetry / "queue"), 36u);
    reporter.flush();
    EXPECT_EQ(posted("event").size(), 100u);
    EXPECT_EQ(count(telemetry / "queue"), 0u);
}

TEST_F(Upload, WithdrawingConsentStopsDeliveryBeforeTheNextEvent) {
    // The handler keeps its own share of the gate, because the fixture's server outlives this
    // test's local variables.
    auto gate = std::make_shared<kes::test::Gate>();
    server.route("/kestrane-desktop/telemetry/event", [gate](HttpRequest const&, HttpConnection& c) {
        if (c.wait(*gate)) c.send(kes::test::httpResponse(200, R"({"accepted": true})"));
    });
    Reporter reporter(client, true);
    for (int i = 0; i < 3; ++i) reporter.queue(Json{{"kind", "launch"}, {"n", i}});
    writeFile(sessions / (id('a') + ".json"), report.dump());
    // This starting value tells a thread that never stored its result from a flush that ended
    // without an exception.
    std::string message = "not run";
    std::thread upload([&] { message = messageOf([&] { reporter.flush(); }); });
    ASSERT_TRUE(gate->waitUntilReached());
    // The first event is held at the service at this moment, so consent is withdrawn in the middle
    // of an upload. That event can't be recalled, but the next one must not leave.
    reporter.sharing(false);
    gate->release();
    upload.join();
    EXPECT_EQ(message, "");
    EXPECT_EQ(posted("event").size(), 1u);
    // Only one of the three events was posted, so the other two were discarded. The session
    // report, which was never sent, is gone as well.
    EXPECT_EQ(count(telemetry / "queue"), 0u);
    EXPECT_EQ(count(sessions), 0u);
}

TEST_F(Upload, TickUploadsOnTheWorkerOnlyWithConsent) {
    {
        Reporter reporter(client, false);
        reporter.tick();
    }
    EXPECT_TRUE(server.requests().empty());

    Reporter reporter(client, true);
    reporter.queue(Json{{"kind", "launch"}});
    reporter.tick();
    // Waiting, not timing: the worker has no other way to say it is done.
    for (int i = 0; i < 2000 && !fs::exists(telemetry / "status.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above is capped at 2000 rounds of 10 ms, about 20 seconds, so a worker that never
    // finishes leads to these checks instead of hanging the run.
    EXPECT_EQ(status(), Json({{"error", ""}, {"sent", true}}));
    EXPECT_EQ(posted("event").size(), 1u);
}

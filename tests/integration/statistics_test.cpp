// Statistics end to end: the service's statistics routes and database, the
// launcher's --machine-info and --telemetry-flush modes, and the demo game
// recording a session that the launcher then uploads.
#include "http_server.h"
#include "launcher_runner.h"
#include "page_text.h"
#include "process.h"
#include "raw_http.h"
#include "service_fixture.h"
#include "statistics.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using kes::statistics::Json;
using kes::test::Child;
using kes::test::RawReply;
using kes::test::readFile;
using kes::test::runProcess;
using kes::test::TempDir;
using kes::test::writeFile;

namespace {

// Forty hex digits, as a git commit id has. The statistics page shows the first 12,
// "89abcdef0123", as the row name and keeps the full id in a title attribute, so the page tests
// look for both forms.
constexpr char commit[] = "89abcdef0123456789abcdef0123456789abcdef";

// Builds a 64-character id from one repeated character, the length of a SHA-256 in hex. Lower-case
// hex digits give ids the service takes; 'A' repeated is used below as a refused one.
std::string hex(char c) { return std::string(64, c); }

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// Rows of a query on the service's database, every column as text ("" for NULL).
std::vector<std::vector<std::string>> rows(fs::path const& database, std::string const& sql) {
    // The pointer goes into the unique_ptr right after opening because SQLite normally hands back
    // a handle even when opening fails, and that handle must still be closed. Reading only, this
    // connection cannot disturb the service that has the same file open.
    sqlite3* raw = nullptr;
    sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, CloseDatabase> db(raw);
    std::vector<std::vector<std::string>> result;
    char* error = nullptr;
    // SQLite takes a plain C function pointer, so the lambda captures nothing and reaches the
    // result through the void pointer passed as the fourth argument. It runs once per row, and
    // returning 0 asks for the next one.
    sqlite3_exec(
        db.get(), sql.c_str(),
        [](void* out, int columns, char** values, char**) {
            auto& table = *static_cast<std::vector<std::vector<std::string>>*>(out);
            table.emplace_back();
            for (int i = 0; i < columns; ++i) table.back().push_back(values[i] ? values[i] : "");
            return 0;
        },
        &result, &error);
    // The message is copied before its buffer goes back to SQLite, so the exception owns its text.
    // Freeing a null pointer does nothing, which covers the query that succeeded.
    std::string const message = error ? error : "";
    sqlite3_free(error);
    if (!message.empty()) throw std::runtime_error(message);
    return result;
}

// kestrane_service on a fresh root, its statistics in DATA.
struct Service {
    // Must stay the first member: the initialisers of data and database below are computed from
    // its folder, and members are initialised in the order they are declared.
    kes::test::Service service;
    fs::path data = service.dir / "data";
    fs::path database = data / "telemetry.sqlite3";
    std::string url;
    int port = 0;

    // The address and port are read after start(), once the service is running; before that the
    // two members hold only their defaults.
    Service() {
        service.start({"--data", data.string()});
        url = service.url;
        port = service.port;
    }
    // Bytes as given: a client library would not send a body that is not
    // JSON under a JSON type, or a huge one.
    RawReply post(std::string const& route, std::string const& body) const {
        // Content-Length is counted from the bytes really sent, so a malformed or oversized body
        // still travels in a well-formed request and a refusal can only be about the body.
        return kes::test::rawRequest(port, "POST", "/kestrane-desktop/telemetry/" + route,
                                     "Content-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n",
                                     body);
    }
    // For requests that must succeed at HTTP level. A wrong status is recorded without stopping,
    // since a function that returns a value cannot use ASSERT; a reply that is not JSON then
    // throws from parse and fails the test.
    Json answer(std::string const& route, Json const& body) const {
        auto const reply = post(route, body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body);
    }
    RawReply page() const { return kes::test::rawRequest(port, "GET", "/kestrane-desktop/statistiques/"); }
};

// Values picked for what the page must do with them: the processor name holds markup characters
// that need escaping, the graphics adapter is a bare PCI id that the page turns into a product
// name, and 31900 MiB is shown as 31 Gio (31900 / 1024 = 31.15).
Json const profile = {{"architecture", "x86_64"}, {"cpu", "Proc <Turbo> & co"}, {"gpus", {"PCI 0x10de:0x2684"}},
                      {"logicalCores", 16},       {"os", "Linux 6.1.0"},        {"ramMiB", 31900},
                      {"schema", 1}};

// A valid event of either kind, belonging to the profile stored under hex('a'). Only a launch
// carries the commit; a performance event has just its session, so the service has to find the
// commit through the launch of that same session. The default report has four samples and no frame
// count of its own.
Json event(std::string const& kind, char id, char session = '5') {
    Json e = {{"id", hex(id)}, {"installation", hex('1')}, {"kind", kind}, {"profileHash", hex('a')},
              {"schema", 1},   {"session", hex(session)}};
    if (kind == "launch") e["commit"] = commit;
    if (kind == "performance") e["report"] = {{"schema", 1}, {"samples", {10.0, 20.0, 30.0, 40.0}}};
    return e;
}

using kes::test::pageSection;
using kes::test::pageText;

// The table row of `html` whose first cell reads `first`, as column heading ->
// cell text; times are left out, since two services never receive at the same instant.
std::map<std::string, std::string> rowOf(std::string const& html, std::string const& first) {
    auto row = kes::test::tableRow(html, first);
    // Columns holding times are recognised by "UTC" in their heading. A heading without it would
    // be compared between services and could differ from run to run.
    std::erase_if(row, [](auto const& cell) { return cell.first.find("UTC") != std::string::npos; });
    return row;
}

// Gives each test its own temporary folder and a launcher working on the state folder inside it.
// Nothing is written there at first, so sharing is undecided until a test calls consent(). The
// members depend on each other in declaration order: state is built from work, and launcher from
// state.
class Launcher : public ::testing::Test {
protected:
    TempDir work;
    fs::path state = work / "state";
    kes::test::LauncherRunner launcher{state, {}, kes::test::headless()};
    // The player's yes to the window's question, which every recorder and upload waits for.
    void consent() const { writeFile(state / "launcher/preferences.json", R"({"shareStatistics": true})"); }
    // The demo game's release in WORK/game, reporting to `url`, with no
    // launcher beside it (WORK/no-launcher) to start uploads of its own.
    fs::path demoGame(std::string const& url) {
        auto const root = work / "game";
        // Starts from nothing on each call, so the service.json of an earlier case cannot survive
        // into one that passes an empty url and expects a release without a service.
        fs::remove_all(root);
        fs::create_directories(root);
        fs::copy(KES_GAME_DATA, root / "data", fs::copy_options::recursive);
        // The test service speaks plain HTTP on the local machine, hence allowLocalHttp. An empty
        // url leaves the file out altogether.
        if (!url.empty()) writeFile(root / "service.json", Json({{"url", url}, {"allowLocalHttp", true}}).dump());
        fs::create_directories(work / "no-launcher");
        return root;
    }
    // The demo game drawing offscreen; SDL's offscreen video leaks a few
    // allocations of its own at exit.
    kes::test::EnvChanges const gameEnvironment = {{"SDL_VIDEO_DRIVER", "offscreen"},
                                                   {"ASAN_OPTIONS", "detect_leaks=0"}};
    // The launcher against a service.
    kes::test::LauncherRunner against(std::string const& url) const {
        // Works on a copy, so the fixture's own runner keeps its url and several servers can be
        // used within one test.
        auto runner = launcher;
        runner.url = url;
        return runner;
    }
};

} // namespace

// Walks through the profile exchange: a bare hash is answered with a request for details, the
// details settle it, and from then on the hash alone is enough.
TEST(StatisticsService, AsksForEachProfileUntilItIsStored) {
    Service service;
    std::string const hash = hex('a');
    EXPECT_EQ(service.answer("profile", {{"hash", hash}}), Json({{"needDetails", true}}));
    EXPECT_EQ(service.answer("profile", {{"hash", hash}, {"profile", profile}}), Json({{"needDetails", false}}));
    EXPECT_EQ(service.answer("profile", {{"hash", hash}}), Json({{"needDetails", false}}));
    auto changed = profile;
    changed["cpu"] = "other";
    // Sends other details under a hash that is already stored. The query after it shows that the
    // first version stays: one row, with the original processor name.
    service.answer("profile", {{"hash", hash}, {"profile", changed}});
    EXPECT_EQ(rows(service.database, "SELECT hash, cpu, ram_mib FROM profiles"),
              (std::vector<std::vector<std::string>>{{hash, "Proc <Turbo> & co", "31900"}}));
    // WAL mode is recorded in the database file itself, so this separate connection reports what
    // the service chose and not a setting of its own.
    EXPECT_EQ(rows(service.database, "PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
}

TEST(StatisticsService, RefusesBodiesThatAreTooLargeOrNotJson) {
    Service service;
    // Valid JSON of exactly the size asked for. The frame is 84 bytes (9 + 64 + 11), and the
    // padding goes in two characters before the end, inside the empty "pad" string; for 65536 that
    // is 65452 letters. A size below 84 would wrap the unsigned subtraction.
    auto sized = [](std::size_t size) {
        std::string text = R"({"hash":")" + hex('a') + R"(","pad":""})";
        text.insert(text.size() - 2, size - text.size(), 'x');
        return text;
    };
    struct Case {
        std::string route, body;
        int status;
    };
    // The limit is 65536 bytes inclusive: one byte more turns the same valid JSON from 200 into
    // 400, so size alone decides there. The remaining bodies are small and fail for their content:
    // broken or empty JSON, a malformed hash, an array in place of an object, a number as the
    // processor name.
    std::vector<Case> const cases = {
        {"profile", sized(65536), 200},
        {"profile", sized(65537), 400},
        {"event", sized(65537), 400},
        {"profile", "not json", 400},
        {"event", "{\"id\": ", 400},
        {"event", "", 400},
        {"profile", R"({"hash": "ABC"})", 400},
        {"profile", R"([1])", 400},
        {"profile", Json({{"hash", hex('a')}, {"profile", {{"cpu", 5}}}}).dump(), 400},
    };
    for (auto const& c : cases) {
        // Names the case by route, size and its first 30 characters, so that a failure does not
        // print 64 KiB of padding.
        SCOPED_TRACE(c.route + " " + std::to_string(c.body.size()) + " " + c.body.substr(0, 30));
        auto const reply = service.post(c.route, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.head << reply.body;
    }
    // Checks the helper itself: if the padding were off by one, the two cases around the limit
    // would no longer test the limit.
    EXPECT_EQ(sized(65536).size(), 65536u);
}

TEST(StatisticsService, AcceptsWellFormedEventsOfKnownProfilesOnce) {
    Service service;
    // The refusal must leave nothing behind, because the same event with the same id is sent again
    // as the first case below and has to be accepted once the profile is known.
    EXPECT_EQ(service.answer("event", event("launch", '1')), Json({{"accepted", false}}));  // profile unknown yet
    service.answer("profile", {{"hash", hex('a')}, {"profile", profile}});

    // Both helpers take the event by value and change the copy, so each refused object differs
    // from an acceptable one in a single field and the refusal can be put down to that field.
    auto without = [](Json e, char const* key) {
        e.erase(key);
        return e;
    };
    auto with = [](Json e, char const* key, Json value) {
        e[key] = std::move(value);
        return e;
    };
    struct Case {
        std::string name;
        Json event;
        bool accepted;
    };
    // Refused events still get HTTP 200, with accepted false in the answer; answer() checks that
    // status. A repeated id is accepted as well, so a launcher that sends an event twice is not
    // told it failed. Ids differ from case to case, so a wrongly stored event would show up as an
    // extra row in the final query.
    std::vector<Case> const cases = {
        {"launch", event("launch", '1'), true},
        {"launch again", event("launch", '1'), true},
        {"performance", event("performance", '2'), true},
        {"other kind", with(event("launch", '3'), "kind", "crash"), false},
        {"no commit", without(event("launch", '4'), "commit"), false},
        {"report not an object", with(event("performance", '5'), "report", "x"), false},
        {"short id", with(event("launch", '6'), "id", "abc"), false},
        {"upper-case session", with(event("launch", '7'), "session", std::string(64, 'A')), false},
        {"schema 2", with(event("launch", '8'), "schema", 2), false},
        {"unknown profile", with(event("launch", '9'), "profileHash", hex('b')), false},
        {"not an object", Json::array({1}), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service.answer("event", c.event), Json({{"accepted", c.accepted}}));
    }
    // Three accepted answers leave two rows, since the repeated launch is stored once. The
    // performance row has the commit although its event never contained one: it comes from the
    // launch in the same session. Ordering by id puts '1' before '2'.
    EXPECT_EQ(rows(service.database, "SELECT kind, game_commit FROM events ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"launch", commit}, {"performance", commit}}));
}

TEST(StatisticsService, PageSummarisesMachinesAndFrameTimesPerCommit) {
    Service service;
    service.answer("profile", {{"hash", hex('a')}, {"profile", profile}});
    // The report arrives before its launch: its frames still land on the commit.
    service.answer("event", event("performance", '2'));
    service.answer("event", event("launch", '1'));
    // The report gives no frame count, so its four samples count as four frames.
    EXPECT_EQ(rows(service.database, "SELECT launches, reports, frames FROM commits"),
              (std::vector<std::vector<std::string>>{{"1", "1", "4"}}));

    auto const page = service.page();
    EXPECT_EQ(page.status, 200);
    // Only searched for the media type, because the header may also carry a charset.
    EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
    // One machine in each chart of the machines, under the names the page gives.
    auto const machines = pageSection(page.body, "Machines");
    std::vector<std::string> bars;
    for (auto const* chart : {"Processeurs", "Adaptateurs graphiques", "Mémoire", "Systèmes"})
        for (auto const& row : kes::test::chartRows(kes::test::pageSubsection(machines, chart)))
            bars.push_back(row.label + " | " + row.title);
    // The chart helpers return readable text, so the processor name appears here with its angle
    // brackets, while the raw page is checked separately below for not containing them. The
    // adapter's label is the product name, and its title keeps the PCI id.
    EXPECT_EQ(bars, (std::vector<std::string>{
                        "Proc <Turbo> & co | Proc <Turbo> & co : 1 machine",
                        "NVIDIA GeForce RTX 4090 | PCI 0x10de:0x2684 — NVIDIA Corporation AD102 [GeForce RTX 4090] "
                        ": 1 machine",
                        "31 Gio | 31 Gio : 1 machine", "Linux 6.1.0 | Linux 6.1.0 : 1 machine"}));
    EXPECT_NE(page.body.find("title=\"commit " + std::string(commit) + "\""), std::string::npos);
    // Looks at the raw HTML: the name from the profile must arrive escaped, or a browser would
    // read part of it as a tag.
    EXPECT_EQ(page.body.find("<Turbo>"), std::string::npos);
    // Nearest rank on 10, 20, 30 and 40 ms.
    auto const expected = std::map<std::string, std::string>{
        {"lancements", "1"}, {"rapports", "1"}, {"images", "4"}, {"temps mesurés", "4"},
        {"médiane", "20.0 ms"}, {"95 %", "40.0 ms"}, {"99 %", "40.0 ms"}};
    // With four samples the median is rank 2 (0.5 × 4), which is 20 ms. For 95 % the rank is 3.8
    // and for 99 % it is 3.96, both rounded up to 4, which is 40 ms.
    EXPECT_EQ(rowOf(pageSection(page.body, "Temps d’image par version du jeu"), std::string(commit).substr(0, 12)),
              expected);
}

TEST(StatisticsService, CountsEachSessionOnceWhateverItsReportsAndLaunches) {
    // The frame count is given apart from the samples because a report may count many more frames
    // than it keeps samples: the last version below has 4000 frames and 8 samples. All of them
    // share session '6', which makes them versions of one run.
    auto const performance = [](char id, std::int64_t frames, std::vector<double> samples) {
        auto e = event("performance", id, '6');
        e["report"] = {{"schema", 1}, {"samples", samples}, {"frames", frames}, {"editor", false}};
        return e;
    };
    // A game rewrote its report twice; the launcher delivered the versions in
    // no particular order, one of them twice, and the launch under two ids.
    auto const first = performance('b', 1200, {30, 30, 30, 30});
    auto const second = performance('c', 2400, {20, 20, 25, 25});
    auto const last = performance('d', 4000, {16.67, 16.67, 16.67, 16.67, 16.67, 16.67, 18, 40});
    auto launch = event("launch", '1', '6');
    auto launchAgain = event("launch", '2', '6');

    // The second service gets only the launch and the final report. It is the reference: whatever
    // the first one received in between must leave the same statistics.
    Service rewritten, once;
    for (auto const* service : {&rewritten, &once})
        service->answer("profile", {{"hash", hex('a')}, {"profile", profile}});
    // The 2400-frame version comes after the 4000-frame one on purpose: if the latest arrival won,
    // the totals would go backwards. Each event is still answered as accepted, including the
    // repeated one.
    for (auto const& e : {launch, first, last, second, last, launchAgain})
        EXPECT_EQ(rewritten.answer("event", e), Json({{"accepted", true}}));
    for (auto const& e : {launch, last}) once.answer("event", e);

    // Six deliveries, five rows: two launch ids and three report ids, with the second copy of the
    // last report dropped. The summary still counts one launch, one report and 4000 frames, not
    // the 7600 that adding the versions would give.
    EXPECT_EQ(rows(rewritten.database, "SELECT COUNT(*) FROM events"), (std::vector<std::vector<std::string>>{{"5"}}));
    EXPECT_EQ(rows(rewritten.database, "SELECT launches, reports, frames FROM commits"),
              (std::vector<std::vector<std::string>>{{"1", "1", "4000"}}));
    // Compares the summary tables row by row with the reference. A replaced report must also take
    // its frame times out of the buckets it had filled, for example those of its 30 ms samples.
    // The ORDER BY clauses keep the order of insertion from mattering.
    for (auto const* sql : {"SELECT game_commit, launches, reports, frames FROM commits",
                            "SELECT * FROM runs ORDER BY game_commit, editor",
                            "SELECT * FROM frame_times ORDER BY game_commit, editor, bucket",
                            "SELECT * FROM adapter_runs ORDER BY game_commit, adapters",
                            "SELECT * FROM adapter_frame_times ORDER BY game_commit, adapters, bucket"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(rows(rewritten.database, sql), rows(once.database, sql));
    }

    auto const page = rewritten.page().body;
    auto const reference = once.page().body;
    std::string const shortCommit = std::string(commit).substr(0, 12);
    auto const versions = rowOf(pageSection(page, "Temps d’image par version du jeu"), shortCommit);
    // 16.67 ms reads 16.7 ms; the rank of 95 % and 99 % of 8 samples is the 8th.
    EXPECT_EQ(versions, (std::map<std::string, std::string>{{"lancements", "1"}, {"rapports", "1"},
                                                            {"images", "4000"}, {"temps mesurés", "8"},
                                                            {"médiane", "16.7 ms"}, {"95 %", "40.0 ms"},
                                                            {"99 %", "40.0 ms"}}));
    EXPECT_EQ(versions, rowOf(pageSection(reference, "Temps d’image par version du jeu"), shortCommit));
    auto const adapters = rowOf(pageSection(page, "Temps d’image par adaptateur graphique"), "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(adapters.at("images"), "4000");
    EXPECT_EQ(adapters, rowOf(pageSection(reference, "Temps d’image par adaptateur graphique"), "NVIDIA GeForce RTX 4090"));
    // Takes the readable text up to the end of the first list. Without such a list find() gives
    // npos and the whole page would be compared.
    auto const totals = [](std::string const& html) { return pageText(html.substr(0, html.find("</ul>"))); };
    EXPECT_EQ(totals(page), totals(reference));
}

TEST_F(Launcher, MachineInfoPrintsTheProfile) {
    // Two modes are given at once, and the output must be the profile alone, so the second one may
    // not print anything. The expected text is computed in this process, which works because both
    // run on the same machine.
    auto const result = launcher.run({"--machine-info", "--uninstall-game"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kes::statistics::machineProfile().dump() + "\n");
}

TEST_F(Launcher, FlushFollowsTheSharingPreference) {
    kes::test::HttpServer server;
    server.route("/kestrane-desktop/telemetry/profile", kes::test::respond(200, R"({"needDetails": false})"));
    // Any event that is sent fails, but the cases in the loop have none queued: a permitted run
    // then only makes the profile request and still ends with status 0.
    server.route("/kestrane-desktop/telemetry/event", kes::test::respond(500, "{}"));
    auto const flush = [&] { return against(server.url("/kestrane-desktop")).run({"--telemetry-flush"}); };
    auto const preferences = state / "launcher/preferences.json";
    // Only a readable object with shareStatistics set to the boolean true counts as a yes; the
    // string "yes" does not. Two cases are valid JSON that says true and are still turned down:
    // one nests 100 arrays, the other is padded with 2 << 20 = 2097152 characters.
    struct Case {
        std::string preferences;  // empty: no file
        bool sent;
    };
    // A damaged file may have said no: it shares nothing, and is left as it is.
    std::vector<Case> const cases = {
        {R"({"shareStatistics": false, "editor": true})", false},
        {"[]", false},
        {"{broken", false},
        {R"({"shareStatistics": "yes"})", false},
        {R"({"shareStatistics": true, "x": )" + std::string(100, '[') + std::string(100, ']') + "}", false},
        {R"({"shareStatistics": true, "pad": ")" + std::string(2 << 20, 'x') + "\"}", false},
        // Not asked yet: nothing leaves the machine before the player says yes.
        {"", false},
        {R"({"editor": false})", false},
        {R"({"shareStatistics": true, "editor": false})", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.preferences.substr(0, 60));
        // Each case starts without the file, which is also what the empty case tests. Removing a
        // file that is not there is no error for std::filesystem.
        fs::remove(preferences);
        if (!c.preferences.empty()) writeFile(preferences, c.preferences);
        // Forgets the requests of the case before, so the check further down speaks of this run
        // only.
        server.clearRequests();
        auto const result = flush();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.sent ? "{\"sent\":true}\n" : "{\"sent\":false}\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(server.requests().empty(), !c.sent);
        if (!c.preferences.empty()) {
            EXPECT_EQ(readFile(preferences), c.preferences);
        }
    }

    // A refused event fails the run with the upload's message.
    kes::statistics::Json const queued = {{"kind", "launch"}, {"profileHash", hex('c')}};
    {
        kes::updates::Client client(state, "https://example.invalid", false);
        kes::statistics::Reporter(client, true).queue(queued);
    }
    auto const result = flush();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Statistiques refusées (HTTP 500).\n");
}

// Started by the launcher, the game is given the report path of the session
// the launcher opened (and counted); started alone, it opens its own. Either
// way one run is one launch, and its report lands on that session.
TEST_F(Launcher, TheDemoGameSessionReachesTheServiceDatabase) {
    // The middle case shows that the report path handed over by the launcher is enough for the
    // game to record, even when its release names no service.
    struct Case {
        std::string name;
        bool byLauncher;
        bool service;  // the release names a service of its own (service.json)
    };
    std::vector<Case> const cases = {
        {"started by the launcher", true, true},
        {"started by the launcher, no service of its own", true, false},
        {"started alone", false, true},
    };
    for (auto const& [name, byLauncher, ownService] : cases) {
        SCOPED_TRACE(name);
        // Removes the previous case's session, queue and save before consent() writes the
        // preference, which lives in the same folder; the other way round the yes would be
        // deleted.
        fs::remove_all(state);
        consent();
        Service service;
        auto const root = demoGame(ownService ? service.url : "");
        std::vector<std::string> command = {KES_GAME, "--root", root.string(), "--save",
                                            (state / "progression.json").string(), "--frames", "30", "--commit", commit,
                                            "--launcher-dir", (work / "no-launcher").string()};
        std::string session;
        if (byLauncher) {
            kes::updates::Client client(state, service.url, true);
            kes::statistics::Reporter reporter(client, true);
            // Opens the session and records its launch before the game exists. The game is then
            // told only where to write the report, so it must not count a launch of its own; the
            // final query would show two.
            session = reporter.launch(commit);
            command.insert(command.end(), {"--performance-report", reporter.reportPath(session).string()});
        }

        // The game writes its save and its report, never into its release,
        // whose files are read-only and shared with other releases.
        auto const listing = [](fs::path const& folder) {
            std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
            for (auto const& entry : fs::recursive_directory_iterator(folder))
                files[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
            return files;
        };
        auto const before = listing(root);
        auto const game = runProcess(command, gameEnvironment);
        // Ends the whole test, since the steps below read files that only a successful run has
        // written.
        ASSERT_EQ(game.status, 0) << game.err;
        EXPECT_EQ(listing(root), before);
        // A game started alone chooses its own session, and the test learns it from the report's
        // file name: 64 characters followed by .json.
        if (!byLauncher) {
            for (auto const& entry : fs::directory_iterator(state / "telemetry/sessions"))
                if (entry.path().extension() == ".json" && entry.path().stem().string().size() == 64)
                    session = entry.path().stem().string();
        }
        auto const written = Json::parse(readFile(state / "telemetry/sessions" / (session + ".json")));
        EXPECT_EQ(written["schema"], 1);
        EXPECT_EQ(written["samples"].size(), 30u);
        EXPECT_EQ(Json::parse(readFile(state / "progression.json"))["runs"], 1);

        auto const flush = against(service.url).run({"--telemetry-flush"});
        ASSERT_EQ(flush.status, 0) << flush.err;
        EXPECT_EQ(flush.out, "{\"sent\":true}\n");

        // The stored hash is taken over the compact dump with non-ASCII characters escaped.
        // Another dump style would give other bytes, so another hash, and no profile would match.
        auto const hash = kes::updates::sha256Text(kes::statistics::machineProfile().dump(-1, ' ', true));
        EXPECT_EQ(rows(service.database, "SELECT hash FROM profiles"), (std::vector<std::vector<std::string>>{{hash}}));
        // The comparison inside the SELECT gives 1 when the stored session is the expected one,
        // which rows() returns as the text "1". Sorting by kind puts the launch first.
        auto const events = rows(service.database, "SELECT kind, game_commit, profile_hash, session = '" + session +
                                                       "' FROM events ORDER BY kind");
        EXPECT_EQ(events, (std::vector<std::vector<std::string>>{{"launch", commit, hash, "1"},
                                                                 {"performance", commit, hash, "1"}}));
        EXPECT_EQ(rows(service.database, "SELECT launches, reports, frames FROM commits"),
                  (std::vector<std::vector<std::string>>{{"1", "1", "30"}}));
        // Events leave the queue once the service has taken them; one left behind would be sent
        // again by the next flush.
        EXPECT_TRUE(fs::is_empty(state / "telemetry/queue"));
    }
}

TEST_F(Launcher, ABackgroundUploadNeverKeepsThePlayerOut) {
    kes::test::HttpServer server;
    auto gate = std::make_shared<kes::test::Gate>();
    // Holds the reply to the profile request until the test releases the gate, so the first upload
    // stays in progress for as long as the test needs. The gate is shared because the handler runs
    // on a server thread.
    server.route("/kestrane-desktop/telemetry/profile", [gate](kes::test::HttpRequest const&, kes::test::HttpConnection& c) {
        if (c.wait(*gate)) c.send(kes::test::httpResponse(200, R"({"needDetails": false})"));
    });
    consent();
    auto const runner = against(server.url("/kestrane-desktop"));
    auto const held = runner.start({"--telemetry-flush"}, work / "out", work / "err");
    // Without this wait the commands below could run before the upload has begun, and the test
    // would pass without any overlap.
    ASSERT_TRUE(gate->waitUntilReached());

    // The player opens the launcher meanwhile, and the game starts another upload.
    auto const status = runner.run({"--download-status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "{}\n");
    // Finding an upload already under way is no error: status 0 and sent false. Had this run
    // contacted the server too, it would have been stuck at the same gate.
    auto const second = runner.run({"--telemetry-flush"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "{\"sent\":false}\n");

    gate->release();
    // The output file is read only after the process has ended, when the line is sure to be
    // complete.
    EXPECT_EQ(held->wait(), 0);
    EXPECT_EQ(readFile(work / "out"), "{\"sent\":true}\n");
}

// Switches sharing off and on again while the game runs. The second yes must not bring back the
// report of a run during which the player said no, whether the launcher or the game opened the
// session.
TEST_F(Launcher, NothingRecordedAfterConsentWentOffIsKeptOrSent) {
    for (bool const byLauncher : {false, true}) {
        SCOPED_TRACE(byLauncher ? "started by the launcher" : "started alone");
        fs::remove_all(state);
        consent();
        Service service;
        auto const root = demoGame(service.url);
        auto const sessions = state / "telemetry/sessions";
        std::vector<std::string> command = {KES_GAME, "--root", root.string(), "--save",
                                            (state / "progression.json").string(), "--frames", "600", "--commit",
                                            commit, "--launcher-dir", (work / "no-launcher").string()};
        if (byLauncher) {
            kes::updates::Client client(state, service.url, true);
            kes::statistics::Reporter reporter(client, true);
            command.insert(command.end(), {"--performance-report", reporter.reportPath(reporter.launch(commit)).string()});
        }

        // Runs in the background, because both preference changes have to happen during its 600
        // frames.
        Child game(command, gameEnvironment, work / "game.out", work / "game.err");
        // Waits for the game's first report, then does what the window does when the box is unchecked.
        auto const reportWritten = [&] {
            if (!fs::exists(sessions)) return false;
            // A report's name is 64 characters plus the 5 of ".json". The length test passes over
            // other files in the folder, such as one with a longer temporary name.
            for (auto const& entry : fs::directory_iterator(sessions))
                if (entry.path().filename().string().size() == 64 + 5) return true;
            return false;
        };
        // Polls every 10 ms for at most 3000 rounds, about 30 seconds. The assertion after it asks
        // once more and shows the game's error output if no report came.
        for (int i = 0; i < 3000 && !reportWritten(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(reportWritten()) << readFile(work / "game.err");
        writeFile(state / "launcher/preferences.json", R"({"shareStatistics": false})");
        {
            kes::updates::Client client(state, service.url, true);
            kes::statistics::Reporter(client, true).sharing(false);
        }
        // ... and checked again before the game ends.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        writeFile(state / "launcher/preferences.json", R"({"shareStatistics": true})");
        ASSERT_EQ(game.wait(), 0) << readFile(work / "game.err");

        // The folder itself must still exist, as is_empty throws for a missing path; only its
        // contents have to be gone.
        EXPECT_TRUE(fs::is_empty(sessions));
        auto const flush = against(service.url).run({"--telemetry-flush"});
        ASSERT_EQ(flush.status, 0) << flush.err;
        // The preference says yes again at this point, so the flush is free to upload, and a
        // report kept anywhere in the state folder could arrive. Only performance events are
        // counted; the launch recorded earlier is not part of the claim.
        EXPECT_EQ(rows(service.database, "SELECT count(*) FROM events WHERE kind = 'performance'"),
                  (std::vector<std::vector<std::string>>{{"0"}}));
    }
}

// No consent is given here. A path the player typed is honoured anyway, with one sample for each
// of the 3 frames, and the run leaves no telemetry folder in the state.
TEST_F(Launcher, AReportFileThePlayerNamedIsWrittenAsAsked) {
    auto const root = demoGame("");
    auto const report = work / "my-report.json";
    auto const game = runProcess({KES_GAME, "--root", root.string(), "--save", (state / "progression.json").string(),
                                  "--performance-report", report.string(), "--frames", "3"},
                                 gameEnvironment);
    ASSERT_EQ(game.status, 0) << game.err;
    EXPECT_EQ(Json::parse(readFile(report))["samples"].size(), 3u);
    EXPECT_FALSE(fs::exists(state / "telemetry"));
}

TEST_F(Launcher, TheDemoGameKeepsARunWhoseSaveFolderIsMissing) {
    auto const root = demoGame("");
    // Three folder levels are missing, so creating only the last one would not be enough. The
    // count of 1 in the file shows that the run was really saved there.
    auto const save = work / "not/yet/there/progression.json";
    auto const game = runProcess({KES_GAME, "--root", root.string(), "--save", save.string(), "--frames", "3"},
                                 gameEnvironment);
    ASSERT_EQ(game.status, 0) << game.err;
    EXPECT_EQ(Json::parse(readFile(save))["runs"], 1);
}

// The statistics page and the aggregates under it, from small databases built
// with the store's own functions: numbers read back from the HTML, adapter
// names, the period, escaping, and the rebuild of an older database.
#include "page_text.h"
#include "postgres_server.h"
#include "process.h"
#include "service/statistics_page.h"
#include "service/statistics_store.h"
#include "updater.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>

namespace fs = std::filesystem;
using kes::service::Json;
using kes::test::TempDir;

namespace {

constexpr std::int64_t t0 = 1738324800;  // 2025-01-31T12:00:00Z
// Forty characters like a real commit, and different from the first one on, because the tables
// label their rows with only the first twelve.
std::string const oldCommit(40, '1'), newCommit(40, '2');

std::string hex(char c) { return std::string(64, c); }

// What a game's report says, with its samples as given.
Json report(std::int64_t frames, std::vector<double> const& samples, bool editor = false) {
    // Frames and samples are independent here: a report may claim 5000 frames with 100 samples,
    // which lets the tests tell the two columns apart.
    return {{"schema", 1}, {"samples", samples}, {"frames", frames}, {"editor", editor}, {"renderer", "opengl"}};
}

// Round parentheses matter: they ask for n copies of ms, where braces would make a list of two
// numbers.
std::vector<double> repeated(double ms, int n) { return std::vector<double>(n, ms); }
// A ramp has percentiles that can be read off directly: 1 to 100 gives 50, 95 and 99.
std::vector<double> oneTo(int n) {
    std::vector<double> out;
    for (int i = 1; i <= n; ++i) out.push_back(i);
    return out;
}

// The store on either back end: a SQLite file, or a fresh database on the
// test program's PostgreSQL server.
enum class Backend { sqlite, postgresql };

// A store in its own temporary directory, with short helpers that write to it. The order of the
// members matters: file is built from dir and db from file, and db is destroyed first, before the
// directory object.
struct Statistics {
    TempDir dir;
    fs::path file = dir / "telemetry.sqlite3";
    kes::service::Database db;

    explicit Statistics(Backend backend = Backend::sqlite)
        : db(kes::service::openStatistics(backend == Backend::sqlite ? file.string()
                                                                     : kes::test::sharedPostgres().newDatabase())) {}

    // The hash is one character repeated, not a digest of the contents, so tests can refer to a
    // profile by a letter. A profile has to be stored before the events that name it, since an
    // event of an unknown profile is refused.
    void profile(char hash, std::string const& cpu, Json gpus, std::int64_t ram, std::string const& os,
                 std::int64_t cores = 8) {
        kes::service::storeProfile(db, hex(hash),
                                   {{"cpu", cpu}, {"gpus", gpus}, {"logicalCores", cores}, {"os", os}, {"ramMiB", ram}},
                                   t0);
    }
    // As the launcher completes an event: its id is the digest of the rest.
    void event(char installation, char profile, char session, Json event, std::int64_t received) {
        // The parameter called event hides the member functions of the same name, hence the
        // explicit this.
        this->event(hex(installation), hex(profile), hex(session), std::move(event), received);
    }
    void event(std::string const& installation, std::string const& profile, std::string const& session, Json event,
               std::int64_t received) {
        event["installation"] = installation;
        event["profileHash"] = profile;
        event["session"] = session;
        event["schema"] = 1;
        // The id comes last because it covers the fields set above. The reception time is not
        // among them, so the same event sent again later gets the same id and counts as a repeat.
        event["id"] = kes::updates::sha256Text(event.dump(-1, ' ', true));
        // A repeated event also returns true, so tests may send duplicates through this helper. A
        // failed assertion leaves only this function; the calling test goes on, marked as failed.
        ASSERT_TRUE(kes::service::storeEvent(db, event, received));
    }
    void launch(char installation, char profile, char session, std::string const& commit, std::int64_t received) {
        event(installation, profile, session, {{"kind", "launch"}, {"commit", commit}}, received);
    }
    void performance(char installation, char profile, char session, Json const& report, std::int64_t received) {
        event(installation, profile, session, {{"kind", "performance"}, {"report", report}}, received);
    }
    // As the route shows it, every event stored folded in.
    std::string page() {
        // Storing an event does not by itself bring it into the aggregates the page reads, so
        // folding has to come first.
        kes::service::foldPending(db);
        return kes::service::statisticsPage(db);
    }
};

// Three machines, two commits; a report rewritten twice (and an older
// version of it arriving late), an editor run, an adapter no pci.ids knows.
void fill(Statistics& s) {
    // Profiles b and c share a processor, and a and c share a system, so that the charts have
    // something to add up: two machines for "Proc B" and two for "Linux 6.1.0".
    s.profile('a', "Proc <A> & co", {"PCI 0x10de:0x2684"}, 16000, "Linux 6.1.0");
    s.profile('b', "Proc B", {"PCI 0x1002:0x73bf"}, 32000, "Linux 6.5.0", 16);
    s.profile('c', "Proc B", {"PCI 0xabcd:0x1234"}, 8000, "Linux 6.1.0", 1);
    s.launch('1', 'a', '1', oldCommit, t0);
    s.performance('1', 'a', '1', report(20, oneTo(20)), t0 + 10);
    s.launch('1', 'a', '2', newCommit, t0 + 3600);
    s.performance('1', 'a', '2', report(5000, repeated(16.67, 100)), t0 + 3700);
    s.launch('2', 'b', '3', newCommit, t0 + 3800);
    // Session 3 reports 1200, then 2400, then 600 frames. The expected totals keep the one with
    // the most frames, not the last to arrive, so its 70 ms samples must show up nowhere.
    s.performance('2', 'b', '3', report(1200, repeated(30, 10)), t0 + 3900);
    s.performance('2', 'b', '3', report(2400, oneTo(100)), t0 + 4000);
    s.performance('2', 'b', '3', report(600, repeated(70, 10)), t0 + 4050);
    s.launch('3', 'c', '4', newCommit, t0 + 4100);
    // Machine 3 has one session in the editor and one in the game on the same commit. Mixing them
    // would add 10 samples of 50 ms to the figures of the game.
    s.performance('3', 'c', '4', report(10, repeated(50, 10), true), t0 + 4200);
    s.launch('3', 'c', '5', newCommit, t0 + 4300);
    s.performance('3', 'c', '5', report(10, repeated(8, 10)), t0 + 4400);
}

using kes::test::chartRows;
using kes::test::pageSection;
using kes::test::pageSubsection;
using kes::test::pageTotal;
using kes::test::shownNumber;
using kes::test::tableFigures;
using kes::test::tableRows;

std::vector<std::string> times(std::string const& html) {
    std::vector<std::string> out;
    std::regex const time("<time datetime=\"([^\"]+)\">");
    for (std::sregex_iterator t(html.begin(), html.end(), time), end; t != end; ++t) out.push_back((*t)[1].str());
    return out;
}

// The whole commits the rows of a table stand for, top to bottom.
std::vector<std::string> rowCommits(std::string const& html) {
    std::vector<std::string> out;
    // The cell itself shows a shortened commit; the title attribute is where the whole one can be
    // read.
    std::regex const title("<td class=\"code\" title=\"commit ([0-9a-f]+)\"");
    for (std::sregex_iterator t(html.begin(), html.end(), title), end; t != end; ++t) out.push_back((*t)[1].str());
    return out;
}

// Each row of the charts in `html` as its label and the numbers beside it.
std::vector<std::pair<std::string, std::vector<double>>> chartValues(std::string const& html) {
    std::vector<std::pair<std::string, std::vector<double>>> out;
    for (auto const& row : chartRows(html)) out.emplace_back(row.label, row.values);
    return out;
}

// A bar chart as label -> machines, each count read from its bar and checked against its tooltip.
std::map<std::string, double> barCounts(std::string const& html) {
    std::map<std::string, double> out;
    for (auto const& row : chartRows(html)) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.values.size(), 1u);
        // The expectation above does not stop the loop, so a row without exactly one number is
        // skipped before values[0] is read.
        if (row.values.size() != 1) continue;
        auto const count = row.values[0];
        // The count is turned into an integer because std::to_string would write a double as
        // "2.000000". The ending has to be " : 1 machine" or " : 2 machines", singular and plural
        // included.
        EXPECT_TRUE(row.title.ends_with(" : " + std::to_string(static_cast<int>(count)) +
                                        (count > 1 ? " machines" : " machine")))
            << row.title;
        out[row.label] = count;
    }
    return out;
}

using Figures = std::map<std::string, double>;

// Every case of the store and its page runs on both back ends.
class EachBackend : public testing::TestWithParam<Backend> {
protected:
    // Skipping in SetUp keeps the test body from running, with the server's own message as the
    // reason. The back end is compared first, so the SQLite runs never ask for the PostgreSQL
    // server.
    void SetUp() override {
        if (GetParam() == Backend::postgresql && !kes::test::sharedPostgres().unavailable().empty())
            GTEST_SKIP() << kes::test::sharedPostgres().unavailable();
    }
};

} // namespace

// The lambda names each run after its back end, so a failure reads as SQLite or PostgreSQL instead
// of a parameter index.
INSTANTIATE_TEST_SUITE_P(Statistics, EachBackend, testing::Values(Backend::sqlite, Backend::postgresql),
                         [](auto const& info) { return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL"; });

// A percentile is the sample at the rank rounded up. For four samples the median is rank 2, so 20
// ms or bucket 200, and 95 % is rank 3.8, so the fourth, 400. For twenty, 95 % must be exactly
// rank 19; a product slightly above 19 would round up to 20 and give 200 instead of 190.
TEST(StatisticsPage, ReadsPercentilesBackAsTheSamplesRoundedToATenth) {
    struct Case {
        std::string name;
        std::vector<double> samples;
        std::int64_t median, p95, p99;  // buckets: tenths of a millisecond
    };
    auto ramp = oneTo(20);
    // The last cases test the edges of the buckets. 16.65 goes up to 167 while 16.64 becomes 166,
    // which leaves 167 in the middle. 99.96 rounds to 1000, and 250 and 1e300 are held at that
    // same last bucket. A negative time is dropped, leaving nothing to measure and zeros
    // throughout.
    std::vector<Case> const cases = {
        {"60 images/s", repeated(16.67, 50), 167, 167, 167},
        {"four", {10, 20, 30, 40}, 200, 400, 400},
        {"twenty, where 0.95 * 20 is not 19 in floating point", ramp, 100, 190, 200},
        {"one to a hundred", oneTo(100), 500, 950, 990},
        {"halves go up", {16.65, 16.64, 16.65}, 167, 167, 167},
        {"stalls", {250, 1e300, 99.96}, 1000, 1000, 1000},
        {"ignored", {-1}, 0, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const times = kes::service::spread(kes::service::histogram(Json{{"samples", c.samples}}));
        EXPECT_EQ(times.median, c.median);
        EXPECT_EQ(times.p95, c.p95);
        EXPECT_EQ(times.p99, c.p99);
    }
    // No buckets at all is a valid input and gives zero samples.
    EXPECT_EQ(kes::service::spread({}).samples, 0);
}

TEST_P(EachBackend, PageShowsTotalsPeriodAndOneReportPerSession) {
    Statistics s(GetParam());
    fill(s);
    auto const page = s.page();
    EXPECT_EQ(pageTotal(page, "machines"), 3);
    EXPECT_EQ(pageTotal(page, "profils"), 3);
    EXPECT_EQ(pageTotal(page, "lancements"), 5);
    // Seven reports are sent, but three belong to session 3 and count once, which leaves five. The
    // editor's report is included in this total.
    EXPECT_EQ(pageTotal(page, "rapports"), 5);
    // With no report waiting for its launch, the total is absent from the page, not shown as zero.
    EXPECT_FALSE(pageTotal(page, "attente").has_value());
    auto const period = page.substr(page.find("id=\"periode\""));
    // The last event arrives at t0 + 4400 seconds, which is 1 h 13 min 20 s after noon. That time
    // is expected twice, after the first event's.
    EXPECT_EQ(times(period.substr(0, period.find("</p>"))),
              (std::vector<std::string>{"2025-01-31T12:00:00Z", "2025-01-31T13:13:20Z", "2025-01-31T13:13:20Z"}));

    // 100 samples at 16.67, 1 to 100 ms (the rewritten report), 10 at 8 ms.
    auto const versions = pageSection(page, "Temps d’image par version du jeu");
    // Sessions 2 to 5 launch this commit, but session 4 ran in the editor, so four launches go
    // with three reports and 5000 + 2400 + 10 images. Of the 210 times in order, rank 105 falls
    // among the hundred at 16.7, rank 200 is 90 and rank 208 is 98.
    EXPECT_EQ(tableFigures(versions, newCommit.substr(0, 12)),
              (Figures{{"lancements", 4}, {"rapports", 3}, {"images", 7410}, {"temps mesurés", 210},
                       {"médiane", 16.7}, {"95 %", 90}, {"99 %", 98}}));
    EXPECT_EQ(tableFigures(versions, oldCommit.substr(0, 12)),
              (Figures{{"lancements", 1}, {"rapports", 1}, {"images", 20}, {"temps mesurés", 20},
                       {"médiane", 10}, {"95 %", 19}, {"99 %", 20}}));
    // Newest commit first, each row titled with the whole commit, and the
    // chart beside the table shows the same percentiles.
    EXPECT_EQ(rowCommits(versions), (std::vector<std::string>{newCommit, oldCommit}));
    // A vector of pairs, not a map, so the order of the chart's rows is compared as well.
    EXPECT_EQ(chartValues(versions), (std::vector<std::pair<std::string, std::vector<double>>>{
                                         {newCommit.substr(0, 12), {16.7, 90, 98}},
                                         {oldCommit.substr(0, 12), {10, 19, 20}}}));

    auto const editor = pageSection(page, "Sessions dans l’éditeur");
    // The editor table has no launches column, so the comparison of whole maps would also fail if
    // one appeared.
    EXPECT_EQ(tableFigures(editor, newCommit.substr(0, 12)),
              (Figures{{"rapports", 1}, {"images", 10}, {"temps mesurés", 10}, {"médiane", 50}, {"95 %", 50},
                       {"99 %", 50}}));
    // No figures means no row: a commit without an editor session is left out of this table.
    EXPECT_TRUE(tableFigures(editor, oldCommit.substr(0, 12)).empty());
}

TEST_P(EachBackend, PageNamesGraphicsAdaptersAndSplitsTheLatestCommitByThem) {
    Statistics s(GetParam());
    fill(s);
    auto const page = s.page();
    auto const adapters = pageSection(page, "Temps d’image par adaptateur graphique");
    EXPECT_NE(adapters.find(newCommit.substr(0, 12)), std::string::npos);
    struct Case {
        std::string label;
        Figures figures;
    };
    // Only the newest commit is split. The first adapter also ran the old commit in session 1, and
    // those 20 samples must not raise its count above 100.
    std::vector<Case> const cases = {
        {"NVIDIA GeForce RTX 4090",
         {{"rapports", 1}, {"images", 5000}, {"temps mesurés", 100}, {"médiane", 16.7}, {"95 %", 16.7}, {"99 %", 16.7}}},
        {"AMD Radeon RX 6800/6800 XT / 6900 XT",
         {{"rapports", 1}, {"images", 2400}, {"temps mesurés", 100}, {"médiane", 50}, {"95 %", 95}, {"99 %", 99}}},
        // Unknown to pci.ids; its editor run is not counted here.
        {"PCI 0xabcd:0x1234",
         {{"rapports", 1}, {"images", 10}, {"temps mesurés", 10}, {"médiane", 8}, {"95 %", 8}, {"99 %", 8}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tableFigures(adapters, c.label), c.figures);
    }
    // The loop finds the rows it expects but would miss a surplus one; the row count, one more
    // than the adapters, catches it.
    EXPECT_EQ(tableRows(adapters).size(), cases.size() + 1);

    auto const machines = pageSection(page, "Machines");
    using Counts = std::map<std::string, double>;
    // The label comes back here with its plain < and &, while the last check of this test makes
    // sure that the raw page never contains "<A>".
    EXPECT_EQ(barCounts(pageSubsection(machines, "Processeurs")), (Counts{{"Proc <A> & co", 1}, {"Proc B", 2}}));
    EXPECT_EQ(barCounts(pageSubsection(machines, "Systèmes")), (Counts{{"Linux 6.1.0", 2}, {"Linux 6.5.0", 1}}));
    // By number, fewest first.
    auto const cores = pageSubsection(machines, "Cœurs logiques");
    // A map sorts its labels as text, so this checks only the counts; the vector below checks the
    // order, where "16 cœurs" must come after "8 cœurs".
    EXPECT_EQ(barCounts(cores), (Counts{{"1 cœur", 1}, {"8 cœurs", 1}, {"16 cœurs", 1}}));
    std::vector<std::string> coreLabels;
    for (auto const& row : chartRows(cores)) coreLabels.push_back(row.label);
    EXPECT_EQ(coreLabels, (std::vector<std::string>{"1 cœur", "8 cœurs", "16 cœurs"}));
    // 16000, 32000 and 8000 MiB, in whole GiB.
    std::map<double, double> memory;
    // In GiB these are 15.6, 31.25 and 7.8, rounded to the nearest: 16, 31 and 8. A label without
    // a readable number lands under -1, so it fails the comparison instead of vanishing.
    for (auto const& [label, count] : barCounts(pageSubsection(machines, "Mémoire")))
        memory[shownNumber(label).value_or(-1)] = count;
    EXPECT_EQ(memory, (std::map<double, double>{{8, 1}, {16, 1}, {31, 1}}));
    // Adapters by their short names, each id and full name in the tooltip;
    // the one pci.ids does not know keeps its id.
    auto const adapterBars = pageSubsection(machines, "Adaptateurs graphiques");
    // The chart cuts a long name short with an ellipsis, unlike the table above, which shows the
    // whole of it.
    EXPECT_EQ(barCounts(adapterBars),
              (Counts{{"AMD Radeon RX 6800/6800 X…", 1}, {"NVIDIA GeForce RTX 4090", 1}, {"PCI 0xabcd:0x1234", 1}}));
    std::vector<std::string> tooltips;
    for (auto const& row : chartRows(adapterBars)) tooltips.push_back(row.title);
    EXPECT_EQ(tooltips, (std::vector<std::string>{
                            "PCI 0x1002:0x73bf — Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT "
                            "/ 6900 XT] : 1 machine",
                            "PCI 0x10de:0x2684 — NVIDIA Corporation AD102 [GeForce RTX 4090] : 1 machine",
                            "PCI 0xabcd:0x1234 : 1 machine"}));
    EXPECT_EQ(page.find("<A>"), std::string::npos);
}

TEST_P(EachBackend, PageSaysSoWhenThereIsNothingYet) {
    Statistics s(GetParam());
    auto const page = s.page();
    // Unlike the waiting reports, these totals are shown even at zero.
    EXPECT_EQ(pageTotal(page, "machines"), 0);
    EXPECT_EQ(pageTotal(page, "rapports"), 0);
    EXPECT_NE(page.find("Aucun évènement reçu pour l’instant."), std::string::npos);
    EXPECT_NE(pageSection(page, "Temps d’image par version du jeu").find("Aucun temps d’image pour l’instant."),
              std::string::npos);
    EXPECT_TRUE(times(page).empty());
    EXPECT_TRUE(tableRows(page).empty());
    EXPECT_TRUE(chartRows(page).empty());
}

TEST_P(EachBackend, StoreReportsWaitForTheirLaunchUnlessTheyNameTheirCommit) {
    Statistics s(GetParam());
    s.profile('a', "Proc", {"PCI 0x10de:0x2684"}, 16000, "Linux");
    // This session has no launch yet and its report names no commit, so there is nothing to count
    // it under: it must wait.
    s.performance('1', 'a', '1', report(4, {10, 20, 30, 40}), t0);
    auto named = report(4, {10, 20, 30, 40});
    named["commit"] = oldCommit;
    s.performance('1', 'a', '2', named, t0 + 1);
    auto page = s.page();
    EXPECT_EQ(pageTotal(page, "attente"), 1);
    // If the row or the column is missing, indexing the returned map gives 0, so the check fails
    // without crashing.
    EXPECT_EQ(tableFigures(pageSection(page, "Temps d’image par version du jeu"), oldCommit.substr(0, 12))["rapports"], 1);
    // The launch wins over the report's own commit.
    s.launch('1', 'a', '1', newCommit, t0 + 2);
    // This report was already counted under the old commit. The late launch has to move it, not
    // count it a second time.
    s.launch('1', 'a', '2', newCommit, t0 + 3);
    page = s.page();
    EXPECT_FALSE(pageTotal(page, "attente").has_value());
    auto const versions = pageSection(page, "Temps d’image par version du jeu");
    // Both reports have the same four samples, so there are eight times: rank 4 is 20, and ranks
    // 7.6 and 7.92 round up to the eighth, 40.
    EXPECT_EQ(tableFigures(versions, newCommit.substr(0, 12)),
              (Figures{{"lancements", 2}, {"rapports", 2}, {"images", 8}, {"temps mesurés", 8}, {"médiane", 20},
                       {"95 %", 40}, {"99 %", 40}}));
    // Once its only report has moved away, the old commit has no row left at all.
    EXPECT_EQ(tableFigures(versions, oldCommit.substr(0, 12)), (Figures{}));
}

// PostgreSQL folds events in batches, some while others are still being
// stored: a session's reports interleaved with hundreds of other events, so
// that a newer report takes an older one's place across batches, must come
// out as SQLite folds them one by one.
TEST(StatisticsStore, PostgreSQLFoldsInBatchesToTheSamePageAsSQLite) {
    if (!kes::test::sharedPostgres().unavailable().empty()) GTEST_SKIP() << kes::test::sharedPostgres().unavailable();
    Statistics sqlite, postgres(Backend::postgresql);
    for (auto* s : {&sqlite, &postgres}) {
        s->profile('a', "Proc A", {"PCI 0x10de:0x2684"}, 16000, "Linux 6.1.0");
        s->profile('b', "Proc B", {"PCI 0x1002:0x73bf", "PCI 0x8086:0x46a6"}, 32000, "Linux 6.5.0");
    }
    // The seed is fixed and the numbers are cut down with a plain modulo. The standard fixes the
    // output of mt19937 but not of its distributions, so the same events come out on every
    // platform.
    std::mt19937 random(11);
    // For each session, its events in the order they are sent, each with the profile it names.
    std::vector<std::vector<std::pair<Json, std::string>>> sessions(160);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        auto& sent = sessions[i];
        bool const editor = i % 9 == 0;
        Json const launch = {{"kind", "launch"}, {"commit", i % 3 == 0 ? oldCommit : newCommit}};
        std::vector<Json> reports;
        for (std::int64_t v = 0, frames = 0, n = 1 + random() % 3; v < n; ++v) {
            std::vector<double> samples;
            for (int k = 0; k < 12; ++k) samples.push_back(8 + static_cast<double>(random() % 400) / 10);
            // The count grows from one report of a session to the next, by 12 to 61 frames, so a
            // later version can be told from an earlier one whatever order they arrive in.
            frames += 12 + random() % 50;
            reports.push_back({{"kind", "performance"}, {"report", report(frames, samples, editor)}});
        }
        std::string const profile = hex(i % 2 ? 'a' : 'b');
        bool const early = i % 10 == 4;  // a report before its launch
        if (!early) sent.emplace_back(launch, profile);
        for (auto const& r : reports) sent.emplace_back(r, profile);
        // The last two entries are both reports here: there are at least two, and an early
        // session's launch is added only further down. Moving that line up would swap a launch
        // instead.
        if (reports.size() > 1 && i % 7 == 0) std::swap(sent[sent.size() - 1], sent[sent.size() - 2]);  // late
        // This copies whatever is last after the swap. For session 77, if it has several reports,
        // it is thus the older version that is sent twice.
        if (i % 11 == 0) sent.push_back(sent.back());  // sent again
        if (early) sent.emplace_back(launch, profile);
    }
    // Room for 64 hexadecimal digits and the closing zero. Sessions count from 1, so no id is all
    // zeros.
    char id[65];
    std::int64_t received = t0;
    // Each round sends one event of each session that still has one, so a session's first and
    // second events lie 160 apart. Six rounds are enough: a session has at most a launch, three
    // reports and one repeat.
    for (std::size_t round = 0; round < 6; ++round)
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            if (round >= sessions[i].size()) continue;
            std::snprintf(id, sizeof id, "%064zx", i + 1);
            auto const& [event, profile] = sessions[i][round];
            // Both stores get the same event at the same time, and each event has its own second,
            // so differences between the pages can come only from the folding.
            for (auto* s : {&sqlite, &postgres}) s->event(hex('1' + i % 5), profile, id, event, received);
            ++received;
        }
    // The whole HTML is compared, times and order of rows included, not just selected figures.
    EXPECT_EQ(postgres.page(), sqlite.page());
    EXPECT_TRUE(pageTotal(sqlite.page(), "rapports").has_value());
}

// Events that arrive together on PostgreSQL go in one statement: one sent
// twice, one of an unknown profile and a launch with its own report among them.
TEST(StatisticsStore, EventsStoredTogetherAreAcceptedOneByOne) {
    if (!kes::test::sharedPostgres().unavailable().empty()) GTEST_SKIP() << kes::test::sharedPostgres().unavailable();
    Statistics sqlite, postgres(Backend::postgresql);
    for (auto* s : {&sqlite, &postgres}) s->profile('a', "Proc A", {"PCI 0x10de:0x2684"}, 16000, "Linux 6.1.0");
    std::vector<Json> events;
    // Completes an event as Statistics::event does, id last, but collects it so that all of them
    // can be handed over in one call.
    auto const add = [&](char profile, char session, Json event) {
        event["installation"] = hex('1');
        event["profileHash"] = hex(profile);
        event["session"] = hex(session);
        event["schema"] = 1;
        event["id"] = kes::updates::sha256Text(event.dump(-1, ' ', true));
        events.push_back(event);
    };
    add('a', '1', {{"kind", "performance"}, {"report", report(30, repeated(16.67, 30))}});
    add('a', '1', {{"kind", "launch"}, {"commit", newCommit}});
    add('a', '2', {{"kind", "launch"}, {"commit", oldCommit}});
    // No profile b was stored, so this one must be refused without taking its neighbours with it.
    add('b', '3', {{"kind", "launch"}, {"commit", newCommit}});
    add('a', '2', {{"kind", "performance"}, {"report", report(12, repeated(40, 12))}});
    events.push_back(events.back());
    // Each kept as it was sent, whatever its layout.
    std::vector<std::string> texts;
    // The indent grows with the index, so no two events share a layout. The repeated event at the
    // end has the same id as the one before it but another text, which shows below which of the
    // two was kept.
    for (auto const& event : events) texts.push_back(event.dump(static_cast<int>(texts.size())));
    std::vector<kes::service::Incoming> together;
    // Each entry only points to its event and text. Both vectors must be complete by now, as
    // adding to them could move their elements.
    for (std::size_t i = 0; i < events.size(); ++i) together.push_back({&events[i], t0, &texts[i]});
    // One answer for each event, in the order given. The repeat counts as accepted although
    // nothing new is stored for it.
    EXPECT_EQ(kes::service::storeEvents(postgres.db, together), (std::vector<bool>{true, true, true, false, true, true}));
    // The results are not checked here, since the event of the unknown profile is among these too;
    // the comparisons below cover the outcome.
    for (std::size_t i = 0; i < events.size(); ++i) kes::service::storeEvent(sqlite.db, events[i], t0, &texts[i]);
    EXPECT_EQ(postgres.page(), sqlite.page());
    EXPECT_EQ(pageTotal(postgres.page(), "rapports"), 2);
    for (auto* s : {&sqlite, &postgres}) {
        std::vector<std::string> stored;
        kes::service::Query documents(s->db, "SELECT document FROM events ORDER BY rowid");
        while (documents.step()) stored.push_back(documents.text(0));
        // The refused event and the repeat are absent, and the text kept for the repeated one is
        // the first that arrived.
        EXPECT_EQ(stored, (std::vector<std::string>{texts[0], texts[1], texts[2], texts[4]}));
    }
}

TEST(StatisticsStore, RebuildsTheAggregatesOfAnOlderDatabaseFromItsEvents) {
    std::string before;
    // The copy needs a directory of its own, because the one inside Statistics goes away with the
    // block below.
    TempDir keep;
    auto const file = keep / "telemetry.sqlite3";
    {
        Statistics s;
        fill(s);
        before = s.page();
        // The connection is given up before the copy, so that the file is not copied while a
        // database still has it open.
        s.db = {};
        fs::copy_file(s.file, file);
    }
    {
        // The earlier layout: frame times per commit only, pending frames, and
        // every version of a report counted.
        auto db = kes::service::openDatabase(file);
        // The events stay untouched, as they are what the rebuild reads. The raised report counts
        // are deliberately wrong and must not survive, and version 0 marks the file as the earlier
        // layout.
        kes::service::execute(db, R"(
DROP TABLE sessions; DROP TABLE runs; DROP TABLE frame_times; DROP TABLE adapter_runs; DROP TABLE adapter_frame_times;
CREATE TABLE frame_times (game_commit TEXT NOT NULL, bucket INTEGER NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY (game_commit, bucket));
CREATE TABLE pending_frames (session TEXT NOT NULL, bucket INTEGER NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY (session, bucket));
UPDATE commits SET reports = reports + 2;
PRAGMA user_version = 0;)");
    }
    auto db = kes::service::openStatistics(file);
    // The page is asked for directly, without foldPending, so opening the store must already have
    // rebuilt every aggregate from the events.
    EXPECT_EQ(kes::service::statisticsPage(db), before);
    kes::service::Query pending(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'pending_frames'");
    ASSERT_TRUE(pending.step());
    // The rebuild must also remove the table that only the earlier layout had.
    EXPECT_EQ(pending.integer(0), 0);
}

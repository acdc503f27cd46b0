// The statistics page and the aggregates under it, from small databases built
// with the store's own functions: numbers read back from the HTML, adapter
// names, the period, escaping, and the rebuild of an older database.
#include "page_text.h"
#include "process.h"
#include "service/statistics_page.h"
#include "service/statistics_store.h"
#include "updater.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

namespace fs = std::filesystem;
using kes::service::Json;
using kes::test::TempDir;

namespace {

constexpr std::int64_t t0 = 1738324800;  // 2025-01-31T12:00:00Z
std::string const oldCommit(40, '1'), newCommit(40, '2');

std::string hex(char c) { return std::string(64, c); }

// What a game's report says, with its samples as given.
Json report(std::int64_t frames, std::vector<double> const& samples, bool editor = false) {
    return {{"schema", 1}, {"samples", samples}, {"frames", frames}, {"editor", editor}, {"renderer", "opengl"}};
}

std::vector<double> repeated(double ms, int n) { return std::vector<double>(n, ms); }
std::vector<double> oneTo(int n) {
    std::vector<double> out;
    for (int i = 1; i <= n; ++i) out.push_back(i);
    return out;
}

struct Statistics {
    TempDir dir;
    fs::path file = dir / "telemetry.sqlite3";
    kes::service::Database db = kes::service::openStatistics(file);

    void profile(char hash, std::string const& cpu, Json gpus, std::int64_t ram, std::string const& os) {
        kes::service::storeProfile(db.get(), hex(hash),
                                   {{"cpu", cpu}, {"gpus", gpus}, {"logicalCores", 8}, {"os", os}, {"ramMiB", ram}},
                                   t0);
    }
    // As the launcher completes an event: its id is the digest of the rest.
    void event(char installation, char profile, char session, Json event, std::int64_t received) {
        event["installation"] = hex(installation);
        event["profileHash"] = hex(profile);
        event["session"] = hex(session);
        event["schema"] = 1;
        event["id"] = kes::updates::sha256Text(event.dump(-1, ' ', true));
        ASSERT_TRUE(kes::service::storeEvent(db.get(), event, received));
    }
    void launch(char installation, char profile, char session, std::string const& commit, std::int64_t received) {
        event(installation, profile, session, {{"kind", "launch"}, {"commit", commit}}, received);
    }
    void performance(char installation, char profile, char session, Json const& report, std::int64_t received) {
        event(installation, profile, session, {{"kind", "performance"}, {"report", report}}, received);
    }
    std::string page() { return kes::service::statisticsPage(db.get()); }
};

// Three machines, two commits; a report rewritten twice (and an older
// version of it arriving late), an editor run, an adapter no pci.ids knows.
void fill(Statistics& s) {
    s.profile('a', "Proc <A> & co", {"PCI 0x10de:0x2684"}, 16000, "Linux 6.1.0");
    s.profile('b', "Proc B", {"PCI 0x1002:0x73bf"}, 32000, "Linux 6.5.0");
    s.profile('c', "Proc B", {"PCI 0xabcd:0x1234"}, 8000, "Linux 6.1.0");
    s.launch('1', 'a', '1', oldCommit, t0);
    s.performance('1', 'a', '1', report(20, oneTo(20)), t0 + 10);
    s.launch('1', 'a', '2', newCommit, t0 + 3600);
    s.performance('1', 'a', '2', report(5000, repeated(16.67, 100)), t0 + 3700);
    s.launch('2', 'b', '3', newCommit, t0 + 3800);
    s.performance('2', 'b', '3', report(1200, repeated(30, 10)), t0 + 3900);
    s.performance('2', 'b', '3', report(2400, oneTo(100)), t0 + 4000);
    s.performance('2', 'b', '3', report(600, repeated(70, 10)), t0 + 4050);
    s.launch('3', 'c', '4', newCommit, t0 + 4100);
    s.performance('3', 'c', '4', report(10, repeated(50, 10), true), t0 + 4200);
    s.launch('3', 'c', '5', newCommit, t0 + 4300);
    s.performance('3', 'c', '5', report(10, repeated(8, 10)), t0 + 4400);
}

using kes::test::pageSection;
using kes::test::tableRows;

// A table row as column name -> number (the leading number of its text).
std::map<std::string, double> rowOf(std::string const& html, std::string const& first) {
    auto const rows = tableRows(html);
    std::map<std::string, double> out;
    if (rows.empty()) return out;
    for (auto const& row : rows) {
        if (row.empty() || row[0] != first) continue;
        // Numbers and durations only; dates and dashes are left out.
        std::regex const number("(≥ )?([0-9]+(\\.[0-9]+)?)( ms)?");
        for (std::size_t i = 1; i < row.size() && i < rows[0].size(); ++i) {
            std::smatch match;
            if (std::regex_match(row[i], match, number)) out[rows[0][i]] = std::stod(match[2].str());
        }
    }
    return out;
}

std::vector<std::string> times(std::string const& html) {
    std::vector<std::string> out;
    std::regex const time("<time datetime=\"([^\"]+)\">");
    for (std::sregex_iterator t(html.begin(), html.end(), time), end; t != end; ++t) out.push_back((*t)[1].str());
    return out;
}

std::int64_t total(std::string const& page, std::string const& id) {
    std::smatch match;
    if (!std::regex_search(page, match, std::regex("<li id=\"" + id + "\"><b>([0-9]+)</b>"))) return -1;
    return std::stoll(match[1].str());
}

using Figures = std::map<std::string, double>;

} // namespace

TEST(StatisticsPage, ReadsPercentilesBackAsTheSamplesRoundedToATenth) {
    struct Case {
        std::string name;
        std::vector<double> samples;
        std::int64_t median, p95, p99;  // buckets: tenths of a millisecond
    };
    auto ramp = oneTo(20);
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
    EXPECT_EQ(kes::service::spread({}).samples, 0);
}

TEST(StatisticsPage, ShowsTotalsPeriodAndOneReportPerSession) {
    Statistics s;
    fill(s);
    auto const page = s.page();
    EXPECT_EQ(total(page, "machines"), 3);
    EXPECT_EQ(total(page, "profils"), 3);
    EXPECT_EQ(total(page, "lancements"), 5);
    EXPECT_EQ(total(page, "rapports"), 5);
    EXPECT_EQ(total(page, "attente"), -1);
    auto const period = page.substr(page.find("id=\"periode\""));
    EXPECT_EQ(times(period.substr(0, period.find("</p>"))),
              (std::vector<std::string>{"2025-01-31T12:00:00Z", "2025-01-31T13:13:20Z", "2025-01-31T13:13:20Z"}));

    // 100 samples at 16.67, 1 to 100 ms (the rewritten report), 10 at 8 ms.
    auto const versions = pageSection(page, "Temps d’image par version du jeu");
    EXPECT_EQ(rowOf(versions, newCommit.substr(0, 12)),
              (Figures{{"lancements", 4}, {"rapports", 3}, {"images", 7410}, {"temps mesurés", 210},
                       {"médiane", 16.7}, {"95 %", 90}, {"99 %", 98}}));
    EXPECT_EQ(rowOf(versions, oldCommit.substr(0, 12)),
              (Figures{{"lancements", 1}, {"rapports", 1}, {"images", 20}, {"temps mesurés", 20},
                       {"médiane", 10}, {"95 %", 19}, {"99 %", 20}}));
    // Newest commit first, each row titled with the whole commit.
    EXPECT_LT(versions.find(newCommit), versions.find(oldCommit));
    EXPECT_NE(versions.find("<svg"), std::string::npos);

    auto const editor = pageSection(page, "Sessions dans l’éditeur");
    EXPECT_EQ(rowOf(editor, newCommit.substr(0, 12)),
              (Figures{{"rapports", 1}, {"images", 10}, {"temps mesurés", 10}, {"médiane", 50}, {"95 %", 50},
                       {"99 %", 50}}));
    EXPECT_TRUE(rowOf(editor, oldCommit.substr(0, 12)).empty());
}

TEST(StatisticsPage, NamesGraphicsAdaptersAndSplitsTheLatestCommitByThem) {
    Statistics s;
    fill(s);
    auto const page = s.page();
    auto const adapters = pageSection(page, "Temps d’image par adaptateur graphique");
    EXPECT_NE(adapters.find(newCommit.substr(0, 12)), std::string::npos);
    struct Case {
        std::string label;
        Figures figures;
    };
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
        EXPECT_EQ(rowOf(adapters, c.label), c.figures);
    }
    EXPECT_EQ(tableRows(adapters).size(), cases.size() + 1);

    auto const machines = pageSection(page, "Machines");
    for (std::string const expected :
         {">NVIDIA GeForce RTX 4090<", ">PCI 0xabcd:0x1234<",
          "PCI 0x10de:0x2684 — NVIDIA Corporation AD102 [GeForce RTX 4090]",
          "PCI 0x1002:0x73bf — Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",
          ">Proc &lt;A&gt; &amp; co<", ">16 Gio<",
          ">31 Gio<", ">8 Gio<", ">Linux 6.1.0<"})
        EXPECT_NE(machines.find(expected), std::string::npos) << expected;
    EXPECT_EQ(page.find("<A>"), std::string::npos);
}

TEST(StatisticsPage, SaysSoWhenThereIsNothingYet) {
    Statistics s;
    auto const page = s.page();
    EXPECT_EQ(total(page, "machines"), 0);
    EXPECT_EQ(total(page, "rapports"), 0);
    EXPECT_NE(page.find("Aucun évènement reçu pour l’instant."), std::string::npos);
    EXPECT_NE(pageSection(page, "Temps d’image par version du jeu").find("Aucun temps d’image pour l’instant."),
              std::string::npos);
    EXPECT_EQ(page.find("<time"), std::string::npos);
    EXPECT_EQ(page.find("<table"), std::string::npos);
}

TEST(StatisticsStore, ReportsWaitForTheirLaunchUnlessTheyNameTheirCommit) {
    Statistics s;
    s.profile('a', "Proc", {"PCI 0x10de:0x2684"}, 16000, "Linux");
    s.performance('1', 'a', '1', report(4, {10, 20, 30, 40}), t0);
    auto named = report(4, {10, 20, 30, 40});
    named["commit"] = oldCommit;
    s.performance('1', 'a', '2', named, t0 + 1);
    auto page = s.page();
    EXPECT_EQ(total(page, "attente"), 1);
    EXPECT_EQ(rowOf(pageSection(page, "Temps d’image par version du jeu"), oldCommit.substr(0, 12))["rapports"], 1);
    // The launch wins over the report's own commit.
    s.launch('1', 'a', '1', newCommit, t0 + 2);
    s.launch('1', 'a', '2', newCommit, t0 + 3);
    page = s.page();
    EXPECT_EQ(total(page, "attente"), -1);
    auto const versions = pageSection(page, "Temps d’image par version du jeu");
    EXPECT_EQ(rowOf(versions, newCommit.substr(0, 12)),
              (Figures{{"lancements", 2}, {"rapports", 2}, {"images", 8}, {"temps mesurés", 8}, {"médiane", 20},
                       {"95 %", 40}, {"99 %", 40}}));
    EXPECT_EQ(rowOf(versions, oldCommit.substr(0, 12)), (Figures{}));
}

TEST(StatisticsStore, RebuildsTheAggregatesOfAnOlderDatabaseFromItsEvents) {
    std::string before;
    TempDir keep;
    auto const file = keep / "telemetry.sqlite3";
    {
        Statistics s;
        fill(s);
        before = s.page();
        s.db.reset();
        fs::copy_file(s.file, file);
    }
    {
        // The earlier layout: frame times per commit only, pending frames, and
        // every version of a report counted.
        auto db = kes::service::openDatabase(file);
        kes::service::execute(db.get(), R"(
DROP TABLE sessions; DROP TABLE runs; DROP TABLE frame_times; DROP TABLE adapter_runs; DROP TABLE adapter_frame_times;
CREATE TABLE frame_times (game_commit TEXT NOT NULL, bucket INTEGER NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY (game_commit, bucket));
CREATE TABLE pending_frames (session TEXT NOT NULL, bucket INTEGER NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY (session, bucket));
UPDATE commits SET reports = reports + 2;
PRAGMA user_version = 0;)");
    }
    auto db = kes::service::openStatistics(file);
    EXPECT_EQ(kes::service::statisticsPage(db.get()), before);
    kes::service::Query pending(db.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'pending_frames'");
    ASSERT_TRUE(pending.step());
    EXPECT_EQ(pending.integer(0), 0);
}

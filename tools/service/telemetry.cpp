#include "telemetry.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace kes::service {
namespace {

constexpr std::size_t bodyLimit = 65536;
// Frame times are counted in 0.1 ms buckets; the last one takes everything
// from 100 ms up, which is a stall whatever its exact length.
constexpr std::int64_t bucketsPerMs = 10;
constexpr std::int64_t lastBucket = 1000;
constexpr int chartRows = 12;

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

// ------------------------------------------------------------------ SQLite

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

void execute(sqlite3* db, char const* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        fail(text);
    }
}

// A prepared statement whose parameters are bound in order.
class Query {
public:
    Query(sqlite3* db, char const* sql) : db(db) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
        statement.reset(raw);
    }
    Query& bind(std::string const& text) {
        check(sqlite3_bind_text(statement.get(), ++bound, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Query& bind(std::optional<std::string> const& text) {
        if (text) return bind(*text);
        check(sqlite3_bind_null(statement.get(), ++bound));
        return *this;
    }
    Query& bind(std::int64_t value) {
        check(sqlite3_bind_int64(statement.get(), ++bound, value));
        return *this;
    }
    // True while a row is available.
    bool step() {
        int const status = sqlite3_step(statement.get());
        if (status == SQLITE_ROW) return true;
        if (status != SQLITE_DONE) fail(sqlite3_errmsg(db));
        return false;
    }
    void run() {
        while (step()) {
        }
    }
    void reset() {
        sqlite3_reset(statement.get());
        sqlite3_clear_bindings(statement.get());
        bound = 0;
    }
    std::string text(int column) const {
        auto const* bytes = sqlite3_column_text(statement.get(), column);
        return bytes ? std::string(reinterpret_cast<char const*>(bytes), sqlite3_column_bytes(statement.get(), column))
                     : std::string();
    }
    bool null(int column) const { return sqlite3_column_type(statement.get(), column) == SQLITE_NULL; }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement.get(), column); }

private:
    void check(int status) {
        if (status != SQLITE_OK) fail(sqlite3_errmsg(db));
    }
    sqlite3* db;
    std::unique_ptr<sqlite3_stmt, Finalize> statement;
    int bound = 0;
};

// Rolled back unless committed, so a failure leaves no half-stored event.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db(db) { execute(db, "BEGIN IMMEDIATE"); }
    Transaction(Transaction const&) = delete;
    Transaction& operator=(Transaction const&) = delete;
    ~Transaction() {
        if (db) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        execute(db, "COMMIT");
        db = nullptr;
    }

private:
    sqlite3* db;
};

// events keeps every document as it arrived; the other tables are aggregates
// maintained on arrival so that the statistics page never scans the events.
constexpr char schema[] = R"(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS profiles (
  hash TEXT PRIMARY KEY, cpu TEXT NOT NULL, os TEXT NOT NULL, ram_mib INTEGER NOT NULL,
  logical_cores INTEGER NOT NULL, document TEXT NOT NULL, received INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS profile_gpus (
  hash TEXT NOT NULL, gpu TEXT NOT NULL, PRIMARY KEY (hash, gpu));
CREATE TABLE IF NOT EXISTS events (
  id TEXT PRIMARY KEY, kind TEXT NOT NULL, installation TEXT NOT NULL, profile_hash TEXT NOT NULL,
  session TEXT NOT NULL, game_commit TEXT, received INTEGER NOT NULL, document TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_session ON events (session, kind);
CREATE TABLE IF NOT EXISTS machines (
  installation TEXT NOT NULL, profile_hash TEXT NOT NULL, PRIMARY KEY (installation, profile_hash));
CREATE INDEX IF NOT EXISTS machines_by_profile ON machines (profile_hash);
CREATE TABLE IF NOT EXISTS commits (
  game_commit TEXT PRIMARY KEY, launches INTEGER NOT NULL DEFAULT 0, reports INTEGER NOT NULL DEFAULT 0,
  frames INTEGER NOT NULL DEFAULT 0, last_seen INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS commits_by_time ON commits (last_seen);
CREATE TABLE IF NOT EXISTS frame_times (
  game_commit TEXT NOT NULL, bucket INTEGER NOT NULL, count INTEGER NOT NULL, PRIMARY KEY (game_commit, bucket));
CREATE TABLE IF NOT EXISTS pending_frames (
  session TEXT NOT NULL, bucket INTEGER NOT NULL, count INTEGER NOT NULL, PRIMARY KEY (session, bucket));
)";

struct Store {
    std::mutex mutex;
    Database db;
};

std::shared_ptr<Store> openStore(fs::path const& directory) {
    fs::create_directories(directory);
    auto store = std::make_shared<Store>();
    sqlite3* raw = nullptr;
    int const status = sqlite3_open_v2((directory / "telemetry.sqlite3").c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    store->db.reset(raw);
    if (status != SQLITE_OK) fail(raw ? sqlite3_errmsg(raw) : "SQLite indisponible.");
    // Tests and tools may read while the service writes.
    sqlite3_busy_timeout(raw, 5000);
    execute(raw, schema);
    return store;
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ------------------------------------------------------------ validation

bool hex(Json const& value, std::size_t length) {
    if (!value.is_string()) return false;
    auto const& text = value.get_ref<std::string const&>();
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool member(Json const& object, char const* key, bool (Json::*test)() const noexcept) {
    auto const found = object.find(key);
    return found != object.end() && ((*found).*test)();
}

bool validProfile(Json const& profile) {
    if (!profile.is_object() || !member(profile, "cpu", &Json::is_string) || !member(profile, "os", &Json::is_string) ||
        !member(profile, "ramMiB", &Json::is_number_integer) ||
        !member(profile, "logicalCores", &Json::is_number_integer) || !member(profile, "gpus", &Json::is_array))
        return false;
    auto const& gpus = profile.at("gpus");
    return std::all_of(gpus.begin(), gpus.end(), [](Json const& gpu) { return gpu.is_string(); });
}

bool validEvent(Json const& event) {
    if (!event.is_object()) return false;
    auto const schema = event.find("schema");
    if (schema == event.end() || !schema->is_number_integer() || *schema != 1) return false;
    for (auto const* key : {"id", "installation", "profileHash", "session"})
        if (!event.contains(key) || !hex(event.at(key), 64)) return false;
    auto const kind = event.value("kind", Json()).is_string() ? event.at("kind").get<std::string>() : "";
    if (kind == "launch") return member(event, "commit", &Json::is_string);
    if (kind == "performance") return member(event, "report", &Json::is_object);
    return false;
}

// --------------------------------------------------------------- storing

bool knownProfile(sqlite3* db, std::string const& hash) {
    return Query(db, "SELECT 1 FROM profiles WHERE hash = ?").bind(hash).step();
}

void storeProfile(sqlite3* db, std::string const& hash, Json const& profile) {
    Transaction transaction(db);
    Query insert(db, "INSERT OR IGNORE INTO profiles (hash, cpu, os, ram_mib, logical_cores, document, received) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(hash)
        .bind(profile.at("cpu").get<std::string>())
        .bind(profile.at("os").get<std::string>())
        .bind(profile.at("ramMiB").get<std::int64_t>())
        .bind(profile.at("logicalCores").get<std::int64_t>())
        .bind(profile.dump())
        .bind(now())
        .run();
    if (sqlite3_changes(db) == 1) {
        Query gpu(db, "INSERT OR IGNORE INTO profile_gpus (hash, gpu) VALUES (?, ?)");
        for (auto const& name : profile.at("gpus")) {
            gpu.reset();
            gpu.bind(hash).bind(name.get<std::string>()).run();
        }
    }
    transaction.commit();
}

// Frame times in ms (numbers only; anything else in "samples" is ignored).
std::map<std::int64_t, std::int64_t> histogram(Json const& report) {
    std::map<std::int64_t, std::int64_t> buckets;
    auto const samples = report.find("samples");
    if (samples == report.end() || !samples->is_array()) return buckets;
    for (auto const& sample : *samples) {
        if (!sample.is_number()) continue;
        double const ms = sample.get<double>();
        if (!(ms >= 0) || !std::isfinite(ms)) continue;
        ++buckets[std::min(lastBucket, static_cast<std::int64_t>(ms * bucketsPerMs))];
    }
    return buckets;
}

void addFrames(sqlite3* db, char const* sql, std::string const& key, std::map<std::int64_t, std::int64_t> const& buckets) {
    Query add(db, sql);
    for (auto const& [bucket, count] : buckets) {
        add.reset();
        add.bind(key).bind(bucket).bind(count).run();
    }
}

constexpr char addCommitFrames[] =
    "INSERT INTO frame_times (game_commit, bucket, count) VALUES (?, ?, ?) "
    "ON CONFLICT (game_commit, bucket) DO UPDATE SET count = count + excluded.count";
constexpr char addPendingFrames[] =
    "INSERT INTO pending_frames (session, bucket, count) VALUES (?, ?, ?) "
    "ON CONFLICT (session, bucket) DO UPDATE SET count = count + excluded.count";

void countCommit(sqlite3* db, std::string const& commit, std::int64_t launches, std::int64_t reports,
                 std::int64_t frames, std::int64_t seen) {
    Query(db, "INSERT INTO commits (game_commit, launches, reports, frames, last_seen) VALUES (?, ?, ?, ?, ?) "
              "ON CONFLICT (game_commit) DO UPDATE SET launches = launches + excluded.launches, "
              "reports = reports + excluded.reports, frames = frames + excluded.frames, "
              "last_seen = max(last_seen, excluded.last_seen)")
        .bind(commit)
        .bind(launches)
        .bind(reports)
        .bind(frames)
        .bind(seen)
        .run();
}

// A performance report is attributed to the commit of its session's launch
// event; one that arrives first waits in pending_frames for that launch.
std::optional<std::string> commitOfSession(sqlite3* db, std::string const& session, Json const& report) {
    Query launch(db, "SELECT game_commit FROM events WHERE session = ? AND kind = 'launch' LIMIT 1");
    if (launch.bind(session).step() && !launch.null(0)) return launch.text(0);
    if (auto const commit = report.find("commit"); commit != report.end() && hex(*commit, 40))
        return commit->get<std::string>();
    return std::nullopt;
}

// Returns false when the event's profile is unknown.
bool storeEvent(sqlite3* db, Json const& event) {
    Transaction transaction(db);
    auto const profileHash = event.at("profileHash").get<std::string>();
    if (!knownProfile(db, profileHash)) return false;
    auto const kind = event.at("kind").get<std::string>();
    auto const session = event.at("session").get<std::string>();
    auto const received = now();
    std::optional<std::string> commit;
    std::map<std::int64_t, std::int64_t> frames;
    if (kind == "launch") {
        commit = event.at("commit").get<std::string>();
    } else {
        commit = commitOfSession(db, session, event.at("report"));
        frames = histogram(event.at("report"));
    }
    Query(db, "INSERT OR IGNORE INTO events (id, kind, installation, profile_hash, session, game_commit, received, "
              "document) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(event.at("id").get<std::string>())
        .bind(kind)
        .bind(event.at("installation").get<std::string>())
        .bind(profileHash)
        .bind(session)
        .bind(commit)
        .bind(received)
        .bind(event.dump())
        .run();
    if (sqlite3_changes(db) == 0) return true;  // sent again: stored once, accepted again

    Query(db, "INSERT OR IGNORE INTO machines (installation, profile_hash) VALUES (?, ?)")
        .bind(event.at("installation").get<std::string>())
        .bind(profileHash)
        .run();
    std::int64_t frameCount = 0;
    for (auto const& [bucket, count] : frames) frameCount += count;
    if (kind == "launch") {
        // Reports of this session that came before their launch join the commit now.
        Query(db, "UPDATE events SET game_commit = ? WHERE session = ? AND kind = 'performance' "
                  "AND game_commit IS NULL")
            .bind(*commit)
            .bind(session)
            .run();
        std::int64_t const waitingReports = sqlite3_changes(db);
        Query pending(db, "SELECT bucket, count FROM pending_frames WHERE session = ?");
        pending.bind(session);
        while (pending.step()) frames[pending.integer(0)] += pending.integer(1);
        for (auto const& [bucket, count] : frames) frameCount += count;
        addFrames(db, addCommitFrames, *commit, frames);
        Query(db, "DELETE FROM pending_frames WHERE session = ?").bind(session).run();
        countCommit(db, *commit, 1, waitingReports, frameCount, received);
    } else if (commit) {
        addFrames(db, addCommitFrames, *commit, frames);
        countCommit(db, *commit, 0, 1, frameCount, received);
    } else {
        addFrames(db, addPendingFrames, session, frames);
    }
    transaction.commit();
    return true;
}

// ------------------------------------------------------------------- HTTP

// The body as JSON, or nothing when it is too large or not JSON.
std::optional<Json> jsonBody(httplib::ContentReader const& reader) {
    std::string text;
    bool fits = true;
    reader([&](char const* data, std::size_t length) {
        fits = text.size() + length <= bodyLimit;
        if (fits) text.append(data, length);
        return fits;
    });
    if (!fits) return std::nullopt;
    auto value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void answer(httplib::Response& response, Json const& document) {
    response.set_content(document.dump(), "application/json");
}

void refuse(httplib::Response& response) {
    response.status = 400;
    answer(response, Json{{"error", "Requête statistique invalide."}});
}

// ------------------------------------------------------------------- page

std::string escape(std::string const& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string decimal(double value, int digits) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(digits);
    out << value;
    return out.str();
}

std::string counting(std::int64_t n, char const* one, char const* many) {
    return std::to_string(n) + " " + (n > 1 ? many : one);
}

struct Bar {
    std::string label;
    std::vector<double> values;  // one per series
};

constexpr std::array<char const*, 3> palette = {"#3b7dd8", "#e0a030", "#c8443c"};

// Horizontal bars, one group per label, one thin bar per series.
std::string chart(std::vector<Bar> const& bars, std::vector<std::string> const& series, std::string const& unit,
                  int digits) {
    if (bars.empty()) return "<p class=\"empty\">Aucune donnée pour l’instant.</p>\n";
    double top = 0;
    for (auto const& bar : bars)
        for (double v : bar.values) top = std::max(top, v);
    if (top <= 0) top = 1;
    int const labelWidth = 260, barWidth = 380, thickness = 14, gap = 10, width = labelWidth + barWidth + 90;
    int const legend = series.size() > 1 ? 24 : 0;
    int const groupHeight = static_cast<int>(series.size()) * thickness + gap;
    int const height = legend + static_cast<int>(bars.size()) * groupHeight;
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << ' ' << height << "\" role=\"img\">\n";
    if (legend) {
        for (std::size_t s = 0; s < series.size(); ++s) {
            int const x = labelWidth + static_cast<int>(s) * 110;
            svg << "<rect x=\"" << x << "\" y=\"4\" width=\"12\" height=\"12\" fill=\"" << palette[s % palette.size()]
                << "\"/><text x=\"" << x + 16 << "\" y=\"15\">" << escape(series[s]) << "</text>\n";
        }
    }
    for (std::size_t b = 0; b < bars.size(); ++b) {
        int const y = legend + static_cast<int>(b) * groupHeight;
        svg << "<text x=\"" << labelWidth - 8 << "\" y=\"" << y + groupHeight / 2 + 2
            << "\" text-anchor=\"end\">" << escape(bars[b].label) << "</text>\n";
        for (std::size_t s = 0; s < bars[b].values.size(); ++s) {
            double const v = bars[b].values[s];
            int const length = std::max(1, static_cast<int>(std::lround(v / top * barWidth)));
            int const by = y + static_cast<int>(s) * thickness;
            svg << "<rect x=\"" << labelWidth << "\" y=\"" << by << "\" width=\"" << length << "\" height=\""
                << thickness - 2 << "\" fill=\"" << palette[s % palette.size()] << "\"/><text x=\""
                << labelWidth + length + 4 << "\" y=\"" << by + thickness - 3 << "\">" << decimal(v, digits) << unit
                << "</text>\n";
        }
    }
    svg << "</svg>\n";
    return svg.str();
}

std::vector<Bar> counted(sqlite3* db, char const* sql) {
    std::vector<Bar> bars;
    Query query(db, sql);
    while (query.step()) bars.push_back({query.text(0), {static_cast<double>(query.integer(1))}});
    return bars;
}

// Percentile of a histogram of 0.1 ms buckets, as the bucket's middle in ms.
double percentile(std::vector<std::pair<std::int64_t, std::int64_t>> const& buckets, std::int64_t total, double p) {
    auto const rank = static_cast<std::int64_t>(std::ceil(p * static_cast<double>(total)));
    std::int64_t seen = 0;
    for (auto const& [bucket, count] : buckets) {
        seen += count;
        if (seen >= rank) return (static_cast<double>(bucket) + 0.5) / bucketsPerMs;
    }
    return buckets.empty() ? 0 : (static_cast<double>(buckets.back().first) + 0.5) / bucketsPerMs;
}

struct CommitRow {
    std::string commit;
    std::int64_t launches = 0, reports = 0, frames = 0;
    double p50 = 0, p95 = 0, p99 = 0;
};

std::string page(sqlite3* db) {
    auto const scalar = [&](char const* sql) {
        Query query(db, sql);
        return query.step() ? query.integer(0) : 0;
    };
    auto const machines = scalar("SELECT COUNT(*) FROM machines");
    auto const profiles = scalar("SELECT COUNT(*) FROM profiles");
    auto const launches = scalar("SELECT COALESCE(SUM(launches), 0) FROM commits");
    auto const reports = scalar("SELECT COALESCE(SUM(reports), 0) FROM commits");
    auto const waiting = scalar("SELECT COUNT(DISTINCT session) FROM pending_frames");

    auto const byCpu = counted(db, "SELECT p.cpu, COUNT(*) AS n FROM machines m JOIN profiles p ON p.hash = m.profile_hash "
                                   "GROUP BY p.cpu ORDER BY n DESC, p.cpu LIMIT 12");
    auto const byGpu = counted(db, "SELECT COALESCE(g.gpu, 'aucun adaptateur'), COUNT(*) AS n FROM machines m "
                                   "LEFT JOIN profile_gpus g ON g.hash = m.profile_hash "
                                   "GROUP BY g.gpu ORDER BY n DESC, g.gpu LIMIT 12");
    auto const byMemory = counted(db, "SELECT ((p.ram_mib + 512) / 1024) || ' Gio', COUNT(*) AS n FROM machines m "
                                      "JOIN profiles p ON p.hash = m.profile_hash "
                                      "GROUP BY (p.ram_mib + 512) / 1024 ORDER BY (p.ram_mib + 512) / 1024 LIMIT 12");
    auto const bySystem = counted(db, "SELECT p.os, COUNT(*) AS n FROM machines m JOIN profiles p ON p.hash = m.profile_hash "
                                      "GROUP BY p.os ORDER BY n DESC, p.os LIMIT 12");

    std::vector<CommitRow> commits;
    Query recent(db, "SELECT game_commit, launches, reports, frames FROM commits ORDER BY last_seen DESC LIMIT 12");
    while (recent.step()) commits.push_back({recent.text(0), recent.integer(1), recent.integer(2), recent.integer(3)});
    Query histogram(db, "SELECT bucket, count FROM frame_times WHERE game_commit = ? ORDER BY bucket");
    for (auto& row : commits) {
        histogram.reset();
        histogram.bind(row.commit);
        std::vector<std::pair<std::int64_t, std::int64_t>> buckets;
        std::int64_t total = 0;
        while (histogram.step()) {
            buckets.emplace_back(histogram.integer(0), histogram.integer(1));
            total += buckets.back().second;
        }
        row.p50 = percentile(buckets, total, 0.50);
        row.p95 = percentile(buckets, total, 0.95);
        row.p99 = percentile(buckets, total, 0.99);
    }

    std::vector<Bar> timing;
    for (auto const& row : commits)
        if (row.frames > 0) timing.push_back({row.commit.substr(0, 12), {row.p50, row.p95, row.p99}});

    std::ostringstream html;
    html << R"(<!DOCTYPE html>
<html lang="fr"><head><meta charset="utf-8"><title>Statistiques — Kestrane</title>
<style>
body{font-family:sans-serif;margin:2em auto;max-width:60em;color:#222;background:#fafafa}
h1{font-weight:normal}h2{margin-top:2em;border-bottom:1px solid #ccc}
svg text{font-size:12px;fill:#333}table{border-collapse:collapse}td,th{padding:.2em .8em;text-align:right}
td:first-child,th:first-child{text-align:left;font-family:monospace}.empty{color:#888}
.totals span{display:inline-block;margin-right:2em;font-size:1.2em}
</style></head><body>
<h1>Statistiques de Kestrane</h1>
)";
    html << "<p class=\"totals\"><span>" << counting(machines, "machine", "machines") << "</span><span>"
         << counting(profiles, "profil matériel", "profils matériels") << "</span><span>"
         << counting(launches, "lancement", "lancements") << "</span><span>"
         << counting(reports, "rapport de rendu", "rapports de rendu") << "</span>";
    if (waiting > 0)
        html << "<span>" << counting(waiting, "rapport en attente de son lancement", "rapports en attente de leur lancement")
             << "</span>";
    html << "</p>\n<p>Une machine est une installation vue avec un profil matériel.</p>\n";
    html << "<h2>Processeurs</h2>\n" << chart(byCpu, {"machines"}, "", 0);
    html << "<h2>Adaptateurs graphiques</h2>\n" << chart(byGpu, {"machines"}, "", 0);
    html << "<h2>Mémoire</h2>\n" << chart(byMemory, {"machines"}, "", 0);
    html << "<h2>Systèmes</h2>\n" << chart(bySystem, {"machines"}, "", 0);
    html << "<h2>Temps d’image par version du jeu</h2>\n"
         << chart(timing, {"médiane", "95 %", "99 %"}, " ms", 1);
    html << "<table><tr><th>commit</th><th>lancements</th><th>rapports</th><th>images</th>"
            "<th>médiane</th><th>95 %</th><th>99 %</th></tr>\n";
    for (auto const& row : commits) {
        html << "<tr><td>" << escape(row.commit) << "</td><td>" << row.launches << "</td><td>" << row.reports
             << "</td><td>" << row.frames << "</td>";
        if (row.frames > 0)
            html << "<td>" << decimal(row.p50, 1) << " ms</td><td>" << decimal(row.p95, 1) << " ms</td><td>"
                 << decimal(row.p99, 1) << " ms</td>";
        else
            html << "<td>–</td><td>–</td><td>–</td>";
        html << "</tr>\n";
    }
    html << "</table>\n</body></html>\n";
    return html.str();
}

} // namespace

void registerTelemetryRoutes(httplib::Server& server, ServiceConfig const& config) {
    auto store = openStore(config.data.empty() ? config.root / "data" : config.data);
    std::string const base = basePath;

    server.Post(base + "/telemetry/profile",
                [store](httplib::Request const&, httplib::Response& response, httplib::ContentReader const& reader) {
                    auto const request = jsonBody(reader);
                    if (!request || !request->is_object() || !request->contains("hash") ||
                        !hex(request->at("hash"), 64))
                        return refuse(response);
                    auto const hash = request->at("hash").get<std::string>();
                    auto const details = request->find("profile");
                    if (details != request->end() && !validProfile(*details)) return refuse(response);
                    std::lock_guard lock(store->mutex);
                    if (details != request->end()) storeProfile(store->db.get(), hash, *details);
                    answer(response, Json{{"needDetails", !knownProfile(store->db.get(), hash)}});
                });

    server.Post(base + "/telemetry/event",
                [store](httplib::Request const&, httplib::Response& response, httplib::ContentReader const& reader) {
                    auto const event = jsonBody(reader);
                    if (!event) return refuse(response);
                    bool accepted = false;
                    if (validEvent(*event)) {
                        std::lock_guard lock(store->mutex);
                        accepted = storeEvent(store->db.get(), *event);
                    }
                    answer(response, Json{{"accepted", accepted}});
                });

    server.Get(base + "/statistiques/", [store](httplib::Request const&, httplib::Response& response) {
        std::lock_guard lock(store->mutex);
        response.set_content(page(store->db.get()), "text/html; charset=utf-8");
    });
}

} // namespace kes::service

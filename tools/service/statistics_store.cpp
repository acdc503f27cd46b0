#include "statistics_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <regex>
#include <vector>

namespace kes::service {
namespace {

// Raised whenever the aggregate tables change meaning; an older database then
// has them rebuilt from its events.
constexpr int layoutVersion = 2;

// Documents as they arrived, and what they are made of. Never rebuilt. The
// tables are written for SQLite; schema() turns them into PostgreSQL's, where
// the rowid that orders events and commits is a column of its own.
constexpr char sqliteSettings[] = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";
constexpr char documentTables[] = R"(
CREATE TABLE IF NOT EXISTS profiles (
  hash TEXT PRIMARY KEY, cpu TEXT NOT NULL, os TEXT NOT NULL, ram_mib INTEGER NOT NULL,
  logical_cores INTEGER NOT NULL, document TEXT NOT NULL, received INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS profile_gpus (
  hash TEXT NOT NULL, gpu TEXT NOT NULL, PRIMARY KEY (hash, gpu));
CREATE TABLE IF NOT EXISTS events (
  /*rowid*/ id TEXT PRIMARY KEY, kind TEXT NOT NULL, installation TEXT NOT NULL, profile_hash TEXT NOT NULL,
  session TEXT NOT NULL, game_commit TEXT, received INTEGER NOT NULL, document TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_session ON events (session, kind);
CREATE INDEX IF NOT EXISTS events_by_time ON events (received);
CREATE INDEX IF NOT EXISTS events_by_kind ON events (kind, received);
)";

// Aggregates, derived from events alone (see the header).
constexpr char aggregateTables[] = R"(
DROP TABLE IF EXISTS pending_frames;
DROP TABLE IF EXISTS machines;
DROP TABLE IF EXISTS sessions;
DROP TABLE IF EXISTS commits;
DROP TABLE IF EXISTS runs;
DROP TABLE IF EXISTS frame_times;
DROP TABLE IF EXISTS adapter_runs;
DROP TABLE IF EXISTS adapter_frame_times;
CREATE TABLE machines (
  installation TEXT NOT NULL, profile_hash TEXT NOT NULL, PRIMARY KEY (installation, profile_hash));
CREATE INDEX machines_by_profile ON machines (profile_hash);
CREATE TABLE sessions (
  session TEXT PRIMARY KEY, launch_commit TEXT, report TEXT, report_order INTEGER NOT NULL DEFAULT 0,
  report_frames INTEGER NOT NULL DEFAULT 0, report_commit TEXT, editor INTEGER NOT NULL DEFAULT 0,
  adapters TEXT NOT NULL DEFAULT '[]', first_seen INTEGER NOT NULL);
CREATE INDEX sessions_waiting ON sessions (session)
  WHERE report IS NOT NULL AND launch_commit IS NULL AND report_commit IS NULL;
CREATE TABLE commits (
  /*rowid*/ game_commit TEXT PRIMARY KEY, launches INTEGER NOT NULL DEFAULT 0, reports INTEGER NOT NULL DEFAULT 0,
  frames INTEGER NOT NULL DEFAULT 0, first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL);
CREATE INDEX commits_by_first_seen ON commits (first_seen);
CREATE TABLE runs (
  game_commit TEXT NOT NULL, editor INTEGER NOT NULL, reports INTEGER NOT NULL, frames INTEGER NOT NULL,
  samples INTEGER NOT NULL, PRIMARY KEY (game_commit, editor));
CREATE TABLE frame_times (
  game_commit TEXT NOT NULL, editor INTEGER NOT NULL, bucket INTEGER NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY (game_commit, editor, bucket));
CREATE TABLE adapter_runs (
  game_commit TEXT NOT NULL, adapters TEXT NOT NULL, reports INTEGER NOT NULL, frames INTEGER NOT NULL,
  samples INTEGER NOT NULL, PRIMARY KEY (game_commit, adapters));
CREATE TABLE adapter_frame_times (
  game_commit TEXT NOT NULL, adapters TEXT NOT NULL, bucket INTEGER NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY (game_commit, adapters, bucket));
)";

// The tables in the dialect of the engine: on PostgreSQL, 64-bit integers,
// text compared byte by byte as SQLite does, and an explicit rowid.
std::string schema(Database const& db, char const* tables) {
    std::string sql = tables;
    if (!db.postgres) return std::regex_replace(sql, std::regex(R"(/\*rowid\*/ )"), "");
    sql = std::regex_replace(sql, std::regex(R"(\bINTEGER\b)"), "BIGINT");
    sql = std::regex_replace(sql, std::regex(R"(\bTEXT\b)"), "TEXT COLLATE \"C\"");
    return std::regex_replace(sql, std::regex(R"(/\*rowid\*/ )"), "rowid BIGSERIAL UNIQUE, ");
}

// The layout the aggregates were built for: SQLite's user_version, a table of
// its own on PostgreSQL.
std::int64_t storedLayout(Database& db) {
    if (!db.postgres) {
        Query version(db, "PRAGMA user_version");
        return version.step() ? version.integer(0) : 0;
    }
    execute(db, "CREATE TABLE IF NOT EXISTS layout (version BIGINT NOT NULL)");
    Query version(db, "SELECT version FROM layout");
    return version.step() ? version.integer(0) : 0;
}

void storeLayout(Database& db) {
    auto const version = std::to_string(layoutVersion);
    if (db.postgres) execute(db, ("DELETE FROM layout; INSERT INTO layout VALUES (" + version + ")").c_str());
    else execute(db, ("PRAGMA user_version = " + version).c_str());
}

// On PostgreSQL, what one session stores waits for what another service is
// storing for it, so that its events are folded one after the other.
void lockSession(Database& db, std::string const& session) {
    if (db.postgres) Query(db, "SELECT pg_advisory_xact_lock(hashtextextended(?, 0))").bind(session).run();
}

// What a session contributes, as last stored.
struct Session {
    bool exists = false;
    std::optional<std::string> launchCommit;  // from its first launch event
    std::optional<std::string> report;        // id of the report that counts
    std::int64_t reportOrder = 0;             // its rowid in events: arrival order
    std::int64_t reportFrames = 0;
    std::optional<std::string> reportCommit;  // the report's own, until a launch says
    bool editor = false;
    std::string adapters = "[]";              // the profile's adapter ids, sorted, as JSON
    std::int64_t firstSeen = 0;

    std::optional<std::string> commit() const { return launchCommit ? launchCommit : reportCommit; }
};

Session loadSession(Database& db, std::string const& id) {
    Session session;
    Query query(db, "SELECT launch_commit, report, report_order, report_frames, report_commit, editor, adapters, "
                    "first_seen FROM sessions WHERE session = ?");
    if (!query.bind(id).step()) return session;
    session.exists = true;
    if (!query.null(0)) session.launchCommit = query.text(0);
    if (!query.null(1)) session.report = query.text(1);
    session.reportOrder = query.integer(2);
    session.reportFrames = query.integer(3);
    if (!query.null(4)) session.reportCommit = query.text(4);
    session.editor = query.integer(5) != 0;
    session.adapters = query.text(6);
    session.firstSeen = query.integer(7);
    return session;
}

void saveSession(Database& db, std::string const& id, Session const& session) {
    Query(db, "INSERT INTO sessions (session, launch_commit, report, report_order, report_frames, "
              "report_commit, editor, adapters, first_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT (session) DO UPDATE SET launch_commit = excluded.launch_commit, report = excluded.report, "
              "report_order = excluded.report_order, report_frames = excluded.report_frames, "
              "report_commit = excluded.report_commit, editor = excluded.editor, adapters = excluded.adapters, "
              "first_seen = excluded.first_seen")
        .bind(id)
        .bind(session.launchCommit)
        .bind(session.report)
        .bind(session.reportOrder)
        .bind(session.reportFrames)
        .bind(session.reportCommit)
        .bind(std::int64_t{session.editor})
        .bind(session.adapters)
        .bind(session.firstSeen)
        .run();
}

// What a report says, leniently: a missing or odd member counts as absent.
struct Figures {
    std::map<std::int64_t, std::int64_t> buckets;
    std::int64_t samples = 0;
    std::int64_t frames = 0;  // never fewer than the samples
    bool editor = false;
    std::optional<std::string> commit;
};

std::optional<std::string> commitOf(Json const& report) {
    if (auto const commit = report.find("commit"); commit != report.end() && lowerHex(*commit, 40))
        return commit->get<std::string>();
    return std::nullopt;
}

Figures figures(Json const& report) {
    Figures out;
    out.buckets = histogram(report);
    for (auto const& [bucket, count] : out.buckets) out.samples += count;
    out.frames = out.samples;
    if (auto const frames = report.find("frames"); frames != report.end() && frames->is_number_integer())
        out.frames = std::max(out.samples, frames->get<std::int64_t>());
    if (auto const editor = report.find("editor"); editor != report.end() && editor->is_boolean())
        out.editor = editor->get<bool>();
    out.commit = commitOf(report);
    return out;
}

Figures storedFigures(Database& db, std::string const& id) {
    Query query(db, "SELECT document FROM events WHERE id = ?");
    if (!query.bind(id).step()) return {};
    auto const event = Json::parse(query.text(0), nullptr, false);
    if (!event.is_object() || !event.contains("report")) return {};
    return figures(event.at("report"));
}

std::string adaptersOf(Database& db, std::string const& profileHash) {
    Json adapters = Json::array();
    Query query(db, "SELECT gpu FROM profile_gpus WHERE hash = ? ORDER BY gpu");
    query.bind(profileHash);
    while (query.step()) adapters.push_back(query.text(0));
    return adapters.dump();
}

constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// Adds (sign 1) or takes back (sign -1) one launch of a commit. Taking back
// leaves first_seen and last_seen as they were.
void countLaunch(Database& db, std::string const& commit, int sign, std::int64_t firstSeen, std::int64_t lastSeen) {
    Query(db, "INSERT INTO commits (game_commit, launches, first_seen, last_seen) VALUES (?, ?, ?, ?) "
              "ON CONFLICT (game_commit) DO UPDATE SET launches = commits.launches + excluded.launches, "
              "first_seen = CASE WHEN excluded.first_seen < commits.first_seen THEN excluded.first_seen ELSE commits.first_seen END, "
              "last_seen = CASE WHEN excluded.last_seen > commits.last_seen THEN excluded.last_seen ELSE commits.last_seen END")
        .bind(commit)
        .bind(std::int64_t{sign})
        .bind(sign > 0 ? firstSeen : never)
        .bind(sign > 0 ? lastSeen : 0)
        .run();
}

// Adds `sign` times a histogram to TABLE's rows of (commit, KEY). On
// PostgreSQL every bucket goes in one statement: a round trip per bucket
// made a report cost hundreds of them.
void countFrames(Database& db, std::string const& table, std::string const& keyColumn, std::string const& commit,
                 std::int64_t key, std::string const* text, std::map<std::int64_t, std::int64_t> const& buckets,
                 int sign) {
    if (buckets.empty()) return;
    auto const conflict = " ON CONFLICT (game_commit, " + keyColumn + ", bucket) DO UPDATE SET count = " + table +
                          ".count + excluded.count";
    if (db.postgres) {
        std::string numbers = "{", counts = "{";
        for (auto const& [bucket, count] : buckets) {
            numbers += std::to_string(bucket) + ",";
            counts += std::to_string(sign * count) + ",";
        }
        numbers.back() = '}';
        counts.back() = '}';
        auto const sql = "INSERT INTO " + table + " (game_commit, " + keyColumn + ", bucket, count) SELECT ?, " +
                         (text ? "?" : "?::bigint") + ", b, c FROM unnest(?::bigint[], ?::bigint[]) AS t(b, c)" + conflict;
        Query add(db, sql.c_str());
        add.bind(commit);
        if (text) add.bind(*text);
        else add.bind(key);
        add.bind(numbers).bind(counts).run();
        return;
    }
    auto const sql = "INSERT INTO " + table + " (game_commit, " + keyColumn + ", bucket, count) VALUES (?, ?, ?, ?)" + conflict;
    Query add(db, sql.c_str());
    for (auto const& [bucket, count] : buckets) {
        add.reset();
        add.bind(commit);
        if (text) add.bind(*text);
        else add.bind(key);
        add.bind(bucket).bind(sign * count).run();
    }
}

// Adds or takes back one report of a commit in every aggregate it feeds.
void countReport(Database& db, std::string const& commit, bool editor, std::string const& adapters,
                 Figures const& report, int sign, std::int64_t firstSeen, std::int64_t lastSeen) {
    std::int64_t const reports = sign, frames = sign * report.frames, samples = sign * report.samples;
    Query(db, "INSERT INTO commits (game_commit, reports, frames, first_seen, last_seen) VALUES (?, ?, ?, ?, ?) "
              "ON CONFLICT (game_commit) DO UPDATE SET reports = commits.reports + excluded.reports, "
              "frames = commits.frames + excluded.frames, first_seen = CASE WHEN excluded.first_seen < commits.first_seen THEN excluded.first_seen ELSE commits.first_seen END, "
              "last_seen = CASE WHEN excluded.last_seen > commits.last_seen THEN excluded.last_seen ELSE commits.last_seen END")
        .bind(commit)
        .bind(reports)
        .bind(frames)
        .bind(sign > 0 ? firstSeen : never)
        .bind(sign > 0 ? lastSeen : 0)
        .run();
    std::int64_t const flag = editor;
    Query(db, "INSERT INTO runs (game_commit, editor, reports, frames, samples) VALUES (?, ?, ?, ?, ?) "
              "ON CONFLICT (game_commit, editor) DO UPDATE SET reports = runs.reports + excluded.reports, "
              "frames = runs.frames + excluded.frames, samples = runs.samples + excluded.samples")
        .bind(commit)
        .bind(flag)
        .bind(reports)
        .bind(frames)
        .bind(samples)
        .run();
    countFrames(db, "frame_times", "editor", commit, flag, nullptr, report.buckets, sign);
    // Editor runs measure the editor, not the players' hardware.
    if (!editor) {
        Query(db, "INSERT INTO adapter_runs (game_commit, adapters, reports, frames, samples) VALUES (?, ?, ?, ?, ?) "
                  "ON CONFLICT (game_commit, adapters) DO UPDATE SET reports = adapter_runs.reports + excluded.reports, "
                  "frames = adapter_runs.frames + excluded.frames, samples = adapter_runs.samples + excluded.samples")
            .bind(commit)
            .bind(adapters)
            .bind(reports)
            .bind(frames)
            .bind(samples)
            .run();
        countFrames(db, "adapter_frame_times", "adapters", commit, 0, &adapters, report.buckets, sign);
    }
    if (sign < 0) {
        // Empty rows would only slow the page down.
        Query(db, "DELETE FROM frame_times WHERE game_commit = ? AND editor = ? AND count = 0").bind(commit).bind(flag).run();
        Query(db, "DELETE FROM runs WHERE game_commit = ? AND editor = ? AND reports = 0").bind(commit).bind(flag).run();
        if (!editor) {
            Query(db, "DELETE FROM adapter_frame_times WHERE game_commit = ? AND adapters = ? AND count = 0")
                .bind(commit)
                .bind(adapters)
                .run();
            Query(db, "DELETE FROM adapter_runs WHERE game_commit = ? AND adapters = ? AND reports = 0")
                .bind(commit)
                .bind(adapters)
                .run();
        }
    }
}

// Folds a stored event (rowid `order`) into its session and the aggregates.
void fold(Database& db, Json const& event, std::int64_t order, std::int64_t received) {
    auto const id = event.at("session").get<std::string>();
    Session const before = loadSession(db, id);
    Session after = before;
    after.firstSeen = before.exists ? std::min(before.firstSeen, received) : received;
    std::optional<Figures> fresh;
    if (event.at("kind") == "launch") {
        if (!after.launchCommit) {
            after.launchCommit = event.at("commit").get<std::string>();
            // Reports of this session that came before their launch join its commit now.
            Query(db, "UPDATE events SET game_commit = ? WHERE session = ? AND kind = 'performance' "
                      "AND game_commit IS NULL")
                .bind(*after.launchCommit)
                .bind(id)
                .run();
        }
    } else {
        auto report = figures(event.at("report"));
        if (!before.report || report.frames >= before.reportFrames) {
            after.report = event.at("id").get<std::string>();
            after.reportOrder = order;
            after.reportFrames = report.frames;
            after.reportCommit = report.commit;
            after.editor = report.editor;
            after.adapters = adaptersOf(db, event.at("profileHash").get<std::string>());
            fresh = std::move(report);
        }
    }

    if (after.launchCommit && !before.launchCommit) countLaunch(db, *after.launchCommit, 1, after.firstSeen, received);
    auto const commitBefore = before.commit(), commitAfter = after.commit();
    if (before.report != after.report || commitBefore != commitAfter) {
        std::optional<Figures> counted;
        if (before.report && commitBefore) {
            counted = storedFigures(db, *before.report);
            countReport(db, *commitBefore, before.editor, before.adapters, *counted, -1, 0, 0);
        }
        if (after.report && commitAfter) {
            if (!fresh) fresh = before.report == after.report && counted ? std::move(counted) : storedFigures(db, *after.report);
            countReport(db, *commitAfter, after.editor, after.adapters, *fresh, 1, after.firstSeen, received);
        }
    }
    saveSession(db, id, after);
}

// Rebuilds every aggregate from the events, in arrival order.
void rebuildAggregates(Database& db) {
    execute(db, schema(db, aggregateTables).c_str());
    std::vector<std::int64_t> order;
    {
        Query all(db, "SELECT rowid FROM events ORDER BY rowid");
        while (all.step()) order.push_back(all.integer(0));
    }
    Query read(db, "SELECT document, received FROM events WHERE rowid = ?");
    for (auto const row : order) {
        read.reset();
        if (!read.bind(row).step()) continue;
        auto const event = Json::parse(read.text(0), nullptr, false);
        if (!validEvent(event)) continue;
        Query(db, "INSERT INTO machines (installation, profile_hash) VALUES (?, ?) ON CONFLICT DO NOTHING")
            .bind(event.at("installation").get<std::string>())
            .bind(event.at("profileHash").get<std::string>())
            .run();
        fold(db, event, row, read.integer(1));
    }
    storeLayout(db);
}

} // namespace

std::int64_t bucketOf(double ms) {
    // Compared before rounding: a huge number would not fit an integer.
    if (ms * bucketsPerMs >= static_cast<double>(lastBucket)) return lastBucket;
    // Through hundredths, which the game rounds its samples to, so that a
    // sample such as 16.65 (not exact in binary) rounds half up like on paper.
    auto const hundredths = std::llround(ms * 100);
    return std::min<std::int64_t>(lastBucket, (hundredths + 5) / 10);
}

std::map<std::int64_t, std::int64_t> histogram(Json const& report) {
    std::map<std::int64_t, std::int64_t> buckets;
    auto const samples = report.find("samples");
    if (samples == report.end() || !samples->is_array()) return buckets;
    for (auto const& sample : *samples) {
        if (!sample.is_number()) continue;
        double const ms = sample.get<double>();
        if (!(ms >= 0) || !std::isfinite(ms)) continue;
        ++buckets[bucketOf(ms)];
    }
    return buckets;
}

Database openStatistics(std::string const& location) {
    auto db = openDatabase(location);
    if (!db.postgres) execute(db, sqliteSettings);
    Transaction transaction(db);
    // Services starting together on one server create the tables once.
    if (db.postgres) execute(db, "SELECT pg_advisory_xact_lock(7262)");
    execute(db, schema(db, documentTables).c_str());
    if (storedLayout(db) != layoutVersion) rebuildAggregates(db);
    transaction.commit();
    return db;
}

bool knownProfile(Database& db, std::string const& hash) {
    return Query(db, "SELECT 1 FROM profiles WHERE hash = ?").bind(hash).step();
}

void storeProfile(Database& db, std::string const& hash, Json const& profile, std::int64_t received) {
    Transaction transaction(db);
    Query insert(db, "INSERT INTO profiles (hash, cpu, os, ram_mib, logical_cores, document, received) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING RETURNING hash");
    insert.bind(hash)
        .bind(profile.at("cpu").get<std::string>())
        .bind(profile.at("os").get<std::string>())
        .bind(profile.at("ramMiB").get<std::int64_t>())
        .bind(profile.at("logicalCores").get<std::int64_t>())
        .bind(profile.dump())
        .bind(received);
    // Its adapters come with a profile stored now, never with one known already.
    if (insert.step()) {
        insert.run();
        Query gpu(db, "INSERT INTO profile_gpus (hash, gpu) VALUES (?, ?) ON CONFLICT DO NOTHING");
        for (auto const& name : profile.at("gpus")) {
            gpu.reset();
            gpu.bind(hash).bind(name.get<std::string>()).run();
        }
    }
    transaction.commit();
}

bool storeEvent(Database& db, Json const& event, std::int64_t received) {
    Transaction transaction(db);
    auto const profileHash = event.at("profileHash").get<std::string>();
    lockSession(db, event.at("session").get<std::string>());
    if (!knownProfile(db, profileHash)) return false;
    auto const kind = event.at("kind").get<std::string>();
    auto const session = event.at("session").get<std::string>();
    // The commit as known on arrival: a report's is its session's launch's.
    std::optional<std::string> commit;
    if (kind == "launch") {
        commit = event.at("commit").get<std::string>();
    } else {
        Query launch(db, "SELECT launch_commit FROM sessions WHERE session = ?");
        if (launch.bind(session).step() && !launch.null(0)) commit = launch.text(0);
        else commit = commitOf(event.at("report"));
    }
    Query insert(db, "INSERT INTO events (id, kind, installation, profile_hash, session, game_commit, received, "
                     "document) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING RETURNING rowid");
    insert.bind(event.at("id").get<std::string>())
        .bind(kind)
        .bind(event.at("installation").get<std::string>())
        .bind(profileHash)
        .bind(session)
        .bind(commit)
        .bind(received)
        .bind(event.dump());
    if (!insert.step()) return true;  // sent again: stored once, accepted again
    auto const order = insert.integer(0);
    insert.run();
    Query(db, "INSERT INTO machines (installation, profile_hash) VALUES (?, ?) ON CONFLICT DO NOTHING")
        .bind(event.at("installation").get<std::string>())
        .bind(profileHash)
        .run();
    fold(db, event, order, received);
    transaction.commit();
    return true;
}

} // namespace kes::service

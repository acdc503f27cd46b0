#include "schema.h"

#include "fold.h"

#include <string>
#include <string_view>

namespace kes::service::statistics {
namespace {

// What each engine calls the few types the tables use. PostgreSQL gets 64-bit
// integers, text compared byte by byte as SQLite does, and an explicit rowid
// (SQLite's own orders events and commits).
struct Dialect {
    std::string_view text, integer, rowid;
};
constexpr Dialect sqliteDialect{"TEXT", "INTEGER", ""};
constexpr Dialect postgresDialect{"TEXT COLLATE \"C\"", "BIGINT", "rowid BIGSERIAL UNIQUE, "};

// Tables below are written with {text}, {integer} and {rowid} for these.
std::string inDialect(Database const& db, std::string_view tables) {
    auto const& dialect = db.postgres ? postgresDialect : sqliteDialect;
    std::string sql;
    for (std::size_t at = 0; at < tables.size();) {
        auto const open = tables.find('{', at);
        sql += tables.substr(at, open - at);
        if (open == std::string_view::npos) break;
        auto const close = tables.find('}', open);
        auto const slot = tables.substr(open + 1, close - open - 1);
        sql += slot == "text" ? dialect.text : slot == "integer" ? dialect.integer : dialect.rowid;
        at = close + 1;
    }
    return sql;
}

// Documents as they arrived, and what they are made of: never dropped, only
// migrated (see migrations).
constexpr char documentTables[] = R"(
CREATE TABLE IF NOT EXISTS profiles (
  hash {text} PRIMARY KEY, cpu {text} NOT NULL, os {text} NOT NULL, ram_mib {integer} NOT NULL,
  logical_cores {integer} NOT NULL, document {text} NOT NULL, received {integer} NOT NULL);
CREATE TABLE IF NOT EXISTS profile_gpus (
  hash {text} NOT NULL, gpu {text} NOT NULL, PRIMARY KEY (hash, gpu));
CREATE TABLE IF NOT EXISTS events (
  {rowid}id {text} PRIMARY KEY, kind {text} NOT NULL, installation {text} NOT NULL, profile_hash {text} NOT NULL,
  session {text} NOT NULL, game_commit {text}, received {integer} NOT NULL, document {text} NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_session ON events (session, kind);
CREATE INDEX IF NOT EXISTS events_by_time ON events (received);
CREATE INDEX IF NOT EXISTS events_by_kind ON events (kind, received);
)";

// Aggregates, derived from events alone (see statistics_store.h).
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
  installation {text} NOT NULL, profile_hash {text} NOT NULL, PRIMARY KEY (installation, profile_hash));
CREATE INDEX machines_by_profile ON machines (profile_hash);
CREATE TABLE sessions (
  session {text} PRIMARY KEY, launch_commit {text}, report {text}, report_order {integer} NOT NULL DEFAULT 0,
  report_frames {integer} NOT NULL DEFAULT 0, report_commit {text}, editor {integer} NOT NULL DEFAULT 0,
  adapters {text} NOT NULL DEFAULT '[]', first_seen {integer} NOT NULL);
CREATE INDEX sessions_waiting ON sessions (session)
  WHERE report IS NOT NULL AND launch_commit IS NULL AND report_commit IS NULL;
CREATE TABLE commits (
  {rowid}game_commit {text} PRIMARY KEY, launches {integer} NOT NULL DEFAULT 0, reports {integer} NOT NULL DEFAULT 0,
  frames {integer} NOT NULL DEFAULT 0, first_seen {integer} NOT NULL, last_seen {integer} NOT NULL);
CREATE INDEX commits_by_first_seen ON commits (first_seen);
CREATE TABLE runs (
  game_commit {text} NOT NULL, editor {integer} NOT NULL, reports {integer} NOT NULL, frames {integer} NOT NULL,
  samples {integer} NOT NULL, PRIMARY KEY (game_commit, editor));
CREATE TABLE frame_times (
  game_commit {text} NOT NULL, editor {integer} NOT NULL, bucket {integer} NOT NULL, count {integer} NOT NULL,
  PRIMARY KEY (game_commit, editor, bucket));
CREATE TABLE adapter_runs (
  game_commit {text} NOT NULL, adapters {text} NOT NULL, reports {integer} NOT NULL, frames {integer} NOT NULL,
  samples {integer} NOT NULL, PRIMARY KEY (game_commit, adapters));
CREATE TABLE adapter_frame_times (
  game_commit {text} NOT NULL, adapters {text} NOT NULL, bucket {integer} NOT NULL, count {integer} NOT NULL,
  PRIMARY KEY (game_commit, adapters, bucket));
)";

// One change of layout: SQL for the document tables (in the dialect's
// slots, empty when they stay as they are), and whether the aggregates change
// meaning and are rebuilt from the events. A new layout adds a step here.
struct Migration {
    int layout;
    char const* documents;
    bool rebuild;
};
constexpr Migration migrations[] = {
    {1, "", true},  // sessions counted once
    {2, "", true},  // frame times split by editor flag and by adapters
};
constexpr int layoutVersion = migrations[std::size(migrations) - 1].layout;

// Services starting together on one PostgreSQL server create the tables once.
constexpr char tablesLock[] = "7262";

// The layout the tables were built for: SQLite's user_version, a table of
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

// What PostgreSQL keeps besides: the queue of events not yet folded.
void postgresTables(Database& db) {
    execute(db, "CREATE TABLE IF NOT EXISTS pending_events (rowid BIGINT PRIMARY KEY, summary TEXT NOT NULL)");
    // Reports are mostly numbers: lz4 stores them several times faster than
    // the default, for a few percent more room.
    execute(db, "ALTER TABLE events ALTER COLUMN document SET COMPRESSION lz4");
}

} // namespace

void recreateAggregates(Database& db) {
    execute(db, inDialect(db, aggregateTables).c_str());
    if (db.postgres) execute(db, "DELETE FROM pending_events");
    storeLayout(db);
}

void prepareTables(Database& db) {
    if (db.postgres) execute(db, (std::string("SELECT pg_advisory_xact_lock(") + tablesLock + ")").c_str());
    execute(db, inDialect(db, documentTables).c_str());
    if (db.postgres) postgresTables(db);
    auto const stored = storedLayout(db);
    if (stored == layoutVersion) return;
    // A layout this service does not know is rebuilt as its own.
    bool rebuild = stored > layoutVersion;
    for (auto const& step : migrations) {
        if (step.layout <= stored) continue;
        if (*step.documents) execute(db, inDialect(db, step.documents).c_str());
        rebuild = rebuild || step.rebuild;
    }
    if (rebuild) rebuildAggregates(db);
    else storeLayout(db);
}

} // namespace kes::service::statistics

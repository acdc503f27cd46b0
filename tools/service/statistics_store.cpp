#include "statistics_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <variant>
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
    // Every `word` of `sql` not inside a longer name becomes `by`.
    auto const replaceWord = [](std::string sql, std::string_view word, std::string_view by) {
        auto const inName = [&](std::size_t at) {
            char const c = sql[at];
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        };
        for (auto at = sql.find(word); at != std::string::npos; at = sql.find(word, at)) {
            auto const end = at + word.size();
            if ((at > 0 && inName(at - 1) && inName(at)) || (end < sql.size() && inName(end - 1) && inName(end))) {
                at = end;
                continue;
            }
            sql.replace(at, word.size(), by);
            at += by.size();
        }
        return sql;
    };
    if (!db.postgres) return replaceWord(tables, "/*rowid*/ ", "");
    std::string sql = replaceWord(tables, "INTEGER", "BIGINT");
    sql = replaceWord(sql, "TEXT", "TEXT COLLATE \"C\"");
    return replaceWord(sql, "/*rowid*/ ", "rowid BIGSERIAL UNIQUE, ");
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

constexpr char sessionColumns[] =
    "session, launch_commit, report, report_order, report_frames, report_commit, editor, adapters, first_seen";

void readSession(Query const& query, int first, Session& session) {
    session.exists = true;
    session.launchCommit = query.null(first) ? std::nullopt : std::optional(query.text(first));
    session.report = query.null(first + 1) ? std::nullopt : std::optional(query.text(first + 1));
    session.reportOrder = query.integer(first + 2);
    session.reportFrames = query.integer(first + 3);
    session.reportCommit = query.null(first + 4) ? std::nullopt : std::optional(query.text(first + 4));
    session.editor = query.integer(first + 5) != 0;
    session.adapters = query.text(first + 6);
    session.firstSeen = query.integer(first + 7);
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

// What folding needs of a stored event.
struct Arrival {
    std::string id, session, profileHash;
    std::optional<std::string> launch;  // a launch's commit; a report otherwise
    Figures report;
    std::int64_t order = 0;             // its rowid in events
    std::int64_t received = 0;
    std::optional<std::string> storedCommit;  // its game_commit in events

    // The commit it names itself; a report's launch may say otherwise.
    std::optional<std::string> commit() const { return launch ? launch : report.commit; }
};

Arrival arrival(Json const& event, std::int64_t order, std::int64_t received, std::optional<std::string> storedCommit) {
    Arrival out{event.at("id").get<std::string>(), event.at("session").get<std::string>(),
                event.at("profileHash").get<std::string>(), std::nullopt, {}, order, received, std::move(storedCommit)};
    if (event.at("kind") == "launch") out.launch = event.at("commit").get<std::string>();
    else out.report = figures(event.at("report"));
    return out;
}

// An arrival without its place in events, as queued on PostgreSQL for the
// folder, which then never reads the document again.
Json summary(Arrival const& event) {
    Json out = {{"id", event.id}, {"session", event.session}, {"profileHash", event.profileHash}};
    if (event.launch) {
        out["launch"] = *event.launch;
        return out;
    }
    Json buckets = Json::array();
    for (auto const& [bucket, count] : event.report.buckets) buckets.push_back({bucket, count});
    out["report"] = {{"buckets", buckets}, {"frames", event.report.frames}, {"editor", event.report.editor}};
    if (event.report.commit) out["report"]["commit"] = *event.report.commit;
    return out;
}

std::optional<Arrival> fromSummary(std::string const& text, std::int64_t order, std::int64_t received,
                                   std::optional<std::string> storedCommit) {
    auto const in = Json::parse(text, nullptr, false);
    if (!in.is_object()) return std::nullopt;
    Arrival out{in.value("id", ""), in.value("session", ""), in.value("profileHash", ""), std::nullopt, {},
                order, received, std::move(storedCommit)};
    if (in.contains("launch")) {
        out.launch = in.at("launch").get<std::string>();
        return out;
    }
    auto const& report = in.at("report");
    for (auto const& pair : report.at("buckets")) {
        out.report.buckets[pair.at(0).get<std::int64_t>()] = pair.at(1).get<std::int64_t>();
        out.report.samples += pair.at(1).get<std::int64_t>();
    }
    out.report.frames = report.at("frames").get<std::int64_t>();
    out.report.editor = report.at("editor").get<bool>();
    if (report.contains("commit")) out.report.commit = report.at("commit").get<std::string>();
    return out;
}

// One value of a row written in bulk: NULL, an integer or text.
using Value = std::variant<std::monostate, std::int64_t, std::string>;
using Fields = std::vector<Value>;

// PostgreSQL's text form of an array of one column's values.
std::string arrayLiteral(std::vector<Fields> const& rows, std::size_t column) {
    std::string out = "{";
    // Sized once: a column of documents runs to hundreds of kilobytes. Each
    // value gets room for its quotes, an integer or NULL, and some escapes.
    std::size_t size = 2 + rows.size() * 24;
    for (auto const& row : rows)
        if (auto const* text = std::get_if<std::string>(&row[column])) size += text->size() + text->size() / 8;
    out.reserve(size);
    for (auto const& row : rows) {
        if (out.size() > 1) out += ',';
        auto const& value = row[column];
        if (std::holds_alternative<std::monostate>(value)) {
            out += "NULL";
        } else if (auto const* number = std::get_if<std::int64_t>(&value)) {
            out += std::to_string(*number);
        } else {
            out += '"';
            for (char const c : std::get<std::string>(value)) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += '"';
        }
    }
    return out + "}";
}

// Runs a statement for every row of ROWS: on PostgreSQL once, BULK taking
// each column as an array, in order; on SQLite once per row, EACH taking the
// row's values in order. A round trip per row made a batch cost thousands.
void forRows(Database& db, std::string const& bulk, std::string const& each, std::vector<Fields> const& rows) {
    if (rows.empty()) return;
    if (db.postgres) {
        Query query(db, bulk.c_str());
        for (std::size_t c = 0; c < rows.front().size(); ++c) query.bind(arrayLiteral(rows, c));
        query.run();
        return;
    }
    Query query(db, each.c_str());
    for (auto const& row : rows) {
        query.reset();
        for (auto const& value : row) {
            if (auto const* number = std::get_if<std::int64_t>(&value)) query.bind(*number);
            else if (auto const* text = std::get_if<std::string>(&value)) query.bind(*text);
            else query.bind(std::optional<std::string>());
        }
        query.run();
    }
}

// Writes ROWS into TABLE's COLUMNS (each "name" or "name:text"), ending the
// statement with TAIL (an ON CONFLICT clause).
void insertRows(Database& db, std::string const& table, std::vector<std::string> const& columns,
                std::vector<Fields> const& rows, std::string const& tail) {
    std::string names, sources, placeholders;
    for (auto const& column : columns) {
        auto const colon = column.find(':');
        auto const name = column.substr(0, colon);
        names += (names.empty() ? "" : ", ") + name;
        sources += std::string(sources.empty() ? "" : ", ") + (colon == std::string::npos ? "?::bigint[]" : "?::text[]");
        placeholders += placeholders.empty() ? "?" : ", ?";
    }
    forRows(db, "INSERT INTO " + table + " (" + names + ") SELECT * FROM unnest(" + sources + ") " + tail,
            "INSERT INTO " + table + " (" + names + ") VALUES (" + placeholders + ") " + tail, rows);
}

Value optionalText(std::optional<std::string> const& text) { return text ? Value(*text) : Value(); }

constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// Changes to the aggregates, gathered over a batch of events and written at
// once: what each event adds or takes back, summed per row.
struct Counts {
    std::int64_t reports = 0, frames = 0, samples = 0;
};

// The runs of each commit split by KEY (the editor flag, or the adapter
// set), in RUNS and the histograms in TIMES.
template <typename Key>
struct Split {
    char const* runs;
    char const* times;
    char const* key;  // its column, with ":text" when it is text
    std::map<std::pair<std::string, Key>, Counts> counts;
    std::map<std::tuple<std::string, Key, std::int64_t>, std::int64_t> buckets;
    std::set<std::pair<std::string, Key>> shrunk;  // rows that may have reached nothing

    void add(std::string const& commit, Key const& key, Figures const& report, int sign) {
        auto& row = counts[{commit, key}];
        row.reports += sign;
        row.frames += sign * report.frames;
        row.samples += sign * report.samples;
        for (auto const& [bucket, count] : report.buckets) buckets[{commit, key, bucket}] += sign * count;
        if (sign < 0) shrunk.insert({commit, key});
    }

    void write(Database& db) {
        std::string const column = std::string(key).substr(0, std::string(key).find(':'));
        std::vector<Fields> rows;
        for (auto const& [at, row] : counts)
            if (row.reports || row.frames || row.samples)
                rows.push_back({at.first, at.second, row.reports, row.frames, row.samples});
        std::string const table = runs;
        insertRows(db, table, {"game_commit:text", key, "reports", "frames", "samples"}, rows,
                   "ON CONFLICT (game_commit, " + column + ") DO UPDATE SET reports = " + table +
                       ".reports + excluded.reports, frames = " + table + ".frames + excluded.frames, samples = " +
                       table + ".samples + excluded.samples");
        rows.clear();
        for (auto const& [at, count] : buckets)
            if (count) rows.push_back({std::get<0>(at), std::get<1>(at), std::get<2>(at), count});
        std::string const histograms = times;
        insertRows(db, histograms, {"game_commit:text", key, "bucket", "count"}, rows,
                   "ON CONFLICT (game_commit, " + column + ", bucket) DO UPDATE SET count = " + histograms +
                       ".count + excluded.count");
        // Empty rows would only slow the page down.
        for (auto const& [commit, value] : shrunk) {
            for (auto const& [where, emptied] : {std::pair{histograms, "count"}, std::pair{table, "reports"}}) {
                Query erase(db, ("DELETE FROM " + where + " WHERE game_commit = ? AND " + column + " = ? AND " +
                                 emptied + " = 0").c_str());
                erase.bind(commit).bind(value).run();
            }
        }
        counts.clear();
        buckets.clear();
        shrunk.clear();
    }
};

// Folds stored events into their sessions and the aggregates, in the order
// given, keeping what it learns until written.
class Folder {
public:
    explicit Folder(Database& db) : db_(db) {}

    // Reads the sessions of the events about to be folded in one query.
    void preload(std::vector<std::string> const& ids) {
        std::vector<Fields> wanted;
        for (auto const& id : ids)
            if (!sessions_.count(id)) wanted.push_back({id});
        if (wanted.empty() || !db_.postgres) return;
        // Joined rather than "= ANY": the server would compare every row
        // found with every id of the batch.
        Query query(db_, (std::string("SELECT ") + sessionColumns +
                          " FROM unnest(?::text[]) AS wanted (id) JOIN sessions ON session = wanted.id").c_str());
        query.bind(arrayLiteral(wanted, 0));
        while (query.step()) readSession(query, 1, sessions_[query.text(0)]);
        for (auto const& row : wanted) sessions_.try_emplace(std::get<std::string>(row[0]));
    }

    void fold(Arrival const& event) {
        Session& session = load(event.session);
        Session const before = session;
        Session after = before;
        auto const received = event.received;
        after.exists = true;
        after.firstSeen = before.exists ? std::min(before.firstSeen, received) : received;
        std::optional<Figures> fresh;
        if (event.launch) {
            if (!after.launchCommit) {
                after.launchCommit = event.launch;
                // Reports of this session that came before their launch join its commit now.
                launched_.push_back({*after.launchCommit, event.session});
            }
        } else {
            // A report that arrived while its launch was still being folded.
            if (after.launchCommit && event.storedCommit != after.launchCommit)
                reportCommits_.push_back({*after.launchCommit, event.order});
            if (!before.report || event.report.frames >= before.reportFrames) {
                after.report = event.id;
                after.reportOrder = event.order;
                after.reportFrames = event.report.frames;
                after.reportCommit = event.report.commit;
                after.editor = event.report.editor;
                after.adapters = adapters(event.profileHash);
                reports_[event.id] = event.report;
                fresh = event.report;
            }
        }

        if (after.launchCommit && !before.launchCommit) {
            auto& commit = commitCounts(*after.launchCommit);
            ++commit.launches;
            commit.firstSeen = std::min(commit.firstSeen, after.firstSeen);
            commit.lastSeen = std::max(commit.lastSeen, received);
        }
        auto const commitBefore = before.commit(), commitAfter = after.commit();
        if (before.report != after.report || commitBefore != commitAfter) {
            std::optional<Figures> counted;
            if (before.report && commitBefore) {
                counted = storedFigures(*before.report);
                count(*commitBefore, before.editor, before.adapters, *counted, -1, received);
            }
            if (after.report && commitAfter) {
                if (!fresh) fresh = before.report == after.report && counted ? std::move(counted) : storedFigures(*after.report);
                count(*commitAfter, after.editor, after.adapters, *fresh, 1, received);
                auto& commit = commitCounts(*commitAfter);
                commit.firstSeen = std::min(commit.firstSeen, after.firstSeen);
            }
        }
        session = std::move(after);
    }

    // Writes the sessions and the aggregates changed since the last write.
    void write() {
        std::vector<Fields> rows;
        for (auto const& [id, s] : sessions_)
            if (s.exists)
                rows.push_back({id, optionalText(s.launchCommit), optionalText(s.report), s.reportOrder, s.reportFrames,
                                optionalText(s.reportCommit), std::int64_t{s.editor}, s.adapters, s.firstSeen});
        insertRows(db_, "sessions",
                   {"session:text", "launch_commit:text", "report:text", "report_order", "report_frames",
                    "report_commit:text", "editor", "adapters:text", "first_seen"},
                   rows,
                   "ON CONFLICT (session) DO UPDATE SET launch_commit = excluded.launch_commit, report = excluded.report, "
                   "report_order = excluded.report_order, report_frames = excluded.report_frames, "
                   "report_commit = excluded.report_commit, editor = excluded.editor, adapters = excluded.adapters, "
                   "first_seen = excluded.first_seen");
        rows.clear();
        for (auto const* commit : commitOrder_) {
            auto const& c = commits_.at(*commit);
            rows.push_back({*commit, c.launches, c.reports, c.frames, c.firstSeen, c.lastSeen});
        }
        // Taking back leaves first_seen and last_seen as they were.
        insertRows(db_, "commits", {"game_commit:text", "launches", "reports", "frames", "first_seen", "last_seen"}, rows,
                   "ON CONFLICT (game_commit) DO UPDATE SET launches = commits.launches + excluded.launches, "
                   "reports = commits.reports + excluded.reports, frames = commits.frames + excluded.frames, "
                   "first_seen = CASE WHEN excluded.first_seen < commits.first_seen THEN excluded.first_seen ELSE commits.first_seen END, "
                   "last_seen = CASE WHEN excluded.last_seen > commits.last_seen THEN excluded.last_seen ELSE commits.last_seen END");
        runs_.write(db_);
        // Editor runs measure the editor, not the players' hardware.
        adapterRuns_.write(db_);
        forRows(db_,
                "UPDATE events e SET game_commit = u.c FROM unnest(?::text[], ?::text[]) AS u (c, s) "
                "WHERE e.session = u.s AND e.kind = 'performance' AND e.game_commit IS NULL",
                "UPDATE events SET game_commit = ? WHERE session = ? AND kind = 'performance' AND game_commit IS NULL",
                launched_);
        forRows(db_, "UPDATE events e SET game_commit = u.c FROM unnest(?::text[], ?::bigint[]) AS u (c, r) WHERE e.rowid = u.r",
                "UPDATE events SET game_commit = ? WHERE rowid = ?", reportCommits_);
        sessions_.clear();
        reports_.clear();
        commits_.clear();
        commitOrder_.clear();
        launched_.clear();
        reportCommits_.clear();
    }

private:
    struct CommitCounts {
        std::int64_t launches = 0, reports = 0, frames = 0, firstSeen = never, lastSeen = 0;
    };

    // A commit's row, new ones kept in the order they appeared: the page
    // takes the later of two commits first seen in the same second.
    CommitCounts& commitCounts(std::string const& commit) {
        auto [at, added] = commits_.try_emplace(commit);
        if (added) commitOrder_.push_back(&at->first);
        return at->second;
    }

    Session& load(std::string const& id) {
        auto [at, added] = sessions_.try_emplace(id);
        if (added) {
            Query query(db_, (std::string("SELECT ") + sessionColumns + " FROM sessions WHERE session = ?").c_str());
            if (query.bind(id).step()) readSession(query, 1, at->second);
        }
        return at->second;
    }

    Figures storedFigures(std::string const& id) {
        if (auto const known = reports_.find(id); known != reports_.end()) return known->second;
        Query query(db_, "SELECT document FROM events WHERE id = ?");
        if (!query.bind(id).step()) return {};
        auto const event = Json::parse(query.text(0), nullptr, false);
        if (!event.is_object() || !event.contains("report")) return {};
        return figures(event.at("report"));
    }

    std::string const& adapters(std::string const& profileHash) {
        auto [at, added] = adapterSets_.try_emplace(profileHash);
        if (added) {
            Json adapters = Json::array();
            Query query(db_, "SELECT gpu FROM profile_gpus WHERE hash = ? ORDER BY gpu");
            query.bind(profileHash);
            while (query.step()) adapters.push_back(query.text(0));
            at->second = adapters.dump();
        }
        return at->second;
    }

    // Adds (sign 1) or takes back (sign -1) one report of a commit in every
    // aggregate it feeds.
    void count(std::string const& commit, bool editor, std::string const& adapters, Figures const& report, int sign,
               std::int64_t received) {
        auto& row = commitCounts(commit);
        row.reports += sign;
        row.frames += sign * report.frames;
        if (sign > 0) row.lastSeen = std::max(row.lastSeen, received);
        runs_.add(commit, std::int64_t{editor}, report, sign);
        if (!editor) adapterRuns_.add(commit, adapters, report, sign);
    }

    Database& db_;
    std::map<std::string, Session> sessions_;
    std::map<std::string, Figures> reports_;  // counted reports folded since the last write
    std::map<std::string, std::string> adapterSets_;
    std::map<std::string, CommitCounts> commits_;
    std::vector<std::string const*> commitOrder_;
    Split<std::int64_t> runs_{"runs", "frame_times", "editor", {}, {}, {}};
    Split<std::string> adapterRuns_{"adapter_runs", "adapter_frame_times", "adapters:text", {}, {}, {}};
    std::vector<Fields> launched_;       // a launch's commit, its session
    std::vector<Fields> reportCommits_;  // a launch's commit, the rowid of a report of its session
};

// Events are folded in batches of this many on PostgreSQL, where the
// services store them without folding; one of every `foldEvery` arrivals
// folds a batch. Rarely and in large batches: each batch rewrites every
// histogram row its events touch, however few they are.
constexpr std::int64_t foldBatch = 4000;
constexpr std::int64_t foldEvery = 2000;

// Advisory locks on PostgreSQL, for all services on one server: held while
// the tables are created, and by whoever folds.
constexpr char tablesLock[] = "7262";
constexpr char foldLock[] = "7263";

// Rebuilds every aggregate from the events, in arrival order.
void rebuildAggregates(Database& db) {
    execute(db, schema(db, aggregateTables).c_str());
    if (db.postgres) execute(db, "DELETE FROM pending_events");
    std::vector<std::int64_t> order;
    {
        Query all(db, "SELECT rowid FROM events ORDER BY rowid");
        while (all.step()) order.push_back(all.integer(0));
    }
    Folder folder(db);
    Query read(db, "SELECT document, received, game_commit FROM events WHERE rowid = ?");
    std::int64_t folded = 0;
    for (auto const row : order) {
        read.reset();
        if (!read.bind(row).step()) continue;
        auto const event = Json::parse(read.text(0), nullptr, false);
        if (!validEvent(event)) continue;
        Query(db, "INSERT INTO machines (installation, profile_hash) VALUES (?, ?) ON CONFLICT DO NOTHING")
            .bind(event.at("installation").get<std::string>())
            .bind(event.at("profileHash").get<std::string>())
            .run();
        folder.fold(arrival(event, row, read.integer(1), read.null(2) ? std::nullopt : std::optional(read.text(2))));
        if (++folded % foldBatch == 0) folder.write();
    }
    folder.write();
    storeLayout(db);
}

// Folds up to one batch of the events waiting on PostgreSQL, unless another
// connection is folding and `wait` is false. False when none was waiting.
bool foldBatchOf(Database& db, bool wait) {
    Transaction transaction(db);
    if (wait) {
        execute(db, (std::string("SELECT pg_advisory_xact_lock(") + foldLock + ")").c_str());
    } else {
        Query lock(db, (std::string("SELECT pg_try_advisory_xact_lock(") + foldLock + ")").c_str());
        if (!lock.step() || lock.text(0) != "t") return false;
    }
    Query batch(db, "WITH taken AS (DELETE FROM pending_events WHERE rowid IN "
                    "(SELECT rowid FROM pending_events ORDER BY rowid LIMIT ?) RETURNING rowid, summary) "
                    "SELECT e.rowid, t.summary, e.received, e.game_commit FROM events e JOIN taken t "
                    "ON t.rowid = e.rowid ORDER BY e.rowid");
    batch.bind(foldBatch);
    std::vector<Arrival> events;
    std::vector<std::string> sessions;
    while (batch.step()) {
        auto event = fromSummary(batch.text(1), batch.integer(0), batch.integer(2),
                                 batch.null(3) ? std::nullopt : std::optional(batch.text(3)));
        if (!event) continue;
        sessions.push_back(event->session);
        events.push_back(std::move(*event));
    }
    Folder folder(db);
    folder.preload(sessions);
    for (auto const& event : events) folder.fold(event);
    folder.write();
    transaction.commit();
    return !events.empty();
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
    // Counted in place first: a report has a thousand samples in a few dozen buckets.
    std::array<std::int64_t, lastBucket + 1> counts{};
    for (auto const& sample : *samples) {
        if (!sample.is_number()) continue;
        double const ms = sample.get<double>();
        if (!(ms >= 0) || !std::isfinite(ms)) continue;
        ++counts[static_cast<std::size_t>(bucketOf(ms))];
    }
    for (std::size_t b = 0; b < counts.size(); ++b)
        if (counts[b]) buckets.emplace_hint(buckets.end(), static_cast<std::int64_t>(b), counts[b]);
    return buckets;
}

Database openStatistics(std::string const& location) {
    auto db = openDatabase(location);
    if (!db.postgres) execute(db, sqliteSettings);
    Transaction transaction(db);
    // Services starting together on one server create the tables once.
    if (db.postgres) execute(db, (std::string("SELECT pg_advisory_xact_lock(") + tablesLock + ")").c_str());
    execute(db, schema(db, documentTables).c_str());
    if (db.postgres) {
        execute(db, "CREATE TABLE IF NOT EXISTS pending_events (rowid BIGINT PRIMARY KEY, summary TEXT NOT NULL)");
        // Reports are mostly numbers: lz4 stores them several times faster than
        // the default, for a few percent more room.
        execute(db, "ALTER TABLE events ALTER COLUMN document SET COMPRESSION lz4");
    }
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

std::vector<bool> storeEvents(Database& db, std::vector<Incoming> const& events) {
    if (!db.postgres) {
        std::vector<bool> accepted;
        for (auto const& [event, received, text] : events) accepted.push_back(storeEvent(db, *event, received, text));
        return accepted;
    }
    // One statement, committed alone, for events arriving together: services
    // storing at once wait on nothing but the rows they add, and the server
    // plans and commits once for all. The aggregates follow in batches.
    std::vector<Fields> rows;
    for (auto const& [event, received, text] : events) {
        // Its commit as known on arrival is completed in the statement: a
        // report's is its session's launch's.
        auto const folded = arrival(*event, 0, received, std::nullopt);
        rows.push_back({folded.id, event->at("kind").get<std::string>(), event->at("installation").get<std::string>(),
                        folded.profileHash, folded.session, optionalText(folded.commit()), received,
                        text ? *text : event->dump(), summary(folded).dump()});
    }
    Query store(db, "WITH input AS (SELECT * FROM unnest(?::text[], ?::text[], ?::text[], ?::text[], ?::text[], "
                    "?::text[], ?::bigint[], ?::text[], ?::text[]) WITH ORDINALITY AS t(id, kind, installation, "
                    "profile_hash, session, game_commit, received, document, summary, n)), "
                    "known AS (SELECT DISTINCT ON (id) * FROM input i WHERE EXISTS "
                    "(SELECT 1 FROM profiles p WHERE p.hash = i.profile_hash) ORDER BY id, n), "
                    "stored AS (INSERT INTO events (id, kind, installation, profile_hash, session, game_commit, "
                    "received, document) SELECT id, kind, installation, profile_hash, session, CASE WHEN kind = "
                    "'launch' THEN game_commit ELSE COALESCE((SELECT s.launch_commit FROM sessions s WHERE "
                    "s.session = k.session), game_commit) END, received, document FROM known k ORDER BY n "
                    "ON CONFLICT DO NOTHING RETURNING rowid, id, installation, profile_hash), "
                    "machine AS (INSERT INTO machines (installation, profile_hash) SELECT DISTINCT installation, "
                    "profile_hash FROM stored ON CONFLICT DO NOTHING), "
                    "queued AS (INSERT INTO pending_events (rowid, summary) SELECT s.rowid, k.summary FROM stored s "
                    "JOIN known k ON k.id = s.id) "
                    "SELECT DISTINCT profile_hash, NULL::bigint FROM known UNION ALL SELECT NULL, rowid FROM stored");
    for (std::size_t c = 0; c < 9; ++c) store.bind(arrayLiteral(rows, c));
    std::set<std::string> known;
    bool fold = false;
    while (store.step()) {
        if (!store.null(0)) known.insert(store.text(0));
        else fold = fold || store.integer(1) % foldEvery == 0;
    }
    if (fold) foldBatchOf(db, false);
    std::vector<bool> accepted;
    for (auto const& row : rows) accepted.push_back(known.count(std::get<std::string>(row[3])) > 0);
    return accepted;
}

bool storeEvent(Database& db, Json const& event, std::int64_t received, std::string const* text) {
    if (db.postgres) return storeEvents(db, {{&event, received, text}}).front();
    auto const installation = event.at("installation").get<std::string>();
    auto folded = arrival(event, 0, received, std::nullopt);
    Transaction transaction(db);
    if (!knownProfile(db, folded.profileHash)) return false;
    // The commit as known on arrival: a report's is its session's launch's.
    folded.storedCommit = folded.commit();
    if (!folded.launch) {
        Query known(db, "SELECT launch_commit FROM sessions WHERE session = ?");
        if (known.bind(folded.session).step() && !known.null(0)) folded.storedCommit = known.text(0);
    }
    Query insert(db, "INSERT INTO events (id, kind, installation, profile_hash, session, game_commit, received, "
                     "document) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING RETURNING rowid");
    insert.bind(folded.id)
        .bind(event.at("kind").get<std::string>())
        .bind(installation)
        .bind(folded.profileHash)
        .bind(folded.session)
        .bind(folded.storedCommit)
        .bind(received)
        .bind(text ? *text : event.dump());
    if (!insert.step()) return true;  // sent again: stored once, accepted again
    folded.order = insert.integer(0);
    insert.run();
    Query(db, "INSERT INTO machines (installation, profile_hash) VALUES (?, ?) ON CONFLICT DO NOTHING")
        .bind(installation)
        .bind(folded.profileHash)
        .run();
    Folder folder(db);
    folder.fold(folded);
    folder.write();
    transaction.commit();
    return true;
}

void foldPending(Database& db) {
    if (db.postgres)
        while (foldBatchOf(db, true)) {
        }
}

} // namespace kes::service

/*
 * Turns stored launch and report events into one state per session, and moves that session's
 * figures between commits as longer reports or a launch arrive. fold() changes memory only: it
 * loads the session, compares its state before and after the event, and hands the difference to
 * the tally. write() then stores sessions, tallies and completed event commits, so every run of
 * folds must end with it. The rebuild sends the whole events table down the same path.
 */
#include "fold.h"

#include "../statistics_validation.h"
#include "schema.h"

#include <algorithm>

namespace kes::service::statistics {
namespace {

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

} // namespace

// Ids already held are skipped, since their state in memory may be newer than the table.
void Folder::preload(std::vector<std::string> const& ids) {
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
    // Sessions without a row are entered too, with exists false, so that load() finds them and
    // sends no query of its own.
    for (auto const& row : wanted) sessions_.try_emplace(std::get<std::string>(row[0]));
}

// Expects events in arrival order: the first launch fixes a session's commit, and of two reports
// with equal frames the later one counts.
void Folder::fold(Arrival const& event) {
    Session& session = load(event.session);
    Session const before = session;
    Session after = before;
    auto const received = event.received;
    after.exists = true;
    // A new session still holds 0 here, which would win the min, so exists decides first.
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
        // With 600 frames held, a report of 500 changes nothing, while one of 600 or 900 takes its
        // place.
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

    // Only the step from no launch to a launch counts, so a second launch event of the session
    // adds nothing.
    if (after.launchCommit && !before.launchCommit) tally_.launch(*after.launchCommit, after.firstSeen, received);
    auto const commitBefore = before.commit(), commitAfter = after.commit();
    // A session without a commit contributes nothing yet. Example: a report naming commit a is
    // counted under a; when the launch says b, its figures leave a with -1 and enter b with 1.
    if (before.report != after.report || commitBefore != commitAfter) {
        std::optional<Figures> counted;
        if (before.report && commitBefore) {
            counted = storedFigures(*before.report);
            tally_.count(*commitBefore, before.editor, before.adapters, *counted, -1, received);
        }
        if (after.report && commitAfter) {
            // The figures come from the event itself, from those just taken out when only the
            // commit changed, or from storedFigures() when a waiting report gets its first commit.
            if (!fresh) fresh = before.report == after.report && counted ? std::move(counted) : storedFigures(*after.report);
            tally_.count(*commitAfter, after.editor, after.adapters, *fresh, 1, received);
            tally_.seen(*commitAfter, after.firstSeen);
        }
    }
    session = std::move(after);
}

void Folder::write() {
    std::vector<Fields> rows;
    for (auto const& [id, s] : sessions_)
        if (s.exists)
            rows.push_back({id, optionalText(s.launchCommit), optionalText(s.report), s.reportOrder, s.reportFrames,
                            optionalText(s.reportCommit), std::int64_t{s.editor}, s.adapters, s.firstSeen});
    // The upsert replaces whole session rows, so nobody else may change them between loading and
    // writing. Both intakes fold inside one transaction, on PostgreSQL under the advisory lock.
    insertRows(db_, "sessions",
               {"session:text", "launch_commit:text", "report:text", "report_order", "report_frames",
                "report_commit:text", "editor", "adapters:text", "first_seen"},
               rows,
               "ON CONFLICT (session) DO UPDATE SET launch_commit = excluded.launch_commit, report = excluded.report, "
               "report_order = excluded.report_order, report_frames = excluded.report_frames, "
               "report_commit = excluded.report_commit, editor = excluded.editor, adapters = excluded.adapters, "
               "first_seen = excluded.first_seen");
    tally_.write(db_);
    forRows(db_,
            "UPDATE events e SET game_commit = u.c FROM unnest(?::text[], ?::text[]) AS u (c, s) "
            "WHERE e.session = u.s AND e.kind = 'performance' AND e.game_commit IS NULL",
            "UPDATE events SET game_commit = ? WHERE session = ? AND kind = 'performance' AND game_commit IS NULL",
            launched_);
    forRows(db_, "UPDATE events e SET game_commit = u.c FROM unnest(?::text[], ?::bigint[]) AS u (c, r) WHERE e.rowid = u.r",
            "UPDATE events SET game_commit = ? WHERE rowid = ?", reportCommits_);
    // The next batch reads its sessions afresh. adapterSets_ stays, as it is keyed by profile
    // hash.
    sessions_.clear();
    reports_.clear();
    launched_.clear();
    reportCommits_.clear();
}

Session& Folder::load(std::string const& id) {
    auto [at, added] = sessions_.try_emplace(id);
    if (added) {
        Query query(db_, (std::string("SELECT ") + sessionColumns + " FROM sessions WHERE session = ?").c_str());
        if (query.bind(id).step()) readSession(query, 1, at->second);
    }
    return at->second;
}

// Must give back what was counted for that report, since fold() subtracts the result. A missing or
// unreadable document gives empty figures.
Figures Folder::storedFigures(std::string const& id) {
    if (auto const known = reports_.find(id); known != reports_.end()) return known->second;
    Query query(db_, "SELECT document FROM events WHERE id = ?");
    if (!query.bind(id).step()) return {};
    auto const event = Json::parse(query.text(0), nullptr, false);
    if (!event.is_object() || !event.contains("report")) return {};
    return figures(event.at("report"));
}

// Sorting makes the text itself usable as a key: adapters b and a give ["a","b"] whatever order
// they were stored in. A profile without adapters gives [].
std::string const& Folder::adapters(std::string const& profileHash) {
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

void recordMachine(Database& db, std::string const& installation, std::string const& profileHash) {
    Query(db, "INSERT INTO machines (installation, profile_hash) VALUES (?, ?) ON CONFLICT DO NOTHING")
        .bind(installation)
        .bind(profileHash)
        .run();
}

void rebuildAggregates(Database& db) {
    recreateAggregates(db);
    std::vector<std::int64_t> order;
    {
        // The rowids are gathered first, so the scan of events has ended before write() updates
        // that table, and only one document is held at a time.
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
        recordMachine(db, event.at("installation").get<std::string>(), event.at("profileHash").get<std::string>());
        auto stored = arrival(event, read.integer(1));
        stored.order = row;
        stored.storedCommit = read.null(2) ? std::nullopt : std::optional(read.text(2));
        folder.fold(stored);
        // Counts folded events, not skipped rows: 9000 of them are written after 4000, after 8000
        // and by the last write() below.
        if (++folded % foldBatch == 0) folder.write();
    }
    folder.write();
}

} // namespace kes::service::statistics

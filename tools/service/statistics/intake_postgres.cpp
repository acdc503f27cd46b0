#include "intake.h"

#include "bulk.h"
#include "event.h"
#include "fold.h"

#include <set>

namespace kes::service::statistics::postgres {
namespace {

// One of every `foldEvery` arrivals folds a batch: rarely, since each batch
// rewrites every histogram row its events touch, however few they are.
constexpr std::int64_t foldEvery = 2000;

// Advisory lock, for all services on one server, held by whoever folds
// (schema.cpp takes another while it creates the tables).
constexpr char foldLock[] = "7263";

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
        auto event = decode(batch.text(1), batch.integer(0), batch.integer(2),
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

std::vector<bool> storeEvents(Database& db, std::vector<Incoming> const& events) {
    // One statement, committed alone, for events arriving together: services
    // storing at once wait on nothing but the rows they add, and the server
    // plans and commits once for all. The aggregates follow in batches.
    std::vector<Fields> rows;
    for (auto const& [event, received, text] : events) {
        // Its commit as known on arrival is completed in the statement: a
        // report's is its session's launch's.
        auto const folded = arrival(*event, received);
        rows.push_back({folded.id, event->at("kind").get<std::string>(), event->at("installation").get<std::string>(),
                        folded.profileHash, folded.session, optionalText(folded.commit()), received,
                        text ? *text : event->dump(), encode(folded).dump()});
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

void foldPending(Database& db) {
    while (foldBatchOf(db, true)) {
    }
}

} // namespace kes::service::statistics::postgres

/*
 * Stores one event and folds it at once: the event, its session and the aggregates share a single
 * transaction, so they appear together or not at all. An unknown profile returns false before
 * anything is written.
 */
#include "intake.h"

#include "event.h"
#include "fold.h"

namespace kes::service::statistics::sqlite {

bool storeEvent(Database& db, Json const& event, std::int64_t received, std::string const* text) {
    auto const installation = event.at("installation").get<std::string>();
    auto folded = arrival(event, received);
    Transaction transaction(db);
    if (!knownProfile(db, folded.profileHash)) return false;
    // The commit as known on arrival: a report's is its session's launch's.
    folded.storedCommit = folded.commit();
    // With the launch's commit stored here, fold() finds no difference and has no row to complete
    // for this report.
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
    // Ends the statement after its RETURNING row, because SQLite refuses to commit while a write
    // is still running.
    insert.run();
    recordMachine(db, installation, folded.profileHash);
    Folder folder(db);
    folder.fold(folded);
    folder.write();
    transaction.commit();
    return true;
}

} // namespace kes::service::statistics::sqlite

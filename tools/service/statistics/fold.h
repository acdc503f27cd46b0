// Folding: stored events into their sessions and, through them, into the
// aggregates (tally.h), so that each session counts once (statistics_store.h
// says how). Used by both intakes and by the rebuild.
#pragma once

#include "../database.h"
#include "bulk.h"
#include "event.h"
#include "tally.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kes::service::statistics {

// What a session contributes, as last stored (table sessions).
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

// Events folded between two writes, at most: on PostgreSQL a batch of the
// queue, and during a rebuild. Large batches: each write rewrites every
// histogram row its events touch, however few they are.
inline constexpr std::int64_t foldBatch = 4000;

// Folds events in the order given, keeping what it learns until written.
class Folder {
public:
    explicit Folder(Database& db) : db_(db) {}

    // Reads the sessions of the events about to be folded in one query
    // (PostgreSQL; SQLite reads each as it comes, in-process).
    void preload(std::vector<std::string> const& ids);
    void fold(Arrival const& event);
    // Writes the sessions and the aggregates changed since the last write.
    void write();

private:
    Session& load(std::string const& id);
    Figures storedFigures(std::string const& id);
    std::string const& adapters(std::string const& profileHash);

    Database& db_;
    std::map<std::string, Session> sessions_;
    std::map<std::string, Figures> reports_;  // counted reports folded since the last write
    std::map<std::string, std::string> adapterSets_;
    Tally tally_;
    std::vector<Fields> launched_;       // a launch's commit, its session
    std::vector<Fields> reportCommits_;  // a launch's commit, the rowid of a report of its session
};

// An installation seen with a profile (table machines), once.
void recordMachine(Database& db, std::string const& installation, std::string const& profileHash);

// Empties the aggregates and folds every stored event again, in arrival
// order (an older layout, schema.cpp).
void rebuildAggregates(Database& db);

} // namespace kes::service::statistics

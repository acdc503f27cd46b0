// An event as folding sees it: what a stored launch or performance event
// contributes, and its one JSON form. PostgreSQL queues that form beside each
// stored event (pending_events.summary), so that the folder never parses the
// document again.
#pragma once

#include "../statistics_validation.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kes::service::statistics {

// What a report says, leniently: a missing or odd member counts as absent.
struct Figures {
    std::map<std::int64_t, std::int64_t> buckets;  // statistics_store.h's buckets
    std::int64_t samples = 0;
    std::int64_t frames = 0;  // never fewer than the samples
    bool editor = false;
    std::optional<std::string> commit;

    bool operator==(Figures const&) const = default;
};
Figures figures(Json const& report);

struct Arrival {
    std::string id, session, profileHash;
    std::optional<std::string> launch;  // a launch's commit; a report otherwise
    Figures report;
    // Where it sits in events, not part of its JSON form.
    std::int64_t order = 0;                   // its rowid: arrival order
    std::int64_t received = 0;
    std::optional<std::string> storedCommit;  // its game_commit

    // The commit it names itself; a report's launch may say otherwise.
    std::optional<std::string> commit() const { return launch ? launch : report.commit; }

    bool operator==(Arrival const&) const = default;
};

// A valid event (statistics_validation.h) as received, not yet stored.
Arrival arrival(Json const& event, std::int64_t received);

// The JSON form: id, session, profileHash, and either "launch" (the commit)
// or "report" {"buckets": [[bucket, count]…], "frames", "editor", "commit"?}.
Json encode(Arrival const& event);
// Reads encode's form back, with its place in events; nothing when the text
// is not that form.
std::optional<Arrival> decode(std::string const& text, std::int64_t order, std::int64_t received,
                              std::optional<std::string> storedCommit);

} // namespace kes::service::statistics

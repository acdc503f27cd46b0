// The statistics database: every accepted document as it arrived, and the
// aggregates the page reads. SQLite folds each event into them in the
// transaction that stores it; PostgreSQL, where many services store at once,
// queues events and folds them in batches, one folder at a time, so that
// storing never waits on the rows every event changes.
//
// A session counts once. Its first launch event gives it a commit and one
// launch; of its performance reports (a game rewrites its report while it
// runs, and each version is a new event) only the newest counts: the one with
// the most frames, the later arrival when two have as many. A newer report
// takes the older one's place in every aggregate; an older one arriving late
// is kept in events but changes nothing. The frame count decides rather than
// arrival order because the launcher delivers its queue in no particular
// order, while a running game's frame count only grows.
//
// Tables the page reads:
//   machines             (installation, profile_hash) seen together
//   commits              per commit: launches, reports, frames (all runs),
//                        first_seen and last_seen (service clock, seconds)
//   runs                 per commit and editor flag: reports, frames, samples
//   frame_times          per commit and editor flag: histogram of samples
//   adapter_runs         per commit and adapter set (normal runs only)
//   adapter_frame_times  histogram of the same
// "frames" is what the game rendered (its report's "frames"); "samples" the
// frame times it sent (its latest 1200 at most), which the histograms count.
#pragma once

#include "database.h"
#include "statistics_validation.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kes::service {

// Frame times are counted in 0.1 ms buckets centred on multiples of 0.1 ms:
// bucket b holds [b - 0.5, b + 0.5) tenths of a millisecond (samples taken to
// 0.01 ms first, halves going up), so its value b/10 is every sample in it
// rounded to 0.1 ms: 16.67 ms frames read 16.7 ms. The last one takes
// everything from 99.95 ms up, which is a stall whatever its exact length.
inline constexpr std::int64_t bucketsPerMs = 10;
inline constexpr std::int64_t lastBucket = 1000;
std::int64_t bucketOf(double ms);
inline double bucketValue(std::int64_t bucket) { return static_cast<double>(bucket) / bucketsPerMs; }

// Frame times of a report in buckets; numbers from 0 up only, anything else
// in "samples" is ignored.
std::map<std::int64_t, std::int64_t> histogram(Json const& report);

// Opens or creates the database (a SQLite file, or a postgresql:// URI) with
// its tables. A database written by an earlier layout has its aggregates
// rebuilt from the stored events, once. On PostgreSQL several services may
// share one database: each keeps nothing of its own.
Database openStatistics(std::string const& location);

bool knownProfile(Database& db, std::string const& hash);
// Stores a valid profile (see validProfile) unless its hash is known already.
void storeProfile(Database& db, std::string const& hash, Json const& profile, std::int64_t received);
// Stores a valid event (see validEvent) received at `received` (seconds since
// the epoch) and folds it into the aggregates; an id already stored changes
// nothing. Returns false, storing nothing, when its profile is unknown. On
// PostgreSQL events are folded later, in batches: see foldPending. `text`,
// when given, is the document as it was sent, stored instead of writing the
// event out again.
bool storeEvent(Database& db, Json const& event, std::int64_t received, std::string const* text = nullptr);

// Stores several events as storeEvent does, each with its arrival time, and
// says of each whether it was accepted. On PostgreSQL all go in one
// statement; on SQLite one after the other.
struct Incoming {
    Json const* event;
    std::int64_t received;
    std::string const* text = nullptr;
};
std::vector<bool> storeEvents(Database& db, std::vector<Incoming> const& events);

// Folds every event stored so far into the aggregates, which then count all
// of them; waits for another service folding on the same server. Nothing to
// do on SQLite, where events are folded as they are stored.
void foldPending(Database& db);

} // namespace kes::service

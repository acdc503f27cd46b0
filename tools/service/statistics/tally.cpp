/*
 * Gathers changes to the aggregates in memory, then adds them to the database together. count,
 * launch and seen collect differences per commit, and count also feeds two Splits, one by editor
 * flag and one by adapters. write adds these differences to the stored rows and empties the tally.
 * A report is taken back by passing the same figures to count with a sign of -1.
 */
#include "tally.h"

#include "bulk.h"

#include <algorithm>

namespace kes::service::statistics {

template <typename Key>
void Tally::Split<Key>::add(std::string const& commit, Key const& key, Figures const& report, int sign) {
    auto& row = counts[{commit, key}];
    // Opposite signs cancel within the tally: taking back a report of 300 frames and adding one of
    // 500 under the same key leaves 0 reports and 200 frames.
    row.reports += sign;
    row.frames += sign * report.frames;
    row.samples += sign * report.samples;
    for (auto const& [bucket, count] : report.buckets) buckets[{commit, key, bucket}] += sign * count;
    // Only taking back can bring a stored count down to zero, so write looks for emptied rows
    // under these keys alone.
    if (sign < 0) shrunk.insert({commit, key});
}

template <typename Key>
void Tally::Split<Key>::write(Database& db) {
    // key has the form "name:type": insertRows gets it whole, while the SQL text needs the name
    // before the colon.
    std::string const column = std::string(key).substr(0, std::string(key).find(':'));
    std::vector<Fields> rows;
    for (auto const& [at, row] : counts)
        if (row.reports || row.frames || row.samples)
            rows.push_back({at.first, at.second, row.reports, row.frames, row.samples});
    std::string const table = runs;
    // excluded is the row being inserted, so the difference is added to what is stored: 5 reports
    // and a difference of -1 give 4.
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
        // Runs after both inserts, when the stored sums are up to date; earlier, a row about to
        // reach zero would be missed.
        for (auto const& [where, emptied] : {std::pair{histograms, "count"}, std::pair{table, "reports"}}) {
            Query erase(db, ("DELETE FROM " + where + " WHERE game_commit = ? AND " + column + " = ? AND " +
                             emptied + " = 0").c_str());
            erase.bind(commit).bind(value).run();
        }
    }
    // The amounts are differences, so keeping them would add them again at the next write.
    counts.clear();
    buckets.clear();
    shrunk.clear();
}

// Leaves firstSeen alone: launch and seen are what lower it.
void Tally::count(std::string const& commit, bool editor, std::string const& adapters, Figures const& report, int sign,
                  std::int64_t received) {
    auto& row = commitCounts(commit);
    row.reports += sign;
    row.frames += sign * report.frames;
    if (sign > 0) row.lastSeen = std::max(row.lastSeen, received);
    runs_.add(commit, std::int64_t{editor}, report, sign);
    // Editor runs measure the editor, not the players' hardware.
    if (!editor) adapterRuns_.add(commit, adapters, report, sign);
}

void Tally::launch(std::string const& commit, std::int64_t firstSeen, std::int64_t received) {
    auto& row = commitCounts(commit);
    ++row.launches;
    row.firstSeen = std::min(row.firstSeen, firstSeen);
    row.lastSeen = std::max(row.lastSeen, received);
}

// Moves the first appearance back without counting a launch or a report.
void Tally::seen(std::string const& commit, std::int64_t firstSeen) {
    auto& row = commitCounts(commit);
    row.firstSeen = std::min(row.firstSeen, firstSeen);
}

// New commits are kept in the order they appeared: the page takes the later
// of two commits first seen in the same second.
Tally::CommitCounts& Tally::commitCounts(std::string const& commit) {
    auto [at, added] = commits_.try_emplace(commit);
    // Keeps the address of the key inside commits_, so that container must not move its elements
    // before write.
    if (added) commitOrder_.push_back(&at->first);
    return at->second;
}

void Tally::write(Database& db) {
    std::vector<Fields> rows;
    // Follows the order of arrival, which the rowid of new rows then records; walking commits_
    // itself would not guarantee it.
    for (auto const* commit : commitOrder_) {
        auto const& c = commits_.at(*commit);
        rows.push_back({*commit, c.launches, c.reports, c.frames, c.firstSeen, c.lastSeen});
    }
    // Taking back leaves first_seen and last_seen as they were.
    insertRows(db, "commits", {"game_commit:text", "launches", "reports", "frames", "first_seen", "last_seen"}, rows,
               "ON CONFLICT (game_commit) DO UPDATE SET launches = commits.launches + excluded.launches, "
               "reports = commits.reports + excluded.reports, frames = commits.frames + excluded.frames, "
               "first_seen = CASE WHEN excluded.first_seen < commits.first_seen THEN excluded.first_seen ELSE commits.first_seen END, "
               "last_seen = CASE WHEN excluded.last_seen > commits.last_seen THEN excluded.last_seen ELSE commits.last_seen END");
    runs_.write(db);
    adapterRuns_.write(db);
    // commitOrder_ points into commits_, so the two are emptied together.
    commits_.clear();
    commitOrder_.clear();
}

} // namespace kes::service::statistics

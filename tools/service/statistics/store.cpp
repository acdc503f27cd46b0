// The public face of the statistics store; its parts are in this folder:
// schema (tables, dialects, migrations), event (what folding reads of an
// event), fold and tally (the aggregates), bulk (rows written many at once),
// and one intake per engine.
#include "../statistics_store.h"

#include "intake.h"
#include "schema.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kes::service {
namespace {

constexpr char sqliteSettings[] = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";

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
    statistics::prepareTables(db);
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
    if (db.postgres) return statistics::postgres::storeEvents(db, events);
    std::vector<bool> accepted;
    for (auto const& [event, received, text] : events)
        accepted.push_back(statistics::sqlite::storeEvent(db, *event, received, text));
    return accepted;
}

bool storeEvent(Database& db, Json const& event, std::int64_t received, std::string const* text) {
    if (db.postgres) return statistics::postgres::storeEvents(db, {{&event, received, text}}).front();
    return statistics::sqlite::storeEvent(db, event, received, text);
}

void foldPending(Database& db) {
    if (db.postgres) statistics::postgres::foldPending(db);
}

} // namespace kes::service

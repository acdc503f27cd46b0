// The statistics page: one HTML document with inline SVG, built from the
// aggregate tables of the statistics database alone (see statistics_store.h),
// so its cost does not grow with the number of stored events.
//
// It shows, in French: the totals and the period the events cover; frame
// times of normal runs per game commit (median, 95 % and 99 % as a range on an
// axis that fits them, with the 16.7 ms line of 60 images per second); the
// same per graphics adapter for the latest commit; editor runs apart; and the
// machines by processor, graphics adapter, memory, system and number of
// logical cores. Every text that comes from the database is HTML-escaped.
#pragma once

#include "database.h"

#include <cstdint>
#include <map>
#include <string>

namespace kes::service {

// Percentiles of a histogram of statistics_store.h's buckets, by nearest rank:
// the bucket of the smallest sample that at least p % of them do not exceed.
struct Spread {
    std::int64_t samples = 0;
    std::int64_t median = 0, p95 = 0, p99 = 0;  // buckets; meaningless without samples
};
Spread spread(std::map<std::int64_t, std::int64_t> const& buckets);

// The page from the aggregates as they are: on PostgreSQL, call foldPending
// first for it to count every event stored (the route does). Reads only.
std::string statisticsPage(Database& db);

} // namespace kes::service

// The aggregate rows a batch of folded events changes, summed per row and
// written at once: per commit (commits), per commit and editor flag (runs,
// frame_times) and per commit and adapter set (adapter_runs,
// adapter_frame_times).
#pragma once

#include "../database.h"
#include "event.h"

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace kes::service::statistics {

inline constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

class Tally {
public:
    // Adds (sign 1) or takes back (sign -1) one report of a commit in every
    // aggregate it feeds; editor runs stay out of the adapters' figures.
    void count(std::string const& commit, bool editor, std::string const& adapters, Figures const& report, int sign,
               std::int64_t received);
    // A session's launch of COMMIT, first seen at FIRSTSEEN.
    void launch(std::string const& commit, std::int64_t firstSeen, std::int64_t received);
    // A session first seen at FIRSTSEEN now counts under COMMIT.
    void seen(std::string const& commit, std::int64_t firstSeen);

    // Adds what was gathered to the tables and starts again from nothing.
    void write(Database& db);

private:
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

        void add(std::string const& commit, Key const& key, Figures const& report, int sign);
        void write(Database& db);
    };

    struct CommitCounts {
        std::int64_t launches = 0, reports = 0, frames = 0, firstSeen = never, lastSeen = 0;
    };
    CommitCounts& commitCounts(std::string const& commit);

    std::map<std::string, CommitCounts> commits_;
    std::vector<std::string const*> commitOrder_;
    Split<std::int64_t> runs_{"runs", "frame_times", "editor", {}, {}, {}};
    Split<std::string> adapterRuns_{"adapter_runs", "adapter_frame_times", "adapters:text", {}, {}, {}};
};

} // namespace kes::service::statistics

/*
 * Reads the aggregate tables into one PageData and works out percentiles from frame-time
 * histograms. pageData() takes the plain counts first, then the rows per commit, then the adapter
 * rows of the latest commit, and last the charts of machines. For each row of frame times, a
 * histogram query goes through buckets() to spread(), which sits outside the inner namespace for
 * other callers too.
 */
#include "page.h"

#include "../graphics_names.h"

namespace kes::service::statistics {
namespace {

std::int64_t scalar(Database& db, char const* sql) {
    Query query(db, sql);
    return query.step() ? query.integer(0) : 0;
}

// MIN and MAX over no rows still return one row, holding null, so both the row and its value are
// checked.
std::optional<std::int64_t> optionalScalar(Database& db, char const* sql) {
    Query query(db, sql);
    if (!query.step() || query.null(0)) return std::nullopt;
    return query.integer(0);
}

std::map<std::int64_t, std::int64_t> buckets(Query& query) {
    std::map<std::int64_t, std::int64_t> out;
    while (query.step()) out[query.integer(0)] += query.integer(1);
    return out;
}

// Label and tooltip start equal; pageData() then shortens some labels while the tooltip keeps the
// full text.
std::vector<Count> counted(Database& db, char const* sql) {
    std::vector<Count> out;
    Query query(db, sql);
    while (query.step()) out.push_back({query.text(0), query.text(0), query.integer(1)});
    return out;
}


// Names of a set of adapters stored as a JSON array of ids.
struct AdapterSet {
    std::string label, tooltip;
};
// Text that is not JSON parses to a discarded value instead of throwing, and so gets the same
// answer as an empty set. Two ids give one label joined by a plus sign and a tooltip of two lines,
// with the full name added where it differs from the id.
AdapterSet adapterSet(std::string const& stored) {
    auto const ids = Json::parse(stored, nullptr, false);
    AdapterSet out;
    if (!ids.is_array() || ids.empty()) return {"aucun adaptateur connu", "aucun adaptateur connu"};
    for (auto const& id : ids) {
        if (!id.is_string()) continue;
        auto const name = adapterName(id.get<std::string>());
        out.label += (out.label.empty() ? "" : " + ") + name.label;
        out.tooltip += (out.tooltip.empty() ? "" : "\n") + id.get<std::string>() +
                       (name.full == id.get<std::string>() ? "" : " — " + name.full);
    }
    return out;
}

// The most recent commits first (by first appearance), with their reports of
// one kind of run.
std::vector<Row> commitRows(Database& db, bool editor) {
    std::vector<Row> rows;
    // Editor rows need an entry in runs, by the inner join. Normal rows keep a commit that was
    // launched but has no report yet, with zeros from COALESCE. The rowid settles equal first_seen
    // values.
    Query commits(db, editor ? "SELECT c.game_commit, c.launches, r.reports, r.frames, c.first_seen FROM commits c "
                               "JOIN runs r ON r.game_commit = c.game_commit AND r.editor = 1 "
                               "ORDER BY c.first_seen DESC, c.rowid DESC LIMIT 12"
                             : "SELECT c.game_commit, c.launches, COALESCE(r.reports, 0), COALESCE(r.frames, 0), "
                               "c.first_seen FROM commits c "
                               "LEFT JOIN runs r ON r.game_commit = c.game_commit AND r.editor = 0 "
                               "WHERE c.launches > 0 OR r.reports > 0 "
                               "ORDER BY c.first_seen DESC, c.rowid DESC LIMIT 12");
    Query histogram(db, "SELECT bucket, count FROM frame_times WHERE game_commit = ? AND editor = ? ORDER BY bucket");
    while (commits.step()) {
        Row row;
        row.label = commits.text(0);
        row.tooltip = "commit " + row.label;
        row.code = true;
        row.launches = editor ? -1 : commits.integer(1);
        row.reports = commits.integer(2);
        row.frames = commits.integer(3);
        row.firstSeen = commits.integer(4);
        histogram.reset();
        histogram.bind(row.label).bind(std::int64_t{editor});
        row.times = spread(buckets(histogram));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Normal runs of one commit, per set of graphics adapters.
std::vector<Row> adapterRows(Database& db, std::string const& commit) {
    std::vector<Row> rows;
    Query adapters(db, "SELECT adapters, reports, frames FROM adapter_runs WHERE game_commit = ? "
                       "ORDER BY reports DESC, adapters LIMIT 12");
    adapters.bind(commit);
    Query histogram(db, "SELECT bucket, count FROM adapter_frame_times WHERE game_commit = ? AND adapters = ? "
                        "ORDER BY bucket");
    while (adapters.step()) {
        auto const names = adapterSet(adapters.text(0));
        Row row;
        row.label = names.label;
        row.tooltip = names.tooltip;
        row.reports = adapters.integer(1);
        row.frames = adapters.integer(2);
        histogram.reset();
        // Bound with the stored JSON text, which is the table's key; the readable label would
        // match nothing.
        histogram.bind(commit).bind(adapters.text(0));
        row.times = spread(buckets(histogram));
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

PageData pageData(Database& db) {
    PageData data;
    data.machines = scalar(db, "SELECT COUNT(*) FROM machines");
    data.profiles = scalar(db, "SELECT COUNT(*) FROM profiles");
    data.launches = scalar(db, "SELECT COALESCE(SUM(launches), 0) FROM commits");
    data.reports = scalar(db, "SELECT COALESCE(SUM(reports), 0) FROM commits");
    // These sessions have a report but no commit from either side, so fold() has tallied nothing
    // for them.
    data.waiting = scalar(db, "SELECT COUNT(*) FROM sessions WHERE report IS NOT NULL AND launch_commit IS NULL "
                                    "AND report_commit IS NULL");
    data.firstEvent = optionalScalar(db, "SELECT MIN(received) FROM events");
    data.lastEvent = optionalScalar(db, "SELECT MAX(received) FROM events");
    data.lastReport = optionalScalar(db, "SELECT MAX(received) FROM events WHERE kind = 'performance'");

    data.normal = commitRows(db, false);
    data.editor = commitRows(db, true);
    {
        // Same order as commitRows(), but commits without adapter runs are passed over, so this
        // one can be older than the first normal row.
        Query query(db, "SELECT c.game_commit FROM commits c WHERE EXISTS "
                        "(SELECT 1 FROM adapter_runs a WHERE a.game_commit = c.game_commit) "
                        "ORDER BY c.first_seen DESC, c.rowid DESC LIMIT 1");
        if (query.step()) data.latest = query.text(0);
    }
    if (data.latest) data.perAdapter = adapterRows(db, *data.latest);

    data.byCpu = counted(db, "SELECT p.cpu, COUNT(*) AS n FROM machines m JOIN profiles p ON p.hash = m.profile_hash "
                             "GROUP BY p.cpu ORDER BY n DESC, p.cpu LIMIT 12");
    // Trademark signs take room and say nothing; the tooltip keeps them.
    for (auto& cpu : data.byCpu)
        for (std::string const mark : {"(R)", "(TM)", "(tm)"})
            for (std::size_t at; (at = cpu.label.find(mark)) != std::string::npos;) cpu.label.erase(at, mark.size());
    // A machine with two adapters counts once under each, so the bars can add up to more than the
    // machines. The LEFT JOIN keeps machines with none, under the fallback label.
    data.byGpu = counted(db, "SELECT COALESCE(g.gpu, 'aucun adaptateur connu'), COUNT(*) AS n FROM machines m "
                             "LEFT JOIN profile_gpus g ON g.hash = m.profile_hash "
                             "GROUP BY g.gpu ORDER BY n DESC, g.gpu NULLS FIRST LIMIT 12");
    for (auto& gpu : data.byGpu) {
        auto const name = adapterName(gpu.label);
        // The label still holds the id here, so the tooltip must be built before the label is
        // replaced.
        if (name.full != gpu.label) gpu.tooltip = gpu.label + " — " + name.full;
        gpu.label = name.label;
    }
    // Adding 512 rounds to the nearest GiB: 16100 MiB gives 16612 / 1024 = 16. Sorting uses the
    // number, as text would put 16 before 8.
    data.byMemory = counted(db, "SELECT ((p.ram_mib + 512) / 1024) || ' Gio', COUNT(*) AS n FROM machines m "
                                      "JOIN profiles p ON p.hash = m.profile_hash "
                                      "GROUP BY (p.ram_mib + 512) / 1024 ORDER BY (p.ram_mib + 512) / 1024 LIMIT 12");
    data.bySystem = counted(db, "SELECT p.os, COUNT(*) AS n FROM machines m JOIN profiles p ON p.hash = m.profile_hash "
                                      "GROUP BY p.os ORDER BY n DESC, p.os LIMIT 12");
    data.byCores = counted(db, "SELECT p.logical_cores || CASE WHEN p.logical_cores = 1 THEN ' cœur' ELSE ' cœurs' END, "
                               "COUNT(*) AS n FROM machines m JOIN profiles p ON p.hash = m.profile_hash "
                               "GROUP BY p.logical_cores ORDER BY p.logical_cores LIMIT 12");
    return data;
}

} // namespace kes::service::statistics

namespace kes::service {

// Each figure is a bucket's key, found by walking the ascending map until enough samples have
// passed. Example: 3 samples in bucket 10 and 1 in bucket 20 give ranks 2, 4 and 4, so the median
// is 10 while p95 and p99 are both 20. Without samples the defaults are returned.
Spread spread(std::map<std::int64_t, std::int64_t> const& buckets) {
    Spread out;
    for (auto const& [bucket, count] : buckets) out.samples += count;
    if (out.samples == 0) return out;
    // Integer ranks: ceil(n * p / 100), which floating point gets wrong for
    // n = 20 and p = 95.
    auto const rank = [&](std::int64_t percent) { return (out.samples * percent + 99) / 100; };
    std::int64_t seen = 0;
    std::int64_t* const targets[] = {&out.median, &out.p95, &out.p99};
    std::int64_t const percents[] = {50, 95, 99};
    std::size_t next = 0;
    // One bucket can satisfy several ranks, hence the inner loop. No rank exceeds the sample
    // count, so the last bucket settles whatever is left.
    for (auto const& [bucket, count] : buckets) {
        seen += count;
        while (next < 3 && seen >= rank(percents[next])) *targets[next++] = bucket;
        if (next == 3) break;
    }
    return out;
}

} // namespace kes::service

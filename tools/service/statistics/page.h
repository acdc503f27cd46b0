// The statistics page in two steps: the queries fill one record from the
// aggregate tables, and the HTML is written from that record alone. A new
// figure on the page is a field here, its query in page_data.cpp and its
// drawing in page_html.cpp.
#pragma once

#include "../statistics_page.h"

#include <optional>
#include <string>
#include <vector>

namespace kes::service::statistics {

// A bar of a chart of machines: label shown (plain text, escaped when
// written), tooltip, count.
struct Count {
    std::string label, tooltip;
    std::int64_t n;
};

// A line of a frame-time chart and table.
struct Row {
    std::string label, tooltip;  // label: plain text, escaped when written
    bool code = false;           // a commit: shown in a fixed-width font
    std::int64_t launches = -1;  // -1: not shown
    std::int64_t reports = 0, frames = 0;
    std::optional<std::int64_t> firstSeen;
    Spread times;
};

struct PageData {
    std::int64_t machines = 0, profiles = 0, launches = 0, reports = 0;
    std::int64_t waiting = 0;  // reports waiting for their launch
    std::optional<std::int64_t> firstEvent, lastEvent, lastReport;  // received, seconds
    std::vector<Row> normal, editor;  // per commit, newest first
    std::optional<std::string> latest;  // the newest commit with normal runs per adapter set
    std::vector<Row> perAdapter;        // that commit's, per adapter set
    std::vector<Count> byCpu, byGpu, byMemory, bySystem, byCores;
};

// Reads the aggregates as they are (events still queued on PostgreSQL are
// not in them: see foldPending).
PageData pageData(Database& db);
std::string pageHtml(PageData const& data);

} // namespace kes::service::statistics

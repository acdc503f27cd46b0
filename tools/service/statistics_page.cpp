/*
 * Renders the whole statistics page as one string of HTML, with charts as inline SVG and texts in
 * French. statisticsPage first calls foldPending, then runs its queries into plain values, Row and
 * Count lists, and only then writes markup, so database access and output stay apart. Frame times
 * arrive as histograms: buckets reads one from a query, spread reduces it to a sample count and
 * three percentiles, and rangeChart and table both draw the resulting rows. Labels and tooltips
 * are carried as plain text and escaped at the moment they are written; date and empty return
 * finished markup that must not be escaped again.
 */
#include "statistics_page.h"

#include "graphics_names.h"
#include "database.h"
#include "statistics_store.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <sstream>
#include <vector>

namespace kes::service {
namespace {

// Written out rather than derived from bucketsPerMs: 167 means 16.7 ms while a bucket is a tenth
// of a millisecond, so the two have to change together.
constexpr std::int64_t sixtyHz = 167;  // 16.7 ms, in buckets

// Both kinds of quote are replaced too, so the result fits inside an attribute value as well as in
// element text. One pass over the input means that the ampersand of a replacement is not itself
// escaped again.
std::string escape(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// At most `limit` characters (UTF-8 aware), `cut` marking the cut.
std::string clip(std::string const& text, std::size_t limit, char const* cut = "…") {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so a cut falls just
        // before the first byte of a character and cannot split one. With a limit of 25, a text of
        // 25 characters comes back unchanged; one of 26 loses its last and gains the cut mark.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
        if (++characters > limit) return text.substr(0, i) + cut;
    }
    return text;
}

// Fixed notation keeps exponents out of the SVG coordinates, and the precision then counts the
// digits after the point: 271.96 with one digit gives 272.0.
std::string decimal(double value, int digits) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(digits);
    out << value;
    return out.str();
}

// A bucket's value, exactly: "16.7"; the last bucket has no upper bound.
std::string tenths(std::int64_t bucket) {
    // Integer division and remainder, so no binary rounding shows: at ten buckets per millisecond,
    // 167 gives 16 and 7. The remainder is not padded with zeros, so it reads as a decimal only
    // while there are ten buckets per millisecond.
    return std::to_string(bucket / bucketsPerMs) + "." + std::to_string(bucket % bucketsPerMs);
}
std::string milliseconds(std::int64_t bucket) {
    return bucket >= lastBucket ? "≥ " + tenths(lastBucket) + " ms" : tenths(bucket) + " ms";
}

// French uses the singular for zero as well as one: "0 machine", "1 machine", "2 machines".
std::string counting(std::int64_t n, char const* one, char const* many) {
    return std::to_string(n) + " " + (n > 1 ? many : one);
}

// "31/01/2025 12:00 UTC" ("…12:00" in a table whose heading says UTC), with
// the exact instant for machines.
std::string date(std::int64_t seconds, bool zone = true) {
    // Broken down in UTC, which both the Z of the machine form and the UTC of the shown form or
    // table heading rely on. Either text takes 20 characters at most for a four-digit year, well
    // within the buffers.
    std::time_t const t = seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char iso[32], shown[32];
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::strftime(shown, sizeof shown, zone ? "%d/%m/%Y %H:%M UTC" : "%d/%m/%Y %H:%M", &tm);
    return std::string("<time datetime=\"") + iso + "\">" + shown + "</time>";
}

// The first 12 characters, as commits are usually abbreviated.
std::string shortCommit(std::string const& commit) { return clip(commit, 12, ""); }

// ------------------------------------------------------------------ data

std::int64_t scalar(Database& db, char const* sql) {
    // No row counts as 0. A SUM over no rows still returns one row, holding NULL, which is why the
    // callers wrap it in COALESCE.
    Query query(db, sql);
    return query.step() ? query.integer(0) : 0;
}

// Tells "nothing there" apart from a real 0: MIN and MAX over an empty table return one row
// holding NULL, and that becomes nullopt here.
std::optional<std::int64_t> optionalScalar(Database& db, char const* sql) {
    Query query(db, sql);
    if (!query.step() || query.null(0)) return std::nullopt;
    return query.integer(0);
}

// Takes rows of (bucket, count) and leaves the query run to its end, so a caller must reset it
// before using it again. The map keeps the buckets in ascending order, which spread depends on,
// and a bucket that comes twice has its counts added.
std::map<std::int64_t, std::int64_t> buckets(Query& query) {
    std::map<std::int64_t, std::int64_t> out;
    while (query.step()) out[query.integer(0)] += query.integer(1);
    return out;
}

// One bar of barChart. The tooltip keeps the full text when the label is shortened or replaced by
// a friendlier name.
struct Count {
    std::string label, tooltip;
    std::int64_t n;
};

// The statement must return a text and then a count. Label and tooltip start out equal;
// statisticsPage edits them afterwards for processors and graphics adapters.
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
AdapterSet adapterSet(std::string const& stored) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an array
    // and so ends up in the same fallback as an empty list.
    auto const ids = Json::parse(stored, nullptr, false);
    AdapterSet out;
    if (!ids.is_array() || ids.empty()) return {"aucun adaptateur connu", "aucun adaptateur connu"};
    for (auto const& id : ids) {
        if (!id.is_string()) continue;
        auto const name = adapterName(id.get<std::string>());
        // Labels are joined on one line with " + ", while the tooltip takes one line per id. The
        // full name follows the id there only if it says something different.
        out.label += (out.label.empty() ? "" : " + ") + name.label;
        out.tooltip += (out.tooltip.empty() ? "" : "\n") + id.get<std::string>() +
                       (name.full == id.get<std::string>() ? "" : " — " + name.full);
    }
    return out;
}

// A line of rangeChart and of table, for a commit or for a set of adapters. Rows of one list must
// agree on whether launches and firstSeen are set, since table picks its columns from the first
// row.
struct Row {
    std::string label, tooltip;  // label: plain text, escaped when written
    bool code = false;           // a commit: shown in a fixed-width font
    std::int64_t launches = -1;  // -1: not shown
    std::int64_t reports = 0, frames = 0;
    std::optional<std::int64_t> firstSeen;
    Spread times;
};

// ---------------------------------------------------------------- charts

char const* const blue = "#3b7dd8";
char const* const navy = "#17365d";
char const* const red = "#c8443c";
char const* const green = "#2e8b57";

// The text goes in unescaped, so it has to be fixed text from this page and not data.
std::string empty(char const* what) { return std::string("<p class=\"empty\">") + what + "</p>\n"; }

// One decimal is enough below a step of 1, because the steps offered there, 0.1, 0.2 and 0.5, are
// whole tenths; from 1 upwards the ticks are whole numbers.
std::string tickText(double value, double step) { return decimal(value, step < 1 ? 1 : 0); }

// Median, 95 % and 99 % of each row as a range on one axis that fits them and
// the 60 images/s line: differences of a few tenths of a millisecond show.
std::string rangeChart(std::vector<Row> const& rows) {
    // Pointers into the caller's rows, which outlive the call. Rows without samples are left out,
    // so positions in the chart are indexes into this list and not into rows.
    std::vector<Row const*> shown;
    for (auto const& row : rows)
        if (row.times.samples > 0) shown.push_back(&row);
    if (shown.empty()) return empty("Aucun temps d’image pour l’instant.");

    auto const value = [](std::int64_t bucket) { return bucketValue(bucket); };
    // Both bounds start at the 60 images/s mark, so the axis contains it however fast or slow the
    // rows are.
    double low = value(sixtyHz), high = value(sixtyHz);
    for (auto const* row : shown) {
        low = std::min(low, value(row->times.median));
        high = std::max(high, value(row->times.p99));
    }
    // The floor of 0.5 ms keeps the axis from having zero width, by which x would divide. If
    // everything sits at 16.7, the axis runs from 16.2 to 17.2.
    double const pad = std::max(0.5, (high - low) * 0.06);
    low = std::max(0.0, low - pad);
    high += pad;
    // The smallest candidate that gives at most eight intervals wins, so the list must stay
    // ascending; 50 remains for ranges too wide for all of them. From 14 to 40, a step of 2 would
    // need 13 intervals and 5 needs 5.2, so 5 is taken.
    double step = 50;
    for (double candidate : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0})
        if ((high - low) / candidate <= 8) {
            step = candidate;
            break;
        }
    // Bounds move outwards to multiples of the step: 14 to 40 with a step of 5 becomes 10 to 40.
    // The small tolerance stops a bound that is already a multiple from moving a whole step
    // further because its quotient came out as, say, 80.9999999999 instead of 81.
    low = std::floor(low / step + 1e-9) * step;
    high = std::ceil(high / step - 1e-9) * step;

    // Horizontal layout in SVG units: labels end at 262, the plot covers 272 to 720 and the
    // figures start at 736. Changing one width means moving its neighbours by hand.
    int const labelWidth = 262, plotLeft = 272, plotWidth = 448, valuesLeft = 736, width = 900;
    int const top = 44, rowHeight = 28, axis = 40;
    // Heading, one band per shown row, then room for the axis: three rows give 44 + 84 + 40 = 168.
    int const height = top + static_cast<int>(shown.size()) * rowHeight + axis;
    // Linear from low at 272 to high at 720. It must be defined after the bounds have been
    // rounded, or marks and ticks would use different scales.
    auto const x = [&](double ms) {
        return plotLeft + (std::clamp(ms, low, high) - low) / (high - low) * plotWidth;
    };
    std::ostringstream svg;
    svg << "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << ' ' << height << "\" role=\"img\">\n";
    // Legend, values heading and grid.
    svg << "<g class=\"legend\"><rect x=\"" << plotLeft << "\" y=\"6\" width=\"3\" height=\"14\" fill=\"" << navy
        << "\"/><text x=\"" << plotLeft + 8 << "\" y=\"17\">médiane</text>"
        << "<rect x=\"" << plotLeft + 72 << "\" y=\"8\" width=\"26\" height=\"10\" rx=\"2\" fill=\"" << blue
        << "\"/><text x=\"" << plotLeft + 104 << "\" y=\"17\">jusqu’à 95 %</text>"
        << "<circle cx=\"" << plotLeft + 200 << "\" cy=\"13\" r=\"4.5\" fill=\"" << red << "\"/><text x=\""
        << plotLeft + 210 << "\" y=\"17\">99 %</text>"
        << "<line x1=\"" << plotLeft + 262 << "\" y1=\"6\" x2=\"" << plotLeft + 262 << "\" y2=\"20\" stroke=\"" << green
        << "\" stroke-width=\"2\" stroke-dasharray=\"4 3\"/><text x=\"" << plotLeft + 270
        << "\" y=\"17\">16.7 ms = 60 images/s</text></g>\n";
    svg << "<text class=\"head\" x=\"" << valuesLeft << "\" y=\"36\">médiane · 95 % · 99 %</text>\n";
    // The lines stop 36 units above the lower edge. Tick labels go 16 below that and the unit of
    // the axis at 4 from the edge, so the two texts sit on separate lines.
    int const plotTop = top - 6, plotBottom = height - axis + 4;
    // Stripes first: the grid and the 60 images/s line stay whole over them.
    for (std::size_t i = 1; i < shown.size(); i += 2)
        svg << "<rect x=\"0\" y=\"" << top + static_cast<int>(i) * rowHeight << "\" width=\"" << width
            << "\" height=\"" << rowHeight << "\" fill=\"#f3f5f8\"/>\n";
    // Repeated addition of a step such as 0.1 drifts slightly; without the tolerance the last
    // tick, at high, could be missed.
    for (double tick = low; tick <= high + 1e-9; tick += step) {
        auto const tx = x(tick);
        svg << "<line x1=\"" << decimal(tx, 1) << "\" y1=\"" << plotTop << "\" x2=\"" << decimal(tx, 1) << "\" y2=\""
            << plotBottom << "\" stroke=\"#e3e6ea\"/><text class=\"tick\" x=\"" << decimal(tx, 1) << "\" y=\""
            << plotBottom + 16 << "\" text-anchor=\"middle\">" << tickText(tick, step) << "</text>\n";
    }
    svg << "<text class=\"tick\" x=\"" << plotLeft + plotWidth << "\" y=\"" << height - 4
        << "\" text-anchor=\"end\">ms par image</text>\n";
    // SVG paints in document order: coming after the grid and before the rows, this line covers
    // the one and lies beneath the others.
    auto const ref = x(value(sixtyHz));
    svg << "<line x1=\"" << decimal(ref, 1) << "\" y1=\"" << plotTop << "\" x2=\"" << decimal(ref, 1) << "\" y2=\""
        << plotBottom << "\" stroke=\"" << green << "\" stroke-width=\"2\" stroke-dasharray=\"4 3\"/>\n";

    for (std::size_t i = 0; i < shown.size(); ++i) {
        auto const& row = *shown[i];
        // Middle of the row's band: 58 for the first row, 86 for the second. The marks below are
        // placed around it.
        int const y = top + static_cast<int>(i) * rowHeight + rowHeight / 2;
        auto const x50 = x(value(row.times.median)), x95 = x(value(row.times.p95)), x99 = x(value(row.times.p99));
        // The title belongs to the group, so hovering over any mark or text of the row brings up
        // the same details.
        svg << "<g><title>" << escape(row.tooltip) << "\nmédiane " << milliseconds(row.times.median) << ", 95 % "
            << milliseconds(row.times.p95) << ", 99 % " << milliseconds(row.times.p99) << ", "
            << counting(row.times.samples, "temps mesuré", "temps mesurés") << "</title>\n";
        // Shortening comes before escaping; the other way round, a cut could fall inside an
        // entity.
        svg << "<text" << (row.code ? " class=\"code\"" : "") << " x=\"" << labelWidth << "\" y=\"" << y + 4
            << "\" text-anchor=\"end\">" << escape(row.code ? shortCommit(row.label) : clip(row.label, 32)) << "</text>\n";
        // The thin line runs from the median to 99 %, and the bar painted over it ends at 95 %, so
        // the grey part left visible is the stretch between 95 % and 99 %.
        svg << "<line x1=\"" << decimal(x50, 1) << "\" y1=\"" << y << "\" x2=\"" << decimal(x99, 1) << "\" y2=\"" << y
            << "\" stroke=\"#8a96a3\" stroke-width=\"2\"/>\n";
        // At least 2 units wide, so that a row whose median and 95 % share a bucket still shows a
        // bar.
        svg << "<rect x=\"" << decimal(x50, 1) << "\" y=\"" << y - 6 << "\" width=\""
            << decimal(std::max(2.0, x95 - x50), 1) << "\" height=\"12\" rx=\"2\" fill=\"" << blue << "\"/>\n";
        // Shifted left by half its width of 3, so the mark is centred on the median.
        svg << "<rect x=\"" << decimal(x50 - 1.5, 1) << "\" y=\"" << y - 9 << "\" width=\"3\" height=\"18\" fill=\""
            << navy << "\"/>\n";
        svg << "<circle cx=\"" << decimal(x99, 1) << "\" cy=\"" << y << "\" r=\"4.5\" fill=\"" << red << "\"/>\n";
        svg << "<text class=\"values\" x=\"" << valuesLeft << "\" y=\"" << y + 4 << "\">" << tenths(row.times.median)
            << " · " << tenths(row.times.p95) << " · " << tenths(row.times.p99) << " ms</text>\n</g>\n";
    }
    svg << "</svg>\n";
    return svg.str();
}

// Counts as horizontal bars from zero: here the length is the message.
std::string barChart(std::vector<Count> const& counts) {
    if (counts.empty()) return empty("Aucune machine pour l’instant.");
    // Starting at 1 rather than 0 keeps the division below defined even if all counts are 0.
    std::int64_t top = 1;
    for (auto const& c : counts) top = std::max(top, c.n);
    int const labelWidth = 204, barLeft = 212, barWidth = 190, width = 460, rowHeight = 22;
    int const height = static_cast<int>(counts.size()) * rowHeight + 4;
    std::ostringstream svg;
    svg << "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << ' ' << height << "\" role=\"img\">\n";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        auto const& c = counts[i];
        int const y = static_cast<int>(i) * rowHeight + 2;
        // Scaled to the largest count: 5 against a maximum of 20 gives 47.5, rounded to 48 of 190
        // units. The minimum of 2 keeps a count of 1 among thousands from vanishing.
        int const length = std::max(2, static_cast<int>(std::lround(static_cast<double>(c.n) / top * barWidth)));
        // The figure follows the end of its own bar. The longest bar ends at 402, so its figure
        // starts at 408 and has 52 units left before the edge.
        svg << "<g><title>" << escape(c.tooltip) << " : " << counting(c.n, "machine", "machines") << "</title><text x=\""
            << labelWidth << "\" y=\"" << y + 15 << "\" text-anchor=\"end\">" << escape(clip(c.label, 25))
            << "</text><rect x=\"" << barLeft << "\" y=\"" << y + 3 << "\" width=\"" << length << "\" height=\"15\" rx=\"2\" fill=\""
            << blue << "\"/><text class=\"values\" x=\"" << barLeft + length + 6 << "\" y=\"" << y + 15 << "\">" << c.n
            << "</text></g>\n";
    }
    svg << "</svg>\n";
    return svg.str();
}

std::string table(std::vector<Row> const& rows, char const* first) {
    // The first row decides on the optional columns for the whole table. firstSeen is then
    // dereferenced in each row, so a list that mixes rows with and without it must not be passed
    // in.
    bool const launches = !rows.empty() && rows.front().launches >= 0;
    bool const seen = !rows.empty() && rows.front().firstSeen.has_value();
    std::ostringstream html;
    html << "<table><tr><th>" << first << "</th>";
    if (seen) html << "<th>première apparition (UTC)</th>";
    if (launches) html << "<th>lancements</th>";
    html << "<th>rapports</th><th>images</th><th>temps mesurés</th><th>médiane</th><th>95 %</th><th>99 %</th></tr>\n";
    for (auto const& row : rows) {
        // Unlike the chart, the table writes adapter names in full and lets them wrap; a commit is
        // shortened, with its whole value in the title.
        html << "<tr><td" << (row.code ? " class=\"code\"" : " class=\"name\"") << " title=\"" << escape(row.tooltip)
             << "\">" << escape(row.code ? shortCommit(row.label) : row.label) << "</td>";
        if (seen) html << "<td>" << date(*row.firstSeen, false) << "</td>";
        if (launches) html << "<td>" << row.launches << "</td>";
        html << "<td>" << row.reports << "</td><td>" << row.frames << "</td><td>" << row.times.samples << "</td>";
        // Percentiles of a row without samples mean nothing, so dashes stand in for them.
        if (row.times.samples > 0)
            html << "<td>" << milliseconds(row.times.median) << "</td><td>" << milliseconds(row.times.p95)
                 << "</td><td>" << milliseconds(row.times.p99) << "</td>";
        else
            html << "<td>–</td><td>–</td><td>–</td>";
        html << "</tr>\n";
    }
    html << "</table>\n";
    return html.str();
}

// The most recent commits first (by first appearance), with their reports of
// one kind of run.
std::vector<Row> commitRows(Database& db, bool editor) {
    std::vector<Row> rows;
    // The editor list needs an inner join, as a commit without editor runs has no place there. The
    // other keeps commits that were launched but have no report yet; its test on r.editor must
    // stay in the ON clause, since in WHERE it would drop those commits. rowid settles ties
    // between commits first seen at the same moment.
    Query commits(db, editor ? "SELECT c.game_commit, c.launches, r.reports, r.frames, c.first_seen FROM commits c "
                               "JOIN runs r ON r.game_commit = c.game_commit AND r.editor = 1 "
                               "ORDER BY c.first_seen DESC, c.rowid DESC LIMIT 12"
                             : "SELECT c.game_commit, c.launches, COALESCE(r.reports, 0), COALESCE(r.frames, 0), "
                               "c.first_seen FROM commits c "
                               "LEFT JOIN runs r ON r.game_commit = c.game_commit AND r.editor = 0 "
                               "WHERE c.launches > 0 OR r.reports > 0 "
                               "ORDER BY c.first_seen DESC, c.rowid DESC LIMIT 12");
    // Prepared once and run again for each commit, with the commit and the kind of run bound anew.
    Query histogram(db, "SELECT bucket, count FROM frame_times WHERE game_commit = ? AND editor = ? ORDER BY bucket");
    while (commits.step()) {
        Row row;
        row.label = commits.text(0);
        row.tooltip = "commit " + row.label;
        row.code = true;
        // -1 takes the launches column out of the editor table.
        row.launches = editor ? -1 : commits.integer(1);
        row.reports = commits.integer(2);
        row.frames = commits.integer(3);
        row.firstSeen = commits.integer(4);
        // The previous round ran this statement to its end. SQLite refuses new values on a
        // statement that has been stepped and not reset, so the reset has to come before the bind.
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
    // The twelve sets with the most reports; equal counts are ordered by the stored text, so the
    // order does not change between two loads of the same data.
    Query adapters(db, "SELECT adapters, reports, frames FROM adapter_runs WHERE game_commit = ? "
                       "ORDER BY reports DESC, adapters LIMIT 12");
    adapters.bind(commit);
    Query histogram(db, "SELECT bucket, count FROM adapter_frame_times WHERE game_commit = ? AND adapters = ? "
                        "ORDER BY bucket");
    while (adapters.step()) {
        auto const names = adapterSet(adapters.text(0));
        // launches and firstSeen keep their defaults, which makes table leave out both columns.
        Row row;
        row.label = names.label;
        row.tooltip = names.tooltip;
        row.reports = adapters.integer(1);
        row.frames = adapters.integer(2);
        histogram.reset();
        // The histogram is looked up by the stored JSON text exactly as read, not by the label
        // made from it.
        histogram.bind(commit).bind(adapters.text(0));
        row.times = spread(buckets(histogram));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The class names are shared by hand with the functions that write the markup: code, tick, values
// and head in the charts, name and code in the table, empty for the notices. Renaming one here
// means renaming it there.
constexpr char style[] = R"(<style>
body{font:15px/1.45 "DejaVu Sans",system-ui,sans-serif;margin:0;color:#1f2933;background:#f6f7f9}
main{max-width:980px;margin:0 auto;padding:24px 28px 48px;background:#fff;min-height:100vh;box-sizing:border-box}
h1{font-weight:600;font-size:26px;margin:0 0 12px}
h2{font-size:19px;font-weight:600;margin:36px 0 6px;padding-bottom:4px;border-bottom:2px solid #e3e6ea}
h3{font-size:15px;font-weight:600;margin:18px 0 4px}
.note{color:#52606d;font-size:13.5px;margin:4px 0 10px}
.totals{display:flex;flex-wrap:wrap;gap:10px;margin:0 0 10px;padding:0;list-style:none}
.totals li{background:#eef3fb;border-radius:6px;padding:8px 14px}
.totals b{display:block;font-size:22px;font-variant-numeric:tabular-nums}
.period{margin:6px 0}
svg.chart{display:block;max-width:100%;height:auto;margin:6px 0 10px}
svg text{font:12.5px "DejaVu Sans",sans-serif;fill:#323f4b}
svg text.code,td.code{font-family:"DejaVu Sans Mono",monospace}
svg text.tick{fill:#7b8794;font-size:11.5px}
svg text.values{font-variant-numeric:tabular-nums}
svg text.head{fill:#52606d;font-size:11.5px}
table{border-collapse:collapse;font-size:13px;margin:6px 0;font-variant-numeric:tabular-nums}
th{font-weight:600;color:#52606d;border-bottom:1px solid #cbd2d9}
td,th{padding:3px 8px;text-align:right;white-space:nowrap}
td.name{white-space:normal}
td:first-child,th:first-child{text-align:left}
tr:nth-child(even) td{background:#f6f7f9}
.empty{color:#7b8794;font-style:italic}
.machines{display:grid;grid-template-columns:repeat(auto-fit,minmax(440px,1fr));gap:0 20px}
</style>)";

} // namespace

// Percentiles by nearest rank, so each result is a bucket that really occurs and not an
// interpolation. With counts of 10, 9 and 1 in buckets 160, 170 and 300 there are 20 samples and
// the ranks are 10, 19 and 20, which gives 160, 170 and 300.
Spread spread(std::map<std::int64_t, std::int64_t> const& buckets) {
    Spread out;
    for (auto const& [bucket, count] : buckets) out.samples += count;
    // samples stays 0 here, and that is what rangeChart and table test before they use the
    // percentiles.
    if (out.samples == 0) return out;
    // Integer ranks: ceil(n * p / 100), which floating point gets wrong for
    // n = 20 and p = 95.
    auto const rank = [&](std::int64_t percent) { return (out.samples * percent + 99) / 100; };
    // One walk in ascending order settles all three: seen is the number of samples up to and
    // including the current bucket, and percents must be ascending and in the same order as
    // targets. The inner loop is a while because one large bucket may settle several percentiles
    // at once.
    std::int64_t seen = 0;
    std::int64_t* const targets[] = {&out.median, &out.p95, &out.p99};
    std::int64_t const percents[] = {50, 95, 99};
    std::size_t next = 0;
    for (auto const& [bucket, count] : buckets) {
        seen += count;
        while (next < 3 && seen >= rank(percents[next])) *targets[next++] = bucket;
        if (next == 3) break;
    }
    return out;
}

std::string statisticsPage(Database& db) {
    // Comes before the first query, so that whatever it changes in the database is reflected alike
    // in all the figures below.
    foldPending(db);
    auto const machines = scalar(db, "SELECT COUNT(*) FROM machines");
    auto const profiles = scalar(db, "SELECT COUNT(*) FROM profiles");
    auto const launches = scalar(db, "SELECT COALESCE(SUM(launches), 0) FROM commits");
    auto const reports = scalar(db, "SELECT COALESCE(SUM(reports), 0) FROM commits");
    // Sessions that hold a report but have neither commit filled in; their number is shown further
    // down only if there are some.
    auto const waiting = scalar(db, "SELECT COUNT(*) FROM sessions WHERE report IS NOT NULL AND launch_commit IS NULL "
                                    "AND report_commit IS NULL");
    auto const first = optionalScalar(db, "SELECT MIN(received) FROM events");
    auto const last = optionalScalar(db, "SELECT MAX(received) FROM events");
    auto const lastReport = optionalScalar(db, "SELECT MAX(received) FROM events WHERE kind = 'performance'");

    auto const normal = commitRows(db, false);
    auto const editor = commitRows(db, true);
    std::optional<std::string> latest;
    {
        // The newest commit that has adapter runs, which need not be the top one of the version
        // table: a newer commit may have been launched without any report so far.
        Query query(db, "SELECT c.game_commit FROM commits c WHERE EXISTS "
                        "(SELECT 1 FROM adapter_runs a WHERE a.game_commit = c.game_commit) "
                        "ORDER BY c.first_seen DESC, c.rowid DESC LIMIT 1");
        if (query.step()) latest = query.text(0);
    }
    auto const perAdapter = latest ? adapterRows(db, *latest) : std::vector<Row>{};

    // Each machine counts once, under the processor of its profile. The name breaks ties, so equal
    // counts keep a steady order.
    auto byCpu = counted(db, "SELECT p.cpu, COUNT(*) AS n FROM machines m JOIN profiles p ON p.hash = m.profile_hash "
                             "GROUP BY p.cpu ORDER BY n DESC, p.cpu LIMIT 12");
    // Trademark signs take room and say nothing; the tooltip keeps them.
    for (auto& cpu : byCpu)
        for (std::string const mark : {"(R)", "(TM)", "(tm)"})
            for (std::size_t at; (at = cpu.label.find(mark)) != std::string::npos;) cpu.label.erase(at, mark.size());
    // The left join keeps machines whose profile has no adapter listed and groups them under the
    // fallback text. A machine with two adapters counts once under each, so these bars can add up
    // to more than the number of machines.
    auto byGpu = counted(db, "SELECT COALESCE(g.gpu, 'aucun adaptateur connu'), COUNT(*) AS n FROM machines m "
                             "LEFT JOIN profile_gpus g ON g.hash = m.profile_hash "
                             "GROUP BY g.gpu ORDER BY n DESC, g.gpu NULLS FIRST LIMIT 12");
    for (auto& gpu : byGpu) {
        auto const name = adapterName(gpu.label);
        // The tooltip needs the original id, so it must be built before the label is overwritten.
        if (name.full != gpu.label) gpu.tooltip = gpu.label + " — " + name.full;
        gpu.label = name.label;
    }
    // Adding 512 before the integer division rounds to the nearest GiB: 7900 MiB gives 8412 / 1024
    // = 8, where plain division would give 7. Ordered by size and not by count, so the bars read
    // as a scale.
    auto const byMemory = counted(db, "SELECT ((p.ram_mib + 512) / 1024) || ' Gio', COUNT(*) AS n FROM machines m "
                                      "JOIN profiles p ON p.hash = m.profile_hash "
                                      "GROUP BY (p.ram_mib + 512) / 1024 ORDER BY (p.ram_mib + 512) / 1024 LIMIT 12");
    auto const bySystem = counted(db, "SELECT p.os, COUNT(*) AS n FROM machines m JOIN profiles p ON p.hash = m.profile_hash "
                                      "GROUP BY p.os ORDER BY n DESC, p.os LIMIT 12");

    std::ostringstream html;
    html << "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            "<title>Statistiques — Kestrane</title>\n"
         << style << "</head><body><main>\n<h1>Statistiques de Kestrane</h1>\n";
    html << "<ul class=\"totals\">";
    // The ids serve as fixed names for the figures within the page. Words and id are written
    // unescaped and must be fixed text.
    auto const total = [&](std::int64_t n, char const* one, char const* many, char const* id) {
        html << "<li id=\"" << id << "\"><b>" << n << "</b>" << (n > 1 ? many : one) << "</li>";
    };
    total(machines, "machine", "machines", "machines");
    total(profiles, "profil matériel", "profils matériels", "profils");
    total(launches, "lancement", "lancements", "lancements");
    total(reports, "rapport de rendu", "rapports de rendu", "rapports");
    if (waiting > 0) total(waiting, "rapport en attente de son lancement", "rapports en attente de leur lancement", "attente");
    html << "</ul>\n";
    // Both come from the same column, so they are missing together, when no event has been
    // received.
    if (first && last) {
        html << "<p class=\"period\" id=\"periode\">Période couverte : du " << date(*first) << " au " << date(*last)
             << ".";
        if (lastReport) html << " Dernier rapport de rendu reçu le " << date(*lastReport) << ".";
        html << "</p>\n";
    } else {
        html << "<p class=\"period empty\" id=\"periode\">Aucun évènement reçu pour l’instant.</p>\n";
    }
    html << "<p class=\"note\">Une machine est une installation vue avec un profil matériel. Chaque session de jeu "
            "compte une fois : un rapport réécrit pendant la partie remplace le précédent.</p>\n";

    html << "<h2 id=\"versions\">Temps d’image par version du jeu</h2>\n<p class=\"note\">Sessions de jeu hors éditeur, version la "
            "plus récente en haut. Les temps sont ceux des dernières images de chaque session, arrondis au dixième "
            "de milliseconde.</p>\n";
    // With rows but no samples, the chart turns into its notice while the table still lists
    // launches and reports; with no rows at all, the notice stands alone.
    html << rangeChart(normal);
    if (!normal.empty()) html << table(normal, "version (commit)");

    html << "<h2 id=\"adaptateurs\">Temps d’image par adaptateur graphique</h2>\n";
    // perAdapter is filled only if latest has a value, and the same test guards the dereference
    // below.
    if (latest) {
        html << "<p class=\"note\">Sessions de jeu de la dernière version, <span class=\"code\">"
             << escape(shortCommit(*latest)) << "</span>, selon les adaptateurs graphiques de la machine.</p>\n";
        html << rangeChart(perAdapter) << table(perAdapter, "adaptateurs graphiques");
    } else {
        html << empty("Aucun temps d’image pour l’instant.");
    }

    html << "<h2 id=\"editeur\">Sessions dans l’éditeur</h2>\n";
    if (editor.empty()) {
        html << empty("Aucune session dans l’éditeur pour l’instant.");
    } else {
        html << "<p class=\"note\">Comptées à part : l’éditeur ne dit rien des parties des joueurs.</p>\n"
             << rangeChart(editor) << table(editor, "version (commit)");
    }

    // The four charts need no test here, as barChart writes its own notice for an empty list. The
    // grid puts them side by side where the width allows.
    html << "<h2 id=\"machines\">Machines</h2>\n<div class=\"machines\">\n";
    html << "<section><h3>Processeurs</h3>\n" << barChart(byCpu) << "</section>\n";
    html << "<section><h3>Adaptateurs graphiques</h3>\n" << barChart(byGpu) << "</section>\n";
    html << "<section><h3>Mémoire</h3>\n" << barChart(byMemory) << "</section>\n";
    html << "<section><h3>Systèmes</h3>\n" << barChart(bySystem) << "</section>\n";
    html << "</div>\n</main></body></html>\n";
    return html.str();
}

} // namespace kes::service

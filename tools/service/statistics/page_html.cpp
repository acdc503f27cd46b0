/*
 * Builds the whole statistics page as one HTML text in French, with its style sheet and SVG charts
 * inline. statisticsPage has pageData read the figures from the database, then pageHtml writes the
 * sections from top to bottom, calling rangeChart, barChart and table for finished fragments.
 * Times travel as whole buckets of a tenth of a millisecond and turn into text or pixels only
 * where they are written. Labels and tooltips pass through escape last, after any clipping, so
 * that a cut never falls inside an entity.
 */
#include "page.h"

#include "../statistics_store.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <sstream>

namespace kes::service::statistics {
namespace {

// An image at 60 Hz lasts 1000 / 60 = 16.67 ms, which bucketOf turns into (1667 + 5) / 10 = 167.
// The reference thus sits on the same grid as the measured times.
constexpr std::int64_t sixtyHz = 167;  // 16.7 ms, in buckets

// Both kinds of quote are replaced as well, so the result fits in a quoted attribute such as title
// and not only between tags. One pass over the input means the & of an entity just written is not
// escaped again. UTF-8 bytes above 0x7f match no case and pass through unchanged.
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
        // UTF-8 continuation bytes (10xxxxxx) are not counted, so a character counts once, at its
        // first byte: "é" is two bytes but one character.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
        // i is the offset of the first character too many, so the cut falls between characters. A
        // text of exactly `limit` characters comes back whole; a longer one gets `cut` on top of
        // the limit, 33 characters for a limit of 32.
        if (++characters > limit) return text.substr(0, i) + cut;
    }
    return text;
}

// Fixed notation keeps exponents out of the SVG attributes. The stream takes the global locale, so
// the coordinates rely on that locale writing a point, not a comma, before the decimals.
std::string decimal(double value, int digits) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(digits);
    out << value;
    return out.str();
}

// A bucket's value, exactly: "16.7"; the last bucket has no upper bound.
std::string tenths(std::int64_t bucket) {
    // Whole-number division avoids any rounding: 167 gives 16 and 7, hence "16.7". The remainder
    // is a single decimal digit only because a millisecond has ten buckets; another resolution
    // would need padding here.
    return std::to_string(bucket / bucketsPerMs) + "." + std::to_string(bucket % bucketsPerMs);
}
std::string milliseconds(std::int64_t bucket) {
    // bucketOf puts every longer time in the last bucket too, so its value is only a lower bound.
    return bucket >= lastBucket ? "≥ " + tenths(lastBucket) + " ms" : tenths(bucket) + " ms";
}

// French keeps the singular for zero: "0 machine", "1 machine", "2 machines".
std::string counting(std::int64_t n, char const* one, char const* many) {
    return std::to_string(n) + " " + (n > 1 ? many : one);
}

// "31/01/2025 12:00 UTC" ("…12:00" in a table whose heading says UTC), with
// the exact instant for machines.
std::string date(std::int64_t seconds, bool zone = true) {
    std::time_t const t = seconds;
    std::tm tm{};
    // Fills the caller's own tm, where plain gmtime would share a static one between threads.
    gmtime_r(&t, &tm);
    // Either text takes 20 characters for a four-digit year, so 32 bytes leave room for the
    // terminator.
    char iso[32], shown[32];
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::strftime(shown, sizeof shown, zone ? "%d/%m/%Y %H:%M UTC" : "%d/%m/%Y %H:%M", &tm);
    return std::string("<time datetime=\"") + iso + "\">" + shown + "</time>";
}

// The first 12 characters, as commits are usually abbreviated.
std::string shortCommit(std::string const& commit) { return clip(commit, 12, ""); }


// ---------------------------------------------------------------- charts

char const* const blue = "#3b7dd8";
char const* const navy = "#17365d";
char const* const red = "#c8443c";
char const* const green = "#2e8b57";

// `what` goes into the page as it is, without escape: pass fixed sentences only, never text from
// the data.
std::string empty(char const* what) { return std::string("<p class=\"empty\">") + what + "</p>\n"; }

// Ticks are multiples of the step, so steps of 1 and more give whole numbers, while 0.1, 0.2 and
// 0.5 need one decimal.
std::string tickText(double value, double step) { return decimal(value, step < 1 ? 1 : 0); }

// Median, 95 % and 99 % of each row as a range on one axis that fits them and
// the 60 images/s line: differences of a few tenths of a millisecond show.
std::string rangeChart(std::vector<Row> const& rows) {
    // Rows without samples have no times to place on the axis and are left out; table still lists
    // them. The pointers refer to the caller's rows and are used only during this call.
    std::vector<Row const*> shown;
    for (auto const& row : rows)
        if (row.times.samples > 0) shown.push_back(&row);
    if (shown.empty()) return empty("Aucun temps d’image pour l’instant.");

    auto const value = [](std::int64_t bucket) { return bucketValue(bucket); };
    // Starting both ends at the 60 images/s value keeps that line on the chart even when every row
    // is faster or slower.
    double low = value(sixtyHz), high = value(sixtyHz);
    for (auto const* row : shown) {
        // Median and 99 % are enough for the range, since the 95 % value lies between them.
        low = std::min(low, value(row->times.median));
        high = std::max(high, value(row->times.p99));
    }
    // The floor of 0.5 ms matters when every value is 16.7: high - low would be 0 and x below
    // would divide by it. With it the axis runs from 16.2 to 17.2.
    double const pad = std::max(0.5, (high - low) * 0.06);
    low = std::max(0.0, low - pad);
    high += pad;
    // Stays at 50 when no candidate fits, for a range beyond 400 ms; the chart then simply has
    // more ticks.
    double step = 50;
    // Takes the finest step that cuts the range into eight parts or fewer. From 16.2 to 17.2, 0.1
    // would give ten parts, so 0.2 is taken, with five.
    for (double candidate : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0})
        if ((high - low) / candidate <= 8) {
            step = candidate;
            break;
        }
    // Widens the axis to whole steps so that the first and last ticks sit on its ends. The 1e-9
    // absorbs binary rounding: 16.2 / 0.2 may come out just under 81, and floor would then add an
    // empty step.
    low = std::floor(low / step + 1e-9) * step;
    high = std::ceil(high / step - 1e-9) * step;

    // Columns in pixels: labels end at 262, the plot runs from 272 to 720, and the values start at
    // 736.
    int const labelWidth = 262, plotLeft = 272, plotWidth = 448, valuesLeft = 736, width = 900;
    int const top = 44, rowHeight = 28, axis = 40;
    int const height = top + static_cast<int>(shown.size()) * rowHeight + axis;
    // Linear from low to high, and defined after both are rounded, since it must use their final
    // values. On an axis from 16.2 to 17.2, 16.7 lands at 272 + 0.5 * 448 = 496.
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
    int const plotTop = top - 6, plotBottom = height - axis + 4;
    // Stripes first: the grid and the 60 images/s line stay whole over them.
    for (std::size_t i = 1; i < shown.size(); i += 2)
        svg << "<rect x=\"0\" y=\"" << top + static_cast<int>(i) * rowHeight << "\" width=\"" << width
            << "\" height=\"" << rowHeight << "\" fill=\"#f3f5f8\"/>\n";
    // Adding the step again and again gathers a small error; the slack keeps the last tick, at
    // high, from being dropped, and the clamp in x holds it on the plot's edge.
    for (double tick = low; tick <= high + 1e-9; tick += step) {
        auto const tx = x(tick);
        svg << "<line x1=\"" << decimal(tx, 1) << "\" y1=\"" << plotTop << "\" x2=\"" << decimal(tx, 1) << "\" y2=\""
            << plotBottom << "\" stroke=\"#e3e6ea\"/><text class=\"tick\" x=\"" << decimal(tx, 1) << "\" y=\""
            << plotBottom + 16 << "\" text-anchor=\"middle\">" << tickText(tick, step) << "</text>\n";
    }
    svg << "<text class=\"tick\" x=\"" << plotLeft + plotWidth << "\" y=\"" << height - 4
        << "\" text-anchor=\"end\">ms par image</text>\n";
    // Drawn after the grid and before the rows, so the line shows over the grid while bars and
    // dots cover it.
    auto const ref = x(value(sixtyHz));
    svg << "<line x1=\"" << decimal(ref, 1) << "\" y1=\"" << plotTop << "\" x2=\"" << decimal(ref, 1) << "\" y2=\""
        << plotBottom << "\" stroke=\"" << green << "\" stroke-width=\"2\" stroke-dasharray=\"4 3\"/>\n";

    for (std::size_t i = 0; i < shown.size(); ++i) {
        auto const& row = *shown[i];
        // The row's centre line: 44 + 14 = 58 for the first, 86 for the second.
        int const y = top + static_cast<int>(i) * rowHeight + rowHeight / 2;
        auto const x50 = x(value(row.times.median)), x95 = x(value(row.times.p95)), x99 = x(value(row.times.p99));
        // As the first child of the group, title becomes the browser's tooltip for all the shapes
        // of the row.
        svg << "<g><title>" << escape(row.tooltip) << "\nmédiane " << milliseconds(row.times.median) << ", 95 % "
            << milliseconds(row.times.p95) << ", 99 % " << milliseconds(row.times.p99) << ", "
            << counting(row.times.samples, "temps mesuré", "temps mesurés") << "</title>\n";
        svg << "<text" << (row.code ? " class=\"code\"" : "") << " x=\"" << labelWidth << "\" y=\"" << y + 4
            << "\" text-anchor=\"end\">" << escape(row.code ? shortCommit(row.label) : clip(row.label, 32)) << "</text>\n";
        // SVG paints in document order. The bar drawn next covers this line up to the 95 % value,
        // leaving visible the stretch from there to the 99 % dot.
        svg << "<line x1=\"" << decimal(x50, 1) << "\" y1=\"" << y << "\" x2=\"" << decimal(x99, 1) << "\" y2=\"" << y
            << "\" stroke=\"#8a96a3\" stroke-width=\"2\"/>\n";
        // At least 2 pixels wide, because the median and the 95 % value may share a bucket.
        svg << "<rect x=\"" << decimal(x50, 1) << "\" y=\"" << y - 6 << "\" width=\""
            << decimal(std::max(2.0, x95 - x50), 1) << "\" height=\"12\" rx=\"2\" fill=\"" << blue << "\"/>\n";
        // Shifted by half its width of 3 so that the mark is centred on the median.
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
    // Starting at 1 keeps the division below valid when all the counts are zero.
    std::int64_t top = 1;
    for (auto const& c : counts) top = std::max(top, c.n);
    // The longest bar ends at 402 and its count starts at 408, which leaves 52 pixels for the
    // digits.
    int const labelWidth = 204, barLeft = 212, barWidth = 190, width = 460, rowHeight = 22;
    int const height = static_cast<int>(counts.size()) * rowHeight + 4;
    std::ostringstream svg;
    svg << "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << ' ' << height << "\" role=\"img\">\n";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        auto const& c = counts[i];
        int const y = static_cast<int>(i) * rowHeight + 2;
        // The largest count fills the 190 pixels and the others are in proportion: 10 out of 40
        // gives 47.5, rounded to 48. The minimum of 2 keeps a single machine visible beside
        // thousands.
        int const length = std::max(2, static_cast<int>(std::lround(static_cast<double>(c.n) / top * barWidth)));
        svg << "<g><title>" << escape(c.tooltip) << " : " << counting(c.n, "machine", "machines") << "</title><text x=\""
            << labelWidth << "\" y=\"" << y + 15 << "\" text-anchor=\"end\">" << escape(clip(c.label, 25))
            << "</text><rect x=\"" << barLeft << "\" y=\"" << y + 3 << "\" width=\"" << length << "\" height=\"15\" rx=\"2\" fill=\""
            << blue << "\"/><text class=\"values\" x=\"" << barLeft + length + 6 << "\" y=\"" << y + 15 << "\">" << c.n
            << "</text></g>\n";
    }
    svg << "</svg>\n";
    return svg.str();
}

// The first row decides which optional columns appear, so the rows of one table must all be of the
// same kind. `first` is written unescaped and has to be a fixed heading.
std::string table(std::vector<Row> const& rows, char const* first) {
    // A negative number of launches marks rows that carry no such count; zero is a real count and
    // keeps the column.
    bool const launches = !rows.empty() && rows.front().launches >= 0;
    // When the first row has a date, every other row needs one too: the loop below reads it
    // without checking again.
    bool const seen = !rows.empty() && rows.front().firstSeen.has_value();
    std::ostringstream html;
    html << "<table><tr><th>" << first << "</th>";
    if (seen) html << "<th>première apparition (UTC)</th>";
    if (launches) html << "<th>lancements</th>";
    html << "<th>rapports</th><th>images</th><th>temps mesurés</th><th>médiane</th><th>95 %</th><th>99 %</th></tr>\n";
    for (auto const& row : rows) {
        // Names are written whole here, unlike in the charts, because their cells may wrap.
        html << "<tr><td" << (row.code ? " class=\"code\"" : " class=\"name\"") << " title=\"" << escape(row.tooltip)
             << "\">" << escape(row.code ? shortCommit(row.label) : row.label) << "</td>";
        if (seen) html << "<td>" << date(*row.firstSeen, false) << "</td>";
        if (launches) html << "<td>" << row.launches << "</td>";
        html << "<td>" << row.reports << "</td><td>" << row.frames << "</td><td>" << row.times.samples << "</td>";
        // Dashes rather than 0.0 ms, which would read as a measurement.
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

// The class names are shared with the markup written in this file: rename them in both places. The
// charts shrink with the window through max-width and their viewBox.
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

// Works from `data` alone, without the database. Rows and counts appear in the order they come in;
// nothing is sorted here.
std::string pageHtml(PageData const& data) {
    std::ostringstream html;
    html << "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            "<title>Statistiques — Kestrane</title>\n"
         << style << "</head><body><main>\n<h1>Statistiques de Kestrane</h1>\n";
    html << "<ul class=\"totals\">";
    // Same plural rule as counting, with the number set apart in its own tag.
    auto const total = [&](std::int64_t n, char const* one, char const* many, char const* id) {
        html << "<li id=\"" << id << "\"><b>" << n << "</b>" << (n > 1 ? many : one) << "</li>";
    };
    total(data.machines, "machine", "machines", "machines");
    total(data.profiles, "profil matériel", "profils matériels", "profils");
    total(data.launches, "lancement", "lancements", "lancements");
    total(data.reports, "rapport de rendu", "rapports de rendu", "rapports");
    // The other totals show even at zero; this one appears only while reports are waiting.
    if (data.waiting > 0) total(data.waiting, "rapport en attente de son lancement", "rapports en attente de leur lancement", "attente");
    html << "</ul>\n";
    // Both ends of the period are needed for the sentence; the last report is optional within it,
    // since events may hold no report yet.
    if (data.firstEvent && data.lastEvent) {
        html << "<p class=\"period\" id=\"periode\">Période couverte : du " << date(*data.firstEvent) << " au " << date(*data.lastEvent)
             << ".";
        if (data.lastReport) html << " Dernier rapport de rendu reçu le " << date(*data.lastReport) << ".";
        html << "</p>\n";
    } else {
        html << "<p class=\"period empty\" id=\"periode\">Aucun évènement reçu pour l’instant.</p>\n";
    }
    // These sentences state how the tables count: machines has one row per installation and
    // profile, so an installation seen with two profiles counts as two, and sessions holds one
    // report per session. Change the text along with that rule.
    html << "<p class=\"note\">Une machine est une installation vue avec un profil matériel. Chaque session de jeu "
            "compte une fois : un rapport réécrit pendant la partie remplace le précédent.</p>\n";

    html << "<h2 id=\"versions\">Temps d’image par version du jeu</h2>\n<p class=\"note\">Sessions de jeu hors éditeur, version la "
            "plus récente en haut. Les temps sont ceux des dernières images de chaque session, arrondis au dixième "
            "de milliseconde.</p>\n";
    // rangeChart writes its own sentence when it has nothing to draw. Commits that have rows but
    // no samples get that sentence and still have their table.
    html << rangeChart(data.normal);
    if (!data.normal.empty()) html << table(data.normal, "version (commit)");

    html << "<h2 id=\"adaptateurs\">Temps d’image par adaptateur graphique</h2>\n";
    if (data.latest) {
        html << "<p class=\"note\">Sessions de jeu de la dernière version, <span class=\"code\">"
             << escape(shortCommit(*data.latest)) << "</span>, selon les adaptateurs graphiques de la machine.</p>\n";
        html << rangeChart(data.perAdapter) << table(data.perAdapter, "adaptateurs graphiques");
    } else {
        html << empty("Aucun temps d’image pour l’instant.");
    }

    html << "<h2 id=\"editeur\">Sessions dans l’éditeur</h2>\n";
    if (data.editor.empty()) {
        html << empty("Aucune session dans l’éditeur pour l’instant.");
    } else {
        html << "<p class=\"note\">Comptées à part : l’éditeur ne dit rien des parties des joueurs.</p>\n"
             << rangeChart(data.editor) << table(data.editor, "version (commit)");
    }

    html << "<h2 id=\"machines\">Machines</h2>\n<div class=\"machines\">\n";
    // barChart answers an empty list with a sentence, so the five sections need no check of their
    // own.
    html << "<section><h3>Processeurs</h3>\n" << barChart(data.byCpu) << "</section>\n";
    html << "<section><h3>Adaptateurs graphiques</h3>\n" << barChart(data.byGpu) << "</section>\n";
    html << "<section><h3>Mémoire</h3>\n" << barChart(data.byMemory) << "</section>\n";
    html << "<section><h3>Systèmes</h3>\n" << barChart(data.bySystem) << "</section>\n";
    html << "<section><h3>Cœurs logiques</h3>\n" << barChart(data.byCores) << "</section>\n";
    html << "</div>\n</main></body></html>\n";
    return html.str();
}

} // namespace kes::service::statistics

namespace kes::service {

std::string statisticsPage(Database& db) { return statistics::pageHtml(statistics::pageData(db)); }

} // namespace kes::service

// Reading the statistics page back in tests: its text, sections, table rows,
// chart rows and the numbers they show.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace kes::test {

// Text without its tags or entities.
inline std::string pageText(std::string const& html) {
    std::string out;
    bool inTag = false;
    for (char c : html) {
        if (c == '<') inTag = true;
        else if (c == '>') inTag = false;
        else if (!inTag) out += c;
    }
    for (auto const& [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"},
                                   {"&amp;", "&"}})
        for (std::size_t at; (at = out.find(from)) != std::string::npos;) out.replace(at, std::strlen(from), to);
    return out;
}

// The part of the page under one heading.
inline std::string pageSection(std::string const& page, std::string const& heading) {
    auto const start = page.find(">" + heading + "</h2>");
    if (start == std::string::npos) return {};
    return page.substr(start, page.find("<h2", start) - start);
}

// The rows of the tables in `html`, each as its cells' text.
inline std::vector<std::vector<std::string>> tableRows(std::string const& html) {
    std::vector<std::vector<std::string>> rows;
    for (auto row = html.find("<tr>"); row != std::string::npos; row = html.find("<tr>", row + 1)) {
        auto const inside = html.substr(row, html.find("</tr>", row) - row);
        rows.emplace_back();
        for (auto cell = inside.find("<t"); cell != std::string::npos; cell = inside.find("<t", cell + 1)) {
            if (inside.compare(cell, 3, "<td") != 0 && inside.compare(cell, 3, "<th") != 0) continue;
            auto const open = inside.find('>', cell) + 1;
            auto const close = inside.find("</t", open);
            rows.back().push_back(pageText(inside.substr(open, close - open)));
            cell = close;
        }
    }
    return rows;
}

// The row whose first cell reads `first`, as column heading -> cell text.
inline std::map<std::string, std::string> tableRow(std::string const& html, std::string const& first) {
    auto const rows = tableRows(html);
    std::map<std::string, std::string> out;
    for (auto const& row : rows)
        if (!row.empty() && row[0] == first)
            for (std::size_t i = 1; i < row.size() && i < rows[0].size(); ++i) out[rows[0][i]] = row[i];
    return out;
}

// The number a cell or label shows: "4000", "16.7 ms", "≥ 100.0 ms", "31 Gio";
// nullopt for anything else (a date, a dash, a name).
inline std::optional<double> shownNumber(std::string const& text) {
    static std::regex const number("(≥ )?([0-9]+(\\.[0-9]+)?)( ms| Gio)?");
    std::smatch match;
    if (!std::regex_match(text, match, number)) return std::nullopt;
    return std::stod(match[2].str());
}

// The numeric cells of the row whose first cell reads `first`, as column heading -> number.
inline std::map<std::string, double> tableFigures(std::string const& html, std::string const& first) {
    std::map<std::string, double> out;
    for (auto const& [heading, text] : tableRow(html, first))
        if (auto const value = shownNumber(text)) out[heading] = *value;
    return out;
}

// One row of a chart: its label, its tooltip, and the numbers written beside
// it (a bar's count; a range's median, 95 % and 99 %).
struct ChartRow {
    std::string label;
    std::string title;
    std::vector<double> values;
};

inline std::vector<ChartRow> chartRows(std::string const& html) {
    static std::regex const title("<title>([^<]*)</title>");
    static std::regex const label("<text[^>]*text-anchor=\"end\"[^>]*>([^<]*)</text>");
    static std::regex const values("<text class=\"values\"[^>]*>([^<]*)</text>");
    static std::regex const number("[0-9]+(\\.[0-9]+)?");
    std::vector<ChartRow> rows;
    for (auto at = html.find("<g>"); at != std::string::npos; at = html.find("<g>", at + 1)) {
        auto const group = html.substr(at, html.find("</g>", at) - at);
        ChartRow row;
        std::smatch match;
        if (std::regex_search(group, match, title)) row.title = pageText(match[1].str());
        if (std::regex_search(group, match, label)) row.label = pageText(match[1].str());
        if (std::regex_search(group, match, values)) {
            auto const text = match[1].str();
            for (std::sregex_iterator n(text.begin(), text.end(), number), end; n != end; ++n)
                row.values.push_back(std::stod(n->str()));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The part of a section under one sub-heading.
inline std::string pageSubsection(std::string const& section, std::string const& heading) {
    auto const start = section.find(">" + heading + "</h3>");
    if (start == std::string::npos) return {};
    return section.substr(start, section.find("</section>", start) - start);
}

// The figure of one item of the totals at the top; nullopt when the page leaves it out.
inline std::optional<std::int64_t> pageTotal(std::string const& page, std::string const& id) {
    std::smatch match;
    if (!std::regex_search(page, match, std::regex("<li id=\"" + id + "\"><b>([0-9]+)</b>"))) return std::nullopt;
    return std::stoll(match[1].str());
}

} // namespace kes::test

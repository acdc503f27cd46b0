// Reading the statistics page back in tests: its text, a section, table rows.
#pragma once

#include <cstring>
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

} // namespace kes::test

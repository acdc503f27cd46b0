/*
 * Turns rows held in memory into SQL writes, in one of two forms chosen by db.postgres. insertRows
 * builds both statements from one column list, and forRows runs just one of them: the array form
 * once, with arrayLiteral turning the rows into columns, or the single-row form once per row.
 * Position is the only link between a column, its placeholder and its value, so all three must
 * keep the same order.
 */
#include "bulk.h"

namespace kes::service::statistics {

// The values 5, NULL and a"b give {5,NULL,"a\"b"}. Text is quoted even when empty, so commas,
// braces or the word NULL inside it stay plain text.
std::string arrayLiteral(std::vector<Fields> const& rows, std::size_t column) {
    std::string out = "{";
    // Sized once: a column of documents runs to hundreds of kilobytes. Each
    // value gets room for its quotes, an integer or NULL, and some escapes.
    std::size_t size = 2 + rows.size() * 24;
    for (auto const& row : rows)
        if (auto const* text = std::get_if<std::string>(&row[column])) size += text->size() + text->size() / 8;
    out.reserve(size);
    for (auto const& row : rows) {
        // Every element adds at least one character, so a size above 1 means that one is already
        // there.
        if (out.size() > 1) out += ',';
        auto const& value = row[column];
        if (std::holds_alternative<std::monostate>(value)) {
            out += "NULL";
        } else if (auto const* number = std::get_if<std::int64_t>(&value)) {
            out += std::to_string(*number);
        } else {
            out += '"';
            for (char const c : std::get<std::string>(value)) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += '"';
        }
    }
    return out + "}";
}

// A round trip per row made a batch cost thousands on PostgreSQL.
void forRows(Database& db, std::string const& bulk, std::string const& each, std::vector<Fields> const& rows) {
    // Also guards rows.front() below, whose width stands for all the rows: each must hold as many
    // values as the first.
    if (rows.empty()) return;
    if (db.postgres) {
        Query query(db, bulk.c_str());
        for (std::size_t c = 0; c < rows.front().size(); ++c) query.bind(arrayLiteral(rows, c));
        query.run();
        return;
    }
    Query query(db, each.c_str());
    for (auto const& row : rows) {
        query.reset();
        for (auto const& value : row) {
            if (auto const* number = std::get_if<std::int64_t>(&value)) query.bind(*number);
            else if (auto const* text = std::get_if<std::string>(&value)) query.bind(*text);
            else query.bind(std::optional<std::string>());
        }
        query.run();
    }
}

void insertRows(Database& db, std::string const& table, std::vector<std::string> const& columns,
                std::vector<Fields> const& rows, std::string const& tail) {
    std::string names, sources, placeholders;
    for (auto const& column : columns) {
        // Any suffix after the colon selects text[]. The columns "id:text" and "count" give the
        // names "id, count", the sources "?::text[], ?::bigint[]" and the placeholders "?, ?".
        auto const colon = column.find(':');
        auto const name = column.substr(0, colon);
        names += (names.empty() ? "" : ", ") + name;
        sources += std::string(sources.empty() ? "" : ", ") + (colon == std::string::npos ? "?::bigint[]" : "?::text[]");
        placeholders += placeholders.empty() ? "?" : ", ?";
    }
    forRows(db, "INSERT INTO " + table + " (" + names + ") SELECT * FROM unnest(" + sources + ") " + tail,
            "INSERT INTO " + table + " (" + names + ") VALUES (" + placeholders + ") " + tail, rows);
}

Value optionalText(std::optional<std::string> const& text) { return text ? Value(*text) : Value(); }

} // namespace kes::service::statistics

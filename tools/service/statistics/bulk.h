// Rows written many at a time, on either engine: on PostgreSQL one statement
// takes each column as an array; on SQLite, in-process, one statement runs
// once per row.
#pragma once

#include "../database.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kes::service::statistics {

// One value of a row written in bulk: NULL, an integer or text.
using Value = std::variant<std::monostate, std::int64_t, std::string>;
using Fields = std::vector<Value>;

Value optionalText(std::optional<std::string> const& text);

// PostgreSQL's text form of an array of one column's values.
std::string arrayLiteral(std::vector<Fields> const& rows, std::size_t column);

// Runs a statement for every row of ROWS: on PostgreSQL once, BULK taking
// each column as an array, in order; on SQLite once per row, EACH taking the
// row's values in order.
void forRows(Database& db, std::string const& bulk, std::string const& each, std::vector<Fields> const& rows);

// Writes ROWS into TABLE's COLUMNS (each "name" or "name:text"), ending the
// statement with TAIL (an ON CONFLICT clause).
void insertRows(Database& db, std::string const& table, std::vector<std::string> const& columns,
                std::vector<Fields> const& rows, std::string const& tail);

} // namespace kes::service::statistics

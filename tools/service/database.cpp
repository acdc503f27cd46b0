#include "sqlite.h"

#include <stdexcept>

namespace kes::service {
namespace {

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

} // namespace

Database openDatabase(std::filesystem::path const& file) {
    sqlite3* raw = nullptr;
    int const status =
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (status != SQLITE_OK) fail(raw ? sqlite3_errmsg(raw) : "SQLite indisponible.");
    // Tests and tools may read while the service writes.
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

void execute(sqlite3* db, char const* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        fail(text);
    }
}

Query::Query(sqlite3* db, char const* sql) : db(db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    statement.reset(raw);
}

Query& Query::bind(std::string const& text) {
    check(sqlite3_bind_text(statement.get(), ++bound, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
}

Query& Query::bind(std::optional<std::string> const& text) {
    if (text) return bind(*text);
    check(sqlite3_bind_null(statement.get(), ++bound));
    return *this;
}

Query& Query::bind(std::int64_t value) {
    check(sqlite3_bind_int64(statement.get(), ++bound, value));
    return *this;
}

bool Query::step() {
    int const status = sqlite3_step(statement.get());
    if (status == SQLITE_ROW) return true;
    if (status != SQLITE_DONE) fail(sqlite3_errmsg(db));
    return false;
}

void Query::run() {
    while (step()) {
    }
}

void Query::reset() {
    sqlite3_reset(statement.get());
    sqlite3_clear_bindings(statement.get());
    bound = 0;
}

std::string Query::text(int column) const {
    auto const* bytes = sqlite3_column_text(statement.get(), column);
    return bytes ? std::string(reinterpret_cast<char const*>(bytes), sqlite3_column_bytes(statement.get(), column))
                 : std::string();
}

bool Query::null(int column) const { return sqlite3_column_type(statement.get(), column) == SQLITE_NULL; }

std::int64_t Query::integer(int column) const { return sqlite3_column_int64(statement.get(), column); }

void Query::check(int status) {
    if (status != SQLITE_OK) fail(sqlite3_errmsg(db));
}

Transaction::Transaction(sqlite3* db) : db(db) { execute(db, "BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (db) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    execute(db, "COMMIT");
    db = nullptr;
}

} // namespace kes::service

/*
 * Runs one query text on either engine; openDatabase picks the engine from the location, and later
 * calls branch on whether `postgres` is set. With SQLite, a Query is compiled at construction,
 * values go straight into the statement and rows are fetched one per step(). With PostgreSQL, text
 * and values wait in the Query until the first step(), which fetches the whole result; later steps
 * only move an index. Bind first, read columns only after a step() that returned true, and call
 * reset() before binding again.
 */
#include "database.h"

#include <charconv>
#include <stdexcept>

namespace kes::service {
namespace {

// libpq ends its messages with a newline; trimming lets callers print the text as one line.
[[noreturn]] void fail(std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    throw std::runtime_error(message);
}

[[noreturn]] void failPostgres(PGconn* db) { fail(db ? PQerrorMessage(db) : "PostgreSQL indisponible."); }

// "?" outside quoted text becomes $1, $2…
std::string numbered(char const* sql) {
    std::string out;
    int n = 0;
    char quote = 0;
    for (char const* c = sql; *c; ++c) {
        if (quote) {
            // A doubled quote inside a literal closes and reopens it, so the state stays right: "a
            // = ? AND b = 'it''s ?'" becomes "a = $1 AND b = 'it''s ?'".
            if (*c == quote) quote = 0;
        } else if (*c == '\'' || *c == '"') {
            quote = *c;
        } else if (*c == '?') {
            out += '$' + std::to_string(++n);
            continue;
        }
        out += *c;
    }
    return out;
}

} // namespace

bool postgresLocation(std::string const& location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

Database openDatabase(std::string const& location) {
    Database db;
    if (postgresLocation(location)) {
        // PQconnectdb returns an object even when connecting failed, so the status decides; a null
        // pointer means it could not be allocated.
        db.postgres.reset(PQconnectdb(location.c_str()));
        if (!db.postgres || PQstatus(db.postgres.get()) != CONNECTION_OK) failPostgres(db.postgres.get());
        // Notices (such as "already exists, skipping") are not the user's business.
        PQsetNoticeProcessor(db.postgres.get(), [](void*, char const*) {}, nullptr);
        // Our statements are prepared once and run many times with the same
        // shape of values: planning them again at each run cost the server
        // more than running them.
        execute(db, "SET plan_cache_mode = force_generic_plan");
        return db;
    }
    sqlite3* raw = nullptr;
    int const status = sqlite3_open_v2(location.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands out a handle even when opening fails. Owning it before the check closes
    // it when fail() throws, after the message was copied.
    db.sqlite.reset(raw);
    if (status != SQLITE_OK) fail(raw ? sqlite3_errmsg(raw) : "SQLite indisponible.");
    // Tests and tools may read while the service writes.
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

void execute(Database& db, char const* sql) {
    if (auto* pg = db.postgres.get()) {
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(pg, sql), PQclear);
        auto const status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) failPostgres(pg);
        return;
    }
    char* message = nullptr;
    if (sqlite3_exec(db.sqlite.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // Copied before the free, which has to come before fail() because that never returns.
        std::string text = message ? message : sqlite3_errmsg(db.sqlite.get());
        sqlite3_free(message);
        fail(text);
    }
}

Query::Query(Database& db, char const* text) : db(&db) {
    if (db.postgres) {
        sql = numbered(text);
        return;
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.sqlite.get(), text, -1, &raw, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db.sqlite.get()));
    statement.reset(raw);
}

Query& Query::bind(std::string const& text) {
    // SQLite numbers parameters from 1, hence the increment first. SQLITE_TRANSIENT makes it copy
    // the text, so the caller's string may go away before step().
    if (db->postgres) values.emplace_back(text);
    else check(sqlite3_bind_text(statement.get(), ++bound, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
}

Query& Query::bind(std::optional<std::string> const& text) {
    if (text) return bind(*text);
    if (db->postgres) values.emplace_back();
    else check(sqlite3_bind_null(statement.get(), ++bound));
    return *this;
}

Query& Query::bind(std::int64_t value) {
    if (db->postgres) values.emplace_back(std::to_string(value));
    else check(sqlite3_bind_int64(statement.get(), ++bound, value));
    return *this;
}

bool Query::step() {
    if (auto* pg = db->postgres.get()) {
        // A held result means the query has already run; only reset() or a failure makes the next
        // step() execute again.
        if (!result) {
            std::vector<char const*> pointers;
            // These pointers lead into `values`, which must stay unchanged until PQexecPrepared
            // returns; a null pointer sends NULL.
            for (auto const& value : values) pointers.push_back(value ? value->c_str() : nullptr);
            // Prepared once per connection: planning a statement on every call
            // cost the server as much as running it.
            auto [name, added] = db->prepared.try_emplace(sql, "s" + std::to_string(db->prepared.size()));
            // Names follow the map's size before insertion: "s0", then "s1". The map belongs to
            // the connection, so another Query with the same text reuses the statement.
            if (added) {
                std::unique_ptr<PGresult, Clear> prepared(PQprepare(pg, name->second.c_str(), sql.c_str(), 0, nullptr));
                if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
                    std::string message = prepared ? PQresultErrorMessage(prepared.get()) : "";
                    // Without this, the next query with this text would find the entry and execute
                    // a statement the server never prepared.
                    db->prepared.erase(name);
                    if (message.empty()) failPostgres(pg);
                    fail(message);
                }
            }
            result.reset(PQexecPrepared(pg, name->second.c_str(), static_cast<int>(pointers.size()), pointers.data(),
                                        nullptr, nullptr, 0));
            auto const status = PQresultStatus(result.get());
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
                std::string message = result ? PQresultErrorMessage(result.get()) : "";
                // The message is copied first because its memory belongs to the result. Dropping
                // the result keeps a failed run from passing for a finished one.
                result.reset();
                if (message.empty()) failPostgres(pg);
                fail(message);
            }
            row = -1;
        }
        // From -1, a result of two rows gives 0 and 1 (true), then 2 (false). A command without
        // rows has a count of 0 and gives false at once.
        return ++row < PQntuples(result.get());
    }
    int const status = sqlite3_step(statement.get());
    if (status == SQLITE_ROW) return true;
    if (status != SQLITE_DONE) fail(sqlite3_errmsg(db->sqlite.get()));
    return false;
}

void Query::run() {
    // SQLite completes a statement only when stepped to its end, so rows are skipped rather than
    // left pending.
    while (step()) {
    }
}

void Query::reset() {
    if (db->postgres) {
        result.reset();
        // bind() appends, so old values would shift the new ones to wrong parameters. The text
        // stays, and with it the prepared statement.
        values.clear();
        return;
    }
    // SQLite refuses new bindings on a statement that was stepped and not reset, and a reset alone
    // keeps the old values.
    sqlite3_reset(statement.get());
    sqlite3_clear_bindings(statement.get());
    bound = 0;
}

std::string Query::text(int column) const {
    if (db->postgres) return PQgetvalue(result.get(), row, column);
    // The text is asked for before its size, since this call may convert the value and change its
    // length. NULL gives an empty string, as on PostgreSQL; null() tells them apart.
    auto const* bytes = sqlite3_column_text(statement.get(), column);
    return bytes ? std::string(reinterpret_cast<char const*>(bytes), sqlite3_column_bytes(statement.get(), column))
                 : std::string();
}

bool Query::null(int column) const {
    if (db->postgres) return PQgetisnull(result.get(), row, column);
    return sqlite3_column_type(statement.get(), column) == SQLITE_NULL;
}

std::int64_t Query::integer(int column) const {
    if (db->postgres) {
        // Sums come back as numeric; whole numbers all the same.
        char const* value = PQgetvalue(result.get(), row, column);
        std::int64_t n = 0;
        // Parsing stops at the first character that is no digit, so "12.00" gives 12; NULL arrives
        // as empty text and leaves 0.
        std::from_chars(value, value + std::char_traits<char>::length(value), n);
        return n;
    }
    return sqlite3_column_int64(statement.get(), column);
}

void Query::check(int status) {
    if (status != SQLITE_OK) fail(sqlite3_errmsg(db->sqlite.get()));
}

// IMMEDIATE takes SQLite's write lock here, so waiting for another writer happens before any work
// is done. If BEGIN throws, the destructor does not run and no ROLLBACK is sent.
Transaction::Transaction(Database& db) : db(&db) { execute(db, db.postgres ? "BEGIN" : "BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (!db) return;
    // An exception leaving a destructor would end the program, and this one often runs while
    // another is already in flight.
    try {
        execute(*db, "ROLLBACK");
    } catch (std::exception const&) {
        // Nothing more to undo on a connection that is gone.
    }
}

void Transaction::commit() {
    execute(*db, "COMMIT");
    // Cleared only once COMMIT succeeded; if it throws, the destructor still sends ROLLBACK.
    db = nullptr;
}

} // namespace kes::service

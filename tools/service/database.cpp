#include "database.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace kes::service {
namespace {

using Clock = std::chrono::steady_clock;

std::string trimmed(std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return message;
}

[[noreturn]] void fail(std::string message) { throw std::runtime_error(trimmed(std::move(message))); }

// The connection is of no further use: what it was doing may or may not have
// happened, and only a new connection can tell.
[[noreturn]] void lose(Database& db, bool stalled) {
    db.broken = true;
    std::string message = stalled ? "La base de données ne répond pas." : "Connexion à la base de données perdue.";
    if (!stalled && db.postgres && *PQerrorMessage(db.postgres.get()))
        message += " PostgreSQL : " + trimmed(PQerrorMessage(db.postgres.get()));
    throw DatabaseUnavailable(message, stalled);
}

// A statement the server refused, or the server going away under it: a
// connection in a bad state, or the classes of errors that say the server is
// shutting down, starting or out of connections.
[[noreturn]] void refused(Database& db, PGresult const* result) {
    auto* pg = db.postgres.get();
    char const* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string const code = state ? state : "";
    if (PQstatus(pg) == CONNECTION_BAD || !result || code.starts_with("08") || code.starts_with("57P") ||
        code == "53300")
        lose(db, false);
    std::string message = PQresultErrorMessage(result);
    fail(message.empty() ? PQerrorMessage(pg) : message);
}

// Until the socket is ready for `events`, or the deadline.
bool ready(PGconn* pg, short events, Clock::time_point deadline) {
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watched{PQsocket(pg), events, 0};
        int const n = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

bool succeeded(PGresult const* result) {
    auto const status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Sends what `send` queued and waits, within the connection's timeout, for
// every result: the first that failed, else the last. The socket is
// non-blocking, so neither a large statement nor a silent server holds the
// caller past the deadline.
template <class Send>
Result answer(Database& db, Send const& send) {
    auto* pg = db.postgres.get();
    if (db.broken) lose(db, false);
    if (!send(pg)) refused(db, nullptr);
    auto const deadline = Clock::now() + db.timeout;
    for (;;) {
        int const flushed = PQflush(pg);
        if (flushed == 0) break;
        if (flushed < 0) lose(db, false);
        if (!ready(pg, POLLIN | POLLOUT, deadline)) lose(db, true);
        if (!PQconsumeInput(pg)) lose(db, false);
    }
    Result kept;
    for (;;) {
        while (PQisBusy(pg)) {
            if (!ready(pg, POLLIN, deadline)) lose(db, true);
            if (!PQconsumeInput(pg)) lose(db, false);
        }
        Result next(PQgetResult(pg));
        if (!next) break;
        if (!kept || succeeded(kept.get())) kept = std::move(next);
    }
    if (!kept || !succeeded(kept.get())) refused(db, kept.get());
    return kept;
}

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
        // The URI's own connect_timeout, when it has one, comes after ours and wins.
        char const* keys[] = {"connect_timeout", "dbname", nullptr};
        char const* values[] = {"2", location.c_str(), nullptr};
        db.postgres.reset(PQconnectdbParams(keys, values, 1));
        if (!db.postgres) throw DatabaseUnavailable("Connexion à la base de données impossible.", false);
        if (PQstatus(db.postgres.get()) != CONNECTION_OK)
            throw DatabaseUnavailable("Connexion à la base de données impossible. PostgreSQL : " +
                                          trimmed(PQerrorMessage(db.postgres.get())),
                                      false);
        PQsetnonblocking(db.postgres.get(), 1);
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
    db.sqlite.reset(raw);
    if (status != SQLITE_OK) fail(raw ? sqlite3_errmsg(raw) : "SQLite indisponible.");
    // Tests and tools may read while the service writes.
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

void execute(Database& db, char const* sql) {
    if (db.postgres) {
        answer(db, [sql](PGconn* pg) { return PQsendQuery(pg, sql) == 1; });
        return;
    }
    char* message = nullptr;
    if (sqlite3_exec(db.sqlite.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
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
    if (db->postgres) {
        if (!result) {
            std::vector<char const*> pointers;
            for (auto const& value : values) pointers.push_back(value ? value->c_str() : nullptr);
            // Prepared once per connection: planning a statement on every call
            // cost the server as much as running it.
            auto [name, added] = db->prepared.try_emplace(sql, "s" + std::to_string(db->prepared.size()));
            if (added) {
                try {
                    answer(*db, [&](PGconn* pg) {
                        return PQsendPrepare(pg, name->second.c_str(), sql.c_str(), 0, nullptr) == 1;
                    });
                } catch (...) {
                    db->prepared.erase(name);
                    throw;
                }
            }
            result.reset(answer(*db, [&](PGconn* pg) {
                             return PQsendQueryPrepared(pg, name->second.c_str(), static_cast<int>(pointers.size()),
                                                        pointers.data(), nullptr, nullptr, 0) == 1;
                         }).release());
            row = -1;
        }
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

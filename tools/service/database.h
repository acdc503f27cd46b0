// A thin layer over the two engines the statistics can live in: SQLite (a
// file, the default) and PostgreSQL (a server named by a postgresql:// URI).
// Queries are written once with "?" placeholders; PostgreSQL gets them as $n.
// An owned connection, prepared queries bound in order, and transactions that
// roll back unless committed. Every failure is a std::runtime_error carrying
// the engine's own message; a PostgreSQL server that cannot be reached, has
// gone or does not answer in time is a DatabaseUnavailable.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace kes::service {

struct CloseSqlite {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct ClosePostgres {
    void operator()(PGconn* db) const { PQfinish(db); }
};

// What was asked may be asked again later: nothing of it was stored, or all
// of it (a commit whose answer was lost). `stalled`: the server took longer
// than the connection's timeout, rather than refusing or closing.
struct DatabaseUnavailable : std::runtime_error {
    DatabaseUnavailable(std::string const& message, bool stalled) : std::runtime_error(message), stalled(stalled) {}
    bool stalled;
};

// One connection: exactly one of the two is set.
struct Database {
    std::unique_ptr<sqlite3, CloseSqlite> sqlite;
    std::unique_ptr<PGconn, ClosePostgres> postgres;
    // PostgreSQL: the statements prepared on this connection, by their text.
    std::unordered_map<std::string, std::string> prepared;
    // PostgreSQL: lost or left waiting on a statement; every use throws
    // DatabaseUnavailable until the connection is opened again.
    bool broken = false;
    // PostgreSQL: how long one statement may take, its answer included. A
    // server that is stopped or cut off never answers, and a request must not
    // wait on it for ever.
    std::chrono::milliseconds timeout{5000};
};

// Whether `location` names a PostgreSQL server rather than a SQLite file.
bool postgresLocation(std::string const& location);

// Opens a PostgreSQL server from its URI (within 2 s unless the URI says
// otherwise; DatabaseUnavailable when it cannot), or opens or creates a SQLite
// file (":memory:" works too), waiting up to 5 s on a lock held by another
// connection.
Database openDatabase(std::string const& location);

// Runs one or more statements that return no rows.
void execute(Database& db, char const* sql);

// A query whose parameters are bound in order.
class Query {
public:
    Query(Database& db, char const* sql);
    Query& bind(std::string const& text);
    Query& bind(std::optional<std::string> const& text);
    Query& bind(std::int64_t value);
    // True while a row is available.
    bool step();
    void run();
    // Ready to be bound and run again.
    void reset();
    std::string text(int column) const;
    bool null(int column) const;
    std::int64_t integer(int column) const;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    struct Clear {
        void operator()(PGresult* result) const { PQclear(result); }
    };
    void check(int status);
    Database* db;
    std::unique_ptr<sqlite3_stmt, Finalize> statement;
    int bound = 0;
    // PostgreSQL: the text with $n, the values bound so far, and the rows once run.
    std::string sql;
    std::vector<std::optional<std::string>> values;
    std::unique_ptr<PGresult, Clear> result;
    int row = -1;
};

// A transaction (BEGIN IMMEDIATE on SQLite) from construction; rolled back
// unless committed, so a failure leaves no half-stored event.
class Transaction {
public:
    explicit Transaction(Database& db);
    Transaction(Transaction const&) = delete;
    Transaction& operator=(Transaction const&) = delete;
    ~Transaction();
    void commit();

private:
    Database* db;
};

} // namespace kes::service

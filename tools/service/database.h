// A thin layer over SQLite for the statistics: an owned connection, prepared
// queries bound in order, and transactions that roll back unless committed.
// Every failure is a std::runtime_error carrying SQLite's message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kes::service {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

// Opens or creates the file (":memory:" works too), waiting up to 5 s on a
// lock held by another connection.
Database openDatabase(std::filesystem::path const& file);

// Runs one or more statements that return no rows.
void execute(sqlite3* db, char const* sql);

// A prepared statement whose parameters are bound in order.
class Query {
public:
    Query(sqlite3* db, char const* sql);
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
    void check(int status);
    sqlite3* db;
    std::unique_ptr<sqlite3_stmt, Finalize> statement;
    int bound = 0;
};

// BEGIN IMMEDIATE on construction; rolled back unless committed, so a failure
// leaves no half-stored event.
class Transaction {
public:
    explicit Transaction(sqlite3* db);
    Transaction(Transaction const&) = delete;
    Transaction& operator=(Transaction const&) = delete;
    ~Transaction();
    void commit();

private:
    sqlite3* db;
};

} // namespace kes::service

/*
 * Lends connections from a mutex-guarded pool and reruns work whose connection was lost. A call
 * borrows a connection, checks the shared reachability flags, opens the connection if needed, runs
 * the callback and records the outcome, which decides whether later PostgreSQL callers fail at
 * once. The mutex covers the pool and the flags but neither connecting nor running work, so a slow
 * server does not hold up the other threads' bookkeeping.
 */
#include "statistics_connections.h"

#include "statistics_store.h"

#include <iostream>

namespace kes::service {
namespace {

// How soon after a failed attempt the server is tried again: a restarted
// server is found within this much of accepting connections.
constexpr std::chrono::milliseconds retryEvery{250};

} // namespace

StatisticsConnections::StatisticsConnections(std::string location, std::size_t connections)
    : location_(std::move(location)) {
    if (!postgresLocation(location_)) {
        // One connection whatever `connections` says: borrow() then makes SQLite callers take
        // turns.
        free_.push_back(openStatistics(location_));
        tablesReady_ = true;
        return;
    }
    // `connections` must be at least 1 for front() below; the other entries stay unopened until
    // with() lends them.
    free_.resize(connections);
    try {
        free_.front() = openStatistics(location_);
        tablesReady_ = true;
    } catch (DatabaseUnavailable const& error) {
        unreachable_ = true;
        nextTry_ = Clock::now() + retryEvery;
        std::cerr << "Base de données injoignable : les statistiques répondent 503 jusqu’à ce qu’elle réponde. "
                  << error.what() << std::endl;
    }
}

Database StatisticsConnections::borrow() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return !free_.empty(); });
    // Last returned, first lent, so connections already open tend to be reused under light load.
    auto db = std::move(free_.back());
    free_.pop_back();
    return db;
}

void StatisticsConnections::giveBack(Database db) {
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(db));
    }
    returned_.notify_one();
}

bool StatisticsConnections::open(Database& db) {
    bool tables;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the lock is not held while connecting. Two threads may both read false
        // and both run openStatistics, whose advisory lock makes them take turns.
        tables = tablesReady_;
    }
    try {
        db = tables ? openDatabase(location_) : openStatistics(location_);
    } catch (DatabaseUnavailable const&) {
        return false;
    }
    std::lock_guard lock(mutex_);
    tablesReady_ = true;
    return true;
}

void StatisticsConnections::reached(bool yes) {
    std::lock_guard lock(mutex_);
    // Logs only when the state changes, not for each failed request.
    if (yes && unreachable_) std::cerr << "Base de données de nouveau joignable." << std::endl;
    if (!yes && !unreachable_) std::cerr << "Base de données injoignable : les statistiques répondent 503." << std::endl;
    unreachable_ = !yes;
    if (!yes) nextTry_ = Clock::now() + retryEvery;
}

void StatisticsConnections::with(std::function<void(Database&)> const& work) {
    // The connection goes back whatever happens, broken or not, and so does
    // the right to try an unreachable server.
    struct Lent {
        StatisticsConnections& owner;
        Database db;
        bool trying = false;
        ~Lent() {
            // Runs after the lock_guard blocks in with() have unwound, so locking the
            // non-recursive mutex here cannot deadlock, even when they throw.
            if (trying) {
                std::lock_guard lock(owner.mutex_);
                owner.trying_ = false;
            }
            owner.giveBack(std::move(db));
        }
    } lent{*this, borrow()};
    {
        std::lock_guard lock(mutex_);
        if (unreachable_) {
            // After a failure at 0 ms, a request at 100 ms throws; at 260 ms one goes through and
            // the others throw until it ends.
            if (trying_ || Clock::now() < nextTry_)
                throw DatabaseUnavailable("La base de données est injoignable.", false);
            trying_ = lent.trying = true;
        }
    }
    auto& db = lent.db;
    bool const engineIsPostgres = postgresLocation(location_);
    bool opened = false;
    if (engineIsPostgres && (!db.postgres || db.broken)) {
        if (!open(db)) {
            reached(false);
            throw DatabaseUnavailable("La base de données est injoignable.", false);
        }
        opened = true;
    }
    try {
        // May run a second time below, so `work` must overwrite its results rather than add to
        // them.
        work(db);
        if (engineIsPostgres) reached(true);
        return;
    } catch (DatabaseUnavailable const& error) {
        // Lost on a connection opened before: the server may have restarted
        // since, and a new connection tells.
        if (error.stalled || opened) {
            reached(false);
            throw;
        }
    }
    if (!open(db)) {
        reached(false);
        throw DatabaseUnavailable("La base de données est injoignable.", false);
    }
    try {
        work(db);
    } catch (DatabaseUnavailable const&) {
        reached(false);
        throw;
    }
    reached(true);
}

} // namespace kes::service

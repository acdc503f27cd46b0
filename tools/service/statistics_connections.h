// The connections the statistics routes take turns on: one for a SQLite file
// (one writer at a time), several for a PostgreSQL server, which stores in
// parallel.
//
// A PostgreSQL server may be down when the service starts, restart under it
// or stop answering: the service keeps running. A connection is opened when
// first needed and opened again when found broken, and the work it failed is
// run once more on the new one; the statistics' writes are keyed (an event by
// its id, a profile by its hash), so running one twice stores it once. While
// the server cannot be reached, work fails at once with DatabaseUnavailable
// rather than waiting on it, except for one request at a time that tries the
// server again, at most every quarter of a second: the first to succeed opens
// the way for the others.
#pragma once

#include "database.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kes::service {

class StatisticsConnections {
public:
    // SQLite: opens (creating) the file now and throws when it cannot.
    // PostgreSQL: tries the server once, and when it cannot be reached now
    // says so on standard error and goes on.
    StatisticsConnections(std::string location, std::size_t connections);
    StatisticsConnections(StatisticsConnections const&) = delete;
    StatisticsConnections& operator=(StatisticsConnections const&) = delete;

    // Runs `work` on a connection, as described above.
    void with(std::function<void(Database&)> const& work);

private:
    using Clock = std::chrono::steady_clock;
    Database borrow();
    void giveBack(Database db);
    // Opens `db` when it is not open or is broken; false when the server
    // cannot be reached.
    bool open(Database& db);
    void reached(bool yes);

    std::string location_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<Database> free_;   // open, broken, or never opened
    bool tablesReady_ = false;     // created or upgraded by this service once
    bool unreachable_ = false;     // the last attempt could not reach the server
    bool trying_ = false;          // a request is trying it again
    Clock::time_point nextTry_{};
};

} // namespace kes::service

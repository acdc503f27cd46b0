// A private PostgreSQL 15 server for tests: a fresh cluster made with initdb
// by an unprivileged user (the server refuses to run as root), listening on a
// socket in a temporary folder only, stopped and removed at destruction.
#pragma once

#include "process.h"

#include <string>

namespace kes::test {

class PostgresServer {
public:
    PostgresServer();
    PostgresServer(PostgresServer const&) = delete;
    PostgresServer& operator=(PostgresServer const&) = delete;
    ~PostgresServer();

    // Empty when the server runs; else why it could not, for GTEST_SKIP.
    std::string const& unavailable() const { return unavailable_; }
    // A fresh empty database on the server, as a postgresql:// URI.
    std::string newDatabase();

    // Shuts the server down as an operator would (its clients are cut off),
    // and starts it again, returning once it accepts connections.
    void stop();
    void start();
    // Every process of the server stopped (SIGSTOP) and continued: a server
    // that takes connections and answers nothing, as a frozen machine does.
    void freeze();
    void thaw();

private:
    void signalAll(int signal);
    TempDir dir_;
    std::string unavailable_;
    bool started_ = false;
    int databases_ = 0;
};

// One server for the whole test program, started on first use.
PostgresServer& sharedPostgres();

} // namespace kes::test

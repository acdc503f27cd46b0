/*
 * Brings up a throwaway PostgreSQL cluster in a temporary folder and hands out numbered databases
 * on it. The constructor runs initdb and then pg_ctl; a step that fails leaves its reason in
 * unavailable_ and ends the setup there. newDatabase() therefore expects a caller that found
 * unavailable() empty.
 */
#include "postgres_server.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace kes::test {
namespace {

fs::path const binaries = "/usr/lib/postgresql/15/bin";

// Runs a server program as the cluster's owner.
ProcessResult asOwner(std::vector<std::string> arguments) {
    if (::geteuid() != 0) return runProcess(arguments);
    arguments.insert(arguments.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
    return runProcess(arguments);
}

} // namespace

PostgresServer::PostgresServer() {
    if (!fs::exists(binaries / "initdb")) {
        unavailable_ = "PostgreSQL 15 is not installed (scripts/bootstrap installs postgresql-15)";
        return;
    }
    if (::geteuid() == 0) {
        auto const* nobody = ::getpwnam("nobody");
        // mkdtemp gave the folder mode 0700 under root, so until it changes owner, nobody can
        // create neither the data folder nor the socket in it.
        if (!nobody || ::chown(dir_.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            unavailable_ = "no unprivileged user to run PostgreSQL as";
            return;
        }
    }
    auto const data = (dir_ / "data").string();
    auto const made = asOwner({(binaries / "initdb").string(), "-D", data, "--no-locale", "-E", "UTF8", "-A", "trust",
                               "-U", "kestrane", "--no-sync"});
    if (made.status != 0) {
        unavailable_ = "initdb failed: " + made.err;
        return;
    }
    // Only the socket in the folder; fsync off: the cluster dies with the test.
    auto const ran = asOwner({(binaries / "pg_ctl").string(), "-D", data, "-l", (dir_ / "log").string(), "-w", "-o",
                              "-k " + dir_.path().string() + " -c listen_addresses= -F -c max_connections=200",
                              "start"});
    if (ran.status != 0) {
        // The server's own complaints go to the log file, not to pg_ctl's standard error, so both
        // are joined.
        unavailable_ = "pg_ctl start failed: " + ran.err + readFile(dir_ / "log");
        return;
    }
    started_ = true;
}

PostgresServer::~PostgresServer() {
    // The members are destroyed after this body, so the server has stopped before dir_ removes the
    // files it uses.
    if (started_) asOwner({(binaries / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "immediate", "-w", "stop"});
}

std::string PostgresServer::newDatabase() {
    auto const name = "statistics" + std::to_string(++databases_);
    auto const made = runProcess({(binaries / "psql").string(), "-h", dir_.path().string(), "-U", "kestrane", "-d",
                                  "postgres", "-v", "ON_ERROR_STOP=1", "-q", "-c", "CREATE DATABASE " + name});
    if (made.status != 0) throw std::runtime_error("CREATE DATABASE failed: " + made.err);
    return "postgresql:///" + name + "?host=" + dir_.path().string() + "&user=kestrane";
}

PostgresServer& sharedPostgres() {
    static PostgresServer server;
    return server;
}

} // namespace kes::test

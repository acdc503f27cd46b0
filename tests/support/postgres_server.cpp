/*
 * Sets up a throwaway PostgreSQL cluster in a temporary folder and drives it through the server's
 * own command-line programs. The constructor creates the cluster and starts it, and records why it
 * could not in unavailable_, so a test should look there before asking for a database. started_
 * follows start() and stop() and tells the destructor whether a server is left to shut down.
 * Freezing and thawing send signals straight to the server's processes, found through its pid file
 * and /proc.
 */
#include "postgres_server.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kes::test {
namespace {

fs::path const binaries = "/usr/lib/postgresql/15/bin";

// Runs a server program as the cluster's owner.
ProcessResult asOwner(std::vector<std::string> arguments) {
    // Without root the current user owns the cluster and no change of user is needed.
    if (::geteuid() != 0) return runProcess(arguments);
    // The "--" ends runuser's own options, so those that follow the program's name reach the
    // program.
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
        // mkdtemp makes the folder private to its creator, here root; without the change of owner,
        // initdb could not create its data folder inside.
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
    // start() throws for a test that restarts the server; during construction the same failure
    // becomes a reason to skip.
    try {
        start();
    } catch (std::exception const& error) {
        unavailable_ = error.what();
    }
}

void PostgresServer::start() {
    // Only the socket in the folder; fsync off: the cluster dies with the test.
    auto const ran = asOwner({(binaries / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-l",
                              (dir_ / "log").string(), "-w", "-o",
                              "-k " + dir_.path().string() + " -c listen_addresses= -F -c max_connections=200",
                              "start"});
    if (ran.status != 0) throw std::runtime_error("pg_ctl start failed: " + ran.err + readFile(dir_ / "log"));
    started_ = true;
}

void PostgresServer::stop() {
    // Fast mode disconnects clients instead of waiting for them to leave.
    auto const ran = asOwner({(binaries / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "fast", "-w", "stop"});
    if (ran.status != 0) throw std::runtime_error("pg_ctl stop failed: " + ran.err);
    started_ = false;
}

// The server's first process is named in postmaster.pid; the others are its children.
void PostgresServer::signalAll(int signal) {
    std::ifstream pidFile(dir_ / "data" / "postmaster.pid");
    pid_t main = 0;
    if (!(pidFile >> main) || main <= 0) throw std::runtime_error("no postmaster.pid");
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        // Processes are the entries of /proc named by digits alone.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the listing and this read; it is then skipped.
        if (!std::getline(stat, line)) continue;
        // pid (command) state ppid: the command may hold spaces and parentheses.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == main) ::kill(std::stoi(name), signal);
    }
    ::kill(main, signal);
}

void PostgresServer::freeze() { signalAll(SIGSTOP); }
void PostgresServer::thaw() { signalAll(SIGCONT); }

PostgresServer::~PostgresServer() {
    if (!started_) return;
    try {
        // A frozen server could not act on the stop request below. SIGCONT does nothing harmful to
        // one that is running.
        thaw();
    } catch (std::exception const&) {
        // Stopped below all the same.
    }
    // Immediate mode skips the orderly shutdown, as the data is about to go. This must happen
    // here, before dir_ is destroyed and removes the folder.
    asOwner({(binaries / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "immediate", "-w", "stop"});
}

std::string PostgresServer::newDatabase() {
    // The counter keeps names distinct on this server: statistics1, statistics2 and so on.
    auto const name = "statistics" + std::to_string(++databases_);
    auto const made = runProcess({(binaries / "psql").string(), "-h", dir_.path().string(), "-U", "kestrane", "-d",
                                  "postgres", "-v", "ON_ERROR_STOP=1", "-q", "-c", "CREATE DATABASE " + name});
    if (made.status != 0) throw std::runtime_error("CREATE DATABASE failed: " + made.err);
    // The host is a folder, which PostgreSQL clients take as the place of the Unix socket.
    return "postgresql:///" + name + "?host=" + dir_.path().string() + "&user=kestrane";
}

PostgresServer& sharedPostgres() {
    // Built on the first call and destroyed at normal program exit, which stops the server.
    static PostgresServer server;
    return server;
}

} // namespace kes::test

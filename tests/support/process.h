// Running programs from tests: capture output and status, or keep a child
// running to signal it later.
#pragma once

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {

struct ProcessResult {
    int status = -1;    // exit status, or 128 + signal when killed
    std::string out;
    std::string err;
};

// Environment changes applied on top of the test's own environment; an empty
// value removes the variable.
using EnvChanges = std::map<std::string, std::string>;

ProcessResult runProcess(std::vector<std::string> const& arguments, EnvChanges const& env = {},
                         std::string const& input = {});
// The same with standard error on a pseudo-terminal of `columns` columns:
// `err` is what the terminal was sent, as sent.
ProcessResult runOnTerminal(std::vector<std::string> const& arguments, EnvChanges const& env = {}, int columns = 100);

// A child whose output goes to files; the destructor kills and reaps it.
class Child {
public:
    Child(std::vector<std::string> const& arguments, EnvChanges const& env, std::filesystem::path const& outFile,
          std::filesystem::path const& errFile);
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child();
    pid_t pid() const { return pid_; }
    bool running();          // false once it has ended (then status() is valid)
    void kill(int signal);   // sends the signal and reaps the child
    int wait();              // blocks until it ends, returns the status as above
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The values of one tag of an ELF file's dynamic section ("NEEDED", "RUNPATH"),
// as readelf prints them; throws when readelf fails.
std::vector<std::string> dynamicEntries(std::filesystem::path const& file, std::string const& tag);

// A fresh directory removed with everything below it at destruction.
class TempDir {
public:
    TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    ~TempDir();
    std::filesystem::path const& path() const { return path_; }
    std::filesystem::path operator/(std::filesystem::path const& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

std::string readFile(std::filesystem::path const& file);

// The message of the exception `action` throws, or "" when it returns normally.
std::string messageOf(auto&& action) {
    try {
        action();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}
void writeFile(std::filesystem::path const& file, std::string const& content);
// Permission bits of a file (links followed).
unsigned modeOf(std::filesystem::path const& file);
// Bytes of disk the files below `folders` take, as du counts them: each file
// once, however many names it has.
std::uint64_t storageOf(std::vector<std::filesystem::path> const& folders);
// Runs `action` in a child process as the unprivileged user "nobody", the
// owner of `home` for the time of the call. Returns what went wrong there
// (an exception's text, a failed check), or "" when it succeeded. Only for a
// caller that runs as root and has no other threads.
std::string asPlayer(std::filesystem::path const& home, std::function<void()> const& action);

} // namespace kes::test

namespace kes::test {

// A small tmpfs mounted on a fresh folder, for full-disk cases; needs root.
// available() is false where mounting is not allowed, and tests then skip.
class SmallTmpfs {
public:
    explicit SmallTmpfs(std::size_t bytes);
    SmallTmpfs(SmallTmpfs const&) = delete;
    SmallTmpfs& operator=(SmallTmpfs const&) = delete;
    ~SmallTmpfs();
    bool available() const { return mounted_; }
    std::filesystem::path const& path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool mounted_ = false;
};

// `source` bind-mounted over `target` while the object lives; needs root.
// mounted() is false where mounting is not allowed, and tests then skip.
class BindMount {
public:
    BindMount(std::filesystem::path const& source, std::filesystem::path target);
    BindMount(BindMount const&) = delete;
    BindMount& operator=(BindMount const&) = delete;
    ~BindMount();
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path target_;
    bool mounted_ = false;
};

} // namespace kes::test

namespace kes::test {

// A server program started with "--port 0" that prints its base URL as the
// first line of standard output; waits for that line (throws when the program
// ends first). Output goes to OUT and ERR in `directory`.
class ListeningProcess {
public:
    ListeningProcess(std::vector<std::string> const& arguments, std::filesystem::path const& directory);
    std::string const& url() const { return url_; }
    int port() const { return port_; }
    Child& child() { return *child_; }

private:
    std::unique_ptr<Child> child_;
    std::string url_;
    int port_ = 0;
};

} // namespace kes::test

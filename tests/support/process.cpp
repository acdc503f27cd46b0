/*
 * Starts programs for the tests and gathers what they print and how they end, with helpers for
 * temporary folders, mounts and files. Runs to completion go through pipes that are drained before
 * the child is reaped; a Child writes to files instead, so a test can watch or kill it meanwhile.
 * Both kinds share one way to start a process and one way to turn its end into a number. Resources
 * belong to objects that release them when destroyed: descriptors, processes, folders and mounts.
 */
#include "process.h"

#include "descriptor.h"
#include "subprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <set>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace kes::test {
namespace {

// An exit code is kept as it is and a signal becomes 128 plus its number: exit 3 gives 3, SIGKILL
// gives 137.
int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

pid_t start(std::vector<std::string> const& arguments, EnvChanges const& env, int in, int out, int err) {
    SpawnRequest request;
    request.arguments = arguments;
    request.input = in;
    request.output = out;
    request.error = err;
    // An empty value is passed on as nullopt, so a variable cannot be set to the empty string this
    // way.
    for (auto const& [name, value] : env)
        request.environment[name] = value.empty() ? std::nullopt : std::optional<std::string>(value);
    try {
        return spawn(request);
    } catch (std::system_error const&) {
        throw std::runtime_error("fork failed");
    }
}

Descriptor openFile(fs::path const& file, int flags) { return Descriptor(open(file.c_str(), flags | O_CLOEXEC, 0644)); }

// [0] reads, [1] writes.
std::array<Descriptor, 2> makePipe() {
    int ends[2];
    // Close-on-exec keeps these ends out of programs started later, which would otherwise hold a
    // pipe open and delay its end.
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// Reads both outputs to their end, then reaps the child.
ProcessResult collect(pid_t pid, int outFd, int errFd) {
    ProcessResult result;
    // Both outputs are watched together: reading one to its end first could block for good on a
    // child stuck writing to the other, full pipe.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        // A signal may interrupt poll; the wait is simply taken up again.
        if (poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with nothing left to read may show POLLHUP without POLLIN, so that
            // must lead to a read as well.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t const n = read(fds[i].fd, buffer, sizeof buffer);
            // Zero is the end of a pipe; an error counts as an end too, which runOnTerminal relies
            // on.
            if (n <= 0) {
                // poll ignores negative descriptors, so the finished output no longer wakes the
                // loop.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    int raw = 0;
    // Reaping comes after the reads: a child blocked on a full pipe would never exit if it were
    // waited for first.
    waitpid(pid, &raw, 0);
    result.status = decode(raw);
    return result;
}

} // namespace

ProcessResult runProcess(std::vector<std::string> const& arguments, EnvChanges const& env, std::string const& input) {
    auto out = makePipe();
    auto err = makePipe();
    auto in = makePipe();
    pid_t const pid = start(arguments, env, in[0].get(), out[1].get(), err[1].get());
    // Only the child may hold these, or the reads below would never see the end.
    out[1] = Descriptor();
    err[1] = Descriptor();
    in[0] = Descriptor();
    if (!input.empty()) {
        // A child that exits without reading its input would otherwise kill the test program with
        // SIGPIPE. The setting stays for the whole process.
        signal(SIGPIPE, SIG_IGN);
        // The input is written before the outputs are read, so it should fit in a pipe's buffer.
        [[maybe_unused]] auto n = write(in[1].get(), input.data(), input.size());
    }
    // Closing the last write end gives the child its end of input, at once when input is empty.
    in[1] = Descriptor();
    return collect(pid, out[0].get(), err[0].get());
}

std::vector<std::string> dynamicEntries(fs::path const& file, std::string const& tag) {
    auto const result = runProcess({"/usr/bin/readelf", "-d", file.string()});
    if (result.status != 0) throw std::runtime_error("readelf: " + result.err);
    std::vector<std::string> values;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // The parentheses make the tag match whole: NEEDED finds "(NEEDED) Shared library:
        // [libm.so.6]", from which the brackets yield libm.so.6.
        if (line.find("(" + tag + ")") == std::string::npos) continue;
        auto const open = line.find('[');
        values.push_back(line.substr(open + 1, line.rfind(']') - open - 1));
    }
    return values;
}

// Only standard error is the terminal; standard output remains a pipe. What the program wrote to
// the terminal is therefore in the result's err.
ProcessResult runOnTerminal(std::vector<std::string> const& arguments, EnvChanges const& env, int columns) {
    int master = -1, slave = -1;
    winsize size{};
    // The program can ask the terminal for this width, so tests can choose where its lines must
    // fit.
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
    Descriptor terminal(master), child(slave);
    // What the program writes reaches the test as written: no line feed turned into CR LF.
    termios mode{};
    tcgetattr(slave, &mode);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &mode);
    auto out = makePipe();
    pid_t const pid = start(arguments, env, nullStream, out[1].get(), child.get());
    out[1] = Descriptor();
    // While this process held the child's side open, the reads in collect() would wait for ever.
    child = Descriptor();
    // The terminal's side reads EIO once the program and its children closed it: its end.
    return collect(pid, out[0].get(), terminal.get());
}

Child::Child(std::vector<std::string> const& arguments, EnvChanges const& env, fs::path const& outFile,
             fs::path const& errFile) {
    // The descriptors close when the constructor returns; the child keeps its own copies, and the
    // files can be read while it runs.
    auto const out = openFile(outFile, O_WRONLY | O_CREAT | O_TRUNC);
    auto const err = openFile(errFile, O_WRONLY | O_CREAT | O_TRUNC);
    pid_ = start(arguments, env, nullStream, out.get(), err.get());
}

Child::~Child() {
    // The pid check matters because kill() with 0 or -1 would signal many processes instead of
    // one.
    if (pid_ > 0 && status_ < 0) kill(SIGKILL);
}

bool Child::running() {
    if (status_ >= 0) return false;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        // A child can be reaped only once, so its status is stored; a status_ of zero or more
        // means it has ended.
        status_ = decode(raw);
        return false;
    }
    return true;
}

void Child::kill(int signal) {
    // After reaping, the system may give the same pid to another process, which must not be
    // signalled.
    if (status_ >= 0) return;
    ::kill(pid_, signal);
    // Blocks until the child ends, so a signal that it handles and survives keeps the caller here.
    wait();
}

int Child::wait() {
    if (status_ >= 0) return status_;
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {}
    status_ = decode(raw);
    return status_;
}

unsigned modeOf(fs::path const& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
    // A file that cannot be examined gives 0 as well.
    return info.st_mode & 07777;
}

std::uint64_t storageOf(std::vector<fs::path> const& folders) {
    // Shared by all the folders, so a file hard-linked in two of them counts once.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::uint64_t bytes = 0;
    for (auto const& folder : folders) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat info {};
            // Links are not followed. st_blocks counts 512-byte units really allocated, so a
            // one-byte file stored in 8 of them adds 4096, and holes in a sparse file add nothing.
            if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                seen.insert({info.st_dev, info.st_ino}).second)
                bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
        }
    }
    return bytes;
}

// Runs action in a forked child without root's rights, and returns an empty string on success or
// the reason for failure. Changes that action makes to memory stay in the child; those on disk
// remain, and home keeps its new owner.
std::string asPlayer(fs::path const& home, std::function<void()> const& action) {
    auto const* player = ::getpwnam("nobody");
    if (!player) return "no user nobody";
    for (auto const& entry : fs::recursive_directory_iterator(home))
        if (::lchown(entry.path().c_str(), player->pw_uid, player->pw_gid) != 0) return "chown failed";
    if (::chown(home.c_str(), player->pw_uid, player->pw_gid) != 0) return "chown failed";
    int channel[2];
    if (::pipe(channel) != 0) return "pipe failed";
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string failure;
        // The order matters: once setuid has given up root, the groups could no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(player->pw_gid) != 0 || ::setuid(player->pw_uid) != 0) {
            failure = "setuid failed";
        } else {
            // An exception cannot cross to the parent process, so its text travels through the
            // pipe.
            try {
                action();
            } catch (std::exception const& e) {
                failure = e.what();
            }
        }
        // _exit then leaves without running the destructors and exit handlers copied from the
        // parent, which could remove folders still in use there.
        if (!failure.empty() && ::write(channel[1], failure.data(), failure.size()) < 0) {}
        ::_exit(failure.empty() ? 0 : 1);
    }
    ::close(channel[1]);
    std::string failure;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Catches an end without a message, such as a crash or an exception with an empty text.
    if (failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) failure = "the child failed";
    return failure;
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrane-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern afterwards holds the real name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, a file that cannot be removed does not make the destructor throw.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string readFile(fs::path const& file) {
    // A file that is missing or cannot be opened reads as an empty string, not as an error.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(fs::path const& file, std::string const& content) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

} // namespace kes::test

#include <sys/mount.h>

namespace kes::test {

SmallTmpfs::SmallTmpfs(std::size_t bytes) {
    auto const options = "size=" + std::to_string(bytes);
    // Mounting needs privileges; a refusal is recorded in mounted_ instead of thrown.
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
    // Detaching works even while files are open there. It comes before dir_ is destroyed, so the
    // folder is no longer a mount point when removed.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

BindMount::BindMount(fs::path const& source, fs::path target) : target_(std::move(target)) {
    // Uses target_, since the parameter target has been moved from.
    mounted_ = ::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

BindMount::~BindMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
}

} // namespace kes::test

#include <chrono>
#include <thread>

namespace kes::test {

ListeningProcess::ListeningProcess(std::vector<std::string> const& arguments, fs::path const& directory)
    : child_(std::make_unique<Child>(arguments, EnvChanges{}, directory / "out", directory / "err")) {
    // Up to 2000 waits of 10 ms give the server about 20 seconds to print its first line.
    for (int i = 0; i < 2000 && url_.empty(); ++i) {
        auto const out = readFile(directory / "out");
        // The line feed is required, so an address written only in part is not taken.
        if (auto const end = out.find('\n'); end != std::string::npos) url_ = out.substr(0, end);
        else if (!child_->running()) throw std::runtime_error("server ended: " + readFile(directory / "err"));
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Throwing here destroys child_, which kills a server that is still running.
    if (url_.empty()) throw std::runtime_error("server printed no address");
    auto const colon = url_.rfind(':');
    // The digits after the last colon are the port; stoi stops at the first other character, so
    // "8080/" gives 8080.
    port_ = std::stoi(url_.substr(colon + 1));
}

} // namespace kes::test

#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace kes::test {
namespace {

std::vector<std::string> environment(EnvChanges const& changes) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto const eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto const& [key, value] : changes) {
        if (value.empty()) merged.erase(key);
        else merged[key] = value;
    }
    std::vector<std::string> result;
    for (auto const& [key, value] : merged) result.push_back(key + "=" + value);
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Everything the child needs is built before fork: the test may have threads.
pid_t spawn(std::vector<std::string> arguments, EnvChanges const& env, int in, int out, int err) {
    auto envStrings = environment(env);
    auto argv = pointers(arguments);
    auto envp = pointers(envStrings);
    pid_t const pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (in >= 0) dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

} // namespace

ProcessResult runProcess(std::vector<std::string> const& arguments, EnvChanges const& env, std::string const& input) {
    int outPipe[2], errPipe[2], inPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC) || pipe2(inPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t const pid = spawn(arguments, env, inPipe[0], outPipe[1], errPipe[1]);
    close(outPipe[1]);
    close(errPipe[1]);
    close(inPipe[0]);
    if (!input.empty()) {
        signal(SIGPIPE, SIG_IGN);
        [[maybe_unused]] auto n = write(inPipe[1], input.data(), input.size());
    }
    close(inPipe[1]);
    ProcessResult result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t const n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    result.status = decode(raw);
    return result;
}

Child::Child(std::vector<std::string> const& arguments, EnvChanges const& env, fs::path const& outFile,
             fs::path const& errFile) {
    int const out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int const err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int const in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = spawn(arguments, env, in, out, err);
    close(out);
    close(err);
    close(in);
}

Child::~Child() {
    if (pid_ > 0 && status_ < 0) kill(SIGKILL);
}

bool Child::running() {
    if (status_ >= 0) return false;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = decode(raw);
        return false;
    }
    return true;
}

void Child::kill(int signal) {
    if (status_ >= 0) return;
    ::kill(pid_, signal);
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
    return info.st_mode & 07777;
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrane-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string readFile(fs::path const& file) {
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
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

} // namespace kes::test

#include <chrono>
#include <thread>

namespace kes::test {

ListeningProcess::ListeningProcess(std::vector<std::string> const& arguments, fs::path const& directory)
    : child_(std::make_unique<Child>(arguments, EnvChanges{}, directory / "out", directory / "err")) {
    for (int i = 0; i < 2000 && url_.empty(); ++i) {
        auto const out = readFile(directory / "out");
        if (auto const end = out.find('\n'); end != std::string::npos) url_ = out.substr(0, end);
        else if (!child_->running()) throw std::runtime_error("server ended: " + readFile(directory / "err"));
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (url_.empty()) throw std::runtime_error("server printed no address");
    auto const colon = url_.rfind(':');
    port_ = std::stoi(url_.substr(colon + 1));
}

} // namespace kes::test

#include "subprocess.h"

#include "descriptor.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

extern char** environ;

namespace kes {

namespace {

[[noreturn]] void failWith(int error) { throw std::system_error(error, std::generic_category(), "posix_spawn"); }

void check(int error) {
    if (error != 0) failWith(error);
}

// The steps the child takes between its creation and the exec, in order.
class FileActions {
public:
    FileActions() { check(::posix_spawn_file_actions_init(&actions_)); }
    FileActions(FileActions const&) = delete;
    FileActions& operator=(FileActions const&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

    // A source equal to the target only loses its close-on-exec flag (glibc,
    // after POSIX's adddup2 rule).
    void duplicate(int source, int target) { check(::posix_spawn_file_actions_adddup2(&actions_, source, target)); }
    void openNull(int target, int flags) {
        check(::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0));
    }
    void changeDirectory(std::filesystem::path const& directory) {
        check(::posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()));
    }
    posix_spawn_file_actions_t const* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Streams are set in the order 0, 1, 2, so a source among them may already
// hold another stream by the time it is read (output on 2 and error on 1):
// such a source is read from a copy above 2, made here in the caller.
void redirectStreams(SpawnRequest const& request, FileActions& actions, std::array<Descriptor, 3>& copies) {
    std::array<int, 3> const sources = {request.input, request.output, request.error};
    for (int target = 0; target < 3; ++target) {
        int source = sources[target];
        if (source == inheritStream) continue;
        if (source == nullStream) {
            actions.openNull(target, target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            continue;
        }
        if (source >= 0 && source < target && sources[source] != inheritStream && sources[source] != source) {
            copies[target] = Descriptor(::fcntl(source, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
            if (copies[target].get() < 0) failWith(errno);
            source = copies[target].get();
        }
        actions.duplicate(source, target);
    }
}

// Failures of the process creation itself; any other comes from the child's
// steps or its exec.
bool noProcess(int error) { return error == EAGAIN || error == ENOMEM || error == ENOSPC; }

// posix_spawn reaps a child whose exec (or an earlier step) failed and reports
// the error instead. Callers watch exit statuses, so they get what fork and
// exec gave them: a child that has ended with 127. It only calls _exit, which
// is what vfork allows, and it copies no memory of the caller.
pid_t endedWith127() {
    pid_t const child = ::vfork();
    if (child == 0) ::_exit(127);
    return child;
}

} // namespace

std::vector<std::string> environmentWith(EnvironmentChanges const& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view const text(*entry);
        if (!changes.contains(text.substr(0, text.find('=')))) result.emplace_back(text);
    }
    for (auto const& [name, value] : changes)
        if (value) result.push_back(name + '=' + *value);
    return result;
}

std::vector<char*> pointerArray(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

pid_t spawn(SpawnRequest const& request) {
    if (request.arguments.empty()) failWith(EINVAL);
    auto arguments = request.arguments;
    auto environment = environmentWith(request.environment);
    auto const argv = pointerArray(arguments);
    auto const envp = pointerArray(environment);

    FileActions actions;
    std::array<Descriptor, 3> copies;
    redirectStreams(request, actions, copies);
    if (!request.directory.empty()) actions.changeDirectory(request.directory);

    pid_t child = -1;
    int const error = ::posix_spawn(&child, argv[0], actions.get(), nullptr, argv.data(), envp.data());
    if (error == 0) return child;
    if (!noProcess(error)) child = endedWith127();
    if (child < 0) failWith(error);
    return child;
}

} // namespace kes

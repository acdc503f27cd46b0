#include "game_launch.h"

#include "updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace kes {

namespace {

constexpr std::string_view libraryVariable = "LD_LIBRARY_PATH=";

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

// Everything the child needs, as ready-made C strings: between fork and exec
// the child of a multithreaded process must not allocate or take any lock.
struct Launch {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string directory;
};

// The launcher's environment with only the library path replaced, so the
// game never loads libraries meant for the launcher.
std::vector<std::string> environmentWith(std::string const& libraryDirectory) {
    std::vector<std::string> result;
    for (char** variable = environ; *variable; ++variable)
        if (!std::string_view(*variable).starts_with(libraryVariable)) result.emplace_back(*variable);
    result.push_back(std::string(libraryVariable) + libraryDirectory);
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Owns the game log's descriptor in the launcher; the child gets it through dup2.
struct Descriptor {
    int value = -1;
    explicit Descriptor(int descriptor) : value(descriptor) {}
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor() {
        if (value >= 0) ::close(value);
    }
};

// Opened before the fork, close-on-exec so no other child inherits it. A log
// that can't be opened (or a link in its place) leaves the game's output
// where the launcher's goes. Kept above 2 so that dup2 onto standard output
// or error always makes a copy without the close-on-exec flag.
Descriptor openLog(fs::path const& file) {
    int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor >= 0 && descriptor <= STDERR_FILENO) {
        int const moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(descriptor);
        descriptor = moved;
    }
    return Descriptor(descriptor);
}

// Child side: async-signal-safe calls only. A failed exec ends with 127 and
// _exit, so none of the launcher's atexit handlers or buffers run twice.
[[noreturn]] void becomeGame(char const* directory, int log, char const* program, char* const* arguments,
                             char* const* environment) {
    if (::chdir(directory) != 0) {
        // Ignored: the game then starts in the launcher's working directory.
    }
    if (log >= 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
    }
    ::execve(program, arguments, environment);
    ::_exit(127);
}

pid_t start(Launch& launch, int log) {
    auto const arguments = pointers(launch.arguments);
    auto const environment = pointers(launch.environment);
    char const* const directory = launch.directory.c_str();
    char const* const program = launch.program.c_str();
    pid_t const child = ::fork();
    if (child == 0) becomeGame(directory, log, program, arguments.data(), environment.data());
    return child;
}

} // namespace

std::int32_t play(updates::Client const& client, bool editor, fs::path const& performanceReport) {
    auto const root = client.gameRoot();
    if (root.empty()) fail("Installez d’abord le jeu.");

    Launch launch;
    launch.program = (root / updates::executable).string();
    launch.arguments = {launch.program, "--root", root.string(), "--save",
                        (client.stateDirectory / "progression.json").string()};
    if (editor) launch.arguments.push_back("--editor");
    if (!performanceReport.empty()) {
        launch.arguments.push_back("--performance-report");
        launch.arguments.push_back(performanceReport.string());
    }
    launch.environment = environmentWith((root / "lib").string());
    launch.directory = root.string();

    auto const log = openLog(client.stateDirectory / "game.log");
    pid_t const child = start(launch, log.value);
    if (child < 0) fail("Démarrage du jeu impossible.");
    return child;
}

} // namespace kes

#include "game_launch.h"

#include "descriptor.h"
#include "subprocess.h"
#include "updater.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace kes {

namespace {

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

// Close-on-exec so no other child inherits it; the game gets its own copies
// as standard output and error. A log that can't be opened (or a link in its
// place) leaves the game's output where the launcher's goes.
Descriptor openLog(fs::path const& file) {
    return Descriptor(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
}

} // namespace

std::int32_t play(updates::Client const& client, bool editor, fs::path const& performanceReport) {
    auto const root = client.gameRoot();
    if (root.empty()) fail("Installez d’abord le jeu.");

    SpawnRequest game;
    auto const program = (root / updates::executable).string();
    game.arguments = {program, "--root", root.string(), "--save", (client.stateDirectory / "progression.json").string()};
    if (editor) game.arguments.push_back("--editor");
    if (!performanceReport.empty()) {
        game.arguments.push_back("--performance-report");
        game.arguments.push_back(performanceReport.string());
    }
    // Only the library path changes, so the game never loads libraries meant for the launcher.
    game.environment = {{"LD_LIBRARY_PATH", (root / "lib").string()}};
    // The executable lies in this directory: one that can't be entered is also
    // a game that can't be executed, and both end with 127.
    game.directory = root;

    auto const log = openLog(client.stateDirectory / "game.log");
    game.output = log.get();
    game.error = log.get();
    try {
        return spawn(game);
    } catch (std::system_error const&) {
        fail("Démarrage du jeu impossible.");
    }
}

GameWatch watchGame(std::int32_t pid) {
    int status = 0;
    pid_t const result = ::waitpid(pid, &status, WNOHANG);
    if (result == 0) return GameWatch::running;
    if (result == pid && (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)))
        return GameWatch::failed;
    return GameWatch::ended;
}

} // namespace kes

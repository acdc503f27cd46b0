// Starting the installed game as a child process of the launcher.
//
// Implemented: the game's command line (root, save file, editor switch,
// rendering report), its library path, working directory and game.log.
// Nothing here waits for the game: the caller owns the returned process id and
// collects its status without blocking (an execution failure shows as 127).
#pragma once

#include <cstdint>
#include <filesystem>

namespace kes::updates {
class Client;
}

namespace kes {

// Starts ROOT/kestrane --root ROOT --save STATE/progression.json [--editor]
// [--performance-report REPORT], ROOT being client.gameRoot(), with ROOT as
// working directory, LD_LIBRARY_PATH=ROOT/lib in place of the launcher's value,
// and standard output and error in STATE/game.log (truncated; created 0600).
// Returns the child's process id at once. Throws "Installez d’abord le jeu."
// when no game is installed (nothing is started) and "Démarrage du jeu
// impossible." when no process can be made.
std::int32_t play(updates::Client const& client, bool editor, std::filesystem::path const& performanceReport);

// What became of a game started by play, asked without blocking.
enum class GameWatch { running, ended, failed };

// Collects the child once it has ended: `failed` when a signal killed it or it
// exited with a non-zero status (an unwaitable process counts as ended).
GameWatch watchGame(std::int32_t pid);

} // namespace kes

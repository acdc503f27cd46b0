// The launcher's window: a borderless SDL3 window drawn with Dear ImGui, in French.
//
// Implemented:
//  - the window, its renderer, style, artwork and fonts, read beside the
//    executable (launcher.png, kestrane.png, sans.ttf, serif.ttf);
//  - the main screen: status, the primary button (install, resume, update,
//    play), progress with pause, the news panel, the server indicator;
//  - every long client operation on one background thread; an unpaused pending
//    download resumes at start; checks every pollSeconds and on focus;
//  - the game started and watched without blocking; statistics consent from
//    the preferences; the desktop shortcut created once;
//  - the settings panel: workshop and statistics choices, shortcut, check,
//    repair, folder picker, move, open the folder, uninstall;
//  - unattended runs: --frames, --capture (PNG) and --diagnostics (JSON).
#pragma once

#include "options.h"
#include "utf8.h"

#include <filesystem>

namespace kes::updates {
class Client;
}

namespace kes {

// Runs the window on the calling thread until the player closes it (or for
// options.frames frames). Returns the root of a launcher release installed
// meanwhile, into which the process must restart, or an empty path. Start-up
// failures (SDL, missing or damaged resources, a damaged preferences file) and
// a failed capture or diagnostics write are thrown with their message.
std::filesystem::path graphical(updates::Client& client, Options const& options);

// The folder of the running executable (SDL's base path), where the window's
// resources live and a launcher release is recognised.
std::filesystem::path baseDirectory();

} // namespace kes

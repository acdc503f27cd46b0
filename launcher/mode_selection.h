// Which run mode a command line selects: one pure function, so that the
// precedence between flags given together is decided in a single place.
//
// Implemented: the answers, the six command-line modes in their order of
// precedence, the move that runs before the modes after it, the pause that
// runs before the download status, which runs take the instance lock, and
// whether the window may switch into the installed launcher release first.
// The check family's own choices (which manifest, what to install) stay with
// that mode.
#pragma once

#include "command_line.h"

namespace kes {

enum class Mode {
    help,
    version,
    shortcut,
    machineInfo,
    statisticsFlush,
    uninstallGame,
    downloadStatus,
    checkFamily,
    installationDirectory,
    window,
};

struct Selection {
    Mode mode = Mode::window;
    bool move = false;           // move the game to the move target before the mode runs
    bool pause = false;          // pause the pending download before reporting it
    bool lock = true;            // hold the instance lock of the state directory while the mode runs
    bool startupSwitch = false;  // window: may restart into the installed launcher release instead of opening
};

// The first mode that applies, in this order: --help or --launcher-version
// (whichever came first), shortcut directory, --machine-info,
// --telemetry-flush, then after any move: --uninstall-game, --pause-download,
// --download-status, the check family, the installation directory after a
// move alone, and the window. --offline and the window's other Options play
// no part, except frames and noSelfUpdate, which turn off the start-up switch.
Selection selectMode(CommandLine const& line);

} // namespace kes

#include "mode_selection.h"

namespace kes {

namespace {

Mode firstMode(Settings const& s) {
    if (!s.shortcutDirectory.empty()) return Mode::shortcut;
    if (s.machineInfo) return Mode::machineInfo;
    if (s.statisticsFlush) return Mode::statisticsFlush;
    if (s.uninstallGame) return Mode::uninstallGame;
    if (s.pauseDownload || s.downloadStatus) return Mode::downloadStatus;
    if (s.check || s.install || s.checkLauncher || s.updateLauncher) return Mode::checkFamily;
    if (!s.moveTarget.empty()) return Mode::installationDirectory;
    return Mode::window;
}

} // namespace

Selection selectMode(CommandLine const& line) {
    if (line.answer == Answer::help) return {.mode = Mode::help, .lock = false};
    if (line.answer == Answer::version) return {.mode = Mode::version, .lock = false};

    Settings const& s = line.settings;
    Selection selection{.mode = firstMode(s)};
    bool const beforeMove =
        selection.mode == Mode::shortcut || selection.mode == Mode::machineInfo || selection.mode == Mode::statisticsFlush;
    // A move comes first and the selection goes on: --move-game DIR --check moves, then checks.
    selection.move = !s.moveTarget.empty() && !beforeMove;
    selection.pause = selection.mode == Mode::downloadStatus && s.pauseDownload;
    // A background upload started by the game must never keep the player out:
    // it takes only the statistics' own lock, and gives way to a running upload.
    selection.lock = selection.mode != Mode::statisticsFlush;
    // Diagnostics runs and --no-self-update stay where they were started.
    selection.startupSwitch = selection.mode == Mode::window && line.options.frames == 0 && !line.options.noSelfUpdate;
    return selection;
}

} // namespace kes

#include "launcher.h"

#include "command_line.h"
#include "instance_lock.h"
#include "mode_selection.h"
#include "preferences_file.h"
#include "restart.h"
#include "run_modes.h"
#include "shell.h"
#include "updater.h"

#include <SDL3/SDL.h>

#include <iostream>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kes {

namespace {

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

fs::path preferencePath() {
    char* path = SDL_GetPrefPath("Nivrocast", "Kestrane");
    if (!path) fail(SDL_GetError());
    fs::path result = path;
    SDL_free(path);
    return result;
}

// A relative state directory resolves against the working directory, which
// may have been deleted under the launcher's feet.
fs::path absoluteState(fs::path const& state) {
    std::error_code ec;
    auto absolute = fs::absolute(state, ec);
    if (ec) fail("Dossier des données introuvable : " + state.string() + " (le dossier courant n’existe plus).");
    return absolute;
}

// Switches into the installed launcher release unless this is it. A release
// that has twice failed to come up is refused on the way: the previous release
// becomes the installed one again (or none, and this executable runs).
void switchIntoInstalled(updates::Client& client, std::vector<std::string> const& arguments,
                         std::optional<InstanceLock>& lock) {
    fs::path const here = baseDirectory();
    std::string const previous = client.launcherReleaseOf(here);
    while (true) {
        fs::path const root = client.launcherRoot();
        if (root.empty() || sameDirectory(root, here)) return;
        if (client.beginLauncherTrial(root.filename().string(), previous)) {
            bool const locked = lock.has_value();
            lock.reset();
            try {
                restartInto(root, arguments);
            } catch (std::exception const&) {
                // An executable the system refuses outright never will start:
                // no second try, the previous release (or this copy) at once.
                if (locked) lock.emplace(client.stateDirectory / "launcher.lock");
                client.refuseLauncher(root.filename().string());
                continue;
            }
        }
        // A refusal that left the installed release as it was: run here.
        if (client.launcherRoot() == root) return;
    }
}

int run(std::vector<std::string> const& arguments) {
    CommandLine const line = parseCommandLine(arguments);
    Selection const selection = selectMode(line);
    if (selection.mode == Mode::help) {
        printUsage();
        return 0;
    }
    if (selection.mode == Mode::version) {
        printVersion();
        return 0;
    }

    // Every download of this run, whichever mode it is.
    if (line.options.limitRate >= 0)
        updates::setDownloadLimit(limitBytes(line.options.limitRate));
    fs::path const state = line.settings.state.empty() ? preferencePath() : line.settings.state;
    updates::Client client(absoluteState(state), line.settings.url, line.options.allowLocalHttp);
    // Whatever copy runs, a state that installed a launcher release carrying
    // keys installs only what they signed; a copy's own list counts only for a
    // state that has none yet.
    client.trustedKeys = updates::trustedKeysOf(client, baseDirectory() / updates::trustedKeysFile);
    std::optional<InstanceLock> lock;
    if (selection.lock) {
        try {
            lock.emplace(client.stateDirectory / "launcher.lock");
        } catch (std::exception const&) {
            // A release on trial that hangs before its first frame would
            // otherwise keep the player out for good.
            if (!client.endHungLauncher()) throw;
            lock.emplace(client.stateDirectory / "launcher.lock");
        }
    }
    if (selection.mode != Mode::window) {
        runCommandLineMode(client, selection, line.settings);
        return 0;
    }

    // A launcher started anywhere else than its installed release switches into it before showing anything.
    if (selection.startupSwitch) switchIntoInstalled(client, arguments, lock);
    fs::path const restart = graphical(client, line.options);
    if (restart.empty() ||
        !client.beginLauncherTrial(restart.filename().string(), client.launcherReleaseOf(baseDirectory())))
        return 0;
    lock.reset();
    try {
        restartInto(restart, arguments);
    } catch (std::exception const&) {
        // Refused at once, as at a start: the window comes back from the
        // release installed now, which says why.
        client.refuseLauncher(restart.filename().string());
        auto const back = client.launcherRoot();
        if (back.empty()) throw;
        restartInto(back, arguments);
    }
}

} // namespace

int launcherMain(std::vector<std::string> const& arguments) {
    try {
        return run(arguments);
    } catch (std::exception const& error) {
        auto const message = updates::playerMessage(error);
        std::cerr << message << '\n' << std::flush;
        if (arguments.size() <= 1) {
            SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Kestrane — Lanceur", message.c_str(), nullptr);
        }
        return 1;
    }
}

} // namespace kes

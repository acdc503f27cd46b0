/*
 * Carries out the runs that need no window and writes their results to standard output. The usage
 * and version answers need no client; everything else goes through one dispatcher that does the
 * requested move, then the pause, then the selected mode on the caller's client. Each mode prints
 * only after its work has succeeded. Nothing is caught here, so a failure leaves no JSON document
 * and travels up to launcherMain, which reports it and returns 1.
 */
#include "run_modes.h"

#include "desktop_shortcut.h"
#include "launcher.h"
#include "preferences_file.h"
#include "product.h"
#include "shell.h"
#include "statistics.h"
#include "terminal_progress.h"
#include "updater.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <stdexcept>

namespace kes {

namespace {

using updates::Json;

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

void print(Json const& document, int indent = -1) { std::cout << document.dump(indent) << '\n' << std::flush; }

// Prints the manifest fetched before any installation; no second check is made.
void checkFamily(updates::Client& client, Settings const& settings) {
    // Either launcher flag makes the launcher's manifest the one fetched, even when --check is
    // given too.
    bool const launcher = settings.checkLauncher || settings.updateLauncher;
    auto const manifest = launcher ? client.checkLauncher() : client.check();
    std::atomic<bool> const never{false};
    // The block ends the progress line's life, which clears it before a second one starts or the
    // manifest is printed.
    if (settings.install) {
        TerminalProgress line(launcher ? "Installation du lanceur" : "Installation du jeu", true);
        client.install(manifest, line.callback(), never);
    }
    if (settings.updateLauncher) {
        // Tested before installLauncher, so a refused revision stops here; an installation done
        // just above stays done.
        if (client.launcherRefused(manifest.at("revision").get<std::string>())) fail(updates::launcherRefusal);
        TerminalProgress line("Mise à jour du lanceur", true);
        client.installLauncher(manifest, line.callback(), never);
    }
    print(manifest, 2);
}

} // namespace

void printUsage() {
    std::cout << usage << "\n\nOptions :\n";
    for (auto const& help : optionHelp) {
        std::string head = std::string("  ") + help.option + (*help.value ? std::string(" ") + help.value : "");
        // Texts start at column 30, with at least two spaces before them: "  --create-shortcut
        // DOSSIER" is 27 characters, 29 with the gap, so it is padded to 30.
        head.resize(std::max<std::size_t>(head.size() + 2, 30), ' ');
        std::cout << head << help.text << '\n';
    }
    std::cout << "\nSans option de mode, le lanceur ouvre sa fenêtre. Le jeu et ses téléchargements sont gardés dans "
                 "le dossier d’état (--state) tant que le joueur n’en choisit pas un autre.\n";
}

void printVersion() {
    print(Json{{"platform", updates::platform}, {"updateProtocol", updateProtocol}, {"version", version}});
}

void runCommandLineMode(updates::Client& client, Selection const& selection, Settings const& settings) {
    if (selection.move) {
        TerminalProgress line("Déplacement du jeu", false);
        client.moveGame(settings.moveTarget, line.callback());
    }
    // Pausing first lets the status printed below come from after the pause.
    if (selection.pause) client.pauseDownload(true);
    switch (selection.mode) {
    case Mode::shortcut: {
        auto const shortcut = createDesktopShortcut(baseDirectory() / updates::launcherExecutable,
                                                    client.stateDirectory, settings.shortcutDirectory,
                                                    shortcutServiceUrl(client.baseUrl));
        print(Json{{"shortcut", utf8(shortcut)}});
        break;
    }
    case Mode::machineInfo: print(statistics::machineProfile()); break;
    case Mode::statisticsFlush: {
        // A damaged preferences file means no sharing here as in the window and the game.
        bool const sharing = sharingAllowed(client.stateDirectory);
        // Without consent the && stops early: no Reporter is built and "sent" is false.
        print(Json{{"sent", sharing && statistics::Reporter(client, true).flush()}});
        break;
    }
    case Mode::uninstallGame:
        client.uninstallGame();
        print(Json{{"uninstalled", true}});
        break;
    case Mode::downloadStatus: print(client.pending()); break;
    case Mode::checkFamily: checkFamily(client, settings); break;
    case Mode::installationDirectory: print(Json{{"directory", utf8(client.installationRoot())}}); break;
    case Mode::help:
    case Mode::version:
    case Mode::window: break;
    }
}

} // namespace kes

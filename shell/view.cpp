#include "view.h"

#include <algorithm>

namespace kes {

Layout layoutFor(float width, float height) {
    // The tighter dimension sets the scale, with a floor of 0.78. A 1152×720 window gives
    // min(0.89, 0.8) = 0.8, hence a panel of 328, margins of 30.4 and a content width of 267.2.
    float const s = std::max(0.78f, std::min(height / 810.0f, width / 1440.0f));
    float const panelWidth = 410 * s;
    float const margin = 38 * s;
    return {width, height, s, panelWidth, margin, panelWidth - 2 * margin};
}

namespace {

// The installed game can be played as it is: nothing to resume and no update
// known to be waiting. A check running meanwhile does not have to end first.
bool playable(Snapshot const& state) {
    return state.installed && !state.downloadPending && (!state.online || state.current || state.stale);
}

// An update stopped half way beside the installed game: its own button takes
// it up again ("REPRENDRE"), or tries it again when it failed before its
// first byte ("METTRE À JOUR"), while the primary button plays.
char const* besideCaption(Snapshot const& state) {
    if (!state.installed) return nullptr;
    if (state.downloadPending) return "REPRENDRE";
    if (state.error && state.online && !state.current && !state.stale) return "METTRE À JOUR";
    return nullptr;
}

// Checks come every few seconds beside a stopped update: none of them takes
// the installed game or the update's button away meanwhile.
bool waiting(Snapshot const& state) {
    return state.busy() && !(state.work == Work::check && (playable(state) || besideCaption(state)));
}

} // namespace

char const* statusLine(View const& view) {
    Snapshot const& state = view.state;
    if (view.gameRunning) return "Aventure en cours";
    if (state.paused) return "Téléchargement en pause";
    if (state.busy() && state.installing()) return "Installation en cours";
    if (state.busy()) return "Recherche des mises à jour";
    if (!state.installed) return "Prêt à installer";
    if (state.downloadPending) return "Mise à jour interrompue";
    // Only a check that reached the service can say the game is current.
    if (state.current && state.reachable && !state.stale) return "Jeu à jour";
    if (state.online && !state.current && !state.stale) return "Mise à jour disponible";
    return "Jeu installé";
}

char const* primaryLabel(View const& view) {
    Snapshot const& state = view.state;
    if (view.gameRunning) return "EN JEU";
    if (waiting(state)) return "PATIENCE…";
    if (updateBeside(view)) return "JOUER";
    if (state.downloadPending) return "REPRENDRE";
    if (!state.installed) return "INSTALLER";
    if (!state.online || state.stale) return "JOUER";
    if (!state.current) return "METTRE À JOUR";
    return "JOUER";
}

char const* updateBeside(View const& view) {
    Snapshot const& state = view.state;
    if (state.work == Work::install || state.work == Work::operation) return nullptr;
    return besideCaption(state);
}

bool primaryEnabled(View const& view) {
    if (view.gameRunning || waiting(view.state)) return false;
    // Offline, an installed game leaves the button enabled.
    return !(view.offline && !view.state.installed);
}

PrimaryLook primaryLook(View const& view) {
    if (primaryEnabled(view)) return PrimaryLook::ready;
    return !view.gameRunning && waiting(view.state) ? PrimaryLook::busy : PrimaryLook::inert;
}

bool primaryInstalls(Snapshot const& state) {
    // An update pending or refused waits for its own button: the installed game plays.
    return !state.installed ||
           (!state.downloadPending && !state.error && state.online && !state.current && !state.stale);
}

bool progressShown(Snapshot const& state) {
    // A plain check shows the block only once a total is known, as when it downloads a launcher.
    return (state.busy() && (state.installing() || state.total > 0)) || state.downloadPending;
}

char const* serverText(View const& view) {
    if (view.offline) return "Hors connexion";
    if (view.state.reachable) return "Serveur en ligne";
    if (view.state.work == Work::check || view.state.work == Work::install) return "Connexion…";
    return "Serveur indisponible";
}

bool serverReached(View const& view) { return !view.offline && view.state.reachable; }

bool installationLocked(View const& view) { return view.gameRunning || view.state.busy(); }

// All four sizes must be positive. A 1600×900 picture in a square window is too wide: u = (1 −
// 0.5625) / 2 = 0.21875, so 350 pixels go from each side and 900 remain.
Crop cover(float w, float h, float width, float height) {
    float const a = w / h, r = width / height;
    if (a > r) {
        float const u = (1 - r / a) / 2;
        return {w * u, 0, (1 - 2 * u) * w, h};
    }
    // Too tall, or the same shape: a square picture in a 2:1 window loses a quarter at the top and
    // at the bottom; equal ratios give v = 0 and the whole picture.
    float const v = (1 - a / r) / 2;
    return {0, h * v, w, (1 - 2 * v) * h};
}

} // namespace kes

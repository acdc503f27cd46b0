/*
 * Runs client work on one worker thread and publishes the results in a mutex-guarded Snapshot that
 * snapshot() copies out. start() and operation() both go through accept(), which claims busy; the
 * thread body clears it last. Exceptions end inside that body, through failed() for a check and
 * error() for an operation. The mutex is not recursive, so refresh(), error() and progress(),
 * which lock it themselves, must be called without it held.
 */
#include "ui_state.h"

namespace kes {

using updates::Json;

bool emptyDocument(Json const& document) {
    return document.is_null() || ((document.is_object() || document.is_array()) && document.empty());
}

UI::UI(updates::Client& client, bool selfUpdate) : client(client), selfUpdate(selfUpdate) {}

// The thread uses this object's members, and destroying a joinable std::thread terminates the
// process, so the join comes before any member goes.
UI::~UI() {
    cancel = true;
    if (worker.joinable()) worker.join();
}

Snapshot UI::snapshot() {
    std::lock_guard lock(mutex);
    return state;
}

void UI::error(std::string const& message) {
    std::lock_guard lock(mutex);
    state.status = message;
    state.error = true;
}

// The client is read and the commit extracted before the lock is taken, so a throw leaves
// installed and gameCommit as they were. An empty object means no game and blanks the commit.
void UI::refresh() {
    Json const game = client.installed();
    bool const present = game.is_object() && !game.empty();
    if (!game.is_object()) game.at("commit");  // raises the JSON library's type error
    std::string const commit = present ? game.at("commit").get<std::string>() : std::string();
    std::lock_guard lock(mutex);
    state.installed = present;
    state.gameCommit = commit;
}

void UI::progress(updates::Progress const& report) {
    std::lock_guard lock(mutex);
    state.done = report.done;
    state.total = report.total;
}

bool UI::accept() {
    if (busy.exchange(true)) return false;
    // The previous task has ended or is about to: it cleared busy as its last step.
    if (worker.joinable()) worker.join();
    // The worker is not joinable here, so the caller may assign a new thread; assigning over a
    // joinable one would terminate the process.
    return true;
}

void UI::start(bool resume) {
    if (!accept()) return;
    // Cleared only after accept(): a dropped request must not wipe out the cancellation or pause
    // asked of the task still running.
    cancel = false;
    pauseRequested = false;
    installing = resume;
    worker = std::thread([this, resume] {
        try {
            check(resume);
        } catch (std::exception const& failure) {
            failed(failure);
        }
        busy = false;
    });
}

void UI::operation(Task task, std::string label) {
    if (!accept()) return;
    installing = false;
    cancel = false;
    worker = std::thread([this, task = std::move(task), label = std::move(label)] {
        try {
            {
                std::lock_guard lock(mutex);
                state.error = false;
                state.status = label;
                state.done = 0;
                state.total = 0;
            }
            task([this](updates::Progress const& report) { progress(report); });
            // Runs before the lock below because it takes the mutex itself. If a line under that
            // lock throws, unwinding releases it before the handler calls error().
            refresh();
            std::lock_guard lock(mutex);
            state.status = "Opération terminée.";
            state.downloadPending = !emptyDocument(client.pending());
            state.current = false;
        } catch (std::exception const& failure) {
            error(failure.what());
        }
        busy = false;
    });
}

// Returns true when a launcher release was installed: the window then restarts
// into it and the game check waits for the new launcher.
bool UI::updateLauncher() {
    Json const offered = client.checkLauncher();
    Json const installed = client.installedLauncher();
    // value() throws on anything but an object, so emptiness is tested first: with no launcher
    // recorded the comparison is skipped and the install goes ahead.
    if (!emptyDocument(installed) && installed.value("revision", Json()) == offered.value("revision", Json()))
        return false;
    {
        std::lock_guard lock(mutex);
        state.status = "Mise à jour du lanceur…";
        state.done = 0;
        state.total = 0;
    }
    client.installLauncher(offered, [this](updates::Progress const& report) { progress(report); }, cancel);
    std::filesystem::path const root = client.launcherRoot();
    std::lock_guard lock(mutex);
    state.restartPath = root;
    state.status = "Le lanceur est à jour. Redémarrage…";
    return true;
}

void UI::check(bool resume) {
    {
        std::lock_guard lock(mutex);
        state.error = false;
        if (resume) {
            state.paused = false;
            state.downloadPending = true;
        }
        state.status = resume ? "Reprise de l’installation…" : "Recherche des mises à jour…";
        // With a download pending, a plain check keeps the counters: 40 of 100 stays 40 of 100
        // instead of dropping to zero.
        if (!resume && !state.downloadPending) state.done = state.total = 0;
        state.restartPath.clear();
    }
    if (!resume && selfUpdate && !cancel) {
        // A launcher that cannot be checked or updated must not keep the game from being checked.
        try {
            if (updateLauncher()) return;
        } catch (std::exception const&) {
            // A cancelled launcher update goes on to failed() instead of falling through to the
            // game check.
            if (cancel) throw;
        }
    }
    Json const offered = client.check();
    std::string const latest = offered.at("commit").get<std::string>();
    {
        std::lock_guard lock(mutex);
        state.online = true;
        state.latestCommit = latest;
    }
    if (resume) client.install(offered, [this](updates::Progress const& report) { progress(report); }, cancel);
    refresh();
    Json const installed = client.installed();
    {
        std::lock_guard lock(mutex);
        bool const current =
            !emptyDocument(installed) && installed.value("revision", Json()) == offered.value("revision", Json());
        state.current = current;
        state.status = current ? "Votre prochaine aventure vous attend." : "Découvrez la dernière version de Kestrane.";
        // Reached only when install() returned; an exception from it leaves downloadPending true.
        if (resume) state.downloadPending = false;
    }
    if (resume && selfUpdate && !cancel) {
        try {
            updateLauncher();
        } catch (std::exception const& failure) {
            if (cancel) throw;
            std::lock_guard lock(mutex);
            state.status = std::string("Mise à jour du lanceur indisponible : ") + failure.what();
        }
    }
}

// A cancellation that surfaces as an exception is not shown as an error: with cancel set, the
// pause message replaces what() and error stays false.
void UI::failed(std::exception const& failure) {
    bool const paused = pauseRequested;
    if (paused) {
        try {
            client.pauseDownload(true);
        } catch (std::exception const&) {
            // The files received stay; only the remembered choice is lost.
        }
    }
    std::lock_guard lock(mutex);
    state.paused = paused;
    state.error = !cancel;
    state.status = cancel ? "Téléchargement en pause. Les fichiers reçus sont conservés." : failure.what();
}

} // namespace kes

#include "task_worker.h"

#include <algorithm>

namespace kes {

using updates::Json;

namespace {

constexpr char pausedText[] = "Téléchargement en pause. Les fichiers reçus sont conservés.";

constexpr char stillPlayable[] = " Votre version installée reste jouable.";

// A check that could not reach the service is not an interrupted download:
// the player learns what is out of reach and that the installed game still plays.
std::string unreachableText(updates::TransferError const& failure, bool installed) {
    std::string text = "Impossible de joindre le serveur de mises à jour (" + failure.host + ").";
    if (installed) text += stillPlayable;
    return text;
}

// What a finished repair did, counted in release files laid out again.
std::string repairedText(std::size_t restored) {
    if (restored == 0) return "Jeu vérifié : aucun fichier à réparer.";
    if (restored == 1) return "Jeu réparé : 1 fichier restauré.";
    return "Jeu réparé : " + std::to_string(restored) + " fichiers restaurés.";
}

// A service that publishes no launcher release answers 404 for its manifest:
// there is nothing to update, which is no failure.
bool noLauncherRelease(std::exception const& failure) {
    auto const* transfer = dynamic_cast<updates::TransferError const*>(&failure);
    return transfer && transfer->status == 404;
}

// The worker's requests, answered by the update client.
class ClientSource final : public UpdateSource {
public:
    explicit ClientSource(updates::Client& client) : client_(client) {}
    Json installed() const override { return client_.installed(); }
    Json pending() const override { return client_.pending(); }
    Json check(std::atomic<bool> const& cancel) override { return client_.check(cancel); }
    std::size_t install(Json const& manifest, updates::ProgressCallback const& progress,
                        std::atomic<bool> const& cancel) override {
        return client_.install(manifest, progress, cancel);
    }
    Json checkLauncher(std::atomic<bool> const& cancel) override { return client_.checkLauncher(cancel); }
    Json installedLauncher() const override { return client_.installedLauncher(); }
    bool launcherRefused(std::string const& revision) const override { return client_.launcherRefused(revision); }
    std::size_t installLauncher(Json const& manifest, updates::ProgressCallback const& progress,
                                std::atomic<bool> const& cancel) override {
        return client_.installLauncher(manifest, progress, cancel);
    }
    std::filesystem::path launcherRoot() const override { return client_.launcherRoot(); }
    void pauseDownload(bool paused) override { client_.pauseDownload(paused); }

private:
    updates::Client& client_;
};

} // namespace

bool emptyDocument(Json const& document) {
    return document.is_null() || ((document.is_object() || document.is_array()) && document.empty());
}

void CheckSchedule::focusGained(Clock::time_point now) {
    if (!focusSeen_) {
        focusSeen_ = true;
        return;
    }
    next_ = std::min(next_, std::max(now, earliest_));
}

void CheckSchedule::ended(Clock::time_point now, bool failed, bool changed) {
    next_ = changed && !failed ? now : now + poll_;
    earliest_ = failed ? now + poll_ : now;
}

TaskWorker::TaskWorker(updates::Client& client, bool selfUpdate, bool offline, std::chrono::seconds poll)
    : owned_(std::make_unique<ClientSource>(client)), source_(*owned_), selfUpdate_(selfUpdate), offline_(offline),
      schedule_(poll, Clock::now()) {}

TaskWorker::TaskWorker(UpdateSource& source, bool selfUpdate, bool offline, std::chrono::seconds poll)
    : source_(source), selfUpdate_(selfUpdate), offline_(offline), schedule_(poll, Clock::now()) {}

TaskWorker::~TaskWorker() {
    cancel_ = true;
    if (thread_.joinable()) thread_.join();
}

Snapshot TaskWorker::snapshot() const {
    std::lock_guard lock(mutex_);
    Snapshot copy = state_;
    if (copy.busy()) copy.transferDetail = meter_.detail(Clock::now());
    return copy;
}

void TaskWorker::error(std::string const& message) {
    std::lock_guard lock(mutex_);
    state_.status = message;
    state_.error = true;
    hold();
}

void TaskWorker::notice(std::string const& message) {
    std::lock_guard lock(mutex_);
    state_.status = message;
    state_.error = false;
    hold();
}

void TaskWorker::hold() {
    held_ = true;
    heldInstalled_ = state_.installed;
    heldCommit_ = state_.gameCommit;
}

// The last step of every task, under the mutex: the flags and the state change together.
void TaskWorker::endTask(bool failed, bool changed) {
    state_.work = Work::none;
    schedule_.ended(Clock::now(), failed, changed);
}

bool TaskWorker::keepsMessage(Snapshot const& state) const {
    return held_ && state.installed == heldInstalled_ && state.gameCommit == heldCommit_;
}

void TaskWorker::progress(updates::Progress const& report) {
    auto const now = Clock::now();
    std::lock_guard lock(mutex_);
    // A download's speed is that of the bytes received, a move's that of the bytes copied.
    meter_.report(report, state_.work == Work::operation ? report.done : updates::bytesReceived(), now);
    // A report that knows no total yet (the disk being read) keeps what the bar showed.
    if (report.total == 0) return;
    state_.done = meter_.done();
    state_.total = meter_.total();
}

// The installed game and the pending download as the client has them now.
void TaskWorker::settle(Snapshot& state, Json const& installed, Json const& pending) {
    bool const present = installed.is_object() && !installed.empty();
    if (!installed.is_object()) installed.at("commit");  // raises the JSON library's type error
    state.installed = present;
    state.gameCommit = present ? installed.at("commit").get<std::string>() : std::string();
    state.downloadPending = !emptyDocument(pending);
    state.paused = state.downloadPending && pending.value("paused", false);
    if (state.downloadPending) {
        state.done = pending.value("done", std::uint64_t{0});
        state.total = pending.value("total", std::uint64_t{0});
    }
    if (!keepsMessage(state)) held_ = false;
}

void TaskWorker::begin() {
    Json const installed = source_.installed();
    Json const pending = source_.pending();
    bool resume = false;
    {
        std::lock_guard lock(mutex_);
        settle(state_, installed, pending);
        if (state_.downloadPending)
            state_.status = state_.paused ? "Téléchargement en pause." : "Reprise du téléchargement…";
        if (offline_) {
            state_.status = state_.installed ? "Votre version installée reste accessible hors connexion."
                                             : "Connectez-vous pour installer le jeu.";
            return;
        }
        if (state_.paused) return;
        resume = state_.downloadPending;
    }
    if (accept(resume ? Work::install : Work::check, false)) launch(resume ? Work::install : Work::check);
}

bool TaskWorker::accept(Work work, bool player) {
    {
        std::lock_guard lock(mutex_);
        if (state_.work != Work::none) return false;
        state_.work = work;
        meter_.start(Clock::now(), work != Work::operation);
        if (player) held_ = false;
    }
    // The previous task's last step was to clear `work`: its thread has ended or is about to.
    if (thread_.joinable()) thread_.join();
    cancel_ = false;
    pauseRequested_ = false;
    return true;
}

bool TaskWorker::start(bool resume) {
    Work const work = resume ? Work::install : Work::check;
    if (!accept(work, true)) return false;
    launch(work);
    return true;
}

void TaskWorker::tick(bool gameRunning) {
    if (gameRunning || offline_) return;
    {
        std::lock_guard lock(mutex_);
        // A paused download waits for the player; an interrupted one is
        // resumed by the first check that reaches the service again.
        if (state_.busy() || state_.paused || !state_.restartPath.empty() || !schedule_.due(Clock::now())) return;
    }
    if (accept(Work::check, false)) launch(Work::check);
}

void TaskWorker::focusGained() {
    std::lock_guard lock(mutex_);
    schedule_.focusGained(Clock::now());
}

void TaskWorker::pause() {
    std::lock_guard lock(mutex_);
    if (state_.work != Work::install) return;
    pauseRequested_ = true;
    cancel_ = true;
}

void TaskWorker::close() { cancel_ = true; }

void TaskWorker::launch(Work work) {
    thread_ = std::thread([this, work] {
        try {
            check(work == Work::install);
        } catch (std::exception const& failure) {
            Work now = work;
            {
                // A check that went on to resume the download failed as an installation.
                std::lock_guard lock(mutex_);
                now = state_.work;
            }
            failed(failure, now);
        }
    });
}

bool TaskWorker::operation(Task task, std::string label) {
    if (!accept(Work::operation, true)) return false;
    thread_ = std::thread([this, task = std::move(task), label = std::move(label)] {
        try {
            {
                std::lock_guard lock(mutex_);
                state_.error = false;
                state_.status = label;
                state_.done = 0;
                state_.total = 0;
            }
            task([this](updates::Progress const& report) { progress(report); });
            Json const installed = source_.installed();
            Json const pending = source_.pending();
            std::lock_guard lock(mutex_);
            settle(state_, installed, pending);
            state_.status = "Opération terminée.";
            state_.current = false;
            state_.stale = true;
            endTask(false, true);
        } catch (std::exception const& failure) {
            failed(failure, Work::operation);
        }
    });
    return true;
}

// Returns true when a launcher release was installed: the window then restarts
// into it and the game check waits for the new launcher.
bool TaskWorker::updateLauncher() {
    Json const offered = source_.checkLauncher(cancel_);
    Json const installed = source_.installedLauncher();
    if (!emptyDocument(installed) && installed.value("revision", Json()) == offered.value("revision", Json()))
        return false;
    // A release that never came up is not installed again; the next one is.
    if (source_.launcherRefused(offered.value("revision", std::string()))) return false;
    {
        std::lock_guard lock(mutex_);
        state_.status = "Mise à jour du lanceur…";
        state_.error = false;
        held_ = false;
        state_.done = 0;
        state_.total = 0;
    }
    source_.installLauncher(offered, [this](updates::Progress const& report) { progress(report); }, cancel_);
    std::filesystem::path const root = source_.launcherRoot();
    std::lock_guard lock(mutex_);
    state_.restartPath = root;
    state_.status = "Le lanceur est à jour. Redémarrage…";
    endTask(false, false);
    return true;
}

void TaskWorker::check(bool resume) {
    // An installation starts from what the disk holds: the game installed (a
    // repair when the service offers it again) and a download to take up.
    Json const before = resume ? source_.installed() : Json();
    bool const taken = resume && !emptyDocument(source_.pending());
    bool launcherChecked = false;
    {
        std::lock_guard lock(mutex_);
        if (!held_) {
            state_.error = false;
            // Said only of a download that is really taken up again.
            state_.status = !resume                 ? "Recherche des mises à jour…"
                            : taken                 ? "Reprise de l’installation…"
                            : !emptyDocument(before) ? "Mise à jour…"
                                                     : "Installation…";
        }
        if (resume) {
            state_.paused = false;
            state_.downloadPending = true;
        }
        if (!resume && !state_.downloadPending) state_.done = state_.total = 0;
    }
    if (!resume && selfUpdate_ && !cancel_) {
        // A launcher that cannot be checked or updated must not keep the game from being checked.
        launcherChecked = true;
        try {
            if (updateLauncher()) return;
        } catch (std::exception const&) {
            if (cancel_) throw;
        }
    }
    Json const offered = source_.check(cancel_);
    std::string const latest = offered.at("commit").get<std::string>();
    {
        std::lock_guard lock(mutex_);
        state_.online = true;
        state_.reachable = true;
        state_.latestCommit = latest;
        // The service answers again: a download it had cut off goes on, as at
        // start; one the player paused waits for them.
        if (!resume && interrupted_ && state_.downloadPending && !state_.paused && !cancel_) {
            resume = true;
            state_.work = Work::install;
            state_.status = "Reprise de l’installation…";
            state_.error = false;
            held_ = false;
        }
    }
    // A repair taken up after an interruption cannot tell what its first part restored: it reports as an installation.
    bool const repair = resume && !taken && !emptyDocument(before) &&
                        before.value("revision", Json()) == offered.value("revision", Json());
    if (repair) {
        std::lock_guard lock(mutex_);
        if (!held_) state_.status = "Vérification du jeu…";
    }
    std::size_t restored = 0;
    if (resume) {
        restored = source_.install(offered, [this](updates::Progress const& report) { progress(report); }, cancel_);
        std::lock_guard lock(mutex_);
        interrupted_ = false;
    }
    Json const installed = source_.installed();
    Json const pending = source_.pending();
    bool const launcherNext = resume && selfUpdate_ && !cancel_ && !launcherChecked;
    {
        std::lock_guard lock(mutex_);
        settle(state_, installed, pending);
        bool const current =
            !emptyDocument(installed) && installed.value("revision", Json()) == offered.value("revision", Json());
        state_.current = current;
        state_.stale = false;
        gameStatus_ = current ? "Votre prochaine aventure vous attend." : "Découvrez la dernière version de Kestrane.";
        if (!keepsMessage(state_)) {
            state_.status = repair && current ? repairedText(restored) : gameStatus_;
            state_.error = false;
        }
        if (!launcherNext) {
            endTask(false, false);
        }
    }
    if (!launcherNext) return;
    try {
        if (updateLauncher()) return;
    } catch (std::exception const& failure) {
        if (cancel_) throw;
        std::lock_guard lock(mutex_);
        // Without a launcher release to offer, what the player reads is the game's outcome.
        if (!noLauncherRelease(failure))
            state_.status = std::string("Mise à jour du lanceur indisponible : ") + updates::playerMessage(failure);
        endTask(false, false);
        return;
    }
    std::lock_guard lock(mutex_);
    endTask(false, false);
}

void TaskWorker::failed(std::exception const& failure, Work work) {
    bool const cancelled = cancel_;
    bool const pausing = pauseRequested_;
    if (pausing) {
        try {
            source_.pauseDownload(true);
        } catch (std::exception const&) {
            // The files received stay; only the remembered choice is lost.
        }
    }
    // What is really on disk now decides the flags, whatever the task had announced.
    Json installed, pending;
    bool known = true;
    try {
        installed = source_.installed();
        pending = source_.pending();
    } catch (std::exception const&) {
        known = false;
    }
    auto const* transfer = dynamic_cast<updates::TransferError const*>(&failure);
    std::lock_guard lock(mutex_);
    if (known) {
        try {
            settle(state_, installed, pending);
        } catch (std::exception const&) {
            known = false;
        }
    }
    if (!known) state_.downloadPending = state_.paused = false;
    // The service did not answer, or something else answered for it.
    if (transfer && (transfer->unreachable || transfer->webPage)) state_.reachable = false;
    // Cut off by the network or the service (not refused by it, not stopped
    // here): the next check that reaches the service takes the download up again.
    if (work == Work::install) interrupted_ = !cancelled && transfer && transfer->status == 0;
    if (cancelled) {
        // A paused download keeps the pause even when recording it failed.
        state_.paused = state_.downloadPending && (pausing || state_.paused);
        if (!held_) {
            state_.error = false;
            if (state_.downloadPending) state_.status = pausedText;
            else if (!gameStatus_.empty()) state_.status = gameStatus_;
        }
    } else if (work == Work::operation) {
        state_.status = updates::playerMessage(failure);
        state_.error = true;
        hold();
    } else if (!held_) {
        state_.error = true;
        state_.status = work == Work::check && transfer && transfer->unreachable
                            ? unreachableText(*transfer, state_.installed)
                            : updates::playerMessage(failure);
        if (transfer && transfer->webPage && state_.installed) state_.status += stillPlayable;
        // An update that could not go on (no room, say) stays in view with its
        // reason, beside the installed game, until the player acts: the next
        // automatic check would otherwise offer it as if nothing had happened.
        if (work == Work::install && state_.installed) hold();
    }
    endTask(!cancelled, false);
}

} // namespace kes

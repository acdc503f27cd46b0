// The one background thread that runs every long client operation, so that
// the window never blocks, and the state it shows.
//
// The worker owns its state: the frame asks for named actions (a check, an
// installation, a pause, a move or an uninstall) and reads one consistent
// Snapshot per frame. Every task, whether it succeeds, fails or is cancelled,
// ends by reading the installed game and the pending download back from the
// client, so the flags on screen never outlive what is on disk. A failure the
// player must read (the game's, a move's, an uninstall's, a launch's, the
// folder picker's) stays until the player acts or a check finds another
// installed game.
#pragma once

#include "snapshot.h"
#include "transfer_meter.h"
#include "updater.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kes {

using Clock = std::chrono::steady_clock;

// When the next automatic check is due. Checks come every `poll` after the
// end of the last task, and at once when the player comes back to the window;
// the first focus the window gets at start-up is not a return; after a failed
// check, nothing comes before a full interval (a service that hangs must not
// keep the window checking); after a move or an uninstall a check comes at once.
class CheckSchedule {
public:
    CheckSchedule(Clock::duration poll, Clock::time_point start) : poll_(poll), next_(start + poll) {}
    void focusGained(Clock::time_point now);
    // A task ended; `changed`: it changed the installed game without asking the service.
    void ended(Clock::time_point now, bool failed, bool changed);
    bool due(Clock::time_point now) const { return now >= next_; }
    Clock::time_point next() const { return next_; }

private:
    Clock::duration poll_;
    Clock::time_point next_;
    Clock::time_point earliest_{};
    bool focusSeen_ = false;
};

using Task = std::function<void(updates::ProgressCallback const&)>;

// What the worker asks of the update client, as updates::Client does it: the
// window gives the worker its client, the worker's tests a scripted one.
class UpdateSource {
public:
    virtual ~UpdateSource() = default;
    virtual updates::Json installed() const = 0;
    virtual updates::Json pending() const = 0;
    virtual updates::Json check(std::atomic<bool> const& cancel) = 0;
    virtual std::size_t install(updates::Json const& manifest, updates::ProgressCallback const& progress,
                                std::atomic<bool> const& cancel) = 0;
    virtual updates::Json checkLauncher(std::atomic<bool> const& cancel) = 0;
    virtual updates::Json installedLauncher() const = 0;
    virtual bool launcherRefused(std::string const& revision) const = 0;
    virtual std::size_t installLauncher(updates::Json const& manifest, updates::ProgressCallback const& progress,
                                        std::atomic<bool> const& cancel) = 0;
    virtual std::filesystem::path launcherRoot() const = 0;
    virtual void pauseDownload(bool paused) = 0;
};

// One task at a time: a request made while one runs is dropped, not queued.
class TaskWorker {
public:
    // `selfUpdate`: checks may install launcher releases. `offline`: no task
    // starts by itself. `poll`: the interval of the automatic checks.
    TaskWorker(updates::Client& client, bool selfUpdate, bool offline, std::chrono::seconds poll);
    // Over `source`, which must outlive the worker.
    TaskWorker(UpdateSource& source, bool selfUpdate, bool offline, std::chrono::seconds poll);
    TaskWorker(TaskWorker const&) = delete;
    TaskWorker& operator=(TaskWorker const&) = delete;
    // Cancels a running check or installation (left unpaused, so a download
    // resumes at the next start) and waits for the task.
    ~TaskWorker();

    // Start-up: reads the installed game and the pending download, then
    // resumes an unpaused download or checks (not offline). A failure to read
    // the installed game is thrown.
    void begin();
    // The player's check (`resume` false) or installation, repair or
    // resumption (`resume` true). False when a task runs.
    bool start(bool resume);
    // Any other client task on the worker; `label` is the status while it runs.
    bool operation(Task task, std::string label);
    // The Pause button: stops a running installation and marks its download paused.
    void pause();
    // The window closes: a running check or installation stops at its next
    // cancellation point; a move or an uninstall goes on to its end.
    void close();
    // Called every frame: starts the automatic check when it is due and
    // nothing keeps it from running.
    void tick(bool gameRunning);
    void focusGained();
    // A failure the player must read (shown until they act).
    void error(std::string const& message);
    // An answer the player must read, not a failure (shown until they act).
    void notice(std::string const& message);
    Snapshot snapshot() const;

private:
    bool accept(Work work, bool player);
    void launch(Work work);
    void check(bool resume);
    bool updateLauncher();
    void settle(Snapshot& state, updates::Json const& installed, updates::Json const& pending);
    void failed(std::exception const& failure, Work work);
    void progress(updates::Progress const& report);
    bool keepsMessage(Snapshot const& state) const;
    // Both called with the mutex held.
    void hold();
    void endTask(bool failed, bool changed);

    std::unique_ptr<UpdateSource> owned_;  // over the client given, if one was
    UpdateSource& source_;
    bool const selfUpdate_;
    bool const offline_;
    std::thread thread_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> pauseRequested_{false};
    mutable std::mutex mutex_;
    Snapshot state_;
    updates::TransferMeter meter_;  // of the running task
    CheckSchedule schedule_;
    bool held_ = false;          // state_.status is a failure the player has not acted on
    std::string heldCommit_;     // the installed game when it was shown
    bool heldInstalled_ = false;
    std::string gameStatus_;     // what the last game check concluded
    // The pending download stopped because the network or the service cut it
    // off: the next check that reaches the service resumes it.
    bool interrupted_ = false;
};

// A null value, an empty object or an empty array: nothing installed or pending.
bool emptyDocument(updates::Json const& document);

} // namespace kes

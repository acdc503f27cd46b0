// The state the main screen draws from, and the one background thread that
// runs every long client operation so that the window never blocks.
#pragma once

#include "updater.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kes {

// Everything the screen shows; the frame loop copies it whole once per frame.
struct Snapshot {
    std::string status = "Recherche des mises à jour…";
    std::string gameCommit;
    std::string latestCommit;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool error = false;
    bool online = false;
    bool installed = false;
    bool current = false;
    bool paused = false;
    bool downloadPending = false;
    std::filesystem::path restartPath;
};

using Task = std::function<void(updates::ProgressCallback const&)>;

// One task at a time: a request made while one runs is dropped, not queued.
// The destructor cancels a running task and joins it (a running check cannot be
// cancelled and is waited for).
class UI {
public:
    UI(updates::Client& client, bool selfUpdate);
    UI(UI const&) = delete;
    UI& operator=(UI const&) = delete;
    ~UI();

    // The check task, or with `resume` the check-and-install task.
    void start(bool resume);
    // Any other client task; `label` is the status message while it runs.
    void operation(Task task, std::string label);
    // Re-reads the installed game into `installed` and `gameCommit`.
    void refresh();
    // Shows a failure as the status message.
    void error(std::string const& message);
    // The state as it is now, copied under the mutex.
    Snapshot snapshot();

    updates::Client& client;
    std::thread worker;
    std::atomic<bool> busy{false};
    std::atomic<bool> cancel{false};
    std::atomic<bool> installing{false};
    std::atomic<bool> pauseRequested{false};
    std::mutex mutex;
    Snapshot state;
    bool const selfUpdate;

private:
    bool accept();
    void check(bool resume);
    bool updateLauncher();
    void failed(std::exception const& failure);
    void progress(updates::Progress const& report);
};

// A null value, an empty object or an empty array: nothing installed or pending.
bool emptyDocument(updates::Json const& document);

} // namespace kes

// The record the window draws from: one consistent copy per frame, flags and
// texts together, so that a task ending between two reads cannot show a
// button enabled over a state it no longer matches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kes {

// What the one background thread is doing.
enum class Work { none, check, install, operation };

struct Snapshot {
    std::string status = "Recherche des mises à jour…";
    std::string gameCommit;
    std::string latestCommit;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // While a task works: its speed and time left, or the phase that receives
    // nothing ("Vérification des fichiers…"); empty until either means something.
    std::string transferDetail;
    bool error = false;
    bool online = false;     // a game check has succeeded during this run
    bool reachable = false;  // the last check reached the service
    bool installed = false;
    bool current = false;
    bool paused = false;
    bool downloadPending = false;
    bool stale = false;  // the game was moved or uninstalled since the last check
    Work work = Work::none;
    std::filesystem::path restartPath;

    bool operator==(Snapshot const&) const = default;
    bool busy() const { return work != Work::none; }
    // Installation, repair or resumption (not a plain check, not a move or an uninstall).
    bool installing() const { return work == Work::install; }
};

} // namespace kes

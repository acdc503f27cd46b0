// The player's lasting choices (STATE/launcher/preferences.json) as the window
// holds them, and the desktop shortcut made once. The file's reading rule and
// its save belong to preferences/ (preferences_file.h), shared with the
// telemetry.
#pragma once

#include "updater.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kes {

struct Preferences {
    updates::Json document = updates::Json::object();  // rewritten whole: unknown members survive
    std::filesystem::path path;
    bool editor = false;
    bool shareStatistics = false;  // the player's answer; false while unanswered
    // Mio/s, 0 for none: the download limit the player set.
    double downloadLimit = 0;
    // The file on disk is damaged: the next save keeps it aside before replacing it.
    bool damaged = false;
};

// Reads the file. Missing: the defaults (editor off, sharing unanswered and
// off until the player answers the main screen's question). Damaged (see
// preferences_file.h): sharing and editor off, and a document holding
// "shareStatistics": false, so that the first save writes the refusal down
// for every other reader. A "downloadLimit" that is no number from 0 to
// 100000 means none. Never raises.
Preferences loadPreferences(std::filesystem::path const& stateDirectory);

// Bytes per second of a limit in Mio/s.
std::uint64_t limitBytes(double mebibytesPerSecond);

// The player has answered whether statistics may be shared: here, in the
// settings, or in a file written before the question existed.
bool sharingAnswered(Preferences const& preferences);

// Records the answer as "shareStatistics" and saves. Raises when that fails.
void answerSharing(Preferences& preferences, bool on);

// Sets "editor" and writes the whole document atomically (folder created),
// after keeping a damaged file aside. Raises when that fails.
void savePreferences(Preferences& preferences);

// Writes the desktop entry for the launcher beside the running one, records
// "desktopShortcutCreated" and saves. Returns the message for the player: the
// success text or the failure's own message (nothing is saved then). The
// entry names `serviceUrl` when it is not the default service.
std::string createShortcut(Preferences& preferences, std::filesystem::path const& stateDirectory,
                           std::string const& serviceUrl);

} // namespace kes

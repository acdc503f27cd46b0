// The player's lasting choices (STATE/launcher/preferences.json) as the window
// holds them, and the desktop shortcut made once.
#pragma once

#include "updater.h"

#include <filesystem>
#include <string>

namespace kes {

struct Preferences {
    updates::Json document = updates::Json::object();  // rewritten whole: unknown members survive
    std::filesystem::path path;
    bool editor = false;
    bool shareStatistics = true;
};

// Reads the file; one that does not parse, holds no object or has a
// non-boolean "editor" counts as empty. A non-boolean "shareStatistics" or
// "desktopShortcutCreated" raises the JSON library's error.
Preferences loadPreferences(std::filesystem::path const& stateDirectory);

// Sets "editor" and writes the whole document atomically (folder created).
void savePreferences(Preferences& preferences);

// Writes the desktop entry for the launcher beside the running one, records
// "desktopShortcutCreated" and saves. Returns the message for the player: the
// success text or the failure's own message (nothing is saved then).
std::string createShortcut(Preferences& preferences, std::filesystem::path const& stateDirectory);

} // namespace kes

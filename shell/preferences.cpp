/*
 * loadPreferences() reads the stored JSON document and derives the typed fields from it. Saves
 * write that document, not the fields, so a change must reach the document before
 * savePreferences() runs; only `editor` is copied over there.
 */
#include "preferences.h"

#include "desktop_shortcut.h"
#include "preferences_file.h"
#include "product.h"
#include "shell.h"

#include <utility>

namespace fs = std::filesystem;
using kes::updates::Json;

namespace kes {

Preferences loadPreferences(fs::path const& stateDirectory) {
    Preferences result;
    result.path = preferencesFile(stateDirectory);
    auto reading = readPreferences(result.path);
    result.damaged = reading.damaged;
    // Whatever a damaged file said, the player may have refused there: no
    // sharing until they choose again.
    result.document = reading.damaged ? Json{{"shareStatistics", false}} : std::move(reading.document);
    result.editor = result.document.value("editor", false);
    result.shareStatistics = result.document.value("shareStatistics", false);
    auto const limit = result.document.find("downloadLimit");
    // Anything else leaves the default 0, which means no limit: 2.5 is taken, while -1, 100001 or
    // the text "5" is passed over.
    if (limit != result.document.end() && limit->is_number()) {
        double const value = limit->get<double>();
        if (value >= 0 && value <= 100000) result.downloadLimit = value;
    }
    return result;
}

std::uint64_t limitBytes(double mebibytesPerSecond) {
    // 5 gives 5 * 1048576 = 5242880 and 0 stays 0; the cast drops any fraction of a byte.
    return static_cast<std::uint64_t>(mebibytesPerSecond * 1048576.0);
}

// Tests that the member is there, not its value: a stored refusal is an answer, and so is the
// false put in for a damaged file.
bool sharingAnswered(Preferences const& preferences) { return preferences.document.contains("shareStatistics"); }

void answerSharing(Preferences& preferences, bool on) {
    preferences.shareStatistics = on;
    preferences.document["shareStatistics"] = on;
    savePreferences(preferences);
}

void savePreferences(Preferences& preferences) {
    preferences.document["editor"] = preferences.editor;
    writePreferences(preferences.path, preferences.document, preferences.damaged);
    // Reached only when the write has not raised, so a failed save leaves the flag set for the
    // next one.
    preferences.damaged = false;
}

std::string createShortcut(Preferences& preferences, fs::path const& stateDirectory, std::string const& serviceUrl) {
    try {
        createDesktopShortcut(baseDirectory() / updates::launcherExecutable, stateDirectory, {},
                              shortcutServiceUrl(serviceUrl));
        Json const before = preferences.document;
        preferences.document["desktopShortcutCreated"] = true;
        try {
            savePreferences(preferences);
        } catch (...) {
            // Otherwise a later save of another choice would write down a shortcut whose own save
            // had failed.
            preferences.document = before;
            throw;
        }
        return "Raccourci créé sur le bureau.";
    } catch (std::exception const& failure) {
        return failure.what();
    }
}

} // namespace kes

#include "preferences.h"

#include "desktop_shortcut.h"
#include "shell.h"

#include <utility>

namespace fs = std::filesystem;
using kes::updates::Json;

namespace kes {

Preferences loadPreferences(fs::path const& stateDirectory) {
    Preferences result;
    result.path = stateDirectory / "launcher" / "preferences.json";
    Json document;
    try {
        document = updates::parseDocument(updates::readStateFile(result.path).value_or(""));
    } catch (std::exception const&) {
        // Missing, not a file, broken or absurdly nested: the choices start over and the next save replaces it.
    }
    bool const usable = document.is_object() &&
                        (!document.contains("editor") || document["editor"].is_boolean());
    if (usable) {
        result.editor = document.value("editor", false);
        result.document = std::move(document);
    }
    result.shareStatistics = result.document.value("shareStatistics", true);
    result.document.value("desktopShortcutCreated", false);  // a non-boolean ends the start here
    return result;
}

void savePreferences(Preferences& preferences) {
    fs::create_directories(preferences.path.parent_path());
    preferences.document["editor"] = preferences.editor;
    updates::atomicJson(preferences.path, preferences.document);
}

std::string createShortcut(Preferences& preferences, fs::path const& stateDirectory) {
    try {
        createDesktopShortcut(baseDirectory() / updates::launcherExecutable, stateDirectory, {});
        Json const before = preferences.document;
        preferences.document["desktopShortcutCreated"] = true;
        try {
            savePreferences(preferences);
        } catch (...) {
            preferences.document = before;
            throw;
        }
        return "Raccourci créé sur le bureau.";
    } catch (std::exception const& failure) {
        return failure.what();
    }
}

} // namespace kes

// The "Paramètres" panel: the player's choices and the maintenance actions,
// with the folder picker whose answer may arrive on another thread.
#pragma once

#include "preferences_file.h"

#include <SDL3/SDL.h>

#include <memory>
#include <mutex>
#include <string>

namespace kes::statistics {
class Reporter;
}

namespace kes {

class TaskWorker;
struct Options;
struct Snapshot;

// The folder picker's result slot, shared with a callback that may run after
// the window is gone.
struct FolderChoice {
    std::mutex mutex;
    std::string path;
    std::string error;
};

class SettingsPanel {
public:
    SettingsPanel(updates::Client& client, TaskWorker& worker, Preferences& preferences,
                  statistics::Reporter& reporter, Options const& options, std::string shortcutMessage);

    // Takes the folder picker's answer into the text or the status message.
    void collectFolderChoice();
    // Draws the panel's content inside the current ImGui window.
    void draw(SDL_Window* window, Snapshot const& copy, bool uiLocked, updates::Json& items);
    // The player's answer on sharing, from the box or the main screen's
    // question: saved, then the reporter follows it (never offline or in an
    // unattended run). Raises when the save fails.
    void share(bool on);
    // Opens the statistics page of the service in use, or says why not.
    void openStatisticsPage();

private:
    void browse(SDL_Window* window);
    // Saves the limit and applies it to the downloads under way.
    void applyDownloadLimit();

    updates::Client& client_;
    TaskWorker& worker_;
    Preferences& preferences_;
    statistics::Reporter& reporter_;
    Options const& options_;
    std::string shortcutMessage_;
    std::shared_ptr<FolderChoice> folderChoice_ = std::make_shared<FolderChoice>();
    std::string installDirectoryText_;
};

// Writes the desktop entry for the launcher beside the running one, records
// that it was made and saves. Returns the message for the player: the success
// text or the failure's own message (nothing is saved then). The entry names
// `serviceUrl` when it is not the default service.
std::string createShortcut(Preferences& preferences, std::filesystem::path const& stateDirectory,
                           std::string const& serviceUrl);

// The statistics page of the service at `serviceUrl`.
std::string statisticsPage(std::string const& serviceUrl);

// The same folder, spelt alike once made absolute and normal, or found to be
// one on disk (through a link, say).
bool sameFolder(std::filesystem::path const& a, std::filesystem::path const& b);

// file:// address of a folder: every byte but ASCII letters, digits and -./_~
// percent-encoded, so spaces and accents survive the desktop's parsing.
std::string folderAddress(std::filesystem::path const& folder);

} // namespace kes

/*
 * Draws the settings and carries out what the player presses in them, all within the frame. Small
 * choices change the shared Preferences and are saved at once, while checks, moves and
 * uninstalling are handed to the TaskWorker. The folder dialog answers later through a
 * mutex-guarded slot, which collectFolderChoice() empties from the frame loop whether or not the
 * panel is open. What is shown or locked comes from the frame's snapshot, and failures to open
 * something are reported through the worker.
 */
#include "settings_panel.h"

#include "desktop_shortcut.h"
#include "diagnostics.h"
#include "options.h"
#include "product.h"
#include "shell.h"
#include "utf8.h"
#include "statistics.h"
#include "task_worker.h"
#include "widgets.h"
#include "window.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <utility>

namespace fs = std::filesystem;
using kes::updates::Json;

namespace kes {

namespace {

// Holds the slot until SDL has called back, whenever and on whichever thread.
void SDLCALL folderChosen(void* userdata, char const* const* list, int /*filter*/) {
    // Takes back the heap-allocated shared_ptr that browse() gave to SDL, so it is freed on
    // return. It is declared before the lock, so the mutex is released before the last reference
    // to its slot can go.
    std::unique_ptr<std::shared_ptr<FolderChoice>> holder(static_cast<std::shared_ptr<FolderChoice>*>(userdata));
    FolderChoice& slot = **holder;
    std::lock_guard lock(slot.mutex);
    // A null list is a failure; a list whose first entry is null means the player cancelled, and
    // the slot is left as it was.
    if (!list) slot.error = "Impossible d’ouvrir le sélecteur de dossier.";
    else if (list[0]) slot.path = list[0];
}

// SDL only fails when no opener could be started at all (no xdg-open, say):
// the player learns what to open by hand.
bool opened(std::string const& address) { return SDL_OpenURL(address.c_str()); }

} // namespace

std::string createShortcut(Preferences& preferences, fs::path const& stateDirectory, std::string const& serviceUrl) {
    try {
        createDesktopShortcut(baseDirectory() / updates::launcherExecutable, stateDirectory, {},
                              shortcutServiceUrl(serviceUrl));
        // Put back when the save raises, so that no later save records the shortcut and
        // graphical() tries again at the next start if the flag was unset.
        auto const before = preferences.desktopShortcutCreated;
        preferences.desktopShortcutCreated = true;
        try {
            savePreferences(preferences);
        } catch (...) {
            preferences.desktopShortcutCreated = before;
            throw;
        }
        return "Raccourci créé sur le bureau.";
    } catch (std::exception const& failure) {
        return updates::playerMessage(failure);
    }
}

// Joined as it stands, so the service URL is expected without a trailing slash.
std::string statisticsPage(std::string const& serviceUrl) { return serviceUrl + "/statistiques/"; }

// Compares the spelling first, which also works for folders that do not exist yet, then asks the
// file system, which sees through symbolic links.
bool sameFolder(fs::path const& a, fs::path const& b) {
    auto const spelt = [](fs::path const& p) {
        // "/a/./b/" becomes "/a/b/" here, then "/a/b" below; the root "/" keeps its slash.
        auto normal = fs::absolute(p).lexically_normal();
        // "/a/b/" and "/a/b" name one folder.
        if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
            normal = normal.parent_path();
        return normal;
    };
    if (spelt(a) == spelt(b)) return true;
    std::error_code ignored;
    // An error, such as a target that does not exist, gives false: the folders count as different.
    return fs::equivalent(a, b, ignored);
}

std::string folderAddress(fs::path const& folder) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string address = "file://";
    // Unsigned, because a negative char would make `c >> 4` a negative index; byte 0xC3 gives 12
    // and 3, hence "C3".
    for (unsigned char const c : folder.generic_string()) {
        bool const kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '/' || c == '_' || c == '~';
        if (kept) {
            address += static_cast<char>(c);
        } else {
            address += '%';
            address += hex[c >> 4];
            address += hex[c & 15];
        }
    }
    return address;
}

SettingsPanel::SettingsPanel(updates::Client& client, TaskWorker& worker, Preferences& preferences,
                             statistics::Reporter& reporter, Options const& options, std::string shortcutMessage)
    : client_(client), worker_(worker), preferences_(preferences), reporter_(reporter), options_(options),
      shortcutMessage_(std::move(shortcutMessage)), installDirectoryText_(utf8(client.installationRoot())) {}

void SettingsPanel::collectFolderChoice() {
    std::lock_guard slot(folderChoice_->mutex);
    // Emptying the slot applies a choice once; left there, it would overwrite on every pass what
    // the player types afterwards.
    if (!folderChoice_->path.empty()) installDirectoryText_ = std::exchange(folderChoice_->path, {});
    if (!folderChoice_->error.empty()) worker_.error(std::exchange(folderChoice_->error, {}));
}

void SettingsPanel::applyDownloadLimit() {
    savePreferences(preferences_);
    // The player's choice wins over a --limit-rate given for this run.
    updates::setDownloadLimit(limitBytes(preferences_.downloadLimitOrNone()));
}

// The dialog returns at once and answers through folderChosen(), which frees the holder. The
// holder is a reference of its own, so the slot stays valid even if the panel is gone by then.
void SettingsPanel::browse(SDL_Window* window) {
    auto* holder = new std::shared_ptr<FolderChoice>(folderChoice_);
    SDL_ShowOpenFolderDialog(folderChosen, holder, window, installDirectoryText_.c_str(), false);
}

// Must be called between ImGui::Begin and End, as sidePanel() does. Every BeginDisabled needs its
// EndDisabled whatever was pressed, so no branch may return early.
void SettingsPanel::draw(SDL_Window* window, Snapshot const& copy, bool uiLocked, Json& items) {
    updates::Client& client = client_;

    ImGui::SeparatorText("LANCEMENT");
    // ImGui writes straight into the field that dispatch() passes to launchGame(), so the next
    // start of the game follows it.
    if (ImGui::Checkbox("Ouvrir le jeu avec l’atelier gameplay", &preferences_.editor)) savePreferences(preferences_);
    recordItem(items, "editor");
    ImGui::TextWrapped("F1 ouvre aussi l’atelier pendant une partie.");
    if (recordedButton("Créer le raccourci bureau", items, "desktop-shortcut"))
        shortcutMessage_ = createShortcut(preferences_, client.stateDirectory, client.baseUrl);
    if (!shortcutMessage_.empty()) ImGui::TextWrapped("%s", shortcutMessage_.c_str());

    ImGui::SeparatorText("MISES À JOUR");
    ImGui::BeginDisabled(uiLocked);
    if (recordedButton("Vérifier les mises à jour", items, "check")) worker_.start(false);
    // The same call as the primary button makes to install; start(false) above is the plain check.
    if (recordedButton(copy.installed ? "Réparer le jeu" : "Installer le jeu", items, "repair")) worker_.start(true);
    ImGui::EndDisabled();
    // Derived again each frame, since 0 stands for no limit. Unticking therefore forgets the
    // chosen value, and ticking again starts from 5.
    bool limited = preferences_.downloadLimitOrNone() > 0;
    if (ImGui::Checkbox("Limiter le débit de téléchargement", &limited)) {
        // A first limit that leaves room for the rest of the household's connection.
        preferences_.downloadLimit = limited ? 5.0 : 0.0;
        applyDownloadLimit();
    }
    recordItem(items, "download-limit");
    if (limited) {
        // Follows the font: 140 wide at size 15, 280 at size 30.
        ImGui::SetNextItemWidth(140 * ImGui::GetFontSize() / 15);
        double value = preferences_.downloadLimitOrNone();
        if (ImGui::InputDouble("Mio/s##download-limit-value", &value, 0.5, 5.0, "%.1f")) {
            // The lower bound keeps a typed 0 from meaning "no limit" and unticking the box: it
            // becomes 0.1, or 104857 bytes per second.
            preferences_.downloadLimit = std::clamp(value, 0.1, downloadLimitMost);
            applyDownloadLimit();
        }
        recordItem(items, "download-limit-value");
    }
    ImGui::TextWrapped("Vérification automatique toutes les 30 secondes et au retour dans le lanceur. Vous pouvez "
                       "fermer le lanceur : les téléchargements reprendront à la prochaine ouverture.");
    if (!copy.gameCommit.empty()) ImGui::Text("Jeu installé : %.12s", copy.gameCommit.c_str());

    ImGui::SeparatorText("INSTALLATION");
    ImGui::TextWrapped("Dossier actuel : %s", utf8(client.installationRoot()).c_str());
    ImGui::BeginDisabled(uiLocked);
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputText("##installation-directory", &installDirectoryText_);
    recordItem(items, "installation-directory");
    if (recordedButton("Parcourir…", items, "browse")) browse(window);
    ImGui::SameLine();
    if (recordedButton(copy.installed ? "Déplacer le jeu" : "Définir le répertoire", items, "move")) {
        // The typed text counts only from this press on. The operation captures `target` by value,
        // so it does not depend on this frame or on later typing.
        fs::path const target = utf8Path(installDirectoryText_);
        fs::path const root = client.installationRoot();
        // Nothing would move: a press that seems to do nothing must say why.
        if (copy.installed && sameFolder(target, root))
            worker_.notice("Le jeu est déjà dans ce dossier : " + utf8(root));
        else
            worker_.operation(
                [&client, target](updates::ProgressCallback const& progress) { client.moveGame(target, progress); },
                "Déplacement du jeu…");
    }
    if (recordedButton("Ouvrir le dossier du jeu", items, "folder")) {
        fs::path const root = client.installationRoot();
        if (!opened(folderAddress(root)))
            worker_.error("Aucune application n’a pu ouvrir le dossier du jeu : " + utf8(root));
    }
    // Offered for a pending download alone too, since uninstalling also removes downloads.
    if ((copy.installed || copy.downloadPending) && recordedButton("Désinstaller le jeu", items, "uninstall"))
        ImGui::OpenPopup("Désinstaller Kestrane ?");
    ImGui::EndDisabled();

    // Called every frame, outside the button's branch, because OpenPopup only marks the modal as
    // open. The title is also its identifier, so both strings must stay identical.
    if (ImGui::BeginPopupModal("Désinstaller Kestrane ?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted("Les fichiers du jeu et ses téléchargements seront supprimés.");
        ImGui::TextUnformatted("Votre sauvegarde et le lanceur seront conservés.");
        // A check that started meanwhile must not swallow the confirmation: it waits, and the modal with it.
        ImGui::BeginDisabled(copy.busy());
        bool const confirmed = recordedButton("Désinstaller", items, "confirm-uninstall");
        ImGui::EndDisabled();
        // The modal closes only if the worker accepts the operation; otherwise it stays up for
        // another press.
        if (confirmed && worker_.operation([&client](updates::ProgressCallback const&) { client.uninstallGame(); },
                                       "Désinstallation du jeu…"))
            ImGui::CloseCurrentPopup();
        ImGui::SameLine();
        if (ImGui::Button("Conserver le jeu")) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::TextWrapped("Sauvegarde : %s", utf8(client.stateDirectory).c_str());

    ImGui::SeparatorText("STATISTIQUES MATÉRIELLES");
    // A local copy, because sharing() is a derived answer; share() stores the new one.
    bool shared = preferences_.sharing();
    if (ImGui::Checkbox("Partager le matériel et les performances", &shared)) share(shared);
    recordItem(items, "share-statistics");
    ImGui::TextWrapped("Processeur, cartes graphiques, mémoire, système et mesures du rendu en jeu. Aucun nom "
                       "d’utilisateur, nom de machine ou fichier personnel n’est envoyé.");
    if (recordedButton("Voir les statistiques des machines", items, "statistics")) openStatisticsPage();
}

void SettingsPanel::share(bool on) {
    preferences_.shareStatistics = on;
    savePreferences(preferences_);
    // A yes is saved even when offline or in a run with a set number of frames, but the reporter
    // stays off there, by the same rule as in graphical().
    reporter_.sharing(on && !options_.offline && options_.frames == 0);
}

void SettingsPanel::openStatisticsPage() {
    // The page of the service this launcher talks to, which holds its players' machines.
    std::string const page = statisticsPage(client_.baseUrl);
    if (!opened(page)) worker_.error("Aucune application n’a pu ouvrir la page des statistiques : " + page);
}

} // namespace kes

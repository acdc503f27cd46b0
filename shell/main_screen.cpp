// graphical(): start-up and the frame loop, which calls one unit per part of
// the screen and draws only as often as the player can see it.
#include "shell.h"

#include "backdrop.h"
#include "diagnostics.h"
#include "game_launch.h"
#include "preferences_file.h"
#include "screen.h"
#include "settings_panel.h"
#include "statistics.h"
#include "task_worker.h"
#include "updater.h"
#include "utf8.h"
#include "window.h"

#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_sdlrenderer3.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using kes::updates::Json;

namespace kes {

namespace {

// Without focus and with nothing running, the window is drawn at most this
// often, and only when something changed; minimised or hidden it is not drawn
// at all. Either way the loop wakes this often for the game watch, the uploads
// and the checks.
constexpr std::chrono::milliseconds idleFrame{250};
// Frames drawn after an event, so that ImGui settles what it changed (hover, clicks).
constexpr int framesAfterEvent = 3;

// Neither minimised nor hidden: something of the window can be seen.
bool shown(SDL_WindowFlags flags) { return (flags & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) == 0; }

// Starts the installed game with a recorded session when sharing is on.
std::int32_t launchGame(updates::Client& client, statistics::Reporter& reporter, Snapshot const& state, bool editor) {
    std::string const session = reporter.launch(state.gameCommit);
    Json const game = client.installed();
    Json const capabilities = game.value("capabilities", Json::array());
    bool const statistics =
        std::find(capabilities.begin(), capabilities.end(), "rendering-statistics-v1") != capabilities.end();
    return play(client, editor, statistics ? reporter.reportPath(session) : fs::path());
}

// The side panel: the news or the settings, above the main screen.
bool sidePanel(int panel, Frame const& f, SettingsPanel& settings, SDL_Window* window) {
    Layout const& l = f.layout;
    float const s = l.s;
    ImGui::SetNextWindowPos(ImVec2(l.panelWidth + 15 * s, 50 * s));
    ImGui::SetNextWindowSize(ImVec2(std::min(l.width - l.panelWidth - 25 * s, 570 * s), l.height - 100 * s));
    ImGui::Begin(panel == 1 ? "Actualités" : "Paramètres", nullptr,
                 ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings);
    ImGui::SetWindowFontScale(s);
    if (panel == 1) newsPanel();
    else settings.draw(window, f.view.state, installationLocked(f.view), f.items);
    ImGui::Spacing();
    bool const closed = ImGui::Button("Fermer");
    recordItem(f.items, "close-panel");
    ImGui::End();
    return closed;
}

// The logo, in window coordinates like ImGui's geometry, on top of everything.
void drawLogo(SDL_Renderer* renderer, Art const& art, Layout const& l) {
    float scaleX = 1, scaleY = 1;
    SDL_GetRenderScale(renderer, &scaleX, &scaleY);
    ImVec2 const density = ImGui::GetIO().DisplayFramebufferScale;
    SDL_SetRenderScale(renderer, density.x, density.y);
    SDL_FRect const square{(l.panelWidth - 128 * l.s) / 2, 19 * l.s, 128 * l.s, 128 * l.s};
    SDL_RenderTexture(renderer, art.logo, nullptr, &square);
    SDL_SetRenderScale(renderer, scaleX, scaleY);
}

// The frame loop over what graphical() set up: each frame waits at the pace
// the window needs, watches the game, lets the reporter and the worker run,
// takes a due restart, then draws when something can be seen to change.
class FrameLoop {
public:
    FrameLoop(updates::Client& client, Options const& options, Window& shell, Art const& art,
              Preferences const& preferences, TaskWorker& worker, statistics::Reporter& reporter,
              SettingsPanel& settings, Backdrop& backdrop)
        : client_(client), options_(options), window_(shell.window()), renderer_(shell.renderer()), art_(art),
          preferences_(preferences), worker_(worker), reporter_(reporter), settings_(settings), backdrop_(backdrop),
          unattended_(options.frames > 0) {}

    // Runs until the player closes the window, the unattended frames are
    // drawn or a restart is due; returns the release to restart into, if any.
    fs::path run() {
        while (true) {
            bool const continuous = waitForFrame();
            bool const gameRunning = watchGame();
            reporter_.tick();
            worker_.tick(gameRunning);
            settings_.collectFolderChoice();
            // One copy per frame: every decision below reads the same state.
            Snapshot const copy = worker_.snapshot();
            takeRestart(copy, gameRunning);
            if (!drawDue(continuous, copy, gameRunning)) continue;
            if (!drawFrame(copy, gameRunning, continuous)) break;
        }
        return restart_;
    }

private:
    void handle(SDL_Event const& event) {
        ImGui_ImplSDL3_ProcessEvent(&event);
        framesOwed_ = framesAfterEvent;
        if (event.type == SDL_EVENT_QUIT || event.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) running_ = false;
        if (event.type == SDL_EVENT_WINDOW_FOCUS_GAINED) worker_.focusGained();
    }

    // Takes the events in; returns whether this frame is drawn continuously
    // (focused, busy, unattended or closing) rather than at the idle pace.
    bool waitForFrame() {
        SDL_WindowFlags const flags = SDL_GetWindowFlags(window_);
        bool const continuous = unattended_ || !running_ ||
                                (shown(flags) && ((flags & SDL_WINDOW_INPUT_FOCUS) || worker_.snapshot().busy()));
        SDL_Event event;
        if (continuous) {
            while (SDL_PollEvent(&event)) handle(event);
        } else {
            // Woken by the player at once; otherwise at the pace of an idle window.
            for (auto now = Clock::now(); running_ && now < wake_; now = Clock::now()) {
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(wake_ - now).count();
                if (!SDL_WaitEventTimeout(&event, static_cast<Sint32>(std::max<long long>(left, 1)))) break;
                handle(event);
                while (SDL_PollEvent(&event)) handle(event);
                if (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) break;
            }
        }
        wake_ = Clock::now() + idleFrame;
        return continuous;
    }

    // Whether the game started from here still runs; a start that failed is said.
    bool watchGame() {
        if (pid_ == 0) return false;
        GameWatch const watch = kes::watchGame(pid_);
        bool const gameRunning = watch == GameWatch::running;
        if (!gameRunning) pid_ = 0;
        if (watch == GameWatch::failed)
            worker_.error("Le jeu n’a pas pu démarrer correctement. Utilisez Réparer dans les paramètres.");
        return gameRunning;
    }

    // A launcher release installed meanwhile: the window closes to restart
    // into it once nothing runs (never in an unattended run).
    void takeRestart(Snapshot const& copy, bool gameRunning) {
        if (!gameRunning && !copy.busy() && !copy.restartPath.empty() && !unattended_) {
            restart_ = copy.restartPath;
            running_ = false;
        }
    }

    // Minimised or hidden, nothing is drawn; idle behind another window, only
    // what changed is; the closing frame always is (its capture).
    bool drawDue(bool continuous, Snapshot const& copy, bool gameRunning) {
        bool const drawn = continuous || (shown(SDL_GetWindowFlags(window_)) &&
                                          (framesOwed_ > 0 || copy != drawnState_ || gameRunning != gameWasRunning_));
        if (!drawn) return false;
        drawnState_ = copy;
        gameWasRunning_ = gameRunning;
        framesOwed_ = std::max(0, framesOwed_ - 1);
        return true;
    }

    // Draws and presents one frame, acting on what the player pressed in it;
    // false when it was the last.
    bool drawFrame(Snapshot const& copy, bool gameRunning, bool continuous) {
        ImGui_ImplSDLRenderer3_NewFrame();
        ImGui_ImplSDL3_NewFrame();
        ImGui::NewFrame();
        View const view{copy, gameRunning, options_.offline};
        Layout const layout = layoutFor(ImGui::GetIO().DisplaySize.x, ImGui::GetIO().DisplaySize.y);
        Frame const frame{layout, view, art_, options_, items_};
        bool const stale = backdrop_.stale();
        if (stale) backdropShapes(ImGui::GetBackgroundDrawList(), layout, art_);

        dispatch(leftColumn(frame), copy);
        if (panel_ != 0 && sidePanel(panel_, frame, settings_, window_)) panel_ = 0;
        bool const consentAsked = askConsent(frame);

        ImGui::Render();
        backdrop_.render(art_, ImGui::GetDrawData(), ImGui::GetBackgroundDrawList(), stale);
        drawLogo(renderer_, art_, layout);
        present(continuous);
        bool const more = running_ && (!unattended_ || frameCount_ < std::uint64_t(options_.frames));
        if (!options_.diagnostics.empty())
            updates::atomicJson(options_.diagnostics,
                                diagnosticsDocument(window_, renderer_, frame, frameCount_, statusLine(view),
                                                    utf8(client_.installationRoot()), consentAsked));
        ++frameCount_;
        return more;
    }

    // What the player pressed in the left column.
    void dispatch(LeftColumnInput const& input, Snapshot const& copy) {
        if (input.minimize) SDL_MinimizeWindow(window_);
        if (input.close) running_ = false;
        if (input.pause) worker_.pause();
        if (input.resume) worker_.start(true);
        if (input.news) panel_ = panel_ == 1 ? 0 : 1;
        if (input.settings) panel_ = panel_ == 2 ? 0 : 2;
        if (!input.primary) return;
        if (primaryInstalls(copy)) {
            worker_.start(true);
            return;
        }
        try {
            pid_ = launchGame(client_, reporter_, copy, preferences_.editor);
        } catch (std::exception const& failure) {
            worker_.error(updates::playerMessage(failure));
        }
    }

    // Asked beside the main screen only: an open panel covers its place, and
    // the settings hold the same choice. Returns whether it is on screen.
    bool askConsent(Frame const& frame) {
        if (preferences_.shareStatistics.has_value() || panel_ != 0) return false;
        switch (consentQuestion(frame)) {
        case ConsentAnswer::yes: settings_.share(true); break;
        case ConsentAnswer::no: settings_.share(false); break;
        case ConsentAnswer::page: settings_.openStatisticsPage(); break;
        case ConsentAnswer::none: break;
        }
        return true;
    }

    // The capture of the last frame, then the frame on screen.
    void present(bool continuous) {
        bool const last = !running_ || (unattended_ && frameCount_ >= std::uint64_t(options_.frames));
        if (!options_.capture.empty() && last) capture(renderer_, options_.capture);
        SDL_RenderPresent(renderer_);
        // A launcher release switched into is up once it has drawn a frame.
        if (frameCount_ == 1) client_.confirmLauncher(baseDirectory());
        if (continuous) SDL_Delay(16);
    }

    updates::Client& client_;
    Options const& options_;
    SDL_Window* const window_;
    SDL_Renderer* const renderer_;
    Art const& art_;
    Preferences const& preferences_;
    TaskWorker& worker_;
    statistics::Reporter& reporter_;
    SettingsPanel& settings_;
    Backdrop& backdrop_;
    bool const unattended_;

    Json items_ = Json::object();
    std::uint64_t frameCount_ = 1;
    std::int32_t pid_ = 0;
    int panel_ = 0;  // 0 none, 1 the news, 2 the settings
    bool running_ = true;
    fs::path restart_;
    Clock::time_point wake_{};
    int framesOwed_ = framesAfterEvent;
    Snapshot drawnState_{};
    bool gameWasRunning_ = false;
};

} // namespace

fs::path graphical(updates::Client& client, Options const& options) {
    Window shell(options.width, options.height);
    Art const art(shell.renderer(), shell.window());
    bool const unattended = options.frames > 0;

    Preferences preferences = loadPreferences(client.stateDirectory);
    // Before anything downloads: a download resumed at start is held to it too.
    if (options.limitRate < 0) updates::setDownloadLimit(limitBytes(preferences.downloadLimitOrNone()));
    TaskWorker worker(client, !options.noSelfUpdate && !unattended, options.offline,
                      std::chrono::seconds(options.pollSeconds));
    worker.begin();
    // Started instead of a launcher release that never came up.
    if (client.takeLauncherNotice()) worker.error(updates::launcherRefusal);

    // Unanswered reads as off: nothing is recorded or sent before the player says yes.
    statistics::Reporter reporter(client, preferences.sharing() && !options.offline && !unattended);
    std::string shortcutMessage;
    if (!unattended && !preferences.desktopShortcutCreated.value_or(false))
        shortcutMessage = createShortcut(preferences, client.stateDirectory, client.baseUrl);
    SettingsPanel settings(client, worker, preferences, reporter, options, std::move(shortcutMessage));
    Backdrop backdrop(shell.renderer());

    fs::path const restart =
        FrameLoop(client, options, shell, art, preferences, worker, reporter, settings, backdrop).run();
    // The player sees the window go at once, even while a move finishes its
    // safe step or a check is being cancelled below.
    SDL_HideWindow(shell.window());
    worker.close();
    return restart;
}

} // namespace kes

// graphical(): start-up and the frame loop, which calls one unit per part of
// the screen and draws only as often as the player can see it.
#include "shell.h"

#include "backdrop.h"
#include "diagnostics.h"
#include "game_launch.h"
#include "preferences_file.h"
#include "screen.h"
#include "settings_panel.h"
#include "telemetry.h"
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
std::int32_t launchGame(updates::Client& client, telemetry::Reporter& reporter, Snapshot const& state, bool editor) {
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

} // namespace

fs::path graphical(updates::Client& client, Options const& options) {
    Window shell(options.width, options.height);
    Art const art(shell.renderer(), shell.window());
    SDL_Window* const window = shell.window();
    SDL_Renderer* const renderer = shell.renderer();
    bool const unattended = options.frames > 0;

    Preferences preferences = loadPreferences(client.stateDirectory);
    // Before anything downloads: a download resumed at start is held to it too.
    if (options.limitRate < 0) updates::setDownloadLimit(limitBytes(preferences.downloadLimitOrNone()));
    TaskWorker worker(client, !options.noSelfUpdate && !unattended, options.offline, std::chrono::seconds(options.pollSeconds));
    worker.begin();
    // Started instead of a launcher release that never came up.
    if (client.takeLauncherNotice()) worker.error(updates::launcherRefusal);

    Json items = Json::object();
    // Unanswered reads as off: nothing is recorded or sent before the player says yes.
    telemetry::Reporter reporter(client, preferences.sharing() && !options.offline && !unattended);
    std::string shortcutMessage;
    if (!unattended && !preferences.desktopShortcutCreated.value_or(false))
        shortcutMessage = createShortcut(preferences, client.stateDirectory, client.baseUrl);
    SettingsPanel settings(worker, preferences, reporter, options, std::move(shortcutMessage));
    Backdrop backdrop(renderer);

    std::uint64_t frameCount = 1;
    std::int32_t pid = 0;
    int panel = 0;
    bool running = true;
    fs::path restart;
    Clock::time_point wake{};
    int framesOwed = framesAfterEvent;
    Snapshot drawnState{};
    bool gameWasRunning = false;

    auto const handle = [&](SDL_Event const& event) {
        ImGui_ImplSDL3_ProcessEvent(&event);
        framesOwed = framesAfterEvent;
        if (event.type == SDL_EVENT_QUIT || event.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) running = false;
        if (event.type == SDL_EVENT_WINDOW_FOCUS_GAINED) worker.focusGained();
    };

    while (true) {
        SDL_WindowFlags const flags = SDL_GetWindowFlags(window);
        bool const visible = shown(flags);
        bool const continuous =
            unattended || !running || (visible && ((flags & SDL_WINDOW_INPUT_FOCUS) || worker.snapshot().busy()));
        SDL_Event event;
        if (continuous) {
            while (SDL_PollEvent(&event)) handle(event);
        } else {
            // Woken by the player at once; otherwise at the pace of an idle window.
            for (auto now = Clock::now(); running && now < wake; now = Clock::now()) {
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
                if (!SDL_WaitEventTimeout(&event, static_cast<Sint32>(std::max<long long>(left, 1)))) break;
                handle(event);
                while (SDL_PollEvent(&event)) handle(event);
                if (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) break;
            }
        }
        wake = Clock::now() + idleFrame;

        bool gameRunning = false;
        if (pid != 0) {
            GameWatch const watch = watchGame(pid);
            gameRunning = watch == GameWatch::running;
            if (!gameRunning) pid = 0;
            if (watch == GameWatch::failed)
                worker.error("Le jeu n’a pas pu démarrer correctement. Utilisez Réparer dans les paramètres.");
        }
        reporter.tick();
        worker.tick(gameRunning);
        settings.collectFolderChoice();

        // One copy per frame: every decision below reads the same state.
        Snapshot const copy = worker.snapshot();
        if (!gameRunning && !copy.busy() && !copy.restartPath.empty() && !unattended) {
            restart = copy.restartPath;
            running = false;
        }
        // Minimised or hidden, nothing is drawn; idle behind another window, only
        // what changed is; the closing frame always is (its capture).
        bool const drawn =
            continuous ||
            (shown(SDL_GetWindowFlags(window)) &&
             (framesOwed > 0 || copy != drawnState || gameRunning != gameWasRunning));
        if (!drawn) continue;
        drawnState = copy;
        gameWasRunning = gameRunning;
        framesOwed = std::max(0, framesOwed - 1);

        ImGui_ImplSDLRenderer3_NewFrame();
        ImGui_ImplSDL3_NewFrame();
        ImGui::NewFrame();
        View const view{copy, gameRunning, options.offline};
        Layout const layout = layoutFor(ImGui::GetIO().DisplaySize.x, ImGui::GetIO().DisplaySize.y);
        Frame const frame{layout, view, art, options, items};
        bool const stale = backdrop.stale();
        if (stale) backdropShapes(ImGui::GetBackgroundDrawList(), layout, art);

        LeftColumnInput const input = leftColumn(frame);
        if (input.minimize) SDL_MinimizeWindow(window);
        if (input.close) running = false;
        if (input.pause) worker.pause();
        if (input.resume) worker.start(true);
        if (input.news) panel = panel == 1 ? 0 : 1;
        if (input.settings) panel = panel == 2 ? 0 : 2;
        if (input.primary) {
            if (primaryInstalls(copy)) {
                worker.start(true);
            } else {
                try {
                    pid = launchGame(client, reporter, copy, preferences.editor);
                } catch (std::exception const& failure) {
                    worker.error(failure.what());
                }
            }
        }
        if (panel != 0 && sidePanel(panel, frame, settings, window)) panel = 0;
        // Asked beside the main screen only: an open panel covers its place,
        // and the settings hold the same choice.
        bool const consentAsked = !preferences.shareStatistics.has_value() && panel == 0;
        if (consentAsked) {
            switch (consentQuestion(frame)) {
            case ConsentAnswer::yes: settings.share(true); break;
            case ConsentAnswer::no: settings.share(false); break;
            case ConsentAnswer::page: settings.openStatisticsPage(); break;
            case ConsentAnswer::none: break;
            }
        }

        ImGui::Render();
        backdrop.render(art, ImGui::GetDrawData(), ImGui::GetBackgroundDrawList(), stale);
        drawLogo(renderer, art, layout);

        if (!options.capture.empty() && (!running || (unattended && frameCount >= std::uint64_t(options.frames))))
            capture(renderer, options.capture);
        SDL_RenderPresent(renderer);
        // A launcher release switched into is up once it has drawn a frame.
        if (frameCount == 1) client.confirmLauncher(baseDirectory());
        if (continuous) SDL_Delay(16);
        bool const more = running && (!unattended || frameCount < std::uint64_t(options.frames));
        if (!options.diagnostics.empty())
            updates::atomicJson(options.diagnostics, diagnosticsDocument(window, renderer, frame, frameCount,
                                                                         statusLine(view),
                                                                         utf8(client.installationRoot()),
                                                                         consentAsked));
        ++frameCount;
        if (!more) break;
    }
    // The player sees the window go at once, even while a move finishes its
    // safe step or a check is being cancelled below.
    SDL_HideWindow(window);
    worker.close();
    return restart;
}

} // namespace kes

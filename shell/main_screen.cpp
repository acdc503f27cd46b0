// graphical(): start-up, the frame loop and the main screen.
#include "shell.h"

#include "diagnostics.h"
#include "game_launch.h"
#include "preferences.h"
#include "settings_panel.h"
#include "telemetry.h"
#include "ui_state.h"
#include "updater.h"
#include "window.h"

#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_sdlrenderer3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kes::updates::Json;

namespace kes {

namespace {

// Sizes derived from the window so the layout keeps its proportions.
struct Layout {
    float width, height, s, panelWidth, margin, contentWidth;
};

Layout layoutFor(ImVec2 display) {
    float const s = std::max(0.78f, std::min(display.y / 810.0f, display.x / 1440.0f));
    float const panelWidth = 410 * s;
    float const margin = 38 * s;
    return {display.x, display.y, s, panelWidth, margin, panelWidth - 2 * margin};
}

constexpr ImU32 rgba(int r, int g, int b, int a) { return IM_COL32(r, g, b, a); }
constexpr ImU32 cream = rgba(244, 234, 216, 255);
constexpr ImU32 gold = rgba(238, 198, 123, 255);

float textWidth(ImFont* font, float size, char const* text) {
    return font->CalcTextSizeA(size, FLT_MAX, 0, text).x;
}

char const* statusLine(bool gameRunning, bool busy, bool installing, Snapshot const& copy) {
    if (gameRunning) return "Aventure en cours";
    if (copy.paused) return "Téléchargement en pause";
    if (busy && installing) return "Installation en cours";
    if (busy) return "Recherche des mises à jour";
    if (!copy.installed) return "Prêt à installer";
    if (copy.current) return "Jeu à jour";
    if (copy.online) return "Mise à jour disponible";
    return "Jeu installé";
}

char const* primaryLabel(bool gameRunning, bool busy, Snapshot const& copy) {
    if (gameRunning) return "EN JEU";
    if (busy) return "PATIENCE…";
    if (copy.downloadPending) return "REPRENDRE";
    if (!copy.installed) return "INSTALLER";
    if (!copy.online) return "JOUER";
    if (!copy.current) return "METTRE À JOUR";
    return "JOUER";
}

// The game's child: still running, or ended in failure (signal or non-zero status).
enum class Watch { running, ended, failed };

Watch watchGame(std::int32_t pid) {
    int status = 0;
    pid_t const result = ::waitpid(pid, &status, WNOHANG);
    if (result == 0) return Watch::running;
    if (result == pid && (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))) return Watch::failed;
    return Watch::ended;
}

void background(Layout const& l, Art const& art) {
    ImDrawList* draw = ImGui::GetBackgroundDrawList();
    float const s = l.s;
    draw->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(l.panelWidth + 100 * s, l.height), rgba(4, 9, 17, 210),
                                  rgba(4, 9, 17, 0), rgba(4, 9, 17, 0), rgba(4, 9, 17, 230));
    draw->AddRectFilledMultiColor(ImVec2(0, l.height - 120 * s), ImVec2(l.width, l.height), rgba(0, 0, 0, 0),
                                  rgba(0, 0, 0, 0), rgba(4, 8, 15, 160), rgba(4, 8, 15, 160));
    char const* title = "KESTRANE";
    float const titleSize = std::min(56 * s, 56 * l.contentWidth / textWidth(art.titleFont, 56, title));
    draw->AddText(art.titleFont, titleSize,
                  ImVec2((l.panelWidth - textWidth(art.titleFont, titleSize, title)) / 2, 139 * s), gold, title);
    char const* subtitle = "VEXMORIA";
    draw->AddText(art.bodyFont, 12 * s,
                  ImVec2((l.panelWidth - textWidth(art.bodyFont, 12 * s, subtitle)) / 2, 205 * s),
                  rgba(244, 234, 216, 255), subtitle);
    draw->AddLine(ImVec2(l.margin, 238 * s), ImVec2(l.panelWidth - l.margin, 238 * s), rgba(198, 151, 75, 100), s);
}

// A 40 × 30 button of the window's own frame; returns true when pressed.
bool frameButton(char const* id, ImVec2 at, Json& items, char const* name) {
    ImGui::SetCursorPos(at);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.02f, 0.04f, 0.07f, 0.65f));
    bool const pressed = ImGui::Button(id, ImVec2(40, 30));
    ImGui::PopStyleColor();
    recordItem(items, name);
    return pressed;
}

void newsIcon(ImDrawList* draw, ImVec2 c, float s) {
    draw->AddRect(ImVec2(c.x - 8 * s, c.y - 11 * s), ImVec2(c.x + 8 * s, c.y + 11 * s), cream, 1, 0, s);
    for (float dy : {-5.0f, 0.0f, 5.0f})
        draw->AddLine(ImVec2(c.x - 4 * s, c.y + dy * s), ImVec2(c.x + 4 * s, c.y + dy * s), cream, s);
}

void settingsIcon(ImDrawList* draw, ImVec2 c, float s) {
    draw->AddCircle(c, 7 * s, cream, 24, s);
    draw->AddCircle(c, 2 * s, cream, 16, s);
    for (int i = 0; i < 8; ++i) {
        float const a = static_cast<float>(i) * std::numbers::pi_v<float> / 4;
        ImVec2 const d(std::cos(a), std::sin(a));
        draw->AddLine(ImVec2(c.x + d.x * 8 * s, c.y + d.y * 8 * s), ImVec2(c.x + d.x * 12 * s, c.y + d.y * 12 * s),
                      cream, s);
    }
}

// A tab of the left column; returns true when pressed.
bool tab(char const* id, char const* caption, float y, Layout const& l, Art const& art, Json& items,
         char const* name, void (*icon)(ImDrawList*, ImVec2, float)) {
    float const s = l.s;
    ImGui::SetCursorPos(ImVec2(l.margin, y * s));
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.70f, 0.53f, 0.26f, 0.14f));
    bool const pressed = ImGui::Button(id, ImVec2(l.contentWidth, 42 * s));
    ImGui::PopStyleColor(2);
    recordItem(items, name);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    icon(draw, ImVec2(l.margin + 18 * s, (y + 21) * s), s);
    draw->AddText(art.titleFont, 18 * s, ImVec2(l.margin + 48 * s, (y + 10) * s), cream, caption);
    return pressed;
}

void primaryDecoration(Layout const& l, Art const& art, char const* label, bool hovered, bool focused) {
    float const s = l.s;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImVec2 const p0 = ImGui::GetItemRectMin(), p1 = ImGui::GetItemRectMax();
    ImU32 const top = hovered ? rgba(255, 224, 153, 255) : rgba(242, 206, 135, 255);
    ImU32 const bottom = rgba(163, 114, 40, 255);
    draw->AddRectFilledMultiColor(p0, p1, top, top, bottom, bottom);
    draw->AddRect(p0, p1, gold, 5 * s, 0, focused ? 3 * s : 1.5f * s);
    for (int i = 3; i <= 69; i += 3)
        draw->AddLine(ImVec2(p0.x + 3 * s, p0.y + static_cast<float>(i) * s),
                      ImVec2(p1.x - 3 * s, p0.y + static_cast<float>(i) * s), rgba(255, 240, 180, i % 2 ? 20 : 9),
                      0.5f * s);
    float const size = std::string_view(label).size() > 10 ? 25 * s : 34 * s;
    float const x = p0.x + (l.contentWidth - textWidth(art.titleFont, size, label)) / 2 + 12 * s;
    float const y = p0.y + (76 * s - size) / 2 - 2 * s;
    draw->AddText(art.titleFont, size, ImVec2(x, y), rgba(30, 23, 10, 255), label);
    draw->AddTriangleFilled(ImVec2(p0.x + 23 * s, p0.y + 26 * s), ImVec2(p0.x + 23 * s, p0.y + 50 * s),
                            ImVec2(p0.x + 40 * s, p0.y + 38 * s), rgba(49, 34, 11, 255));
}

void newsPanel() {
    ImGui::SeparatorText("VEXMORIA");
    ImGui::TextWrapped("%s", "Choisissez l’île flottante ou le Vantrel dans l’atelier gameplay. Le changement de "
                             "décor conserve le combat et votre progression.");
    ImGui::Spacing();
    ImGui::TextWrapped("%s", "L’atelier permet de modifier les unités, compétences, vagues et règles du combat "
                             "pendant vos essais.");
    ImGui::SeparatorText("NOUVEAU LANCEUR");
    ImGui::TextWrapped("%s", "Le lanceur se met à jour automatiquement. Les téléchargements sont vérifiés et votre "
                             "sauvegarde reste indépendante des versions du jeu.");
}

// The source rectangle that makes the illustration fill the window without distortion.
SDL_FRect cover(Art const& art, float w, float h) {
    float const iw = static_cast<float>(art.illustrationWidth), ih = static_cast<float>(art.illustrationHeight);
    float const a = iw / ih, r = w / h;
    if (a > r) {
        float const u = (1 - r / a) / 2;
        return {iw * u, 0, (1 - 2 * u) * iw, ih};
    }
    float const v = (1 - a / r) / 2;
    return {0, ih * v, iw, (1 - 2 * v) * ih};
}

Json diagnosticsDocument(SDL_Window* window, SDL_Renderer* renderer, updates::Client const& client,
                         Snapshot const& copy, bool busy, std::uint64_t frame, char const* status, Art const& art,
                         Json const& items) {
    char const* rendererName = SDL_GetRendererName(renderer);
    return Json{{"borderless", (SDL_GetWindowFlags(window) & SDL_WINDOW_BORDERLESS) != 0},
                {"busy", busy},
                {"downloadPending", copy.downloadPending},
                {"frames", frame},
                {"gameCommit", copy.gameCommit},
                {"installationDirectory", utf8(client.installationRoot())},
                {"items", items.is_object() ? items : Json::object()},
                {"latestCommit", copy.latestCommit},
                {"online", copy.online},
                {"paused", copy.paused},
                {"progress", {{"done", copy.done}, {"total", copy.total}}},
                {"renderer", rendererName ? rendererName : ""},
                {"sdlError", SDL_GetError()},
                {"status", status},
                {"textureSize", {art.illustrationWidth, art.illustrationHeight}},
                {"windowId", SDL_GetWindowID(window)}};
}

} // namespace

fs::path graphical(updates::Client& client, Options const& options) {
    Window shell(options.width, options.height);
    Art const art(shell.renderer(), shell.window());
    SDL_Window* const window = shell.window();
    SDL_Renderer* const renderer = shell.renderer();

    UI ui(client, !options.noSelfUpdate && options.frames == 0);
    ui.refresh();
    Json const pending = client.pending();
    if (!emptyDocument(pending)) {
        std::lock_guard lock(ui.mutex);
        ui.state.downloadPending = true;
        ui.state.paused = pending.value("paused", false);
        ui.state.done = pending.value("done", std::uint64_t{0});
        ui.state.total = pending.value("total", std::uint64_t{0});
        ui.state.status = ui.state.paused ? "Téléchargement en pause." : "Reprise du téléchargement…";
    }
    if (options.offline) {
        std::lock_guard lock(ui.mutex);
        ui.state.status = ui.state.installed ? "Votre version installée reste accessible hors connexion."
                                             : "Connectez-vous pour installer le jeu.";
    } else if (!ui.snapshot().paused) {
        ui.start(ui.snapshot().downloadPending);
    }

    Json items = Json::object();
    Preferences preferences = loadPreferences(client.stateDirectory);
    bool const unattended = options.frames > 0;
    telemetry::Reporter reporter(client, preferences.shareStatistics && !options.offline && !unattended);
    std::string shortcutMessage;
    if (!unattended && !preferences.document.value("desktopShortcutCreated", false))
        shortcutMessage = createShortcut(preferences, client.stateDirectory);
    SettingsPanel settings(ui, preferences, reporter, options, std::move(shortcutMessage));

    auto const poll = std::chrono::seconds(options.pollSeconds);
    Clock::time_point nextCheck = Clock::now() + poll;
    std::uint64_t frameCount = 1;
    std::int32_t pid = 0;
    int panel = 0;
    bool running = true;
    fs::path restart;

    while (true) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            ImGui_ImplSDL3_ProcessEvent(&event);
            if (event.type == SDL_EVENT_QUIT || event.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) running = false;
            if (event.type == SDL_EVENT_WINDOW_FOCUS_GAINED) nextCheck = Clock::now();
        }
        ImGui_ImplSDLRenderer3_NewFrame();
        ImGui_ImplSDL3_NewFrame();
        ImGui::NewFrame();

        Snapshot const copy = ui.snapshot();
        bool const busy = ui.busy;
        bool const installing = ui.installing;

        bool gameRunning = false;
        if (pid != 0) {
            Watch const watch = watchGame(pid);
            gameRunning = watch == Watch::running;
            if (!gameRunning) pid = 0;
            if (watch == Watch::failed) {
                ui.error("Le jeu n’a pas pu démarrer correctement. Utilisez Réparer dans les paramètres.");
                // A check overdue after a long session would replace the message in the next frame.
                nextCheck = std::max(nextCheck, Clock::now() + poll);
            }
        }
        reporter.tick();

        if (!gameRunning && !busy && !options.offline && !copy.downloadPending && copy.restartPath.empty() &&
            Clock::now() >= nextCheck) {
            ui.start(false);
            nextCheck = Clock::now() + poll;
        }

        settings.collectFolderChoice();

        bool const uiLocked = gameRunning || busy;
        if (!uiLocked && !copy.restartPath.empty() && options.frames == 0) {
            restart = copy.restartPath;
            running = false;
        }

        Layout const l = layoutFor(ImGui::GetIO().DisplaySize);
        float const s = l.s;
        background(l, art);

        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(l.width, l.height));
        ImGui::Begin("Kestrane", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                         ImGuiWindowFlags_NoSavedSettings);
        ImGui::SetWindowFontScale(s);
        ImDrawList* draw = ImGui::GetWindowDrawList();

        if (frameButton("##minimize", ImVec2(l.width - 94, 8), items, "minimize")) SDL_MinimizeWindow(window);
        ImVec2 at = ImGui::GetItemRectMin();
        draw->AddLine(ImVec2(at.x + 13, at.y + 17), ImVec2(at.x + 27, at.y + 17), cream, 1.7f);
        if (frameButton("##close-window", ImVec2(l.width - 50, 8), items, "close-window")) running = false;
        at = ImGui::GetItemRectMin();
        draw->AddLine(ImVec2(at.x + 15, at.y + 10), ImVec2(at.x + 25, at.y + 20), cream, 1.7f);
        draw->AddLine(ImVec2(at.x + 25, at.y + 10), ImVec2(at.x + 15, at.y + 20), cream, 1.7f);

        char const* status = statusLine(gameRunning, busy, installing, copy);
        ImGui::SetCursorPos(ImVec2(l.margin + 20 * s, 260 * s));
        ImGui::TextUnformatted(status);
        ImU32 const dot = copy.error ? rgba(242, 146, 105, 255) : copy.installed ? rgba(116, 233, 163, 255) : gold;
        draw->AddCircleFilled(ImVec2(l.margin + 5 * s, 270 * s), 4 * s, dot, 20);

        ImGui::SetCursorPos(ImVec2(l.margin, 305 * s));
        ImGui::BeginDisabled(uiLocked || (options.offline && !copy.installed));
        bool const pressed = ImGui::Button("##primary", ImVec2(l.contentWidth, 76 * s));
        bool const hovered = ImGui::IsItemHovered();
        bool const focused = ImGui::IsItemFocused();
        ImGui::EndDisabled();
        recordItem(items, "play");
        primaryDecoration(l, art, primaryLabel(gameRunning, busy, copy), hovered, focused);

        if (pressed) {
            if (copy.downloadPending || !copy.installed || (copy.online && !copy.current)) {
                ui.start(true);
            } else {
                try {
                    std::string const session = reporter.launch(copy.gameCommit);
                    Json const game = client.installed();
                    Json const capabilities = game.value("capabilities", Json::array());
                    bool const statistics =
                        std::find(capabilities.begin(), capabilities.end(), "rendering-statistics-v1") !=
                        capabilities.end();
                    pid = play(client, preferences.editor, statistics ? reporter.reportPath(session) : fs::path());
                } catch (std::exception const& failure) {
                    ui.error(failure.what());
                }
            }
        }

        bool const progressShown = (busy && (installing || copy.total > 0)) || copy.downloadPending;
        if (progressShown) {
            ImGui::SetCursorPos(ImVec2(l.margin, 397 * s));
            float const fraction =
                copy.total == 0 ? 0.0f : static_cast<float>(static_cast<double>(copy.done) / copy.total);
            ImGui::ProgressBar(fraction, ImVec2(l.contentWidth, 5 * s), "");
            ImGui::SetCursorPos(ImVec2(l.margin, 410 * s));
            if (copy.total == 0) ImGui::TextUnformatted("Connexion au serveur…");
            else ImGui::Text("%.0f / %.0f Mio", copy.done / 1048576.0, copy.total / 1048576.0);
            if (busy && installing) {
                ImGui::SameLine();
                if (ImGui::SmallButton("Pause")) {
                    ui.pauseRequested = true;
                    ui.cancel = true;
                }
                recordItem(items, "pause");
            }
        }

        if (tab("##news", "ACTUALITÉS", progressShown ? 452 : 416, l, art, items, "news", newsIcon))
            panel = panel == 1 ? 0 : 1;
        if (tab("##settings", "PARAMÈTRES", progressShown ? 497 : 466, l, art, items, "settings", settingsIcon))
            panel = panel == 2 ? 0 : 2;

        ImGui::SetCursorPos(ImVec2(l.margin, (progressShown ? 548 : 520) * s));
        ImGui::PushTextWrapPos(l.panelWidth - l.margin);
        ImGui::TextUnformatted(copy.status.c_str());
        ImGui::PopTextWrapPos();

        if (!busy && !copy.error && !progressShown) {
            draw->AddText(art.bodyFont, 13 * s, ImVec2(l.margin, l.height - 155 * s), gold, "DERNIÈRES NOUVELLES");
            draw->AddText(art.titleFont, 21 * s, ImVec2(l.margin, l.height - 124 * s), cream,
                          "Deux arènes, un même défi.");
            draw->AddText(art.bodyFont, 15 * s, ImVec2(l.margin, l.height - 88 * s), rgba(179, 179, 179, 255),
                          "L’île flottante et le Vantrel.");
        }

        ImGui::SetCursorPos(ImVec2(l.margin, l.height - 52 * s));
        ImGui::TextDisabled("Lanceur %s", version);
        ImGui::End();

        {
            char const* server = options.offline ? "Hors connexion"
                                 : copy.online   ? "Serveur en ligne"
                                 : busy          ? "Connexion…"
                                                 : "Serveur indisponible";
            ImDrawList* front = ImGui::GetForegroundDrawList();
            float const x = l.width - 30 * s - textWidth(art.bodyFont, 14 * s, server);
            front->AddText(art.bodyFont, 14 * s, ImVec2(x, l.height - 37 * s), cream, server);
            front->AddCircleFilled(ImVec2(x - 14 * s, l.height - 28 * s), 4 * s,
                                   copy.online ? rgba(113, 235, 163, 255) : rgba(179, 179, 179, 255), 20);
        }

        if (panel != 0) {
            ImGui::SetNextWindowPos(ImVec2(l.panelWidth + 15 * s, 50 * s));
            ImGui::SetNextWindowSize(ImVec2(std::min(l.width - l.panelWidth - 25 * s, 570 * s), l.height - 100 * s));
            ImGui::Begin(panel == 1 ? "Actualités" : "Paramètres", nullptr,
                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                             ImGuiWindowFlags_NoSavedSettings);
            ImGui::SetWindowFontScale(s);
            if (panel == 1) newsPanel();
            else settings.draw(window, copy, uiLocked, items);
            ImGui::Spacing();
            if (ImGui::Button("Fermer")) panel = 0;
            recordItem(items, "close-panel");
            ImGui::End();
        }

        ImGui::Render();
        SDL_SetRenderDrawColor(renderer, 5, 9, 16, 255);
        SDL_RenderClear(renderer);
        SDL_FRect const source = cover(art, l.width, l.height);
        if (!SDL_RenderTexture(renderer, art.illustration, &source, nullptr)) throw std::runtime_error(SDL_GetError());
        ImGui_ImplSDLRenderer3_RenderDrawData(ImGui::GetDrawData(), renderer);
        {
            // The logo is placed in window coordinates, like ImGui's geometry.
            float scaleX = 1, scaleY = 1;
            SDL_GetRenderScale(renderer, &scaleX, &scaleY);
            ImVec2 const density = ImGui::GetIO().DisplayFramebufferScale;
            SDL_SetRenderScale(renderer, density.x, density.y);
            SDL_FRect const square{(l.panelWidth - 128 * s) / 2, 19 * s, 128 * s, 128 * s};
            SDL_RenderTexture(renderer, art.logo, nullptr, &square);
            SDL_SetRenderScale(renderer, scaleX, scaleY);
        }

        if (!options.capture.empty() && (!running || (options.frames > 0 && frameCount >= std::uint64_t(options.frames))))
            capture(renderer, options.capture);
        SDL_RenderPresent(renderer);
        SDL_Delay(16);
        bool const more = running && (options.frames == 0 || frameCount < std::uint64_t(options.frames));
        if (!options.diagnostics.empty())
            updates::atomicJson(options.diagnostics,
                                diagnosticsDocument(window, renderer, client, copy, busy, frameCount, status, art, items));
        ++frameCount;
        if (!more) break;
    }
    return restart;
}

} // namespace kes

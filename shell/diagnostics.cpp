/*
 * Turns one frame of the window into output another program can read. Drawing code calls
 * recordItem straight after each widget, which fills the collection the Frame refers to;
 * diagnosticsDocument then copies that collection beside the state, so it belongs after the
 * drawing. The capture is independent of both and reads pixels back from the renderer.
 */
#include "diagnostics.h"

#include "screen.h"
#include "utf8.h"
#include "window.h"

#include <imgui.h>
#include <stb/stb_image_write.h>

#include <stdexcept>

namespace kes {

void recordItem(updates::Json& items, char const* name) {
    ImVec2 const min = ImGui::GetItemRectMin();
    ImVec2 const max = ImGui::GetItemRectMax();
    if (!items.is_object()) items = updates::Json::object();
    // Corners become a position and a size: min (40, 305) and max (340, 381) are stored as [40,
    // 305, 300, 76].
    items[name] = {min.x, min.y, max.x - min.x, max.y - min.y};
}

// Call it after the frame is drawn and before it is presented, since the back buffer's content is
// undefined afterwards.
void capture(SDL_Renderer* renderer, std::filesystem::path const& file) {
    SDL_Surface* read = SDL_RenderReadPixels(renderer, nullptr);
    if (!read) throw std::runtime_error(SDL_GetError());
    // The PNG writer expects bytes in R, G, B, A order, whereas the renderer reads back in a
    // format of its own choosing.
    SDL_Surface* rgba = SDL_ConvertSurface(read, SDL_PIXELFORMAT_RGBA32);
    SDL_DestroySurface(read);
    if (!rgba) throw std::runtime_error(SDL_GetError());
    int written = 0;
    // Creating the folders can throw and the surface is a bare pointer, so it is released here
    // before the error goes on.
    try {
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
        written = stbi_write_png(utf8(file).c_str(), rgba->w, rgba->h, 4, rgba->pixels, rgba->pitch);
    } catch (...) {
        SDL_DestroySurface(rgba);
        throw;
    }
    SDL_DestroySurface(rgba);
    if (!written) throw std::runtime_error("Capture du lanceur impossible.");
}

namespace {

char const* lookName(PrimaryLook look) {
    switch (look) {
    case PrimaryLook::ready: return "ready";
    case PrimaryLook::busy: return "busy";
    case PrimaryLook::inert: return "inert";
    }
    return "";
}

} // namespace

updates::Json diagnosticsDocument(SDL_Window* window, SDL_Renderer* renderer, Frame const& frame,
                                  std::uint64_t frameCount, char const* status, std::string const& installationDirectory,
                                  bool consentAsked) {
    // The label, look and server text below come from the same functions the screen draws with, so
    // document and picture agree.
    Snapshot const& state = frame.view.state;
    char const* rendererName = SDL_GetRendererName(renderer);
    return updates::Json{{"borderless", (SDL_GetWindowFlags(window) & SDL_WINDOW_BORDERLESS) != 0},
                         {"busy", state.busy()},
                         {"consentAsked", consentAsked},
                         {"downloadPending", state.downloadPending},
                         {"frames", frameCount},
                         {"gameCommit", state.gameCommit},
                         {"installationDirectory", installationDirectory},
                         {"items", frame.items.is_object() ? frame.items : updates::Json::object()},
                         {"latestCommit", state.latestCommit},
                         {"message", state.status},
                         {"online", state.online},
                         {"paused", state.paused},
                         {"primary", {{"label", primaryLabel(frame.view)}, {"look", lookName(primaryLook(frame.view))}}},
                         {"progress", {{"done", state.done}, {"total", state.total}, {"detail", state.transferDetail}}},
                         {"renderer", rendererName ? rendererName : ""},
                         {"sdlError", SDL_GetError()},
                         {"server", serverText(frame.view)},
                         {"status", status},
                         {"textureSize", {frame.art.illustrationWidth, frame.art.illustrationHeight}},
                         {"windowId", SDL_GetWindowID(window)}};
}

} // namespace kes

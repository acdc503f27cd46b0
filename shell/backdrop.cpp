#include "backdrop.h"

#include "view.h"
#include "window.h"

#include <imgui.h>
#include <imgui_impl_sdlrenderer3.h>

#include <stdexcept>

namespace kes {

namespace {

[[noreturn]] void sdlFailure() { throw std::runtime_error(SDL_GetError()); }

// `data` with only the lists for which `keep` holds; textures are updated by whichever part is drawn first.
template <typename Keep>
ImDrawData part(ImDrawData const* data, Keep keep) {
    ImDrawData result = *data;
    result.CmdLists.clear();
    result.TotalVtxCount = result.TotalIdxCount = 0;
    for (ImDrawList* list : data->CmdLists) {
        if (!keep(list)) continue;
        result.CmdLists.push_back(list);
        result.TotalVtxCount += list->VtxBuffer.Size;
        result.TotalIdxCount += list->IdxBuffer.Size;
    }
    result.CmdListsCount = result.CmdLists.Size;
    return result;
}

} // namespace

bool Backdrop::stale() {
    SDL_GetCurrentRenderOutputSize(renderer_, &pendingWidth_, &pendingHeight_);
    return !texture_ || pendingWidth_ != width_ || pendingHeight_ != height_;
}

void Backdrop::remake(Art const& art, ImDrawData* data, ImDrawList* shapes, int width, int height) {
    texture_.reset(SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, width, height));
    if (!texture_) sdlFailure();
    SDL_SetTextureBlendMode(texture_.get(), SDL_BLENDMODE_NONE);
    if (!SDL_SetRenderTarget(renderer_, texture_.get())) sdlFailure();
    SDL_SetRenderDrawColor(renderer_, 5, 9, 16, 255);
    SDL_RenderClear(renderer_);
    Crop const crop = cover(static_cast<float>(art.illustrationWidth), static_cast<float>(art.illustrationHeight),
                            static_cast<float>(width), static_cast<float>(height));
    SDL_FRect const source{crop.x, crop.y, crop.w, crop.h};
    bool const drawn = SDL_RenderTexture(renderer_, art.illustration, &source, nullptr);
    ImDrawData background = part(data, [shapes](ImDrawList* list) { return list == shapes; });
    if (drawn) ImGui_ImplSDLRenderer3_RenderDrawData(&background, renderer_);
    SDL_SetRenderTarget(renderer_, nullptr);
    if (!drawn) sdlFailure();
    width_ = width;
    height_ = height;
}

void Backdrop::render(Art const& art, ImDrawData* data, ImDrawList* shapes, bool stale) {
    if (stale) remake(art, data, shapes, pendingWidth_, pendingHeight_);
    // The opaque backdrop covers the whole target: no clear needed beneath it.
    if (!SDL_RenderTexture(renderer_, texture_.get(), nullptr, nullptr)) sdlFailure();
    ImDrawData rest = part(data, [shapes](ImDrawList* list) { return list != shapes; });
    ImGui_ImplSDLRenderer3_RenderDrawData(&rest, renderer_);
}

} // namespace kes

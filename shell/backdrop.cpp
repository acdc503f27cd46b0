#include "backdrop.h"

#include "view.h"
#include "window.h"

#include <imgui.h>
#include <imgui_impl_sdlrenderer3.h>
#include <stb/stb_image.h>

#include <chrono>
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
    int width = 0, height = 0;
    SDL_GetCurrentRenderOutputSize(renderer_, &width, &height);
    if (!texture_) {
        pendingWidth_ = width;
        pendingHeight_ = height;
        return true;
    }
    if (width == width_ && height == height_) return false;
    // While the player drags an edge the old backdrop is stretched; it is
    // remade once the size has settled, not for every step of the drag.
    auto const now = std::chrono::steady_clock::now();
    if (width != pendingWidth_ || height != pendingHeight_) {
        pendingWidth_ = width;
        pendingHeight_ = height;
        resized_ = now;
        return false;
    }
    return now - resized_ >= settle;
}

void Backdrop::remake(Art const& art, ImDrawData* data, ImDrawList* shapes, int width, int height) {
    // The crop is scaled on the processor from the decoded picture, which is
    // freed at once: only a texture of the window's size stays.
    std::unique_ptr<SDL_Texture, DestroyTexture> picture;
    {
        std::unique_ptr<unsigned char, void (*)(void*)> pixels(art.decodeIllustration(), stbi_image_free);
        std::unique_ptr<SDL_Surface, void (*)(SDL_Surface*)> source(
            SDL_CreateSurfaceFrom(art.illustrationWidth, art.illustrationHeight, SDL_PIXELFORMAT_RGBA32, pixels.get(),
                                  art.illustrationWidth * 4),
            SDL_DestroySurface);
        std::unique_ptr<SDL_Surface, void (*)(SDL_Surface*)> scaled(
            SDL_CreateSurface(width, height, SDL_PIXELFORMAT_RGBA32), SDL_DestroySurface);
        if (!source || !scaled) sdlFailure();
        Crop const crop = cover(static_cast<float>(art.illustrationWidth),
                                static_cast<float>(art.illustrationHeight), static_cast<float>(width),
                                static_cast<float>(height));
        SDL_Rect const from{static_cast<int>(crop.x + 0.5f), static_cast<int>(crop.y + 0.5f),
                            static_cast<int>(crop.w + 0.5f), static_cast<int>(crop.h + 0.5f)};
        if (!SDL_BlitSurfaceScaled(source.get(), &from, scaled.get(), nullptr, SDL_SCALEMODE_LINEAR)) sdlFailure();
        picture.reset(SDL_CreateTextureFromSurface(renderer_, scaled.get()));
        if (!picture) sdlFailure();
    }
    texture_.reset(SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, width, height));
    if (!texture_) sdlFailure();
    SDL_SetTextureBlendMode(texture_.get(), SDL_BLENDMODE_NONE);
    // Copied pixel for pixel: the cheapest sampling is exact here.
    SDL_SetTextureScaleMode(texture_.get(), SDL_SCALEMODE_NEAREST);
    if (!SDL_SetRenderTarget(renderer_, texture_.get())) sdlFailure();
    bool const drawn = SDL_RenderTexture(renderer_, picture.get(), nullptr, nullptr);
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

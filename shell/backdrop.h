// What depends only on the window's size (the illustration cropped to cover
// it, the shades, the title and its rule) drawn once per size into a texture,
// so that a frame costs one copy of it instead of scaling the illustration.
#pragma once

#include <SDL3/SDL.h>

#include <chrono>
#include <memory>

struct ImDrawData;
struct ImDrawList;

namespace kes {

struct Art;

class Backdrop {
public:
    explicit Backdrop(SDL_Renderer* renderer) : renderer_(renderer) {}

    // True when the texture does not match the renderer's output: the frame
    // must then put the shapes into `shapes` (ImGui's background list) and
    // pass `stale` on to render.
    bool stale();
    // Draws the target: the backdrop (remade from the illustration and
    // `shapes` when stale), then the rest of `data`. Throws SDL's error text.
    void render(Art const& art, ImDrawData* data, ImDrawList* shapes, bool stale);

private:
    struct DestroyTexture {
        void operator()(SDL_Texture* texture) const { SDL_DestroyTexture(texture); }
    };
    void remake(Art const& art, ImDrawData* data, ImDrawList* shapes, int width, int height);

    SDL_Renderer* renderer_;
    std::unique_ptr<SDL_Texture, DestroyTexture> texture_;
    int width_ = 0;
    int height_ = 0;
    int pendingWidth_ = 0;
    int pendingHeight_ = 0;
    std::chrono::steady_clock::time_point resized_{};
    static constexpr std::chrono::milliseconds settle{200};
};

} // namespace kes

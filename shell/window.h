// The window, its renderer and Dear ImGui, and the artwork and fonts drawn in it.
#pragma once

#include <SDL3/SDL.h>

#include <filesystem>
#include <memory>
#include <vector>

struct ImFont;

namespace kes {

// SDL video, the borderless window, the renderer with vsync and Dear ImGui
// with its back ends and the launcher's style. Torn down in reverse order of
// creation; a constructor that throws releases what it made.
class Window {
public:
    Window(int width, int height);
    Window(Window const&) = delete;
    Window& operator=(Window const&) = delete;
    ~Window();

    SDL_Window* window() const { return window_.get(); }
    SDL_Renderer* renderer() const { return renderer_.get(); }

private:
    struct SdlQuit {
        void operator()(bool*) const { SDL_Quit(); }
    };
    struct DestroyWindow {
        void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
    };
    struct DestroyRenderer {
        void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
    };
    struct ImGuiShutdown {
        void operator()(bool*) const;
    };
    std::unique_ptr<bool, SdlQuit> video_;
    std::unique_ptr<SDL_Window, DestroyWindow> window_;
    std::unique_ptr<SDL_Renderer, DestroyRenderer> renderer_;
    std::unique_ptr<bool, ImGuiShutdown> imgui_;
};

// The illustration, the logo and the two fonts, read from the executable's
// folder. Must be destroyed before the ImGui context: the atlas reads the font
// bytes kept here.
struct Art {
    Art(SDL_Renderer* renderer, SDL_Window* window);
    Art(Art const&) = delete;
    Art& operator=(Art const&) = delete;
    ~Art();

    // The whole file; throws "Ressource du lanceur absente : PATH" when it
    // cannot be opened.
    static std::vector<unsigned char> read(std::filesystem::path const& file);
    // The illustration's RGBA pixels (the caller frees them with
    // stbi_image_free); throws "Illustration du lanceur invalide." when they
    // do not decode.
    unsigned char* decodeIllustration() const;

    // The illustration stays compressed: only its crop at the window's size
    // becomes a texture (see Backdrop), which keeps a full-size copy out of memory.
    std::vector<unsigned char> illustration;
    SDL_Texture* logo = nullptr;
    int illustrationWidth = 0;
    int illustrationHeight = 0;
    std::vector<unsigned char> sansData;
    std::vector<unsigned char> serifData;
    ImFont* bodyFont = nullptr;
    ImFont* titleFont = nullptr;
};

// Makes the borderless window draggable by its top band and resizable by its edges.
SDL_HitTestResult SDLCALL windowHitTest(SDL_Window* window, SDL_Point const* point, void* data);

} // namespace kes

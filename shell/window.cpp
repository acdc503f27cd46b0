#include "window.h"

#include "application_icon.h"
#include "options.h"
#include "utf8.h"
#include "shell.h"

#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_sdlrenderer3.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace kes {

namespace {

[[noreturn]] void sdlFailure() { throw std::runtime_error(SDL_GetError()); }

// Latin, Greek and Cyrillic; general punctuation (typographic apostrophe,
// dashes, ellipsis); arrows. Zero-terminated inclusive pairs.
constexpr ImWchar glyphRanges[] = {0x0020, 0x052F, 0x2000, 0x206F, 0x2190, 0x21FF, 0};

void applyStyle() {
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowPadding = ImVec2(24, 22);
    style.FramePadding = ImVec2(12, 8);
    style.FrameRounding = 4;
    style.ItemSpacing = ImVec2(10, 12);
    style.Colors[ImGuiCol_WindowBg] = ImVec4(0.025f, 0.037f, 0.06f, 0.97f);
    style.Colors[ImGuiCol_Button] = ImVec4(0.22f, 0.19f, 0.12f, 1.00f);
    style.Colors[ImGuiCol_ButtonHovered] = ImVec4(0.36f, 0.29f, 0.16f, 1.00f);
    style.Colors[ImGuiCol_CheckMark] = ImVec4(0.94f, 0.75f, 0.40f, 1.00f);
    style.Colors[ImGuiCol_PlotHistogram] = ImVec4(0.94f, 0.75f, 0.40f, 1.00f);
}

// Decodes a PNG into a linearly filtered texture; `invalid` when it does not decode.
SDL_Texture* texture(SDL_Renderer* renderer, std::vector<unsigned char> const& png, char const* invalid,
                     int* width = nullptr, int* height = nullptr) {
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
    if (!pixels) throw std::runtime_error(invalid);
    if (width) *width = w;
    if (height) *height = h;
    SDL_Texture* result = nullptr;
    if (SDL_Surface* surface = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_RGBA32, pixels, w * 4)) {
        result = SDL_CreateTextureFromSurface(renderer, surface);
        SDL_DestroySurface(surface);
    }
    stbi_image_free(pixels);
    if (!result) sdlFailure();
    SDL_SetTextureScaleMode(result, SDL_SCALEMODE_LINEAR);
    return result;
}

// Without a graphics device OpenGL is drawn by the processor too (Mesa's
// llvmpipe), at three times the cost of SDL's own drawing for this window and
// with a compiler of some 60 MiB loaded; a driver the player names wins.
bool drawnByProcessor() {
    if (SDL_GetHint(SDL_HINT_RENDER_DRIVER)) return false;
    if (char const* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE"); forced && *forced && std::string(forced) != "0")
        return true;
    std::error_code error;
    for (char const* device : {"/dev/dri", "/dev/nvidiactl", "/dev/nvidia0"})
        if (fs::exists(device, error)) return false;
    return true;
}

bool softwareRenderer(SDL_Renderer* renderer) {
    return std::string(SDL_GetRendererName(renderer)) == SDL_SOFTWARE_RENDERER;
}

} // namespace

fs::path baseDirectory() {
    char const* base = SDL_GetBasePath();
    if (!base) sdlFailure();
    return utf8Path(base);
}

void Window::ImGuiShutdown::operator()(bool*) const {
    ImGui_ImplSDLRenderer3_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
}

Window::Window(int width, int height) {
    static bool token = true;
    if (!SDL_Init(SDL_INIT_VIDEO)) sdlFailure();
    video_.reset(&token);
    // Shown only once its renderer exists: the renderer re-creates a window
    // made without its graphics flag, and a shown one would be hidden and shown
    // again, getting the focus twice as it appears (a "return" at start-up).
    window_.reset(SDL_CreateWindow("Kestrane — Vexmoria", width, height,
                                   SDL_WINDOW_BORDERLESS | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY |
                                       SDL_WINDOW_HIDDEN));
    if (!window_) sdlFailure();
    SDL_SetWindowMinimumSize(window_.get(), 1000, 640);
    SDL_SetWindowHitTest(window_.get(), windowHitTest, nullptr);
    setApplicationIcon(window_.get(), baseDirectory() / "kestrane.png");
    char const* driver = nullptr;
    if (drawnByProcessor()) {
        // The window's own shared-memory image, not a GL texture, receives the frame.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        driver = SDL_SOFTWARE_RENDERER;
    }
    renderer_.reset(SDL_CreateRenderer(window_.get(), driver));
    if (!renderer_) sdlFailure();
    SDL_SetRenderVSync(renderer_.get(), 1);
    SDL_ShowWindow(window_.get());

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui_ImplSDL3_InitForSDLRenderer(window_.get(), renderer_.get());
    ImGui_ImplSDLRenderer3_Init(renderer_.get());
    imgui_.reset(&token);
    ImGui::StyleColorsDark();
    applyStyle();
    // Lines taken from the atlas are sampled at their nearest texel there and
    // come out heavy: they are shaded by their vertices' alpha instead.
    if (softwareRenderer(renderer_.get())) ImGui::GetStyle().AntiAliasedLinesUseTex = false;
}

Window::~Window() = default;

std::vector<unsigned char> Art::read(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Ressource du lanceur absente : " + utf8(file));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Art::Art(SDL_Renderer* renderer, SDL_Window* window) {
    fs::path const base = baseDirectory();
    // The destructor does not run when the constructor throws.
    struct Guard {
        Art& art;
        bool done = false;
        ~Guard() {
            if (done) return;
            if (art.logo) SDL_DestroyTexture(art.logo);
        }
    } guard{*this};

    illustration = read(base / "launcher.png");
    // Its header is checked now, so that a broken file stops the start like the others.
    int channels = 0;
    if (!stbi_info_from_memory(illustration.data(), static_cast<int>(illustration.size()), &illustrationWidth,
                               &illustrationHeight, &channels))
        throw std::runtime_error("Illustration du lanceur invalide.");
    logo = texture(renderer, read(base / "kestrane.png"), "Logo du lanceur invalide.");
    sansData = read(base / "sans.ttf");
    serifData = read(base / "serif.ttf");

    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    // Glyphs are already rasterised at twice the density: oversampling them
    // again would quadruple the atlas for no visible gain.
    config.OversampleH = 1;
    config.OversampleV = 1;
    // Text drawn at any size is rasterised at that size: the window's own
    // density is enough, and a denser atlas only costs memory.
    config.RasterizerDensity = std::max(1.0f, SDL_GetWindowPixelDensity(window));
    // SDL's own drawing samples the atlas at the nearest texel: glyphs must start on whole pixels.
    config.PixelSnapH = softwareRenderer(renderer);
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    bodyFont = atlas.AddFontFromMemoryTTF(sansData.data(), static_cast<int>(sansData.size()), 19, &config, glyphRanges);
    titleFont =
        atlas.AddFontFromMemoryTTF(serifData.data(), static_cast<int>(serifData.size()), 56, &config, glyphRanges);
    if (!bodyFont || !titleFont) throw std::runtime_error("Polices du lanceur invalides.");
    ImGui::GetIO().FontDefault = bodyFont;
    guard.done = true;
}

unsigned char* Art::decodeIllustration() const {
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels =
        stbi_load_from_memory(illustration.data(), static_cast<int>(illustration.size()), &w, &h, &channels, 4);
    if (!pixels || w != illustrationWidth || h != illustrationHeight) {
        stbi_image_free(pixels);
        throw std::runtime_error("Illustration du lanceur invalide.");
    }
    return pixels;
}

Art::~Art() {
    if (logo) SDL_DestroyTexture(logo);
}

SDL_HitTestResult SDLCALL windowHitTest(SDL_Window* window, SDL_Point const* point, void*) {
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    int const x = point->x, y = point->y;
    if (y <= 5 && x <= 5) return SDL_HITTEST_RESIZE_TOPLEFT;
    if (y <= 5 && x >= w - 5) return SDL_HITTEST_RESIZE_TOPRIGHT;
    if (y <= 5) return SDL_HITTEST_RESIZE_TOP;
    if (y >= h - 5 && x <= 5) return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    if (y >= h - 5 && x >= w - 5) return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    if (y >= h - 5) return SDL_HITTEST_RESIZE_BOTTOM;
    if (x <= 5) return SDL_HITTEST_RESIZE_LEFT;
    if (x >= w - 5) return SDL_HITTEST_RESIZE_RIGHT;
    if (y < 40 && x < w - 110) return SDL_HITTEST_DRAGGABLE;
    return SDL_HITTEST_NORMAL;
}

} // namespace kes

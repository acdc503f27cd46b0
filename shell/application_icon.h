// The window icon, from a PNG file.
#pragma once

#include <SDL3/SDL.h>
#include <stb/stb_image.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace kes {

// Sets the window's icon from a PNG file. A missing or undecodable file leaves
// the window without an icon; never throws and reports nothing.
inline void setApplicationIcon(SDL_Window* window, std::filesystem::path const& png) noexcept {
    try {
        std::ifstream in(png, std::ios::binary);
        if (!in) return;
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int width = 0, height = 0, channels = 0;
        stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                                                &channels, 4);
        if (!pixels) return;
        if (SDL_Surface* surface = SDL_CreateSurfaceFrom(width, height, SDL_PIXELFORMAT_RGBA32, pixels, width * 4)) {
            SDL_SetWindowIcon(window, surface);
            SDL_DestroySurface(surface);
        }
        stbi_image_free(pixels);
    } catch (...) {
    }
}

} // namespace kes

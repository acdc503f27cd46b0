// A private X display for window tests, and PNG helpers to look at what a
// window drew.
//
// Every test that opens a window starts its own Xvfb: test machines have no
// display, and tests running in parallel must not see each other's windows
// or pointer.
#pragma once

#include "process.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {

// Xvfb on the first free display number, with one 3000 × 1800 × 24 screen (room
// for a 2880 × 1620 window) and no TCP listener. The constructor returns once
// the server accepts clients and throws when it does not start; the destructor
// stops and reaps it.
class Display {
public:
    Display();
    Display(Display&& other) noexcept;
    Display& operator=(Display&& other) noexcept;
    Display(Display const&) = delete;
    Display& operator=(Display const&) = delete;
    ~Display();

    // The value for DISPLAY, e.g. ":3".
    std::string const& name() const { return name_; }

    static constexpr int screenWidth = 3000;
    static constexpr int screenHeight = 1800;

private:
    void stop() noexcept;

    pid_t pid_ = -1;
    std::string name_;
};

// twm on a display, for what only a window manager does: focus that follows
// the pointer, minimising, and the close request of Alt+F4. Windows get no
// title bar and are placed without asking the user. The destructor ends it.
class WindowManager {
public:
    explicit WindowManager(Display const& display);
    WindowManager(WindowManager const&) = delete;
    WindowManager& operator=(WindowManager const&) = delete;

private:
    TempDir folder_;
    std::unique_ptr<Child> twm_;
};

using Pixel = std::array<int, 4>;  // R, G, B, A in 0..255

// A decoded picture, 8-bit RGBA, rows top to bottom.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    Pixel at(int x, int y) const;
};

// Decodes a PNG file; throws std::runtime_error with the reason when it can't.
Image readPng(std::filesystem::path const& file);

// How far two pictures of the same size are apart, on a 0..255 scale. Both are
// averaged over square blocks first, so the one-pixel shifts and anti-aliasing
// differences of another font rasteriser or GL driver weigh little, while a
// changed label, colour or missing widget moves whole blocks.
struct ImageDifference {
    double mean = 0;   // mean absolute difference over every block and channel (RGB)
    double worst = 0;  // largest mean-over-channels difference of a single block
};

// Throws std::invalid_argument when the sizes differ.
ImageDifference compareImages(Image const& a, Image const& b, int block = 16);

// Largest per-channel (RGB) distance between two colours.
int colourDistance(Pixel const& a, Pixel const& b);

} // namespace kes::test

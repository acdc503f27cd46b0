// What the command line hands to the graphical shell.
#pragma once

#include "product.h"

#include <cstdint>
#include <filesystem>

namespace kes {

// Settings handed to the graphical shell; the entry checks their ranges.
struct Options {
    bool offline = false;
    bool allowLocalHttp = false;
    bool noSelfUpdate = false;
    std::int32_t frames = 0;
    std::int32_t width = 1280;
    std::int32_t height = 720;
    std::int32_t pollSeconds = 30;
    std::filesystem::path capture;
    std::filesystem::path diagnostics;
    // --limit-rate, in Mio/s (0: none); below 0 when not given, and the
    // window then follows the player's setting.
    double limitRate = -1;
};

} // namespace kes

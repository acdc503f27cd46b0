// What the command line hands to the graphical shell, and the conversions
// between paths and UTF-8 text that the entry and the shell share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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
};

// The update service used without --url; its statistics page is linked from the settings.
inline constexpr char defaultServiceUrl[] = "https://updates.kestrane.example/kestrane-desktop";

// The launcher's own version, shown in the window and printed by --launcher-version.
inline constexpr char version[] = "0.3.0";

// Path <-> UTF-8 text; on Linux the bytes are unchanged.
inline std::string utf8(std::filesystem::path const& path) { return path.string(); }
inline std::filesystem::path utf8Path(std::string const& text) { return std::filesystem::path(text); }

} // namespace kes

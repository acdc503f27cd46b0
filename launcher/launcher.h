// Process entry of the launcher: options, run modes, exit status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kes {

// Settings handed to the graphical shell.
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

inline constexpr char version[] = "0.3.0";
inline constexpr int updateProtocol = 1;

// Path <-> UTF-8 text; on Linux the bytes are unchanged.
std::string utf8(std::filesystem::path const& path);
std::filesystem::path utf8Path(std::string const& text);

// Runs one launcher invocation; arguments[0] is the program name. Returns the
// exit status (0 or 1); every failure is reported on standard error.
int launcherMain(std::vector<std::string> const& arguments);

} // namespace kes

// Conversions between paths and the UTF-8 text shown to the player or written
// in JSON; on Linux the bytes are unchanged.
#pragma once

#include <filesystem>
#include <string>

namespace kes {

inline std::string utf8(std::filesystem::path const& path) { return path.string(); }
inline std::filesystem::path utf8Path(std::string const& text) { return std::filesystem::path(text); }

} // namespace kes

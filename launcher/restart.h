// Restarting into an installed launcher release: the start-up switch's
// comparison and the replacement of the process image.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kes {

// True when `a` and `b` name the same directory once symbolic links and dot
// components of their existing part are resolved; a trailing separator makes
// no difference. Throws the filesystem layer's errors.
bool sameDirectory(std::filesystem::path const& a, std::filesystem::path const& b);

// Replaces the process image with ROOT/kestrane_launcher, keeping the argument
// list except element 0 (which becomes that path), with LD_LIBRARY_PATH set to
// ROOT/lib whatever it held before. Does not return on success; throws
// "Redémarrage du lanceur impossible." when the executable can't be started.
// The caller releases the instance lock first.
[[noreturn]] void restartInto(std::filesystem::path const& root, std::vector<std::string> const& arguments);

} // namespace kes

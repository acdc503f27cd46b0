// The home every test program runs in, never the player's own.
//
// CTest names a folder per test under the build tree (KES_TEST_HOME: see
// tests/CMakeLists.txt); this support empties it when the program starts, so
// nothing a previous run left is found, and points HOME and XDG_* into it. A test
// program run by hand gets a temporary home instead, removed at exit. Programs
// the tests start inherit it; a case that needs a home of its own (a player's
// desktop, say) passes homeAt() to the process.
#pragma once

#include "process.h"

#include <filesystem>

namespace kes::test {

// The HOME of this test program.
std::filesystem::path testHome();

// HOME at `home` and the XDG folders below it, created, the runtime folder
// private to its owner as a desktop session makes it.
EnvChanges homeAt(std::filesystem::path const& home);

} // namespace kes::test

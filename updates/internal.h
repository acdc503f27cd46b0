// Helpers shared by the source files of the update client; not installed.
#pragma once

#include "updater.h"

namespace kes::updates::detail {

// Throws the one exception type of the client, carrying a message for the player.
[[noreturn]] void fail(std::string const& message);

// Parses a whole file as one JSON document ("Fichier absent : " when unreadable).
Json read(std::filesystem::path const& file);

// Creates the directory chain, refusing any symbolic link on the way.
void ensureDirectory(std::filesystem::path const& directory);

// True when `candidate` is `root` or lies below it, compared by whole components.
bool within(std::filesystem::path const& candidate, std::filesystem::path const& root);

// Status of a path without following a final symbolic link.
bool isSymlink(std::filesystem::path const& path);

} // namespace kes::updates::detail

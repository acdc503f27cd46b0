// Files and folders of the state and the installation as the client touches
// them: documents read whole, folders made without following links, and the
// refusal of anything but a regular file where one is written.
#pragma once

#include "descriptor.h"
#include "updater.h"

#include <filesystem>

namespace kes::updates::detail {

// Parses a whole file with parseDocument ("Fichier absent : " when unreadable).
Json read(std::filesystem::path const& file);

// Creates the directory chain, refusing any symbolic link on the way. A
// directory the system will not create fails with "Création du dossier
// impossible : PATH (REASON)." rather than the library's English text.
void ensureDirectory(std::filesystem::path const& directory);
// The same refusal of links on the way, creating nothing.
void refuseLinkedPrefixes(std::filesystem::path const& directory);

// True when `candidate` is `root` or lies below it, compared by whole components.
bool within(std::filesystem::path const& candidate, std::filesystem::path const& root);

// Status of a path without following a final symbolic link.
bool isSymlink(std::filesystem::path const& path);
// Owns a file descriptor and closes it on every path out.
using Descriptor = kes::Descriptor;

// A regular file itself, not a link to one.
bool isRegular(std::filesystem::path const& path);
// Fails with "Fichier d’état invalide : " + path when something other than a
// regular file sits there (a directory, a FIFO, a device), before it is
// opened, written or renamed over.
void requireRegularOrAbsent(std::filesystem::path const& path);
// The same for a status already read (not following a final link).
void requireRegularOrAbsent(std::filesystem::path const& path, std::filesystem::file_type type);

} // namespace kes::updates::detail

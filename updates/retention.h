// What is kept after a switch, and where the game's root is.
#pragma once

#include "updater.h"

#include <filesystem>
#include <set>
#include <string>

namespace kes::updates::detail {

// Release revisions of an installation kept after a switch: the new one and the
// one it replaced (a running game or a rollback may still use it). Deletes the
// other release directories of `root`, then the objects of `store` that no
// release on the machine nor the pending download names. Never fails: this is
// only reclaimed space, and an unreadable manifest keeps every object.
void prune(Client const& client, std::filesystem::path const& root, std::filesystem::path const& store,
           std::set<std::string> const& keep);

// Digests named by the releases below `releases` (each REVISION/manifest.json).
void releaseObjects(std::filesystem::path const& releases, std::set<std::string>& digests);

// The game's root for installing. A custom root that no longer exists is on
// an unplugged disk (or one mounted elsewhere): refuse rather than recreate it
// on the disk holding its mount point. A root that exists is used even when
// emptied, so that the player can install there again.
std::filesystem::path presentRoot(Client const& client);
// True when a custom root recorded in installation.json no longer exists.
bool rootVanished(Client const& client, std::filesystem::path const& root);

} // namespace kes::updates::detail

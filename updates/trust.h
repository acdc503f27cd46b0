// What the state trusts: the key list of the last launcher release it
// installed, the floor against replays per component, and the trial record's
// note of the release a new launcher replaced.
#pragma once

#include "updater.h"

#include <filesystem>
#include <string>

namespace kes::updates::detail {

// With the client's trusted keys: fails unless `manifest` is signed by one of
// them and is not older than the installed release of `component`. Reads the
// installed manifest; writes nothing.
void requireTrusted(Client const& client, Json const& manifest, Component component);
// Where the state keeps the floor of each component ("published" of the last
// installation checked with keys) and the key list of the last launcher
// release it installed that carried one.
inline constexpr char floorsFile[] = "launcher/published.json";
inline constexpr char stateTrustedKeysFile[] = "launcher/trusted-keys.json";
// Records `manifest`'s "published" as the floor of `component`, when keys
// checked it. Writes floorsFile.
void recordFloor(Client const& client, Json const& manifest, Component component);
// Notes in the trial record that launcher `revision` replaced `previous`, the
// release to fall back on should it never come up.
void noteReplacedLauncher(Client const& client, std::string const& revision, std::string const& previous);
// Keeps the key list a launcher release at `release` carries, if any, as the
// state's, and makes it the client's.
void keepTrustedKeys(Client& client, std::filesystem::path const& release);

} // namespace kes::updates::detail

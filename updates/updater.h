// The update client of the Kestrane launcher.
//
// A Client is a small value (state directory + service base URL) that caches
// nothing: every call re-reads the JSON files it needs, so two clients built on
// the same state directory always agree.
//
// Implemented:
//  - construction, state layout, the JSON store (atomicJson) and the choice of
//    the game's installation root (installation.json).
// Every failure is a std::runtime_error carrying one French sentence for the
// player; JSON and filesystem errors pass through with their own text.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace kes::updates {

using Json = nlohmann::json;

// File name of the game executable at the top of a game release.
inline constexpr char executable[] = "kestrane";
// File name of the launcher executable at the top of a launcher release.
inline constexpr char launcherExecutable[] = "kestrane_launcher";
// The only platform tag a manifest may carry.
inline constexpr char platform[] = "linux-x64";

enum class Component : int { game = 0, launcher = 1 };

// Writes `value` to `file` through FILE.tmp and a rename, so readers see the
// old or the new document, never a mixture. Indented by 2, raw UTF-8, final
// line feed. Refuses symbolic links; a failed write leaves `file` intact.
void atomicJson(std::filesystem::path const& file, Json const& value);

class Client {
public:
    std::filesystem::path stateDirectory;
    std::string baseUrl;

    // Keeps an https:// URL, or a loopback http:// URL with a port when
    // allowLocalHttp is set ("Une adresse HTTPS est requise." otherwise), drops
    // trailing slashes and creates stateDirectory, objects/ and releases/.
    Client(std::filesystem::path stateDirectory, std::string baseUrl, bool allowLocalHttp);

    // The directory holding the game's current.json, download.json, releases/
    // and objects/: the state directory unless installation.json names another.
    std::filesystem::path installationRoot() const;
};

} // namespace kes::updates

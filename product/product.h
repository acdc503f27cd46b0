// The launcher's identity: its version, the update protocol it speaks and the
// service it uses when none is given.
#pragma once

#include <string>

namespace kes {

// The launcher's own version, shown in the window and printed by --launcher-version.
inline constexpr char version[] = "0.3.0";

// The update protocol number printed by --launcher-version.
inline constexpr int updateProtocol = 1;

// The update service used without --url; its statistics page is linked from the settings.
inline constexpr char defaultServiceUrl[] = "https://updates.kestrane.example/kestrane-desktop";

// The service a desktop entry names on its command line: none for the default
// one, so that the entry follows the launcher's default.
inline std::string shortcutServiceUrl(std::string const& baseUrl) {
    return baseUrl == defaultServiceUrl ? std::string() : baseUrl;
}

} // namespace kes

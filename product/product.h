// The launcher's identity: its version, the update protocol it speaks and the
// service it uses when none is given.
#pragma once

namespace kes {

// The launcher's own version, shown in the window and printed by --launcher-version.
inline constexpr char version[] = "0.3.0";

// The update protocol number printed by --launcher-version.
inline constexpr int updateProtocol = 1;

// The update service used without --url; its statistics page is linked from the settings.
inline constexpr char defaultServiceUrl[] = "https://updates.kestrane.example/kestrane-desktop";

} // namespace kes

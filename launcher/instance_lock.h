// The instance lock: one launcher per state directory, whatever its mode.
//
// Implemented: an exclusive, non-blocking flock on a file that is created
// (0600) when missing and never written or removed. The lock belongs to the
// open descriptor, so a crashed launcher leaves none behind, and the
// descriptor is close-on-exec, so the game never inherits it.
#pragma once

#include "descriptor.h"

#include <filesystem>

namespace kes {

class InstanceLock {
public:
    // Opens and locks `file`. Throws "Un autre lanceur est déjà ouvert." when
    // another process holds it, "Dossier du lanceur en lecture seule : DIR"
    // when its folder refuses the file, and "Verrou du lanceur inutilisable :
    // FILE" when it can't be opened for another reason.
    explicit InstanceLock(std::filesystem::path const& file);

private:
    // Unlocks when closed: the lock lives exactly as long as this object.
    Descriptor descriptor;
};

} // namespace kes

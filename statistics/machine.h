// The parts of machineProfile() that read the machine, split off so tests can
// feed them a fake brand buffer or sysfs tree; not installed.
#pragma once

#include "statistics.h"

#include <filesystem>
#include <string>

namespace kes::statistics::detail {

// The CPUID brand string from its 48 raw bytes: trimmed, cut at the first zero
// byte, trimmed again.
std::string brand(std::string const& buffer);

// "PCI VENDOR:DEVICE" of every cardN under `drm`, sorted, without duplicates;
// an empty array when `drm` cannot be listed.
Json graphicsAdapters(std::filesystem::path const& drm);

} // namespace kes::statistics::detail

// Names of graphics adapters, from the PCI ids that machine profiles carry
// ("PCI 0x10de:0x2684"), looked up in the system's pci.ids through libpci.
// The profiles keep the raw ids: the names are a matter of display, and a
// newer pci.ids names more of them without touching the database.
#pragma once

#include <string>

namespace kes::service {

struct AdapterName {
    std::string label;  // short: "NVIDIA GeForce RTX 4090"; the id itself when unknown
    std::string full;   // as pci.ids says: "NVIDIA Corporation AD102 [GeForce RTX 4090]"; the id when unknown
};

// Anything that is not a known "PCI 0xVVVV:0xDDDD" comes back as given, in
// both fields. Thread-safe; pci.ids is read once, on the first call.
AdapterName adapterName(std::string const& id);

} // namespace kes::service

#include "graphics_names.h"

extern "C" {
#include <pci/pci.h>
}

#include <map>
#include <mutex>
#include <optional>

namespace kes::service {
namespace {

// A missing or damaged pci.ids only leaves the ids unnamed: nothing to print.
void quiet(char*, ...) {}

std::optional<unsigned> hex4(std::string const& text, std::size_t at) {
    if (text.size() < at + 4) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char const c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// The part in brackets that ends a pci.ids name ("AD102 [GeForce RTX 4090]"
// gives "GeForce RTX 4090"): the marketing name, where there is one.
std::string bracketed(std::string const& name) {
    if (name.empty() || name.back() != ']') return name;
    auto const open = name.rfind('[');
    if (open == std::string::npos) return name;
    return name.substr(open + 1, name.size() - open - 2);
}

std::string shortVendor(std::string vendor) {
    if (!vendor.empty() && vendor.back() == ']') {
        vendor = bracketed(vendor);  // "Advanced Micro Devices, Inc. [AMD/ATI]"
        return vendor.substr(0, vendor.find('/'));
    }
    for (std::string const suffix : {" Corporation", ", Inc.", " Inc.", " Corp.", " Co., Ltd.", ", Ltd.", " Ltd."})
        if (vendor.size() > suffix.size() && vendor.ends_with(suffix)) return vendor.substr(0, vendor.size() - suffix.size());
    return vendor;
}

class Names {
public:
    Names() : access(pci_alloc()) {
        access->warning = quiet;
        access->debug = quiet;
        access->id_lookup_mode = 0;
    }
    Names(Names const&) = delete;
    Names& operator=(Names const&) = delete;
    ~Names() { pci_cleanup(access); }

    AdapterName operator()(std::string const& id) {
        std::lock_guard lock(mutex);
        auto const known = cache.find(id);
        if (known != cache.end()) return known->second;
        return cache[id] = lookup(id);
    }

private:
    std::optional<std::string> name(int flags, unsigned vendor, unsigned device) {
        char buffer[512];
        // pci.ids only: the udev database of this host says nothing of the players' machines.
        char const* found = pci_lookup_name(access, buffer, sizeof buffer,
                                            flags | PCI_LOOKUP_NO_NUMBERS | PCI_LOOKUP_NO_HWDB, vendor, device);
        if (!found) return std::nullopt;
        return std::string(found);
    }

    AdapterName lookup(std::string const& id) {
        AdapterName const raw{id, id};
        // "PCI 0x10de:0x2684", as the launcher reads them from sysfs.
        if (id.size() != 17 || id.compare(0, 6, "PCI 0x") != 0 || id.compare(10, 3, ":0x") != 0) return raw;
        auto const vendor = hex4(id, 6), device = hex4(id, 13);
        if (!vendor || !device) return raw;
        auto const vendorName = name(PCI_LOOKUP_VENDOR, *vendor, 0);
        auto const deviceName = name(PCI_LOOKUP_DEVICE, *vendor, *device);
        if (!vendorName || !deviceName) return raw;
        return {shortVendor(*vendorName) + " " + bracketed(*deviceName), *vendorName + " " + *deviceName};
    }

    pci_access* access;
    std::mutex mutex;
    std::map<std::string, AdapterName> cache;
};

} // namespace

AdapterName adapterName(std::string const& id) {
    static Names names;
    return names(id);
}

} // namespace kes::service

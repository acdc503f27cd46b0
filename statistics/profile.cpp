// The machine profile: what the statistics say about the hardware, and nothing
// that would identify the player.
#include "machine.h"
#include "store.h"

#include <SDL3/SDL.h>
#include <cpuid.h>
#include <sys/utsname.h>

#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace kes::statistics {
namespace {

using detail::line;
using detail::trim;

// The 48 bytes of CPUID leaves 0x80000002..4, or nothing when the processor
// lacks them.
std::optional<std::string> brandBuffer() {
    unsigned const highest = __get_cpuid_max(0x80000000u, nullptr);
    // Leaf 0x80000004 must exist, so a highest leaf of 0x80000003 or lower gives up; the 0
    // returned when CPUID is unsupported lands here too.
    if (highest <= 0x80000003u) return std::nullopt;
    std::string buffer(48, '\0');
    for (unsigned leaf = 0x80000002u, offset = 0; leaf <= 0x80000004u; ++leaf, offset += 16) {
        if (__get_cpuid_max(0x80000000u, nullptr) <= leaf - 1) continue;
        unsigned registers[4] = {};
        __cpuid(leaf, registers[0], registers[1], registers[2], registers[3]);
        // Each register holds four characters, lowest byte first: 0x756e6547 gives "Genu". Leaf
        // 0x80000003, r = 1, b = 2 fills buffer[22].
        for (int r = 0; r < 4; ++r)
            for (int b = 0; b < 4; ++b)
                buffer[offset + 4 * r + b] = static_cast<char>((registers[r] >> (8 * b)) & 0xff);
    }
    return buffer;
}

// System name and release only: the node name would identify the player.
std::optional<std::string> kernel() {
    utsname names{};
    if (::uname(&names) != 0) return std::nullopt;
    return std::string(names.sysname) + " " + names.release;
}

} // namespace

namespace detail {

std::string brand(std::string const& buffer) {
    auto text = trim(buffer);
    // Zero padding would otherwise stay in the string, since std::string keeps embedded zeros; the
    // second trim takes blanks that stood before the first zero.
    if (auto const zero = text.find('\0'); zero != std::string::npos) text.erase(zero);
    return trim(text);
}

Json graphicsAdapters(fs::path const& drm) {
    // Listing order is unspecified; the set fixes it, so the same adapters always give the same
    // profile hash. Two identical cards count once.
    std::set<std::string> found;
    std::error_code error;
    fs::directory_iterator listing(drm, error);
    if (error) return Json::array();
    for (auto const& entry : listing) {
        auto const name = entry.path().filename().string();
        // Keeps "card0" but skips connectors such as "card0-HDMI-A-1" and nodes such as
        // "renderD128".
        if (name.size() < 4 || !name.starts_with("card") || name.find('-') != std::string::npos) continue;
        auto const vendor = line(entry.path() / "device/vendor");
        if (vendor.empty()) continue;
        found.insert("PCI " + vendor + ":" + line(entry.path() / "device/device"));
    }
    return Json(found);
}

} // namespace detail

Json machineProfile() {
    std::string cpu = "Unknown";
    std::string os = SDL_GetPlatform();
    // The defaults above survive only when the probe returns nothing.
    if (auto const buffer = brandBuffer()) cpu = detail::brand(*buffer);
    if (auto const name = kernel()) os = *name;
    // Reporter hashes this whole object, so any changed value, even a new kernel release in "os",
    // makes a new profile.
    return Json{{"schema", 1},
                {"os", os},
                {"architecture", "x86_64"},
                {"cpu", cpu},
                {"logicalCores", SDL_GetNumLogicalCPUCores()},
                {"ramMiB", SDL_GetSystemRAM()},
                {"gpus", detail::graphicsAdapters("/sys/class/drm")}};
}

} // namespace kes::statistics

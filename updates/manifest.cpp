#include "chunks.h"
#include "failure.h"

#include <array>
#include <unordered_set>
#include <string_view>

namespace kes::updates {

using namespace detail;

namespace {

constexpr std::size_t maximumEntries = 20000;
constexpr std::size_t maximumPathBytes = 240;
constexpr std::uint64_t maximumFileSize = 1073741824;
constexpr std::uint64_t maximumTotalSize = 8589934592;
constexpr std::size_t maximumLauncherEntries = 512;
constexpr std::uint64_t maximumLauncherSize = 268435456;

constexpr std::array<std::string_view, 3> requiredGamePaths = {executable, "data/combat.json", "data/gameplay.json"};
constexpr std::array<std::string_view, 4> requiredLauncherPaths = {launcherExecutable, "sans.ttf", "serif.ttf",
                                                                   "launcher.png"};

// The character tests below are written by hand rather than with <regex>:
// a 20000-entry manifest is validated on every check and every start, and
// std::regex costs far more than the validation itself. Each one accepts
// exactly the language of the pattern named in its comment; ranges are
// spelled out so the locale never widens them.

// [A-Za-z0-9_./+ -]
bool isPathCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '/' || c == '+' || c == ' ' || c == '-';
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = lower(c);
    return result;
}

// CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9] on the part before the first dot, upper-cased:
// other systems reserve these device names whatever the extension.
bool isReservedName(std::string_view component) {
    auto const stem = component.substr(0, component.find('.'));
    if (stem.size() != 3 && stem.size() != 4) return false;
    std::string name;
    for (char const c : stem) name += upper(c);
    if (name.size() == 3) return name == "CON" || name == "PRN" || name == "AUX" || name == "NUL";
    auto const prefix = std::string_view(name).substr(0, 3);
    return (prefix == "COM" || prefix == "LPT") && name[3] >= '0' && name[3] <= '9';
}

bool isComponentAccepted(std::string_view component) {
    if (component.empty() || component == "." || component == "..") return false;
    if (component.back() == '.' || component.back() == ' ') return false;
    return !isReservedName(component);
}

// The launcher writes these at the top of the release after the files, so a
// release listing one would have that file replaced or deleted. Compared
// folded, as the duplicate test is, for case-insensitive filesystems.
bool isReservedPath(std::string_view path) {
    auto const name = folded(path);
    return name == releaseManifest || name == std::string(releaseManifest) + ".tmp";
}

bool isPathAccepted(std::string_view path) {
    if (path.empty() || path.size() > maximumPathBytes || isReservedPath(path)) return false;
    if (path.front() == '/' || path.back() == '/') return false;
    for (char const c : path)
        if (!isPathCharacter(c)) return false;
    // Neither end is a separator here, so splitting at every "/" gives the
    // components of the collapsed split plus one empty component per "//",
    // which the emptiness test refuses just as the "//" rule would.
    std::size_t start = 0;
    while (true) {
        auto const end = path.find('/', start);
        if (!isComponentAccepted(path.substr(start, end == std::string_view::npos ? end : end - start))) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Sizes parsed from a document are unsigned; a non-negative signed integer
// (a manifest built in code) is the same number. Anything else would convert
// silently through get<std::uint64_t> (-1 into 2^64-1, 1.5 into 1), so it
// raises the library's own type error instead.
std::uint64_t sizeOf(Json const& size) {
    if (size.is_number_unsigned()) return size.get<std::uint64_t>();
    if (size.is_number_integer() && size.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(size.get<std::int64_t>());
    return size.get_ref<Json::number_unsigned_t const&>();
}

// Hashed rather than ordered: lookups dominate validation, and neither the
// duplicate test nor the ancestor walk depends on the order of the paths.
struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using FoldedPaths = std::unordered_set<std::string, PathHash, std::equal_to<>>;

} // namespace

bool isLowerHex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char const c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void validateManifest(Json const& manifest, Component component) {
    if (manifest.at("format") != 1 || manifest.at("platform") != platform ||
        !isLowerHex(manifest.at("revision").get_ref<std::string const&>(), 64) ||
        !isLowerHex(manifest.at("commit").get_ref<std::string const&>(), 40))
        fail("Version incompatible avec ce lanceur.");

    auto const declared = manifest.find("component");
    auto const expected = component == Component::launcher ? "launcher" : "game";
    if (declared == manifest.end() ? component != Component::game : *declared != expected)
        fail("Composant de mise à jour incorrect.");

    auto const& files = manifest.at("files");
    if (!files.is_array() || files.empty() || files.size() > maximumEntries) fail("Liste de fichiers invalide.");

    std::uint64_t total = 0;
    FoldedPaths seen;
    seen.reserve(files.size());
    for (auto const& entry : files) {
        auto const& path = entry.at("path").get_ref<std::string const&>();
        auto const size = sizeOf(entry.at("size"));
        bool accepted = isPathAccepted(path) && seen.insert(folded(path)).second;
        accepted = accepted && isLowerHex(entry.at("sha256").get_ref<std::string const&>(), 64) &&
                   size <= maximumFileSize && total + size <= maximumTotalSize;
        if (accepted) {
            auto const chunks = entry.find("chunks");
            accepted = chunks == entry.end() || acceptableChunks(*chunks, size);
        }
        if (!accepted) fail("Fichier de version invalide : " + path);
        auto const permissions = entry.find("executable");
        if (permissions != entry.end() && !permissions->is_boolean()) fail("Permissions invalides.");
        total += size;
    }

    if (component == Component::launcher && (total > maximumLauncherSize || files.size() > maximumLauncherEntries))
        fail("Paquet du lanceur trop volumineux.");

    auto const check = [&](auto const& required) {
        for (auto const name : required)
            if (!seen.contains(folded(name))) fail("Version incomplète : " + std::string(name));
    };
    if (component == Component::launcher)
        check(requiredLauncherPaths);
    else
        check(requiredGamePaths);

    for (std::string_view path : seen) {
        for (auto slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/')) {
            path = path.substr(0, slash);
            if (seen.contains(path)) fail("Un fichier ne peut pas être un dossier.");
        }
    }
}

} // namespace kes::updates

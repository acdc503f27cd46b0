#include "failure.h"
#include "state_files.h"
#include "transfer.h"
#include "trust.h"

#include <fstream>

namespace fs = std::filesystem;

namespace kes::updates {

using namespace detail;

namespace {

// Largest manifest the service may send.
constexpr std::uint64_t manifestCeiling = 8388608;

// A reply whose first non-blank character opens a markup tag (<!DOCTYPE,
// <html, <?xml): a page meant for a browser, not a manifest.
bool looksLikeWebPage(fs::path const& reply) {
    std::ifstream in(reply, std::ios::binary);
    std::string text(512, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string_view rest(text);
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    auto const first = rest.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && rest[first] == '<';
}

fs::path componentDirectory(Client const& client, Component component) {
    return component == Component::launcher ? client.stateDirectory / "launcher" : client.installationRoot();
}

} // namespace

// The flag is never set, so this variant cannot be cancelled; it only has to outlive the call.
Json Client::checkComponent(Component component) {
    std::atomic<bool> const never{false};
    return checkComponent(component, never);
}

Json Client::checkComponent(Component component, std::atomic<bool> const& cancel) {
    auto const available = stateDirectory / "available.tmp";
    if (isSymlink(available)) fail("Lien symbolique refusé.");
    auto const url = baseUrl + "/current/" + (component == Component::launcher ? "launcher-" : "") + platform + ".json";
    download(url, available, manifestCeiling, {}, cancel, false);
    Json manifest;
    try {
        manifest = read(available);
    } catch (Json::parse_error const&) {
        // The server answered, but not as the service: most often a network
        // that shows its sign-in page at every address until the player
        // accepts its terms, else a misconfigured server.
        auto const host = hostOf(url);
        if (looksLikeWebPage(available)) {
            TransferError page("Le serveur " + host +
                                   " a répondu par une page web au lieu des mises à jour : ce réseau demande "
                                   "peut-être de vous connecter avant d’accéder à Internet.",
                               host, false);
            page.webPage = true;
            throw page;
        }
        failTransfer("Réponse illisible du serveur " + host + " : ce n’est pas un document JSON.", host, false);
    }
    validateManifest(manifest, component);
    requireTrusted(*this, manifest, component);
    fs::remove(available);
    return manifest;
}

Json Client::check() { return checkComponent(Component::game); }
Json Client::checkLauncher() { return checkComponent(Component::launcher); }
Json Client::check(std::atomic<bool> const& cancel) { return checkComponent(Component::game, cancel); }
Json Client::checkLauncher(std::atomic<bool> const& cancel) { return checkComponent(Component::launcher, cancel); }

Json Client::installedComponent(Component component) const {
    auto const directory = componentDirectory(*this, component);
    auto const current = directory / "current.json";
    if (isSymlink(current)) fail("Lien symbolique refusé.");
    std::error_code ec;
    // With the error code, a path that cannot be examined reads as absent instead of throwing.
    if (!fs::exists(current, ec)) return Json::object();
    Json manifest;
    try {
        manifest = read(current);
    } catch (Json::parse_error const&) {
        // A torn record names nothing: the release counts as absent, so an
        // installation writes it again instead of every start failing on it.
        return Json::object();
    }
    // Validation comes before the revision is used, since that string becomes a directory name in
    // the path below.
    validateManifest(manifest, component);
    auto const release = directory / "releases" / manifest.at("revision").get<std::string>();
    if (isSymlink(release)) fail("Lien symbolique refusé.");
    auto const program = release / (component == Component::launcher ? launcherExecutable : executable);
    // A record alone is not enough: if the release's program is gone or is not a regular file, the
    // component counts as not installed.
    if (!fs::is_regular_file(program, ec)) return Json::object();
    return manifest;
}

Json Client::installed() const { return installedComponent(Component::game); }
Json Client::installedLauncher() const { return installedComponent(Component::launcher); }

// Callers must test for an empty path, which means no usable installation; the file system is
// examined anew on each call.
fs::path Client::gameRoot() const {
    auto const manifest = installed();
    if (manifest.empty()) return {};
    return installationRoot() / "releases" / manifest.at("revision").get<std::string>();
}

fs::path Client::launcherRoot() const {
    auto const manifest = installedLauncher();
    if (manifest.empty()) return {};
    return stateDirectory / "launcher/releases" / manifest.at("revision").get<std::string>();
}

} // namespace kes::updates

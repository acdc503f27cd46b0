// What the client keeps on disk: old releases and unused objects go after an
// update, and a custom installation folder that vanished is never recreated.
#include "failure.h"
#include "retention.h"
#include "state_files.h"

namespace fs = std::filesystem;

namespace kes::updates::detail {
namespace {

bool isDigest(std::string_view name) {
    return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

} // namespace

void releaseObjects(fs::path const& releases, std::set<std::string>& digests) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(releases, ec))) return;
    for (auto const& release : fs::directory_iterator(releases)) {
        auto const manifest = release.path() / releaseManifest;
        if (!isRegular(manifest)) continue;
        auto const document = read(manifest);
        for (auto const& file : document.at("files")) digests.insert(file.at("sha256").get<std::string>());
    }
}

void prune(Client const& client, fs::path const& root, fs::path const& store, std::set<std::string> const& keep) {
    std::error_code ec;
    auto const releases = root / "releases";
    if (fs::is_directory(fs::symlink_status(releases, ec))) {
        std::vector<fs::path> old;
        for (fs::directory_iterator it(releases, ec), end; !ec && it != end; it.increment(ec))
            if (!keep.contains(it->path().filename().string())) old.push_back(it->path());
        for (auto const& path : old) fs::remove_all(path, ec);
    }

    std::set<std::string> used;
    try {
        releaseObjects(client.stateDirectory / "launcher" / "releases", used);
        releaseObjects(client.stateDirectory / "releases", used);
        auto const game = client.installationRoot();
        releaseObjects(game / "releases", used);
        if (isRegular(game / "download.json")) {
            auto const download = read(game / "download.json");
            for (auto const& file : download.at("manifest").at("files")) used.insert(file.at("sha256").get<std::string>());
        }
    } catch (std::exception const&) {
        return;  // without the full list, deleting an object could break a release
    }
    std::vector<fs::path> unused;
    for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.ends_with(".part")) name.resize(name.size() - 5);
        if (isDigest(name) && !used.contains(name)) unused.push_back(it->path());
    }
    for (auto const& path : unused) fs::remove(path, ec);
}

// Only the folder itself tells: one emptied by hand is still the player's
// choice. A disk unplugged from right under the recorded folder leaves an
// empty mount point that looks the same; the free-space check of the install
// then stands between the game and the disk that holds it.
bool rootVanished(Client const& client, fs::path const& root) {
    if (root == client.stateDirectory) return false;
    std::error_code ec;
    return !fs::exists(fs::symlink_status(root, ec));
}

fs::path presentRoot(Client const& client) {
    auto const root = client.installationRoot();
    if (rootVanished(client, root))
        fail("Dossier d’installation introuvable : " + root.string() +
             ". Branchez le disque qui le contient ou choisissez un autre dossier.");
    return root;
}

} // namespace kes::updates::detail

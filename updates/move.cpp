// Moving the game to another installation root, and uninstalling it.
#include "install_steps.h"

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <future>
#include <map>
#include <utility>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace kes::updates {

using namespace detail;

namespace {

// A link counts as present, even a dangling one, so that it gets refused.
bool present(fs::path const& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Objects that installed launcher releases use; while the game shares the
// state directory's store, these must outlive the game's own objects.
// A release whose copy of the manifest cannot be read still needs its
// objects: they are named by the digests of its files.
std::set<std::string> launcherObjects(fs::path const& stateDirectory) {
    std::set<std::string> digests;
    auto const releases = stateDirectory / "launcher/releases";
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(releases, ec))) return digests;
    for (auto const& release : fs::directory_iterator(releases)) {
        try {
            auto const document = read(release.path() / releaseManifest);
            for (auto const& file : document.at("files")) digests.insert(file.at("sha256").get<std::string>());
            continue;
        } catch (std::exception const&) {
        }
        for (auto const& entry : fs::recursive_directory_iterator(release.path()))
            if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) digests.insert(sha256(entry.path()));
    }
    return digests;
}

struct Copy {
    fs::path from;
    fs::path to;
    std::uint64_t size = 0;
};

// Copies a file with its permission bits (the game's executable must stay
// executable). The copy is only trusted once it digests like the bytes read
// from the source, and the source still has the size it was listed with: a
// file changing under the move is caught without reading it twice.
void copyVerified(Copy const& file, bool overwrite, char const* mismatch) {
    auto const copied = copyDigested(file.from, file.to, overwrite);
    fs::permissions(file.to, fs::status(file.from).permissions(), fs::perm_options::replace);
    if (copied.size != file.size || copied.digest != sha256(file.to)) fail(mismatch);
}

// Within one filesystem the file gets a second name instead: nothing is
// written and a link cannot differ from its source, so there is nothing to
// verify, and it already has the source's permissions. Whatever the kernel
// refuses (another filesystem or mount, no links there, a name already
// taken) goes through the copy, whose errors are the ones the player sees.
void moveFile(Copy const& file, bool overwrite, char const* mismatch) {
    if (::link(file.from.c_str(), file.to.c_str()) != 0) copyVerified(file, overwrite, mismatch);
}

// Moves the files on two threads, the caller's and a helper, each taking
// whole files in turn: a copy and its two digests keep both cores busy.
// Reports come on the caller's thread, in list order; after a failure no new
// file is started and the first failing file's error is raised.
void moveFiles(std::vector<Copy> const& files, bool overwrite, char const* mismatch, char const* label,
               ProgressCallback const& progress, std::uint64_t& copied, std::uint64_t total) {
    std::vector<std::atomic<bool>> finished(files.size());
    std::vector<std::exception_ptr> errors(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::size_t reported = 0;
    auto const report = [&] {
        for (; reported < files.size() && finished[reported]; ++reported) {
            copied += files[reported].size;
            if (progress) progress({label, copied, total});
        }
    };
    auto const work = [&](bool caller) {
        for (std::size_t i; !failed && (i = next++) < files.size();) {
            try {
                moveFile(files[i], overwrite, mismatch);
                finished[i] = true;
                if (caller) report();
            } catch (...) {
                errors[i] = std::current_exception();
                failed = true;
            }
        }
    };
    auto helper = std::async(std::launch::async, work, false);
    work(true);
    helper.get();
    for (auto const& error : errors)
        if (error) std::rethrow_exception(error);
    report();
}

// Creates the directories of `source` under `destination` and lists its files,
// refusing anything but directories and regular files.
void listTree(fs::path const& source, fs::path const& destination, std::vector<Copy>& files) {
    ensureDirectory(destination);
    for (auto const& entry : fs::directory_iterator(source)) {
        auto const status = entry.symlink_status();
        auto const counterpart = destination / entry.path().filename();
        if (fs::is_symlink(status)) fail("Un lien symbolique empêche le déplacement du jeu.");
        if (fs::is_directory(status)) listTree(entry.path(), counterpart, files);
        else if (fs::is_regular_file(status)) files.push_back({entry.path(), counterpart, entry.file_size()});
        else fail("Fichier spécial refusé dans l’installation.");
    }
}

// The release files that share their storage with an object of the store,
// keyed by that storage: moved as the object once, then laid out on the
// destination the same way, so that a move writes each byte once.
struct Shared {
    fs::path object;  // at the destination
    mode_t mode = 0;
    std::vector<fs::path> files;  // at the destination
};

std::map<std::pair<dev_t, ino_t>, Shared> sharedFiles(std::vector<Copy>& files, fs::path const& objects,
                                                     fs::path const& destObjects, std::set<std::string> const& needed) {
    std::map<std::pair<dev_t, ino_t>, std::string> names;
    for (auto const& name : needed) {
        struct stat info {};
        if (!name.ends_with(".part") && ::lstat((objects / name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            names.try_emplace({info.st_dev, info.st_ino}, name);
    }
    std::map<std::pair<dev_t, ino_t>, Shared> shared;
    std::vector<Copy> copies;
    for (auto& file : files) {
        struct stat info {};
        auto const name = ::lstat(file.from.c_str(), &info) == 0 ? names.find({info.st_dev, info.st_ino}) : names.end();
        if (name == names.end()) {
            copies.push_back(std::move(file));
            continue;
        }
        auto& group = shared[name->first];
        if (group.files.empty()) {
            group.object = destObjects / name->second;
            group.mode = info.st_mode & 07777;
            copies.push_back({file.from, group.object, file.size});
        }
        group.files.push_back(file.to);
    }
    files = std::move(copies);
    return shared;
}

void copyTree(fs::path const& source, fs::path const& destination, fs::path const& objects,
              fs::path const& destObjects, std::set<std::string> const& needed, ProgressCallback const& progress,
              std::uint64_t& copied, std::uint64_t total) {
    std::vector<Copy> files;
    listTree(source, destination, files);
    ensureDirectory(destObjects);
    auto const shared = sharedFiles(files, objects, destObjects, needed);
    moveFiles(files, true, "La copie du jeu n’a pas pu être vérifiée.", "Déplacement du jeu", progress, copied, total);
    // The first name of each shared file was just moved as its object; the
    // others are laid out on the copy, which has proved itself.
    for (auto const& [storage, group] : shared)
        for (std::size_t i = 0; i < group.files.size(); ++i) {
            layFile(group.object, group.files[i], group.mode);
            if (i == 0) continue;
            copied += fs::file_size(group.object);
            if (progress) progress({"Déplacement du jeu", copied, total});
        }
}

void addObjects(Json const& manifest, std::set<std::string>& needed) {
    for (auto const& file : manifest.at("files")) {
        auto const digest = file.at("sha256").get<std::string>();
        needed.insert(digest);
        needed.insert(digest + ".part");
    }
}

bool sameFilesystem(fs::path const& a, fs::path const& b) {
    struct stat first {}, second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

// Leaves dest empty again after a failed copy; errors are ignored so that the
// caller reports what made the copy fail.
void cleanUp(fs::path const& dest) {
    std::error_code ec;
    fs::remove_all(dest / "releases", ec);
    fs::remove_all(dest / "objects", ec);
    fs::remove(dest / "current.json", ec);
    fs::remove(dest / "download.json", ec);
}

} // namespace

void Client::moveGame(fs::path const& target, ProgressCallback const& progress) {
    auto const dest = fs::absolute(target).lexically_normal();
    auto const cur = installationRoot();
    if (within(cur, dest) && within(dest, cur)) return;
    if (within(dest, cur) || within(cur, dest) || within(dest, stateDirectory) || within(stateDirectory, dest))
        fail("Choisissez un dossier distinct du dossier actuel et du cache du lanceur.");
    // A folder on an unplugged disk has nothing to copy: choosing another
    // folder simply starts over there, without recreating the old one.
    bool const vanished = rootVanished(*this, cur);
    if (!vanished) ensureDirectory(cur);
    ensureDirectory(dest);
    if (!fs::is_empty(dest)) fail("Choisissez un dossier vide pour installer ou déplacer Kestrane.");

    // Survey: nothing is written to dest until every release and object checks out.
    auto const releases = cur / "releases";
    auto const objects = cur / "objects";
    bool const hasReleases = !vanished && present(releases);
    if (hasReleases) ensureDirectory(releases);
    if (!vanished) ensureDirectory(objects);
    std::uint64_t total = 0;
    std::set<std::string> needed;
    if (hasReleases) {
        for (auto const& entry : fs::recursive_directory_iterator(releases)) {
            auto const status = entry.symlink_status();
            if (fs::is_symlink(status)) fail("Lien symbolique refusé.");
            if (!fs::is_regular_file(status)) continue;
            total += entry.file_size();
            if (entry.path().filename() == releaseManifest && entry.path().parent_path().parent_path() == releases) {
                auto const manifest = read(entry.path());
                validateManifest(manifest, Component::game);
                addObjects(manifest, needed);
            }
        }
    }
    if (auto const download = vanished ? Json::object() : pending(); !download.empty())
        addObjects(download.at("manifest"), needed);
    for (auto const& name : needed) {
        auto const object = objects / name;
        if (isSymlink(object)) fail("Lien symbolique refusé.");
        if (isRegular(object)) total += fs::file_size(object);
    }

    std::uint64_t copied = 0;
    try {
        if (hasReleases)
            copyTree(releases, dest / "releases", objects, dest / "objects", needed, progress, copied, total);
        ensureDirectory(dest / "objects");
        std::vector<Copy> files;
        auto const before = copied;
        for (auto const& name : needed) {
            auto const object = objects / name;
            if (!isRegular(object)) continue;
            // Already moved with the release file that shares it.
            if (present(dest / "objects" / name)) copied += fs::file_size(object);
            else files.push_back({object, dest / "objects" / name, fs::file_size(object)});
        }
        if (progress && copied != before) progress({"Déplacement des téléchargements", copied, total});
        moveFiles(files, false, "Le cache déplacé n’a pas pu être vérifié.", "Déplacement des téléchargements",
                  progress, copied, total);
        for (auto const* name : {"current.json", "download.json"}) {
            if (!present(cur / name)) continue;
            if (isSymlink(cur / name)) fail("Lien symbolique refusé.");
            copyFile(cur / name, dest / name, false);
        }
        // The switch: until this rename the old root stays in use and complete,
        // and the copies are on disk before the record names them.
        syncFilesystems({dest, dest / "objects"});
        Json const record{{"directory", dest.string()}};
        try {
            atomicJson(stateDirectory / "installation.json", record);
        } catch (std::exception const&) {
            // A full state disk: the old root's objects and its earlier
            // releases are verified and on disk at dest, and its current
            // release keeps working without them. Where a release file shares
            // an object's storage, dropping the object's name frees nothing
            // but costs nothing either: the release still holds the bytes.
            if (vanished || !sameFilesystem(cur, stateDirectory)) throw;
            // A name linked to its copy is no copy: dropping it would leave
            // the bytes only in dest, which a second failure empties.
            std::error_code ec;
            for (auto const& name : needed)
                if (!fs::equivalent(objects / name, dest / "objects" / name, ec)) fs::remove(objects / name, ec);
            auto const current = installedRevision(cur / "current.json");
            std::vector<fs::path> earlier;
            for (fs::directory_iterator it(releases, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename().string() != current.value_or("") && !fs::equivalent(it->path(), dest / "releases" / it->path().filename(), ec))
                    earlier.push_back(it->path());
            for (auto const& release : earlier) fs::remove_all(release, ec);
            atomicJson(stateDirectory / "installation.json", record);
        }
    } catch (...) {
        cleanUp(dest);
        throw;
    }

    // The new root is in use; what is left behind is only wasted space.
    if (vanished) return;
    std::error_code ec;
    fs::remove_all(releases, ec);
    fs::remove(cur / "current.json", ec);
    fs::remove(cur / "download.json", ec);
    std::set<std::string> keep;
    try {
        if (cur == stateDirectory) keep = launcherObjects(stateDirectory);
    } catch (std::exception const&) {
        return;  // without the launcher's list, deleting objects could break the launcher
    }
    for (auto const& name : needed)
        if (!keep.contains(name)) fs::remove(objects / name, ec);
    // The record of what was verified there went with the game.
    fs::remove(objects / verifiedRecord, ec);
}

void Client::uninstallGame() {
    auto const root = installationRoot();
    // Nothing of the game can be left in a folder that is gone, and creating
    // it again could fill the disk that held its mount point.
    if (rootVanished(*this, root)) return;
    ensureDirectory(root);
    ensureDirectory(root / "objects");
    // Every name is checked before anything goes, so a refusal removes nothing.
    static constexpr char const* names[] = {"releases", "current.json", "download.json"};
    for (auto const* name : names)
        if (isSymlink(root / name)) fail("Lien symbolique refusé.");
    // The releases go first: a stop part-way leaves a current.json whose
    // executable is gone, which already reads as "not installed".
    for (auto const* name : names) fs::remove_all(root / name);

    auto const keep = root == stateDirectory ? launcherObjects(stateDirectory) : std::set<std::string>{};
    auto const objects = root / "objects";
    if (!present(objects)) return;
    std::vector<fs::path> doomed;
    for (auto const& entry : fs::directory_iterator(objects))
        if (!keep.contains(entry.path().filename().string())) doomed.push_back(entry.path());
    for (auto const& path : doomed) fs::remove(path);
    // Emptied folders go too; the state directory's own come back at the next start.
    std::error_code ec;
    for (auto const* folder : {"objects", "releases"})
        if (fs::is_empty(root / folder, ec) && !ec) fs::remove(root / folder, ec);
}

} // namespace kes::updates

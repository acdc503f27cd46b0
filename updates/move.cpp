// Moving the game to another installation root, and uninstalling it.
#include "failure.h"
#include "file_io.h"
#include "install_steps.h"
#include "retention.h"
#include "state_files.h"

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
    // When set, the bytes copied must digest to it; otherwise the copy is
    // removed and the caller told, which is not a failure of the move.
    std::string expect;
};

// Copies a file with its permission bits (the game's executable must stay
// executable). The copy is only trusted once it digests like the bytes read
// from the source, and the source still has the size it was listed with: a
// file changing under the move is caught without reading it twice.
// An object whose copied bytes digest to its name is proven by that alone:
// reading the copy back would only read the page cache holding those bytes.
bool copyVerified(Copy const& file, bool overwrite, char const* mismatch) {
    auto const copied = copyDigested(file.from, file.to, overwrite);
    if (!file.expect.empty() && copied.digest != file.expect) {
        fs::remove(file.to);
        return false;
    }
    fs::permissions(file.to, fs::status(file.from).permissions(), fs::perm_options::replace);
    if (copied.size != file.size || (file.expect.empty() && copied.digest != sha256(file.to))) fail(mismatch);
    return true;
}

// Within one filesystem the file gets a second name instead: nothing is
// written and a link cannot differ from its source, so there is nothing to
// verify, and it already has the source's permissions. Whatever the kernel
// refuses (another filesystem or mount, no links there, a name already
// taken) goes through the copy, whose errors are the ones the player sees.
bool moveFile(Copy const& file, bool overwrite, char const* mismatch) {
    return ::link(file.from.c_str(), file.to.c_str()) == 0 || copyVerified(file, overwrite, mismatch);
}

// Moves the files on two threads, the caller's and a helper, each taking
// whole files in turn: a copy and its two digests keep both cores busy.
// Reports come on the caller's thread, in list order; after a failure no new
// file is started and the first failing file's error is raised. Returns,
// per file, whether a copy with an expected digest was refused.
std::vector<char> moveFiles(std::vector<Copy> const& files, bool overwrite, char const* mismatch, char const* label,
                            ProgressCallback const& progress, std::uint64_t& copied, std::uint64_t total) {
    std::vector<char> refused(files.size(), 0);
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
                refused[i] = !moveFile(files[i], overwrite, mismatch);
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
    return refused;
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
        else if (fs::is_regular_file(status)) files.push_back({entry.path(), counterpart, entry.file_size(), {}});
        else fail("Fichier spécial refusé dans l’installation.");
    }
}

// The release files that share their storage with an object of the store,
// by object: moved as the object once, then laid out on the destination the
// same way, so that a move writes each byte once. A file shares it when it is
// the object's own storage (a hard link); onto another filesystem, a file
// whose entry names a needed object of its size shares it too (a reflink or a
// copy holds the same bytes), provided the object copied there digests to
// its name.
struct Shared {
    fs::path object;  // at the destination
    mode_t mode = 0;
    std::vector<Copy> files;  // the release files, from the source to the destination
    std::size_t copy = 0;     // index of the object's copy in the list moved
};

std::map<std::string, Shared> sharedFiles(std::vector<Copy>& files, fs::path const& releases,
                                          fs::path const& objects, fs::path const& destObjects,
                                          std::set<std::string> const& needed, bool otherFilesystem) {
    std::map<fs::path, std::string> digests;  // release file → its entry's digest
    for (auto const& release : fs::directory_iterator(releases)) {
        auto const manifest = release.path() / releaseManifest;
        if (!isRegular(manifest)) continue;
        auto const document = read(manifest);
        for (auto const& file : document.at("files"))
            digests[release.path() / file.at("path").get<std::string>()] = file.at("sha256").get<std::string>();
    }
    std::map<std::string, Shared> shared;
    std::vector<Copy> moved;
    for (auto& file : files) {
        auto const digest = digests.find(file.from);
        struct stat own {}, object {};
        bool const linked = digest != digests.end() && needed.contains(digest->second) &&
                            ::lstat(file.from.c_str(), &own) == 0 &&
                            ::lstat((objects / digest->second).c_str(), &object) == 0 && S_ISREG(object.st_mode) &&
                            static_cast<std::uint64_t>(object.st_size) == file.size &&
                            ((own.st_ino == object.st_ino && own.st_dev == object.st_dev) || otherFilesystem);
        if (!linked) {
            moved.push_back(std::move(file));
            continue;
        }
        auto& group = shared[digest->second];
        if (group.files.empty()) {
            group.object = destObjects / digest->second;
            group.mode = own.st_mode & 07777;
            group.copy = moved.size();
            moved.push_back({objects / digest->second, group.object, file.size, otherFilesystem ? digest->second : ""});
        }
        group.files.push_back(std::move(file));
    }
    files = std::move(moved);
    return shared;
}

void copyTree(fs::path const& source, fs::path const& destination, fs::path const& objects,
              fs::path const& destObjects, std::set<std::string> const& needed, bool otherFilesystem,
              ProgressCallback const& progress, std::uint64_t& copied, std::uint64_t total) {
    char const* const mismatch = "La copie du jeu n’a pas pu être vérifiée.";
    std::vector<Copy> files;
    listTree(source, destination, files);
    ensureDirectory(destObjects);
    auto const shared = sharedFiles(files, source, objects, destObjects, needed, otherFilesystem);
    auto const refused = moveFiles(files, true, mismatch, "Déplacement du jeu", progress, copied, total);
    // The first file of each group was counted with its object's copy.
    for (auto const& [digest, group] : shared) {
        if (refused[group.copy]) {
            // The object does not hold its name's bytes: each file goes as it is.
            std::uint64_t ignored = 0;
            moveFiles(group.files, true, mismatch, "Déplacement du jeu", {}, ignored, total);
        } else {
            for (auto const& file : group.files) layFile(group.object, file.to, group.mode);
        }
        for (std::size_t i = 1; i < group.files.size(); ++i) {
            copied += group.files[i].size;
            if (progress) progress({"Déplacement du jeu", copied, total});
        }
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
            copyTree(releases, dest / "releases", objects, dest / "objects", needed, !sameFilesystem(cur, dest),
                     progress, copied, total);
        ensureDirectory(dest / "objects");
        std::vector<Copy> files;
        auto const before = copied;
        for (auto const& name : needed) {
            auto const object = objects / name;
            if (!isRegular(object)) continue;
            // Already moved with the release file that shares it.
            if (present(dest / "objects" / name)) copied += fs::file_size(object);
            else files.push_back({object, dest / "objects" / name, fs::file_size(object), {}});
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
    // The record goes first: a stop part-way then leaves no game, or the
    // whole of it, never a current.json naming a release with files missing.
    for (auto const* name : {"current.json", "download.json", "releases"}) fs::remove_all(root / name);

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

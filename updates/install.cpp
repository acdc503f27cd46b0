#include "internal.h"

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace kes::updates {

using namespace detail;

namespace {

struct Entry {
    std::string path;
    std::string digest;
    std::uint64_t size = 0;
    bool executable = false;
};

std::vector<Entry> entries(Json const& manifest) {
    std::vector<Entry> result;
    for (auto const& file : manifest.at("files")) {
        Entry entry;
        entry.path = file.at("path").get<std::string>();
        entry.digest = file.at("sha256").get<std::string>();
        entry.size = file.at("size").get<std::uint64_t>();
        entry.executable = file.contains("executable") && file.at("executable").get<bool>();
        result.push_back(std::move(entry));
    }
    return result;
}

std::uint64_t sizeOf(fs::path const& path) {
    std::error_code ec;
    auto const size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Runs `work` for every index below `count` on two threads, the caller's and
// a helper, each taking the next index in turn: reading and digesting files
// keeps both cores busy.
void onTwoThreads(std::size_t count, std::function<void(std::size_t)> const& work) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < count;) work(i);
    };
    auto helper = std::async(std::launch::async, worker);
    worker();
    helper.get();
}

// The launcher revision already installed is only ever verified: it may be the
// running executable, so a damaged one is never rewritten in place.
void verifyInstalledLauncher(std::vector<Entry> const& files, fs::path const& release) {
    for (auto const& entry : files) {
        auto const file = release / entry.path;
        if (isSymlink(file) || !isRegular(file) || sha256(file) != entry.digest)
            fail("Lanceur endommagé : relancez le fichier téléchargé.");
    }
}

// Digests of the objects already in the store with the right size, computed on
// two threads: on a repair this read of every object dominates the run.
std::map<std::string, bool> verifyPresent(std::vector<Entry> const& files, fs::path const& store) {
    std::map<std::string, std::uint64_t> candidates;
    for (auto const& entry : files) {
        auto const object = store / entry.digest;
        auto const part = store / (entry.digest + ".part");
        if (isSymlink(object) || isSymlink(part)) fail("Lien symbolique refusé.");
        if (isRegular(object) && sizeOf(object) == entry.size) candidates.emplace(entry.digest, entry.size);
    }
    std::vector<std::string> digests;
    for (auto const& [digest, size] : candidates) digests.push_back(digest);
    std::vector<char> verified(digests.size(), 0);
    onTwoThreads(digests.size(), [&](std::size_t i) { verified[i] = sha256(store / digests[i]) == digests[i]; });
    std::map<std::string, bool> result;
    for (std::size_t i = 0; i < digests.size(); ++i) result[digests[i]] = verified[i] != 0;
    return result;
}

// The revision current.json names, if it can be read.
std::optional<std::string> installedRevision(fs::path const& current) {
    try {
        if (auto const text = readStateFile(current)) return parseDocument(*text).at("revision").get<std::string>();
    } catch (std::exception const&) {
    }
    return std::nullopt;
}

// Which release files already hold their entry's bytes, digested on two
// threads: a repair then rewrites only what is damaged, and overwriting a
// file costs far more than reading it.
std::vector<char> intactTargets(std::vector<Entry> const& files, fs::path const& release) {
    std::vector<char> intact(files.size(), 0);
    onTwoThreads(files.size(), [&](std::size_t i) {
        auto const target = release / files[i].path;
        intact[i] = isRegular(target) && sizeOf(target) == files[i].size && sha256(target) == files[i].digest;
    });
    return intact;
}

} // namespace

void Client::installComponent(Json const& manifest, ProgressCallback const& progress, std::atomic<bool> const& cancel,
                              Component component) {
    validateManifest(manifest, component);
    auto const files = entries(manifest);
    std::uint64_t total = 0;
    for (auto const& entry : files) total += entry.size;

    bool const game = component == Component::game;
    auto const directory = game ? presentRoot(*this) : stateDirectory / "launcher";
    ensureDirectory(directory);
    auto const store = game ? directory / "objects" : stateDirectory / "objects";
    ensureDirectory(store);
    auto const revision = manifest.at("revision").get<std::string>();
    auto const release = directory / "releases" / revision;
    ensureDirectory(release);

    if (!game) {
        auto const current = installedLauncher();
        if (!current.empty() && current.at("revision") == revision) {
            verifyInstalledLauncher(files, release);
            return;
        }
    }

    if (game) atomicJson(directory / "download.json", Json{{"manifest", manifest}, {"paused", false}});

    // Only a repair finds files already laid out; a new release folder is empty.
    auto const intact = intactTargets(files, release);
    std::uint64_t done = 0;
    std::set<std::string> present;
    std::map<std::string, std::uint64_t> partial;
    std::map<std::string, std::uint64_t> uses;
    auto const verified = verifyPresent(files, store);
    for (auto const& entry : files) {
        uses[entry.digest] += 1;
        auto const part = store / (entry.digest + ".part");
        if (auto const v = verified.find(entry.digest); v != verified.end() && v->second) {
            present.insert(entry.digest);
            done += entry.size;
        } else if (isRegular(part) && sizeOf(part) <= entry.size) {
            partial[entry.digest] = sizeOf(part);
            done += partial[entry.digest];
        }
    }
    if (progress) progress({"Reprise du téléchargement", done, total});

    // Checked before the first byte arrives: a disk filled to the last block
    // would fail the install anyway and leave the whole machine without room.
    std::uint64_t needed = 0;
    std::set<std::string> counted;
    for (auto const& entry : files) {
        auto const target = release / entry.path;
        if (!present.contains(entry.digest) && counted.insert(entry.digest).second)
            needed += entry.size - (partial.contains(entry.digest) ? partial[entry.digest] : 0);
        // A file being replaced gives its blocks back; one more block for rounding.
        needed += isRegular(target) ? entry.size - std::min(entry.size, sizeOf(target)) : entry.size + 4096;
    }
    requireSpace(directory, needed);

    // Laying out a file (its copy into the release) runs on a second thread
    // while the next object arrives; at most one is in flight, so the work and
    // the reports keep the order of the files.
    std::future<void> layout;
    auto settle = [&] {
        if (layout.valid()) layout.get();
    };
    try {
        for (std::size_t index = 0; index < files.size(); ++index) {
            auto const& entry = files[index];
            if (cancel) fail("Installation annulée. La version précédente reste disponible.");
            auto const object = store / entry.digest;
            auto const part = store / (entry.digest + ".part");
            auto const target = release / entry.path;
            if (isSymlink(object) || isSymlink(part) || isSymlink(target)) fail("Lien symbolique refusé.");
            for (auto const* path : {&object, &part, &target}) requireRegularOrAbsent(*path);

            if (!present.contains(entry.digest)) {
                std::uint64_t const base = partial.contains(entry.digest) ? partial[entry.digest] : 0;
                auto const factor = uses[entry.digest];
                ProgressCallback adapter;
                if (progress) {
                    adapter = [&, base, factor](Progress const& transfer) {
                        // A server that ignores the range restarts below base; never count backwards past it.
                        auto const fresh = transfer.done > base ? transfer.done - base : 0;
                        progress({entry.path, done + fresh * factor, total});
                    };
                }
                auto const digest =
                    download(baseUrl + "/objects/" + entry.digest, part, entry.size, adapter, cancel, true);
                if (sizeOf(part) != entry.size || digest != entry.digest) {
                    fs::remove(part);
                    fail("Intégrité incorrecte : " + entry.path + ". Réessayez la mise à jour.");
                }
                fs::rename(part, object);
                done += (entry.size - base) * factor;
                present.insert(entry.digest);
            }

            settle();
            layout = std::async(std::launch::async, [object, target, copy = !intact[index], entry] {
                ensureDirectory(target.parent_path());
                if (copy) copyFile(object, target, true);
                fs::permissions(target, entry.executable ? fs::perms(0755) : fs::perms(0644),
                                fs::perm_options::replace);
            });
            if (progress) progress({"Installation : " + entry.path, done, total});
        }
        settle();
    } catch (...) {
        // The earlier file's failure is the one to report, as without the overlap.
        settle();
        throw;
    }
    if (cancel) fail("Installation annulée.");

    // The release is on disk before current.json names it: a crash or a power
    // cut before the switch leaves the previous release installed.
    auto const replaced = installedRevision(directory / "current.json");
    atomicJson(release / releaseManifest, manifest);
    syncFilesystems({store, release});
    atomicJson(directory / "current.json", manifest);
    if (game) fs::remove(directory / "download.json");
    if (replaced && *replaced != revision) prune(*this, directory, store, {revision, *replaced});
}

void Client::install(Json const& manifest, ProgressCallback const& progress, std::atomic<bool> const& cancel) {
    installComponent(manifest, progress, cancel, Component::game);
}

void Client::installLauncher(Json const& manifest, ProgressCallback const& progress, std::atomic<bool> const& cancel) {
    installComponent(manifest, progress, cancel, Component::launcher);
}

Json Client::pending() const {
    auto const root = installationRoot();
    auto const file = root / "download.json";
    std::error_code ec;
    if (!isSymlink(file) && !fs::exists(file, ec)) return Json::object();
    if (isSymlink(file)) fail("Lien symbolique refusé.");
    auto record = read(file);
    validateManifest(record.at("manifest"), Component::game);
    std::uint64_t total = 0, done = 0;
    for (auto const& entry : entries(record.at("manifest"))) {
        total += entry.size;
        for (auto const& name : {entry.digest, entry.digest + ".part"}) {
            auto const candidate = root / "objects" / name;
            if (isSymlink(candidate)) fail("Lien symbolique refusé.");
            if (isRegular(candidate) && sizeOf(candidate) <= entry.size) {
                done += sizeOf(candidate);
                break;
            }
        }
    }
    record["done"] = done;
    record["total"] = total;
    return record;
}

void Client::pauseDownload(bool paused) {
    auto record = pending();
    if (record.empty()) return;
    record["paused"] = paused;
    atomicJson(installationRoot() / "download.json", record);
}

} // namespace kes::updates

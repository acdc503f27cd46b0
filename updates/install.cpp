// Installing a release: its steps read in Client::installComponent. The
// plan (install_plan.cpp) reads the disk, the objects are fetched or
// assembled (assembly.cpp), each file is laid out sharing its object's storage
// (files.cpp), then the switch and the pruning of what no release uses.
#include "failure.h"
#include "file_io.h"
#include "install_steps.h"
#include "lane.h"
#include "retention.h"
#include "room.h"
#include "state_files.h"
#include "transfer.h"
#include "trust.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace kes::updates {

using namespace detail;

namespace {


// The launcher revision already installed is only ever verified: it may be the
// running executable, so a damaged one is never rewritten in place.
void verifyInstalledLauncher(std::vector<Entry> const& files, fs::path const& release) {
    for (auto const& entry : files) {
        auto const file = release / entry.path;
        if (isSymlink(file) || !isRegular(file) || sha256(file) != entry.digest)
            fail("Lanceur endommagé : relancez le fichier téléchargé.");
    }
}


// The revision installed is the one asked for: its files are whole, and a
// torn copy of the manifest beside them is written again, since uninstalling
// and pruning read it.
void keepInstalledLauncher(InstallPlan const& plan, Json const& manifest) {
    verifyInstalledLauncher(plan.files, plan.release);
    bool whole = false;
    try {
        whole = read(plan.release / releaseManifest) == manifest;
    } catch (std::exception const&) {
    }
    if (!whole) atomicJson(plan.release / releaseManifest, manifest);
}

// The first writes, once the plan has found room for all of them.
void prepareFolders(InstallPlan const& plan, Json const& manifest) {
    ensureDirectory(plan.directory);
    ensureDirectory(plan.store);
    ensureDirectory(plan.release);
    if (plan.game) atomicJson(plan.directory / "download.json", Json{{"manifest", manifest}, {"paused", false}});
}

// Where each missing object comes from: a changed file that lists its chunks
// is assembled from the installed release where it can be, the others are
// fetched whole, several at a time where the protocol allows.
struct Sources {
    Sources(Client const& client, InstallPlan const& plan, std::atomic<bool> const& cancel)
        : fetcher(cancel),
          local(plan.installed,
                plan.installed.empty()
                    ? fs::path()
                    : plan.directory / "releases" / plan.installed.at("revision").get<std::string>(),
                plan.store) {
        for (auto const& entry : plan.files)
            if (!plan.present.contains(entry.digest) && local.helps(entry)) assembled.insert(entry.digest);
        std::set<std::string> queued;
        for (auto const& entry : plan.files)
            if (!plan.present.contains(entry.digest) && !assembled.contains(entry.digest) &&
                queued.insert(entry.digest).second)
                fetcher.add(client.baseUrl + "/objects/" + entry.digest, plan.store / (entry.digest + ".part"),
                            entry.size, true, !plan.stored.contains(entry.digest + ".part"));
    }

    Fetcher fetcher;
    LocalChunks local;
    std::set<std::string> assembled;
};

// Brings one missing object into its part file (or memory, when small),
// verified against its digest and its size.
std::optional<std::string> obtain(Client const& client, Sources& sources, Entry const& entry, fs::path const& part,
                                  ProgressCallback const& adapter, std::atomic<bool> const& cancel) {
    Fetcher::Fetched fetched;
    if (sources.assembled.contains(entry.digest)) {
        auto const url = client.baseUrl + "/objects/" + entry.digest;
        std::optional<std::string> digest;
        try {
            digest = assemble(entry, url, part, sources.local, cancel, [&](std::uint64_t length) {
                if (adapter) adapter({entry.path, length, entry.size});
            });
        } catch (TransferError const& error) {
            // A server that answers closed ranges otherwise (a 200 with the
            // whole object, say) may still serve it whole: tried once, now.
            if (error.unreachable || cancel) throw;
        }
        fetched.digest = digest.value_or(std::string());
        if (fetched.digest != entry.digest) {
            // Fetched whole, once, as without a chunk list.
            fs::remove(part);
            fetched.digest = download(url, part, entry.size, adapter, cancel, false);
        }
    } else {
        fetched = sources.fetcher.take(adapter);
    }
    // A short object with the digest of its bytes is no more the entry's than
    // wrong bytes are: the manifest promised its size too.
    auto const length = fetched.bytes ? fetched.bytes->size() : sizeOf(part);
    if (fetched.digest != entry.digest || length != entry.size) {
        if (!fetched.bytes) fs::remove(part);
        fail("Intégrité incorrecte : " + entry.path + ". Réessayez la mise à jour.");
    }
    return std::move(fetched.bytes);
}

// Lays one file out: an object that came in memory is written to the store
// first; a file the plan found intact keeps its bytes and only gets its mode.
void layOut(Entry const& entry, fs::path const& object, fs::path const& part, fs::path const& target, bool intact,
            std::optional<std::string> const& bytes, std::set<fs::path>& folders) {
    std::error_code ec;
    auto const status = fs::symlink_status(target, ec);
    if (status.type() == fs::file_type::symlink) fail("Lien symbolique refusé.");
    requireRegularOrAbsent(target, status.type());
    if (bytes) {
        writePart(part, *bytes);
        fs::rename(part, object);
    }
    if (folders.insert(target.parent_path()).second) ensureDirectory(target.parent_path());
    auto const mode = releaseMode(entry.executable);
    if (!intact) layFile(object, target, mode);
    else if ((status.permissions() & fs::perms::mask) != static_cast<fs::perms>(mode))
        fs::permissions(target, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// Every missing object fetched or assembled in manifest order, and each file
// laid out on a second thread while the next objects arrive; the first
// failure is the one raised, as without the overlap. `written` counts the
// bytes of the objects completed.
void fetchAndLayOut(Client const& client, InstallPlan& plan, ProgressCallback const& progress,
                    std::atomic<bool> const& cancel, std::uint64_t& written) {
    std::set<fs::path> folders;  // touched only by the layout jobs
    Lane layout(32);
    Flusher flusher({plan.store, plan.release});
    Sources sources(client, plan, cancel);
    // The status of a store name, from the plan's listing: one launcher at a
    // time works on a state folder, so nothing else has changed it since.
    // Links among those names were already refused with that listing.
    auto const storedType = [&](std::string const& name) {
        auto const item = plan.stored.find(name);
        if (item == plan.stored.end()) return fs::file_type::not_found;
        return item->second.regular ? fs::file_type::regular : fs::file_type::unknown;
    };
    try {
        for (std::size_t index = 0; index < plan.files.size(); ++index) {
            auto const& entry = plan.files[index];
            if (cancel) fail("Installation annulée. La version précédente reste disponible.");
            auto const object = plan.store / entry.digest;
            auto const part = plan.store / (entry.digest + ".part");
            auto const target = plan.release / entry.path;
            requireRegularOrAbsent(object, storedType(entry.digest));
            requireRegularOrAbsent(part, storedType(entry.digest + ".part"));

            std::optional<std::string> held;
            if (!plan.present.contains(entry.digest)) {
                auto const found = plan.partial.find(entry.digest);
                std::uint64_t const base = found == plan.partial.end() ? 0 : found->second;
                auto const factor = plan.uses[entry.digest];
                ProgressCallback adapter;
                if (progress) {
                    adapter = [&, base, factor](Progress const& transfer) {
                        // A server that ignores the range restarts below base; never count backwards past it.
                        auto const fresh = transfer.done > base ? transfer.done - base : 0;
                        progress({entry.path, plan.done + fresh * factor, plan.total});
                    };
                }
                held = obtain(client, sources, entry, part, adapter, cancel);
                if (!held) fs::rename(part, object);
                plan.done += (entry.size - base) * factor;
                written += entry.size - base;
                flusher.wrote(written);
                plan.present.insert(entry.digest);
            }
            layout.post([&folders, &entry, object, part, target, intact = plan.intact[index] != 0,
                         bytes = std::move(held)] { layOut(entry, object, part, target, intact, bytes, folders); });
            if (progress) progress({"Installation : " + entry.path, plan.done, plan.total});
        }
        if (progress) progress({layingOutLabel, plan.done, plan.total});
        layout.settle();
    } catch (...) {
        // The earlier file's failure is the one to report, as without the overlap.
        layout.settle();
        throw;
    }
}

// A write that failed on a full disk says where and how much, as the check
// before the download does; any other failure keeps its own words.
[[noreturn]] void rethrowWithRoom(InstallPlan const& plan, std::uint64_t written, std::atomic<bool> const& cancel) {
    try {
        throw;
    } catch (TransferError const&) {
        throw;
    } catch (std::exception const&) {
        auto const needed = plan.needed > written ? plan.needed - written : 0;
        auto const available = availableSpace(plan.directory);
        if (cancel || !available || *available >= needed) throw;
        failNoSpace(plan.directory, needed);
    }
}

// The release is on disk before current.json names it: a crash or a power
// cut before the switch leaves the previous release installed.
void switchTo(Client& client, InstallPlan const& plan, Json const& manifest) {
    auto const& replaced = plan.replaced;
    atomicJson(plan.release / releaseManifest, manifest);
    syncFilesystems({plan.store, plan.release});
    atomicJson(plan.directory / "current.json", manifest);
    auto const component = plan.game ? Component::game : Component::launcher;
    recordFloor(client, manifest, component);
    if (!plan.game) {
        keepTrustedKeys(client, plan.release);
        if (replaced && *replaced != plan.revision) noteReplacedLauncher(client, plan.revision, *replaced);
    }
    if (plan.game) fs::remove(plan.directory / "download.json");
    if (replaced && *replaced != plan.revision) prune(client, plan.directory, plan.store, {plan.revision, *replaced});
    recordVerified(plan.store, plan.present);
}

} // namespace

std::size_t Client::installComponent(Json const& manifest, ProgressCallback const& progress,
                                     std::atomic<bool> const& cancel, Component component) {
    validateManifest(manifest, component);
    requireTrusted(*this, manifest, component);
    // Reading what is installed may take a while, and nothing arrives meanwhile.
    if (progress) progress({verifyingLabel, 0, 0});
    auto plan = planInstall(*this, manifest, component);
    if (plan.launcherInstalled) {
        keepInstalledLauncher(plan, manifest);
        return 0;
    }
    auto const restored =
        plan.repair ? static_cast<std::size_t>(std::count(plan.intact.begin(), plan.intact.end(), 0)) : 0;
    // Checked before the first write: a disk filled to the last block would
    // fail the install anyway and leave the whole machine without room.
    requireSpace(plan.directory, plan.needed);
    prepareFolders(plan, manifest);
    if (progress) progress({"Reprise du téléchargement", plan.done, plan.total});
    std::uint64_t written = 0;
    try {
        fetchAndLayOut(*this, plan, progress, cancel, written);
    } catch (...) {
        rethrowWithRoom(plan, written, cancel);
    }
    if (cancel) fail("Installation annulée.");
    switchTo(*this, plan, manifest);
    return restored;
}

std::size_t Client::install(Json const& manifest, ProgressCallback const& progress, std::atomic<bool> const& cancel) {
    return installComponent(manifest, progress, cancel, Component::game);
}

std::size_t Client::installLauncher(Json const& manifest, ProgressCallback const& progress,
                                    std::atomic<bool> const& cancel) {
    return installComponent(manifest, progress, cancel, Component::launcher);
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

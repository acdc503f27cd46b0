// The plan of an installation: what the disk already holds of a release and
// what installing it will write. It reads and digests; it writes nothing.
#include "failure.h"
#include "file_io.h"
#include "install_steps.h"
#include "retention.h"
#include "state_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>

namespace fs = std::filesystem;

namespace kes::updates::detail {

std::vector<Entry> entries(Json const& manifest) {
    std::vector<Entry> result;
    for (auto const& file : manifest.at("files")) {
        Entry entry;
        entry.path = file.at("path").get<std::string>();
        entry.digest = file.at("sha256").get<std::string>();
        entry.size = file.at("size").get<std::uint64_t>();
        entry.executable = file.contains("executable") && file.at("executable").get<bool>();
        entry.chunks = chunksOf(file);
        result.push_back(std::move(entry));
    }
    return result;
}

std::uint64_t sizeOf(fs::path const& path) {
    std::error_code ec;
    auto const size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// The revision current.json names, if it can be read.
std::optional<std::string> installedRevision(fs::path const& current) {
    try {
        if (auto const text = readStateFile(current)) return parseDocument(*text).at("revision").get<std::string>();
    } catch (std::exception const&) {
    }
    return std::nullopt;
}

namespace {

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
// What the store holds under the names of `files` (objects and part files),
// from one listing of the folder instead of a status call per name: a fresh
// store costs nothing, and only what is there gets its size read.
std::map<std::string, Stored> listStore(fs::path const& store, std::vector<Entry> const& files) {
    std::set<std::string> names;
    for (auto const& entry : files) {
        names.insert(entry.digest);
        names.insert(entry.digest + ".part");
    }
    std::map<std::string, Stored> found;
    for (auto const& item : fs::directory_iterator(store)) {
        auto name = item.path().filename().string();
        if (!names.contains(name)) continue;
        struct stat info {};
        if (::lstat(item.path().c_str(), &info) != 0) continue;
        found[std::move(name)] = {S_ISLNK(info.st_mode), S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
    }
    return found;
}

// Digests a release file; given its object, reads that alongside and tells
// whether both hold the same bytes, so that an intact file vouches for its
// object and neither is read twice.
struct Surveyed {
    bool intact = false;
    bool twin = false;
};
Surveyed surveyFile(Entry const& entry, fs::path const& file, fs::path const* object) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != entry.size)
        return {};
    // A file laid out as a link to its object is its object: one read vouches for both.
    struct stat theirsInfo {};
    bool const linked = object && ::lstat(object->c_str(), &theirsInfo) == 0 && theirsInfo.st_ino == info.st_ino &&
                        theirsInfo.st_dev == info.st_dev;
    if (linked) {
        bool const intact = sha256(file) == entry.digest;
        return {intact, intact};
    }
    Descriptor other(object ? ::open(object->c_str(), O_RDONLY | O_CLOEXEC) : -1);
    bool same = other.get() >= 0;
    // Made once per thread: clearing a fresh buffer for each file cost more
    // than reading a small file.
    thread_local std::vector<char> theirs(1 << 20);
    BlockReader compare;
    if (same) {
        compare = [&](char const* data, std::size_t length, off_t offset) {
            if (!same) return;
            if (theirs.size() < length) theirs.resize(length);
            // Both sizes are the entry's (listing and status), so blocks line up.
            auto const m = readAt(other.get(), theirs.data(), length, offset);
            same = m && *m == length && std::memcmp(data, theirs.data(), length) == 0;
        };
    }
    bool const intact = sha256Alongside(file, compare) == entry.digest;
    return {intact, intact && same};
}

// Whether the objects already in the store with the right size hold their
// digest's bytes, digested on two threads; those `vouched` for by an intact
// release file of equal bytes need no second look.
std::map<std::string, bool> verifyPresent(std::vector<Entry> const& files, fs::path const& store,
                                          std::map<std::string, Stored> const& stored,
                                          std::set<std::string> const& vouched) {
    auto const at = [&](std::string const& name) {
        auto const item = stored.find(name);
        return item == stored.end() ? Stored{} : item->second;
    };
    std::map<std::string, bool> result;
    std::set<std::string> candidates;
    for (auto const& entry : files) {
        auto const object = at(entry.digest);
        if (object.link || at(entry.digest + ".part").link) fail("Lien symbolique refusé.");
        if (object.regular && object.size == entry.size) {
            if (vouched.contains(entry.digest)) result[entry.digest] = true;
            else candidates.insert(entry.digest);
        }
    }
    std::vector<std::string> const digests(candidates.begin(), candidates.end());
    std::vector<char> verified(digests.size(), 0);
    onTwoThreads(digests.size(), [&](std::size_t i) { verified[i] = sha256(store / digests[i]) == digests[i]; });
    for (std::size_t i = 0; i < digests.size(); ++i) result[digests[i]] = verified[i] != 0;
    return result;
}

// Which release files already hold their entry's bytes, digested on two
// threads: a repair then rewrites only what is damaged, and overwriting a
// file costs far more than reading it. The first file of each object in the
// store is read beside it; `vouched` gets the objects equal to an intact file.
struct Survey {
    std::vector<char> intact;
    std::set<std::string> vouched;
};
Survey surveyRelease(std::vector<Entry> const& files, fs::path const& release, bool empty, fs::path const& store,
                     std::map<std::string, Stored> const& stored) {
    Survey survey{std::vector<char>(files.size(), 0), {}};
    if (empty) return survey;
    std::vector<char> beside(files.size(), 0), twin(files.size(), 0);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto const object = stored.find(files[i].digest);
        beside[i] = seen.insert(files[i].digest).second && object != stored.end() && object->second.regular &&
                    object->second.size == files[i].size;
    }
    // Names of one file (entries of equal content laid out as links) are
    // read once: the first stands for the others.
    std::vector<std::size_t> first(files.size());
    std::vector<std::size_t> readers;
    std::map<std::pair<dev_t, ino_t>, std::size_t> inodes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        struct stat info {};
        first[i] = i;
        if (::lstat((release / files[i].path).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            auto const [at, fresh] = inodes.try_emplace({info.st_dev, info.st_ino}, i);
            if (!fresh && files[at->second].digest == files[i].digest) first[i] = at->second;
        }
        if (first[i] == i) readers.push_back(i);
    }
    onTwoThreads(readers.size(), [&](std::size_t k) {
        auto const i = readers[k];
        auto const object = store / files[i].digest;
        auto const result = surveyFile(files[i], release / files[i].path, beside[i] ? &object : nullptr);
        survey.intact[i] = result.intact;
        twin[i] = result.twin;
    });
    for (std::size_t i = 0; i < files.size(); ++i) survey.intact[i] = survey.intact[first[i]];
    for (std::size_t i = 0; i < files.size(); ++i)
        if (twin[i]) survey.vouched.insert(files[i].digest);
    return survey;
}

bool occupied(fs::path const& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

dev_t deviceOf(fs::path path) {
    // The nearest folder that exists: the release folder is not made yet.
    struct stat info {};
    while (::stat(path.c_str(), &info) != 0 && path.has_relative_path()) path = path.parent_path();
    return info.st_dev;
}

// What laying out and switching writes besides the objects: the release's
// folders and files that cannot share their object's storage (another
// filesystem, or a digest laid out with two modes), the manifest copies.
std::uint64_t layoutBytes(InstallPlan const& plan, std::uint64_t manifestBytes) {
    constexpr std::uint64_t block = 4096;
    bool const shared = deviceOf(plan.store) == deviceOf(plan.release);
    std::uint64_t bytes = 0;
    std::set<fs::path> folders;
    std::map<std::string, bool> modes;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        auto const& entry = plan.files[i];
        if (plan.intact[i]) continue;
        auto const [mode, first] = modes.try_emplace(entry.digest, entry.executable);
        if (!shared || (!first && mode->second != entry.executable)) bytes += entry.size + block;
        for (auto folder = fs::path(entry.path).parent_path(); !folder.empty(); folder = folder.parent_path())
            if (!folders.insert(folder).second) break;
    }
    // download.json, manifest.json and current.json each hold the manifest.
    return bytes + (folders.size() + 1) * block + 3 * (manifestBytes + block);
}

} // namespace

InstallPlan planInstall(Client const& client, Json const& manifest, Component component) {
    InstallPlan plan;
    plan.files = entries(manifest);
    for (auto const& entry : plan.files) plan.total += entry.size;
    plan.game = component == Component::game;
    plan.directory = plan.game ? presentRoot(client) : client.stateDirectory / "launcher";
    plan.store = plan.game ? plan.directory / "objects" : client.stateDirectory / "objects";
    plan.revision = manifest.at("revision").get<std::string>();
    plan.release = plan.directory / "releases" / plan.revision;
    for (auto const& folder : {plan.directory, plan.store, plan.release}) refuseLinkedPrefixes(folder);
    plan.intact.assign(plan.files.size(), 0);

    if (!plan.game) {
        auto const current = client.installedLauncher();
        plan.launcherInstalled = !current.empty() && current.at("revision") == plan.revision;
        if (plan.launcherInstalled) return plan;
    }

    // Only a repair finds files already laid out; a new release folder is empty.
    plan.emptyRelease = !occupied(plan.release) || fs::is_empty(plan.release);
    if (occupied(plan.store)) plan.stored = listStore(plan.store, plan.files);
    auto const survey = surveyRelease(plan.files, plan.release, plan.emptyRelease, plan.store, plan.stored);
    plan.intact = survey.intact;
    // An update trusts what the last installation verified and nothing
    // changed since; a repair reads everything again.
    plan.replaced = installedRevision(plan.directory / "current.json");
    plan.repair = plan.replaced == plan.revision;
    try {
        plan.installed = client.installedComponent(component);
    } catch (std::exception const&) {
        // Unreadable: nothing on disk to build chunks from.
    }
    auto trusted = survey.vouched;
    if (!plan.repair && occupied(plan.store)) trusted.merge(unchangedObjects(plan.store, plan.files));
    auto const verified = verifyPresent(plan.files, plan.store, plan.stored, trusted);
    for (auto const& entry : plan.files) {
        plan.uses[entry.digest] += 1;
        auto const part = plan.stored.find(entry.digest + ".part");
        if (auto const v = verified.find(entry.digest); v != verified.end() && v->second) {
            plan.present.insert(entry.digest);
            plan.done += entry.size;
        } else if (part != plan.stored.end() && part->second.regular && part->second.size <= entry.size) {
            plan.partial[entry.digest] = part->second.size;
            plan.done += part->second.size;
        }
    }

    std::set<std::string> counted;
    for (auto const& entry : plan.files) {
        if (plan.present.contains(entry.digest) || !counted.insert(entry.digest).second) continue;
        auto const part = plan.partial.find(entry.digest);
        plan.needed += entry.size - (part == plan.partial.end() ? 0 : part->second);
    }
    plan.needed += layoutBytes(plan, manifest.dump(2).size());
    return plan;
}

} // namespace kes::updates::detail

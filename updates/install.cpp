#include "chunks.h"
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

namespace fs = std::filesystem;

namespace kes::updates {

using namespace detail;

namespace {

struct Entry {
    std::string path;
    std::string digest;
    std::uint64_t size = 0;
    bool executable = false;
    std::optional<ChunkList> chunks;
};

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

// One helper thread for a whole install, running its jobs one after the
// other in the order given: starting a thread per file cost more than laying
// out a small file, and a short queue lets neither side wait for the other
// file by file. After a failure the jobs still queued are dropped and the
// failure is raised to the next caller.
class Lane {
public:
    Lane() : thread_([this] { run(); }) {}
    Lane(Lane const&) = delete;
    Lane& operator=(Lane const&) = delete;
    ~Lane() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        changed_.notify_all();
        thread_.join();
    }
    // Waits for every job given and raises the first failure, if any.
    void settle() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
        raise();
    }
    // Queues a job, first waiting for room; raises an earlier job's failure.
    void post(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return jobs_.size() < depth || error_; });
        raise();
        jobs_.push_back(std::move(job));
        changed_.notify_all();
    }

private:
    static constexpr std::size_t depth = 32;

    void raise() {
        if (auto const error = std::exchange(error_, nullptr)) std::rethrow_exception(error);
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            lock.unlock();
            std::exception_ptr error;
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            busy_ = false;
            if (error) {
                error_ = error;
                jobs_.clear();
            }
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    std::exception_ptr error_;
    bool stopping_ = false;
    std::thread thread_;
};

// Where the bytes of a chunk may be found on disk.
struct Place {
    fs::path file;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The chunks of the installed release, by digest, and where to cut its files
// that list none at the average a new entry asks for.
class LocalChunks {
public:
    LocalChunks(Json const& installed, fs::path const& release, fs::path const& store) {
        if (installed.empty()) return;
        for (auto const& entry : entries(installed)) {
            // The store's object before the release's copy: the player may have
            // touched the latter. Either is checked chunk by chunk when read.
            auto const object = store / entry.digest;
            auto source = isRegular(object) ? object : release / entry.path;
            if (entry.chunks) add(source, *entry.chunks);
            files_[entry.path] = {std::move(source), entry.chunks ? entry.chunks->average : 0};
        }
    }
    // Whether a changed file may be assembled here rather than fetched whole.
    bool helps(Entry const& entry) const {
        if (!entry.chunks) return false;
        if (files_.contains(entry.path)) return true;
        for (auto const& chunk : entry.chunks->chunks)
            if (places_.contains(chunk.sha256)) return true;
        return false;
    }
    // Cuts the installed file of the same path at the entry's average, once.
    void prepare(Entry const& entry) {
        auto const file = files_.find(entry.path);
        if (!entry.chunks || file == files_.end() || file->second.average == entry.chunks->average) return;
        file->second.average = entry.chunks->average;
        try {
            auto const cut = cutFile(file->second.source, entry.chunks->average);
            add(file->second.source, {entry.chunks->average, cut.chunks});
        } catch (std::exception const&) {
            // Unreadable: its chunks are fetched instead.
        }
    }
    Place const* find(std::string const& digest) const {
        auto const place = places_.find(digest);
        return place == places_.end() ? nullptr : &place->second;
    }

private:
    void add(fs::path const& file, ChunkList const& list) {
        std::uint64_t offset = 0;
        for (auto const& chunk : list.chunks) {
            places_.try_emplace(chunk.sha256, Place{file, offset, chunk.size});
            offset += chunk.size;
        }
    }
    struct Installed {
        fs::path source;
        std::uint64_t average = 0;
    };
    std::map<std::string, Installed> files_;
    std::unordered_map<std::string, Place> places_;
};

// Digests `size` bytes of `fd` from `offset`, into `whole` as well; nothing
// when they cannot all be read.
std::optional<std::string> digestSpan(int fd, std::uint64_t offset, std::uint64_t size, Digest& whole) {
    thread_local std::vector<char> buffer(1 << 20);
    Digest digest;
    for (std::uint64_t at = 0; at < size;) {
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        auto const n = readAt(fd, buffer.data(), want, static_cast<off_t>(offset + at));
        if (!n || *n != want) return std::nullopt;
        digest.add(buffer.data(), want);
        whole.add(buffer.data(), want);
        at += want;
    }
    return digest.finish();
}

// Copies a chunk from disk to the end of the part file, digesting it on the
// way into `whole` too; its digest, or nothing when it cannot be read whole.
std::optional<std::string> copySpan(Place const& from, int to, std::uint64_t at, Digest& whole) {
    Descriptor in(::open(from.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (in.get() < 0 || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    thread_local std::vector<char> buffer(1 << 20);
    Digest digest;
    for (std::uint64_t done = 0; done < from.size;) {
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), from.size - done));
        auto const n = readAt(in.get(), buffer.data(), want, static_cast<off_t>(from.offset + done));
        if (!n || *n != want) return std::nullopt;
        digest.add(buffer.data(), want);
        whole.add(buffer.data(), want);
        if (::pwrite(to, buffer.data(), want, static_cast<off_t>(at + done)) != static_cast<ssize_t>(want))
            fail("Écriture incomplète (espace disque ?).");
        done += want;
    }
    return digest.finish();
}

// Builds an object's part file chunk by chunk, in order: a chunk found on
// disk is copied from there once its digest is checked; runs of the others
// are fetched with one closed range each. The part file stays a prefix of
// checked chunks (plus, after an interruption, the start of a fetched one),
// so a resume carries on from its length. `produced` hears the part's length
// as it grows. Returns the SHA-256 of the whole part, or nothing when a
// fetched chunk is not what the entry lists.
std::optional<std::string> assemble(Entry const& entry, std::string const& url, fs::path const& part,
                                    LocalChunks& local, std::atomic<bool> const& cancel,
                                    std::function<void(std::uint64_t)> const& produced) {
    local.prepare(entry);
    auto const& chunks = entry.chunks->chunks;
    Descriptor out(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    struct stat info {};
    if (out.get() < 0 || ::fstat(out.get(), &info) != 0) fail("Écriture impossible : " + part.string());
    auto const length = static_cast<std::uint64_t>(info.st_size);
    auto const truncate = [&](std::uint64_t size) {
        if (::ftruncate(out.get(), static_cast<off_t>(size)) != 0) fail("Écriture impossible : " + part.string());
    };

    // What an earlier attempt left is checked again, chunk by chunk.
    Digest whole;
    std::size_t i = 0;
    std::uint64_t at = 0;
    for (; i < chunks.size() && at + chunks[i].size <= length; ++i) {
        Digest trial;
        trial.assign(whole);
        if (digestSpan(out.get(), at, chunks[i].size, trial) != chunks[i].sha256) break;
        whole.assign(trial);
        at += chunks[i].size;
    }
    // The start of a chunk that was being fetched is kept; anything else goes.
    bool const resumed = i < chunks.size() && length > at && length < at + chunks[i].size && !local.find(chunks[i].sha256);
    truncate(resumed ? length : at);
    produced(resumed ? length : at);

    while (i < chunks.size()) {
        if (cancel) fail("Téléchargement annulé.");
        if (auto const place = local.find(chunks[i].sha256); place && !(resumed && at < length)) {
            Digest trial;
            trial.assign(whole);
            if (copySpan(*place, out.get(), at, trial) == chunks[i].sha256) {
                whole.assign(trial);
                at += chunks[i].size;
                ++i;
                produced(at);
                continue;
            }
            // Damaged on disk: never trusted, fetched instead.
            truncate(at);
        }
        auto j = i + 1;
        auto end = at + chunks[i].size;
        for (; j < chunks.size() && !local.find(chunks[j].sha256); ++j) end += chunks[j].size;
        std::uint64_t const from = std::max(at, resumed ? length : at);
        {
            Fetcher ranges(cancel);
            ranges.addRange(url, part, entry.size, from, end - 1);
            ranges.take([&](Progress const& transfer) { produced(transfer.done); });
        }
        for (; i < j; ++i) {
            if (digestSpan(out.get(), at, chunks[i].size, whole) != chunks[i].sha256) return std::nullopt;
            at += chunks[i].size;
        }
        produced(at);
    }
    return whole.finish();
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

// What the store holds under the names of `files` (objects and part files),
// from one listing of the folder instead of a status call per name: a fresh
// store costs nothing, and only what is there gets its size read.
struct Stored {
    bool link = false;
    bool regular = false;
    std::uint64_t size = 0;
};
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
    if (!isRegular(file) || sizeOf(file) != entry.size) return {};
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
    onTwoThreads(files.size(), [&](std::size_t i) {
        auto const object = store / files[i].digest;
        auto const result = surveyFile(files[i], release / files[i].path, beside[i] ? &object : nullptr);
        survey.intact[i] = result.intact;
        twin[i] = result.twin;
    });
    for (std::size_t i = 0; i < files.size(); ++i)
        if (twin[i]) survey.vouched.insert(files[i].digest);
    return survey;
}

} // namespace

void Client::installComponent(Json const& manifest, ProgressCallback const& progress, std::atomic<bool> const& cancel,
                              Component component) {
    validateManifest(manifest, component);
    requireTrusted(*this, manifest, component);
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
            // Its files are whole: a torn copy of the manifest beside them is
            // written again, since uninstalling and pruning read it.
            bool whole = false;
            try {
                whole = read(release / releaseManifest) == manifest;
            } catch (std::exception const&) {
            }
            if (!whole) atomicJson(release / releaseManifest, manifest);
            return;
        }
    }

    if (game) atomicJson(directory / "download.json", Json{{"manifest", manifest}, {"paused", false}});

    // Only a repair finds files already laid out; a new release folder is empty.
    bool const emptyRelease = fs::is_empty(release);
    auto const stored = listStore(store, files);
    auto const [intact, vouched] = surveyRelease(files, release, emptyRelease, store, stored);
    std::uint64_t done = 0;
    std::set<std::string> present;
    std::map<std::string, std::uint64_t> partial;
    std::map<std::string, std::uint64_t> uses;
    auto const verified = verifyPresent(files, store, stored, vouched);
    for (auto const& entry : files) {
        uses[entry.digest] += 1;
        auto const part = stored.find(entry.digest + ".part");
        if (auto const v = verified.find(entry.digest); v != verified.end() && v->second) {
            present.insert(entry.digest);
            done += entry.size;
        } else if (part != stored.end() && part->second.regular && part->second.size <= entry.size) {
            partial[entry.digest] = part->second.size;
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
        needed += !emptyRelease && isRegular(target) ? entry.size - std::min(entry.size, sizeOf(target))
                                                     : entry.size + 4096;
    }
    requireSpace(directory, needed);

    // Laying out a file (its copy into the release) runs on a second thread
    // while the next objects arrive, in the order of the files; the first
    // failure is the one raised, as without the overlap.
    // Folders of the release already made, touched only by the layout jobs.
    std::set<fs::path> folders;
    Lane layout;
    Flusher flusher({store, release});
    std::uint64_t received = 0;
    // A changed file that lists its chunks is assembled from the installed
    // release where it can be, at its turn; the others are fetched whole.
    Json installedManifest;
    try {
        installedManifest = installedComponent(component);
    } catch (std::exception const&) {
        // Unreadable: nothing on disk to build from.
    }
    LocalChunks local(installedManifest,
                      installedManifest.empty()
                          ? fs::path()
                          : directory / "releases" / installedManifest.at("revision").get<std::string>(),
                      store);
    std::set<std::string> assembled;
    for (auto const& entry : files)
        if (!present.contains(entry.digest) && local.helps(entry)) assembled.insert(entry.digest);
    Fetcher fetcher(cancel);
    std::set<std::string> queued;
    for (auto const& entry : files)
        if (!present.contains(entry.digest) && !assembled.contains(entry.digest) && queued.insert(entry.digest).second)
            fetcher.add(baseUrl + "/objects/" + entry.digest, store / (entry.digest + ".part"), entry.size, true,
                        !stored.contains(entry.digest + ".part"));
    // The status of a store name, from the listing made above: one launcher at
    // a time works on a state folder, so nothing else has changed it since.
    // Links among those names were already refused with that listing.
    auto const storedType = [&](std::string const& name) {
        auto const item = stored.find(name);
        if (item == stored.end()) return fs::file_type::not_found;
        return item->second.regular ? fs::file_type::regular : fs::file_type::unknown;
    };
    try {
        for (std::size_t index = 0; index < files.size(); ++index) {
            auto const& entry = files[index];
            if (cancel) fail("Installation annulée. La version précédente reste disponible.");
            auto const object = store / entry.digest;
            auto const part = store / (entry.digest + ".part");
            auto const target = release / entry.path;
            requireRegularOrAbsent(object, storedType(entry.digest));
            requireRegularOrAbsent(part, storedType(entry.digest + ".part"));

            // An object that came in memory, for its layout job to write.
            std::optional<std::string> held;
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
                // Equal digests mean equal bytes, the size included.
                Fetcher::Fetched fetched;
                if (assembled.contains(entry.digest)) {
                    auto const url = baseUrl + "/objects/" + entry.digest;
                    auto const digest = assemble(entry, url, part, local, cancel, [&](std::uint64_t length) {
                        if (adapter) adapter({entry.path, length, entry.size});
                    });
                    fetched.digest = digest.value_or(std::string());
                    if (fetched.digest != entry.digest) {
                        // Fetched whole, once, as without a chunk list.
                        fs::remove(part);
                        fetched.digest = download(url, part, entry.size, adapter, cancel, false);
                    }
                } else {
                    fetched = fetcher.take(adapter);
                }
                if (fetched.digest != entry.digest) {
                    if (!fetched.bytes) fs::remove(part);
                    fail("Intégrité incorrecte : " + entry.path + ". Réessayez la mise à jour.");
                }
                held = std::move(fetched.bytes);
                if (!held) fs::rename(part, object);
                done += (entry.size - base) * factor;
                received += entry.size - base;
                flusher.wrote(received);
                present.insert(entry.digest);
            }

            layout.post([&folders, object, part, target, copy = !intact[index], entry,
                         bytes = std::move(held)] {
                std::error_code ec;
                auto const status = fs::symlink_status(target, ec);
                auto const type = status.type();
                if (type == fs::file_type::symlink) fail("Lien symbolique refusé.");
                requireRegularOrAbsent(target, type);
                if (bytes) {
                    writePart(part, *bytes);
                    fs::rename(part, object);
                }
                if (folders.insert(target.parent_path()).second) ensureDirectory(target.parent_path());
                auto const mode = entry.executable ? 0755 : 0644;
                if (copy && bytes) {
                    writeFile(target, *bytes, mode);
                    return;
                }
                if (copy) copyFile(object, target, true);
                // An intact file whose mode is already right is left untouched.
                if (copy || (status.permissions() & fs::perms::mask) != static_cast<fs::perms>(mode))
                    fs::permissions(target, static_cast<fs::perms>(mode), fs::perm_options::replace);
            });
            if (progress) progress({"Installation : " + entry.path, done, total});
        }
        layout.settle();
    } catch (...) {
        // The earlier file's failure is the one to report, as without the overlap.
        layout.settle();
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

// The steps of an installation, shared by the files that make them up; not
// installed. An installation reads as: plan (reads the disk, writes nothing),
// fetch or assemble each missing object, lay each file out, switch, prune.
#pragma once

#include "chunks.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kes::updates::detail {

// One file of a manifest.
struct Entry {
    std::string path;
    std::string digest;
    std::uint64_t size = 0;
    bool executable = false;
    std::optional<ChunkList> chunks;
};
std::vector<Entry> entries(Json const& manifest);
// The revision a current.json names, if it can be read.
std::optional<std::string> installedRevision(std::filesystem::path const& current);
// A file's size, 0 when it cannot be read.
std::uint64_t sizeOf(std::filesystem::path const& path);

// The mode of a laid-out release file, and of the object it shares its
// storage with: nothing can write through a shared file without changing its
// mode first.
constexpr mode_t releaseMode(bool executable) { return executable ? 0555 : 0444; }

// What the store holds under one name (an object or a part file).
struct Stored {
    bool link = false;
    bool regular = false;
    std::uint64_t size = 0;
};

// What an installation will do, from what is on disk now. Making it writes
// nothing: not the release folder, not the store, not download.json, so a
// refusal (no room, a link in the way) leaves the disk as it found it.
struct InstallPlan {
    std::vector<Entry> files;
    std::filesystem::path directory;  // holds current.json and releases/
    std::filesystem::path store;
    std::filesystem::path release;
    std::string revision;
    bool game = true;
    // The launcher revision being installed is the installed one: only verified.
    bool launcherInstalled = false;

    std::uint64_t total = 0;  // sum of the entries' sizes
    std::uint64_t done = 0;   // of it, what is already verified or received
    std::set<std::string> present;                  // objects verified in the store
    std::map<std::string, std::uint64_t> partial;  // part files found, by digest
    std::map<std::string, std::uint64_t> uses;     // entries per digest
    std::map<std::string, Stored> stored;          // the store's listing
    std::vector<char> intact;                      // per entry: its release file holds its bytes
    bool emptyRelease = true;
    // What is installed now: the revision current.json names, and the
    // manifest chunks can be read from (empty when none or unreadable).
    std::optional<std::string> replaced;
    Json installed;
    bool repair = false;  // the revision installed is the one asked for
    // Bytes this installation writes to the disk: missing objects, files that
    // cannot share their object's storage, the release's metadata.
    std::uint64_t needed = 0;
};

// Fails as the installation would on a linked store, part file or release
// folder; otherwise reads and digests what is there.
InstallPlan planInstall(Client const& client, Json const& manifest, Component component);

// In a store, beside the objects: what the last installation verified.
inline constexpr char verifiedRecord[] = "verified.json";
// The objects among `files` that the last installation into `store` verified
// and that nothing changed since (verified.cpp).
std::set<std::string> unchangedObjects(std::filesystem::path const& store, std::vector<Entry> const& files);
// Records the status of `digests`' objects, just verified and laid out, for
// the next update. Never fails: the record only saves reading.
void recordVerified(std::filesystem::path const& store, std::set<std::string> const& digests);

// Makes `target` a release file holding `object`'s bytes with `mode`: a
// hard link where it can (the object takes the mode), a reflink where the
// link is refused (an object that another release file uses with another
// mode, the link-count limit), a copy last (another filesystem, or one
// without links). An existing target is replaced by a rename, never opened
// for writing: it may be another release's file.
void layFile(std::filesystem::path const& object, std::filesystem::path const& target, mode_t mode);

// The chunks of the installed release, by digest, and where to cut its files
// that list none at the average a new entry asks for.
class LocalChunks {
public:
    LocalChunks(Json const& installed, std::filesystem::path const& release, std::filesystem::path const& store);
    // Whether a changed file may be assembled here rather than fetched whole.
    bool helps(Entry const& entry) const;
    // Cuts the installed file of the same path at the entry's average, once.
    void prepare(Entry const& entry);
    struct Place {
        std::filesystem::path file;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };
    Place const* find(std::string const& digest) const;
    // A file that could not be read as far as its chunks say (truncated,
    // unreadable): none of its chunks is looked for there again.
    void distrust(std::filesystem::path const& file) { broken_.insert(file); }

private:
    void add(std::filesystem::path const& file, ChunkList const& list);
    struct Installed {
        std::filesystem::path source;
        std::uint64_t average = 0;
    };
    std::map<std::string, Installed> files_;
    std::unordered_map<std::string, Place> places_;
    std::set<std::filesystem::path> broken_;
};

// Builds an object's part file chunk by chunk from the installed release and
// closed ranges of the service. Returns the SHA-256 of the whole part, or
// nothing when a fetched chunk is not what the entry lists. `produced` hears
// the part's length as it grows.
std::optional<std::string> assemble(Entry const& entry, std::string const& url, std::filesystem::path const& part,
                                    LocalChunks& local, std::atomic<bool> const& cancel,
                                    std::function<void(std::uint64_t)> const& produced);

} // namespace kes::updates::detail

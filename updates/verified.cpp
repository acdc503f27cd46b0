// What the last installation into a store verified, so that an update does not
// read every unchanged object of the game again. An entry holds the status the
// object had once laid out and pruned: its inode, size and modification and
// change times. Writing into a file, or changing its mode or its links, moves
// its change time, which no program can set back; an object whose status
// still matches holds the bytes that were digested. A repair ignores the
// record and digests everything.
#include "install_steps.h"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace kes::updates::detail {
namespace {

std::int64_t nanoseconds(timespec const& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The status kept for an object, or nothing when it is not a regular file.
std::optional<Json> statusOf(fs::path const& object) {
    struct stat info {};
    if (::lstat(object.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return Json::array({static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
                        nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)});
}

Json readRecord(fs::path const& store) {
    try {
        if (auto const text = readStateFile(store / verifiedRecord)) {
            auto record = parseDocument(*text);
            if (record.is_object() && record.contains("objects") && record["objects"].is_object())
                return record["objects"];
        }
    } catch (std::exception const&) {
        // Unreadable: every object is digested, as without a record.
    }
    return Json::object();
}

} // namespace

std::set<std::string> unchangedObjects(fs::path const& store, std::vector<Entry> const& files) {
    std::set<std::string> unchanged;
    auto const record = readRecord(store);
    if (record.empty()) return unchanged;
    for (auto const& entry : files) {
        auto const seen = record.find(entry.digest);
        if (seen != record.end() && statusOf(store / entry.digest) == *seen) unchanged.insert(entry.digest);
    }
    return unchanged;
}

void recordVerified(fs::path const& store, std::set<std::string> const& digests) {
    try {
        Json objects = Json::object();
        // Entries of other releases (the launcher's, in a shared store) stay
        // while their objects have not changed since.
        auto const earlier = readRecord(store);
        for (auto const& [digest, seen] : earlier.items())
            if (!digests.contains(digest) && statusOf(store / digest) == seen) objects[digest] = seen;
        for (auto const& digest : digests)
            if (auto const status = statusOf(store / digest)) objects[digest] = *status;
        atomicJson(store / verifiedRecord, Json{{"objects", std::move(objects)}});
    } catch (std::exception const&) {
        // Only time is lost: the next update digests what it cannot trust.
    }
}

} // namespace kes::updates::detail

/*
 * Helpers for the statistics store: they read and trim state files, hash JSON, draw random ids,
 * and empty or lock the store's folders. Unreadable input counts as empty text, so `line` returns
 * an empty string where `read` hands the parser nothing to parse. The deleting helpers take no
 * lock themselves; a caller that needs exclusion keeps the result of holdSessions alive around
 * them.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace kes::statistics::detail {

void fail(std::string const& message) { throw std::runtime_error(message); }

std::string trim(std::string const& text) {
    constexpr char blanks[] = " \t\n\r";
    auto const first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string line(fs::path const& file) {
    auto const text = updates::readStateFile(file);
    if (!text) return {};
    return trim(text->substr(0, text->find('\n')));
}

Json read(fs::path const& file) { return updates::parseDocument(updates::readStateFile(file).value_or("")); }

std::string randomId() {
    std::random_device source("default");
    std::string bytes;
    for (int i = 0; i < 16; ++i) {
        std::uint32_t const value = source();
        // Lowest byte first: the word 0x01020304 appends 04 03 02 01, and 16 words make the 64
        // bytes that are hashed.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    }
    return updates::sha256Text(bytes);
}

std::string digestAscii(Json const& value) { return updates::sha256Text(value.dump(-1, ' ', true)); }

fs::path storeOf(updates::Client const& client) { return client.stateDirectory / "telemetry"; }

void removeEntries(fs::path const& directory) {
    // Paths are collected before anything is deleted, since removing entries during a directory
    // iteration leaves unspecified what the iterator still returns.
    std::vector<fs::path> entries;
    for (auto const& entry : fs::directory_iterator(directory)) entries.push_back(entry.path());
    for (auto const& entry : entries) fs::remove_all(entry);
}

void eraseStatistics(fs::path const& store) {
    removeEntries(store / "queue");
    // A game still running sees its session's files gone and stops recording.
    removeEntries(store / "sessions");
    fs::remove(store / queuedFile);
}

Descriptor holdSessions(fs::path const& store) {
    Descriptor lock(::open((store / "sessions").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (lock.get() < 0) return lock;
    // A signal can interrupt the wait, so EINTR alone is retried; on another error `lock` closes
    // the folder as it goes out of scope.
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return Descriptor();
    return lock;
}

void forgetSession(fs::path const& store, std::string const& session) {
    std::error_code ignored;
    for (auto const* suffix : {".json", ".profile.json", ".ended"})
        fs::remove(store / "sessions" / (session + suffix), ignored);
}

} // namespace kes::statistics::detail

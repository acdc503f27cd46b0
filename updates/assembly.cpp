// Assembling a changed file from the chunks of the installed release, and
// fetching only the runs of chunks it lacks.
#include "failure.h"
#include "file_io.h"
#include "install_steps.h"
#include "state_files.h"
#include "transfer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace kes::updates::detail {

LocalChunks::LocalChunks(Json const& installed, fs::path const& release, fs::path const& store) {
    if (installed.empty()) return;
    for (auto const& entry : entries(installed)) {
        // The store's object before the release's file: the player may have
        // touched the latter. Either is checked chunk by chunk when read.
        auto const object = store / entry.digest;
        auto source = isRegular(object) ? object : release / entry.path;
        if (entry.chunks) add(source, *entry.chunks);
        files_[entry.path] = {std::move(source), entry.chunks ? entry.chunks->average : 0};
    }
}

bool LocalChunks::helps(Entry const& entry) const {
    if (!entry.chunks) return false;
    if (files_.contains(entry.path)) return true;
    for (auto const& chunk : entry.chunks->chunks)
        if (places_.contains(chunk.sha256)) return true;
    return false;
}

void LocalChunks::prepare(Entry const& entry) {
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

LocalChunks::Place const* LocalChunks::find(std::string const& digest) const {
    auto const place = places_.find(digest);
    return place == places_.end() || broken_.contains(place->second.file) ? nullptr : &place->second;
}

void LocalChunks::add(fs::path const& file, ChunkList const& list) {
    std::uint64_t offset = 0;
    for (auto const& chunk : list.chunks) {
        places_.try_emplace(chunk.sha256, Place{file, offset, chunk.size});
        offset += chunk.size;
    }
}

namespace {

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
std::optional<std::string> copySpan(LocalChunks::Place const& from, int to, std::uint64_t at, Digest& whole) {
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

} // namespace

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

    bool probed = false;
    while (i < chunks.size()) {
        if (cancel) fail("Téléchargement annulé.");
        if (auto const place = local.find(chunks[i].sha256); place && !(resumed && at < length)) {
            Digest trial;
            trial.assign(whole);
            auto const copied = copySpan(*place, out.get(), at, trial);
            // Short of its chunk: the rest of that file is fetched in one run.
            if (!copied) local.distrust(place->file);
            if (copied == chunks[i].sha256) {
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
        // The first chunk fetched for a file comes alone: a list that does not
        // match the object's bytes then costs one chunk before the object is
        // fetched whole, not a run as long as the file.
        if (probed)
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
        probed = true;
        produced(at);
    }
    return whole.finish();
}

} // namespace kes::updates::detail

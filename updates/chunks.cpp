/*
 * Cuts bytes into content-defined chunks, and writes, reads back and checks the lists that
 * describe them. ChunkCutter holds the rolling state, and both cutBytes, for memory, and cutFile,
 * for a file on disk, feed it until their input ends, so the two cut the same bytes alike.
 * chunksMember turns a list into JSON and chunksOf reverses it. acceptableChunks checks a list's
 * shape and sizes without reading the file, so it says nothing about whether the digests match its
 * bytes.
 */
#include "chunks.h"

#include "failure.h"
#include "file_io.h"
#include "state_files.h"
#include "transfer.h"

#include <fcntl.h>

#include <array>
#include <bit>

namespace fs = std::filesystem;

namespace kes::updates {

using namespace detail;

namespace {

// Built at compile time. Changing a constant or the order of the steps moves the cut points, and
// files cut afterwards would share few chunks with lists already recorded.
constexpr std::array<std::uint64_t, 256> gearTable() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0;
    for (auto& value : table) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        value = z ^ (z >> 31);
    }
    return table;
}

constexpr auto gear = gearTable();

// The top `bits` bits: those the last 64 bytes all stir.
constexpr std::uint64_t topBits(unsigned bits) { return bits >= 64 ? ~0ull : ~(~0ull >> bits); }

// A size as JSON gives it: unsigned when parsed, maybe signed when built in code.
std::optional<std::uint64_t> natural(Json const& value) {
    // is_number_integer also holds for unsigned values, so these are taken first: one above the
    // signed range must not go through int64_t.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

} // namespace

ChunkCutter::ChunkCutter(std::uint64_t average)
    : minimum_(chunkMinimum(average)), maximum_(chunkMaximum(average)), average_(average) {
    // This is log2 only because the average is a power of two. For 1048576 it gives 20, so strict_
    // tests 22 bits and loose_ 18.
    auto const bits = static_cast<unsigned>(std::countr_zero(average));
    strict_ = topBits(bits + 2);
    loose_ = topBits(bits - 2);
}

std::size_t ChunkCutter::scan(unsigned char const* data, std::size_t length, bool& cut) {
    cut = false;
    std::size_t i = 0;
    if (length_ < minimum_) {
        // The minimum is never cut inside: those bytes need no hashing.
        auto const skip = static_cast<std::size_t>(std::min<std::uint64_t>(minimum_ - length_, length));
        i = skip;
        length_ += skip;
        if (length_ < minimum_) return i;
    }
    // hash_ and length_ survive a call that ends without a cut, so the cut points don't depend on
    // how the caller splits the stream.
    auto hash = hash_;
    auto size = length_;
    for (; i < length; ++i) {
        hash = (hash << 1) + gear[data[i]];
        ++size;
        // The size already counts the current byte. With an average of 1 MiB, the strict mask
        // applies below 1 MiB, the loose one from there on, and 4 MiB ends the chunk whatever the
        // hash.
        if ((hash & (size < average_ ? strict_ : loose_)) == 0 || size >= maximum_) {
            hash_ = 0;
            length_ = 0;
            cut = true;
            return i + 1;
        }
    }
    hash_ = hash;
    length_ = size;
    return i;
}

std::vector<Chunk> cutBytes(std::string_view bytes, std::uint64_t average) {
    std::vector<Chunk> chunks;
    ChunkCutter cutter(average);
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t start = 0;
    while (start < bytes.size()) {
        // The last chunk ends with the input rather than at a cut, so it may be below the minimum.
        // Empty input gives no chunks.
        std::size_t end = start;
        bool cut = false;
        while (!cut && end < bytes.size()) end += cutter.scan(data + end, bytes.size() - end, cut);
        chunks.push_back({end - start, sha256Text(std::string(bytes.substr(start, end - start)))});
        start = end;
    }
    return chunks;
}

CutFile cutFile(fs::path const& file, std::uint64_t average) {
    Descriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail("Lecture impossible : " + file.string());
    CutFile result;
    ChunkCutter cutter(average);
    Digest whole, chunk;
    std::uint64_t chunkSize = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // result.size doubles as the offset of the next read, so it must grow only once the buffer
        // has been consumed.
        auto const n = readAt(in.get(), buffer.data(), buffer.size(), static_cast<off_t>(result.size));
        if (!n) fail("Lecture impossible : " + file.string());
        whole.add(buffer.data(), *n);
        auto const* data = reinterpret_cast<unsigned char const*>(buffer.data());
        for (std::size_t at = 0; at < *n;) {
            bool cut = false;
            auto const taken = cutter.scan(data + at, *n - at, cut);
            chunk.add(data + at, taken);
            chunkSize += taken;
            at += taken;
            if (cut) {
                result.chunks.push_back({chunkSize, chunk.finish()});
                chunk.restart();
                chunkSize = 0;
            }
        }
        result.size += *n;
        // A short read means the end of the file. A file of exactly 1 MiB takes a second read, of
        // zero bytes.
        if (*n < buffer.size()) break;
    }
    if (chunkSize > 0) result.chunks.push_back({chunkSize, chunk.finish()});
    result.sha256 = whole.finish();
    return result;
}

Json chunksMember(ChunkList const& list) {
    // Starting from an array keeps an empty list as [] instead of null, and makes push_back append
    // each pair of members as one object.
    Json chunks = Json::array();
    for (auto const& chunk : list.chunks) chunks.push_back({{"size", chunk.size}, {"sha256", chunk.sha256}});
    return {{"average", list.average}, {"list", std::move(chunks)}};
}

// Missing or mistyped members throw here, hence the need for an entry already validated.
std::optional<ChunkList> chunksOf(Json const& entry) {
    auto const member = entry.find("chunks");
    if (member == entry.end()) return std::nullopt;
    ChunkList list;
    list.average = member->at("average").get<std::uint64_t>();
    for (auto const& chunk : member->at("list"))
        list.chunks.push_back({chunk.at("size").get<std::uint64_t>(), chunk.at("sha256").get<std::string>()});
    return list;
}

bool acceptableChunks(Json const& member, std::uint64_t size) {
    if (!member.is_object() || member.size() != 2) return false;
    auto const average = member.find("average");
    auto const list = member.find("list");
    if (average == member.end() || list == member.end() || !natural(*average) || !list->is_array()) return false;
    auto const a = *natural(*average);
    if (a < smallestChunkAverage || a > largestChunkAverage || !std::has_single_bit(a)) return false;
    // Every chunk but the last is at least the minimum, which bounds the count.
    if (list->empty() || list->size() > size / chunkMinimum(a) + 1) return false;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto const& chunk = (*list)[i];
        if (!chunk.is_object() || chunk.size() != 2) return false;
        auto const bytes = chunk.find("size");
        auto const digest = chunk.find("sha256");
        if (bytes == chunk.end() || digest == chunk.end() || !natural(*bytes) || !digest->is_string()) return false;
        auto const n = *natural(*bytes);
        bool const last = i + 1 == list->size();
        // total never exceeds size, so the subtraction cannot wrap. For 600 KiB at an average of 1
        // MiB, 256 then 344 KiB passes, while 200 then 400 fails on the first chunk, below the 256
        // KiB minimum.
        if (n == 0 || n > chunkMaximum(a) || (!last && n < chunkMinimum(a)) || n > size - total) return false;
        if (!isLowerHex(digest->get_ref<std::string const&>(), 64)) return false;
        total += n;
    }
    return total == size;
}

} // namespace kes::updates

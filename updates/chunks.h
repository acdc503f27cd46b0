// Chunk lists of large files, so that an update fetches only the parts of a
// file that changed.
//
// The cut points are content-defined, with FastCDC (Xia et al., "FastCDC: a
// Fast and Efficient Content-Defined Chunking Approach for Data
// Deduplication", USENIX ATC 2016) and its normalized chunking at level 2: a
// gear hash rolls over the bytes from the chunk's minimum size on, and a chunk
// ends after the first byte whose hash has its top bits clear (two bits more
// than log2(average) before the average size, two bits fewer after it), or at
// the maximum size. An insertion or a deletion therefore moves only the cut
// points around it. The gear table is the splitmix64 sequence from seed 0, so
// the publisher and every launcher cut alike.
//
// A file's entry lists them as
//   "chunks": {"average": A, "list": [{"size": N, "sha256": "…"}, …]}
// in file order; A (a power of two) gives the minimum A / 4 and the maximum
// 4 × A, so a launcher can cut an installed file the same way.
#pragma once

#include "updater.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kes::updates {

// Files at least this large get a chunk list.
inline constexpr std::uint64_t chunkedFileSize = 4ull << 20;
// The average chunk size of a release that the manifest ceiling does not constrain.
inline constexpr std::uint64_t defaultChunkAverage = 1ull << 20;
// The averages a manifest may record.
inline constexpr std::uint64_t smallestChunkAverage = 64ull << 10;
inline constexpr std::uint64_t largestChunkAverage = 1ull << 30;

constexpr std::uint64_t chunkMinimum(std::uint64_t average) { return average / 4; }
constexpr std::uint64_t chunkMaximum(std::uint64_t average) { return average * 4; }

struct Chunk {
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(Chunk const&) const = default;
};

struct ChunkList {
    std::uint64_t average = 0;
    std::vector<Chunk> chunks;
};

// Finds cut points in a stream handed over piece by piece.
class ChunkCutter {
public:
    explicit ChunkCutter(std::uint64_t average);
    // How many of the `length` bytes belong to the current chunk; `cut` is set
    // when the chunk ends after them (the next call starts a new chunk).
    std::size_t scan(unsigned char const* data, std::size_t length, bool& cut);

private:
    std::uint64_t minimum_, maximum_, average_;
    std::uint64_t strict_, loose_;  // the masks before and after the average size
    std::uint64_t hash_ = 0, length_ = 0;
};

// The chunks of bytes in memory.
std::vector<Chunk> cutBytes(std::string_view bytes, std::uint64_t average);

// One reading of a file: its size, SHA-256 and chunks. Fails with "Lecture
// impossible : " + path.
struct CutFile {
    std::uint64_t size = 0;
    std::string sha256;
    std::vector<Chunk> chunks;
};
CutFile cutFile(std::filesystem::path const& file, std::uint64_t average);

// The entry member, and its reading back from an entry that passed
// validateManifest (nullopt when the entry has none).
Json chunksMember(ChunkList const& list);
std::optional<ChunkList> chunksOf(Json const& entry);

// True when `member` is a well-formed chunk list of a file of `size` bytes:
// a known average, each chunk within its bounds, digests well-formed and
// sizes adding up to the file's.
bool acceptableChunks(Json const& member, std::uint64_t size);

} // namespace kes::updates

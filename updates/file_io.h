// Bytes to and from files: whole writes and reads, digests read alongside,
// copies inside the kernel, and getting written bytes onto the disk.
#pragma once

#include "descriptor.h"

#include <sys/types.h>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kes::updates::detail {

// Writes all of `data`, retrying short writes; false on an error (errno set).
bool writeAll(int fd, char const* data, std::size_t length);
// Reads up to `length` bytes at `offset`, fewer only at the end of the file;
// nothing when reading fails.
std::optional<std::size_t> readAt(int fd, char* data, std::size_t length, off_t offset);

// The SHA-256 of a file, as sha256 gives it, handing each block it reads to
// `alongside` with its offset (the last block may be empty): a caller that
// also needs the bytes reads them only once.
using BlockReader = std::function<void(char const* data, std::size_t length, off_t offset)>;
std::string sha256Alongside(std::filesystem::path const& file, BlockReader const& alongside);

// Writes an object's bytes held in memory to its part file, failing with
// the messages of a download writing there.
void writePart(std::filesystem::path const& part, std::string_view bytes);
// Creates or truncates `to` with `bytes` and `mode`; fails as copyFile does.
void writeFile(std::filesystem::path const& to, std::string_view bytes, mode_t mode);

// Copies a regular file's bytes to `to` (created or truncated) inside the
// kernel: a reflink where the filesystem shares extents, else copy_file_range.
// Fails with the filesystem's own error text.
void copyFile(std::filesystem::path const& from, std::filesystem::path const& to, bool overwrite);
// The same through a buffer, digesting the bytes on their way: the source is
// read once for both.
struct Copied {
    std::string digest;
    std::uint64_t size = 0;
};
Copied copyDigested(std::filesystem::path const& from, std::filesystem::path const& to, bool overwrite);

// Starts writing a file's dirty pages to disk without waiting: the flush
// before a switch then finds most of an install's bytes already written.
void startWriteback(int fd, std::uint64_t size);
// Flushes the filesystems holding `directories` (each filesystem once): every
// file written there and the directories naming them are on disk on return.
// One syncfs per filesystem costs less than a flush per file of a release.
void syncFilesystems(std::vector<std::filesystem::path> const& directories);
// Flushes the filesystems of `directories` on a helper thread each time some
// MiB more have been written, until destroyed. A disk behind a volatile cache
// (a virtual machine's, a drive's) otherwise takes every byte of an install
// at the flush before the switch; flushed as they come, they are written while
// the transfer runs. Errors are left to that final flush.
class Flusher {
public:
    explicit Flusher(std::vector<std::filesystem::path> const& directories);
    Flusher(Flusher const&) = delete;
    Flusher& operator=(Flusher const&) = delete;
    ~Flusher();
    // `total`: the bytes received so far, each soon written.
    void wrote(std::uint64_t total);

private:
    void run();

    std::vector<Descriptor> filesystems_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t total_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};
// Flushes a directory's entries, so that a rename in it survives a power cut.
void syncDirectory(std::filesystem::path const& directory);

} // namespace kes::updates::detail

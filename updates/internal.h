// Helpers shared by the source files of the update client; not installed.
#pragma once

#include "updater.h"

#include <unistd.h>

#include <string_view>

namespace kes::updates::detail {

// Throws the one exception type of the client, carrying a message for the player.
[[noreturn]] void fail(std::string const& message);

// Parses a whole file with parseDocument ("Fichier absent : " when unreadable).
Json read(std::filesystem::path const& file);

// Creates the directory chain, refusing any symbolic link on the way.
void ensureDirectory(std::filesystem::path const& directory);

// True when `candidate` is `root` or lies below it, compared by whole components.
bool within(std::filesystem::path const& candidate, std::filesystem::path const& root);

// Status of a path without following a final symbolic link.
bool isSymlink(std::filesystem::path const& path);
// Owns a file descriptor and closes it on every path out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int const fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// A regular file itself, not a link to one.
bool isRegular(std::filesystem::path const& path);
// Fails with "Fichier d’état invalide : " + path when something other than a
// regular file sits there (a directory, a FIFO, a device), before it is
// opened, written or renamed over.
void requireRegularOrAbsent(std::filesystem::path const& path);

// Fetches `url` into `target` (resumed from its length when `resume` is set),
// accepting at most `size` bytes; see transport.cpp for the response rules.
void download(std::string const& url, std::filesystem::path const& target, std::uint64_t size,
              ProgressCallback const& progress, std::atomic<bool> const& cancel, bool resume);

} // namespace kes::updates::detail

namespace kes::updates::detail {

// Copies a regular file's bytes to `to` (created or truncated) inside the
// kernel: a reflink where the filesystem shares extents, else copy_file_range.
// Fails with the filesystem's own error text.
void copyFile(std::filesystem::path const& from, std::filesystem::path const& to, bool overwrite);

} // namespace kes::updates::detail

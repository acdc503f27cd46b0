#include "internal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace kes::updates::detail {
namespace {

[[noreturn]] void systemError(fs::path const& path) {
    throw fs::filesystem_error("copie", path, std::error_code(errno, std::generic_category()));
}

// Plain read/write for the rare filesystems that refuse both kernel paths.
void copyLoop(int in, int out, fs::path const& to) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t const n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) systemError(to);
        if (n == 0) return;
        for (ssize_t off = 0; off < n;) {
            ssize_t const w = ::write(out, buffer.data() + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) systemError(to);
            off += w;
        }
    }
}

} // namespace

void copyFile(fs::path const& from, fs::path const& to, bool overwrite) {
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) systemError(from);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) systemError(from);
    int const flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (overwrite ? O_TRUNC : O_EXCL);
    Descriptor out(::open(to.c_str(), flags, 0644));
    if (out.get() < 0) systemError(to);
    if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
        auto remaining = static_cast<std::uint64_t>(info.st_size);
        bool fallback = false;
        while (remaining > 0) {
            ssize_t const n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, remaining, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) &&
                remaining == static_cast<std::uint64_t>(info.st_size)) {
                fallback = true;
                break;
            }
            if (n < 0) systemError(to);
            if (n == 0) break;  // the source shrank under us; the digest check catches it
            remaining -= static_cast<std::uint64_t>(n);
        }
        if (fallback) copyLoop(in.get(), out.get(), to);
    }
    if (::close(out.release()) != 0) systemError(to);
}

} // namespace kes::updates::detail
